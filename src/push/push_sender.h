#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "push/transport/endpoint_policy.h"
#include "push/transport/push_transport.h"
#include "push/send_workers.h"
#include "push/registry/subscription.h"
#include "push/crypto/vapid.h"
#include "push/crypto/webpush_message.h"

namespace sunup::push {

// One message passes through four types on its way out, one per layer, so
// that each layer holds only what it needs and none knows the one above:
//   PushRequest (crypto/webpush_message.h): the encrypted body and its
//     headers (Authorization, Content-Encoding, TTL, Topic, Urgency). The
//     crypto's output; it does not know where the message goes.
//   PushSender::Message (below): a PushRequest with the endpoint it is for,
//     taken apart once. What an encryption worker hands to the transport.
//   PushTransport::Post (transport/push_transport.h): one POST of a URL,
//     headers and body, and the callback for its answer. Knows nothing of
//     Web Push.
//   PushExchange (transport/push_exchange.h): a Post on its way through the
//     pool of its origin, with its deadline, retries and the connection
//     carrying it; lives on one event loop until its callback has run.
// The publisher (publisher.h) starts from a summary and a location's
// registrations and ends with one Outcome per message.

// Sends Web Push messages: encrypts, signs and posts them to subscriptions.
// One sender serves the whole process: its transport keeps the connection
// pools of every origin, and its workers hold one bound on messages
// prepared or in flight across every fan-out. Safe for concurrent use.
class PushSender {
 public:
  struct Options {
    std::string subject;
    std::shared_ptr<const VAPIDKeyPair> vapidKeys;
    // Which endpoints are sent to; the addresses connected to are held to
    // public ones unless it allows private endpoints.
    EndpointPolicy endpoints;
    // A push service that never answers fails the send after this long;
    // retries happen within it.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    NowFunction clock;
    // Messages encrypted and not yet answered, over all fan-outs at once:
    // two push services' worth of 16 HTTP/2 connections of 250 streams.
    std::size_t maxInFlight = 8192;
    // Of those, one push service has at most what its connections take
    // (transport.maxH2ConnectionsPerOrigin × its streams per connection),
    // so that one that never answers leaves the rest to the others; and at
    // most this many, when not 0.
    std::size_t maxInFlightPerOrigin = 0;
    // The bodies in flight, 4 KiB each and their bookkeeping
    // (kBytesPerMessage), are kept within this too.
    std::size_t inFlightMemoryBudget = 48 * 1024 * 1024;
    // Threads that encrypt; 0 takes the core count.
    std::size_t workers = 0;
    // Their nice value: pages and the sender's own event loops go first
    // when a fan-out takes every core. Measured against leaving one core
    // free (15 workers of 15 cores → 14): at 10, GET /london kept a p99 of
    // 6 ms during a zero-delay fan-out to nghttpd; with one core left, 12–14
    // ms; at 0, 13–18 ms.
    int workerNiceness = 10;
    // Its timeout and address check come from the fields above.
    PushTransport::Options transport;
  };
  // A message's body and what holds it in flight (headers, the exchange,
  // its HTTP/2 stream), roughly.
  static constexpr std::size_t kBytesPerMessage = 6 * 1024;

  explicit PushSender(Options options);
  ~PushSender();

  enum class Outcome {
    delivered,  // the push service took the message (2xx)
    gone,       // 404 or 410: the subscription has expired or was withdrawn
  };

  // Fails when the message cannot be prepared, the endpoint is refused, the
  // exchange fails (connection, time limit, cancellation) or the push service
  // answers with any other status.
  Result<Outcome> send(const Context::Ptr& ctx, const RegisteredSubscription& recipient, std::string_view payload,
                       const Delivery& delivery) const;

  // Sends `payload` with `delivery` to recipient(0) … recipient(count - 1), each
  // exactly as send does, and returns when all are over. `finished` runs
  // once per message that was started, on the sender's threads; once `ctx`
  // is cancelled the messages in flight end and the rest never start.
  void sendAll(const Context::Ptr& ctx, std::size_t count,
               const std::function<const RegisteredSubscription&(std::size_t)>& recipient, std::string_view payload,
               const Delivery& delivery, const std::function<void(std::size_t, Result<Outcome>)>& finished) const;

  // A message encrypted and signed for one subscription, ready to post.
  struct Message {
    std::string endpoint;
    std::optional<PushTarget> target;  // the endpoint taken apart
    PushRequest request;
  };

  // The crypto half of a send: fails when the endpoint is refused or the
  // message cannot be prepared.
  Result<Message> prepare(const RegisteredSubscription& recipient, std::string_view payload,
                          const Delivery& delivery) const;

  // Connections opened so far, for benches and tests.
  std::uint64_t connectionsOpened() const { return transport_ ? transport_->connectionsOpened() : 0; }
  // The in-flight bound of the origin of `url` now, as inFlightBound of the
  // transport says, within the sender's own caps; 0 when it cannot be used.
  std::size_t inFlightBound(std::string_view url) const;

 private:
  Options options_;
  std::unique_ptr<PushTransport> transport_;
  std::unique_ptr<VAPIDSigner> signer_;
  std::unique_ptr<SendWorkers> workers_;
  std::size_t perOriginCap_ = 0;
  // A VAPID key pair that cannot be read, or TLS that cannot be set up,
  // fails every send, not the start.
  std::optional<Error> setupError_;
};

}  // namespace sunup::push
