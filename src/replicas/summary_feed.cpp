#include "replicas/summary_feed.h"

#include <system_error>

#include "core/log.h"
#include "core/thread_name.h"
#include "summaries/day_figures.h"
#include "summaries/stored_summary.h"

namespace sunup::replicas {
namespace {

// How often a feed waiting out the back-off looks whether it may try again
// (the back-off says whether, not when).
constexpr std::chrono::milliseconds kRefusedStep{50};

// The row is what the store shows already: a NOTIFY of our own upsert, or
// a summary read again after a reconnect.
bool shown(const summaries::SummaryRecord* record, const storage::SummaryRow& row) {
  if (!record || record->text != row.summary) return false;
  const std::string madeAt = record->figures ? summaries::utcText(record->figures->madeAt) : "";
  return madeAt == row.madeAt;
}

}  // namespace

SummaryFeed::SummaryFeed(storage::Database& db, storage::Coordination& coordination, const Catalogue& locations,
                         summaries::SummaryStore& store, std::function<void()> onDelivery, Options options)
    : db_(db),
      coordination_(coordination),
      locations_(locations),
      store_(store),
      onDelivery_(std::move(onDelivery)),
      options_(options),
      backoff_(options.firstRetry, options.longestRetry) {}

SummaryFeed::~SummaryFeed() { stop(); }

Result<void> SummaryFeed::start() {
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error& e) {
    return fail(std::string("failed to start the summary feed: ") + e.what());
  }
  return {};
}

void SummaryFeed::stop() {
  stop_->cancel();
  if (thread_.joinable()) thread_.join();
}

void SummaryFeed::loop() {
  nameThisThread("summary-feed");
  bool toldLost = false;
  while (!stop_->cancelled()) {
    if (backoff_.refusal()) {
      stop_->waitFor(kRefusedStep);
      continue;
    }
    auto feed = coordination_.listen();
    if (!feed) {
      backoff_.failed(feed.error());
      if (!toldLost) log::warn("unable to follow the stored summaries", {{"error", feed.error()}});
      toldLost = true;
      continue;
    }
    follow(**feed, toldLost);
  }
}

void SummaryFeed::follow(storage::ChangeFeed& feed, bool& toldLost) {
  auto lost = [&](const Error& e) {
    backoff_.failed(e);
    if (!toldLost) log::warn("unable to follow the stored summaries", {{"error", e}});
    toldLost = true;
  };
  // Read once listening: a summary stored in between is read and heard, never missed.
  if (auto all = readAll(); !all) return lost(all.error());
  backoff_.succeeded();
  if (toldLost) log::info("following the stored summaries again");
  toldLost = false;
  while (!stop_->cancelled()) {
    auto changes = feed.wait(options_.wait);
    if (!changes) return lost(changes.error().wrap("lost the change feed"));
    for (const auto& change : *changes) {
      if (change.kind == storage::Change::Kind::delivery) {
        if (onDelivery_) onDelivery_();
        continue;
      }
      // A change not read is read again with the rest on a new connection.
      if (auto one = readOne(change.location); !one) return lost(one.error());
    }
  }
}

Result<void> SummaryFeed::readAll() {
  auto read = db_.forEachSummary([this](std::string_view location, const storage::SummaryRow& row) {
    keep(std::string(location), row);
  });
  if (!read) return fail(read.error().wrap("failed to read the stored summaries"));
  return {};
}

Result<void> SummaryFeed::readOne(const std::string& key) {
  auto row = db_.lookupSummaryRow(key);
  if (!row) return fail(row.error().wrap("failed to read the summary of " + key));
  if (*row) keep(key, std::move(**row));
  return {};
}

void SummaryFeed::keep(const std::string& key, storage::SummaryRow row) {
  if (!locations_.contains(key) || shown(store_.get(key).get(), row)) return;
  summaries::keepStoredSummary(store_, key, std::move(row));
}

}  // namespace sunup::replicas
