/*
 * Charges each request to its client's token bucket and turns a required wait into a 429 answer.
 */
#include "http/site/registration_gate.h"

#include <string>

namespace sunup::http {

RegistrationGate::RegistrationGate(Options options)
    : proxies_(std::move(options.proxies)), buckets_(options.rate) {}

std::optional<Response> RegistrationGate::admit(const Request& request, TokenBuckets::Clock::time_point now) {
  auto wait = buckets_.take(clientKey(request, proxies_), now);
  if (!wait) return std::nullopt;
  Response refused(429);
  // Rounded up: 1500 ms gives 2, since 1 would call the client back too early.
  refused.headers.emplace_back("Retry-After", std::to_string((wait->count() + 999) / 1000));
  return refused;
}

}  // namespace sunup::http
