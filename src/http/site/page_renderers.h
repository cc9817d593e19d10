#pragma once

#include <string_view>

#include "core/locations.h"
#include "summaries/summary_store.h"

namespace sunup::http {

// Renders a city's page from its record: the template web/summary.html with
// the text and, when the record has them, the day's figures and chart.
summaries::SummaryStore::Renderer summaryPageRenderer(const Catalogue& locations);

// Renders the index page, web/index.html, with each city's symbol and high
// and low put where the page has the comment <!--figures:KEY-->.
summaries::SummaryStore::IndexRenderer indexPageRenderer(std::string_view source);

}  // namespace sunup::http
