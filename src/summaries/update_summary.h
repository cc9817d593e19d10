#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/locations.h"
#include "core/state.h"

namespace sunup::summaries {

// The options of one summary update.
struct updateSummaryOptions {
  std::string locKey;
  std::shared_ptr<const Location> location;
  // Hand the new text to the location's push queue when someone is
  // registered for it.
  bool pushUpdate = false;
};

// Refreshes the summary of one location: fetches today's forecast (today
// taken once from state.now in the location's zone), asks Gemini for the
// summary, stores the text in the database (under state.dbMutex) and in
// state.summaries, and, when opts.pushUpdate is set and the location has a
// registration, hands the text to state.summaryChans[opts.locKey], waiting
// until the listener takes it or `ctx` is cancelled. Every outcome goes to
// the log; a failed forecast or generation leaves the previous summary in
// place. Runs on the caller's thread; safe to run for several locations at
// once. No lock is held while waiting for the network or the listener.
void updateSummary(const Context::Ptr& ctx, State& state, updateSummaryOptions opts);

}  // namespace sunup::summaries
