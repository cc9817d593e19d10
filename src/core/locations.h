#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/error.h"

namespace date {
class time_zone;
}

namespace sunup {

// One city of the catalogue. `tz` is filled once by loadTimeZones at start-up
// and read-only afterwards.
struct Location {
  const date::time_zone* tz = nullptr;
  float lat = 0;
  float lon = 0;
  std::string ianaName;
  std::string displayName;
};

// Location key ("london", "sf", ...) → record.
using Catalogue = std::map<std::string, std::shared_ptr<Location>, std::less<>>;

// The thirteen cities, with their time zones not yet loaded.
Catalogue supportedLocations();

// Runs `task` for every location at once, a thread each, and returns when
// all have ended. A location whose thread cannot be made runs on the
// caller's thread, so that it is still done, in turn.
void forEachLocationAtOnce(const Catalogue& catalogue,
                           const std::function<void(const std::string& key, const std::shared_ptr<Location>&)>& task);

// Finds an IANA zone by name, or says why it cannot.
using ZoneLookup = std::function<Result<const date::time_zone*>(const std::string& ianaName)>;

// Looks zones up in the host's tz database (/usr/share/zoneinfo).
Result<const date::time_zone*> hostZoneLookup(const std::string& ianaName);

// Fills every entry's `tz`; stops at the first failure with
// "failed to load time zone for <key>: <reason>".
Result<void> loadTimeZones(Catalogue& catalogue, const ZoneLookup& lookup = hostZoneLookup);

}  // namespace sunup
