#include "push/registry/stored_count.h"

#include <algorithm>
#include <string>
#include <utility>

namespace sunup::push {

StoredCount::StoredCount(std::shared_ptr<storage::Database> db, std::optional<Clock::duration> refresh)
    : db_(std::move(db)), refresh_(refresh) {
  // The only writer starts from an empty table until a scan says otherwise.
  if (!refresh_) countedAt_ = Clock::now().time_since_epoch().count();
}

void StoredCount::set(std::size_t rows) {
  counted_ = static_cast<std::int64_t>(rows);
  since_ = 0;
  countedAt_ = Clock::now().time_since_epoch().count();
}

bool StoredCount::due() const {
  const Clock::rep at = countedAt_.load();
  if (at == kNever) return true;
  if (!refresh_) return false;
  return Clock::now() - Clock::time_point(Clock::duration(at)) >= *refresh_;
}

Result<void> StoredCount::read() {
  if (!due()) return {};
  // Before the first count there is nothing to go on with: wait for it.
  if (countedAt_.load() == kNever) {
    MutexLock lock(readMutex_);
    return readLocked();
  }
  if (!readMutex_.try_lock()) return {};
  auto r = readLocked();
  readMutex_.unlock();
  return r;
}

Result<void> StoredCount::readLocked() {
  if (!due()) return {};
  // Inserts already counted here are in the store's count once it is read;
  // those that come while it is read stay in since_.
  const std::int64_t before = since_.load();
  const auto started = Clock::now();
  auto counts = db_->countRows();
  if (!counts) return fail(counts.error().wrap("unable to count the stored registrations"));
  counted_ = static_cast<std::int64_t>(counts->subscriptions);
  since_.fetch_sub(before);
  countedAt_ = started.time_since_epoch().count();
  return {};
}

Result<void> StoredCount::reserve(std::size_t max) {
  if (auto r = read(); !r) return r;
  const auto limit = static_cast<std::int64_t>(max);
  for (std::int64_t n = since_.load();;) {
    if (counted_.load() + n >= limit)
      return fail("registrations are at their limit of " + std::to_string(max), ErrorKind::limitReached);
    if (since_.compare_exchange_weak(n, n + 1)) return {};
  }
}

std::size_t StoredCount::value() const {
  return static_cast<std::size_t>(std::max<std::int64_t>(0, counted_.load() + since_.load()));
}

}  // namespace sunup::push
