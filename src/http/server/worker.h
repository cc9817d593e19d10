#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/metrics.h"
#include "http/server/connection_limits.h"
#include "http/server/options.h"
#include "http/server/task_pool.h"

namespace sunup::http {

class Session;

// One event loop with the connections it owns. The deadlines of its
// connections are checked by one periodic sweep, which is far cheaper than a
// timer operation per read and write. Everything here is touched only from
// the loop's own thread.
class Worker {
 public:
  // `pool` null: every request is handled on this loop.
  // `everyAnswer`: header lines (each ending in CRLF) added to every answer.
  // `metrics` may be null.
  Worker(const Handler& handler, const ServerLimits& limits, const BlockingTest& blocking, TaskPool* pool,
         ConnectionBudget& budget, const std::string& everyAnswer, Metrics* metrics = nullptr)
      : handler(handler), limits(limits), blocking(blocking), pool(pool), budget(budget), everyAnswer(everyAnswer),
        metrics(metrics) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Serves one accepted connection on this loop, with the time limits of
  // `limits`: a request head must arrive within headerTimeout of its first
  // byte, the next request within idleTimeout, an answer must be written (or,
  // for the blocking pool, made and written) within writeTimeout. Late
  // connections are closed. Call on the loop's thread.
  void serve(boost::asio::ip::tcp::socket socket);
  // Runs the loop, with its sweeps, until the loop is stopped or, after
  // beginShutdown, its last connection has closed.
  void run();
  // Closes the connection that has waited longest on its client (idle, or
  // still sending a head), if it has waited at least limits.evictionGrace;
  // false when none has.
  bool evictOldest();
  // Holds `capacity` bytes of read buffer for the unfinished head of
  // `asking` against headBudget, closing larger unfinished heads with 431
  // when that is over it; false when `asking` itself holds the largest.
  bool roomForHead(Session& asking, std::size_t capacity);
  // Orderly stop, on this loop: no keep-alive from now on; requests already
  // received are answered; idle connections end with a FIN once their unread
  // input is drained; nothing is given past `until`.
  void beginShutdown(std::chrono::steady_clock::time_point until);
  std::chrono::steady_clock::time_point stopUntil() const { return stopUntil_; }

  // What every loop of a server shares: the server's own members, which it
  // declares before its workers and so destroys after them; `metrics` is the
  // server's owner's and outlives the server. The pool is the exception: the
  // server stops it once every loop has ended and destroys it before the
  // workers, which touch it no more by then.
  const Handler& handler;
  const ServerLimits& limits;
  const BlockingTest& blocking;
  TaskPool* const pool;
  ConnectionBudget& budget;
  const std::string& everyAnswer;
  Metrics* const metrics;
  bool stopping = false;
  // This loop's share of ServerLimits::headBudgetBytes.
  std::size_t headBudget = SIZE_MAX;

 private:
  friend class Session;
  void link(Session* s);
  void unlink(Session* s);
  void startSweeps();
  void endIfDone();

  std::size_t headBytes_ = 0;  // held by unfinished heads, against headBudget
  Session* sessions_ = nullptr;  // declared before the loop: sessions unlink while it is destroyed
  std::chrono::steady_clock::time_point stopUntil_ = std::chrono::steady_clock::time_point::max();

 public:
  boost::asio::io_context ioc{1};

 private:
  boost::asio::steady_timer sweeper_{ioc};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepRunning_;
};

}  // namespace sunup::http
