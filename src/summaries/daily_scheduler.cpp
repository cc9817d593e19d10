/*
 * Sleeps on one loop thread until the earliest job is due, works out that job's next time, then
 * starts the run on a thread of its own. Once start has set started_, addJob refuses new jobs,
 * which lets the loop use jobs_ without the lock.
 */
#include "summaries/daily_scheduler.h"

#include <algorithm>

#include "core/thread_name.h"
#include "summaries/run_times.h"

namespace sunup::summaries {

Result<std::unique_ptr<DailyScheduler>> DailyScheduler::create(const date::time_zone* zone,
                                                               std::shared_ptr<Clock> clock) {
  if (!zone) return fail("no time zone given");
  if (!clock) return fail("no clock given");
  return std::unique_ptr<DailyScheduler>(new DailyScheduler(zone, std::move(clock)));
}

DailyScheduler::DailyScheduler(const date::time_zone* zone, std::shared_ptr<Clock> clock)
    : zone_(zone), clock_(std::move(clock)) {}

DailyScheduler::~DailyScheduler() {
  // The order matters: cancelling wakes the loop, and joining it ensures that no run is added
  // while runs_ is walked. A task that ignores its context holds up the destructor until it
  // returns.
  ctx_->cancel();
  if (loop_.joinable()) loop_.join();
  for (auto& run : runs_) run.thread.join();
}

Result<void> DailyScheduler::addJob(int everyDays, int hour, int minute, int second, Task task) {
  if (everyDays < 1) return fail("invalid interval: " + std::to_string(everyDays) + " days");
  // Accepts 0:00:00 to 23:59:59; 24:00:00 is refused.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return fail("invalid time of day " + std::to_string(hour) + ":" + std::to_string(minute) + ":" +
                std::to_string(second));
  }
  if (!task) return fail("no task given");
  std::lock_guard lock(mu_);
  if (started_) return fail("scheduler already started");
  jobs_.push_back({everyDays, std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second),
                   std::move(task), {}});
  return {};
}

void DailyScheduler::start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  // Read once, so that jobs with the same time of day get the same first run.
  const auto now = clock_->now();
  for (auto& job : jobs_) job.next = firstRunAfter(zone_, job.timeOfDay, now);
  loop_ = std::thread([this] {
    nameThisThread("scheduler");
    loop();
  });
}

void DailyScheduler::loop() {
  // Without jobs, min_element would return end(), which must not be dereferenced.
  if (jobs_.empty()) {
    ctx_->wait();
    return;
  }
  for (;;) {
    auto job = std::min_element(jobs_.begin(), jobs_.end(),
                                [](const Job& a, const Job& b) { return a.next < b.next; });
    // True ends the loop without running the job that was waited for.
    if (clock_->sleepUntil(*ctx_, job->next)) return;
    reapFinished();
    // Scheduled before the run begins, from the time it was due rather than
    // the time it woke, so a late wake-up does not shift later runs.
    job->next = followingRun(zone_, job->timeOfDay, job->everyDays, job->next, clock_->now());
    launch(*job);
  }
}

void DailyScheduler::launch(const Job& job) {
  // The list keeps each Run at a fixed address while others come and go, so the thread can hold a
  // reference to its own entry.
  Run& run = runs_.emplace_back();
  try {
    run.thread = std::thread([&run, task = job.task, ctx = ctx_->child()] {
      nameThisThread("scheduled-run");
      task(ctx);
      ctx->cancel();
      // Set last, so that the join in reapFinished waits only for the thread's exit, not for the
      // task.
      run.done = true;
    });
  } catch (...) {
    // An entry without a thread must not stay, since the destructor joins every entry
    // unconditionally.
    runs_.pop_back();
    throw;
  }
}

void DailyScheduler::reapFinished() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->done) {
      it->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace sunup::summaries
