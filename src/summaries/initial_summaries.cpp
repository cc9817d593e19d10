#include "summaries/updater.h"

#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"

namespace sunup::summaries {
namespace {

Result<std::optional<storage::SummaryRow>> lookUpStored(const Context& ctx, storage::Database* db, const std::string& key) {
  // The database statements take no context; a cancelled one still stops
  // the lookup from starting.
  if (ctx.cancelled()) return fail("context canceled", ErrorKind::cancelled);
  if (!db) return fail("no database");
  return db->lookupSummaryRow(key);
}

}  // namespace

void Updater::initialSummary(const std::string& key, const std::shared_ptr<Location>& location) {
  auto ctx = ctx_->child();
  auto stored = lookUpStored(*ctx, db_.get(), key);
  ctx->cancel();
  if (!stored) {
    log::warn("unable to get cached weather summary", {{"location", key}, {"error", stored.error()}});
  } else if (*stored && !(*stored)->summary.empty()) {
    auto figures = figuresOf(**stored);
    if (!figures) {
      // The text still stands on its own.
      log::warn("unable to read stored weather figures", {{"location", key}, {"error", figures.error()}});
    }
    store_.set(key, std::move((*stored)->summary), figures ? std::move(*figures) : std::nullopt);
    return;
  }
  // The root context, not the lookup's: the update outlives the lookup.
  updateSummary(ctx_, {key, location, false, true});
}

void Updater::fetchInitialSummaries() {
  std::vector<std::thread> tasks;
  tasks.reserve(locations_.size());
  for (const auto& [key, location] : locations_) {
    try {
      tasks.emplace_back([this, key, location] { initialSummary(key, location); });
    } catch (const std::system_error&) {
      // Out of threads: this location still gets its summary, just not in
      // parallel with the others.
      initialSummary(key, location);
    }
  }
  for (auto& t : tasks) t.join();
}

}  // namespace sunup::summaries
