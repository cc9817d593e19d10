#pragma once

#include "http/server/message.h"
#include "http/server/options.h"
#include "http/site/site.h"

namespace sunup::http {

// The one request handler: the index and instructions pages, the VAPID key,
// the summary pages, the registration API and the other web files, all from
// memory. Never blocks on the network; only the registration API touches the
// database. Safe to call from many threads at once.
Response handleHTTPRequest(Site& site, const Request& request);

// The headers for every answer of the site: a Content-Security-Policy that
// allows only the site's own origin and no inline script, no framing, no
// sniffing and no Referer sent onwards.
HeaderList siteSecurityHeaders();

}  // namespace sunup::http
