/*
 * Checks the built-in city catalogue and the separate step that attaches time zones to it.
 * supportedLocations returns entries with a null tz, and loadTimeZones fills them through a lookup
 * that defaults to the host's database, so that database must be installed.
 */
#include "core/locations.h"

#include <date/tz.h>
#include <gtest/gtest.h>

namespace sunup {
namespace {

TEST(LocationsTest, CatalogueHoldsTheThirteenCities) {
  Catalogue c = supportedLocations();
  ASSERT_EQ(c.size(), 13u);
  for (const auto& [key, loc] : c) {
    for (char ch : key) EXPECT_TRUE(ch >= 'a' && ch <= 'z') << key;
    EXPECT_EQ(loc->tz, nullptr);
  }
  EXPECT_FALSE(c.contains("London"));
  EXPECT_EQ(c.at("nyc")->displayName, "New York City");
  EXPECT_EQ(c.at("sf")->ianaName, "America/Los_Angeles");
  // Nearest 32-bit floats, not 64-bit values.
  EXPECT_EQ(c.at("london")->lat, 51.50735f);
  // Widening the stored float keeps its rounding error, so it differs from the double literal.
  EXPECT_NE(static_cast<double>(c.at("london")->lat), 51.50735);
}

TEST(LocationsTest, LoadsEveryZoneFromTheHost) {
  Catalogue c = supportedLocations();
  ASSERT_TRUE(loadTimeZones(c).has_value());
  for (const auto& [key, loc] : c) {
    ASSERT_NE(loc->tz, nullptr) << key;
    EXPECT_EQ(loc->tz->name(), loc->ianaName);
  }
  EXPECT_NE(c.at("sf")->tz, nullptr);
  // Both cities use America/Los_Angeles, and one zone name must yield one shared zone object.
  EXPECT_EQ(c.at("sf")->tz, c.at("la")->tz);
}

TEST(LocationsTest, MissingZoneNamesTheLocation) {
  Catalogue c = supportedLocations();
  // Fails for one zone and passes the others to the host, so the error must come from Dubai's
  // entry and carry its catalogue key.
  auto lookup = [](const std::string& name) -> Result<const date::time_zone*> {
    if (name == "Asia/Dubai") return fail("Asia/Dubai not found in timezone database");
    return hostZoneLookup(name);
  };
  auto r = loadTimeZones(c, lookup);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "failed to load time zone for dubai: Asia/Dubai not found in timezone database");
  EXPECT_FALSE(hostZoneLookup("Mars/Olympus_Mons").has_value());
}

}  // namespace
}  // namespace sunup
