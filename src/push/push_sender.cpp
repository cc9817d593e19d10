#include "push/push_sender.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "push/endpoint_policy.h"

namespace sunup::push {
namespace {

namespace asio = boost::asio;

PushTransport::Options transportOptions(const PushSender::Options& o) {
  PushTransport::Options t;
  t.timeout = o.timeout;
  if (!o.allowPrivateEndpoints) t.allowAddress = [](const sockaddr* a) { return isPublicAddress(a); };
  return t;
}

asio::awaitable<void> sendOnce(PushSender::Slot& slot, const Context::Ptr& ctx, const PushSubscription& subscription,
                               std::string_view payload, Result<PushSender::Outcome>& result) {
  result = co_await slot.send(ctx, subscription, payload);
}

}  // namespace

PushSender::PushSender(Options options) : options_(std::move(options)) {
  // Every send checks setupError_ before it needs the signer or the
  // transport.
  auto transport = PushTransport::makeShared(transportOptions(options_));
  if (transport) {
    transport_ = std::move(*transport);
  } else {
    setupError_ = transport.error();
  }
  auto signer = VapidSigner::create(options_.subject, options_.publicKey, options_.privateKey, options_.clock);
  if (signer) {
    signer_ = std::move(*signer);
  } else if (!setupError_) {
    setupError_ = signer.error();
  }
}

Result<PushSender::Outcome> PushSender::send(const Context::Ptr& ctx, const PushSubscription& subscription,
                                             std::string_view payload) const {
  asio::io_context loop(1);
  Slot slot(*this, loop.get_executor());
  Result<Outcome> result = fail("push send did not finish");
  asio::co_spawn(loop, sendOnce(slot, ctx, subscription, payload, result), [&](std::exception_ptr e) {
    if (e) result = fail("push send failed: " + exceptionText(e));
  });
  Context::Subscription watch;
  if (ctx) watch = ctx->onCancel([&] { asio::post(loop, [&] { slot.interrupt(); }); });
  loop.run();
  return result;
}

Result<PushSender::Message> PushSender::prepare(const PushSubscription& subscription, std::string_view payload) const {
  if (setupError_) return fail(*setupError_);
  auto request = preparePush({subscription.auth, subscription.p256dh}, subscription.endpoint, payload, *signer_);
  if (!request) return fail(request.error());
  if (auto ok = checkEndpointURL(subscription.endpoint, options_.allowPrivateEndpoints); !ok) return fail(ok.error());
  return Message{subscription.endpoint, std::move(*request)};
}

PushSender::Slot::Slot(const PushSender& sender, asio::any_io_executor executor)
    : sender_(&sender), transport_(executor, sender.transport_) {}

asio::awaitable<Result<PushSender::Outcome>> PushSender::Slot::send(const Context::Ptr& ctx,
                                                                    const PushSubscription& subscription,
                                                                    std::string_view payload) {
  auto message = sender_->prepare(subscription, payload);
  if (!message) co_return fail(message.error());
  co_return co_await deliver(ctx, std::move(*message));
}

asio::awaitable<Result<PushSender::Outcome>> PushSender::Slot::deliver(const Context::Ptr& ctx, Message message) {
  auto response =
      co_await transport_.post(ctx, message.endpoint, message.request.headers, std::move(message.request.body));
  if (!response) co_return fail(response.error());
  if (response->status >= 200 && response->status <= 299) co_return Outcome::delivered;
  if (response->status == 404 || response->status == 410) co_return Outcome::gone;
  co_return fail("push service answered " + response->statusText);
}

}  // namespace sunup::push
