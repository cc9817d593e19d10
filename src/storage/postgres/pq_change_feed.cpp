/*
 * Turns PostgreSQL notifications into Change values on a dedicated connection. Opening connects
 * and subscribes; each wait first checks that a long-quiet server still answers, then collects
 * payloads and drops those it cannot parse. Any failure reaches the caller as unavailable, and the
 * feed has to be opened anew.
 */
#include "storage/postgres/pq_change_feed.h"

namespace sunup::storage {
namespace {

constexpr std::chrono::seconds kProbeAfter{10};
constexpr std::size_t kMaxLocationLength = 64;

bool isLocationKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxLocationLength) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

}  // namespace

std::optional<Change> parseChange(std::string_view payload) {
  static constexpr std::pair<std::string_view, Change::Kind> kKinds[] = {
      {"summary:", Change::Kind::summary},
      {"delivery:", Change::Kind::delivery},
  };
  for (const auto& [prefix, kind] : kKinds) {
    if (!payload.starts_with(prefix)) continue;
    auto location = payload.substr(prefix.size());
    // "summary:oslo" gives a summary change for oslo, while "summary:Oslo" and a bare "summary:"
    // give nothing.
    if (!isLocationKey(location)) return std::nullopt;
    return Change{kind, std::string(location)};
  }
  return std::nullopt;
}

Result<std::unique_ptr<PQChangeFeed>> PQChangeFeed::open(const PQSettings& settings, const char* channel) {
  auto conn = PQConnection::connect(settings);
  if (!conn) return fail(conn.error().wrap("failed to listen for changes"));
  // LISTEN takes no bound parameter, so the name is spliced in unquoted and the server folds it to
  // lower case. pg_notify uses its name as given, so the channel must be lower case for the two to
  // meet.
  std::string listen = std::string("LISTEN ") + channel;
  if (auto r = (*conn)->exec(listen.c_str()); !r) return fail(r.error().wrap("failed to listen for changes"));
  return std::unique_ptr<PQChangeFeed>(new PQChangeFeed(std::move(*conn)));
}

Result<void> PQChangeFeed::probe() {
  if (Clock::now() - heardAt_ < kProbeAfter) return {};
  // Notifications that arrive along with this answer are queued by libpq and picked up by the wait
  // that follows.
  auto r = conn_->run({"SELECT 1", {}});
  if (!r) return fail(r.error());
  heardAt_ = Clock::now();
  return {};
}

Result<std::vector<Change>> PQChangeFeed::wait(std::chrono::milliseconds timeout) {
  // However it failed, changes may have been missed: the caller starts over.
  auto failed = [](const Error& e) {
    return fail(Error(e.wrap("the change feed failed").message(), ErrorKind::unavailable));
  };
  if (conn_->broken()) return failed(Error("connection lost"));
  if (auto r = probe(); !r) return failed(r.error());
  auto payloads = conn_->notifications(timeout);
  if (!payloads) return failed(payloads.error());
  std::vector<Change> changes;
  // A payload proves the server is alive even if it is then dropped as unknown, so the probe is
  // put off.
  if (!payloads->empty()) heardAt_ = Clock::now();
  for (const auto& p : *payloads)
    if (auto change = parseChange(p)) changes.push_back(std::move(*change));
  return changes;
}

}  // namespace sunup::storage
