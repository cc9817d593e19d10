#pragma once


#include "http/site/fixed_entities.h"
#include "http/site/registration_gate.h"
#include "push/registry/registry.h"
#include "summaries/summary_store.h"

namespace sunup::http {

// What the request handlers read: the summaries (never written here), the
// registry the registration API writes, and the answers fixed at start (web
// files, the catalogue's no-summary pages, the VAPID public key). Made once at
// start-up; everything it refers to outlives the server.
struct Site {
  const summaries::SummaryStore& summaries;
  push::Registry& registry;
  const FixedEntities& fixed;
  // Holds back clients that register too often; none when null.
  RegistrationGate* registrationGate = nullptr;
};

}  // namespace sunup::http
