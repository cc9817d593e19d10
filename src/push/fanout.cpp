#include "push/fanout.h"

#include <mutex>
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
            const std::string& payload, const PushSender& sender) {
  // Removing touches the database: not on the sender's threads.
  std::mutex mu;
  std::vector<std::size_t> gone;
  sender.sendAll(
      state.ctx, recipients.size(), [&](std::size_t i) -> const PushSubscription& { return *recipients[i]->Subscription; },
      payload, [&](std::size_t i, Result<PushSender::Outcome> outcome) {
        if (!outcome) {
          log::warn("unable to send web push to subscription",
                    {{"id", registrationIdText(recipients[i]->ID)}, {"location", locKey}, {"error", outcome.error()}});
        } else if (*outcome == PushSender::Outcome::gone) {
          std::lock_guard lock(mu);
          gone.push_back(i);
        }
      });
  for (std::size_t i : gone) removeExpired(state, *recipients[i], locKey);
}

}  // namespace

void listenForSummaryUpdates(State& state, const std::string& locKey, SummaryQueue& queue,
                             const PushSender& sender, FanOutOptions options) {
  for (;;) {
    std::optional<std::string> summary = queue.receive(*state.ctx);
    if (!summary) return;
    // Orderly-stop hook: the update that handed this over is still counted.
    std::optional<ActiveWork::Token> busy;
    if (options.work) busy = options.work->enter();
    std::string payload = pushPayload(*summary, locKey);

    std::vector<RegistrationPtr> recipients;
    {
      std::lock_guard lock(state.subscriptionsMutex);
      auto it = state.subscriptions.find(locKey);
      if (it != state.subscriptions.end()) recipients = it->second;
    }
    const auto count = static_cast<std::int64_t>(recipients.size());
    log::info("pushing weather summary to subscribers", {{"count", count}, {"location", locKey}});
    fanOut(state, locKey, recipients, payload, sender);
    log::info("pushed weather summary to subscribers", {{"count", count}, {"location", locKey}});
  }
}

}  // namespace sunup::push
