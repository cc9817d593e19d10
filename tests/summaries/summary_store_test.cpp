/*
 * Checks that the store renders a page for each text set, and that a reader gets text and page
 * from the same write.
 */
#include "summaries/summary_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace sunup::summaries {
namespace {

TEST(SummaryStoreTest, ReadersSeeWholeRecordsWhileWritersReplaceThem) {
  SummaryStore store([](const std::string& key, const SummaryRecord& record) {
    EncodedBody page;
    page.identity = key + ":" + record.text;
    return page;
  });
  EXPECT_EQ(store.get("london"), nullptr);
  store.set("london", "first");
  ASSERT_NE(store.get("london"), nullptr);
  EXPECT_EQ(store.get("london")->page->identity, "london:first");

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Lengths run from 100 to 106 and letters from a to z, so neighbouring writes differ and a
    // mixed record would show.
    for (int i = 0; i < 2000; ++i) store.set("london", std::string(100 + i % 7, 'a' + i % 26));
    stop = true;
  });
  while (!stop) {
    auto r = store.get("london");
    ASSERT_EQ(r->page->identity, "london:" + r->text);
  }
  writer.join();
}

}  // namespace
}  // namespace sunup::summaries
