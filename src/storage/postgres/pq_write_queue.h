#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "storage/postgres/pq_pool.h"

namespace sunup::storage {

// Commits the writes of concurrent callers together: each of its `writers`
// threads sends what waits, up to `maxBatch` statements, in one pipeline as
// one transaction on a connection of its own, so that they share a round
// trip and a flush of the server's log, while the other writers' batches
// run beside it on the server. When
// that transaction fails for a statement's sake, the statements are sent
// again each on its own, so one caller's failure is not the others'. A
// caller returns once its statement is committed, or with the reason it may
// not be. Safe for concurrent use; the threads end with the object,
// failing what still waits.
class PQWriteQueue {
 public:
  PQWriteQueue(PQPool& pool, int writers, std::size_t maxBatch);
  ~PQWriteQueue();
  PQWriteQueue(const PQWriteQueue&) = delete;
  PQWriteQueue& operator=(const PQWriteQueue&) = delete;

  // The number of rows the statement changed, once committed.
  Result<int> write(const PQStatement& statement);

 private:
  struct Pending {
    const PQStatement* statement;
    std::optional<Result<int>> result;
  };
  void run();
  // The next batch, empty once stopping.
  std::vector<Pending*> take();
  std::vector<Result<int>> commit(const std::vector<Pending*>& batch);

  PQPool& pool_;
  const std::size_t maxBatch_;
  Mutex mutex_;
  CondVar queued_;
  CondVar done_;
  // Each entry waits in write(); its result is set under mutex_ too.
  std::deque<Pending*> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;  // last: they start once the rest is built
};

}  // namespace sunup::storage
