/*
 * Drives handleRegistrationRequest through registering, updating and deleting web push
 * subscriptions, and checks the answer, the stored rows, the location index and the log. Requests
 * are built by hand and go to a registry on the fixture's database; some tests replace that
 * registry to change its options. Tables cover routing, id forms and refused bodies. The later
 * tests cover the rate gate, the cap on registrations and a database that fails underneath the
 * registry.
 */
#include "http/site/registration_api.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "support/registry_fixture.h"

namespace sunup::http {
namespace {

using sunup::testing::kAuth;
using sunup::testing::kP256dh;

// The locations argument is pasted in as raw JSON after the subscription object, so it must bring
// its own leading comma, as in ,"locations":["london"], or be empty. That lets tests pass wrong
// types and unknown members.
std::string subscriptionBody(const std::string& locations) {
  return std::string(R"({"subscription":{"endpoint":"https://push.example/send/1","expirationTime":null,)") +
         R"("keys":{"p256dh":")" + kP256dh + R"(","auth":")" + kAuth + R"("}})" + locations + "}";
}

class RegistrationAPITest : public sunup::testing::RegistryFixture {
 protected:
  // Passes no gate, so requests made this way are not held to a rate.
  Response call(std::string method, std::string path, std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.target = r.path;
    r.body = std::move(body);
    return handleRegistrationRequest(*registry, r);
  }

  // A POST of a valid body from `peer`, through `gate`.
  Response postFrom(RegistrationGate& gate, std::string peer, std::optional<std::string> forwarded = std::nullopt) {
    Request r;
    r.method = "POST";
    r.path = r.target = "/registrations";
    r.body = subscriptionBody(R"(,"locations":["london"])");
    r.peer = std::move(peer);
    if (forwarded) r.headers["x-forwarded-for"] = *forwarded;
    return handleRegistrationRequest(*registry, r, &gate);
  }

  // Registers through the API and returns the new id.
  std::string registered(const std::string& locations) {
    // An expectation, not an assertion, because gtest's fatal assertions only work in functions
    // that return void. After a failure the caller carries on with whatever the body yields.
    Response r = call("POST", "/registrations", subscriptionBody(locations));
    EXPECT_EQ(r.status, 200) << locations;
    return nlohmann::json::parse(r.body()).value("id", "");
  }

  // Searches all lines logged so far for a substring, so a false result speaks for the whole test
  // up to that point, not only the last request.
  bool loggedLine(const std::string& text) {
    for (const auto& line : logged())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(RegistrationAPITest, MethodAndPathTable) {
  std::string id = registered(R"(,"locations":["london"])");
  // A well-formed id that was never registered, to tell "no such registration" apart from "not an
  // id". Both are 404.
  std::string unknown = "0190a000-0000-7000-8000-000000000000";
  // Methods are case-sensitive, so "post" and "delete" are 405. A missing or malformed id under
  // PATCH or DELETE is 404, while a bad body for an existing id is 400. The two 413 bodies are
  // valid JSON followed by 64 KiB of spaces, so only their size can be the reason.
  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"GET", "/registrations", "", 405},
      {"HEAD", "/registrations", "", 405},
      {"PUT", "/registrations", subscriptionBody(""), 405},
      {"OPTIONS", "/registrations/" + id, "", 405},
      {"post", "/registrations", subscriptionBody(""), 405},
      {"POST", "/registrations/", subscriptionBody(""), 405},
      {"POST", "/registrations/" + id, subscriptionBody(""), 405},
      {"POST", "/registrationsX", subscriptionBody(""), 405},
      {"PATCH", "/registrations", subscriptionBody(""), 405},
      {"DELETE", "/registrations", "", 405},
      {"patch", "/registrations/" + id, subscriptionBody(""), 405},
      {"delete", "/registrations/" + id, "", 405},
      {"PATCH", "/registrations/", subscriptionBody(""), 404},
      {"DELETE", "/registrations/", "", 404},
      {"DELETE", "/registrations//" + id, "", 404},
      {"PATCH", "/registrations/not-an-id", subscriptionBody(""), 404},
      {"PATCH", "/registrations/" + unknown, subscriptionBody(""), 404},
      {"DELETE", "/registrations/" + unknown, "", 404},
      {"POST", "/registrations", "", 400},
      {"POST", "/registrations", "null", 400},
      {"POST", "/registrations", "{}", 400},
      {"POST", "/registrations", "{\"subscription\":", 400},
      {"POST", "/registrations", "[]", 400},
      {"POST", "/registrations", subscriptionBody(R"(,"locations":"london")"), 400},
      {"POST", "/registrations", subscriptionBody(R"(,"locations":["atlantis"])"), 400},
      {"PATCH", "/registrations/" + id, "", 400},
      {"PATCH", "/registrations/" + id, "null", 400},
      {"PATCH", "/registrations/" + id, R"({"locations":["paris"]})", 400},
      {"PATCH", "/registrations/" + id, subscriptionBody(R"(,"locations":["atlantis"])"), 400},
      {"POST", "/registrations", subscriptionBody("") + std::string(64 * 1024, ' '), 413},
      {"PATCH", "/registrations/" + id, subscriptionBody("") + std::string(64 * 1024, ' '), 413},
  };
  for (const auto& c : cases) {
    Response r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 60);
    // A refused body is answered with the reason, other failures with nothing.
    if (c.status == 400) {
      EXPECT_TRUE(r.body().size() > 1 && r.body().ends_with("\n")) << r.body();
    } else {
      EXPECT_EQ(r.body(), "") << c.method << " " << c.path;
    }
    EXPECT_FALSE(r.contentType.has_value());
  }
  // Nothing above changed the one registration.
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.at(id).locations, "london");
  EXPECT_EQ(indexed("london"), std::vector<std::string>{id});
  // Refused requests are the client's doing and must not appear as errors in the log.
  EXPECT_FALSE(loggedLine("ERROR"));
}

// Duplicates are dropped with the first order kept. An empty list is answered as [], while null
// and a missing member are both answered as null. The last row shows that member names match
// whatever their case, and that removeLocations and unknown members are ignored when registering.
TEST_F(RegistrationAPITest, RegisterAnswersTheRegistration) {
  struct Case {
    std::string locations, answerLocations;
  } cases[] = {
      {R"(,"locations":["london","london","paris"])", R"(["london","paris"])"},
      {R"(,"locations":[])", "[]"},
      {R"(,"locations":null)", "null"},
      {"", "null"},
      {R"(,"Locations":["sf"],"removeLocations":["sf"],"extra":{"x":[1,2]})", R"(["sf"])"},
  };
  for (const auto& c : cases) {
    Response r = call("POST", "/registrations", subscriptionBody(c.locations));
    ASSERT_EQ(r.status, 200) << c.locations;
    EXPECT_FALSE(r.contentType.has_value());
    std::string body(r.body());
    ASSERT_EQ(body.rfind("{\"id\":\"", 0), 0u) << body;
    // The opening {"id":" is 7 characters and a UUID in its usual form is 36.
    std::string id = body.substr(7, 36);
    EXPECT_EQ(body, "{\"id\":\"" + id + "\",\"locations\":" + c.answerLocations + "}\n");
    EXPECT_TRUE(rows().contains(id));
    EXPECT_TRUE(loggedLine("INFO new web push registration id=" + id)) << id;
  }
}

// The rows depend on each other, as each one changes what the last one left: london, then london
// and paris, paris, paris and nyc, nyc, and finally nyc and sf. Ids are accepted in upper case, in
// braces, as a URN and without hyphens. A longer first path segment and further segments after the
// id do not matter either.
TEST_F(RegistrationAPITest, UpdateAndDeleteAcceptEveryIdForm) {
  std::string id = registered(R"(,"locations":["london"])");
  std::string upper = id;
  // toupper is undefined for negative values, which a plain char can have, hence the cast to
  // unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string bare = id;
  std::erase(bare, '-');
  struct Case {
    std::string path, locations, answer;
  } cases[] = {
      {"/registrations/" + upper, R"(,"locations":["paris"])", R"(["london","paris"])"},
      {"/registrations/{" + id + "}", R"(,"removeLocations":["london"])", R"(["paris"])"},
      {"/registrations/URN:UUID:" + upper, R"(,"locations":["nyc"])", R"(["paris","nyc"])"},
      {"/registrationsXYZ/" + bare, R"(,"removeLocations":["paris"])", R"(["nyc"])"},
      {"/registrations/" + id + "/further/segments", R"(,"locations":["sf"])", R"(["nyc","sf"])"},
  };
  for (const auto& c : cases) {
    Response r = call("PATCH", c.path, subscriptionBody(c.locations));
    ASSERT_EQ(r.status, 200) << c.path;
    // Whichever form the path used, the answer gives the id as it was first issued.
    EXPECT_EQ(r.body(), "{\"id\":\"" + id + "\",\"locations\":" + c.answer + "}\n") << c.path;
  }
  EXPECT_EQ(rows().at(id).locations, "nyc,sf");
  EXPECT_TRUE(loggedLine("INFO web push registration updated id=" + id + " locations=london,paris"));
  EXPECT_TRUE(loggedLine("INFO web push registration updated id=" + id + " locations=nyc,sf"));

  Response removeAll = call("PATCH", "/registrations/" + id, subscriptionBody(R"(,"removeLocations":["nyc","sf"])"));
  EXPECT_EQ(removeAll.body(), "{\"id\":\"" + id + "\",\"locations\":[]}\n");
  // An empty list is logged as a quoted empty string, so the field keeps a visible value.
  EXPECT_TRUE(loggedLine("INFO web push registration updated id=" + id + " locations=\"\""));

  Response deleted = call("DELETE", "/registrations/{" + upper + "}");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body(), "");
  EXPECT_TRUE(loggedLine("INFO web push registration deleted id=" + id));
  // Deleting is not idempotent in its status: the first call is 204, and the same id is 404
  // afterwards, for PATCH as well.
  EXPECT_EQ(call("DELETE", "/registrations/" + id).status, 404);
  EXPECT_EQ(call("PATCH", "/registrations/" + id, subscriptionBody("")).status, 404);
  EXPECT_TRUE(rows().empty());
}

// The endpoint is written by the JSON library, so special characters in it are escaped properly.
// The auth is pasted in as it is.
std::string subscriptionWith(const std::string& endpoint, const std::string& auth = kAuth) {
  return R"({"subscription":{"endpoint":)" + nlohmann::json(endpoint).dump() + R"(,"keys":{"p256dh":")" + kP256dh +
         R"(","auth":")" + auth + R"("}},"locations":["london"]})";
}

// Each of these would be stored and then fail every day without being
// removed, since no push service can ever answer.
TEST_F(RegistrationAPITest, RefusesWhatCanNeverBeSentTo) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"loopback", subscriptionWith("https://127.0.0.1/p")},
      {"loopback, whole number", subscriptionWith("https://2130706433/p")},
      {"loopback, hexadecimal", subscriptionWith("https://0x7f.0.0.1/p")},
      {"loopback, octal", subscriptionWith("https://0177.0.0.01/p")},
      {"loopback, short form", subscriptionWith("https://127.1/p")},
      {"private", subscriptionWith("https://10.0.0.8/p")},
      {"private, short", subscriptionWith("https://192.168.257/p")},
      {"link-local", subscriptionWith("https://169.254.169.254/latest")},
      {"unspecified", subscriptionWith("https://0.0.0.0/p")},
      {"ipv6 loopback", subscriptionWith("https://[::1]/p")},
      {"ipv6 unique local", subscriptionWith("https://[fd00::1]:8443/p")},
      {"ipv6 link-local", subscriptionWith("https://[fe80::1%25eth0]/p")},
      {"ipv4-mapped", subscriptionWith("https://[::ffff:127.0.0.1]/p")},
      {"ipv4-mapped, hex", subscriptionWith("https://[::ffff:7f00:1]/p")},
      {"localhost", subscriptionWith("https://localhost/p")},
      {"localhost, dotted", subscriptionWith("https://LocalHost./p")},
      {"under localhost", subscriptionWith("https://push.localhost/p")},
      {"userinfo", subscriptionWith("https://a@127.0.0.1/p")},
      {"userinfo, public", subscriptionWith("https://user:pw@push.example/p")},
      {"non-ascii host", subscriptionWith("https://push.ex\u00e4mple.net/p")},
      {"non-ascii path", subscriptionWith("https://push.example/\u00e4")},
      {"escaped non-ascii host", R"({"subscription":{"endpoint":"https://push.ex\u00e4mple.net/p","keys":{"p256dh":")" +
                                     std::string(kP256dh) + R"(","auth":")" + kAuth + R"("}}})"},
      {"plain http", subscriptionWith("http://push.example/p")},
      {"auth of 15 bytes", subscriptionWith("https://push.example/p", "BTBZMqHH6r4Tts7J_aSI")},
      {"auth of 17 bytes", subscriptionWith("https://push.example/p", "BTBZMqHH6r4Tts7J_aSIgggg")},
      {"bytes after the value", subscriptionWith("https://push.example/p") + " {}"},
      {"invalid utf-8", subscriptionWith("https://push.example/p") + "\xff"},
      {"invalid utf-8 in a key", R"({"subscription":{"endpoint":"https://push.example/p","keys":{"p256dh":")" +
                                     std::string(kP256dh) + R"(","auth":")" + kAuth + "\"}},\"loc\xc3\x28\":[]}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("POST", "/registrations", c.body).status, 400) << c.name;
  }
  // Checked once after the whole table: a refusal must leave neither a row nor an index entry
  // behind.
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(indexed("london").empty());
  // The same endpoints are fine where private endpoints are allowed.
  registry = std::make_unique<push::Registry>(db, locations, push::Registry::Options{{true, {}}});
  // With private endpoints allowed, plain http to a loopback address is accepted too.
  EXPECT_EQ(call("POST", "/registrations", subscriptionWith("http://127.0.0.1:8080/p")).status, 200);
  EXPECT_EQ(call("POST", "/registrations", subscriptionWith("https://[::1]/p")).status, 200);
  // User information in the URL is refused under either setting, so allowing private endpoints
  // does not lift that rule.
  EXPECT_EQ(call("POST", "/registrations", subscriptionWith("https://a@127.0.0.1/p")).status, 400);
  EXPECT_EQ(rows().size(), 2u);
}

// Why a body was refused goes to the log, naming the fault, never the
// subscriber's endpoint path or keys.
TEST_F(RegistrationAPITest, RefusalsAreLoggedWithoutSecrets) {
  // The first case cuts the body at 60 characters. The path starts after 50, so the input ends in
  // "s3cr3t-tok": the parser has already read the secret when it fails, and its error must not
  // quote it.
  const std::string secretPath = "https://push.example/s3cr3t-token";
  struct Case {
    const char* name;
    std::string body;
    const char* reason;
  } cases[] = {
      {"cut short", subscriptionWith(secretPath).substr(0, 60), "invalid JSON"},
      {"short auth", subscriptionWith(secretPath, "BTBZMqHH6r4Tts7J_aSI"), "auth is not a 16-byte secret"},
      {"unknown location",
       R"({"subscription":{"endpoint":")" + secretPath + R"(","keys":{"p256dh":")" + kP256dh + R"(","auth":")" +
           kAuth + R"("}},"locations":["atlantis"]})",
       "unknown location"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Clears earlier cases' lines so that exactly one is expected below. The block ends the lock
      // before the request writes its own line.
      std::lock_guard lock(logMutex);
      logLines.clear();
    }
    EXPECT_EQ(call("POST", "/registrations", c.body).status, 400);
    auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("INFO refused web push registration error="), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    // Only the first 20 characters of the key are searched for, so a shortened copy in the log
    // would be caught as well.
    for (const std::string& secret : {std::string("s3cr3t"), std::string(kP256dh).substr(0, 20), std::string(kAuth)})
      EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
  }
}

TEST_F(RegistrationAPITest, AnEndpointOutsideTheAllowedServicesIsRefusedWithTheReason) {
  registry = std::make_unique<push::Registry>(
      db, locations, push::Registry::Options{{false, push::HostAllowlist::browserPushServices()}});
  Response refused = call("POST", "/registrations", subscriptionWith("https://push.example/s3cr3t"));
  EXPECT_EQ(refused.status, 400);
  // The host may be named to the client, but the path after it is left out.
  EXPECT_EQ(refused.body(), "push endpoint host push.example is not one of the allowed push services\n");
  // %6d decodes to "m", which would make this the allowed host fcm.googleapis.com. The escape
  // itself is the reason for refusal, so the host is never compared in decoded form.
  Response escaped = call("POST", "/registrations", subscriptionWith("https://fcm.googleapis.co%6d/s3cr3t"));
  EXPECT_EQ(escaped.status, 400);
  EXPECT_EQ(escaped.body(), "push endpoint host has a %-escape\n");
  EXPECT_EQ(call("POST", "/registrations", subscriptionWith("https://fcm.googleapis.com/fcm/send/x")).status, 200);
  // Only the endpoint on an allowed service was stored.
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(RegistrationAPITest, EachClientRegistersAtItsRate) {
  // One a thousand seconds: no token comes back while the test runs.
  RegistrationGate gate({{2, 0.001, 1000}, TrustedProxies::parse("127.0.0.1").value()});
  // The bucket holds two tokens, so the first two requests pass and the third is held back. At
  // 0.001 tokens a second the next one is 1000 seconds away, which is the Retry-After value below.
  EXPECT_EQ(postFrom(gate, "203.0.113.9").status, 200);
  EXPECT_EQ(postFrom(gate, "203.0.113.9").status, 200);
  Response held = postFrom(gate, "203.0.113.9");
  EXPECT_EQ(held.status, 429);
  ASSERT_EQ(held.headers.size(), 1u);
  EXPECT_EQ(held.headers[0], (std::pair<std::string, std::string>{"Retry-After", "1000"}));
  EXPECT_EQ(held.body(), "");
  // Claims of an untrusted peer change nothing; another peer has its own bucket.
  EXPECT_EQ(postFrom(gate, "203.0.113.9", "198.51.100.7").status, 429);
  EXPECT_EQ(postFrom(gate, "203.0.113.10").status, 200);
  // Behind the trusted proxy, each forwarded client counts apart.
  for (const char* client : {"198.51.100.1", "198.51.100.2"}) {
    EXPECT_EQ(postFrom(gate, "127.0.0.1", client).status, 200) << client;
    // The address on the left is the client's own claim. If it counted, this request would draw on
    // another bucket and the third one below would pass instead of being 429.
    EXPECT_EQ(postFrom(gate, "127.0.0.1", std::string("6.6.6.6, ") + client).status, 200) << client;
    EXPECT_EQ(postFrom(gate, "127.0.0.1", client).status, 429) << client;
  }
  // Two from the first peer, one from the second, and two from each of the two clients behind the
  // proxy; the requests answered 429 stored nothing.
  EXPECT_EQ(rows().size(), 7u);

  // A held-back client can still change and delete its registrations.
  std::string id = nlohmann::json::parse(postFrom(gate, "203.0.113.11").body()).value("id", "");
  ASSERT_FALSE(id.empty());
  // Uses up this peer's second token, and the 429 after it proves the bucket is empty before the
  // updates begin.
  EXPECT_EQ(postFrom(gate, "203.0.113.11").status, 200);
  EXPECT_EQ(postFrom(gate, "203.0.113.11").status, 429);
  // Far more requests than the bucket would allow, all from the held-back peer. Paris is removed
  // on even turns and added on odd ones, so both kinds of update are covered.
  for (int i = 0; i < 50; ++i) {
    Request patch;
    patch.method = "PATCH";
    patch.path = patch.target = "/registrations/" + id;
    patch.body = subscriptionBody(i % 2 ? R"(,"locations":["paris"])" : R"(,"removeLocations":["paris"])");
    patch.peer = "203.0.113.11";
    ASSERT_EQ(handleRegistrationRequest(*registry, patch, &gate).status, 200) << i;
  }
  Request del;
  del.method = "DELETE";
  del.path = del.target = "/registrations/" + id;
  del.peer = "203.0.113.11";
  // Deleting passes the same empty bucket: only new registrations cost a token.
  EXPECT_EQ(handleRegistrationRequest(*registry, del, &gate).status, 204);
}

TEST_F(RegistrationAPITest, PastTheCapNewRegistrationsAre503) {
  // The last option, 2, is the most registrations the registry will hold.
  registry = std::make_unique<push::Registry>(db, locations, push::Registry::Options{{false, {}}, 2});
  std::string id = registered(R"(,"locations":["london"])");
  // A registration without locations is stored like any other and takes the second place.
  registered("");
  Response full = call("POST", "/registrations", subscriptionBody(""));
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body(), "");
  // Updating adds no row, so it works at the cap. The deletion that follows frees one place, and
  // the next registration takes it, which brings the count back to 2.
  EXPECT_EQ(call("PATCH", "/registrations/" + id, subscriptionBody(R"(,"locations":["paris"])")).status, 200);
  EXPECT_EQ(call("DELETE", "/registrations/" + id).status, 204);
  EXPECT_EQ(call("POST", "/registrations", subscriptionBody("")).status, 200);
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(RegistrationAPITest, StoreFailures) {
  // Registered while the table still exists, so the failures below are about a real id and not
  // about one that was never there.
  std::string id = registered("");
  sqlite3* raw = nullptr;
  // A second connection to the same database file drops the table behind the registry's back, so
  // its later statements fail inside SQLite.
  ASSERT_EQ(sqlite3_open(dir.file("data.sqlite").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE subscriptions;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);

  EXPECT_EQ(call("POST", "/registrations", subscriptionBody("")).status, 500);
  EXPECT_TRUE(
      loggedLine("ERROR web push subscription registration failed "
                 "error=\"unable to insert into subscriptions table: no such table: subscriptions\""));
  // An existing id must give 500 here, not 404: a store that cannot answer is not the same as a
  // registration that is gone.
  EXPECT_EQ(call("PATCH", "/registrations/" + id, subscriptionBody("")).status, 500);
  EXPECT_EQ(call("DELETE", "/registrations/" + id).status, 500);
  // The success lines may only be written once the store has confirmed the change.
  EXPECT_FALSE(loggedLine("updated"));
  EXPECT_FALSE(loggedLine("deleted"));
}

}  // namespace
}  // namespace sunup::http
