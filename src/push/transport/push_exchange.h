#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "push/transport/push_target.h"

namespace sunup::push {

class PoolConnection;

struct PushResponse {
  int status = 0;
  // "429 Too Many Requests"; the number alone when no reason is known.
  std::string statusText;
  std::optional<std::string> retryAfter;
};

using PushHeaders = std::vector<std::pair<std::string, std::string>>;

// One message on its way through a transport, from submission until its
// `done` has been called. Touched only on its pool's event loop.
//
// Shared (PushExchangePtr): its pool holds it from submit until `done` runs,
// and the connection sending it holds it while the message is on the wire,
// so neither outlives the other's use of it. The fields come in three
// groups, each written by one owner.
struct PushExchange {
  using Clock = std::chrono::steady_clock;

  // The request, set by the transport before submit and only read after.
  std::string url;
  PushTarget target;
  PushHeaders headers;
  std::string body;
  Context::Ptr ctx;
  Clock::time_point deadline;
  std::function<void(Result<PushResponse>)> done;  // called once, on the loop

  // The pool's bookkeeping.
  // The deadline, and while `waiting`, the end of a Retry-After wait.
  std::optional<boost::asio::steady_timer> timer;
  bool finished = false;
  bool waiting = false;
  int backoffs = 0;           // 429/503 answers followed
  int resends = 0;            // refused before the push service looked at it
  bool resentAfterDeath = false;  // went again after its connection died
  // Where it is being sent, if anywhere: set by the connection that takes it,
  // cleared by the pool whenever the message leaves that connection
  // (answered, refused, lost, closed). Not an owner: the pool's list of open
  // connections owns them, and a connection reports every message it holds
  // back to the pool before it goes.
  PoolConnection* connection = nullptr;
  // The connection that died with it, not to be tried again. Compared only,
  // never followed: that connection may be gone.
  const PoolConnection* lostOn = nullptr;

  // The connection's, filled by HTTP/2 as the answer arrives.
  int32_t streamId = -1;
  std::size_t bodySent = 0;
  PushResponse response;
  std::size_t answerBytes = 0;
};

using PushExchangePtr = std::shared_ptr<PushExchange>;

}  // namespace sunup::push
