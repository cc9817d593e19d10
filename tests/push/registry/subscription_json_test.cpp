/*
 * Pins down the JSON that push subscriptions and registrations are written as, and what the
 * readers accept back. Writer tests compare exact text, so key order, escapes and null against
 * empty lists are all part of the contract. Reader tests run tables of inputs, each row holding
 * the text, whether it must be read and the values expected. The plain reader is also held against
 * the full one: whatever it accepts must give the same three fields. The tests share no state and
 * can run in any order.
 */
#include "push/registry/subscription_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "push/registry/uuid7.h"
#include "support/registry_fixture.h"

namespace sunup::push {
namespace {

using List = std::vector<std::string>;

TEST(SubscriptionJSONTest, WritesTheSubscriptionForm) {
  // The endpoint carries angle brackets, an ampersand and quotes, auth holds one backslash and
  // p256dh a real newline, so each kind of escape shows up in the output.
  PushSubscription sub{"https://push.example/<a>&b?\"q\"", "au\\th", "p\n256"};
  std::string text = pushSubscriptionJSON(sub);
  EXPECT_EQ(
      text,
      R"({"endpoint":"https://push.example/\u003ca\u003e\u0026b?\"q\"","keys":{"auth":"au\\th","p256dh":"p\n256"}})");
  // Parsing the text with an independent reader shows that the escapes change only the spelling:
  // the original strings come back.
  auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["endpoint"], sub.endpoint);
  EXPECT_EQ(parsed["keys"]["auth"], sub.auth);
  EXPECT_EQ(parsed["keys"]["p256dh"], sub.p256dh);
  // Empty fields are still written, so the shape stays the same whatever is set.
  EXPECT_EQ(pushSubscriptionJSON({}), R"({"endpoint":"","keys":{"auth":"","p256dh":""}})");
}

TEST(SubscriptionJSONTest, WritesTheRegistrationAnswer) {
  // Given in upper case, the id is expected in lower case in every answer below: parsing ignores
  // case and writing settles on one form.
  const auto id = parseRegistrationId("017F22E2-79B0-7CC3-98C4-DC0C0C07398F").value();
  auto answer = [&](LocationList list) {
    return registeredSubscriptionJSON(*testing::validRegistration("https://push.example/1", std::move(list), id));
  };
  // No list and an empty list are different answers: nullopt gives null, an empty list gives [].
  EXPECT_EQ(answer(std::nullopt), R"({"id":"017f22e2-79b0-7cc3-98c4-dc0c0c07398f","locations":null})");
  EXPECT_EQ(answer(List{}), R"({"id":"017f22e2-79b0-7cc3-98c4-dc0c0c07398f","locations":[]})");
  EXPECT_EQ(answer(List{"", "paris", "a<b"}),
            R"({"id":"017f22e2-79b0-7cc3-98c4-dc0c0c07398f","locations":["","paris","a\u003cb"]})");
}

// Names match in any case, but the exact spelling wins wherever it stands: "e" is kept both after
// "Endpoint":"x" and before "ENDPOINT":"x". Null counts as absent and leaves the field empty, even
// for the whole document, while another type in a known field is refused. Space around the value
// is fine, a second value is not.
TEST(SubscriptionJSONTest, ReadsStoredSubscriptions) {
  struct Case {
    std::string text;
    bool ok;
    PushSubscription want;
  } cases[] = {
      {R"({"endpoint":"e","expirationTime":null,"keys":{"auth":"a","p256dh":"p"}})", true, {"e", "a", "p"}},
      {R"({"ENDPOINT":"e","Keys":{"AUTH":"a","P256DH":"p"}})", true, {"e", "a", "p"}},
      {R"({"Endpoint":"x","endpoint":"e"})", true, {"e", "", ""}},
      {R"({"endpoint":"e","ENDPOINT":"x"})", true, {"e", "", ""}},
      {R"({"endpoint":"\u003c\u0026"})", true, {"<&", "", ""}},
      {R"({"endpoint":null,"keys":null})", true, {}},
      {R"({"keys":{"auth":null}})", true, {}},
      {"null", true, {}},
      {" {} ", true, {}},
      {R"({"endpoint":1})", false, {}},
      {R"({"endpoint":["e"]})", false, {}},
      {R"({"keys":[]})", false, {}},
      {R"({"keys":"a"})", false, {}},
      {R"({"keys":{"p256dh":true}})", false, {}},
      {"[]", false, {}},
      {"\"e\"", false, {}},
      {"", false, {}},
      {"{not json", false, {}},
      {R"({"endpoint":"e"} {})", false, {}},
  };
  for (const auto& c : cases) {
    auto sub = readPushSubscription(c.text);
    // Stops the test on a mismatch, since the checks below dereference the result.
    ASSERT_EQ(sub.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(sub->endpoint, c.want.endpoint) << c.text;
      EXPECT_EQ(sub->auth, c.want.auth) << c.text;
      EXPECT_EQ(sub->p256dh, c.want.p256dh) << c.text;
    }
  }
  // The message names the field, the type found and the type wanted.
  EXPECT_EQ(readPushSubscription(R"({"endpoint":1})").error().message(), "\"endpoint\" is a number, not a string");
  EXPECT_EQ(readPushSubscription(R"({"keys":[]})").error().message(), "\"keys\" is an array, not an object");
}

// The plain form is read without a JSON tree; whatever it reads, the full
// reader (nlohmann's) must read the same, and it leaves everything else to it.
TEST(SubscriptionJSONTest, PlainFormReadsAsTheFullReaderDoes) {
  struct Case {
    std::string text;
    // False means only that the plain reader declines, not that the text is invalid:
    // {"endpoint":null} is declined here though the full reader takes null. Spaces, escapes,
    // repeated or unknown names, other casing and bytes outside ASCII are all declined; key order
    // is free and fields may be missing.
    bool plain;
  } cases[] = {
      {pushSubscriptionJSON({"https://push.example/send/1", "au", "p2"}), true},
      {R"({"endpoint":"e","keys":{"p256dh":"p","auth":"a"}})", true},
      {R"({"keys":{"auth":"a","p256dh":"p"},"endpoint":"e"})", true},
      {R"({"endpoint":"e"})", true},
      {R"({"keys":{}})", true},
      {R"({})", true},
      {R"({"endpoint":""})", true},
      {R"({ "endpoint":"e"})", false},
      {R"({"endpoint":"e"} )", false},
      {R"({"endpoint":"e\/f"})", false},
      {R"({"endpoint":"\u003c"})", false},
      {R"({"Endpoint":"e"})", false},
      {R"({"endpoint":"e","expirationTime":null})", false},
      {R"({"endpoint":"e","endpoint":"f"})", false},
      {R"({"keys":{"auth":"a"},"keys":{"auth":"b"}})", false},
      {R"({"keys":{"auth":"a","auth":"b"}})", false},
      {R"({"endpoint":null})", false},
      {R"({"keys":{"auth":1}})", false},
      {R"({"keys":{"auth":"a","extra":"x"}})", false},
      {"{\"endpoint\":\"caf\xc3\xa9\"}", false},
      {"{\"endpoint\":\"a\tb\"}", false},
      {"{\"endpoint\":\"a\xff\"}", false},
      {R"({"endpoint":"e")", false},
      {R"({"endpoint":"e",})", false},
      {R"({"endpoint")", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto plain = readPlainSubscription(c.text);
    ASSERT_EQ(plain.has_value(), c.plain) << c.text;
    // A declined text has nothing to compare.
    if (!plain) continue;
    auto full = readPushSubscription(c.text);
    ASSERT_TRUE(full) << c.text;
    EXPECT_EQ(plain->endpoint, full->endpoint) << c.text;
    EXPECT_EQ(plain->auth, full->auth) << c.text;
    EXPECT_EQ(plain->p256dh, full->p256dh) << c.text;
  }
}

// The body must be one value with nothing but whitespace after it: a trailing space, CR, LF and
// tab pass, while garbage or a second object fails the whole read. Unknown members are skipped,
// however deep.
TEST(SubscriptionJSONTest, ReadsRequestBodiesUpToTheFirstValue) {
  const std::string sub = R"({"endpoint":"e","keys":{"auth":"a","p256dh":"p"}})";
  struct Case {
    std::string body;
    bool ok;
    bool hasSub = false;
    // Nullopt stands for a list that is absent or null, which differs from an empty one:
    // "removelocations":[] must give List{}. A null inside a list becomes an empty string, so
    // [null,"x"] reads as "" and "x".
    std::optional<List> locations = std::nullopt, remove = std::nullopt;
  } cases[] = {
      {R"({"subscription":)" + sub + R"(,"locations":["london"],"removeLocations":["paris"]})", true, true,
       List{"london"}, List{"paris"}},
      {R"({"SUBSCRIPTION":)" + sub + R"(,"Locations":["a","b"],"removelocations":[]})", true, true, List{"a", "b"},
       List{}},
      {R"({"subscription":null,"locations":null,"removeLocations":null})", true, false, std::nullopt, std::nullopt},
      {R"({"locations":[null,"x"]})", true, false, List{"", "x"}, std::nullopt},
      {R"({"other":{"deep":[1,2,{"x":null}]}})", true, false, std::nullopt, std::nullopt},
      {"null", true, false, std::nullopt, std::nullopt},
      {"{\"locations\":[\"a\"]} \r\n\t", true, false, List{"a"}, std::nullopt},
      {R"({"locations":["a"]} trailing garbage {)", false},
      {R"({"locations":["a"]}{"locations":["b"]})", false},
      {"{} \x01\xff", false},
      // Read leniently, a bad byte would become U+FFFD and change the text.
      {"{\"locations\":[\"lon\xff" "don\"]}", false},
      {"{\"locations\":[\"\xc0\xafx\"]}", false},  // overlong "/"
      {"{\"locations\":[\"\xed\xa0\x80\"]}", false},  // a surrogate
      {"{\"locations\":[\"caf\xc3\xa9\"]}", true, false, List{"caf\xc3\xa9"}, std::nullopt},
      {"", false, false, std::nullopt, std::nullopt},
      {"   ", false, false, std::nullopt, std::nullopt},
      {R"({"locations":["a"])", false, false, std::nullopt, std::nullopt},
      {R"({"locations":"london"})", false, false, std::nullopt, std::nullopt},
      {R"({"locations":[1]})", false, false, std::nullopt, std::nullopt},
      {R"({"removeLocations":{"a":1}})", false, false, std::nullopt, std::nullopt},
      {R"({"subscription":"x"})", false, false, std::nullopt, std::nullopt},
      {R"({"subscription":{"endpoint":false}})", false, false, std::nullopt, std::nullopt},
      {"[]", false, false, std::nullopt, std::nullopt},
      {"7", false, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto update = readSubscriptionUpdate(c.body);
    ASSERT_EQ(update.has_value(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(update->subscription.has_value(), c.hasSub) << c.body;
    if (c.hasSub) {
      // One field is enough to show the nested object was read, as both rows with a subscription
      // splice in the same text.
      EXPECT_EQ(update->subscription->p256dh, "p") << c.body;
    }
    // Compares the optionals themselves, so an empty list in place of nullopt fails.
    EXPECT_EQ(update->locations, c.locations) << c.body;
    EXPECT_EQ(update->removeLocations, c.remove) << c.body;
  }
}

}  // namespace
}  // namespace sunup::push
