#pragma once

#include <string>

#include "core/shutdown.h"
#include "core/state.h"
#include "push/push_sender.h"

namespace sunup::push {

struct FanOutOptions {
  // Counts each fan-out as work an orderly stop waits for; may be null.
  ActiveWork* work = nullptr;
};

// Pushes every summary that arrives on `queue` to the registrations indexed
// under `locKey`; takes the next summary only when the fan-out is over. A
// registration whose push service says it is gone (404, 410) is removed.
// The sender bounds the messages in flight across all listeners.
// Runs until the service context is cancelled.
void listenForSummaryUpdates(State& state, const std::string& locKey, SummaryQueue& queue,
                             const PushSender& sender, FanOutOptions options = {});

// {"summary":…,"location":…}, HTML-safe.
std::string pushPayload(const std::string& summary, const std::string& locKey);

}  // namespace sunup::push
