#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/metrics.h"
#include "http/server/message.h"
#include "http/site/store_probe.h"
#include "push/registry/registry.h"
#include "summaries/summary_store.h"

namespace sunup::http {

// What the operator's address serves from. Made once at start-up; everything
// it refers to outlives the admin server.
struct AdminSite {
  Metrics& metrics;
  const summaries::SummaryStore& summaries;
  const push::Registry& registry;
  // Sends a summary to a location's subscribers; returns once they all had
  // their answer, with how many they were, or with why not. The count is the
  // sender's: on a shared store only it knows every replica's recipients.
  std::function<Result<std::uint64_t>(const std::string& locKey, const std::string& text)> publish;
  // Every catalogue key, in the order a health reason names them.
  std::vector<std::string> locationKeys;
  // Set once the public server listens.
  const std::atomic<bool>& serving;
  // Whether this process reaches the store now.
  StoreProbe& store;
};

// The requests that wait on a fan-out or on the store (a shared store's
// row count, its answer), for the admin server's blocking pool.
bool isAdminActionPath(std::string_view path);

// The operator's requests; every text body is one line:
//   GET  /metrics          200, every figure in the Prometheus text format
//   GET  /healthz          200 "ok" when the public server listens, every
//                          location has a summary and the store answers
//                          (StoreProbe's bound), else 503 with the reason
//   POST /push/<location>  sends the location's current summary to its
//                          subscribers now and answers 200 once it is done
//                          (replicas on PostgreSQL: once its delivery is
//                          made, which they then send together);
//                          404 for a key not in the catalogue, 409 while the
//                          location has no summary, 503 before the public
//                          server listens or when the push failed
// Other methods get 405 with Allow, other paths 404. Safe from many threads;
// /push/, /healthz and /metrics block.
Response handleAdminRequest(const AdminSite& site, const Request& request);

}  // namespace sunup::http
