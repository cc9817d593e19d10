#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/metrics.h"
#include "http/server/message.h"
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
  // their answer, or with why not.
  std::function<Result<void>(const std::string& locKey, const std::string& text)> publish;
  // Every catalogue key, in the order a health reason names them.
  std::vector<std::string> locationKeys;
  // Set once the public server listens.
  const std::atomic<bool>& serving;
};

// The requests that wait on a fan-out, for the admin server's blocking pool.
bool isAdminActionPath(std::string_view path);

// The operator's requests; every text body is one line:
//   GET  /metrics          200, every figure in the Prometheus text format
//   GET  /healthz          200 "ok" when the public server listens and every
//                          location has a summary, else 503 with the reason
//   POST /push/<location>  sends the location's current summary to its
//                          subscribers now and answers 200 once it is done;
//                          404 for a key not in the catalogue, 409 while the
//                          location has no summary, 503 before the public
//                          server listens or when the push failed
// Other methods get 405 with Allow, other paths 404. Safe from many threads;
// only /push/ blocks.
Response handleAdminRequest(const AdminSite& site, const Request& request);

}  // namespace sunup::http
