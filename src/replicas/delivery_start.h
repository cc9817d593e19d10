#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/locations.h"
#include "push/notification_title.h"
#include "storage/coordination.h"

namespace sunup::replicas {

// Makes the delivery of `summary` to the registrations of `locKey`: the
// payload every replica sends (pushPayload, with notificationTitle of the
// city and `dayRange`), in shards of `shardSize` registration ids that any
// replica's ShardSender then claims. `day` is the daily run's local date,
// so that a location gets at most one delivery a day however many replicas
// ask; empty for an operator's push-now, which makes one each time. Logs
// "pushing weather summary to subscribers" once, when this call made the
// delivery and it has recipients. Its recipients are what a push-now
// reports.
Result<storage::CreatedDelivery> startDelivery(storage::Coordination& coordination, const Catalogue& locations,
                                               const std::string& locKey, const std::string& summary,
                                               const std::string& day,
                                               std::optional<push::DayTemperatures> dayRange,
                                               std::size_t shardSize = 2000);

}  // namespace sunup::replicas
