/*
 * Translates between JSON text and the push types. Reading has two routes: a small cursor that
 * builds no tree and gives up on whatever it does not recognise, and a full parse from which
 * members are picked by name. The full route treats a missing member like null and reports a wrong
 * type as an error, but does not judge the contents. A refusal by the cursor is no verdict on the
 * text, only a sign that the full route has to read it.
 */
#include "push/registry/subscription_json.h"

#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/utf8.h"
#include "push/registry/uuid7.h"

namespace sunup::push {
namespace {

using JSON = nlohmann::json;

// The member named `key`, or nullptr when there is none. Of several keys that
// differ from it only in case, the last in byte order wins.
const JSON* member(const JSON& object, const std::string& key) {
  // An exact match wins outright. Without one, a search for "keys" among "KEYS" and "Keys" gives
  // "Keys", as 'E' sorts before 'e'.
  if (auto it = object.find(key); it != object.end()) return &*it;
  const JSON* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (ascii::equalsIgnoringCase(it.key(), key)) found = &it.value();
  return found;
}

std::unexpected<Error> wrongType(const std::string& what, const JSON& value, const char* want) {
  std::string type = value.type_name();
  // Gives "a number" but "an array" or "an object".
  const char* article = std::string_view("aeiou").find(type.front()) == std::string_view::npos ? "a " : "an ";
  return fail(what + " is " + article + type + ", not " + want);
}

Result<void> readText(const JSON& object, const std::string& key, std::string& out) {
  const JSON* v = member(object, key);
  // out keeps what it held, so a missing text stays the empty string that PushSubscription began
  // with.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return wrongType('"' + key + '"', *v, "a string");
  out = v->get<std::string>();
  return {};
}

Result<std::optional<std::vector<std::string>>> readList(const JSON& object, const std::string& key) {
  const JSON* v = member(object, key);
  // Absent is kept apart from an empty list: null gives nullopt, [] gives a list without entries.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_array()) return wrongType('"' + key + '"', *v, "a list");
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const JSON& entry : *v) {
    if (entry.is_null()) {
      // A null entry becomes an empty string, so the list keeps its length and order.
      list.emplace_back();
    } else if (entry.is_string()) {
      list.push_back(entry.get<std::string>());
    } else {
      return wrongType("an entry of \"" + key + '"', entry, "a string");
    }
  }
  return list;
}

Result<PushSubscription> subscriptionFrom(const JSON& value) {
  PushSubscription sub;
  // Only readPushSubscription can get here with null; readSubscriptionUpdate filters it out first
  // and leaves the subscription absent.
  if (value.is_null()) return sub;
  if (!value.is_object()) return wrongType("the subscription", value, "an object");
  if (auto r = readText(value, "endpoint", sub.endpoint); !r) return fail(r.error());
  const JSON* keys = member(value, "keys");
  if (keys == nullptr || keys->is_null()) return sub;
  if (!keys->is_object()) return wrongType("\"keys\"", *keys, "an object");
  if (auto r = readText(*keys, "auth", sub.auth); !r) return fail(r.error());
  if (auto r = readText(*keys, "p256dh", sub.p256dh); !r) return fail(r.error());
  return sub;
}

// A cursor over the plain form; every step fails on anything else.
struct PlainReader {
  std::string_view text;
  std::size_t at = 0;

  // Moves on only when the character matches, so a caller can try one character and then another
  // at the same place.
  bool take(char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  }
  std::optional<std::string_view> string() {
    if (!take('"')) return std::nullopt;
    const std::size_t start = at;
    for (; at < text.size(); ++at) {
      const auto c = static_cast<unsigned char>(text[at]);
      // The view leaves out both quotes while the cursor steps past the closing one: for "ab" at
      // 0, start is 1, the quote is found at 3, the view has 2 characters and at becomes 4.
      if (c == '"') return text.substr(start, at++ - start);
      // The result is a view of the raw text, so an escape could not be resolved in it; such a
      // string is left to the full reader, as are control characters and bytes above 0x7e.
      if (c == '\\' || c < 0x20 || c > 0x7e) return std::nullopt;
    }
    return std::nullopt;
  }
  // {"name":value,...}: `member` reads the value of each name.
  template <class F>
  bool object(F&& member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    // After a comma another name must follow, so a trailing comma as in {"auth":"x",} fails at
    // string().
    do {
      auto name = string();
      if (!name || !take(':') || !member(*name)) return false;
    } while (take(','));
    return take('}');
  }
  // The value of a member that may appear once.
  bool once(std::optional<std::string_view>& slot) {
    // A repeated name ends the plain route rather than letting either value win here.
    if (slot) return false;
    slot = string();
    return slot.has_value();
  }
};

}  // namespace

std::optional<SubscriptionTexts> readPlainSubscription(std::string_view text) {
  PlainReader in{text};
  std::optional<std::string_view> endpoint, auth, p256dh;
  bool keysSeen = false;
  auto keyMember = [&](std::string_view name) {
    if (name == "auth") return in.once(auth);
    if (name == "p256dh") return in.once(p256dh);
    // An unknown name is refused here, whereas the full reader passes over members it does not
    // look up.
    return false;
  };
  bool read = in.object([&](std::string_view name) {
    if (name == "endpoint") return in.once(endpoint);
    // once() guards only the string slots, so a second "keys" object needs this flag of its own.
    if (name != "keys" || keysSeen) return false;
    keysSeen = true;
    return in.object(keyMember);
  });
  // The whole text must be used up: even a newline after the last brace sends it to the full
  // reader.
  if (!read || in.at != text.size()) return std::nullopt;
  // Missing members come out empty, just as the full reader leaves them. The views point into
  // text, which must outlive them.
  return SubscriptionTexts{endpoint.value_or(""), auth.value_or(""), p256dh.value_or("")};
}

Result<PushSubscription> readPushSubscription(std::string_view text) {
  auto value = json::readDocument(text);
  if (!value) return fail(value.error());
  return subscriptionFrom(*value);
}

Result<SubscriptionUpdate> readSubscriptionUpdate(std::string_view body) {
  // Nothing is repaired: a replaced byte could change an endpoint's host.
  if (!utf8::isValid(body)) return fail("the request is not valid UTF-8");
  auto parsed = json::readDocument(body);
  if (!parsed) return fail(parsed.error());
  const JSON& value = *parsed;
  SubscriptionUpdate update;
  if (value.is_null()) return update;
  if (!value.is_object()) return wrongType("the request", value, "an object");
  // A null subscription stays absent, while {} gives one that is present with three empty texts.
  if (const JSON* s = member(value, "subscription"); s != nullptr && !s->is_null()) {
    auto sub = subscriptionFrom(*s);
    if (!sub) return fail(sub.error());
    update.subscription = std::move(*sub);
  }
  auto locations = readList(value, "locations");
  if (!locations) return fail(locations.error());
  update.locations = std::move(*locations);
  auto remove = readList(value, "removeLocations");
  if (!remove) return fail(remove.error());
  update.removeLocations = std::move(*remove);
  return update;
}

// Written without spaces and in a fixed order; as long as the texts come out as printable ASCII
// without backslashes, readPlainSubscription can read the result.
std::string pushSubscriptionJSON(const PushSubscription& sub) {
  std::string out = "{\"endpoint\":";
  json::appendString(out, sub.endpoint);
  out += ",\"keys\":{\"auth\":";
  json::appendString(out, sub.auth);
  out += ",\"p256dh\":";
  json::appendString(out, sub.p256dh);
  out += "}}";
  return out;
}

// Gives the id and locations only; the endpoint and keys are left out. A registration made without
// a list shows null, one with an empty list [].
std::string registeredSubscriptionJSON(const RegisteredSubscription& reg) {
  std::string out = "{\"id\":\"" + registrationIdText(reg.id()) + "\",\"locations\":";
  const LocationList& locations = reg.locations();
  if (!locations) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < locations->size(); ++i) {
      if (i > 0) out += ',';
      json::appendString(out, (*locations)[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace sunup::push
