#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "push/transport/push_exchange.h"

namespace sunup::push {

class PoolConnection;

// What a connection tells its pool. Called on the pool's event loop, possibly
// from inside the connection's own I/O handling: a pool defers any new work
// it gives the connection.
class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;
  // The push service answered (any status).
  virtual void answered(PoolConnection& c, const PushExchangePtr& x) = 0;
  // Refused before the push service looked at it: send it again.
  virtual void refused(PoolConnection& c, const PushExchangePtr& x) = 0;
  // Ended with no answer at all (a stream reset, a connection lost): goes
  // again once.
  virtual void lost(PoolConnection& c, const PushExchangePtr& x, const std::string& cause) = 0;
  // Final: no retry can help (an answer too large, a broken one).
  virtual void failed(PoolConnection& c, const PushExchangePtr& x, Error e) = 0;
  // More messages fit now, or fewer (the peer's stream limit changed).
  virtual void roomChanged(PoolConnection& c) = 0;
  // The peer sent GOAWAY with this error code ("NO_ERROR"): the connection
  // takes nothing new, and ends once its streams are answered.
  virtual void wentAway(PoolConnection& c, const std::string& code) = 0;
  // The connection is gone; `unanswered` had no answer at all (each is then
  // handled as lost).
  virtual void closed(PoolConnection& c, std::vector<PushExchangePtr> unanswered, const std::string& cause) = 0;
};

// One connection to a push service, on one event loop.
class PoolConnection : public std::enable_shared_from_this<PoolConnection> {
 public:
  virtual ~PoolConnection() = default;
  // How many more messages it takes now; 0 once it is draining or closed.
  virtual std::size_t room() const = 0;
  // Messages sent and not yet answered.
  virtual std::size_t active() const = 0;
  // How many messages it takes at once, as the peer last said (HTTP/1.1:
  // one); 0 until it has said.
  virtual std::size_t streamLimit() const = 0;
  // What the peer's first SETTINGS said: what another connection to it
  // will most likely take, whatever this one was told since.
  virtual std::size_t openingStreamLimit() const { return streamLimit(); }
  // Takes one message; only when room() > 0.
  virtual void start(const PushExchangePtr& x) = 0;
  // Stops waiting for `x` (time limit, cancellation): its stream is reset,
  // or an HTTP/1.1 connection is closed. No event follows for `x`.
  virtual void abandon(PushExchange& x) = 0;
  // Closes at once; `closed` follows with what was unanswered.
  virtual void close(const std::string& cause) = 0;
  virtual bool multiplexed() const = 0;
  // Connected, but not yet told how many messages it may take.
  virtual bool settling() const { return false; }
  // May take messages later (not closed, not told to go away).
  virtual bool usable() const = 0;
};

}  // namespace sunup::push
