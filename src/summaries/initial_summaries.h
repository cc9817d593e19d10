#pragma once

#include "core/state.h"

namespace sunup::summaries {

// Gives every catalogue location a summary before the service answers
// requests: the stored one when the database holds a non-empty text for it,
// else a newly generated one (never pushed). One thread per location, all
// joined before it returns. Logs only failed lookups of its own ("unable to
// get cached weather summary"); the rest is updateSummary's log.
void fetchInitialSummaries(State& state);

}  // namespace sunup::summaries
