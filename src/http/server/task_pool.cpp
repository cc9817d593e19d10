/*
 * Threads sleep on one condition variable and take tasks from a shared deque; one mutex guards the
 * deque, the stop flag and the thread list, but is released while tasks run.
 */
#include "http/server/task_pool.h"

#include <algorithm>

#include "core/thread_name.h"

namespace sunup::http {

TaskPool::TaskPool(int threads, std::size_t maxQueued)
    : threadCount_(std::max(threads, 1)), maxQueued_(maxQueued) {}

TaskPool::~TaskPool() { stop(); }

void TaskPool::start() {
  std::lock_guard lock(mu_);
  if (stopping_ || !threads_.empty()) return;
  for (int i = 0; i < threadCount_; ++i)
    threads_.emplace_back([this] {
      nameThisThread("http-task");
      runTasks();
    });
}

void TaskPool::stop() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Joined from a local vector without the lock, as each thread needs mu_ to wake and see
    // stopping_.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(mu_);
    left.swap(queue_);
  }
  // `left` goes out of scope here, outside the lock: a task's captures may
  // take locks of their own when destroyed.
}

bool TaskPool::tryPost(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    // Running tasks don't count: with 2 threads busy and maxQueued 3, a sixth task is refused.
    if (stopping_ || queue_.size() >= maxQueued_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void TaskPool::runTasks() {
  for (;;) {
    // Declared inside the loop so that a finished task's captures are destroyed before the next
    // wait, with mu_ free.
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace sunup::http
