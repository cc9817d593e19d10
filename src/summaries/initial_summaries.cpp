#include "summaries/updater.h"

#include "core/locations.h"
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
  forEachLocationAtOnce(locations_, [this](const std::string& key, const std::shared_ptr<Location>& location) {
    initialSummary(key, location);
  });
}

}  // namespace sunup::summaries
