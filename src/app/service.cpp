#include "app/service.h"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include "app/store.h"
#include "core/clock.h"
#include "core/embedded_files.h"
#include "core/http_client.h"
#include "core/log.h"
#include "http/server/connection_limits.h"
#include "http/site/dispatch.h"
#include "http/site/page_renderers.h"
#include "http/site/registration_api.h"
#include "summaries/forecast.h"
#include "summaries/gemini_client.h"

namespace sunup {
namespace {

// Threads that serve registration requests: each waits for its write.
constexpr int kRegistrationThreads = 64;

// After SIGTERM: requests in progress get this long to be answered, and a
// running fan-out or summary update this long (from the signal) to finish,
// well under systemd's default stop time-out of 90 s.
constexpr std::chrono::seconds kHTTPStopGrace{10};
constexpr std::chrono::seconds kWorkStopGrace{25};

// How long /healthz waits for the store's answer: less than load balancers
// wait for the whole check.
constexpr std::chrono::milliseconds kStoreProbeBound{2000};

constexpr auto kNoStopYet = std::chrono::steady_clock::time_point::max();

}  // namespace

Service::Service(Options options)
    : options_(options), locations_(supportedLocations()), ctx_(Context::background()), stopAt_(kNoStopYet) {}

Service::~Service() {
  signals_.onStop(nullptr);
  ctx_->cancel();
}

// The order of the phases, and why where it matters:
// - the admin address answers before the start-up summaries, so that
//   /healthz can tell a slow start from a stuck one;
// - the registrations load before the schedulers start, so that a daily run
//   that comes at once pushes to every stored registration, not to those
//   read so far (alone on the store; replicas sharing one keep none in
//   memory and only count them);
// - the schedulers start after the start-up summaries, so that no daily run
//   races its location's first summary;
// - on a shared PostgreSQL store, the feed of stored summaries and the shard
//   sender start once the summaries are in memory and the schedulers run:
//   the feed then only keeps them current, and the sender's shards may be
//   of a delivery one of our own runs made;
// - the public server comes last: it answers from all of the above.
Result<void> Service::run() {
  log::info("starting Sunup...");
  if (auto r = readSettings(); !r) return r;
  if (auto r = openStore(); !r) return r;
  // Until the server runs, a stop signal ends the start-up summaries.
  signals_.onStop([this] {
    noteStop();
    ctx_->cancel();
  });
  makePush();
  makeSummaries();
  if (auto r = startAdmin(); !r) return r;
  startupSummaries();
  if (auto r = loadRegistrations(); !r) return r;
  if (auto r = startSchedules(); !r) return r;
  if (auto r = startSharedWork(); !r) return r;
  return serveUntilStopped();
}

void Service::noteStop() {
  auto none = kNoStopYet;
  if (stopAt_.compare_exchange_strong(none, std::chrono::steady_clock::now())) log::info("shutting down");
}

Result<void> Service::readSettings() {
  if (auto r = loadTimeZones(locations_); !r) return fail(r.error());
  auto settings = loadSettings();
  if (!settings) return fail(settings.error());
  settings_ = std::move(*settings);
  return {};
}

Result<void> Service::openStore() {
  auto db = sunup::openStore(settings_.config.databaseURL);
  if (!db) return fail(db.error());
  db_ = std::move(*db);
  return {};
}

void Service::makePush() {
  Config& config = settings_.config;
  // Replicas sharing the store all write its table: none can keep an index.
  const bool alone = db_->coordination() == nullptr;
  registry_ = std::make_unique<push::Registry>(
      db_, locations_, push::Registry::Options{settings_.endpoints, config.maxRegistrations, alone});
  push::PushSender::Options options;
  options.subject = std::move(config.vapidSubject);
  options.vapidKeys = settings_.vapidKeys;
  options.endpoints = settings_.endpoints;
  options.transport.metrics = &metrics_;
  sender_ = std::make_unique<push::PushSender>(options);
  if (alone) publisher_ = std::make_unique<push::Publisher>(ctx_, *registry_, *sender_, &metrics_);
}

void Service::makeSummaries() {
  Config& config = settings_.config;
  auto httpClient = std::make_shared<HTTPClient>();
  auto gemini = std::make_shared<summaries::GeminiClient>(*httpClient, std::move(config.geminiAPIKey),
                                                          std::move(config.geminiBaseURL));
  summaries::ForecastSource forecast{
      config.metAPIBaseURL.empty() ? std::string(summaries::kMetAPIBaseURL) : std::move(config.metAPIBaseURL),
      std::move(config.metAPIUserAgent)};
  auto toPush = [this](const std::string& key, const std::string& text) { return publish(key, text); };
  updater_ = std::make_unique<summaries::Updater>(ctx_, locations_, std::move(forecast), httpClient, gemini, db_,
                                                  std::make_shared<WallClock>(),
                                                  http::summaryPageRenderer(locations_), &metrics_,
                                                  std::move(toPush));
  updater_->summaries().renderIndexWith(http::indexPageRenderer(embeddedFile("web/index.html").value_or("")));
  if (auto* coordination = db_->coordination()) {
    shared_ = std::make_unique<SharedWork>(SharedWork::Parts{ctx_, *db_, *coordination, *updater_, *sender_,
                                                             locations_, settings_.endpoints, &metrics_,
                                                             config.claimLease});
  }
}

Result<void> Service::publish(const std::string& key, const std::string& text) {
  if (!publisher_) return fail("no publisher: replicas deliver through the store");
  return publisher_->publish(key, text, dayOf(key, text));
}

Result<std::uint64_t> Service::pushNow(const std::string& key, const std::string& text) {
  // Work an orderly stop waits for; none once it has begun.
  auto busy = work_.tryEnter();
  if (!busy) return fail("the service is stopping");
  if (shared_) {
    auto created = shared_->deliver(key, text, "", dayOf(key, text));
    if (!created) return fail(created.error());
    return created->recipients;
  }
  const std::uint64_t count = registry_->recipients(key).size();
  if (auto r = publish(key, text); !r) return fail(r.error());
  return count;
}

// From the stored summary when it is the one being pushed: it is stored
// before it is pushed.
std::optional<push::DayTemperatures> Service::dayOf(const std::string& key, const std::string& text) const {
  auto record = updater_->summaries().get(key);
  if (!record || record->text != text || !record->figures) return std::nullopt;
  const auto& f = *record->figures;
  if (!f.low || !f.high) return std::nullopt;
  return push::DayTemperatures{*f.low, *f.high};
}

Result<void> Service::startAdmin() {
  std::vector<std::string> locationKeys;
  for (const auto& entry : locations_) locationKeys.push_back(entry.first);
  auto pushNow = [this](const std::string& key, const std::string& text) { return this->pushNow(key, text); };
  storeProbe_ = std::make_unique<http::StoreProbe>([db = db_] { return db->ping(); }, kStoreProbeBound);
  adminSite_ = std::make_unique<http::AdminSite>(metrics_, updater_->summaries(), *registry_, std::move(pushNow),
                                                 std::move(locationKeys), serving_, *storeProbe_);
  http::ServerOptions options;
  options.blocking.test = [](const http::Request& r) { return http::isAdminActionPath(r.path); };
  // Health checks wait on the store, briefly; enough threads that they find
  // one free beside a push or two.
  options.blocking.threads = 4;
  options.blocking.maxQueued = 16;
  adminServer_ = std::make_unique<http::Server>(
      [site = adminSite_.get()](const http::Request& r) { return http::handleAdminRequest(*site, r); },
      std::move(options));
  const auto& address = settings_.config.adminListenAddress;
  if (!address) return {};
  if (auto r = adminServer_->listen(address->host, address->port); !r)
    return fail(r.error().wrap("failed to start admin server"));
  adminThread_.emplace(*adminServer_);
  log::info("admin server listening", {{"port", static_cast<std::int64_t>(adminServer_->port())}});
  return {};
}

void Service::startupSummaries() {
  if (shared_) {
    shared_->runs().startupSummaries();
  } else {
    updater_->fetchInitialSummaries();
  }
}

Result<void> Service::loadRegistrations() {
  if (auto r = registry_->loadSubscriptions(); !r) return fail(r.error().wrap("failed to load existing subscriptions"));
  return {};
}

Result<void> Service::startSchedules() {
  std::vector<std::string> keys;
  for (const auto& [key, location] : locations_) {
    auto scheduler = summaries::DailyScheduler::create(location->tz, updater_->clock());
    if (!scheduler) return fail(scheduler.error().wrap("failed to create scheduler for " + key));
    auto job = (*scheduler)->addJob(1, 7, 0, 0, [this, key = key, location = location](const Context::Ptr& jobCtx) {
      // None once stopping: no new update then. A running one holds it
      // through its fan-out, which the orderly stop waits for.
      auto busy = work_.tryEnter();
      if (!busy) return;
      if (shared_) {
        shared_->runs().daily(jobCtx, key);
      } else {
        updater_->updateSummary(jobCtx, {key, location, true});
      }
    });
    if (!job) return fail(job.error().wrap("failed to schedule update job for " + key));
    schedulers_.push_back(std::move(*scheduler));
    keys.push_back(key);
  }
  for (std::size_t i = 0; i < schedulers_.size(); ++i) {
    schedulers_[i]->start();
    log::info("update job scheduled", {{"location", keys[i]}});
  }
  return {};
}

Result<void> Service::startSharedWork() {
  if (!shared_) return {};
  if (auto r = shared_->start(); !r) return fail(r.error().wrap("failed to start sharing work"));
  return {};
}

Result<void> Service::serveUntilStopped() {
  fixed_ = std::make_unique<http::FixedEntities>(locations_, settings_.config.vapidPublicKey);
  registrationGate_ = std::make_unique<http::RegistrationGate>(http::RegistrationGate::Options{
      {settings_.config.registrationBurst, settings_.config.registrationRate}, settings_.trustedProxies});
  site_ = std::make_unique<http::Site>(updater_->summaries(), *registry_, *fixed_, registrationGate_.get());
  // As many descriptors as the host grants; the server keeps its connection
  // cap below them.
  if (auto raised = http::raiseOpenFileLimit(); !raised)
    log::warn("unable to raise the open file limit", {{"error", raised.error()}});
  http::ServerOptions options;
  options.threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  // Registration requests wait on the database; they get threads of their
  // own so that the pages never wait behind them, and enough of them that
  // many clients' writes wait together and share one commit (a commit costs
  // a flush of the log, however many rows it holds).
  options.blocking.test = [](const http::Request& r) { return http::isRegistrationPath(r.path); };
  options.blocking.threads = kRegistrationThreads;
  options.everyAnswer = http::siteSecurityHeaders();
  options.metrics = &metrics_;
  server_ = std::make_unique<http::Server>(
      [site = site_.get()](const http::Request& r) { return http::handleHTTPRequest(*site, r); }, std::move(options));
  log::info("server starting", {{"port", options_.port}});
  // Tests and benches keep the service on loopback; by default it listens on every address.
  const std::string& address = settings_.config.httpListenAddress;
  auto listened = address.empty() ? server_->listen(options_.port) : server_->listen(address, options_.port);
  if (!listened) return fail(listened.error().wrap("failed to start http server"));
  serving_ = true;

  // From here a signal stops the server; what runs on gets its grace below,
  // and the destructor then cancels what is left.
  signals_.onStop([this] {
    noteStop();
    work_.close();
    if (shared_) shared_->beginStop();
    server_->shutdown(kHTTPStopGrace);
  });
  server_->run();
  if (!signals_.requested()) return fail(Error("http server stopped").wrap("failed to start http server"));
  stopWork();
  return {};
}

void Service::stopWork() {
  work_.close();
  const auto deadline = stopAt_.load() + kWorkStopGrace;
  if (!work_.waitIdle(deadline)) log::warn("stopping with work still running", {{"error", "grace time of 25 s over"}});
  // The shards in hand get what is left, then go back with their progress;
  // so do claims of runs still going.
  if (shared_) shared_->stop(deadline);
}

}  // namespace sunup
