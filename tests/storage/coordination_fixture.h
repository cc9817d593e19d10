#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/coordination.h"
#include "storage/open_database.h"
#include "support/postgres_server.h"

namespace sunup::storage {

// Polls `done` until it holds or the deadline passes; whether it held.
template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A PostgreSQL store of the test's own on the shared server, its
// coordination, and SQL behind its back for set-up and checks.
class CoordinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = sunup::testing::PostgresServer::shared();
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = *server;
    auto url = server_->createDatabase();
    ASSERT_TRUE(url.has_value()) << url.error().message();
    name_ = url->substr(url->rfind('/') + 1);
    auto opened = openPostgres(*url);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db = *opened;
    coord = db->coordination();
    ASSERT_NE(coord, nullptr);
  }

  // psql's unaligned output, without its last line end.
  std::string sql(const std::string& statement) {
    auto out = server_->psql(name_, statement);
    EXPECT_TRUE(out.has_value()) << statement << ": " << out.error().message();
    std::string text = out.value_or("");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Registration ids that sort as their numbers do.
  static std::string id(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-7000-8000-%012d", n);
    return text;
  }

  void registerAt(int n, const std::string& locations) {
    std::string json = "{\"endpoint\":\"https://push.test/" + std::to_string(n) + "\"}";
    auto r = db->insertSubscription({id(n), locations, json});
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  // Every registration id the shard's range holds, read `page` at a time.
  std::vector<std::string> idsOf(const ShardClaim& shard, std::size_t page = 1000) {
    std::vector<std::string> ids;
    for (std::string after = shard.afterId;;) {
      std::size_t before = ids.size();
      auto r = coord->forEachShardRow(shard, after, page, [&](const SubscriptionRowView& row) {
        ids.emplace_back(row.id);
      });
      EXPECT_TRUE(r.has_value()) << r.error().message();
      if (!r || ids.size() == before) return ids;
      EXPECT_LE(ids.size() - before, page);
      after = ids.back();
    }
  }

  sunup::testing::PostgresServer* server_ = nullptr;
  std::string name_;
  std::shared_ptr<Database> db;
  Coordination* coord = nullptr;
};

}  // namespace sunup::storage
