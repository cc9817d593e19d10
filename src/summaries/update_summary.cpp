/*
 * Produces a fresh weather summary for one location and hands it to the database, the in-memory
 * store and the push queue. updateSummary fixes the local date, todaysWeather fetches the forecast
 * and filters it to that date, and the Gemini client turns prompt and weather into text. A failure
 * before the text exists is logged and ends the update, leaving the earlier summary in place; a
 * failed database write is only a warning. The database and the subscriptions are used under their
 * own mutexes, held one at a time.
 */
#include "summaries/update_summary.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/http_client.h"
#include "core/log.h"
#include "summaries/forecast.h"
#include "summaries/gemini_client.h"
#include "summaries/prompt.h"

namespace sunup::summaries {
namespace {

// Today's entries of the location's forecast as compact JSON, or nothing
// after logging why not.
std::optional<std::string> todaysWeather(const Context::Ptr& ctx, const State& state, const std::string& key,
                                         const Location& location, date::year_month_day today) {
  if (!state.http) {
    log::error("failed to query weather data", {{"location", key}, {"error", "no HTTP client"}});
    return std::nullopt;
  }
  auto request = forecastRequest(state.settings.metAPIBaseURL, state.metAPIUserAgent, location.lat, location.lon);
  auto response = state.http->send(ctx, request);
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
    std::string status = response->statusText.empty() ? std::to_string(response->status) : response->statusText;
    log::error("failed to query weather data",
               {{"location", key}, {"error", "Get " + log::quote(request.url) + ": unexpected status " + status}});
    return std::nullopt;
  }
  // Null here means a well-formed document without a list; let through, it would reach the model
  // as the text "null". An empty list does pass, as "[]".
  if (!data->timeSeries.is_array()) {
    log::error("failed to decode received weather data",
               {{"location", key}, {"error", "the forecast has no properties.timeseries array"}});
    return std::nullopt;
  }
  auto json = weatherJSON(keepToday(std::move(data->timeSeries), location.tz, today));
  if (!json) {
    log::error("failed to marshal processed time series data", {{"location", key}, {"error", json.error()}});
    return std::nullopt;
  }
  return std::move(*json);
}

std::size_t registrationCount(State& state, const std::string& key) {
  // The lock ends on return, so the count is a snapshot that may be out of date when the caller
  // uses it. find leaves the map as it was for an unknown key, where operator[] would add an empty
  // entry.
  std::lock_guard lock(state.subscriptionsMutex);
  auto it = state.subscriptions.find(key);
  return it == state.subscriptions.end() ? 0 : it->second.size();
}

}  // namespace

void updateSummary(const Context::Ptr& ctx, State& state, updateSummaryOptions opts) {
  const std::string& key = opts.locKey;
  log::info("updating weather summary", {{"location", key}});
  if (!opts.location) {
    log::error("failed to query weather data", {{"location", key}, {"error", "unknown location"}});
    return;
  }
  const Location& location = *opts.location;
  // Fixed here, so an update that starts before midnight stays on that date.
  const auto today = localDate(location.tz, date::floor<std::chrono::seconds>(state.now()));

  auto weather = todaysWeather(ctx, state, key, location, today);
  if (!weather) return;

  if (!state.genai) {
    log::error("failed to generate weather summary", {{"location", key}, {"error", "no Gemini client"}});
    return;
  }
  auto answer = state.genai->generateContent(ctx, fillPrompt(today, location.displayName), *weather);
  if (!answer) {
    log::error("failed to generate weather summary", {{"location", key}, {"error", answer.error()}});
    return;
  }
  std::string text = answerText(*answer);
  // Stored, an empty text would replace a good summary and be pushed.
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; })) {
    // all_of is true for an empty range, so an answer without text and one of whitespace alone
    // both end here.
    log::error("failed to generate weather summary",
               {{"location", key}, {"error", "the generateContent answer held no text"}});
    return;
  }

  {
    // The enclosing block releases the lock before the store and the queue are touched, so a slow
    // send does not hold up other users of dbMutex.
    std::lock_guard lock(state.dbMutex);
    auto stored = state.db ? state.db->upsertSummary(key, text) : Result<void>(fail("no database"));
    if (!stored) {
      log::warn("unable to cache generated weather summary to db", {{"location", key}, {"error", stored.error()}});
    }
  }
  // Passes a copy because `text` is still needed for the push. The store is set first, so whoever
  // receives the push can already find the new record there.
  state.summaries.set(key, text);

  if (opts.pushUpdate && registrationCount(state, key) > 0) {
    // summaryChans is complete before any update runs and never changes.
    auto queue = state.summaryChans.find(key);
    if (queue != state.summaryChans.end() && queue->second) {
      // Moves `text`, so this has to stay its last use. A null `ctx` is replaced by the background
      // context, since the pointer is dereferenced here.
      queue->second->send(std::move(text), ctx ? *ctx : *Context::background());
    }
  }
  log::info("updated weather summary", {{"location", key}});
}

}  // namespace sunup::summaries
