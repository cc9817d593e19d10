#pragma once

#include <string>

#include "support/temp_dir.h"

namespace sunup::testing {

// A self-signed P-256 certificate for "localhost" and its key, made with the
// openssl program in `dir`: {certificate file, key file}. Fails the current
// test when openssl fails.
struct LocalCertificate {
  std::string cert;
  std::string key;
};
LocalCertificate makeLocalhostCertificate(const TempDir& dir);

}  // namespace sunup::testing
