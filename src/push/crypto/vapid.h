#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/error.h"
#include "push/crypto/p256_key.h"
#include "push/crypto/vapid_keys.h"

namespace sunup::push {

// Makes the VAPID Authorization header values (RFC 8292) of one application
// server key pair. A token is made per push service origin and reused for an
// hour; it stays valid for twelve hours after it was made, so a reused one
// always has at least eleven left.
//
// Thread-safe: any number of send threads may share one signer.
class VAPIDSigner {
 public:
  static constexpr std::chrono::hours kTokenLifetime{12};
  static constexpr std::chrono::hours kTokenReuse{1};
  // Origins come from browsers' subscriptions, so the cache is bounded.
  static constexpr std::size_t kMaxCachedAudiences = 256;

  // Signs with `keys` (parsed once, at start). "sub" is `subject`, with
  // "mailto:" put in front unless it begins with "mailto:" or "https:" in
  // any letter case. `clock` defaults to the system clock. Fails when no
  // key pair is given.
  static Result<std::unique_ptr<VAPIDSigner>> create(std::string_view subject,
                                                     std::shared_ptr<const VAPIDKeyPair> keys, NowFunction clock = {});

  VAPIDSigner(const VAPIDSigner&) = delete;
  VAPIDSigner& operator=(const VAPIDSigner&) = delete;

  // "vapid t=<token>, k=<public key>" for a message to a push service whose
  // origin is `audience` ("https://push.example.net"), as the one parse of
  // the endpoint gave it. Fails for an empty audience or when signing fails.
  Result<std::string> authorization(std::string_view audience) EXCLUDES(mutex_);

 private:
  struct CachedToken {
    std::string header;
    std::chrono::system_clock::time_point madeAt;
  };

  VAPIDSigner(std::string subjectJSON, std::shared_ptr<const VAPIDKeyPair> keys, NowFunction clock);
  Result<std::string> makeHeader(const std::string& audience, std::chrono::system_clock::time_point now) const;
  void remember(const std::string& audience, CachedToken token) REQUIRES(mutex_);

  const std::string subjectJSON_;  // the "sub" claim, already a JSON string
  const std::shared_ptr<const VAPIDKeyPair> keys_;
  const NowFunction clock_;

  // Every message reads the cache; one an hour per origin writes it.
  SharedMutex mutex_;
  std::unordered_map<std::string, CachedToken> cache_ GUARDED_BY(mutex_);  // by audience
};

}  // namespace sunup::push
