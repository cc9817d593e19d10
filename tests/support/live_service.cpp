/*
 * Brings up the built service as a child process and hands tests a way to reach it. The
 * LiveService constructor picks a port, starts the process, waits for its log line and then polls
 * over HTTP until ready_ is set; stop() clears it. SeededService writes its rows with
 * seedSummaries() first, as the database file has to be filled before the service starts on it.
 */
#include "support/live_service.h"

#include <filesystem>
#include <thread>

#include "storage/open_database.h"

namespace sunup::testing {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

LiveService::LiveService(const std::string& workDir, std::map<std::string, std::string> env)
    : env_(std::move(env)) {
  // The free port can be taken by someone else before the service binds it.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
    port_ = static_cast<std::uint16_t>(freePort());
    // On a retry this assignment destroys the earlier ChildProcess, which kills it and deletes its
    // captured output.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{SUNUP_BINARY, "-port", std::to_string(port_)}, workDir, env_);
    if (!process_->waitForErr("server starting")) {
      process_->kill();
      return;
    }
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline && process_->running()) {
      // Our own key proves the port is ours and not another program's.
      if (auto c = connect(std::chrono::seconds(2))) {
        auto r = c->exchange(httpRequest("GET", "/vapid"));
        if (r && r->body == env_["VAPID_PUBLIC_KEY_BASE64"]) {
          ready_ = true;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Only a port conflict earns another attempt; after any other failure ready_ stays false and
    // err() still holds the log.
    if (!ready_ && err().find("address already in use") == std::string::npos) return;
  }
}

Result<testutil::RawClient> LiveService::connect(std::chrono::milliseconds timeout) const {
  return testutil::RawClient::connect("127.0.0.1", port_, timeout);
}

void LiveService::stop() {
  // process_ is kept, not reset, so err() can still be read after a stop.
  if (process_) process_->kill();
  ready_ = false;
}

std::map<std::string, std::string> isolatedServiceEnv() {
  auto env = serviceEnv("http://127.0.0.1:9", "http://127.0.0.1:9");
  env["HTTP_LISTEN_ADDRESS"] = "127.0.0.1";
  return env;
}

SeededService::SeededService(const std::map<std::string, std::string>& summaries) {
  // On failure service_ stays null, which makes ready() false and err() return this message.
  if (auto seeded = seedSummaries(dir_.path(), summaries); !seeded) {
    seedError_ = "seeding summaries: " + seeded.error().message();
    return;
  }
  service_ = std::make_unique<LiveService>(dir_.path(), isolatedServiceEnv());
}

Result<void> seedSummaries(const std::string& workDir, const std::map<std::string, std::string>& summaries) {
  std::error_code ec;
  // A folder that already exists is no error here, so a used directory can be seeded again.
  std::filesystem::create_directories(std::filesystem::path(workDir) / "data", ec);
  if (ec) return fail("mkdir data: " + ec.message());
  // The service's own schema and statements, so the seed cannot drift from them.
  auto db = storage::openSQLite("file:" + (std::filesystem::path(workDir) / "data" / "data.sqlite").string());
  if (!db) return std::unexpected(db.error().wrap("open the seed database"));
  for (const auto& [location, summary] : summaries)
    if (auto r = (*db)->upsertSummary(location, summary); !r) return std::unexpected(r.error().wrap("seed a summary"));
  return {};
}

std::string httpRequest(const std::string& method, const std::string& target, const std::string& body) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
  // The length counts bytes, not characters: a body of {"a":1} gives Content-Length: 7.
  if (!body.empty()) r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

}  // namespace sunup::testing
