#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "storage/database.h"

namespace sunup::storage {

// How replicas sharing one PostgreSQL database split the work, through rows
// with leases alone (no advisory locks, so that PostgreSQL-compatible
// distributed SQL serves as well). Every lease is reckoned in the database's
// own clock (now() at commit), never a replica's, so replicas whose clocks
// disagree still agree on who holds what. A holder is a replica's id
// (replicas/replica_id.h). Safe for concurrent use.

// A run of one city's summary: the daily 07:00 run, or the summary a
// replica makes at start-up for a city that has none.
enum class RunKind { daily, startup };

struct RunKey {
  std::string location;
  std::string day;  // the local date the run covers, "2027-01-01"
  RunKind kind = RunKind::daily;
};

struct RunClaim {
  enum class Outcome {
    won,            // no one had claimed it: the caller holds it now
    takenOver,      // its holder's lease ran out: the caller holds it now
    heldElsewhere,  // another holder's lease is running
    finished,       // its holder finished it
  };
  Outcome outcome = Outcome::won;
  // On takenOver: the holder before stored the run's summary (markStored),
  // so only the delivery is left to do.
  bool summaryStored = false;
  // On heldElsewhere and finished: who holds or held it.
  std::string holder;
};

// What a new delivery sends: one payload to every registration of a
// location, in shards of registration-id ranges.
struct DeliveryPlan {
  std::string location;
  // The daily run's local date: at most one delivery per location and day,
  // however often it is asked for. Empty for an operator's push-now, which
  // makes a new delivery each time.
  std::string day;
  std::string payload;  // the push message's JSON, the same for every replica
  std::size_t shardSize = 2000;
};

struct CreatedDelivery {
  std::int64_t id = 0;
  std::uint64_t recipients = 0;  // registrations of the location when it was made
  std::uint32_t shards = 0;
  bool existed = false;  // the day's delivery had been made before
};

// A shard this replica holds: send `payload` to the location's registrations
// whose ids are after `afterId` (all of them when empty) up to `lastId`.
struct ShardClaim {
  std::int64_t deliveryId = 0;
  std::uint32_t shard = 0;
  std::string location;
  std::string payload;
  std::string afterId;  // the recorded progress, or the range's start
  std::string lastId;   // inclusive
  bool takenOver = false;  // another holder's lease ran out on it
};

struct FinishedShard {
  // Every shard of its delivery is finished now, and this call finished the
  // last one: the caller reports the delivery as over.
  bool deliveryFinished = false;
  std::uint64_t recipients = 0;  // of the delivery
};

// Something another replica (or this one) changed.
struct Change {
  enum class Kind {
    summary,   // `location`'s summary row was stored
    delivery,  // a delivery was made, or a shard released: there is work
  };
  Kind kind = Kind::summary;
  std::string location;
};

// One connection that hears of changes as they commit (LISTEN/NOTIFY).
// Not safe for concurrent use: one thread owns it.
class ChangeFeed {
 public:
  virtual ~ChangeFeed() = default;
  // The changes heard within `timeout`, possibly none. Fails with
  // ErrorKind::unavailable once the connection is lost: changes may then
  // have been missed, and the caller reads the state again on a new feed.
  virtual Result<std::vector<Change>> wait(std::chrono::milliseconds timeout) = 0;
};

class Coordination {
 public:
  virtual ~Coordination() = default;

  // Runs. A run's row stays once finished, so that a replica coming late
  // (or back) does not run it again.
  virtual Result<RunClaim> claimRun(const RunKey& run, const std::string& holder,
                                    std::chrono::seconds lease) = 0;
  // Extends the holder's lease; false when the run is no longer its own.
  virtual Result<bool> renewRun(const RunKey& run, const std::string& holder, std::chrono::seconds lease) = 0;
  // The run's summary is stored: a holder taking over goes straight to the
  // delivery. False when the run is no longer the holder's.
  virtual Result<bool> markStored(const RunKey& run, const std::string& holder) = 0;
  virtual Result<bool> finishRun(const RunKey& run, const std::string& holder) = 0;
  // Gives the run up at once (an orderly stop), unless it is finished.
  virtual Result<void> releaseRun(const RunKey& run, const std::string& holder) = 0;

  // Deliveries. Makes the delivery and its shards in one transaction and
  // tells every feed (Change::Kind::delivery). A location with no
  // registrations gets a delivery with no shards, already finished.
  virtual Result<CreatedDelivery> createDelivery(const DeliveryPlan& plan) = 0;
  // Takes the oldest shard that is unfinished and unheld or whose lease ran
  // out (FOR UPDATE SKIP LOCKED: replicas asking at once get different ones).
  virtual Result<std::optional<ShardClaim>> claimShard(const std::string& holder, std::chrono::seconds lease) = 0;
  // The shard's registrations after `afterId` in id order, at most `limit`.
  virtual Result<void> forEachShardRow(const ShardClaim& shard, const std::string& afterId, std::size_t limit,
                                       const std::function<void(const SubscriptionRowView&)>& row) = 0;
  // Records that every registration up to `sentThrough` has been sent, and
  // extends the lease; false when the shard is no longer the holder's.
  virtual Result<bool> recordProgress(const ShardClaim& shard, const std::string& holder,
                                      const std::string& sentThrough, std::chrono::seconds lease) = 0;
  // Fails with ErrorKind::notFound when the shard is no longer the holder's.
  virtual Result<FinishedShard> finishShard(const ShardClaim& shard, const std::string& holder) = 0;
  // Hands the shard back at once with its progress (an orderly stop); it
  // is claimable immediately, and feeds are told. Fails with
  // ErrorKind::notFound when the shard is no longer the holder's.
  virtual Result<void> releaseShard(const ShardClaim& shard, const std::string& holder,
                                    const std::string& sentThrough) = 0;

  // A registration whose push service answered 404 or 410: deleted unless
  // its row has since been given another subscription. True when deleted.
  virtual Result<bool> deleteSubscriptionIfUnchanged(const std::string& id, const std::string& subscriptionJSON) = 0;

  // A new connection that listens for changes.
  virtual Result<std::unique_ptr<ChangeFeed>> listen() = 0;
};

}  // namespace sunup::storage
