#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"
#include "core/error.h"
#include "push/p256_key.h"

namespace sunup::push {

// The push service origin a VAPID token is meant for: the endpoint's scheme
// (lower case), "://" and host with its port, if any. Path, query, fragment
// and user info are dropped. Fails when the text has no scheme or host, or
// the host holds characters a host cannot have.
Result<std::string> vapidAudience(std::string_view endpoint);

// Makes the VAPID Authorization header values (RFC 8292) of one application
// server key pair. A token is made per push service origin and reused for an
// hour; it stays valid for twelve hours after it was made, so a reused one
// always has at least eleven left.
//
// Thread-safe: any number of send threads may share one signer.
class VapidSigner {
 public:
  static constexpr std::chrono::hours kTokenLifetime{12};
  static constexpr std::chrono::hours kTokenReuse{1};
  // Origins come from browsers' subscriptions, so the cache is bounded.
  static constexpr std::size_t kMaxCachedAudiences = 256;

  // Parses the key texts once: each is URL-safe base64, padded or not; the
  // private key is the 32-byte scalar, the public key is passed on re-encoded
  // as unpadded URL-safe base64. "sub" is `subject`, with "mailto:" put in
  // front unless it begins with "mailto:" or "https:" in any letter case.
  // `clock` defaults to the system clock. Fails with the decoder's or the key
  // check's error.
  static Result<std::unique_ptr<VapidSigner>> create(std::string_view subject, std::string_view publicKeyText,
                                                     std::string_view privateKeyText, NowFunction clock = {});

  VapidSigner(const VapidSigner&) = delete;
  VapidSigner& operator=(const VapidSigner&) = delete;

  // "vapid t=<token>, k=<public key>" for a message to `endpoint`. Fails when
  // the endpoint has no usable origin or signing fails.
  Result<std::string> authorization(std::string_view endpoint);

 private:
  struct CachedToken {
    std::string header;
    std::chrono::system_clock::time_point madeAt;
  };

  VapidSigner(std::string subjectJson, std::string publicKeyText, p256::Key key, NowFunction clock);
  Result<std::string> makeHeader(const std::string& audience, std::chrono::system_clock::time_point now) const;
  void remember(const std::string& audience, CachedToken token);

  const std::string subjectJson_;  // the "sub" claim, already a JSON string
  const std::string publicKeyText_;
  const p256::Key key_;
  const NowFunction clock_;

  std::mutex mutex_;
  std::unordered_map<std::string, CachedToken> cache_;  // by audience; guarded by mutex_
};

}  // namespace sunup::push
