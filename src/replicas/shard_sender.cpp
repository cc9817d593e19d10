/*
 * Claims shards on one thread and sends them on a fixed number of others, joined by the queue
 * claimed_. busy_ counts the slots in use: the claiming thread takes one before it asks the
 * database and gives it back if nothing was claimed; otherwise the sending thread gives it back
 * when its run is over. There are as many sending threads as slots, so a claim does not queue
 * behind a whole shard. On a stop the claiming ends first, and claimingOver_ then lets the sending
 * threads leave once the queue is empty.
 */
#include "replicas/shard_sender.h"

#include <algorithm>

#include "core/log.h"
#include "core/thread_name.h"

namespace sunup::replicas {
namespace {

using SteadyClock = std::chrono::steady_clock;

// No zero that would make the sender claim nothing, or look without pause.
ShardSenderOptions usable(ShardSenderOptions options) {
  options.concurrentShards = std::max<std::size_t>(options.concurrentShards, 1);
  options.progressEvery = std::max<std::size_t>(options.progressEvery, 1);
  options.poll = std::max(options.poll, std::chrono::milliseconds(10));
  return options;
}

}  // namespace

// setting_ refers to the members locations_ and endpoints_, not to the arguments, so both have to
// be declared before it and live as long.
ShardSender::ShardSender(Context::Ptr ctx, storage::Coordination& coordination, const push::PushSender& sender,
                         const Catalogue& locations, push::EndpointPolicy endpoints, Metrics* metrics,
                         ShardSenderOptions options, NowFunction now)
    : ctx_(ctx->child()),
      locations_(locations),
      endpoints_(std::move(endpoints)),
      options_(usable(std::move(options))),
      setting_{coordination,
               sender,
               locations_,
               endpoints_,
               metrics,
               now ? std::move(now) : [] { return std::chrono::system_clock::now(); },
               options_.holder,
               options_.lease,
               options_.progressEvery} {
  // Threads asleep on changed_ would not notice a cancelled context by themselves.
  cancelWatch_ = ctx_->onCancel([this] {
    {
      MutexLock lock(mu_);
      cancelled_ = true;
    }
    changed_.notifyAll();
  });
}

ShardSender::~ShardSender() {
  stop(SteadyClock::now());
  // The watch goes before the members its callback touches.
  cancelWatch_ = {};
}

void ShardSender::start() {
  MutexLock lock(threadsMutex_);
  if (started_) return;
  started_ = true;
  threads_.emplace_back([this] { claimUntilStopped(); });
  for (std::size_t i = 0; i < options_.concurrentShards; ++i)
    threads_.emplace_back([this] { sendUntilStopped(); });
}

void ShardSender::wake() {
  {
    MutexLock lock(mu_);
    // A count, not a flag: a wake during a look differs from wakesSeen_ and causes another look,
    // while several before a look cost only one.
    ++wakes_;
  }
  changed_.notifyAll();
}

void ShardSender::stop(SteadyClock::time_point deadline) {
  MutexLock threads(threadsMutex_);
  {
    MutexLock lock(mu_);
    stopping_ = true;
    if (!stopBy_ || deadline < *stopBy_) stopBy_ = deadline;
    // mu_ keeps each pointer valid here, as a run is taken out of running_ under it before it is
    // destroyed.
    for (ShardRun* run : running_) run->stopBy(*stopBy_);
  }
  changed_.notifyAll();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void ShardSender::claimUntilStopped() {
  nameThisThread("shard-claim");
  bool lookNow = true;
  auto pollAt = SteadyClock::now();
  while (awaitRoomAndReason(lookNow, pollAt)) {
    pollAt = SteadyClock::now() + options_.poll;
    // Taken before the call, since the lease may begin at any moment within it.
    const auto claimedAt = SteadyClock::now();
    auto claim = setting_.coordination.claimShard(options_.holder, options_.lease);
    if (!claim) log::warn("could not look for a shard to send", {{"error", claim.error()}});
    // A failed look waits for the poll or a wake, as an empty one does.
    lookNow = claim && *claim;
    if (!lookNow) {
      claimedOne(std::nullopt);
      continue;
    }
    const storage::ShardClaim& got = **claim;
    if (setting_.metrics) setting_.metrics->shardClaimed(got.takenOver);
    if (got.takenOver) {
      log::info("took over a shard", {{"delivery", static_cast<std::int64_t>(got.deliveryId)},
                                      {"shard", static_cast<std::int64_t>(got.shard)},
                                      {"location", got.location}});
    }
    claimedOne(Claimed{std::move(**claim), claimedAt});
  }
  {
    MutexLock lock(mu_);
    claimingOver_ = true;
  }
  changed_.notifyAll();
}

// Waits for room among the shards being sent and for a reason to look: the
// last look found one (there may be more), a wake, or the poll.
bool ShardSender::awaitRoomAndReason(bool lookNow, SteadyClock::time_point pollAt) {
  MutexLock lock(mu_);
  for (;;) {
    if (stopping_ || cancelled_) return false;
    const bool room = busy_ < options_.concurrentShards;
    if (room && (lookNow || wakes_ != wakesSeen_ || SteadyClock::now() >= pollAt)) break;
    if (room) {
      changed_.waitUntil(lock, pollAt);
    } else {
      // With no slot free the poll time is of no use: the end of a run notifies.
      changed_.wait(lock);
    }
  }
  wakesSeen_ = wakes_;
  ++busy_;
  return true;
}

void ShardSender::claimedOne(std::optional<Claimed> claimed) {
  {
    MutexLock lock(mu_);
    if (claimed) {
      claimed_.push_back(std::move(*claimed));
    } else {
      --busy_;
    }
  }
  changed_.notifyAll();
}

void ShardSender::sendUntilStopped() {
  nameThisThread("shard-sender");
  while (auto next = nextClaimed()) {
    ShardRun run(setting_, std::move(next->claim), next->claimedAt);
    {
      MutexLock lock(mu_);
      running_.push_back(&run);
      // A stop that came before this run was listed is passed on here, a later one by stop();
      // holding mu_ leaves no gap between the two.
      if (stopBy_) run.stopBy(*stopBy_);
    }
    run.run(ctx_);
    {
      MutexLock lock(mu_);
      std::erase(running_, &run);
      --busy_;
    }
    changed_.notifyAll();
  }
}

// The next claim to send; nothing once the claiming is over and every claim
// made has been taken up. Claims made before a stop are still taken up, to
// be sent until its deadline or released.
std::optional<ShardSender::Claimed> ShardSender::nextClaimed() {
  MutexLock lock(mu_);
  while (claimed_.empty() && !claimingOver_) changed_.wait(lock);
  if (claimed_.empty()) return std::nullopt;
  // Queued claims are handed out after a cancel too: run sees the cancelled context and releases
  // them without reading their rows.
  Claimed next = std::move(claimed_.front());
  claimed_.pop_front();
  return next;
}

}  // namespace sunup::replicas
