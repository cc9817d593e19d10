#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/error.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "storage/database.h"

namespace sunup::push {

// How many rows the subscriptions table holds, for the registrations' cap
// and the operator's gauge: the count last read, plus this process's own
// inserts minus its deletes since. The table's only writer counts once, by
// its scan, and is exact from then on. Of several writers (replicas on one
// store), each reads the store's count again once `refresh` has passed, so
// what the others inserted within that time is missed: the cap may be
// passed by as many rows as they insert in it. Safe from many threads.
class StoredCount {
 public:
  using Clock = std::chrono::steady_clock;

  // `refresh`: nothing for the only writer, whose count starts at 0.
  StoredCount(std::shared_ptr<storage::Database> db, std::optional<Clock::duration> refresh);

  // Sets the count as a scan of the table found it.
  void set(std::size_t rows);
  // Reads the store's count when the last read is older than `refresh`, or
  // there was none; the only writer's count is only ever set. While one read
  // is on its way the others go on with the count they have.
  Result<void> read() EXCLUDES(readMutex_);
  // Takes a place for a row about to go in; ErrorKind::limitReached when the
  // count is at `max` already. Reads the count first when it is due.
  Result<void> reserve(std::size_t max) EXCLUDES(readMutex_);
  // Gives back a place: the row did not go in, or one was deleted.
  void release() { since_.fetch_sub(1); }
  // As last known; never waits on the store.
  std::size_t value() const;

 private:
  static constexpr Clock::rep kNever = Clock::time_point::min().time_since_epoch().count();

  bool due() const;
  Result<void> readLocked() REQUIRES(readMutex_);

  const std::shared_ptr<storage::Database> db_;
  const std::optional<Clock::duration> refresh_;
  Mutex readMutex_;
  std::atomic<std::int64_t> counted_{0};
  std::atomic<std::int64_t> since_{0};
  // When the last read began, in Clock ticks; min() before the first.
  std::atomic<Clock::rep> countedAt_{kNever};
};

}  // namespace sunup::push
