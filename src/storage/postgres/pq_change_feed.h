#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "storage/coordination.h"
#include "storage/postgres/pq_connection.h"

namespace sunup::storage {

// The one channel every change is told on.
inline constexpr const char* kChangeChannel = "sunup_changes";

// A ChangeFeed on a connection of its own, outside the pool: LISTEN holds
// the connection for as long as the feed lives. Payloads are
// "summary:<location>" and "delivery:<location>".
class PQChangeFeed final : public ChangeFeed {
 public:
  static Result<std::unique_ptr<PQChangeFeed>> open(const PQSettings& settings, const char* channel);

  Result<std::vector<Change>> wait(std::chrono::milliseconds timeout) override;

 private:
  using Clock = std::chrono::steady_clock;
  explicit PQChangeFeed(std::unique_ptr<PQConnection> conn) : conn_(std::move(conn)), heardAt_(Clock::now()) {}
  // Asks the server for an answer after a long quiet spell: a peer gone
  // without a word would otherwise look like one with nothing to say.
  Result<void> probe();

  std::unique_ptr<PQConnection> conn_;
  Clock::time_point heardAt_;
};

// The change a payload names; nothing for a payload this build does not
// know (a newer replica's), or one that is malformed.
std::optional<Change> parseChange(std::string_view payload);

}  // namespace sunup::storage
