#include "push/fanout.h"

#include <atomic>
#include <thread>
#include <vector>

#include "core/json_writer.h"
#include "core/log.h"
#include "push/registry.h"
#include "push/uuid7.h"

namespace sunup::push {

std::string pushPayload(const std::string& summary, const std::string& locKey) {
  std::string out = "{\"summary\":";
  json::appendString(out, summary);
  out += ",\"location\":";
  json::appendString(out, locKey);
  out += '}';
  return out;
}

namespace {

void removeExpired(State& state, const RegisteredSubscription& reg, const std::string& locKey) {
  auto removed = removeRegistration(state, reg);
  if (!removed) {
    log::warn("unable to remove expired web push subscription",
              {{"id", registrationIdText(reg.ID)}, {"location", locKey}, {"error", removed.error()}});
  } else if (*removed) {
    log::info("removed expired web push subscription", {{"id", registrationIdText(reg.ID)}, {"location", locKey}});
  }
}

void fanOut(State& state, const std::string& locKey, const std::vector<RegistrationPtr>& recipients,
            const std::string& payload, const PushSender& sender, std::size_t maxInFlight) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // Each worker keeps its connections for the whole fan-out.
    PushSender::Session session = sender.session();
    for (std::size_t i = next++; i < recipients.size(); i = next++) {
      const RegisteredSubscription& reg = *recipients[i];
      auto outcome = session.send(state.ctx, *reg.Subscription, payload);
      if (!outcome) {
        log::warn("unable to send web push to subscription",
                  {{"id", registrationIdText(reg.ID)}, {"location", locKey}, {"error", outcome.error()}});
      } else if (*outcome == PushSender::Outcome::gone) {
        removeExpired(state, reg, locKey);
      }
    }
  };
  std::size_t workers = std::min(maxInFlight, recipients.size());
  std::vector<std::jthread> pool;
  pool.reserve(workers > 0 ? workers - 1 : 0);
  for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work);
  if (workers > 0) work();
}  // the pool joins here

}  // namespace

void listenForSummaryUpdates(State& state, const std::string& locKey, SummaryQueue& queue,
                             const PushSender& sender, FanOutOptions options) {
  for (;;) {
    std::optional<std::string> summary = queue.receive(*state.ctx);
    if (!summary) return;
    std::string payload = pushPayload(*summary, locKey);

    std::vector<RegistrationPtr> recipients;
    {
      std::lock_guard lock(state.subscriptionsMutex);
      auto it = state.subscriptions.find(locKey);
      if (it != state.subscriptions.end()) recipients = it->second;
    }
    const auto count = static_cast<std::int64_t>(recipients.size());
    log::info("pushing weather summary to subscribers", {{"count", count}, {"location", locKey}});
    fanOut(state, locKey, recipients, payload, sender, std::max<std::size_t>(1, options.maxInFlight));
    log::info("pushed weather summary to subscribers", {{"count", count}, {"location", locKey}});
  }
}

}  // namespace sunup::push
