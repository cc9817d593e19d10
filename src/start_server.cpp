#include "start_server.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/dotenv.h"
#include "core/embedded_files.h"
#include "core/env_check.h"
#include "core/log.h"
#include "core/http_client.h"
#include "core/shutdown.h"
#include "core/state.h"
#include "http/connection_limits.h"
#include "http/dispatch.h"
#include "http/entity.h"
#include "http/registration_api.h"
#include "http/server.h"
#include "push/fanout.h"
#include "push/push_sender.h"
#include "push/registry.h"
#include "push/vapid_keys.h"
#include "summaries/clock.h"
#include "summaries/daily_scheduler.h"
#include "summaries/forecast.h"
#include "summaries/gemini_client.h"
#include "summaries/initial_summaries.h"
#include "summaries/update_summary.h"

namespace sunup {
namespace {

// "mkdir /srv/data: not a directory", the operating system's reason in the
// form the rest of the log uses.
std::string mkdirError(const std::filesystem::path& path, const std::error_code& ec) {
  std::string reason = ec.message();
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return "mkdir " + path.string() + ": " + reason;
}

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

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
  if (auto missing = checkEnv()) return std::unexpected(*missing);
  // A bad pair would only show when every push fails at 07:00.
  if (auto keys =
          push::checkVapidKeyPair(std::getenv("VAPID_PUBLIC_KEY_BASE64"), std::getenv("VAPID_PRIVATE_KEY_BASE64"));
      !keys)
    return std::unexpected(keys.error().wrap("invalid VAPID key pair"));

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

  auto templateSource = embeddedFile("web/summary.html");
  auto summaryTemplate = std::make_shared<const http::SummaryPageTemplate>(templateSource.value_or(""));

  auto renderer = [summaryTemplate, names = locations](const std::string& key, const std::string& text) {
    auto it = names.find(key);
    return http::encodeBody(summaryTemplate->render({text, key, it == names.end() ? key : it->second->displayName}),
                            true);
  };
  State state(renderer);
  state.ctx = ctx;
  state.metAPIUserAgent = std::getenv("MET_API_USER_AGENT");
  state.template_.summary = summaryTemplate;
  state.db = *db;
  state.vapidSubject = std::getenv("VAPID_SUBJECT");
  state.vapidPublicKey = std::getenv("VAPID_PUBLIC_KEY_BASE64");
  state.vapidPrivateKey = std::getenv("VAPID_PRIVATE_KEY_BASE64");
  state.settings.metAPIBaseURL = envOr("MET_API_BASE_URL", std::string(summaries::kMetAPIBaseURL));
  state.settings.allowPrivatePushEndpoints = envOr("PUSH_ALLOW_PRIVATE_ENDPOINTS", "") == "1";
  state.locations = std::move(locations);
  state.fixed = std::make_shared<const http::FixedEntities>(state.locations, state.vapidPublicKey);
  state.http = std::make_shared<HttpClient>();
  state.genai = std::make_shared<summaries::GeminiClient>(*state.http, std::getenv("GEMINI_API_KEY"));

  push::PushSender::Options pushOptions;
  pushOptions.subject = state.vapidSubject;
  pushOptions.publicKey = state.vapidPublicKey;
  pushOptions.privateKey = state.vapidPrivateKey;
  pushOptions.allowPrivateEndpoints = state.settings.allowPrivatePushEndpoints;
  push::PushSender sender(pushOptions);

  summaries::fetchInitialSummaries(state);

  // Threads that use the state end before it goes: the destructors below run
  // in reverse order, cancelling the context first.
  std::vector<std::jthread> listeners;
  std::vector<std::unique_ptr<summaries::DailyScheduler>> schedulers;
  struct CancelOnExit {
    Context& ctx;
    ~CancelOnExit() { ctx.cancel(); }
  } cancelOnExit{*ctx};

  std::vector<std::string> scheduledKeys;
  for (const auto& [key, location] : state.locations) {
    auto scheduler =
        summaries::DailyScheduler::create(location->tz, std::make_shared<summaries::WallClock>(state.now));
    if (!scheduler) return failWith(scheduler.error().wrap("failed to create scheduler for " + key));
    auto job = (*scheduler)->addJob(1, 7, 0, 0, [&state, &work, key = key, location = location](const Context::Ptr& jobCtx) {
      auto busy = work.tryEnter();  // none once stopping: no new update then
      if (busy) summaries::updateSummary(jobCtx, state, {key, location, true});
    });
    if (!job) return failWith(job.error().wrap("failed to schedule update job for " + key));
    schedulers.push_back(std::move(*scheduler));
    scheduledKeys.push_back(key);

    auto queue = std::make_shared<SummaryQueue>();
    {
      std::lock_guard lock(state.subscriptionsMutex);
      state.subscriptions[key] = {};
    }
    state.summaryChans.emplace(key, queue);
    listeners.emplace_back([&state, &sender, &work, key = key, queue] {
      push::FanOutOptions options;
      options.work = &work;
      push::listenForSummaryUpdates(state, key, *queue, sender, options);
    });
  }
  // Only now can a job run: every location's queue and list exist.
  for (std::size_t i = 0; i < schedulers.size(); ++i) {
    schedulers[i]->start();
    log::info("update job scheduled", {{"location", scheduledKeys[i]}});
  }

  if (auto r = push::loadSubscriptions(state); !r)
    return failWith(r.error().wrap("failed to load existing subscriptions"));

  // Registration requests wait on the database; they get threads of their own
  // so that the pages never wait behind them.
  // Connection-limit hook: as many descriptors as the host grants, and a
  // connection cap below them (derived by the server).
  if (auto raised = http::raiseOpenFileLimit(); !raised)
    log::warn("unable to raise the open file limit", {{"error", raised.error()}});

  http::BlockingPool registrations;
  registrations.test = [](const http::Request& r) { return http::isRegistrationPath(r.path); };
  http::Server server([&state](const http::Request& r) { return http::handleHTTPRequest(state, r); },
                      static_cast<int>(std::max(2u, std::thread::hardware_concurrency())), {},
                      std::move(registrations), http::siteSecurityHeaders());
  log::info("server starting", {{"port", port}});
  // Tests and benches keep the service on loopback; by default it listens on every address.
  std::string address = envOr("HTTP_LISTEN_ADDRESS", "");
  auto listened = address.empty() ? server.listen(port) : server.listen(address, port);
  if (!listened) return failWith(listened.error().wrap("failed to start http server"));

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
