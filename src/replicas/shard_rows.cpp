/*
 * Reads a claimed shard's registrations from the database and tracks how far they are done without
 * a gap. Rows are paged by id, starting after the progress stored in the claim. A row that cannot
 * be sent to stays in the list without a registration, so that its index and id still count
 * towards the progress.
 */
#include "replicas/shard_rows.h"

#include "core/log.h"
#include "push/registry/registry.h"

namespace sunup::replicas {
namespace {

ShardRow readRow(const storage::SubscriptionRowView& view, const storage::ShardClaim& shard,
                 const push::EndpointPolicy& endpoints) {
  ShardRow row{std::string(view.id), std::string(view.subscriptionJSON), nullptr};
  auto reg = push::readStoredRegistration(view);
  if (!reg) {
    log::warn("unable to read a stored web push subscription, not sent to",
              {{"id", row.id}, {"location", shard.location}, {"error", reg.error()}});
    return row;
  }
  if (auto allowed = push::checkEndpointURL((*reg)->endpoint(), endpoints); !allowed) {
    log::warn("push endpoint refused, registration kept but not sent to",
              {{"id", row.id}, {"location", shard.location}, {"error", allowed.error()}});
    return row;
  }
  row.registration = std::move(*reg);
  return row;
}

}  // namespace

Result<std::vector<ShardRow>> readShardRows(storage::Coordination& coordination, const storage::ShardClaim& shard,
                                            const push::EndpointPolicy& endpoints, std::size_t page) {
  std::vector<ShardRow> rows;
  std::string after = shard.afterId;
  for (;;) {
    const std::size_t before = rows.size();
    auto read = coordination.forEachShardRow(shard, after, page, [&](const storage::SubscriptionRowView& view) {
      rows.push_back(readRow(view, shard, endpoints));
    });
    if (!read) return fail(read.error().wrap("failed to read the registrations of a shard"));
    // A short page is the last one. With a page of 500, 1000 rows take a third read that brings
    // none. `page` must be at least 1.
    if (rows.size() - before < page) return rows;
    after = rows.back().id;
  }
}

// Rows 0 and 2 done give a reach of 1; row 1 then moves it to 3.
void ContiguousDone::markDone(std::size_t i) {
  if (i >= done_.size()) return;
  done_[i] = true;
  while (reach_ < done_.size() && done_[reach_]) ++reach_;
}

}  // namespace sunup::replicas
