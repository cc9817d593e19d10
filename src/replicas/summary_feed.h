#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/locations.h"
#include "storage/coordination.h"
#include "storage/database.h"
#include "storage/reconnect_backoff.h"
#include "summaries/summary_store.h"

namespace sunup::replicas {

// Keeps this replica's summaries as the database has them, whichever
// replica stored them: a thread that listens for the database's changes
// and, on a summary stored, reads that row into the store (its page
// too). A listening connection misses what is said while it is down, so on
// each new one every summary is read again. On a delivery made or a shard
// released, it calls `onDelivery` (a sender's wake-up) on its own thread.
class SummaryFeed {
 public:
  struct Options {
    // The longest wait for changes in one go: also how long stop() takes.
    std::chrono::milliseconds wait{250};
    // Between connection attempts while the database is unreachable.
    std::chrono::milliseconds firstRetry{100};
    std::chrono::milliseconds longestRetry{2000};
  };

  // All must outlive the feed; `onDelivery` may be empty. Rows of places
  // outside `locations` are left out.
  SummaryFeed(storage::Database& db, storage::Coordination& coordination, const Catalogue& locations,
              summaries::SummaryStore& store, std::function<void()> onDelivery, Options options);
  SummaryFeed(storage::Database& db, storage::Coordination& coordination, const Catalogue& locations,
              summaries::SummaryStore& store, std::function<void()> onDelivery = {})
      : SummaryFeed(db, coordination, locations, store, std::move(onDelivery), Options{}) {}
  // stop().
  ~SummaryFeed();
  SummaryFeed(const SummaryFeed&) = delete;
  SummaryFeed& operator=(const SummaryFeed&) = delete;

  // Starts the thread; it connects and reads every summary first. Fails
  // when no thread can be made.
  Result<void> start();
  // Ends the thread and waits for it. Safe to call more than once.
  void stop();

 private:
  void loop();
  // One connection's life: every summary, then the changes until the
  // connection is lost or the feed stops.
  void follow(storage::ChangeFeed& feed, bool& toldLost);
  Result<void> readAll();
  Result<void> readOne(const std::string& key);
  void keep(const std::string& key, storage::SummaryRow row);

  storage::Database& db_;
  storage::Coordination& coordination_;
  const Catalogue& locations_;
  summaries::SummaryStore& store_;
  const std::function<void()> onDelivery_;
  const Options options_;
  const Context::Ptr stop_ = Context::background();
  storage::ReconnectBackoff backoff_;
  std::thread thread_;
};

}  // namespace sunup::replicas
