#pragma once

#include <date/date.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/locations.h"
#include "core/metrics.h"
#include "storage/database.h"
#include "summaries/gemini_client.h"
#include "summaries/summary_store.h"

namespace sunup::summaries {

// The options of one summary update.
struct UpdateOptions {
  std::string locKey;
  std::shared_ptr<const Location> location;
  // Hand the new text on for pushing (daily runs, not start-up).
  bool pushUpdate = false;
  // Cover the next day when little of today is left (start-up summaries).
  bool lateStartRule = false;
  // The day to cover, when the caller fixed it beforehand (a claimed run's
  // day); else it is taken from the clock as coveredDayOf says.
  std::optional<date::year_month_day> day{};
  // Asked once the summary is made, just before it is stored: false keeps
  // it out of the database and the store (a claimed run that is no longer
  // the caller's must not overwrite the new holder's).
  std::function<bool()> mayStore{};
};

// What an update made.
struct UpdatedSummary {
  std::string text;
  date::year_month_day day;
  std::optional<DayFigures> figures;
  // The database has it; false after a logged write failure (the store has
  // it all the same).
  bool stored = false;
};

// Where the forecast comes from and what it is asked with.
struct ForecastSource {
  std::string baseURL;    // MET_API_BASE_URL or the public endpoint
  std::string userAgent;  // MET_API_USER_AGENT
};

// Makes and keeps the summaries: owns the store the pages are read from, and
// knows the forecast and Gemini clients, the database, the clock and where a
// new summary goes next. Safe to use from any thread once made.
class Updater {
 public:
  // Hands a new summary to the push side; returns once the location's
  // previous fan-out has ended and this one has, or with why not.
  using Publish = std::function<Result<void>(const std::string& locKey, const std::string& text)>;

  // `ctx` is the service's. `db` may be null (tests): then nothing is stored
  // and lookups fail. `http`, `gemini` and `clock` must not be null.
  // `metrics`, when given, counts every update's result; it must outlive the
  // updater. `publish` is where daily summaries go; without it they stay.
  Updater(Context::Ptr ctx, Catalogue locations, ForecastSource forecast, std::shared_ptr<const HTTPClient> http,
          std::shared_ptr<const GeminiClient> gemini, std::shared_ptr<storage::Database> db,
          std::shared_ptr<Clock> clock, SummaryStore::Renderer render, Metrics* metrics = nullptr,
          Publish publish = nullptr);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Refreshes the summary of one location: fetches the forecast of the day it
  // covers (today, taken once from the clock in the location's zone, or
  // tomorrow under opts.lateStartRule late in the day), asks Gemini for the
  // summary, stores the text with the day's figures in the database and in
  // the store, and, when
  // opts.pushUpdate is set, hands it to Publish and waits for it. Every
  // outcome goes to the log; a failed forecast or generation leaves the
  // previous summary in place. Runs on the caller's thread; safe to run for
  // several locations at once. No lock is held while waiting for the network
  // or the push side. Returns what it made, or fails (already logged) when
  // the forecast or generation failed or opts.mayStore said no.
  Result<UpdatedSummary> updateSummary(const Context::Ptr& ctx, const UpdateOptions& opts);

  // The day an update starting now would cover: today in the location's
  // zone, or tomorrow under the late-start rule late in the day.
  date::year_month_day coveredDayOf(const Location& location, bool lateStartRule) const;

  // Gives every catalogue location a summary before the service answers
  // requests: the stored one when the database holds a non-empty text for it,
  // else a newly generated one (never pushed). One thread per location, all
  // joined before it returns. Logs only failed lookups of its own ("unable to
  // get cached weather summary"); the rest is updateSummary's log.
  void fetchInitialSummaries();

  const SummaryStore& summaries() const { return store_; }
  SummaryStore& summaries() { return store_; }
  const Catalogue& locations() const { return locations_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  const Context::Ptr& context() const { return ctx_; }

 private:
  void initialSummary(const std::string& key, const std::shared_ptr<Location>& location);
  // The forecast and generation steps: the text with its figures, not stored.
  Result<UpdatedSummary> makeSummary(const Context::Ptr& ctx, const std::string& key, const Location& location,
                                     date::year_month_day day);
  // The summary into the database and the store.
  void keep(const std::string& key, UpdatedSummary& made);

  const Context::Ptr ctx_;
  const Catalogue locations_;
  const ForecastSource forecast_;
  const std::shared_ptr<const HTTPClient> http_;
  const std::shared_ptr<const GeminiClient> gemini_;
  const std::shared_ptr<storage::Database> db_;
  const std::shared_ptr<Clock> clock_;
  SummaryStore store_;
  Metrics* const metrics_;
  const Publish publish_;
  // Held around each summary upsert and nowhere else, so that one summary
  // write reaches the database at a time.
  std::mutex dbMutex_;
};

}  // namespace sunup::summaries
