#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace sunup {

// The orderly stop: SIGTERM or SIGINT asks for it, running work gets a grace
// time to end, and a second signal ends the process at once.

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it
// starts afterwards: only StopSignals' own thread then takes them. Call it
// before the first thread is started.
void blockStopSignals();

// Waits for SIGTERM and SIGINT on a thread of its own (blockStopSignals must
// have run). The first one runs the handler given to onStop; the second ends
// the process at once, killed by that signal, whatever is still running.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();  // ends the thread; a signal after that is left blocked
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Runs `f` on the signal thread at the first signal, or at once here if it
  // came already. Replaces an earlier handler.
  void onStop(std::function<void()> f);
  bool requested() const;

 private:
  void watch();

  mutable std::mutex mu_;
  bool requested_ = false;
  std::function<void()> handler_;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
};

// Counts work that an orderly stop lets finish (a fan-out, a summary
// update). Safe for concurrent use.
class ActiveWork {
 public:
  class Token {
   public:
    Token() = default;
    explicit Token(ActiveWork* w) : work_(w) {}
    Token(Token&& o) noexcept : work_(std::exchange(o.work_, nullptr)) {}
    Token& operator=(Token&& o) noexcept {
      if (this != &o) {
        release();
        work_ = std::exchange(o.work_, nullptr);
      }
      return *this;
    }
    ~Token() { release(); }

   private:
    void release();
    ActiveWork* work_ = nullptr;
  };

  // Counts until the token goes, also once closed: for work that is already
  // under way elsewhere (a fan-out of a summary an update has handed over).
  Token enter();
  // As enter, but nothing once closed: for work that would start anew.
  std::optional<Token> tryEnter();
  // Refuses new work from now on.
  void close();
  // Waits until nothing is counted (true) or `until` passes (false).
  bool waitIdle(std::chrono::steady_clock::time_point until);

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  bool closed_ = false;
};

}  // namespace sunup
