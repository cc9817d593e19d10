/*
 * Encrypts, signs and posts one payload to one or many subscriptions, and reduces each HTTP answer
 * to delivered, gone or an error. prepare does the crypto half; send then posts and waits, while
 * sendAll lets the workers prepare messages in batches and post each batch together, a message
 * calling `release` once its result is reported. A setup failure in the constructor is stored and
 * returned by prepare, so it surfaces per message.
 */
#include "push/push_sender.h"

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/log.h"
#include "push/transport/endpoint_policy.h"
#include "push/transport/push_target.h"

namespace sunup::push {
namespace {

// The smallest of the limits, but at least 1 so that a tiny budget still lets messages through.
// With the defaults, 48 MiB over 6 KiB gives 8192, the same as maxInFlight, and a
// maxInFlightPerOrigin of 0 changes nothing.
std::size_t perOriginCap(const PushSender::Options& o) {
  std::size_t cap = std::min(o.maxInFlight, o.inFlightMemoryBudget / PushSender::kBytesPerMessage);
  if (o.maxInFlightPerOrigin != 0) cap = std::min(cap, o.maxInFlightPerOrigin);
  return std::max<std::size_t>(1, cap);
}

// The sender's own timeout and cap override what the nested transport options hold. The address
// check is replaced just when private endpoints are not allowed; otherwise the one in those
// options stays.
PushTransport::Options transportOptions(const PushSender::Options& o) {
  PushTransport::Options t = o.transport;
  t.timeout = o.timeout;
  t.maxInFlightPerOrigin = perOriginCap(o);
  if (!o.endpoints.allowPrivate) t.allowAddress = [](const sockaddr* a) { return isPublicAddress(a); };
  return t;
}

// Only 404 and 410 count as gone, since the publisher removes registrations on that outcome: a 429
// or 503 becomes an error and leaves the registration in place.
Result<PushSender::Outcome> outcomeOf(Result<PushTransport::Response> response) {
  if (!response) return fail(response.error());
  if (response->status >= 200 && response->status <= 299) return PushSender::Outcome::delivered;
  if (response->status == 404 || response->status == 410) return PushSender::Outcome::gone;
  return fail("push service answered " + response->statusText);
}

// Once per origin a fan-out sent to: how many connections it took, and why
// each that ended did, so that connections opened again and again show.
void logConnections(const std::vector<PushTransport::OriginReport>& before,
                    const std::vector<PushTransport::OriginReport>& after) {
  std::unordered_map<std::string, const OriginState::Report*> was;
  for (const auto& r : before) was.emplace(r.origin, &r.figures);
  const OriginState::Report none;
  for (const auto& r : after) {
    auto it = was.find(r.origin);
    // The figures are running totals, so the share of a fan-out is the difference of two
    // snapshots, and an origin first seen during it is compared with zeros. Sends that overlap on
    // the same transport are counted in too.
    const OriginState::Report& b = it == was.end() ? none : *it->second;
    const OriginState::Report& a = r.figures;
    if (a.messages == b.messages) continue;
    std::string ended;
    for (const auto& [cause, n] : a.ended) {
      auto earlier = b.ended.find(cause);
      // A cause at 2 before and 5 now is reported as 3; one with no new endings is left out.
      const std::uint64_t count = n - (earlier == b.ended.end() ? 0 : earlier->second);
      if (count == 0) continue;
      if (!ended.empty()) ended += "; ";
      ended += std::to_string(count) + " " + cause;
    }
    log::info("connections to push service during fan-out",
              {{"origin", r.origin},
               {"messages", a.messages - b.messages},
               {"opened", a.opened - b.opened},
               {"goaways", a.goAways - b.goAways},
               {"refused", a.refused - b.refused},
               {"ended", ended.empty() ? std::string("none") : ended}});
  }
}

}  // namespace

PushSender::PushSender(Options options) : options_(std::move(options)) {
  // Every send checks setupError_ before it needs the signer or the
  // transport.
  auto transport = PushTransport::create(transportOptions(options_));
  if (transport) {
    transport_ = std::move(*transport);
  } else {
    setupError_ = transport.error();
  }
  auto signer = VAPIDSigner::create(options_.subject, options_.vapidKeys, options_.clock);
  if (signer) {
    signer_ = std::move(*signer);
  } else if (!setupError_) {
    // The first failure is the one kept: a signer error does not replace a transport error.
    setupError_ = signer.error();
  }
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  perOriginCap_ = perOriginCap(options_);
  SendWorkers::BoundOf boundOf;
  // The raw pointer is good as long as the workers live, because the destructor ends them before
  // the transport goes.
  if (transport_) boundOf = [t = transport_.get()](std::string_view origin) { return t->inFlightBound(origin); };
  workers_ = std::make_unique<SendWorkers>(options_.workers ? options_.workers : cores, options_.maxInFlight,
                                           perOriginCap_, std::move(boundOf), options_.workerNiceness);
}

std::size_t PushSender::inFlightBound(std::string_view url) const {
  auto bound = transport_ ? transport_->inFlightBound(url) : nullptr;
  if (!bound) return 0;
  // Never 0 for a known origin: with a cap of 100, a bound of 0 reads as 1 and one of 250 as 100.
  return std::clamp<std::size_t>(bound->load(), 1, perOriginCap_);
}

// Workers first: a message they start needs the transport.
PushSender::~PushSender() { workers_.reset(); }

Result<PushSender::Outcome> PushSender::send(const Context::Ptr& ctx, const RegisteredSubscription& recipient,
                                             std::string_view payload, const Delivery& delivery) const {
  auto message = prepare(recipient, payload, delivery);
  if (!message) return fail(message.error());
  return outcomeOf(transport_->postAndWait(ctx, message->endpoint, std::move(message->request.headers),
                                           std::move(message->request.body)));
}

void PushSender::sendAll(const Context::Ptr& ctx, std::size_t count,
                         const std::function<const RegisteredSubscription&(std::size_t)>& recipient,
                         std::string_view payload, const Delivery& delivery,
                         const std::function<void(std::size_t, Result<Outcome>)>& finished) const {
  Context::Subscription watch;
  // Watched before the first message starts, so a cancellation during the run also ends messages
  // already posted.
  if (ctx && transport_) watch = ctx->onCancel([this] { transport_->endCancelled(); });
  const auto before = transport_ ? transport_->originReports() : std::vector<PushTransport::OriginReport>();
  // What each worker prepared, posted together once its batch is done.
  std::vector<std::vector<PushTransport::Post>> prepared(workers_->threads());
  workers_->run(
      ctx, count,
      [&](std::size_t worker, std::size_t i, SendWorkers::Release release) {
        auto message = prepare(recipient(i), payload, delivery);
        if (!message) {
          // A message that fails here is never posted, so its result and its release have to come
          // from this branch.
          finished(i, fail(message.error()));
          return release();
        }
        // The callback outlives this lambda, hence `i` and `release` by value; `finished` can be a
        // reference because sendAll returns only when all messages are over.
        prepared[worker].push_back({std::move(message->endpoint), std::move(message->target),
                                    std::move(message->request.headers), std::move(message->request.body),
                                    [&finished, i, release](Result<PushTransport::Response> r) {
                                      finished(i, outcomeOf(std::move(r)));
                                      release();
                                    }});
      },
      [&](std::size_t i) { return originOf(recipient(i).endpoint()); },
      [&](std::size_t worker) { transport_->postAll(ctx, std::exchange(prepared[worker], {})); });
  if (transport_) logConnections(before, transport_->originReports());
}

Result<PushSender::Message> PushSender::prepare(const RegisteredSubscription& recipient,
                                                std::string_view payload, const Delivery& delivery) const {
  // Has to come first: with a setup error signer_ may be null, and it is dereferenced below.
  if (setupError_) return fail(*setupError_);
  const std::string_view endpoint = recipient.endpoint();
  // Split once: the check, the token's audience and the connection all read
  // these parts.
  auto parts = checkEndpointURL(endpoint, options_.endpoints);
  if (!parts) return fail(parts.error());
  const auto& keys = recipient.keys();
  auto request = preparePush({keys.auth, keys.p256dh}, parts->audience(), payload, delivery, *signer_);
  if (!request) return fail(request.error());
  return Message{std::string(endpoint), pushTargetOf(*parts), std::move(*request)};
}

}  // namespace sunup::push
