#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/error.h"
#include "core/mutex.h"

namespace sunup::http {

// Holding connections open is the cheapest attack on a server: each costs the
// attacker a few bytes and the server a file descriptor. These are the pieces
// that keep a limit on that: a raised descriptor limit, a cap below it, and a
// count of open connections against the cap.

// Raises the soft RLIMIT_NOFILE to the hard limit, as servers in the field do
// (the usual soft limit of 1,024 is a leftover of select()). Returns the soft
// limit in force afterwards; fails only when the limit cannot be read.
Result<std::uint64_t> raiseOpenFileLimit();

// The current soft RLIMIT_NOFILE (1,024 when it cannot be read).
std::uint64_t openFileLimit();

// How many client connections a process with `openFiles` descriptors may
// hold. The rest is kept for the database, outbound requests and the push
// fan-out: a quarter of the limit, at least 64 and at most 1,024.
std::size_t connectionCapFor(std::uint64_t openFiles);

// Counts open connections against a cap. Near the cap (`crowded`) the event
// loops close idle connections, oldest first, to keep room for new ones, and
// give new requests shorter time limits; at the cap (`full`) the acceptor
// waits for a slot. Safe for concurrent use.
class ConnectionBudget {
 public:
  explicit ConnectionBudget(std::size_t cap);

  std::size_t cap() const { return cap_; }
  std::size_t open() const { return open_.load(); }
  bool full() const { return open() >= cap_; }
  // Less than an eighth of the cap left (at least one slot).
  bool crowded() const { return open() >= crowdedAt_; }

  void opened() { open_.fetch_add(1); }
  void closed() EXCLUDES(mu_);

  // Runs `f` once, as soon as the budget is not full (at once if it is not
  // now), on the thread that frees the slot. One waiter at a time: a second
  // call replaces the first.
  void whenRoom(std::function<void()> f) EXCLUDES(mu_);

 private:
  const std::size_t cap_;
  const std::size_t crowdedAt_;
  std::atomic<std::size_t> open_{0};  // seq_cst: closed() and whenRoom() must not both miss
  std::atomic<bool> hasWaiter_{false};
  Mutex mu_;
  std::function<void()> waiter_ GUARDED_BY(mu_);
};

// The time limits in force for a new request head and a new idle wait: the
// configured ones, or while crowded the shorter of them and two seconds.
constexpr std::chrono::milliseconds kCrowdedTimeout = std::chrono::seconds(2);
inline std::chrono::milliseconds limitWhenCrowded(std::chrono::milliseconds configured, bool crowded) {
  return crowded ? std::min(configured, kCrowdedTimeout) : configured;
}

}  // namespace sunup::http
