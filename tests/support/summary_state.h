#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/http_client.h"
#include "core/locations.h"
#include "storage/open_database.h"
#include "summaries/gemini_client.h"
#include "summaries/updater.h"
#include "support/temp_dir.h"

namespace sunup::testing {

// 2025-05-13 12:00:00 UTC: 13:00 in London, 05:00 in San Francisco.
std::chrono::system_clock::time_point fixedNow();

struct SummaryStateOptions {
  std::string forecastBase;
  std::string geminiBase;
  // Total time limit of the forecast and generation requests.
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  // SQL run on the fresh database file before the service opens it.
  std::string dbSetup;
};

// The summary side of the service: the catalogue with its zones, a fresh
// database, clients pointed at the stand-ins, the clock at fixedNow(), no page
// rendering. The updater is made on first use, from the fields as they are
// then; `now` is read on every use.
struct SummaryRig {
  summaries::Updater& updater();

  Context::Ptr ctx = Context::background();
  std::shared_ptr<storage::Database> db;
  Catalogue locations;
  std::string metAPIUserAgent = "sunup-tests/1.0 (tests@example.test)";
  std::string forecastBase;
  std::shared_ptr<HTTPClient> http;
  std::shared_ptr<summaries::GeminiClient> gemini;
  std::function<std::chrono::system_clock::time_point()> now = [] { return fixedNow(); };
  // Counts the updater's results when set before its first use.
  Metrics* metrics = nullptr;
  // Where the updater hands daily summaries; may change at any time.
  summaries::Updater::Publish publish;

 private:
  std::unique_ptr<summaries::Updater> updater_;
};

// Fails the current test when the database or the zones cannot be made.
std::unique_ptr<SummaryRig> makeSummaryState(const TempDir& dir, const SummaryStateOptions& options);

// Takes what the updater hands on for `key`, until stop().
class PublishRecorder {
 public:
  PublishRecorder(SummaryRig& rig, const std::string& key);
  ~PublishRecorder();
  PublishRecorder(const PublishRecorder&) = delete;
  PublishRecorder& operator=(const PublishRecorder&) = delete;

  // What was handed on, if anything. `summaryAtTake` is the store's text for
  // the key at the moment of the hand-off.
  std::optional<std::string> stop();
  std::optional<std::string> summaryAtTake;

 private:
  SummaryRig& rig_;
  std::mutex mu_;
  bool stopped_ = false;
  std::optional<std::string> received_;
};

}  // namespace sunup::testing
