/*
 * Prepares at start-up the answers that stay the same while the service runs. The constructor
 * encodes each web file, one no-summary page for each location and the VAPID key, each with its
 * content type and cache rule. Afterwards the lookups only read the maps, so a request costs a
 * search and no encoding.
 */
#include "http/site/fixed_entities.h"

#include "core/embedded_files.h"
#include "http/server/content_sniffing.h"
#include "http/entity/entity.h"
#include "http/entity/mime_types.h"
#include "http/site/summary_page.h"

namespace sunup::http {
namespace {

constexpr std::string_view kWebDir = "web/";
// no-cache lets a browser keep its copy but makes it ask before each use.
constexpr std::string_view kPageCache = "no-cache";
constexpr std::string_view kFileCache = "max-age=600";
constexpr std::string_view kHashedCache = "max-age=31536000, immutable";
constexpr std::string_view kHTML = "text/html; charset=utf-8";

FixedEntity makeEntity(std::string bytes, std::string_view contentType, std::string_view cacheControl) {
  bool compress = isCompressibleType(contentType);
  return {std::make_shared<const EncodedBody>(encodeBody(std::move(bytes), compress)), std::string(contentType),
          std::string(cacheControl)};
}

// Fonts are tested first, so the name decides for them whatever their type. HTML is recognised by
// the whole string, charset included; any other spelling would get the ten minutes of kFileCache.
std::string_view cacheFor(std::string_view name, std::string_view contentType) {
  if (name.starts_with("fonts/")) return kHashedCache;
  if (contentType == kHTML) return kPageCache;
  return kFileCache;
}

}  // namespace

FixedEntities::FixedEntities(const Catalogue& locations, std::string_view vapidPublicKey) {
  for (const auto& [path, bytes] : embeddedFiles()) {
    if (!path.starts_with(kWebDir)) continue;
    // Names are stored without the directory, so "web/style.css" is found as "style.css".
    std::string_view name = path.substr(kWebDir.size());
    // Labelled here rather than by the server, which could only sniff the gzip form.
    std::string_view type = mimeTypeByExtension(extensionOf(name)).value_or(detectContentType(bytes));
    files_.emplace(std::string(name), makeEntity(std::string(bytes), type, cacheFor(name, type)));
  }

  SummaryPageTemplate page(embeddedFile("web/no-summary.html").value_or(""));
  // Rendered ahead for every location, since display name and time zone differ from page to page.
  for (const auto& [key, location] : locations)
    noSummary_.emplace(key, makeEntity(page.render({"", key, location->displayName, location->ianaName}), kHTML, kPageCache));

  // Declared, not sniffed: about one key in sixteen starts with "BM", the
  // signature of a BMP image.
  vapid_ = makeEntity(std::string(vapidPublicKey), "text/plain; charset=utf-8", kPageCache);
}

// The pointer leads into the map, so it is good only as long as this object lives. Names must
// match exactly.
const FixedEntity* FixedEntities::file(std::string_view name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

const FixedEntity* FixedEntities::noSummaryPage(std::string_view key) const {
  auto it = noSummary_.find(key);
  return it == noSummary_.end() ? nullptr : &it->second;
}

}  // namespace sunup::http
