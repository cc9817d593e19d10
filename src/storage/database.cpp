/*
 * Builds the store's non-virtual helpers on its virtual methods, so both engines share them.
 */
#include "storage/database.h"

namespace sunup::storage {

Result<std::vector<SubscriptionRow>> Database::scanSubscriptions() {
  std::vector<SubscriptionRow> rows;
  auto scanned = forEachSubscription([&](const SubscriptionRowView& r) {
    rows.push_back({std::string(r.id), std::string(r.locations), std::string(r.subscriptionJSON)});
  });
  if (!scanned) return fail(scanned.error());
  return rows;
}

Result<std::optional<std::string>> Database::lookupSummary(const std::string& location) {
  auto row = lookupSummaryRow(location);
  if (!row) return fail(row.error());
  // A missing row is a success holding nothing; only a failed lookup is an error.
  if (!*row) return std::nullopt;
  return std::move((*row)->summary);
}

Result<void> Database::upsertSummary(const std::string& location, const std::string& summary) {
  // Every field but the text keeps its default, which clears the old row's figures.
  SummaryRow row;
  row.summary = summary;
  return upsertSummaryRow(location, row);
}

}  // namespace sunup::storage
