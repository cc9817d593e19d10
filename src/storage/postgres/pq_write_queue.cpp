/*
 * Callers block in write() while writer threads do the sending. A caller queues a pointer to its
 * own Pending and sleeps on done_; a writer loops through take(), commit() and the storing of
 * results, then wakes the callers. The mutex is free while commit() talks to the server, so new
 * statements gather into the next batch meanwhile.
 */
#include "storage/postgres/pq_write_queue.h"

#include <pthread.h>

namespace sunup::storage {

PQWriteQueue::PQWriteQueue(PQPool& pool, int writers, std::size_t maxBatch) : pool_(pool), maxBatch_(maxBatch) {
  for (int i = 0; i < writers; ++i) threads_.emplace_back([this] { run(); });
}

PQWriteQueue::~PQWriteQueue() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  queued_.notifyAll();
  for (auto& t : threads_) t.join();
}

Result<int> PQWriteQueue::write(const PQStatement& statement) {
  // The entry lives on this stack frame and points at the caller's statement, so neither is copied
  // into the queue. That holds because write() leaves only after a writer has set the result.
  Pending p{&statement, std::nullopt};
  MutexLock lock(mutex_);
  if (stopping_) return fail("the store is closing");
  queue_.push_back(&p);
  queued_.notifyOne();
  while (!p.result) done_.wait(lock);
  return std::move(*p.result);
}

std::vector<PQWriteQueue::Pending*> PQWriteQueue::take() {
  MutexLock lock(mutex_);
  while (!stopping_ && queue_.empty()) queued_.wait(lock);
  std::vector<Pending*> batch;
  // Stopping wins over waiting work: queued entries fail here, while a batch already taken is
  // still committed and answered by run().
  if (stopping_) {
    for (auto* p : queue_) p->result = fail("the store is closing");
    queue_.clear();
    done_.notifyAll();
    return batch;
  }
  while (!queue_.empty() && batch.size() < maxBatch_) {
    batch.push_back(queue_.front());
    queue_.pop_front();
  }
  return batch;
}

void PQWriteQueue::run() {
  pthread_setname_np(pthread_self(), "pq-writer");
  for (;;) {
    auto batch = take();
    if (batch.empty()) return;
    auto results = commit(batch);
    MutexLock lock(mutex_);
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->result = std::move(results[i]);
    done_.notifyAll();
  }
}

std::vector<Result<int>> PQWriteQueue::commit(const std::vector<Pending*>& batch) {
  std::vector<PQStatement> statements;
  for (auto* p : batch) statements.push_back(*p->statement);
  auto everyone = [&](const Error& e) { return std::vector<Result<int>>(batch.size(), fail(e)); };

  auto conn = pool_.acquire();
  if (!conn) return everyone(conn.error());
  auto together = (*conn)->runPipeline(statements, true);
  if (!together) return everyone(together.error());
  // Only the first result is looked at, so this relies on a rolled-back batch failing from its
  // first entry on. A batch of one is not repeated, since its error is already its own.
  bool failed = !together->empty() && !together->front();
  if (!failed || batch.size() == 1) return std::move(*together);
  // Rolled back whole: each again on its own, for its own outcome.
  auto alone = (*conn)->runPipeline(statements, false);
  if (!alone) return everyone(alone.error());
  return std::move(*alone);
}

}  // namespace sunup::storage
