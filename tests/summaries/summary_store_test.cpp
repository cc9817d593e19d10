#include "summaries/summary_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/summary_page.h"

namespace sunup::summaries {
namespace {

TEST(SummaryPageTest, EscapesEveryValueForItsPlace) {
  http::SummaryPageTemplate t(
      "<!DOCTYPE html><title>Sunup weather for {{.LocationName}}</title>"
      "<p class=\"summary\">{{.Summary}}</p><button data-loc=\"{{.Location}}\">{{.Other}}</button>");
  std::string page = t.render({"Rain & <b>wind</b> \"today\"\nit's cold", "london", "London"});
  EXPECT_EQ(page,
            "<!DOCTYPE html><title>Sunup weather for London</title>"
            "<p class=\"summary\">Rain &amp; &lt;b&gt;wind&lt;/b&gt; &#34;today&#34;\nit&#39;s cold</p>"
            "<button data-loc=\"london\">{{.Other}}</button>");
}

TEST(SummaryStoreTest, ReadersSeeWholeRecordsWhileWritersReplaceThem) {
  SummaryStore store([](const std::string& key, const std::string& text) {
    EncodedBody page;
    page.identity = key + ":" + text;
    return page;
  });
  EXPECT_EQ(store.get("london"), nullptr);
  store.set("london", "first");
  ASSERT_NE(store.get("london"), nullptr);
  EXPECT_EQ(store.get("london")->page->identity, "london:first");

  std::atomic<bool> stop{false};
  std::thread writer([&] {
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
