/*
 * Makes the two functions that the summary store can call to render pages. Each factory does the
 * work that does not depend on the records once, loading the template or cutting the index page
 * into pieces, and the function it returns fills in the current records and encodes the result
 * with compression on.
 */
#include "http/site/page_renderers.h"

#include <memory>
#include <vector>

#include "core/embedded_files.h"
#include "http/entity/entity.h"
#include "http/site/day_glance.h"
#include "http/site/summary_page.h"

namespace sunup::http {

summaries::SummaryStore::Renderer summaryPageRenderer(const Catalogue& locations) {
  auto page = std::make_shared<const SummaryPageTemplate>(embeddedFile("web/summary.html").value_or(""));
  // The captured catalogue is a copy and the template is shared, so copies of this function need
  // nothing from the factory's caller and do not duplicate the template.
  return [page, locations](const std::string& key, const summaries::SummaryRecord& record) {
    auto it = locations.find(key);
    std::string name = it == locations.end() ? key : it->second->displayName;
    std::string zone = it == locations.end() ? "" : it->second->ianaName;
    SummaryPageMarkup markup;
    // A key outside the catalogue still gets a page, with the key as its name, but no figures:
    // they need the location's time zone for their clock times.
    if (record.figures && it != locations.end() && it->second->tz) {
      markup.glance = dayGlanceHTML(*record.figures, it->second->tz);
      markup.chart = dayChartHTML(*record.figures, it->second->tz, name);
    }
    return encodeBody(page->render({record.text, key, name, zone}, markup), true);
  };
}

summaries::SummaryStore::IndexRenderer indexPageRenderer(std::string_view source) {
  // Literal text and the location key of each marker that follows it.
  struct Piece {
    // A view into source, which must therefore outlive the returned function.
    std::string_view text;
    std::string key;
  };
  constexpr std::string_view kOpen = "<!--figures:", kClose = "-->";
  auto pieces = std::make_shared<std::vector<Piece>>();
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = source.find(kOpen, pos);
    std::size_t end = at == std::string_view::npos ? at : source.find(kClose, at);
    // An opening marker that is never closed ends the search and stays in the literal text.
    if (end == std::string_view::npos) break;
    pieces->push_back({source.substr(pos, at - pos), std::string(source.substr(at + kOpen.size(), end - at - kOpen.size()))});
    pos = end + kClose.size();
  }
  // "A<!--figures:oslo-->B" becomes {"A", "oslo"} and {"B", no key}. The last piece has no key, so
  // the loop below adds nothing after it.
  pieces->push_back({source.substr(pos), {}});
  return [pieces](const summaries::SummaryStore::Records& records) {
    std::string out;
    for (const auto& p : *pieces) {
      out += p.text;
      auto it = p.key.empty() ? records.end() : records.find(p.key);
      if (it != records.end() && it->second->figures) {
        out += indexFiguresHTML(*it->second->figures);
      } else if (!p.key.empty()) {
        // Kept, so that the page without figures is the file as written.
        out += "<!--figures:" + p.key + "-->";
      }
    }
    return encodeBody(std::move(out), true);
  };
}

}  // namespace sunup::http
