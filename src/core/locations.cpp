/*
 * Builds the table of cities, resolves their time zones and runs a task per city in parallel.
 * supportedLocations returns records whose `tz` is null, so loadTimeZones has to succeed before
 * code reads that pointer. The records are held by shared_ptr, so copies of a catalogue see the
 * same zones.
 */
#include "core/locations.h"

#include <date/tz.h>

#include <system_error>
#include <thread>
#include <vector>

namespace sunup {

Catalogue supportedLocations() {
  auto loc = [](float lat, float lon, const char* zone, const char* name) {
    return std::make_shared<Location>(Location{nullptr, lat, lon, zone, name});
  };
  return {
      {"london", loc(51.50735f, -0.127758f, "Europe/London", "London")},
      {"sf", loc(37.77493f, -122.41942f, "America/Los_Angeles", "San Francisco")},
      {"sj", loc(37.338207f, -121.88633f, "America/Los_Angeles", "San Jose")},
      {"la", loc(34.052235f, -118.24368f, "America/Los_Angeles", "Los Angeles")},
      {"nyc", loc(40.712776f, -74.005974f, "America/New_York", "New York City")},
      {"tokyo", loc(35.689487f, 139.69171f, "Asia/Tokyo", "Tokyo")},
      {"warsaw", loc(52.229675f, 21.01223f, "Europe/Warsaw", "Warsaw")},
      {"zurich", loc(47.36902f, 8.53803f, "Europe/Zurich", "Zurich")},
      {"berlin", loc(52.520008f, 13.404954f, "Europe/Berlin", "Berlin")},
      {"dubai", loc(25.20485f, 55.270782f, "Asia/Dubai", "Dubai")},
      {"paris", loc(48.864716f, 2.349014f, "Europe/Paris", "Paris")},
      {"stockholm", loc(59.329323f, 18.06858f, "Europe/Stockholm", "Stockholm")},
      {"amsterdam", loc(52.370216f, 4.895168f, "Europe/Amsterdam", "Amsterdam")},
  };
}

// date::locate_zone throws for an unknown name; the exception becomes a failed Result here.
Result<const date::time_zone*> hostZoneLookup(const std::string& ianaName) {
  try {
    return date::locate_zone(ianaName);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Goes through the keys in map order, so on failure the entries before the failing one already
// have their zone.
Result<void> loadTimeZones(Catalogue& catalogue, const ZoneLookup& lookup) {
  for (auto& [key, location] : catalogue) {
    auto zone = lookup(location->ianaName);
    if (!zone) return fail(zone.error().wrap("failed to load time zone for " + key));
    location->tz = *zone;
  }
  return {};
}

// `task` runs concurrently with itself, so state it shares between locations needs its own
// locking. It must not throw: an exception leaving a thread terminates the process.
void forEachLocationAtOnce(const Catalogue& catalogue,
                           const std::function<void(const std::string& key, const std::shared_ptr<Location>&)>& task) {
  std::vector<std::thread> threads;
  // Reserved up front so that the vector never reallocates while threads are running.
  threads.reserve(catalogue.size());
  for (const auto& [key, location] : catalogue) {
    try {
      threads.emplace_back([&task, &key, &location] { task(key, location); });
    } catch (const std::system_error&) {
      // The loop waits for this call, so later locations start only after it returns.
      task(key, location);
    }
  }
  // The threads hold references to `task` and to the catalogue's entries, so they must end before
  // this returns.
  for (auto& t : threads) t.join();
}

}  // namespace sunup
