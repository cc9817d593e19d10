#pragma once

#include "http/message.h"
#include "http/site.h"

namespace sunup::http {

// The one request handler: the index and instructions pages, the VAPID key,
// the summary pages, the registration API and the other web files, all from
// memory. Never blocks on the network; only the registration API touches the
// database. Safe to call from many threads at once.
Response handleHTTPRequest(Site& site, const Request& request);

}  // namespace sunup::http
