#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/server_thread.h"
#include "app/shared_work.h"
#include "app/settings.h"
#include "core/context.h"
#include "core/error.h"
#include "core/locations.h"
#include "core/metrics.h"
#include "core/shutdown.h"
#include "http/server/server.h"
#include "http/site/admin.h"
#include "http/site/fixed_entities.h"
#include "http/site/site.h"
#include "push/publisher.h"
#include "push/push_sender.h"
#include "push/registry/registry.h"
#include "storage/database.h"
#include "summaries/daily_scheduler.h"
#include "summaries/updater.h"

namespace sunup {

// The service mode: every part of Sunup, built by run() one phase at a time
// in the order the members below are declared, so that they are destroyed
// in the reverse order: each part goes before the parts it uses. Whatever a
// phase has not built stays empty.
class Service {
 public:
  struct Options {
    std::int64_t port = 8080;  // of the public server
  };

  // Stop signals must already be blocked (blockStopSignals, core/shutdown.h).
  explicit Service(Options options);
  // Forgets the stop signals' handler, which uses the members, and cancels
  // the service context before any member goes, so that the threads of the
  // schedulers and of the admin server find their work ending.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the phases, then serves until SIGTERM or SIGINT. Returns the error
  // that stopped the start-up, or nothing after an orderly stop. A stop
  // signal during the start-up ends the start-up summaries early; the
  // start-up then finishes and returns without serving.
  Result<void> run();

 private:
  // The phases, in the order run() calls them.
  Result<void> readSettings();
  Result<void> openStore();
  void makePush();
  void makeSummaries();
  Result<void> startAdmin();
  void startupSummaries();
  Result<void> loadRegistrations();
  Result<void> startSchedules();
  Result<void> startSharedWork();
  Result<void> serveUntilStopped();

  // At the first stop signal: notes the time and logs "shutting down".
  void noteStop();
  // Sends a summary to the location's subscribers; once the updater exists.
  Result<void> publish(const std::string& key, const std::string& text);
  // The operator's push-now: the recipients, once sent (alone) or once the
  // delivery is made (replicas).
  Result<std::uint64_t> pushNow(const std::string& key, const std::string& text);
  // After the stop signal, once the public server is down: the work under
  // way gets what is left of the grace.
  void stopWork();
  // The day's range for the notification's title.
  std::optional<push::DayTemperatures> dayOf(const std::string& key, const std::string& text) const;

  const Options options_;
  StopSignals signals_;
  Catalogue locations_;
  Settings settings_;
  std::shared_ptr<storage::Database> db_;
  const Context::Ptr ctx_;
  // When the first stop signal came; max() until then.
  std::atomic<std::chrono::steady_clock::time_point> stopAt_;
  // The fan-outs and summary updates an orderly stop lets finish.
  ActiveWork work_;
  Metrics metrics_;
  std::unique_ptr<push::Registry> registry_;
  std::unique_ptr<push::PushSender> sender_;
  std::unique_ptr<push::Publisher> publisher_;
  std::unique_ptr<summaries::Updater> updater_;
  // On a shared PostgreSQL store only; then the publisher is not made.
  std::unique_ptr<SharedWork> shared_;
  // Set once the public server listens; the admin site's health reads it.
  std::atomic<bool> serving_{false};
  std::unique_ptr<http::StoreProbe> storeProbe_;
  std::unique_ptr<http::AdminSite> adminSite_;
  std::unique_ptr<http::Server> adminServer_;
  std::optional<ServerThread> adminThread_;
  std::vector<std::unique_ptr<summaries::DailyScheduler>> schedulers_;
  std::unique_ptr<http::FixedEntities> fixed_;
  std::unique_ptr<http::RegistrationGate> registrationGate_;
  std::unique_ptr<http::Site> site_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace sunup
