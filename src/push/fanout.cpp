#include "push/fanout.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "core/json_writer.h"
#include "core/log.h"
#include "push/uuid7.h"

namespace sunup::push {

// Both strings go through the JSON writer, which adds the quotes. Summary Rain and key x give
// {"summary":"Rain","location":"x"}.
std::string pushPayload(const std::string& summary, const std::string& locKey) {
  std::string out = "{\"summary\":";
  json::appendString(out, summary);
  out += ",\"location\":";
  json::appendString(out, locKey);
  out += '}';
  return out;
}

namespace {

namespace asio = boost::asio;

void removeExpired(Registry& registry, const RegisteredSubscription& reg, const std::string& locKey) {
  auto removed = registry.removeRegistration(reg);
  if (!removed) {
    log::warn("unable to remove expired web push subscription",
              {{"id", registrationIdText(reg.id)}, {"location", locKey}, {"error", removed.error()}});
  } else if (*removed) {
    log::info("removed expired web push subscription", {{"id", registrationIdText(reg.id)}, {"location", locKey}});
  }
}

// One event loop's share of a fan-out: its send slots take messages from a
// queue that is filled a batch at a time. The crypto of a batch then runs back
// to back with warm caches, not squeezed between network calls.
class LoopShare {
 public:
  LoopShare(const Context::Ptr& ctx, Registry& registry, const std::string& locKey, const std::vector<RegistrationPtr>& recipients,
            const std::string& payload, const PushSender& sender, std::atomic<std::size_t>& next, std::size_t batch,
            Metrics* metrics)
      : ctx_(ctx), registry_(registry), locKey_(locKey), recipients_(recipients), payload_(payload), sender_(sender), next_(next),
        batch_(batch), metrics_(metrics) {}

  asio::awaitable<void> sendInTurn(PushSender::Slot& slot) {
    while (!ctx_->cancelled() && (!ready_.empty() || refill())) {
      Prepared p = std::move(ready_.front());
      ready_.pop_front();
      Result<PushSender::Outcome> outcome = fail("not sent");
      if (p.message) {
        outcome = co_await slot.deliver(ctx_, std::move(*p.message));
      } else {
        outcome = fail(p.message.error());
      }
      const RegisteredSubscription& reg = *p.reg;
      count(outcome);
      if (!outcome) {
        log::warn("unable to send web push to subscription",
                  {{"id", registrationIdText(reg.id)}, {"location", locKey_}, {"error", outcome.error()}});
      } else if (*outcome == PushSender::Outcome::gone) {
        removeExpired(registry_, reg, locKey_);
      }
    }
  }

 private:
  struct Prepared {
    const RegisteredSubscription* reg;
    Result<PushSender::Message> message;
  };

  void count(const Result<PushSender::Outcome>& outcome) const {
    if (!metrics_) return;
    metrics_->pushAnswered(!outcome                                  ? Metrics::PushResult::failed
                           : *outcome == PushSender::Outcome::gone ? Metrics::PushResult::gone
                                                                   : Metrics::PushResult::sent);
  }

  bool refill() {
    for (std::size_t k = 0; k < batch_; ++k) {
      const std::size_t i = next_++;
      if (i >= recipients_.size()) break;
      const RegisteredSubscription& reg = *recipients_[i];
      ready_.push_back({&reg, sender_.prepare(*reg.subscription, payload_)});
    }
    return !ready_.empty();
  }

  const Context::Ptr& ctx_;
  Registry& registry_;
  const std::string& locKey_;
  const std::vector<RegistrationPtr>& recipients_;
  const std::string& payload_;
  const PushSender& sender_;
  std::atomic<std::size_t>& next_;
  const std::size_t batch_;
  Metrics* const metrics_;
  std::deque<Prepared> ready_;  // at most one batch
};

// Sends one event loop keeps in flight. Enough that a loop nearly always has
// a message to encrypt while the others wait on the network; more loops than
// that need would only sleep and wake, which costs more CPU than it saves.
constexpr std::size_t kSendsPerLoop = 16;

// Up to maxInFlight sends at once, spread over event loops of kSendsPerLoop
// sends, at most one loop per core.
void fanOut(const Context::Ptr& ctx, Registry& registry, const std::string& locKey, const std::vector<RegistrationPtr>& recipients,
            const std::string& payload, const PushSender& sender, std::size_t maxInFlight, Metrics* metrics) {
  const std::size_t slots = std::min(maxInFlight, recipients.size());
  if (slots == 0) return;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t loops = std::min((slots + kSendsPerLoop - 1) / kSendsPerLoop, cores);
  std::atomic<std::size_t> next{0};
  auto run = [&](std::size_t slotCount) {
    asio::io_context loop(1);
    LoopShare share(ctx, registry, locKey, recipients, payload, sender, next, slotCount, metrics);
    std::vector<std::unique_ptr<PushSender::Slot>> mine;
    for (std::size_t k = 0; k < slotCount; ++k) {
      mine.push_back(std::make_unique<PushSender::Slot>(sender, loop.get_executor()));
      asio::co_spawn(loop, share.sendInTurn(*mine.back()), [&](std::exception_ptr e) {
        // Only a fault of ours or memory running out gets here; the slot
        // ends, the others carry on.
        if (e) log::error("push send slot failed", {{"location", locKey}, {"error", exceptionText(e)}});
      });
    }
    auto watch = ctx->onCancel([&] {
      asio::post(loop, [&] {
        for (auto& slot : mine) slot->interrupt();
      });
    });
    loop.run();
  };
  std::vector<std::jthread> pool;
  pool.reserve(loops - 1);
  for (std::size_t l = 1; l < loops; ++l) pool.emplace_back(run, slots / loops + (l < slots % loops));
  run(slots / loops + (0 < slots % loops));
}  // the pool joins here

}  // namespace

Publisher::Publisher(Context::Ptr ctx, Registry& registry, const PushSender& sender, FanOutOptions options,
                     Metrics* metrics)
    : ctx_(std::move(ctx)), registry_(registry), sender_(sender), options_(options), metrics_(metrics) {}

// The map holds pointers to the mutexes, so the reference outlasts the release of turnsMutex_ even
// if the map moves its entries.
std::mutex& Publisher::turnOf(const std::string& locKey) {
  std::lock_guard lock(turnsMutex_);
  auto& turn = turns_[locKey];
  if (!turn) turn = std::make_unique<std::mutex>();
  return *turn;
}

Result<void> Publisher::publish(const std::string& locKey, const std::string& summary) {
  std::lock_guard turn(turnOf(locKey));
  if (ctx_->cancelled()) return fail("context canceled", ErrorKind::cancelled);
  std::vector<RegistrationPtr> recipients = registry_.recipients(locKey);
  if (recipients.empty()) return {};
  std::string payload = pushPayload(summary, locKey);
  const auto count = static_cast<std::int64_t>(recipients.size());
  log::info("pushing weather summary to subscribers", {{"count", count}, {"location", locKey}});
  const auto started = std::chrono::steady_clock::now();
  fanOut(ctx_, registry_, locKey, recipients, payload, sender_, std::max<std::size_t>(1, options_.maxInFlight),
         metrics_);
  if (metrics_) metrics_->fanOutTook(locKey, std::chrono::steady_clock::now() - started);
  log::info("pushed weather summary to subscribers", {{"count", count}, {"location", locKey}});
  return {};
}

}  // namespace sunup::push
