#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/locations.h"
#include "core/metrics.h"
#include "core/mutex.h"
#include "push/push_sender.h"
#include "push/transport/endpoint_policy.h"
#include "replicas/shard_run.h"
#include "storage/coordination.h"

namespace sunup::replicas {

struct ShardSenderOptions {
  std::string holder;  // makeReplicaId()
  std::chrono::seconds lease{30};
  // Shards sent at once: four of 2000 registrations fill the sender's
  // default bound of 8192 messages in flight.
  std::size_t concurrentShards = 4;
  // Messages between two records of a shard's progress, which bound what a
  // replica taking the shard over sends again.
  std::size_t progressEvery = 250;
  // Looks for claimable shards this often without a wake(): a shard whose
  // holder vanished is claimable once its lease runs out, and no one says so.
  std::chrono::milliseconds poll{1000};
};

// This replica's share of every delivery: claims shards (any replica's
// deliveries) while fewer than `concurrentShards` are being sent and sends
// each as a ShardRun. Waits for wake() or `poll` when none is claimable.
// Every thread it starts it joins.
class ShardSender {
 public:
  // `ctx` is the service's: cancelling it ends everything at once. The
  // coordination, the sender and the metrics must outlive this object; `now`
  // gives the messages' time to live (the system clock when empty).
  ShardSender(Context::Ptr ctx, storage::Coordination& coordination, const push::PushSender& sender,
              const Catalogue& locations, push::EndpointPolicy endpoints, Metrics* metrics,
              ShardSenderOptions options, NowFunction now = {});
  ShardSender(const ShardSender&) = delete;
  ShardSender& operator=(const ShardSender&) = delete;
  // Stops at once, releasing the shards it holds if the database answers.
  ~ShardSender();

  void start() EXCLUDES(threadsMutex_, mu_);
  // Work may be waiting: a delivery was made, a shard released.
  void wake() EXCLUDES(mu_);
  // Orderly stop: no new claims; the shards being sent finish by `deadline`
  // or are then released with their progress, claimable at once by any
  // replica. Returns once every thread has ended.
  void stop(std::chrono::steady_clock::time_point deadline) EXCLUDES(threadsMutex_, mu_);

 private:
  struct Claimed {
    storage::ShardClaim claim;
    std::chrono::steady_clock::time_point claimedAt;
  };

  void claimUntilStopped() EXCLUDES(mu_);
  // False when the claiming is over.
  bool awaitRoomAndReason(bool lookNow, std::chrono::steady_clock::time_point pollAt) EXCLUDES(mu_);
  void claimedOne(std::optional<Claimed> claimed) EXCLUDES(mu_);
  void sendUntilStopped() EXCLUDES(mu_);
  std::optional<Claimed> nextClaimed() EXCLUDES(mu_);

  const Context::Ptr ctx_;
  const Catalogue locations_;
  const push::EndpointPolicy endpoints_;
  const ShardSenderOptions options_;
  const ShardRunSetting setting_;

  Mutex mu_;
  CondVar changed_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool cancelled_ GUARDED_BY(mu_) = false;
  bool claimingOver_ GUARDED_BY(mu_) = false;
  std::optional<std::chrono::steady_clock::time_point> stopBy_ GUARDED_BY(mu_);
  std::uint64_t wakes_ GUARDED_BY(mu_) = 0;
  std::uint64_t wakesSeen_ GUARDED_BY(mu_) = 0;
  // Claims made or being made and not yet over: held to concurrentShards.
  std::size_t busy_ GUARDED_BY(mu_) = 0;
  std::deque<Claimed> claimed_ GUARDED_BY(mu_);  // not yet taken up by a sending thread
  std::vector<ShardRun*> running_ GUARDED_BY(mu_);

  // start and stop may come from different threads (a signal's handler).
  Mutex threadsMutex_ ACQUIRED_BEFORE(mu_);
  bool started_ GUARDED_BY(threadsMutex_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(threadsMutex_);
  Context::Subscription cancelWatch_;
};

}  // namespace sunup::replicas
