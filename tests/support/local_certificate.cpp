/*
 * Runs openssl once to write a key and a self-signed certificate into the given directory, and
 * returns their paths even when the run failed.
 */
#include "support/local_certificate.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace sunup::testing {

LocalCertificate makeLocalhostCertificate(const TempDir& dir) {
  LocalCertificate c{dir.file("cert.pem"), dir.file("key.pem")};
  // With -nodes the key is stored unencrypted, so nothing asks for a passphrase.
  auto made = runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                          "-nodes", "-keyout", c.key, "-out", c.cert, "-days", "2", "-subj", "/CN=localhost",
                          "-addext", "subjectAltName=DNS:localhost"},
                         dir.path().string(), {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(made.status, 0) << made.err;
  return c;
}

}  // namespace sunup::testing
