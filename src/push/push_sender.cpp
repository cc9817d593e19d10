#include "push/push_sender.h"

#include <thread>
#include <utility>
#include <vector>

#include "push/transport/endpoint_policy.h"
#include "push/transport/push_target.h"

namespace sunup::push {
namespace {

PushTransport::Options transportOptions(const PushSender::Options& o) {
  PushTransport::Options t = o.transport;
  t.timeout = o.timeout;
  if (!o.allowPrivateEndpoints) t.allowAddress = [](const sockaddr* a) { return isPublicAddress(a); };
  return t;
}

Result<PushSender::Outcome> outcomeOf(Result<PushTransport::Response> response) {
  if (!response) return fail(response.error());
  if (response->status >= 200 && response->status <= 299) return PushSender::Outcome::delivered;
  if (response->status == 404 || response->status == 410) return PushSender::Outcome::gone;
  return fail("push service answered " + response->statusText);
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
  auto signer = VapidSigner::create(options_.subject, options_.vapidKeys, options_.clock);
  if (signer) {
    signer_ = std::move(*signer);
  } else if (!setupError_) {
    setupError_ = signer.error();
  }
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  workers_ = std::make_unique<SendWorkers>(options_.workers ? options_.workers : cores, options_.maxInFlight,
                                           options_.maxInFlightPerOrigin);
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
  if (ctx && transport_) watch = ctx->onCancel([this] { transport_->endCancelled(); });
  // What each worker prepared, posted together once its batch is done.
  std::vector<std::vector<PushTransport::Post>> prepared(workers_->threads());
  workers_->run(
      ctx, count,
      [&](std::size_t worker, std::size_t i, SendWorkers::Release release) {
        auto message = prepare(recipient(i), payload, delivery);
        if (!message) {
          finished(i, fail(message.error()));
          return release();
        }
        prepared[worker].push_back({std::move(message->endpoint), std::move(message->target),
                                    std::move(message->request.headers), std::move(message->request.body),
                                    [&finished, i, release](Result<PushTransport::Response> r) {
                                      finished(i, outcomeOf(std::move(r)));
                                      release();
                                    }});
      },
      [&](std::size_t i) { return originOf(recipient(i).endpoint()); },
      [&](std::size_t worker) { transport_->postAll(ctx, std::exchange(prepared[worker], {})); });
}

Result<PushSender::Message> PushSender::prepare(const RegisteredSubscription& recipient,
                                                std::string_view payload, const Delivery& delivery) const {
  if (setupError_) return fail(*setupError_);
  const auto& keys = recipient.keys();
  const std::string_view endpoint = recipient.endpoint();
  auto request = preparePush({keys.auth, keys.p256dh}, endpoint, payload, delivery, *signer_);
  if (!request) return fail(request.error());
  // Split once, for the check and the transport both.
  const auto parts = splitUrl(std::string(endpoint));
  if (auto ok = checkEndpointURL(endpoint, parts, options_.allowPrivateEndpoints); !ok) return fail(ok.error());
  std::optional<PushTarget> target;
  if (auto t = pushTargetOf(*parts)) target = std::move(*t);  // else the transport says why
  return Message{std::string(endpoint), std::move(target), std::move(*request)};
}

}  // namespace sunup::push
