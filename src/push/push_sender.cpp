#include "push/push_sender.h"

#include "push/endpoint_policy.h"
#include "push/webpush_message.h"

namespace sunup::push {
namespace {

HttpClient::Options clientOptions(const PushSender::Options& o) {
  HttpClient::Options c;
  c.totalTimeout = o.timeout;
  c.connectTimeout = std::min<std::chrono::milliseconds>(o.timeout, std::chrono::seconds(10));
  // Push services answer with small bodies; nothing more is worth reading.
  c.maxBodyBytes = 64 * 1024;
  // A push service has no business redirecting a message elsewhere.
  c.maxRedirects = 0;
  if (!o.allowPrivateEndpoints) c.allowAddress = [](const sockaddr* a) { return isPublicAddress(a); };
  return c;
}

}  // namespace

PushSender::PushSender(Options options) : options_(std::move(options)), http_(clientOptions(options_)) {
  auto signer = VapidSigner::create(options_.subject, options_.publicKey, options_.privateKey, options_.clock);
  if (signer) {
    signer_ = std::move(*signer);
  } else {
    signerError_ = signer.error();
  }
}

Result<PushSender::Outcome> PushSender::send(const Context::Ptr& ctx, const PushSubscription& subscription,
                                             std::string_view payload) const {
  return session().send(ctx, subscription, payload);
}

Result<PushSender::Outcome> PushSender::Session::send(const Context::Ptr& ctx, const PushSubscription& subscription,
                                                      std::string_view payload) {
  const PushSender& s = *sender_;
  if (s.signerError_) return fail(*s.signerError_);
  auto request = preparePush({subscription.auth, subscription.p256dh}, subscription.endpoint, payload, *s.signer_);
  if (!request) return fail(request.error());
  if (auto ok = checkEndpointURL(subscription.endpoint, s.options_.allowPrivateEndpoints); !ok)
    return fail(ok.error());

  HttpClient::Request post;
  post.method = "POST";
  post.url = subscription.endpoint;
  post.headers = std::move(request->headers);
  post.body = std::move(request->body);
  auto response = http_.send(ctx, post);
  if (!response) return fail(response.error());
  if (response->status >= 200 && response->status <= 299) return Outcome::delivered;
  if (response->status == 404 || response->status == 410) return Outcome::gone;
  return fail("push service answered " +
              (response->statusText.empty() ? std::to_string(response->status) : response->statusText));
}

}  // namespace sunup::push
