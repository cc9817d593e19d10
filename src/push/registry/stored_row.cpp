/*
 * Turns the texts of a stored row back into values: locations are cut at each comma, and a
 * subscription goes through the cheap plain reader first and the full JSON reader only when that
 * declines, with both routes meeting at the same key decoding.
 */
#include "push/registry/stored_row.h"

#include <utility>

#include "push/registry/subscription_check.h"
#include "push/registry/subscription_json.h"

namespace sunup::push {

std::vector<std::string> splitLocations(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

Result<StoredSubscription> readStoredSubscription(std::string_view json) {
  StoredSubscription stored;
  SubscriptionTexts texts;
  if (auto plain = readPlainSubscription(json)) {
    texts = *plain;
  } else {
    auto sub = readPushSubscription(json);
    if (!sub) return fail(sub.error());
    stored.owned = std::move(*sub);
    // These views point into stored.owned and serve only until the keys are decoded; moving stored
    // can move a short string's bytes, so none of them is kept.
    texts = {stored.owned->endpoint, stored.owned->auth, stored.owned->p256dh};
  }
  auto keys = decodeSubscriberKeys(texts.auth, texts.p256dh);
  if (!keys) return fail(keys.error());
  if (!stored.owned) stored.plainEndpoint = texts.endpoint;
  stored.keys = *keys;
  return stored;
}

}  // namespace sunup::push
