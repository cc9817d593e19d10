#include "summaries/updater.h"

#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"
#include "summaries/stored_summary.h"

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
  } else if (*stored && keepStoredSummary(store_, key, std::move(**stored))) {
    return;
  }
  // The root context, not the lookup's: the update outlives the lookup.
  (void)updateSummary(ctx_, {key, location, false, true});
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
