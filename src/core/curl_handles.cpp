#include "core/curl_handles.h"

namespace sunup {

Result<void> initCurl() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return fail(std::string("failed to initialize libcurl: ") + curl_easy_strerror(rc));
  return {};
}

CurlHandle::~CurlHandle() {
  if (easy) curl_easy_cleanup(easy);
  if (multi) curl_multi_cleanup(multi);
}

CurlHandlePool::CurlHandlePool() {
  share_ = curl_share_init();
  if (!share_) return;  // each handle then keeps its own caches
  bool ok = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlHandlePool::lock) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlHandlePool::unlock) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
            // Connections are not shared: libcurl 7.88 is not safe sharing its
            // connection cache between threads. The pooled multi handles keep them.
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) {
    // A share without its locks would be raced by the threads: none at all.
    curl_share_cleanup(share_);
    share_ = nullptr;
  }
}

CurlHandlePool::~CurlHandlePool() {
  idle_.clear();
  if (share_) curl_share_cleanup(share_);
}

void CurlHandlePool::lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<CurlHandlePool*>(user)->shareLocks_[static_cast<std::size_t>(data)].lock();
}

void CurlHandlePool::unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<CurlHandlePool*>(user)->shareLocks_[static_cast<std::size_t>(data)].unlock();
}

std::unique_ptr<CurlHandle> CurlHandlePool::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<CurlHandle>();
  h->multi = curl_multi_init();
  h->easy = curl_easy_init();
  if (!h->multi || !h->easy) return nullptr;
  return h;
}

void CurlHandlePool::release(std::unique_ptr<CurlHandle> h) {
  if (!h) return;
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
  // else its connections close as it goes
}

}  // namespace sunup
