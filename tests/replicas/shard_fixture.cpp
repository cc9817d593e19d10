#include "replicas/shard_fixture.h"

#include <thread>

#include "push/registry/subscription_json.h"
#include "push/registry/uuid7.h"
#include "storage/open_database.h"
#include "support/push_sender_options.h"

namespace sunup::testing {

ShardFixture::~ShardFixture() { ctx->cancel(); }

bool ShardFixture::setUp(PushStandIn::Options standInOptions, bool ownServer) {
  PostgresServer* on = nullptr;
  if (ownServer) {
    auto started = PostgresServer::start();
    // ADD_FAILURE records the failure but does not leave the function, hence the separate return
    // after it.
    if (!started) ADD_FAILURE() << started.error().message();
    if (!started) return false;
    server = std::move(*started);
    on = server.get();
  } else {
    auto shared = PostgresServer::shared();
    if (!shared) ADD_FAILURE() << shared.error().message();
    if (!shared) return false;
    on = *shared;
  }
  auto url = on->createDatabase();
  if (!url) ADD_FAILURE() << url.error().message();
  if (!url) return false;
  serverInUse = on;
  // What follows the last slash: a URL ending in "/t1" gives "t1".
  databaseName = url->substr(url->rfind('/') + 1);
  auto opened = storage::openPostgres(*url);
  if (!opened) ADD_FAILURE() << opened.error().message();
  if (!opened) return false;
  db = *opened;
  coordination = db->coordination();
  if (!coordination) ADD_FAILURE() << "the PostgreSQL store has no coordination";
  if (auto zones = loadTimeZones(locations); !zones) ADD_FAILURE() << zones.error().message();
  standIn = std::make_unique<PushStandIn>(standInOptions);
  // HasFailure is what turns a failed zone load into false, as that step does not return by
  // itself.
  return coordination && standIn->started() && !::testing::Test::HasFailure();
}

Result<std::string> ShardFixture::psql(const std::string& sql) const {
  // Not `server`, which stays null when the shared server is used.
  return serverInUse->psql(databaseName, sql);
}

ShardFixture::TestPushSender ShardFixture::makePushSender(std::size_t maxInFlight) {
  push::PushSender::Options o = pushSenderOptions();
  // Long enough for a loaded machine; a held answer is not what these test.
  o.timeout = std::chrono::seconds(20);
  o.maxInFlight = maxInFlight;
  o.transport.extraTrustFile = standIn->certFile();
  TestPushSender made{nullptr, o.vapidKeys->publicKey};
  made.sender = std::make_unique<push::PushSender>(o);
  return made;
}

std::string ShardFixture::vapidKeyOf(const nlohmann::json& record) {
  const std::string auth = record["headers"].value("authorization", "");
  const auto k = auth.find("k=");
  if (k == std::string::npos) return "";
  // For "vapid t=ab,k=XYZ" k is 11, so the value starts at 13. With no delimiter after it the
  // length is huge and substr stops at the end.
  return auth.substr(k + 2, auth.find_first_of(", ", k) - k - 2);
}

std::vector<TestRegistration> ShardFixture::addRegistrations(std::size_t n, const std::string& city) {
  std::vector<TestRegistration> made;
  std::vector<storage::SubscriptionRow> rows;
  for (std::size_t i = 0; i < n; ++i) {
    const push::PushSubscription sub = standIn->subscribe();
    // Tests take a position in the result as the order of sending, so ids must grow as they are
    // made.
    const std::string id = push::registrationIdText(push::newRegistrationId().value());
    const std::string json = push::pushSubscriptionJSON(sub);
    made.push_back({id, sub.endpoint.substr(sub.endpoint.rfind('/') + 1), json});
    rows.push_back({id, city, json});
  }
  EXPECT_TRUE(db->insertSubscriptions(rows).has_value());
  return made;
}

TestRegistration ShardFixture::addRow(const std::string& subscriptionJSON, const std::string& city) {
  const std::string id = push::registrationIdText(push::newRegistrationId().value());
  EXPECT_TRUE(db->insertSubscription({id, city, subscriptionJSON}).has_value());
  return {id, "", subscriptionJSON};
}

std::unique_ptr<replicas::ShardSender> ShardFixture::makeShardSender(const push::PushSender& sender,
                                                                     const std::string& holder, Metrics* metrics,
                                                                     replicas::ShardSenderOptions options,
                                                                     push::EndpointPolicy endpoints) {
  // Replaces any holder already set, so two senders can share one set of options.
  options.holder = holder;
  return std::make_unique<replicas::ShardSender>(ctx, *coordination, sender, locations, std::move(endpoints),
                                                 metrics, std::move(options));
}

std::optional<std::string> ShardFixture::awaitLine(const std::vector<std::string>& parts,
                                                   std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    for (const auto& line : log.lines()) {
      bool all = true;
      for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
      if (all) return line;
    }
    // Checked after the search, so a wait of zero still reads the log once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polling the condition: the log gives no signal to wait on.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::size_t ShardFixture::countLines(const std::string& part) const {
  std::size_t n = 0;
  // A line counts once, however often it holds the part.
  for (const auto& line : log.lines()) n += line.find(part) != std::string::npos;
  return n;
}

double ShardFixture::metric(const Metrics& metrics, const std::string& name) {
  // The added newline lets a metric on the first line match too; newline and space together keep
  // longer names out.
  const std::string text = "\n" + metrics.text();
  const auto at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + name.size() + 2));
}

}  // namespace sunup::testing
