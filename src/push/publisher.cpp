/*
 * Sends one summary to a location's registrations as a single blocking fan-out. A call takes the
 * location's mutex, looks up the recipients, builds one payload and one delivery for them all, and
 * hands these to the sender. Answers come back on the sender's threads, where they are counted and
 * failures logged; registrations reported gone are noted there and removed afterwards on the
 * calling thread. The mutex is held to the end, so calls for one location run one after another
 * while other locations proceed.
 */
#include "push/publisher.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "core/json_writer.h"
#include "core/log.h"
#include "push/notification_title.h"
#include "push/summary_delivery.h"
#include "push/registry/uuid7.h"

namespace sunup::push {

std::string pushPayload(const std::string& summary, const std::string& locKey, const std::string& title) {
  std::string out = "{\"summary\":";
  json::appendString(out, summary);
  out += ",\"location\":";
  json::appendString(out, locKey);
  out += ",\"title\":";
  json::appendString(out, title);
  out += '}';
  return out;
}

namespace {

// An error is logged and goes no further, so one failed removal does not stop the rest; a false
// result logs nothing.
void removeExpired(Registry& registry, const RegisteredSubscription& reg, const std::string& locKey) {
  auto removed = registry.removeRegistration(reg);
  if (!removed) {
    log::warn("unable to remove expired web push subscription",
              {{"id", registrationIdText(reg.id())}, {"location", locKey}, {"error", removed.error()}});
  } else if (*removed) {
    log::info("removed expired web push subscription", {{"id", registrationIdText(reg.id())}, {"location", locKey}});
  }
}

void fanOut(const Context::Ptr& ctx, Registry& registry, const std::string& locKey,
            const std::vector<RegistrationPtr>& recipients, const std::string& payload, const Delivery& delivery,
            const PushSender& sender, Metrics* metrics) {
  // Removing touches the database: not on the sender's threads.
  std::mutex mu;
  // Indices into `recipients`, added under `mu` because answers can arrive on several threads; the
  // loop after sendAll reads them without it, as sendAll returns when all messages are over.
  std::vector<std::size_t> gone;
  sender.sendAll(
      ctx, recipients.size(),
      [&](std::size_t i) -> const RegisteredSubscription& { return *recipients[i]; }, payload, delivery, [&](std::size_t i, Result<PushSender::Outcome> outcome) {
        if (metrics) {
          metrics->pushAnswered(!outcome                                  ? Metrics::PushResult::failed
                                : *outcome == PushSender::Outcome::gone ? Metrics::PushResult::gone
                                                                        : Metrics::PushResult::sent);
        }
        if (!outcome) {
          log::warn("unable to send web push to subscription", {{"id", registrationIdText(recipients[i]->id())},
                                                                 {"location", locKey},
                                                                 {"error", outcome.error()}});
        } else if (*outcome == PushSender::Outcome::gone) {
          std::lock_guard lock(mu);
          gone.push_back(i);
        }
      });
  for (std::size_t i : gone) removeExpired(registry, *recipients[i], locKey);
}

}  // namespace

Publisher::Publisher(Context::Ptr ctx, Registry& registry, const PushSender& sender, Metrics* metrics,
                     NowFunction now)
    : ctx_(std::move(ctx)),
      registry_(registry),
      sender_(sender),
      metrics_(metrics),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

// turnsMutex_ covers just the lookup, not the fan-out. The reference stays valid after the unlock
// because entries are never erased and each mutex sits behind its own pointer.
std::mutex& Publisher::turnOf(const std::string& locKey) {
  std::lock_guard lock(turnsMutex_);
  auto& turn = turns_[locKey];
  if (!turn) turn = std::make_unique<std::mutex>();
  return *turn;
}

Result<void> Publisher::publish(const std::string& locKey, const std::string& summary,
                                std::optional<DayTemperatures> day) {
  std::lock_guard turn(turnOf(locKey));
  // Checked after the wait for the turn, so a call that queued behind another fan-out while the
  // service was stopping ends here.
  if (ctx_->cancelled()) return fail("context canceled", ErrorKind::cancelled);
  std::vector<RegistrationPtr> recipients = registry_.recipients(locKey);
  if (recipients.empty()) return {};
  const auto location = registry_.locations().find(locKey);
  // A key missing from the locations still gets its message: the key itself serves as the city
  // name and no time zone is passed.
  const Location* city = location == registry_.locations().end() ? nullptr : location->second.get();
  std::string payload = pushPayload(summary, locKey, notificationTitle(city ? city->displayName : locKey, day));
  const Delivery delivery = summaryDelivery(locKey, city ? city->tz : nullptr, now_());
  const auto count = static_cast<std::int64_t>(recipients.size());
  log::info("pushing weather summary to subscribers", {{"count", count}, {"location", locKey}});
  const auto started = std::chrono::steady_clock::now();
  fanOut(ctx_, registry_, locKey, recipients, payload, delivery, sender_, metrics_);
  if (metrics_) metrics_->fanOutTook(locKey, std::chrono::steady_clock::now() - started);
  log::info("pushed weather summary to subscribers", {{"count", count}, {"location", locKey}});
  // Success even when single messages failed: those show in the log and the metrics.
  return {};
}

}  // namespace sunup::push
