#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"
#include "push/subscription.h"
#include "push/vapid.h"

namespace sunup::push {

// Sends Web Push messages: encrypts, signs and posts one message to one
// subscription. Safe for concurrent use.
class PushSender {
 public:
  struct Options {
    std::string subject;
    std::string publicKey;
    std::string privateKey;
    // Allows plain http endpoints and loopback or private addresses.
    bool allowPrivateEndpoints = false;
    // A push service that never answers fails the send after this long.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    VapidSigner::Clock clock;
  };

  explicit PushSender(Options options);

  enum class Outcome {
    delivered,  // the push service took the message (2xx)
    gone,       // 404 or 410: the subscription has expired or was withdrawn
  };

  // Fails when the message cannot be prepared, the endpoint is refused, the
  // exchange fails (connection, time limit, cancellation) or the push service
  // answers with any other status.
  Result<Outcome> send(const Context::Ptr& ctx, const PushSubscription& subscription,
                       std::string_view payload) const;

  // A run of sends from one thread that keeps its connections to the push
  // services between sends; each send is exactly PushSender::send. Must not
  // outlive its sender.
  class Session {
   public:
    Result<Outcome> send(const Context::Ptr& ctx, const PushSubscription& subscription, std::string_view payload);

   private:
    friend class PushSender;
    Session(const PushSender& sender, HttpClient::Session http) : sender_(&sender), http_(std::move(http)) {}
    const PushSender* sender_;
    HttpClient::Session http_;
  };

  Session session() const { return Session(*this, http_.session()); }

 private:
  Options options_;
  HttpClient http_;
  std::unique_ptr<VapidSigner> signer_;
  // A VAPID key pair that cannot be read fails every send, not the start.
  std::optional<Error> signerError_;
};

}  // namespace sunup::push
