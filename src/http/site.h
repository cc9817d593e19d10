#pragma once

#include <string>

#include "push/registry.h"
#include "summaries/summary_store.h"

namespace sunup::http {

// What the request handlers read: the summaries (never written here), the
// registry the registration API writes, and the VAPID public key the
// browsers subscribe with. Made once at start-up; everything it refers to
// outlives the server.
struct Site {
  const summaries::SummaryStore& summaries;
  push::Registry& registry;
  std::string vapidPublicKey;
};

}  // namespace sunup::http
