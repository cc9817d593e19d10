#pragma once

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error.h"

namespace sunup {

// libcurl's process-wide set-up, done once whoever asks first; it is not
// thread-safe, so the entry point asks before it starts any thread. Later
// calls return the first call's result.
Result<void> initCurl();

// An easy handle with a multi handle of its own: the multi keeps the
// connections between transfers and lets cancellation wake its poll.
struct CurlHandle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  CurlHandle() = default;
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  ~CurlHandle();
};

// Idle transfer handles kept for reuse, and the DNS cache and TLS sessions
// every handle shares. Each idle handle holds the open connections of the
// requests it ran, so later requests to the same host skip the handshake.
// Safe for concurrent use.
class CurlHandlePool {
 public:
  static constexpr std::size_t kMaxIdle = 16;

  CurlHandlePool();
  ~CurlHandlePool();
  CurlHandlePool(const CurlHandlePool&) = delete;
  CurlHandlePool& operator=(const CurlHandlePool&) = delete;

  // An idle handle, else a new one; null when libcurl cannot make one.
  std::unique_ptr<CurlHandle> acquire();
  // Keeps `h` for reuse unless kMaxIdle are idle already; null is ignored.
  void release(std::unique_ptr<CurlHandle> h);

  CURLSH* share() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void unlock(CURL*, curl_lock_data data, void* user);

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;
  std::mutex mu_;
  std::vector<std::unique_ptr<CurlHandle>> idle_;
};

}  // namespace sunup
