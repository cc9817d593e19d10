/*
 * Checks when DailyScheduler runs its jobs and how it shuts down, in simulated time, and then
 * WallClock's waiting by itself. A test sets a FakeClock to a start instant, adds a job, allows as
 * many wakes as it wants runs, starts the scheduler and reads the instants it sleeps for. Jobs
 * have to be added before start. What a job captures by reference is declared outside the
 * scheduler's block, because the destructor waits for runs still going.
 */
#include "summaries/daily_scheduler.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <atomic>

#include "support/fake_clock.h"

namespace sunup::summaries {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using TimePoint = std::chrono::system_clock::time_point;

TimePoint utc(int y, unsigned m, unsigned d, int h, int mi = 0, int s = 0) {
  return date::sys_days(date::year(y) / m / d) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s);
}

TEST(DailySchedulerTest, RefusesBadArguments) {
  EXPECT_FALSE(DailyScheduler::create(nullptr));
  auto s = DailyScheduler::create(date::locate_zone("Europe/London")).value();
  // Each row breaks one limit: days start at 1, hours end at 23, minutes and seconds at 59.
  struct Case {
    int days, hour, minute, second;
  } bad[] = {{0, 7, 0, 0}, {-1, 7, 0, 0}, {1, 24, 0, 0}, {1, -1, 0, 0}, {1, 7, 60, 0}, {1, 7, 0, 60}};
  for (const auto& c : bad) {
    SCOPED_TRACE(::testing::Message() << c.days << " days at " << c.hour << ":" << c.minute << ":" << c.second);
    EXPECT_FALSE(s->addJob(c.days, c.hour, c.minute, c.second, [](const Context::Ptr&) {}));
  }
  EXPECT_TRUE(s->addJob(1, 23, 59, 59, [](const Context::Ptr&) {}));
  s->start();
  EXPECT_FALSE(s->addJob(1, 7, 0, 0, [](const Context::Ptr&) {}));
}

TEST(DailySchedulerTest, RunsAtSevenLocalEachDay) {
  // Expected instants are in UTC. London's 07:00 is 07:00 UTC on 29 March but 06:00 UTC on 30
  // March, when summer time has begun, so a fixed step of 24 hours would miss it. The October row
  // starts half a second past seven, so its first run falls on the next day.
  struct Case {
    const char* name;
    const char* zone;
    TimePoint start;
    // How late the clock stands after the first wake-up.
    std::chrono::system_clock::duration lateFirstWake;
    std::vector<TimePoint> want;  // the runs, then the next one waited for
  } cases[] = {
      {"London across the start of summer time (23 h)", "Europe/London", utc(2025, 3, 28, 6, 59, 59), {},
       {utc(2025, 3, 28, 7), utc(2025, 3, 29, 7), utc(2025, 3, 30, 6), utc(2025, 3, 31, 6)}},
      {"London across the end of summer time (25 h)", "Europe/London", utc(2025, 10, 25, 6) + 500ms, {},
       {utc(2025, 10, 26, 7), utc(2025, 10, 27, 7), utc(2025, 10, 28, 7)}},
      {"Los Angeles", "America/Los_Angeles", utc(2025, 5, 13, 17), {},
       {utc(2025, 5, 14, 14), utc(2025, 5, 15, 14)}},
      {"Tokyo", "Asia/Tokyo", utc(2025, 5, 12, 18), {}, {utc(2025, 5, 12, 22), utc(2025, 5, 13, 22)}},
      {"held up two days: one late run, then the next seven", "Europe/London", utc(2025, 5, 12, 5),
       std::chrono::hours(49), {utc(2025, 5, 12, 6), utc(2025, 5, 15, 6)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>(c.start);
    // Only wake-up 0 can be late. In the held-up row the sleep to 12 May 06:00 UTC ends 49 hours
    // late, on 14 May at 08:00 London time. That day's seven has passed, so the next target is 15
    // May.
    clock->setLateness([late = c.lateFirstWake](std::size_t i) {
      return i == 0 ? late : std::chrono::system_clock::duration::zero();
    });
    std::atomic<int> runs = 0;
    const int wantRuns = static_cast<int>(c.want.size()) - 1;
    {
      auto s = DailyScheduler::create(date::locate_zone(c.zone), clock).value();
      ASSERT_TRUE(s->addJob(1, 7, 0, 0, [&](const Context::Ptr&) { ++runs; }));
      // One wake fewer than the sleeps expected: the scheduler stays in its last sleep, and
      // leaving the block has to break that off.
      clock->allowWakes(wantRuns);
      s->start();
      EXPECT_EQ(clock->waitForSleeps(c.want.size()), c.want);
    }
    EXPECT_EQ(runs, wantRuns);
  }
}

TEST(DailySchedulerTest, SlowRunDoesNotDelayTheNext) {
  auto clock = std::make_shared<FakeClock>(utc(2025, 5, 12, 5));
  // Contexts serve as one-time signals here: cancel() raises one and waitFor() returns true once
  // it is raised.
  auto firstStarted = Context::background();
  auto firstMayEnd = Context::background();
  std::atomic<int> calls = 0;
  std::atomic<bool> firstGoing = false;
  std::atomic<bool> overlapped = false;
  {
    auto s = DailyScheduler::create(date::locate_zone("Europe/London"), clock).value();
    ASSERT_TRUE(s->addJob(1, 7, 0, 0, [&](const Context::Ptr&) {
      if (++calls == 1) {
        firstGoing = true;
        firstStarted->cancel();
        firstMayEnd->waitFor(30s);
        firstGoing = false;
      } else {
        firstStarted->waitFor(30s);
        // Read before the first run is let go. If runs were queued one behind the other, the first
        // would wait out its 30 seconds and clear the flag, and overlapped would be false.
        overlapped = firstGoing.load();
        firstMayEnd->cancel();
      }
    }));
    clock->allowWakes(2);
    s->start();
    auto sleeps = clock->waitForSleeps(3);
    ASSERT_EQ(sleeps.size(), 3u);
    EXPECT_EQ(sleeps[1], utc(2025, 5, 13, 6));
    EXPECT_TRUE(firstMayEnd->waitFor(30s));
  }
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(overlapped);
}

TEST(DailySchedulerTest, DestroyingCancelsAndJoinsRunsStillGoing) {
  auto clock = std::make_shared<FakeClock>(utc(2025, 5, 12, 5));
  auto started = Context::background();
  std::atomic<bool> sawCancel = false;
  Context::Ptr jobCtx;
  {
    auto s = DailyScheduler::create(date::locate_zone("Europe/London"), clock).value();
    ASSERT_TRUE(s->addJob(1, 7, 0, 0, [&](const Context::Ptr& ctx) {
      jobCtx = ctx;
      started->cancel();
      sawCancel = ctx->waitFor(30s);
    }));
    clock->allowWakes(1);
    s->start();
    // The destructor must meet a run already going, or there would be nothing to cancel.
    ASSERT_TRUE(started->waitFor(30s));
  }
  // Joined: the run has ended by the time the destructor returns.
  EXPECT_TRUE(sawCancel);
  EXPECT_TRUE(jobCtx->cancelled());
}

TEST(DailySchedulerTest, NothingRunsAtStart) {
  auto clock = std::make_shared<FakeClock>(utc(2025, 5, 12, 6));  // 07:00:00 London
  std::atomic<int> runs = 0;
  {
    auto s = DailyScheduler::create(date::locate_zone("Europe/London"), clock).value();
    ASSERT_TRUE(s->addJob(1, 7, 0, 0, [&](const Context::Ptr&) { ++runs; }));
    s->start();
    // A start exactly at the job's time counts as past: the first sleep is for seven on the next
    // day.
    EXPECT_EQ(clock->waitForSleeps(1), std::vector{utc(2025, 5, 13, 6)});
  }
  EXPECT_EQ(runs, 0);
}

TEST(WallClockTest, ReadsItsClockAgainWhileWaiting) {
  // A clock that jumps an hour at each reading, as after a suspend: the wait
  // ends after a few readings, not after five real hours.
  auto t = std::make_shared<std::atomic<std::int64_t>>(0);
  WallClock clock([t] { return TimePoint(std::chrono::hours(t->fetch_add(1))); }, 1ms);
  auto ctx = Context::background();
  EXPECT_FALSE(clock.sleepUntil(*ctx, TimePoint(std::chrono::hours(5))));
  EXPECT_GE(t->load(), 5);
  ctx->cancel();
  // True this time: the cancelled context ends the wait before hour 500 is reached.
  EXPECT_TRUE(clock.sleepUntil(*ctx, TimePoint(std::chrono::hours(500))));
}

}  // namespace
}  // namespace sunup::summaries
