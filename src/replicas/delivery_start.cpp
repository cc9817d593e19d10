/*
 * Turns a summary into a delivery plan with a ready payload and has the coordination store create
 * it. Sending is not done here; the result tells the caller whether the delivery existed and how
 * many recipients it has.
 */
#include "replicas/delivery_start.h"

#include <cstdint>

#include "core/log.h"
#include "push/publisher.h"

namespace sunup::replicas {

Result<storage::CreatedDelivery> startDelivery(storage::Coordination& coordination, const Catalogue& locations,
                                               const std::string& locKey, const std::string& summary,
                                               const std::string& day,
                                               std::optional<push::DayTemperatures> dayRange,
                                               std::size_t shardSize) {
  const auto city = locations.find(locKey);
  // A key missing from the catalogue is no error: the key itself then serves as the name in the
  // title.
  const std::string& name = city == locations.end() ? locKey : city->second->displayName;
  storage::DeliveryPlan plan{locKey, day, push::pushPayload(summary, locKey, push::notificationTitle(name, dayRange)),
                             shardSize};
  auto made = coordination.createDelivery(plan);
  if (!made) return fail(made.error().wrap("failed to make the delivery of " + locKey));
  // Asking again for an existing delivery succeeds too, but is not logged as a new push.
  if (!made->existed && made->recipients > 0) {
    log::info("pushing weather summary to subscribers",
              {{"count", static_cast<std::int64_t>(made->recipients)}, {"location", locKey}});
  }
  return made;
}

}  // namespace sunup::replicas
