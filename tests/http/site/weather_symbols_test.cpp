#include "http/site/weather_symbols.h"

#include <gtest/gtest.h>

namespace sunup::http {
namespace {

// The image and name of every code MET defines, and none for anything else:
// a forecast's text must never reach a path or the markup.
TEST(WeatherSymbolsTest, OnlyMETsCodesHaveImages) {
  struct Case {
    const char* code;
    const char* name;  // nullptr: not a code
    const char* path;
  } cases[] = {
      {"clearsky_day", "Clear sky", "/symbols/clearsky_day.svg"},
      {"partlycloudy_polartwilight", "Partly cloudy", "/symbols/partlycloudy_polartwilight.svg"},
      {"heavyrainandthunder", "Heavy rain and thunder", "/symbols/heavyrainandthunder.svg"},
      // MET spells these two with "lights".
      {"lightssleetshowersandthunder_night", "Light sleet showers and thunder",
       "/symbols/lightssleetshowersandthunder_night.svg"},
      {"lightssnowshowersandthunder_day", "Light snow showers and thunder",
       "/symbols/lightssnowshowersandthunder_day.svg"},
      {"fog", "Fog", "/symbols/fog.svg"},
      // A name MET knows, in a form it has no image for.
      {"cloudy_day", "Cloudy", nullptr},
      {"", nullptr, nullptr},
      {"rain.svg", nullptr, nullptr},
      {"../summary.html", nullptr, nullptr},
      {"Rain", nullptr, nullptr},
      {"rain_dusk", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto name = symbolName(c.code);
    EXPECT_EQ(name ? std::string(*name) : "", c.name ? c.name : "") << c.code;
    auto path = symbolImagePath(c.code);
    EXPECT_EQ(path.value_or(""), c.path ? c.path : "") << c.code;
  }
}

}  // namespace
}  // namespace sunup::http
