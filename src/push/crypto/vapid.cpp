/*
 * Builds VAPID Authorization header values and keeps recent ones in a map shared by the calling
 * threads. authorization() looks in the map under the shared lock, then again under the exclusive
 * lock, and only then has makeHeader() sign a new token and remember() store it. A failed signing
 * stores nothing, so the next call tries again.
 */
#include "push/crypto/vapid.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "core/ascii.h"
#include "core/base64.h"
#include "core/json_writer.h"

namespace sunup::push {
namespace {

constexpr std::string_view kJwtHeader = R"({"alg":"ES256","typ":"JWT"})";

}  // namespace

Result<std::unique_ptr<VAPIDSigner>> VAPIDSigner::create(std::string_view subject,
                                                         std::shared_ptr<const VAPIDKeyPair> keys, NowFunction clock) {
  if (!keys || !keys->privateKey) return fail("no VAPID key pair");

  std::string sub;
  const bool hasScheme =
      ascii::startsWithIgnoringCase(subject, "mailto:") || ascii::startsWithIgnoringCase(subject, "https:");
  // The text is quoted and escaped once here, and makeHeader() pastes it into the claims
  // unchanged. A subject of "Mailto:x" stays as it is, while "x" becomes "mailto:x".
  json::appendString(sub, hasScheme ? std::string(subject) : "mailto:" + std::string(subject));
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  return std::unique_ptr<VAPIDSigner>(new VAPIDSigner(std::move(sub), std::move(keys), std::move(clock)));
}

VAPIDSigner::VAPIDSigner(std::string subjectJSON, std::shared_ptr<const VAPIDKeyPair> keys, NowFunction clock)
    : subjectJSON_(std::move(subjectJSON)), keys_(std::move(keys)), clock_(std::move(clock)) {}

Result<std::string> VAPIDSigner::authorization(std::string_view audience) {
  if (audience.empty()) return fail("no push service origin for the VAPID token");
  const std::string aud(audience);
  // Read once, so that the freshness test, the expiry and madeAt all refer to the same instant.
  auto now = clock_();

  // A clock that stepped back also makes a new token.
  auto fresh = [&](const CachedToken& t) { return now >= t.madeAt && now - t.madeAt < kTokenReuse; };
  {
    ReaderLock read(mutex_);
    // The header is copied out while the lock is held, since a writer may replace or erase the
    // entry afterwards.
    if (auto it = cache_.find(aud); it != cache_.end() && fresh(it->second)) return it->second.header;
  }
  // Signing happens under the lock: it is rare (once an hour per origin) and
  // short, and it keeps a burst of sends to one origin from signing many
  // tokens at once.
  WriterLock lock(mutex_);
  // No lock was held between the two scopes, so another thread may have stored a token meanwhile.
  if (auto it = cache_.find(aud); it != cache_.end() && fresh(it->second)) return it->second.header;
  auto header = makeHeader(aud, now);
  if (!header) return fail(header.error());
  remember(aud, CachedToken{*header, now});
  return header;
}

Result<std::string> VAPIDSigner::makeHeader(const std::string& audience,
                                            std::chrono::system_clock::time_point now) const {
  // Rounded down to whole seconds: a clock at 1000.7 s gives 1000.7 + 43200 = 44200.7, written as
  // 44200.
  auto exp = std::chrono::floor<std::chrono::seconds>(now + kTokenLifetime).time_since_epoch().count();
  std::string claims = R"({"aud":)";
  json::appendString(claims, audience);
  claims += R"(,"exp":)";
  claims += std::to_string(exp);
  claims += R"(,"sub":)";
  claims += subjectJSON_;
  claims += '}';

  std::string token = base64::encodeRawURL(kJwtHeader);
  token += '.';
  token += base64::encodeRawURL(claims);
  // The signature covers exactly the two encoded parts and the dot between them, so the second dot
  // is added only afterwards.
  auto sig = p256::signEs256(keys_->privateKey.get(), token);
  if (!sig) return fail(sig.error().wrap("failed to sign VAPID token"));
  token += '.';
  token += base64::encodeRawURL(sig->data(), sig->size());
  return "vapid t=" + token + ", k=" + keys_->publicKey;
}

void VAPIDSigner::remember(const std::string& audience, CachedToken token) {
  // Replacing the token of a known origin does not grow the map, so it needs no room.
  if (cache_.size() >= kMaxCachedAudiences && !cache_.contains(audience)) {
    std::erase_if(cache_, [&](const auto& e) {
      return token.madeAt < e.second.madeAt || token.madeAt - e.second.madeAt >= kTokenReuse;
    });
    // Every remaining token is still reusable, so the oldest, which has the least reuse left,
    // gives way.
    if (cache_.size() >= kMaxCachedAudiences)
      cache_.erase(std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
        return a.second.madeAt < b.second.madeAt;
      }));
  }
  cache_.insert_or_assign(audience, std::move(token));
}

}  // namespace sunup::push
