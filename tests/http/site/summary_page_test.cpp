/*
 * Renders a SummaryPageTemplate with special characters in one value and compares the whole page.
 * Ampersands, angle brackets and both kinds of quote must come out as entities, the newline must
 * stay, and the unknown placeholder Other must remain as written.
 */
#include "http/site/summary_page.h"

#include <gtest/gtest.h>

namespace sunup::http {
namespace {

TEST(SummaryPageTest, EscapesEveryValueForItsPlace) {
  SummaryPageTemplate t(
      "<!DOCTYPE html><title>Sunup weather for {{.LocationName}}</title>"
      "<p class=\"summary\">{{.Summary}}</p><button data-loc=\"{{.Location}}\" data-zone=\"{{.TimeZone}}\">"
      "{{.Other}}</button>");
  std::string page = t.render({"Rain & <b>wind</b> \"today\"\nit's cold", "london", "London", "Europe/London"});
  EXPECT_EQ(page,
            "<!DOCTYPE html><title>Sunup weather for London</title>"
            "<p class=\"summary\">Rain &amp; &lt;b&gt;wind&lt;/b&gt; &#34;today&#34;\nit&#39;s cold</p>"
            "<button data-loc=\"london\" data-zone=\"Europe/London\">{{.Other}}</button>");
}

}  // namespace
}  // namespace sunup::http
