/*
 * Moves a database row into the summary store, reading its figures on the way.
 */
#include "summaries/stored_summary.h"

#include "core/log.h"
#include "summaries/day_figures.h"

namespace sunup::summaries {

bool keepStoredSummary(SummaryStore& store, const std::string& key, storage::SummaryRow row) {
  if (row.summary.empty()) return false;
  auto figures = figuresOf(row);
  if (!figures) {
    // The text still stands on its own.
    log::warn("unable to read stored weather figures", {{"location", key}, {"error", figures.error()}});
  }
  // Rows from which figuresOf gives nothing also arrive here, without a warning.
  store.set(key, std::move(row.summary), figures ? std::move(*figures) : std::nullopt);
  return true;
}

}  // namespace sunup::summaries
