/*
 * Wires up a summary updater for tests. makeSummaryState() fills a SummaryRig with a database,
 * locations and clients, and updater() builds the Updater from them on its first call, then keeps
 * it. The clock and the publish hook go back to the rig each time they are used, so a test can
 * swap them later; PublishRecorder relies on this to capture the text for one key.
 */
#include "support/summary_state.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "storage/sqlite.h"

namespace sunup::testing {

std::chrono::system_clock::time_point fixedNow() {
  return date::sys_days(date::year(2025) / 5 / 13) + std::chrono::hours(12);
}

summaries::Updater& SummaryRig::updater() {
  if (!updater_) {
    // This lambda and the publish one below hold the rig's address, so the rig must not move once
    // the updater exists.
    auto clock = std::make_shared<WallClock>([this] { return now(); });
    updater_ = std::make_unique<summaries::Updater>(ctx, locations,
                                                    summaries::ForecastSource{forecastBase, metAPIUserAgent}, http,
                                                    gemini, db, clock, nullptr, metrics,
                                                    [this](const std::string& key, const std::string& text) {
                                                      // With no hook set, a hand-off counts as a success.
                                                      return publish ? publish(key, text) : Result<void>{};
                                                    });
  }
  return *updater_;
}

std::unique_ptr<SummaryRig> makeSummaryState(const TempDir& dir, const SummaryStateOptions& options) {
  auto rig = std::make_unique<SummaryRig>();
  const std::string uri = "file:" + dir.file("data.sqlite");
  if (!options.dbSetup.empty()) {
    auto conn = storage::Connection::open(uri, 1000);
    if (!conn) ADD_FAILURE() << conn.error().message();
    if (conn) {
      auto r = (*conn)->exec(options.dbSetup);
      if (!r) ADD_FAILURE() << r.error().message();
    }
  }
  auto db = storage::openSQLite(uri);
  if (!db) ADD_FAILURE() << db.error().message();
  // ADD_FAILURE() does not leave the function, so after a failed open the rig is still returned,
  // with a null `db`.
  if (db) rig->db = *db;

  rig->locations = supportedLocations();
  if (auto r = loadTimeZones(rig->locations); !r) ADD_FAILURE() << r.error().message();
  rig->forecastBase = options.forecastBase;
  HTTPClient::Options http;
  http.totalTimeout = options.timeout;
  rig->http = std::make_shared<HTTPClient>(http);
  rig->gemini = std::make_shared<summaries::GeminiClient>(*rig->http, "test-api-key", options.geminiBase,
                                                          options.timeout);
  return rig;
}

PublishRecorder::PublishRecorder(SummaryRig& rig, const std::string& key) : rig_(rig) {
  // Creates the updater if there is none yet, so the rig's other fields must be set before a
  // recorder is made.
  summaries::Updater& updater = rig.updater();
  rig.publish = [this, &updater, key](const std::string& k, const std::string& text) -> Result<void> {
    // Shares the lock with stop(): once that has returned, a late hand-off can no longer change
    // what was recorded.
    std::lock_guard lock(mu_);
    if (stopped_ || k != key) return {};
    // A later hand-off for the key replaces an earlier one.
    received_ = text;
    // Read during the hand-off, so a test can tell whether the summary was stored before it was
    // published.
    auto record = updater.summaries().get(key);
    summaryAtTake = record ? std::optional(record->text) : std::nullopt;
    return {};
  };
}

PublishRecorder::~PublishRecorder() {
  stop();
  rig_.publish = nullptr;
}

std::optional<std::string> PublishRecorder::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  return received_;
}

}  // namespace sunup::testing
