/*
 * Limits each client's rate with token buckets refilled only when used, kept in a list ordered by
 * last use and found through a map into it.
 */
#include "core/token_buckets.h"

#include <algorithm>
#include <cmath>

namespace sunup {

TokenBuckets::TokenBuckets(Limits limits) : limits_(limits) {}

std::optional<std::chrono::milliseconds> TokenBuckets::take(std::string_view client, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = byClient_.find(client);
  if (found == byClient_.end()) {
    if (recent_.size() >= limits_.maxClients) {
      // The map entry goes first, since its key views the string this bucket owns.
      byClient_.erase(recent_.back().client);
      recent_.pop_back();
    }
    recent_.push_front(Bucket{std::string(client), limits_.burst, now});
    found = byClient_.emplace(recent_.front().client, recent_.begin()).first;
  } else {
    recent_.splice(recent_.begin(), recent_, found->second);
  }
  Bucket& b = *found->second;
  // An earlier `now` adds nothing and leaves the bucket's time alone.
  if (now > b.at) {
    const double gained = std::chrono::duration<double>(now - b.at).count() * limits_.perSecond;
    b.tokens = std::min(limits_.burst, b.tokens + gained);
    b.at = now;
  }
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return std::nullopt;
  }
  // With 0.25 tokens at 0.5 per second: 0.75 / 0.5 * 1000 = 1500 ms.
  const double wait = (1 - b.tokens) / limits_.perSecond * 1000;
  return std::chrono::milliseconds(std::max<std::int64_t>(1, std::int64_t(std::ceil(wait))));
}

std::size_t TokenBuckets::clients() const {
  std::lock_guard lock(mutex_);
  return recent_.size();
}

}  // namespace sunup
