#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sunup::http {

// The values of one summary page.
struct SummaryPageData {
  std::string Summary;
  std::string Location;
  std::string LocationName;
  std::string TimeZone;  // the location's IANA zone ("Europe/London")
};

// Markup made by the service itself (escaped where it holds text): the
// day's figures above the summary and its chart below. Empty for a summary
// without figures.
struct SummaryPageMarkup {
  std::string glance;
  std::string chart;
};

// The summary page template: the page's source with the placeholders
// {{.Summary}}, {{.Location}}, {{.LocationName}} and {{.TimeZone}}, and
// {{.Glance}} and {{.Chart}} for the markup. Each value is HTML-escaped,
// which is safe both in element text and in quoted attribute values, so a
// summary can never become markup. Immutable once parsed.
class SummaryPageTemplate {
 public:
  explicit SummaryPageTemplate(std::string_view source);
  std::string render(const SummaryPageData& data, const SummaryPageMarkup& markup = {}) const;

 private:
  enum class Field { literal, summary, location, locationName, timeZone, glance, chart };
  struct Piece {
    Field field;
    std::string_view text;  // for literals; points into the embedded source
  };
  std::vector<Piece> pieces_;
  std::size_t literalSize_ = 0;
};

// Escapes &, <, >, " and ' for HTML text and attribute values.
void appendEscapedHTML(std::string& out, std::string_view text);

}  // namespace sunup::http
