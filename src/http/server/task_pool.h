#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sunup::http {

// A fixed set of threads running posted tasks, oldest first, with a bounded
// queue. Safe to post from any thread.
class TaskPool {
 public:
  TaskPool(int threads, std::size_t maxQueued);
  // Stops the threads.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Starts the threads; tasks posted before wait until then. Once only.
  void start();
  // Lets running tasks end, joins the threads and destroys, on the calling
  // thread, the tasks still queued without running them. Not from a task.
  void stop();

  // False, and the task is dropped at once, when `maxQueued` tasks are
  // already waiting or the pool has stopped.
  bool tryPost(std::function<void()> task);

 private:
  void runTasks();

  const int threadCount_;
  const std::size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace sunup::http
