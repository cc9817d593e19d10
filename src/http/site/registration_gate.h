#pragma once

#include <optional>

#include "core/token_buckets.h"
#include "http/server/message.h"
#include "http/site/client_address.h"

namespace sunup::http {

// The per-client rate of new registrations: what a POST /registrations must
// pass before its body is read, so that one client cannot fill the table
// with endpoints for the daily run to post to. Thread-safe.
class RegistrationGate {
 public:
  struct Options {
    TokenBuckets::Limits rate;
    TrustedProxies proxies;
  };

  explicit RegistrationGate(Options options);

  // nullopt when the client of `request` (clientKey) may register now; else
  // the answer refusing it: 429 with Retry-After in whole seconds.
  std::optional<Response> admit(const Request& request,
                                TokenBuckets::Clock::time_point now = TokenBuckets::Clock::now());

 private:
  const TrustedProxies proxies_;
  TokenBuckets buckets_;
};

}  // namespace sunup::http
