/*
 * Copies one store into another through the Database interface alone, so either engine can be on
 * either side. The target must count as empty, then the registrations go over in batches and the
 * summaries one by one, and a final count of the target is held against the source's count from
 * before the copy. The first error ends the run, and batches already committed stay in the target,
 * so another attempt is refused until it is emptied.
 */
#include "storage/copy_rows.h"

#include <utility>
#include <vector>

namespace sunup::storage {
namespace {

std::string countsText(const RowCounts& c) {
  return std::to_string(c.subscriptions) + " registrations and " + std::to_string(c.summaries) + " summaries";
}

Result<void> copySubscriptions(Database& from, Database& to, std::size_t batch) {
  std::vector<SubscriptionRow> rows;
  rows.reserve(batch);
  Result<void> written;
  // Sends the collected rows as one transaction and empties the buffer for the next batch. After a
  // failed insert it only clears, so the first error is the one kept.
  auto flush = [&] {
    if (written && !rows.empty()) written = to.insertSubscriptions(rows);
    rows.clear();
  };
  auto scanned = from.forEachSubscription([&](const SubscriptionRowView& r) {
    if (!written) return;  // the scan runs to its end; nothing more is written
    rows.push_back({std::string(r.id), std::string(r.locations), std::string(r.subscriptionJSON)});
    if (rows.size() >= batch) flush();
  });
  if (!scanned) return fail(scanned.error().wrap("unable to read the registrations"));
  // Writes the last, partly filled batch: with 2500 rows and a batch of 1000, the scan flushes
  // twice and this sends the remaining 500.
  flush();
  if (!written) return fail(written.error().wrap("unable to write the registrations"));
  return {};
}

Result<void> copySummaries(Database& from, Database& to) {
  // One row per location: a handful.
  std::vector<std::pair<std::string, SummaryRow>> rows;
  auto scanned = from.forEachSummary(
      [&](std::string_view location, const SummaryRow& row) { rows.emplace_back(std::string(location), row); });
  if (!scanned) return fail(scanned.error().wrap("unable to read the summaries"));
  for (const auto& [location, row] : rows)
    if (auto r = to.upsertSummaryRow(location, row); !r) return fail(r.error().wrap("unable to write the summaries"));
  return {};
}

}  // namespace

Result<RowCounts> copyRows(Database& from, Database& to, std::size_t batch) {
  auto present = to.countRows();
  if (!present) return fail(present.error().wrap("unable to count the target's rows"));
  if (*present != RowCounts{})
    return fail("the target already holds " + countsText(*present) + "; a copy goes only into an empty database");
  auto source = from.countRows();
  if (!source) return fail(source.error().wrap("unable to count the source's rows"));

  // A batch of 0 is taken as 1, one registration to a transaction.
  if (auto r = copySubscriptions(from, to, batch == 0 ? 1 : batch); !r) return fail(r.error());
  if (auto r = copySummaries(from, to); !r) return fail(r.error());

  auto copied = to.countRows();
  if (!copied) return fail(copied.error().wrap("unable to count the copied rows"));
  if (*copied != *source)
    return fail("the target holds " + countsText(*copied) + " after the copy, the source " + countsText(*source));
  return *copied;
}

}  // namespace sunup::storage
