/*
 * Sleeps on the context and tests cancellation before the time, so a cancelled context returns
 * true even once `t` has passed.
 */
#include "core/clock.h"

#include <algorithm>

namespace sunup {

bool WallClock::sleepUntil(const Context& ctx, time_point t) {
  for (;;) {
    if (ctx.cancelled()) return true;
    auto left = t - now_();
    if (left <= time_point::duration::zero()) return false;
    auto wait = std::min<std::chrono::nanoseconds>(left, step_);
    if (ctx.waitFor(wait)) return true;
  }
}

}  // namespace sunup
