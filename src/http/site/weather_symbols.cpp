/*
 * Looks a weather symbol code up in a fixed table and gives its English name or the path of its
 * image. Both start from the same lookup, so a code without a name has no image path either.
 */
#include "http/site/weather_symbols.h"

#include <array>
#include <utility>

#include "core/embedded_files.h"

namespace sunup::http {
namespace {

// MET's symbol codes without their _day, _night and _polartwilight forms.
constexpr std::array<std::pair<std::string_view, std::string_view>, 41> kNames{{
    {"clearsky", "Clear sky"},
    {"fair", "Fair"},
    {"partlycloudy", "Partly cloudy"},
    {"cloudy", "Cloudy"},
    {"fog", "Fog"},
    {"lightrainshowers", "Light rain showers"},
    {"rainshowers", "Rain showers"},
    {"heavyrainshowers", "Heavy rain showers"},
    {"lightrainshowersandthunder", "Light rain showers and thunder"},
    {"rainshowersandthunder", "Rain showers and thunder"},
    {"heavyrainshowersandthunder", "Heavy rain showers and thunder"},
    {"lightsleetshowers", "Light sleet showers"},
    {"sleetshowers", "Sleet showers"},
    {"heavysleetshowers", "Heavy sleet showers"},
    {"lightssleetshowersandthunder", "Light sleet showers and thunder"},
    {"sleetshowersandthunder", "Sleet showers and thunder"},
    {"heavysleetshowersandthunder", "Heavy sleet showers and thunder"},
    {"lightsnowshowers", "Light snow showers"},
    {"snowshowers", "Snow showers"},
    {"heavysnowshowers", "Heavy snow showers"},
    {"lightssnowshowersandthunder", "Light snow showers and thunder"},
    {"snowshowersandthunder", "Snow showers and thunder"},
    {"heavysnowshowersandthunder", "Heavy snow showers and thunder"},
    {"lightrain", "Light rain"},
    {"rain", "Rain"},
    {"heavyrain", "Heavy rain"},
    {"lightrainandthunder", "Light rain and thunder"},
    {"rainandthunder", "Rain and thunder"},
    {"heavyrainandthunder", "Heavy rain and thunder"},
    {"lightsleet", "Light sleet"},
    {"sleet", "Sleet"},
    {"heavysleet", "Heavy sleet"},
    {"lightsleetandthunder", "Light sleet and thunder"},
    {"sleetandthunder", "Sleet and thunder"},
    {"heavysleetandthunder", "Heavy sleet and thunder"},
    {"lightsnow", "Light snow"},
    {"snow", "Snow"},
    {"heavysnow", "Heavy snow"},
    {"lightsnowandthunder", "Light snow and thunder"},
    {"snowandthunder", "Snow and thunder"},
    {"heavysnowandthunder", "Heavy snow and thunder"},
}};

}  // namespace

std::optional<std::string_view> symbolName(std::string_view code) {
  for (std::string_view suffix : {"_day", "_night", "_polartwilight"}) {
    if (code.ends_with(suffix)) {
      code.remove_suffix(suffix.size());
      // At most one suffix comes off: "fair_night_day" becomes "fair_night", which is not in the
      // table and so gets no name.
      break;
    }
  }
  // Exact match, so the keys must be spelt as the codes arrive, with the double s of
  // "lightssnowshowersandthunder"; a tidied key would leave that code without a name.
  for (const auto& [base, name] : kNames) {
    if (base == code) return name;
  }
  return std::nullopt;
}

std::optional<std::string> symbolImagePath(std::string_view code) {
  // Lets through table codes with at most one suffix, so no slash or free text from the caller can
  // enter the path built below.
  if (!symbolName(code)) return std::nullopt;
  std::string file = "symbols/" + std::string(code) + ".svg";
  // A name does not prove an image: the file is looked up by the full code, so "rain_day" needs
  // its own "symbols/rain_day.svg", whatever "rain" has.
  if (!embeddedFile("web/" + file)) return std::nullopt;
  return "/" + file;
}

}  // namespace sunup::http
