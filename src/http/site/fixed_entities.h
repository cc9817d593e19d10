#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/encoded_body.h"
#include "core/locations.h"

namespace sunup::http {

// One answer body that never changes while the service runs, with the
// headers that go with it.
struct FixedEntity {
  std::shared_ptr<const EncodedBody> body;
  std::string contentType;
  std::string cacheControl;
};

// Everything served that is fixed at start: the web files, the page telling
// that a location has no summary yet, and the VAPID key, each encoded and
// compressed once. Immutable once built; safe to read from any thread.
//
// Caching: pages (HTML and the key) are revalidated on every use; the font
// files, whose names carry a hash of their bytes, are kept for a year; the
// other files for a few minutes.
class FixedEntities {
 public:
  FixedEntities(const Catalogue& locations, std::string_view vapidPublicKey);

  // A file of web/ by its name there ("style.css", "fonts/x.woff2"); null
  // for any other name.
  const FixedEntity* file(std::string_view name) const;
  // The not-found page of a catalogue location; null for other keys.
  const FixedEntity* noSummaryPage(std::string_view key) const;
  const FixedEntity& vapidKey() const { return vapid_; }

 private:
  std::map<std::string, FixedEntity, std::less<>> files_;
  std::map<std::string, FixedEntity, std::less<>> noSummary_;
  FixedEntity vapid_;
};

}  // namespace sunup::http
