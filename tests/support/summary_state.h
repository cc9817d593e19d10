#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/state.h"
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

// A service state for the summary code: the catalogue with its zones, a
// fresh database in `dir`, clients pointed at the stand-ins, state.now fixed
// at fixedNow(), no page rendering. Fails the current test when it cannot.
std::unique_ptr<State> makeSummaryState(const TempDir& dir, const SummaryStateOptions& options);

// Gives `key` one registration and a push queue.
void addRegistration(State& state, const std::string& key);

// Takes at most one text from a location's push queue on a thread of its
// own, until stop().
class QueueReceiver {
 public:
  QueueReceiver(State& state, const std::string& key);
  ~QueueReceiver() { stop(); }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;

  // What was taken, if anything. `summaryAtTake` is the store's text for
  // the key at the moment of taking it.
  std::optional<std::string> stop();
  std::optional<std::string> summaryAtTake;

 private:
  Context::Ptr ctx_ = Context::background();
  std::optional<std::string> received_;
  std::thread thread_;
};

}  // namespace sunup::testing
