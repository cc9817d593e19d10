#include "app/start_server.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/dotenv.h"
#include "core/embedded_files.h"
#include "core/config.h"
#include "core/ascii.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/shutdown.h"
#include "http/site/admin.h"
#include "http/server/connection_limits.h"
#include "http/site/dispatch.h"
#include "http/site/page_renderers.h"
#include "http/entity/entity.h"
#include "http/site/registration_api.h"
#include "http/server/server.h"
#include "http/site/site.h"
#include "http/site/summary_page.h"
#include "push/publisher.h"
#include "push/push_sender.h"
#include "push/registry/registry.h"
#include "push/crypto/vapid_keys.h"
#include "summaries/daily_scheduler.h"
#include "summaries/forecast.h"
#include "summaries/gemini_client.h"
#include "summaries/updater.h"

namespace sunup {
namespace {

// "mkdir /srv/data: not a directory", the operating system's reason in the
// form the rest of the log uses.
std::string mkdirError(const std::filesystem::path& path, const std::error_code& ec) {
  return "mkdir " + path.string() + ": " + ascii::lowerFirst(ec.message());
}

// Runs a server on a thread of its own; stops and joins it when it goes.
class ServerThread {
 public:
  explicit ServerThread(http::Server& server) : server_(server), thread_([&server] { server.run(); }) {}
  ~ServerThread() {
    server_.stop();
    thread_.join();
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

 private:
  http::Server& server_;
  std::thread thread_;
};

// After SIGTERM: requests in progress get this long to be answered, and a
// running fan-out or summary update this long (from the signal) to finish,
// well under systemd's default stop time-out of 90 s.
constexpr std::chrono::seconds kHttpStopGrace{10};
constexpr std::chrono::seconds kWorkStopGrace{25};

}  // namespace

Result<void> startServer(std::int64_t port) {
  log::info("starting Sunup...");
  StopSignals signals;

  Catalogue locations = supportedLocations();
  if (auto r = loadTimeZones(locations); !r) return std::unexpected(r.error());

  loadDotenvFile(".env");
  auto config = readConfig();
  if (!config) return std::unexpected(config.error());
  // A bad pair would only show when every push fails at 07:00.
  auto vapidKeys = push::parseVapidKeyPair(config->vapidPublicKey, config->vapidPrivateKey);
  if (!vapidKeys) return std::unexpected(vapidKeys.error().wrap("invalid VAPID key pair"));
  OPENSSL_cleanse(config->vapidPrivateKey.data(), config->vapidPrivateKey.size());
  config->vapidPrivateKey.clear();

  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return fail(Error(ec.message()).wrap("failed to get cwd"));

  std::filesystem::path dataDir = cwd / "data";
  std::filesystem::create_directories(dataDir, ec);
  if (ec || !std::filesystem::is_directory(dataDir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return fail(Error(mkdirError(dataDir, ec)).wrap("failed to create data directory at " + dataDir.string()));
  }
  log::info("data directory created", {{"path", dataDir.string()}});

  auto db = storage::Database::open("file:data/data.sqlite");
  if (!db) return fail(db.error().wrap("failed to initialize db"));

  auto ctx = Context::background();
  // From here on every failure cancels the service context first.
  auto failWith = [&](Error e) {
    ctx->cancel();
    return fail(std::move(e));
  };
  // Until the server runs, a stop signal ends the start-up summaries; the
  // start-up then finishes and returns without serving.
  auto stopAt = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(
      std::chrono::steady_clock::time_point::max());
  auto noteStop = [stopAt] {
    auto none = std::chrono::steady_clock::time_point::max();
    if (stopAt->compare_exchange_strong(none, std::chrono::steady_clock::now())) log::info("shutting down");
  };
  signals.onStop([noteStop, ctx] {
    noteStop();
    ctx->cancel();
  });
  ActiveWork work;

  auto renderer = http::summaryPageRenderer(locations);

  Metrics metrics;
  auto httpClient = std::make_shared<HTTPClient>();
  auto gemini = std::make_shared<summaries::GeminiClient>(*httpClient, std::move(config->geminiAPIKey),
                                                          std::move(config->geminiBaseURL));
  auto clock = std::make_shared<WallClock>();
  summaries::ForecastSource forecast{
      config->metAPIBaseURL.empty() ? std::string(summaries::kMetAPIBaseURL) : std::move(config->metAPIBaseURL),
      std::move(config->metAPIUserAgent)};
  summaries::Updater updater(ctx, locations, std::move(forecast), httpClient, gemini, *db, clock, renderer, &metrics);
  updater.summaries().renderIndexWith(http::indexPageRenderer(embeddedFile("web/index.html").value_or("")));
  push::Registry registry(*db, locations, config->allowPrivatePushEndpoints);

  push::PushSender::Options pushOptions;
  pushOptions.subject = std::move(config->vapidSubject);
  pushOptions.vapidKeys = std::move(*vapidKeys);
  pushOptions.allowPrivateEndpoints = config->allowPrivatePushEndpoints;
  push::PushSender sender(pushOptions);
  push::Publisher publisher(ctx, registry, sender, &metrics);

  // The operator's address answers from before the start-up summaries, so
  // that /healthz can tell a slow start from a stuck one.
  std::atomic<bool> serving{false};
  std::vector<std::string> locationKeys;
  for (const auto& entry : locations) locationKeys.push_back(entry.first);
  // The day's range for the notification's title, from the stored summary
  // when it is the one being pushed (it is stored before it is pushed).
  auto dayOf = [&updater](const std::string& key, const std::string& text) -> std::optional<push::DayTemperatures> {
    auto record = updater.summaries().get(key);
    if (!record || record->text != text || !record->figures) return std::nullopt;
    const auto& f = *record->figures;
    if (!f.low || !f.high) return std::nullopt;
    return push::DayTemperatures{*f.low, *f.high};
  };
  http::AdminSite adminSite{metrics, updater.summaries(), registry,
                            [&publisher, &work, dayOf](const std::string& key, const std::string& text) -> Result<void> {
                              // Work an orderly stop waits for; none once it has begun.
                              auto busy = work.tryEnter();
                              if (!busy) return fail("the service is stopping");
                              return publisher.publish(key, text, dayOf(key, text));
                            },
                            std::move(locationKeys), serving};
  http::BlockingPool adminActions;
  adminActions.test = [](const http::Request& r) { return http::isAdminActionPath(r.path); };
  adminActions.threads = 2;
  adminActions.maxQueued = 16;
  http::Server adminServer([&adminSite](const http::Request& r) { return http::handleAdminRequest(adminSite, r); },
                           1, {}, std::move(adminActions));
  std::optional<ServerThread> adminThread;
  if (const auto& admin = config->adminListenAddress) {
    if (auto r = adminServer.listen(admin->host, admin->port); !r)
      return failWith(r.error().wrap("failed to start admin server"));
    adminThread.emplace(adminServer);
    log::info("admin server listening", {{"port", static_cast<std::int64_t>(adminServer.port())}});
  }

  updater.fetchInitialSummaries();

  // Threads that use the pieces above end before they go: the destructors
  // below run in reverse order, cancelling the context first.
  std::vector<std::unique_ptr<summaries::DailyScheduler>> schedulers;
  struct CancelOnExit {
    Context& ctx;
    ~CancelOnExit() { ctx.cancel(); }
  } cancelOnExit{*ctx};

  updater.setPublish([&publisher, dayOf](const std::string& key, const std::string& text) {
    return publisher.publish(key, text, dayOf(key, text));
  });
  std::vector<std::string> scheduledKeys;
  for (const auto& [key, location] : locations) {
    auto scheduler = summaries::DailyScheduler::create(location->tz, clock);
    if (!scheduler) return failWith(scheduler.error().wrap("failed to create scheduler for " + key));
    auto job = (*scheduler)->addJob(1, 7, 0, 0, [&updater, &work, key = key,
                                                 location = location](const Context::Ptr& jobCtx) {
      // None once stopping: no new update then. A running one holds it
      // through its fan-out, which the orderly stop waits for.
      auto busy = work.tryEnter();
      if (busy) updater.updateSummary(jobCtx, {key, location, true});
    });
    if (!job) return failWith(job.error().wrap("failed to schedule update job for " + key));
    schedulers.push_back(std::move(*scheduler));
    scheduledKeys.push_back(key);
  }
  for (std::size_t i = 0; i < schedulers.size(); ++i) {
    schedulers[i]->start();
    log::info("update job scheduled", {{"location", scheduledKeys[i]}});
  }

  if (auto r = registry.loadSubscriptions(); !r)
    return failWith(r.error().wrap("failed to load existing subscriptions"));

  const http::FixedEntities fixed(locations, config->vapidPublicKey);
  http::Site site{updater.summaries(), registry, fixed};
  // Registration requests wait on the database; they get threads of their own
  // so that the pages never wait behind them.
  // Connection-limit hook: as many descriptors as the host grants, and a
  // connection cap below them (derived by the server).
  if (auto raised = http::raiseOpenFileLimit(); !raised)
    log::warn("unable to raise the open file limit", {{"error", raised.error()}});

  http::BlockingPool registrations;
  registrations.test = [](const http::Request& r) { return http::isRegistrationPath(r.path); };
  http::Server server([&site](const http::Request& r) { return http::handleHTTPRequest(site, r); },
                      static_cast<int>(std::max(2u, std::thread::hardware_concurrency())), {},
                      std::move(registrations), http::siteSecurityHeaders(), &metrics);
  log::info("server starting", {{"port", port}});
  // Tests and benches keep the service on loopback; by default it listens on every address.
  const std::string& address = config->httpListenAddress;
  auto listened = address.empty() ? server.listen(port) : server.listen(address, port);
  if (!listened) return failWith(listened.error().wrap("failed to start http server"));
  serving = true;

  // Orderly-stop hook: from here a signal stops the server; what runs on
  // gets its grace below, and the destructors then cancel what is left.
  struct ForgetStop {
    StopSignals& signals;
    ~ForgetStop() { signals.onStop(nullptr); }
  } forgetStop{signals};
  signals.onStop([noteStop, &server, &work] {
    noteStop();
    work.close();
    server.shutdown(kHttpStopGrace);
  });
  server.run();
  if (!signals.requested()) return failWith(Error("http server stopped").wrap("failed to start http server"));
  work.close();
  if (!work.waitIdle(stopAt->load() + kWorkStopGrace))
    log::warn("stopping with work still running", {{"error", "grace time of 25 s over"}});
  return {};
}

}  // namespace sunup
