/*
 * Cuts a page template once into literal pieces and fields, then builds each page by walking the
 * pieces in order, so rendering never searches the source again.
 */
#include "http/site/summary_page.h"

namespace sunup::http {

// "<p>{{.Summary}}</p>" becomes the literal "<p>", the summary field and the literal "</p>".
// Literals are views, so the source must outlive the template.
SummaryPageTemplate::SummaryPageTemplate(std::string_view source) {
  struct Placeholder {
    std::string_view token;
    Field field;
  } const placeholders[] = {
      {"{{.Summary}}", Field::summary},
      {"{{.Location}}", Field::location},
      {"{{.LocationName}}", Field::locationName},
      {"{{.Glance}}", Field::glance},
      {"{{.Chart}}", Field::chart},
      {"{{.TimeZone}}", Field::timeZone},
  };
  std::size_t pos = 0;
  while (pos < source.size()) {
    std::size_t next = source.find("{{.", pos);
    if (next == std::string_view::npos) break;
    const Placeholder* hit = nullptr;
    for (const auto& p : placeholders)
      if (source.substr(next, p.token.size()) == p.token) hit = &p;
    if (!hit) {
      // Not one of ours: keep it as text.
      pieces_.push_back({Field::literal, source.substr(pos, next + 3 - pos)});
      // Steps past the "{{." alone: the rest of an unknown token joins the next literal, and a
      // real placeholder further on is still found.
      pos = next + 3;
      continue;
    }
    if (next > pos) pieces_.push_back({Field::literal, source.substr(pos, next - pos)});
    pieces_.push_back({hit->field, {}});
    pos = next + hit->token.size();
  }
  if (pos < source.size()) pieces_.push_back({Field::literal, source.substr(pos)});
  for (const auto& p : pieces_) literalSize_ += p.text.size();
}

void appendEscapedHTML(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // HTML does not allow NUL; this is U+FFFD in UTF-8.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
}

std::string SummaryPageTemplate::render(const SummaryPageData& data, const SummaryPageMarkup& markup) const {
  std::string out;
  // An estimate to spare reallocations, with the summary doubled to leave room for escapes; a
  // longer result just makes the string grow.
  out.reserve(literalSize_ + data.Summary.size() * 2 + markup.glance.size() + markup.chart.size() + 64);
  for (const auto& p : pieces_) {
    switch (p.field) {
      case Field::literal: out += p.text; break;
      case Field::summary: appendEscapedHTML(out, data.Summary); break;
      case Field::location: appendEscapedHTML(out, data.Location); break;
      case Field::locationName: appendEscapedHTML(out, data.LocationName); break;
      // Inserted as is, like the chart below, so the caller must have escaped any text in it.
      case Field::glance: out += markup.glance; break;
      case Field::chart: out += markup.chart; break;
      case Field::timeZone: appendEscapedHTML(out, data.TimeZone); break;
    }
  }
  return out;
}

}  // namespace sunup::http
