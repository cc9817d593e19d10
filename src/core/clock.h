#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/context.h"

namespace sunup {

// The current instant, where code reads time but never waits for it; tests
// pass a fixed or stepping one.
using NowFunction = std::function<std::chrono::system_clock::time_point()>;

// Where a scheduler reads the time and waits for it, so tests can drive run
// times without waiting. Implementations are safe for concurrent use.
class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Returns once now() has reached `t` (false) or `ctx` is cancelled (true).
  virtual bool sleepUntil(const Context& ctx, time_point t) = 0;
};

// The wall clock, or any clock that moves with it (tests use a fixed one).
// Waits in bounded steps and reads `now` again after each, so a clock that is
// set or a machine that was suspended delays a run by one step at most.
class WallClock : public Clock {
 public:
  explicit WallClock(NowFunction now = [] { return std::chrono::system_clock::now(); },
                     std::chrono::milliseconds step = std::chrono::minutes(1))
      : now_(std::move(now)), step_(step) {}

  time_point now() const override { return now_(); }
  bool sleepUntil(const Context& ctx, time_point t) override;

 private:
  NowFunction now_;
  std::chrono::milliseconds step_;
};

}  // namespace sunup
