#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/metrics.h"
#include "push/notification_title.h"
#include "push/push_sender.h"
#include "push/registry/registry.h"

namespace sunup::push {

// Pushes new summaries to the registrations of their location. Safe to call
// from any thread; must outlive its calls. The sender bounds the messages in
// flight across every location at once.
class Publisher {
 public:
  // `ctx` is the service's: cancelling it ends the fan-outs in flight.
  // `metrics`, when given, counts each message's result and times each
  // fan-out; it must outlive the publisher. `now` is read once per fan-out
  // for its messages' time to live (the system clock when empty).
  Publisher(Context::Ptr ctx, Registry& registry, const PushSender& sender, Metrics* metrics = nullptr,
            NowFunction now = {});
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Sends `summary` to every registration indexed under `locKey` and returns
  // once the fan-out is over, with "pushing …" and "pushed weather summary to
  // subscribers" logged around it. A location nobody is registered for gets
  // nothing, and nothing is logged. One fan-out per location at a time: a
  // call for a location whose previous fan-out still runs waits for it, so a
  // location's summaries go out in the order given. A registration whose push
  // service says it is gone (404, 410) is removed. Fails only when the
  // service context was cancelled before the fan-out began. `day`, when
  // given, puts the day's range in the notification's title.
  Result<void> publish(const std::string& locKey, const std::string& summary,
                       std::optional<DayTemperatures> day = std::nullopt);

 private:
  std::mutex& turnOf(const std::string& locKey);

  const Context::Ptr ctx_;
  Registry& registry_;
  const PushSender& sender_;
  Metrics* const metrics_;
  const NowFunction now_;
  std::mutex turnsMutex_;
  // One per location published to; the keys are the catalogue's.
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> turns_;
};

// {"summary":…,"location":…,"title":…}, HTML-safe. The service worker
// shows `title` (notificationTitle) and `summary`, and keys the notification
// and its click by `location`.
std::string pushPayload(const std::string& summary, const std::string& locKey, const std::string& title);

}  // namespace sunup::push
