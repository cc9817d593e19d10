#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sunup {

// One token bucket per client: each holds up to `burst` tokens and gains
// `perSecond` a second; an action takes one. The clients come from outside
// input, so at most `maxClients` buckets are kept: past that the one used
// longest ago goes, which at worst gives that client a full bucket again.
//
// Thread-safe; every call is constant time, under one lock.
class TokenBuckets {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    double burst = 20;
    double perSecond = 1;
    std::size_t maxClients = 65536;
  };

  // `limits` must have burst >= 1, perSecond > 0 and maxClients >= 1.
  explicit TokenBuckets(Limits limits);
  TokenBuckets(const TokenBuckets&) = delete;
  TokenBuckets& operator=(const TokenBuckets&) = delete;

  // Takes a token from `client`'s bucket at `now`: nullopt when there was
  // one, else how long until there is (at least 1 ms), and nothing is taken.
  std::optional<std::chrono::milliseconds> take(std::string_view client, Clock::time_point now);

  // Buckets held now.
  std::size_t clients() const;

 private:
  struct Bucket {
    std::string client;
    double tokens;
    Clock::time_point at;  // when `tokens` was reckoned
  };

  const Limits limits_;
  mutable std::mutex mutex_;
  std::list<Bucket> recent_;  // most recently used first; guarded by mutex_
  // Keys view the clients held in recent_. Guarded by mutex_.
  std::unordered_map<std::string_view, std::list<Bucket>::iterator> byClient_;
};

}  // namespace sunup
