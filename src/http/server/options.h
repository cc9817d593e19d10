#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "http/server/message.h"

namespace sunup {
class Metrics;
}

namespace sunup::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Builds the answer to one request. Runs on a server thread, so it must not
// block; many calls run at once on different threads.
using Handler = std::function<Response(const Request&)>;

// Picks the requests whose handling may wait (on the database, on a lock held
// across a write). Runs on a server thread and must itself be cheap.
using BlockingTest = std::function<bool(const Request&)>;

// Requests the BlockingTest picks run on a small pool of threads of their own,
// so that a burst of them never holds up the event loops and with them every
// answer served from memory.
struct BlockingPool {
  BlockingTest test;
  int threads = 4;
  std::size_t maxQueued = 1024;  // waiting for a pool thread: 503 past it
};

struct ServerLimits {
  std::size_t maxHeaderBytes = 1 << 20;  // request line and headers: 431 past it
  std::size_t maxFieldBytes = 64 << 10;  // one header line: 431 past it
  std::size_t maxBodyBytes = 64 << 10;   // 413 past it
  // Memory held for request heads still arriving, summed over all
  // connections (each loop gets an equal share). Past it the largest
  // unfinished heads are answered 431 and closed.
  std::size_t headBudgetBytes = 64 << 20;
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);  // from a request's first byte
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);   // between kept-alive requests
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);   // for one answer
  // Connections held at once; 0 derives it from the open-file limit
  // (connection_limits.h). Near it, the connections waiting longest on their
  // clients are closed first and head and idle limits drop to 2 s; at it,
  // accepting waits until one has closed.
  std::size_t maxConnections = 0;
  // How long a connection must have waited on its client (idle, or with a
  // head still coming) before it may be closed to make room. A client in the
  // middle of a conversation is never traded for an unknown newcomer, who
  // under a slow-head attack is most likely the attacker again. Short, as
  // attackers reconnect at once: every newcomer waits behind them until that
  // many have waited out their grace, so at 500 ms a new client waited about
  // as long under a thousand idle attackers.
  std::chrono::milliseconds evictionGrace = std::chrono::milliseconds(100);
};

// How a Server runs.
struct ServerOptions {
  int threads = 1;  // event loops, each on a thread of its own
  ServerLimits limits;
  BlockingPool blocking;  // without a test, every request is handled on the loops
  HeaderList everyAnswer;  // set on every answer, also those the server gives itself
  // Counts the answers by status class and the open connections when given;
  // it must outlive the server.
  Metrics* metrics = nullptr;
};

}  // namespace sunup::http
