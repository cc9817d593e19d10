#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/metrics.h"
#include "core/mutex.h"

namespace sunup::push {

// One push service's origin as the whole transport sees it, over every
// event loop: how many messages it may have in flight now, and what became
// of its connections. Each loop's pool reports its own share of the bound
// (what its connections take, and what the ones it may still open would);
// senders read the sum. Thread-safe.
class OriginState {
 public:
  // `loops` pools report; each counts as `initialShare` until it does.
  // The bound never goes above `cap`. `figures` may be null.
  OriginState(std::string origin, std::size_t loops, std::size_t initialShare, std::size_t cap,
              Metrics::PushOrigin* figures);
  OriginState(const OriginState&) = delete;
  OriginState& operator=(const OriginState&) = delete;

  const std::string& origin() const { return origin_; }
  // At least 1, so that a message can always go.
  const std::atomic<std::size_t>& bound() const { return bound_; }
  void setShare(std::size_t loop, std::size_t share);

  // The last SETTINGS_MAX_CONCURRENT_STREAMS any connection was given, or 0:
  // what a loop's new connection will most likely take.
  std::size_t learnedStreams() const { return learnedStreams_.load(std::memory_order_relaxed); }
  void learnStreams(std::size_t streams) { learnedStreams_.store(streams, std::memory_order_relaxed); }

  void messageSubmitted() { messages_.fetch_add(1, std::memory_order_relaxed); }
  void connectionOpened();
  // `cause` is the connection's own text ("the push service went away
  // (GOAWAY NO_ERROR)"); a few kinds are told apart, the rest are "other".
  void connectionEnded(const std::string& cause);
  void goAwayReceived();
  void streamRefused();

  struct Report {
    std::uint64_t messages = 0;
    std::uint64_t opened = 0;
    std::uint64_t goAways = 0;
    std::uint64_t refused = 0;
    std::map<std::string, std::uint64_t> ended;  // by cause
  };
  Report report() const;

  static constexpr std::size_t kMaxEndCauses = 8;

 private:
  const std::string origin_;
  const std::size_t cap_;
  Metrics::PushOrigin* const figures_;
  std::atomic<std::size_t> bound_;
  std::atomic<std::size_t> learnedStreams_{0};
  std::atomic<std::uint64_t> messages_{0};
  mutable Mutex mu_;
  std::vector<std::size_t> shares_ GUARDED_BY(mu_);  // by loop
  Report report_ GUARDED_BY(mu_);
};

// Every origin's state, made on first use. Thread-safe.
class OriginStates {
 public:
  OriginStates(std::size_t loops, std::size_t initialShare, std::size_t cap, Metrics* metrics);
  // `origin` as a pool names it ("https://host:443").
  std::shared_ptr<OriginState> of(const std::string& origin);
  std::vector<std::shared_ptr<const OriginState>> all() const;

 private:
  const std::size_t loops_;
  const std::size_t initialShare_;
  const std::size_t cap_;
  Metrics* const metrics_;
  mutable Mutex mu_;
  // Origins come from browsers' subscriptions: those nothing else holds are
  // dropped before the map grows past kSweepAt.
  std::unordered_map<std::string, std::shared_ptr<OriginState>> states_ GUARDED_BY(mu_);
  static constexpr std::size_t kSweepAt = 1024;
};

}  // namespace sunup::push
