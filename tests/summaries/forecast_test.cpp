#include "summaries/forecast.h"

#include <gtest/gtest.h>

#include "support/standin.h"

namespace sunup::summaries {
namespace {

using namespace date::literals;

// The digits wanted are the fewest that still read back as the same float. 51.50735f is stored as
// about 51.5073509, so printing it as a double would add digits. Whole values lose their point:
// 180.0f gives 180.
TEST(ForecastTest, CoordinatesInShortestFloatForm) {
  struct Case {
    float lat, lon;
    const char* want;
  } cases[] = {
      {51.50735f, -0.127758f, "lat=51.50735&lon=-0.127758"},
      {37.77493f, -122.41942f, "lat=37.77493&lon=-122.41942"},
      {37.338207f, -121.88633f, "lat=37.338207&lon=-121.88633"},
      {34.052235f, -118.24368f, "lat=34.052235&lon=-118.24368"},
      {40.712776f, -74.005974f, "lat=40.712776&lon=-74.005974"},
      {35.689487f, 139.69171f, "lat=35.689487&lon=139.69171"},
      {52.229675f, 21.01223f, "lat=52.229675&lon=21.01223"},
      {47.36902f, 8.53803f, "lat=47.36902&lon=8.53803"},
      {52.520008f, 13.404954f, "lat=52.520008&lon=13.404954"},
      {25.20485f, 55.270782f, "lat=25.20485&lon=55.270782"},
      {48.864716f, 2.349014f, "lat=48.864716&lon=2.349014"},
      {59.329323f, 18.06858f, "lat=59.329323&lon=18.06858"},
      {52.370216f, 4.895168f, "lat=52.370216&lon=4.895168"},
      // Never an exponent.
      {0.00001f, -0.0000001f, "lat=0.00001&lon=-0.0000001"},
      {0.0f, 180.0f, "lat=0&lon=180"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forecastURL("https://met.test", c.lat, c.lon),
              std::string("https://met.test/weatherapi/locationforecast/2.0/compact?") + c.want);
  }
  auto req = forecastRequest("https://met.test", "sunup/1.0 ops@example.com", 1.5f, 2.5f);
  EXPECT_EQ(req.method, "GET");
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(req.headers[0].first, "User-Agent");
  EXPECT_EQ(req.headers[0].second, "sunup/1.0 ops@example.com");
}

TEST(ForecastTest, ParsesRFC3339) {
  using std::chrono::hours;
  const date::sys_seconds base = date::sys_days(2025_y / 5 / 12);
  // Offsets are taken off to reach UTC: 09:00+02:00 is 07:00, and 00:30-05:30 is 06:00. A fraction
  // of a second is dropped, but a point with no digits after it is refused. So are a day the
  // calendar lacks, hour 24, second 60, a one-digit month, an offset without its colon and text
  // after the zone.
  struct Case {
    const char* text;
    std::optional<date::sys_seconds> want;
  } cases[] = {
      {"2025-05-12T22:00:00Z", base + hours(22)},
      {"2025-05-12T09:00:00+02:00", base + hours(7)},
      {"2025-05-12T00:30:00-05:30", base + hours(6)},
      {"2025-05-12T22:00:00.123456789Z", base + hours(22)},
      {"2024-02-29T00:00:00Z", date::sys_days(2024_y / 2 / 29)},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-05-12 22:00:00Z", std::nullopt},
      {"2025-05-12T22:00:00", std::nullopt},
      {"2025-05-12T22:00Z", std::nullopt},
      {"2025-05-12T24:00:00Z", std::nullopt},
      {"2025-05-12T22:00:60Z", std::nullopt},
      {"2025-5-12T22:00:00Z", std::nullopt},
      {"2025-05-12T22:00:00.Z", std::nullopt},
      {"2025-05-12T22:00:00+0200", std::nullopt},
      {"2025-05-12T22:00:00+24:00", std::nullopt},
      {"2025-05-12T22:00:00Zjunk", std::nullopt},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRFC3339(c.text), c.want) << c.text;
}

std::string timesKept(const std::string& body, const char* zoneName, date::year_month_day today) {
  auto decoded = decodeForecast(body);
  // EXPECT and not ASSERT, because a fatal assertion needs a function returning void and this one
  // returns the text.
  EXPECT_TRUE(decoded) << decoded.error().message();
  auto kept = keepToday(decoded->timeSeries, date::locate_zone(zoneName), today);
  std::string out;
  for (const auto& e : kept) {
    if (!out.empty()) out += ' ';
    // The order matters: on a const json object, operator[] with a missing key is undefined, so
    // contains() has to come first.
    if (e.is_object() && e.contains("time") && e["time"].is_string()) {
      out += e["time"].get<std::string>();
    } else {
      // Shows the whole entry with its keys sorted: {"time":12,"data":{}} comes out as
      // {"data":{},"time":12}.
      out += e.dump();
    }
  }
  return out;
}

// Entries are pasted in as they stand, so each must be valid JSON by itself. An empty vector gives
// an empty array.
std::string document(const std::vector<std::string>& entries) {
  std::string s = R"({"type":"Feature","properties":{"meta":{},"timeseries":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) s += ',';
    s += entries[i];
  }
  return s + "]}}";
}

std::string at(const char* time) { return std::string(R"({"time":")") + time + R"(","data":{}})"; }

TEST(ForecastTest, KeepsTheEntriesOfTheLocalDay) {
  // A local day runs from its midnight up to, but not including, the next. For London on 12 May
  // that is 2025-05-11T23:00:00Z to 2025-05-12T23:00:00Z, so an entry at the first instant stays
  // and one at the second goes. Kept entries still carry the time text they came with.
  struct Case {
    const char* name;
    const char* zone;
    date::year_month_day today;
    // In the offsets row 2025-05-13T00:30:00+02:00 is 23:30 on the 12th in London and stays, while
    // 2025-05-12T19:30:00-04:00 is 00:30 on the 13th and goes. The years 9999 and 1600 lie outside
    // what 64-bit nanoseconds since 1970 can hold, about 1677 to 2262, so converting them to that
    // unit would overflow.
    std::vector<std::string> entries;
    // Entries with no time, or with one that is not a string or cannot be parsed, are kept, null
    // ones too: the filter removes only what it can place on another day.
    std::string want;
  } cases[] = {
      {"london in summer time", "Europe/London", 2025_y / 5 / 12,
       {at("2025-05-11T22:59:59Z"), at("2025-05-11T23:00:00Z"), at("2025-05-12T22:00:00Z"),
        at("2025-05-12T23:00:00Z")},
       "2025-05-11T23:00:00Z 2025-05-12T22:00:00Z"},
      {"london in winter time", "Europe/London", 2025_y / 1 / 12,
       {at("2025-01-11T23:00:00Z"), at("2025-01-12T00:00:00Z"), at("2025-01-12T23:59:59Z"),
        at("2025-01-13T00:00:00Z")},
       "2025-01-12T00:00:00Z 2025-01-12T23:59:59Z"},
      {"tokyo ahead of UTC", "Asia/Tokyo", 2025_y / 5 / 13,
       {at("2025-05-12T14:59:00Z"), at("2025-05-12T15:00:00Z"), at("2025-05-13T14:00:00Z"),
        at("2025-05-13T15:00:00Z")},
       "2025-05-12T15:00:00Z 2025-05-13T14:00:00Z"},
      {"offsets are converted", "Europe/London", 2025_y / 5 / 12,
       {at("2025-05-12T09:00:00+02:00"), at("2025-05-13T00:30:00+02:00"), at("2025-05-12T19:30:00-04:00")},
       "2025-05-12T09:00:00+02:00 2025-05-13T00:30:00+02:00"},
      {"los angeles behind UTC", "America/Los_Angeles", 2025_y / 5 / 13,
       {at("2025-05-13T06:00:00Z"), at("2025-05-13T07:00:00Z"), at("2025-05-14T06:59:59Z"),
        at("2025-05-14T07:00:00Z")},
       "2025-05-13T07:00:00Z 2025-05-14T06:59:59Z"},
      {"years past system_clock's nanoseconds", "Europe/London", 9999_y / 12 / 31,
       {at("9999-12-31T12:00:00Z"), at("2262-04-12T00:00:00Z"), at("1677-09-21T00:00:00Z"),
        at("0000-01-01T00:00:00Z")},
       "9999-12-31T12:00:00Z"},
      {"years before system_clock's nanoseconds", "Europe/London", 1600_y / 3 / 1,
       {at("1600-03-01T12:00:00Z"), at("9999-12-31T12:00:00Z")}, "1600-03-01T12:00:00Z"},
      {"entries without a usable time pass", "Europe/London", 2025_y / 5 / 12,
       {R"({"data":{"x":1}})", R"({"time":12,"data":{}})", R"({"time":"soon"})", "null",
        R"({"time":null})", at("2025-05-20T12:00:00Z")},
       R"({"data":{"x":1}} {"data":{},"time":12} soon null {"time":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timesKept(document(c.entries), c.zone, c.today), c.want) << c.name;
  }
}

TEST(ForecastTest, LocalDateOfAnInstant) {
  auto london = date::locate_zone("Europe/London");
  // 23:00 UTC is exactly midnight in London's summer, so the date there is already the 13th, while
  // Los Angeles has 16:00 on the 12th.
  auto instant = date::sys_days(2025_y / 5 / 12) + std::chrono::hours(23);
  EXPECT_EQ(localDate(london, instant), 2025_y / 5 / 13);
  EXPECT_EQ(localDate(date::locate_zone("America/Los_Angeles"), instant), 2025_y / 5 / 12);
}

TEST(ForecastTest, DecodingRules) {
  struct Case {
    std::string body;
    // An absent or null member on the way to timeseries gives the text null, while an empty array
    // gives []. A member of the wrong type fails, as does an entry that is neither an object nor
    // null. Text after the first complete JSON value is ignored, but a value cut short fails.
    std::optional<std::string> weather;  // nothing = decoding fails
  } cases[] = {
      {R"({"properties":{"timeseries":[]}})", "[]"},
      {R"({"type":"Feature"})", "null"},
      {R"({"properties":null})", "null"},
      {R"({"properties":{"meta":{}}})", "null"},
      {R"({"properties":{"timeseries":null}})", "null"},
      {"null", "null"},
      {R"({"status":500,"message":"Internal Server Error"})", "null"},
      {R"({"properties":{"timeseries":[null,{"a":1}]}} and then <html>)", R"([null,{"a":1}])"},
      {R"({"properties":{"timeseries":[1]}})", std::nullopt},
      {R"({"properties":{"timeseries":["x"]}})", std::nullopt},
      {R"({"properties":{"timeseries":[[]]}})", std::nullopt},
      {R"({"properties":{"timeseries":{}}})", std::nullopt},
      {R"({"properties":[]})", std::nullopt},
      {R"({"properties":"x"})", std::nullopt},
      {R"([{"properties":{}}])", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"properties":{"timeseries":[{"time":"2025-05-12T10:00:00Z")", std::nullopt},
      {"<!DOCTYPE html><html><body>Bad Gateway</body></html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = decodeForecast(c.body);
    if (!c.weather) {
      EXPECT_FALSE(decoded) << c.body;
      continue;
    }
    ASSERT_TRUE(decoded) << c.body << ": " << decoded.error().message();
    auto text = weatherJSON(decoded->timeSeries);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, *c.weather) << c.body;
  }
}

TEST(ForecastTest, WeatherJSONBytes) {
  const std::string body = R"({"properties":{"timeseries":[)"
      R"({"time":"2025-05-12T10:00:00Z","data":{"instant":{"details":{"air_temperature":0.0,)"
      R"("air_pressure_at_sea_level":1020.0,"wind_speed":1019.9,"x":1e21,"y":1e-7,"z":-0.0}},)"
      R"("next_1_hours":{"summary":{"symbol_code":"rain"},"details":{"precipitation_amount":0.1}},)"
      R"("next_12_hours":{"summary":{"symbol_code":"cloudy"},"details":{}}}},)"
      R"({"time":"2025-05-12T11:00:00Z","note":"<b>rain & wind</b>\u2028\n","bad":"\ud83c\udf27"})"
      "]}}";
  auto decoded = decodeForecast(body);
  ASSERT_TRUE(decoded) << decoded.error().message();
  auto text = weatherJSON(keepToday(decoded->timeSeries, date::locate_zone("Europe/London"), 2025_y / 5 / 12));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"([{"data":{"instant":{"details":{"air_pressure_at_sea_level":1020,"air_temperature":0,)"
            R"("wind_speed":1019.9,"x":1e+21,"y":1e-7,"z":0}},)"
            R"("next_12_hours":{"details":{},"summary":{"symbol_code":"cloudy"}},)"
            R"("next_1_hours":{"details":{"precipitation_amount":0.1},"summary":{"symbol_code":"rain"}}},)"
            R"("time":"2025-05-12T10:00:00Z"},)"
            "{\"bad\":\"\xf0\x9f\x8c\xa7\",\"note\":\"\\u003cb\\u003erain \\u0026 wind\\u003c/b\\u003e\\u2028\\n\","
            R"("time":"2025-05-12T11:00:00Z"}])");

  // Invalid UTF-8 in the body reaches the text as U+FFFD escapes.
  decoded = decodeForecast("{\"properties\":{\"timeseries\":[{\"s\":\"a\xff\"}]}}");
  ASSERT_TRUE(decoded) << decoded.error().message();
  // The lone byte FF, which cannot occur in UTF-8, comes out as EF BF BD, the encoding of U+FFFD.
  // The letter before it is kept.
  EXPECT_EQ(weatherJSON(decoded->timeSeries).value(), "[{\"s\":\"a\xef\xbf\xbd\"}]");
}

// The stand-in's document, fetched through the client, goes through the
// whole first half: URL, gzip, decoding and the filter.
TEST(ForecastTest, FetchesAndFiltersTheStandInDocument) {
  testing::StandIn met("forecast");
  ASSERT_FALSE(met.baseURL().empty());
  met.setMode({{"mode", "ok"}, {"now", "2025-05-12T06:00:00Z"}});
  HTTPClient client;
  auto res = client.send(nullptr, forecastRequest(met.baseURL(), "sunup-test/1.0", 51.50735f, -0.127758f));
  ASSERT_TRUE(res) << res.error().message();
  auto decoded = decodeForecast(res->body);
  ASSERT_TRUE(decoded) << decoded.error().message();
  auto kept = keepToday(decoded->timeSeries, date::locate_zone("Europe/London"), 2025_y / 5 / 12);
  // 07:00 to 23:00 British Summer Time.
  ASSERT_EQ(kept.size(), 17u);
  // 06:00 to 22:00 UTC, both ends included, makes 17 hourly entries. 23:00 UTC is midnight in
  // London and belongs to the 13th.
  EXPECT_EQ(kept.front()["time"], "2025-05-12T06:00:00Z");
  EXPECT_EQ(kept.back()["time"], "2025-05-12T22:00:00Z");
  auto seen = met.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["url"], "/weatherapi/locationforecast/2.0/compact?lat=51.50735&lon=-0.127758");
  EXPECT_EQ(seen[0]["headers"]["user-agent"], "sunup-test/1.0");

  met.setMode({{"mode", "html"}});
  res = client.send(nullptr, forecastRequest(met.baseURL(), "sunup-test/1.0", 51.50735f, -0.127758f));
  ASSERT_TRUE(res) << res.error().message();
  // An HTML page is no failure of the transfer: send succeeds, and decodeForecast is the step that
  // refuses it.
  EXPECT_FALSE(decodeForecast(res->body));
}

}  // namespace
}  // namespace sunup::summaries
