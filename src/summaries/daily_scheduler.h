#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/clock.h"

namespace date {
class time_zone;
}

namespace sunup::summaries {

// Runs jobs every N days at a wall-clock time of day in one time zone. Each
// run is a thread of its own with a context of its own, so a slow run never
// delays the next; runs missed while the process was held up are not made
// up. Writes no log lines. Destroying the scheduler cancels the contexts of
// the runs still going and waits for them to end.
//
// addJob and start are meant for the thread that made the scheduler.
class DailyScheduler {
 public:
  using Task = std::function<void(const Context::Ptr& ctx)>;

  // Fails when `zone` is null.
  static Result<std::unique_ptr<DailyScheduler>> create(const date::time_zone* zone,
                                                        std::shared_ptr<Clock> clock = std::make_shared<WallClock>());

  ~DailyScheduler();
  DailyScheduler(const DailyScheduler&) = delete;
  DailyScheduler& operator=(const DailyScheduler&) = delete;

  // Adds a job that runs `task` every `everyDays` days at hour:minute:second
  // local time. Fails on an interval below 1, a time of day out of range, or
  // once the scheduler has started.
  Result<void> addJob(int everyDays, int hour, int minute, int second, Task task);

  // Computes each job's first run (the first time of day strictly after
  // now) and begins waiting for it. Nothing runs at start. A second call
  // does nothing.
  void start();

 private:
  struct Job {
    int everyDays;
    std::chrono::seconds timeOfDay;
    Task task;
    std::chrono::system_clock::time_point next;
  };
  struct Run {
    std::atomic<bool> done{false};
    std::thread thread;
  };

  DailyScheduler(const date::time_zone* zone, std::shared_ptr<Clock> clock);
  void loop();
  void launch(const Job& job);
  void reapFinished();

  const date::time_zone* zone_;
  std::shared_ptr<Clock> clock_;
  // Parent of every run's context; cancelled by the destructor.
  Context::Ptr ctx_ = Context::background();

  std::mutex mu_;  // guards started_, and jobs_ until the loop owns it
  bool started_ = false;
  std::vector<Job> jobs_;
  std::thread loop_;
  // Only the loop thread touches this, and the destructor once the loop has
  // ended. Finished runs are joined at each wake-up, so it holds the runs
  // still going and at most a few finished ones.
  std::list<Run> runs_;
};

}  // namespace sunup::summaries
