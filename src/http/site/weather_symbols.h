#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sunup::http {

// The English name of a Locationforecast symbol_code, for alternative text:
// "Light rain showers" for "lightrainshowers_day". Nothing for a code MET
// does not define, so a forecast's text never reaches a page's markup.
std::optional<std::string_view> symbolName(std::string_view code);

// The path of a symbol's image ("/symbols/rain.svg") when the code is one of
// MET's and its image is served; nothing otherwise.
std::optional<std::string> symbolImagePath(std::string_view code);

}  // namespace sunup::http
