/*
 * Makes the JSON a browser would send to register for push. freshKeys() generates a key pair and a
 * random secret and keeps only their base64url text, subscriptionJSON() nests that under "keys",
 * and registrationBody() adds the location lists.
 */
#include "support/registration_body.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace sunup::testing {
namespace {

std::string base64url(const unsigned char* data, std::size_t size) {
  // Four characters for each started group of 3 bytes, plus the NUL that EVP_EncodeBlock appends:
  // 65 bytes need 4 * 22 + 1 = 89, cut to 88 and then to 87 without the padding.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

}  // namespace

BrowserKeys freshKeys() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  unsigned char point[65];
  std::size_t len = 0;
  bool ok = key && EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                                   &len) == 1;
  EVP_PKEY_free(key);
  unsigned char secret[16];
  // An uncompressed P-256 point is one format byte and two 32-byte coordinates; another length
  // gives empty keys.
  ok = ok && len == 65 && RAND_bytes(secret, sizeof secret) == 1;
  if (!ok) return {};
  return {base64url(point, len), base64url(secret, sizeof secret)};
}

nlohmann::json subscriptionJSON(const BrowserKeys& keys, const std::string& endpoint) {
  return {{"endpoint", endpoint}, {"expirationTime", nullptr}, {"keys", {{"p256dh", keys.p256dh}, {"auth", keys.auth}}}};
}

std::string registrationBody(const BrowserKeys& keys, std::optional<std::vector<std::string>> add,
                             std::optional<std::vector<std::string>> remove) {
  nlohmann::json b = {{"subscription", subscriptionJSON(keys)}};
  // An absent list leaves its field out, while an empty one is sent as [].
  if (add) b["locations"] = *add;
  if (remove) b["removeLocations"] = *remove;
  return b.dump();
}

}  // namespace sunup::testing
