#include "support/summary_state.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include "core/http_client.h"
#include "storage/sqlite.h"
#include "summaries/gemini_client.h"

namespace sunup::testing {

std::chrono::system_clock::time_point fixedNow() {
  return date::sys_days(date::year(2025) / 5 / 13) + std::chrono::hours(12);
}

std::unique_ptr<State> makeSummaryState(const TempDir& dir, const SummaryStateOptions& options) {
  auto state = std::make_unique<State>(nullptr);
  const std::string uri = "file:" + dir.file("data.sqlite");
  if (!options.dbSetup.empty()) {
    auto conn = storage::Connection::open(uri, 1000);
    if (!conn) ADD_FAILURE() << conn.error().message();
    if (conn) {
      auto r = (*conn)->exec(options.dbSetup);
      if (!r) ADD_FAILURE() << r.error().message();
    }
  }
  auto db = storage::Database::open(uri);
  if (!db) ADD_FAILURE() << db.error().message();
  if (db) state->db = *db;

  state->locations = supportedLocations();
  if (auto r = loadTimeZones(state->locations); !r) ADD_FAILURE() << r.error().message();
  state->ctx = Context::background();
  state->metAPIUserAgent = "sunup-tests/1.0 (tests@example.test)";
  state->settings.metAPIBaseURL = options.forecastBase;
  HttpClient::Options http;
  http.totalTimeout = options.timeout;
  state->http = std::make_shared<HttpClient>(http);
  state->genai = std::make_shared<summaries::GeminiClient>(*state->http, "test-api-key", options.geminiBase,
                                                           options.timeout);
  state->now = [] { return fixedNow(); };
  return state;
}

void addRegistration(State& state, const std::string& key) {
  state.summaryChans.try_emplace(key, std::make_shared<SummaryQueue>());
  std::lock_guard lock(state.subscriptionsMutex);
  auto registration = std::make_shared<push::RegisteredSubscription>();
  registration->Locations = std::vector<std::string>{key};
  state.subscriptions[key].push_back(std::move(registration));
}

QueueReceiver::QueueReceiver(State& state, const std::string& key) {
  auto queue = state.summaryChans.try_emplace(key, std::make_shared<SummaryQueue>()).first->second;
  thread_ = std::thread([this, queue, &state, key] {
    received_ = queue->receive(*ctx_);
    if (received_) {
      auto record = state.summaries.get(key);
      summaryAtTake = record ? std::optional(record->text) : std::nullopt;
    }
  });
}

std::optional<std::string> QueueReceiver::stop() {
  ctx_->cancel();
  if (thread_.joinable()) thread_.join();
  return received_;
}

}  // namespace sunup::testing
