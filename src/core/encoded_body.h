#pragma once

#include <optional>
#include <string>

namespace sunup {

// One answer body made ready once and then shared read-only: its bytes, their
// gzip form where that is smaller, and the strong entity tag of each form.
struct EncodedBody {
  std::string identity;
  std::string identityETag;  // quotes included
  std::optional<std::string> gzip;  // nullopt: not a compressed type, or gzip saved nothing
  std::string gzipETag;
};

}  // namespace sunup
