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
struct PushExchange {
  using Clock = std::chrono::steady_clock;

  std::string url;
  PushTarget target;
  PushHeaders headers;
  std::string body;
  Context::Ptr ctx;
  Clock::time_point deadline;
  std::function<void(Result<PushResponse>)> done;

  // The deadline, and while `waiting`, the end of a Retry-After wait.
  std::optional<boost::asio::steady_timer> timer;
  bool finished = false;
  bool waiting = false;
  int backoffs = 0;           // 429/503 answers followed
  int resends = 0;            // refused before the push service looked at it
  bool resentAfterDeath = false;  // went again after its connection died
  PoolConnection* connection = nullptr;  // where it is being sent, if anywhere
  const PoolConnection* lostOn = nullptr;  // not to be tried there again

  // Filled by the HTTP/2 connection as the answer arrives.
  int32_t streamId = -1;
  std::size_t bodySent = 0;
  PushResponse response;
  std::size_t answerBytes = 0;
};

using PushExchangePtr = std::shared_ptr<PushExchange>;

}  // namespace sunup::push
