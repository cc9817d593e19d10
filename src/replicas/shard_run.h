#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/locations.h"
#include "core/metrics.h"
#include "core/mutex.h"
#include "push/push_sender.h"
#include "replicas/shard_rows.h"
#include "storage/coordination.h"

namespace sunup::replicas {

// What one shard's sending needs that is the same for every shard.
struct ShardRunSetting {
  storage::Coordination& coordination;
  const push::PushSender& sender;
  const Catalogue& locations;
  const push::EndpointPolicy& endpoints;
  Metrics* metrics;
  NowFunction now;
  std::string holder;
  std::chrono::seconds lease;
  std::size_t progressEvery;
};

// Sends one claimed shard: its rows through the sender in one sliding
// window, while a thread of its own records the progress (which renews the
// lease) every `progressEvery` messages and at least every third of the
// lease. The holder trusts its lease only for two thirds of it after the
// start of its last successful renewal, so that it has stopped before
// another replica may take the shard over: past that, or once a renewal
// says the shard is another's, nothing more starts and the shard is left as
// it is. Every thread it starts is joined before run returns.
class ShardRun {
 public:
  enum class End {
    finished,  // every row sent, the shard marked done
    released,  // handed back with its progress (a stop, or the service ending)
    lost,      // its lease could not be renewed in time: left to a taker
    failed,    // the rows could not be read, or the shard not marked done
  };

  // `claimedAt`: when the claim's call began, as its first renewal.
  ShardRun(const ShardRunSetting& setting, storage::ShardClaim claim,
           std::chrono::steady_clock::time_point claimedAt);
  ShardRun(const ShardRun&) = delete;
  ShardRun& operator=(const ShardRun&) = delete;

  // Cancelling `parent` ends the messages in flight and releases the shard.
  // Call once.
  End run(const Context::Ptr& parent) EXCLUDES(mu_);
  // Finish by `deadline`, or stop then and release; from any thread.
  void stopBy(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

 private:
  enum class Verdict { sent, stopped, lost };
  // What the renewing thread does next.
  struct Step {
    bool exit = false;
    std::string sentThrough;
    std::vector<std::size_t> gone;
  };

  void send(const Context::Ptr& ctx) EXCLUDES(mu_);
  void answered(std::size_t row, const Result<push::PushSender::Outcome>& outcome) EXCLUDES(mu_);
  // Keeps the rows read; false when the lease can no longer be trusted.
  bool takeRows(std::vector<ShardRow> rows) EXCLUDES(mu_);
  Verdict awaitVerdict() EXCLUDES(mu_);
  void renewUntilEnd() EXCLUDES(mu_);
  Step nextStep() EXCLUDES(mu_);
  void recordProgress(const std::string& sentThrough) EXCLUDES(mu_);
  // Deletes the rows answered 404 or 410; stops at the first failure.
  void removeGone(const std::vector<std::size_t>& rows);
  std::string sentThrough() const REQUIRES(mu_);
  End conclude(Verdict verdict) EXCLUDES(mu_);
  End finish();

  const ShardRunSetting& setting_;
  const storage::ShardClaim claim_;
  // Read before the threads start, then only read.
  std::vector<ShardRow> rows_;
  std::vector<std::size_t> sendable_;  // indices into rows_ of the rows sent to

  Mutex mu_;
  CondVar changed_;
  ContiguousDone done_ GUARDED_BY(mu_){0};
  std::size_t answers_ GUARDED_BY(mu_) = 0;
  std::size_t answersAtStep_ GUARDED_BY(mu_) = 0;
  std::vector<std::size_t> gone_ GUARDED_BY(mu_);
  bool sendingOver_ GUARDED_BY(mu_) = false;
  bool lost_ GUARDED_BY(mu_) = false;
  bool ending_ GUARDED_BY(mu_) = false;  // the renewing thread leaves
  std::chrono::steady_clock::time_point ownDeadline_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point nextRenewal_ GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> stopBy_ GUARDED_BY(mu_);
};

}  // namespace sunup::replicas
