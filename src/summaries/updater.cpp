/*
 * Makes one location's weather summary and keeps it. An update fixes the day, fetches the forecast
 * and trims it to that day, has Gemini write a text from it, then puts text and figures into the
 * database and the store before handing the text on for pushing. A failure before the storing step
 * ends the update with nothing replaced, while a failed database write or push is only logged. The
 * network calls and the push run outside dbMutex_, which covers the database write alone.
 */
#include "summaries/updater.h"

#include <algorithm>
#include <cctype>

#include "core/log.h"
#include "summaries/covered_day.h"
#include "summaries/day_figures.h"
#include "summaries/forecast.h"
#include "summaries/prompt.h"

namespace sunup::summaries {
namespace {

// Both parts are taken from the same trimmed entries, so the stored figures describe the hours the
// model was told about.
struct DaysWeather {
  std::string json;  // what the model is given
  std::vector<HourFigures> hours;
};

// The figures of `day` made at `madeAt`, none when the forecast had no hours.
std::optional<DayFigures> dayFigures(date::year_month_day day, date::sys_seconds madeAt, std::vector<HourFigures> hours,
                                     const date::time_zone* zone) {
  // Without hours there are no figures at all, and keep then writes the text alone.
  if (hours.empty()) return std::nullopt;
  DayFigures figures;
  figures.day = day;
  figures.madeAt = madeAt;
  figures.hours = std::move(hours);
  // Comes last, because the filled-in figures and the zone are all it has to work from.
  addTotals(figures, zone);
  return figures;
}

// The entries of the location's forecast on `today` as compact JSON and as
// figures, or nothing after logging why not.
std::optional<DaysWeather> todaysWeather(const Context::Ptr& ctx, const HTTPClient& http,
                                         const ForecastSource& source, const std::string& key,
                                         const Location& location, date::year_month_day today) {
  auto request = forecastRequest(source.baseURL, source.userAgent, location.lat, location.lon);
  auto response = http.send(ctx, request);
  if (!response) {
    log::error("failed to query weather data", {{"location", key}, {"error", response.error()}});
    return std::nullopt;
  }
  auto data = decodeForecast(response->body);
  if (!data) {
    log::error("failed to decode received weather data", {{"location", key}, {"error", data.error()}});
    return std::nullopt;
  }
  // An error answer that is JSON describes no weather to summarise. (One
  // that is not JSON has failed above, as it always did.)
  if (response->status < 200 || response->status > 299) {
    // An answer may come without a status text; the log then shows the bare number, such as 503.
    std::string status = response->statusText.empty() ? std::to_string(response->status) : response->statusText;
    log::error("failed to query weather data",
               {{"location", key}, {"error", "Get " + log::quote(request.url) + ": unexpected status " + status}});
    return std::nullopt;
  }
  // JSON can decode and still lack the array, so this is settled before the series is handed to
  // keepToday.
  if (!data->timeSeries.is_array()) {
    log::error("failed to decode received weather data",
               {{"location", key}, {"error", "the forecast has no properties.timeseries array"}});
    return std::nullopt;
  }
  // `today` is the day the update covers, which may be tomorrow or a date the caller chose. The
  // series is moved out here, so data->timeSeries must not be read afterwards.
  auto kept = keepToday(std::move(data->timeSeries), location.tz, today);
  auto json = weatherJSON(kept);
  if (!json) {
    log::error("failed to marshal processed time series data", {{"location", key}, {"error", json.error()}});
    return std::nullopt;
  }
  return DaysWeather{std::move(*json), hourlyFigures(kept)};
}

}  // namespace

Updater::Updater(Context::Ptr ctx, Catalogue locations, ForecastSource forecast,
                 std::shared_ptr<const HTTPClient> http, std::shared_ptr<const GeminiClient> gemini,
                 std::shared_ptr<storage::Database> db, std::shared_ptr<Clock> clock, SummaryStore::Renderer render,
                 Metrics* metrics, Publish publish)
    : ctx_(std::move(ctx)),
      locations_(std::move(locations)),
      forecast_(std::move(forecast)),
      http_(std::move(http)),
      gemini_(std::move(gemini)),
      db_(std::move(db)),
      clock_(std::move(clock)),
      store_(std::move(render)),
      metrics_(metrics),
      publish_(std::move(publish)) {}

date::year_month_day Updater::coveredDayOf(const Location& location, bool lateStartRule) const {
  // Rounds down to whole seconds: 23:59:59.8 counts as 23:59:59 and does not slip into the next
  // day.
  return coveredDay(location.tz, date::floor<std::chrono::seconds>(clock_->now()), lateStartRule);
}

Result<UpdatedSummary> Updater::updateSummary(const Context::Ptr& ctx, const UpdateOptions& opts) {
  const std::string& key = opts.locKey;
  log::info("updating weather summary", {{"location", key}});
  // Must come before the day is worked out, which dereferences the location. It is counted as a
  // failed forecast.
  if (!opts.location) {
    log::error("failed to query weather data", {{"location", key}, {"error", "unknown location"}});
    if (metrics_) metrics_->summaryUpdated(key, Metrics::UpdateResult::forecastFailed);
    return fail("unknown location " + key);
  }
  // Fixed here, so an update that starts before midnight stays on that date.
  const auto day = opts.day ? *opts.day : coveredDayOf(*opts.location, opts.lateStartRule);
  auto made = makeSummary(ctx, key, *opts.location, day);
  // makeSummary has already logged and counted the failure, so it is passed on as it is.
  if (!made) return made;
  // Asked after the slow network steps, during which a claim can be lost. Without a mayStore the
  // answer counts as yes.
  if (opts.mayStore && !opts.mayStore()) {
    log::warn("dropped generated weather summary", {{"location", key}, {"error", "the run is no longer ours"}});
    return fail("the run is no longer ours");
  }
  // Sets made->stored, and runs before the push so that the store has been given the text by the
  // time it goes out.
  keep(key, *made);
  if (metrics_) {
    metrics_->summaryUpdated(key, Metrics::UpdateResult::success);
    metrics_->summarySucceededAt(key, clock_->now());
  }

  // A failed push changes nothing about the result: the summary is already kept and counted as a
  // success, and is still returned.
  if (opts.pushUpdate && publish_) {
    if (auto published = publish_(key, made->text); !published) {
      log::warn("unable to push weather summary", {{"location", key}, {"error", published.error()}});
    }
  }
  log::info("updated weather summary", {{"location", key}});
  return made;
}

// Logs and counts its own failures, under forecastFailed or generationFailed by the step that
// failed, so callers need only pass them on.
Result<UpdatedSummary> Updater::makeSummary(const Context::Ptr& ctx, const std::string& key,
                                            const Location& location, date::year_month_day day) {
  auto weather = todaysWeather(ctx, *http_, forecast_, key, location, day);
  if (!weather) {
    if (metrics_) metrics_->summaryUpdated(key, Metrics::UpdateResult::forecastFailed);
    return fail("no forecast for " + key);
  }

  auto answer = gemini_->generateContent(ctx, fillPrompt(day, location.displayName), weather->json);
  if (!answer) {
    log::error("failed to generate weather summary", {{"location", key}, {"error", answer.error()}});
    if (metrics_) metrics_->summaryUpdated(key, Metrics::UpdateResult::generationFailed);
    return fail(answer.error().wrap("failed to generate weather summary"));
  }
  // The test below catches an empty text too, since all_of is true over no characters. Its
  // unsigned char parameter keeps isspace defined for UTF-8 bytes above 127.
  std::string text = answerText(*answer);
  // Stored, an empty text would replace a good summary and be pushed.
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; })) {
    log::error("failed to generate weather summary",
               {{"location", key}, {"error", "the generateContent answer held no text"}});
    if (metrics_) metrics_->summaryUpdated(key, Metrics::UpdateResult::generationFailed);
    return fail("the generateContent answer held no text");
  }
  // madeAt is read after Gemini has answered, so it is later than the fetch. The hours are moved
  // out, which ends the use of `weather`.
  auto figures =
      dayFigures(day, date::floor<std::chrono::seconds>(clock_->now()), std::move(weather->hours), location.tz);
  return UpdatedSummary{std::move(text), day, std::move(figures), false};
}

// Fills in made.stored and puts the summary into the store whether or not the database took it.
void Updater::keep(const std::string& key, UpdatedSummary& made) {
  {
    std::lock_guard lock(dbMutex_);
    // Three cases: a null database becomes an ordinary failure, figures go in as a full row, and a
    // summary without figures is written as text only.
    auto stored = !db_           ? Result<void>(fail("no database"))
                  : made.figures ? db_->upsertSummaryRow(key, summaryRow(made.text, *made.figures))
                                 : db_->upsertSummary(key, made.text);
    if (!stored) {
      log::warn("unable to cache generated weather summary to db", {{"location", key}, {"error", stored.error()}});
    }
    made.stored = stored.has_value();
  }
  // Outside the lock's block, so dbMutex_ is free again for another location's write.
  store_.set(key, made.text, made.figures);
}

}  // namespace sunup::summaries
