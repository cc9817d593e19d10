#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "push/push_transport.h"
#include "push/subscription.h"
#include "push/vapid.h"
#include "push/webpush_message.h"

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
    NowFunction clock;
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

  // A message encrypted and signed for one subscription, ready to post.
  struct Message {
    std::string endpoint;
    PushRequest request;
  };

  // The crypto half of a send: fails when the message cannot be prepared or
  // the endpoint is refused.
  Result<Message> prepare(const PushSubscription& subscription, std::string_view payload) const;

  // Sends from one event loop, one at a time, keeping its connections to the
  // push services between sends; each send is exactly PushSender::send. Must
  // not outlive its sender.
  class Slot {
   public:
    Slot(const PushSender& sender, boost::asio::any_io_executor executor);
    boost::asio::awaitable<Result<Outcome>> send(const Context::Ptr& ctx, const PushSubscription& subscription,
                                                 std::string_view payload);
    // The network half of a send.
    boost::asio::awaitable<Result<Outcome>> deliver(const Context::Ptr& ctx, Message message);
    // Ends the send in progress at once, which then fails. Only on the event
    // loop's thread.
    void interrupt() { transport_.interrupt(); }

   private:
    const PushSender* sender_;
    PushTransport transport_;
  };

 private:
  Options options_;
  std::shared_ptr<PushTransport::Shared> transport_;
  std::unique_ptr<VapidSigner> signer_;
  // A VAPID key pair that cannot be read, or TLS that cannot be set up,
  // fails every send, not the start.
  std::optional<Error> setupError_;
};

}  // namespace sunup::push
