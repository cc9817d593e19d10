#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/metrics.h"
#include "http/server_options.h"
#include "http/task_pool.h"

namespace sunup::http {

class Session;

// One event loop with the connections it owns. The deadlines of its
// connections are checked by one periodic sweep, which is far cheaper than a
// timer operation per read and write. Everything here is touched only from
// the loop's own thread.
class Worker {
 public:
  // `pool` null: every request is handled on this loop. `metrics` may be null.
  Worker(const Handler& handler, const ServerLimits& limits, const BlockingTest& blocking, TaskPool* pool,
         Metrics* metrics = nullptr)
      : handler(handler), limits(limits), blocking(blocking), pool(pool), metrics(metrics) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Serves one accepted connection on this loop, with the time limits of
  // `limits`: a request head must arrive within headerTimeout of its first
  // byte, the next request within idleTimeout, an answer must be written (or,
  // for the blocking pool, made and written) within writeTimeout. Late
  // connections are closed. Call on the loop's thread.
  void serve(boost::asio::ip::tcp::socket socket);
  // Runs the loop, with its sweeps, until the loop is stopped.
  void run();

  const Handler& handler;
  const ServerLimits& limits;
  const BlockingTest& blocking;
  TaskPool* const pool;
  Metrics* const metrics;

 private:
  friend class Session;
  void link(Session* s);
  void unlink(Session* s);
  void startSweeps();

  Session* sessions_ = nullptr;  // declared before the loop: sessions unlink while it is destroyed

 public:
  boost::asio::io_context ioc{1};

 private:
  boost::asio::steady_timer sweeper_{ioc};
};

}  // namespace sunup::http
