/*
 * Turns SIGTERM and SIGINT into ordinary events and counts the work a stop has to wait for. Both
 * signals must be blocked before any thread starts, so that they stay pending until watch() reads
 * them from a signalfd. The first one runs the registered handler, and mu_ settles whether
 * onStop() or watch() runs it. ActiveWork is a separate counter: close() turns away new work, then
 * waitIdle() sleeps until the last token goes.
 */
#include "core/shutdown.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

namespace sunup {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The default action of `sig`, now: the process ends as killed by it.
[[noreturn]] void dieBy(int sig) {
  // The signal is blocked in this thread, so it needs both its default action and an unblock
  // before raise() can end the process.
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);  // only if the signal was somehow ignored
}

}  // namespace

void blockStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals() {
  sigset_t set = stopSet();
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { watch(); });
}

StopSignals::~StopSignals() {
  // An eventfd is readable while its counter is above zero, so adding 1 ends the endless poll() in
  // watch() and lets join() return.
  std::uint64_t one = 1;
  if (wakeFd_ >= 0 && write(wakeFd_, &one, sizeof one) < 0) {
    // Nothing to wake then: the thread is not waiting on it.
  }
  if (thread_.joinable()) thread_.join();
  if (signalFd_ >= 0) close(signalFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void StopSignals::onStop(std::function<void()> f) {
  std::unique_lock lock(mu_);
  if (requested_) {
    // Unlocked first, so that f may call requested() without a deadlock on mu_.
    lock.unlock();
    if (f) f();
    return;
  }
  handler_ = std::move(f);
}

bool StopSignals::requested() const {
  std::lock_guard lock(mu_);
  return requested_;
}

void StopSignals::watch() {
  if (signalFd_ < 0 || wakeFd_ < 0) return;
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;  // EINTR
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    signalfd_siginfo info{};
    if (read(signalFd_, &info, sizeof info) != sizeof info) continue;
    std::function<void()> handler;
    {
      std::lock_guard lock(mu_);
      if (requested_) dieBy(static_cast<int>(info.ssi_signo));
      requested_ = true;
      handler = std::move(handler_);
    }
    // Runs without mu_ but on this thread, so a second signal is read only after the handler
    // returns.
    if (handler) handler();
  }
}

void ActiveWork::Token::release() {
  if (!work_) return;
  std::lock_guard lock(work_->mu_);
  // Notifying under the lock keeps waitIdle() from returning while this call still uses idle_.
  if (--work_->running_ == 0) work_->idle_.notify_all();
  work_ = nullptr;
}

ActiveWork::Token ActiveWork::enter() {
  std::lock_guard lock(mu_);
  ++running_;
  return Token(this);
}

std::optional<ActiveWork::Token> ActiveWork::tryEnter() {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  ++running_;
  return Token(this);
}

void ActiveWork::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool ActiveWork::waitIdle(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  // The predicate decides the result, so with nothing running this is true even when the deadline
  // has passed.
  return idle_.wait_until(lock, until, [this] { return running_ == 0; });
}

}  // namespace sunup
