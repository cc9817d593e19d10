/*
 * Derives a connection cap from the process's descriptor limit and tracks open connections against
 * such a cap. ConnectionBudget hands one stored callback from whenRoom() to whichever call first
 * finds room. closed() lowers the count and then reads the waiter flag, while whenRoom() sets the
 * flag and then reads the count, so at least one of them notices.
 */
#include "http/server/connection_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

namespace sunup::http {
namespace {

// The kernel refuses a soft limit of RLIM_INFINITY for descriptors; its own
// ceiling is fs.nr_open.
rlim_t kernelCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long n = 0;
  if (in >> n && n > 0) return static_cast<rlim_t>(n);
  return 1 << 20;
}

}  // namespace

Result<std::uint64_t> raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(std::string("getrlimit: ") + std::strerror(errno));
  rlim_t want = lim.rlim_max == RLIM_INFINITY ? kernelCeiling() : lim.rlim_max;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    // Keeps the hard limit as it is; raising the soft limit up to it needs no privilege.
    rlimit raised{want, lim.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
      return fail(std::string("setrlimit: ") + std::strerror(errno));
    lim.rlim_cur = want;
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

std::uint64_t openFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  return lim.rlim_cur == RLIM_INFINITY ? static_cast<std::uint64_t>(kernelCeiling()) : lim.rlim_cur;
}

// With 1,024 descriptors the reserve is 256 and the cap 768; with 70 the reserve is 64 and the
// floor of 16 applies.
std::size_t connectionCapFor(std::uint64_t openFiles) {
  std::uint64_t reserve = std::clamp<std::uint64_t>(openFiles / 4, 64, 1024);
  // A limit too small for the reserve still lets a few clients in.
  return static_cast<std::size_t>(openFiles > reserve + 16 ? openFiles - reserve : 16);
}

// A cap of 100 is crowded from 88. A cap of 0 becomes 1, which counts as crowded even with nothing
// open.
ConnectionBudget::ConnectionBudget(std::size_t cap)
    : cap_(std::max<std::size_t>(cap, 1)), crowdedAt_(cap_ - std::max<std::size_t>(cap_ / 8, 1)) {}

void ConnectionBudget::closed() {
  std::size_t before = open_.fetch_sub(1);
  // Above the cap, one close does not make room yet.
  if (before <= cap_ && hasWaiter_.load()) {
    std::function<void()> f;
    {
      MutexLock lock(mu_);
      f = std::exchange(waiter_, nullptr);
      hasWaiter_.store(false);
    }
    // Called after the lock is released, so the callback may call whenRoom() again without
    // deadlock.
    if (f) f();
  }
}

void ConnectionBudget::whenRoom(std::function<void()> f) {
  {
    MutexLock lock(mu_);
    waiter_ = std::move(f);
    hasWaiter_.store(true);
  }
  // A slot may have freed before the waiter was in place.
  if (!full()) {
    std::function<void()> now;
    {
      MutexLock lock(mu_);
      now = std::exchange(waiter_, nullptr);
      hasWaiter_.store(false);
    }
    if (now) now();
  }
}

}  // namespace sunup::http
