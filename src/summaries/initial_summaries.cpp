#include "summaries/initial_summaries.h"

#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"
#include "summaries/update_summary.h"

namespace sunup::summaries {
namespace {

Result<std::optional<std::string>> lookUpStored(const Context& ctx, State& state, const std::string& key) {
  // The database statements take no context; a cancelled one still stops
  // the lookup from starting.
  if (ctx.cancelled()) return fail("context canceled", ErrorKind::cancelled);
  if (!state.db) return fail("no database");
  return state.db->lookupSummary(key);
}

void initialSummary(State& state, const std::string& key, const std::shared_ptr<Location>& location) {
  auto ctx = state.ctx ? state.ctx->child() : Context::background();
  auto stored = lookUpStored(*ctx, state, key);
  ctx->cancel();
  if (!stored) {
    log::warn("unable to get cached weather summary", {{"location", key}, {"error", stored.error()}});
  } else if (*stored && !(*stored)->empty()) {
    state.summaries.set(key, std::move(**stored));
    return;
  }
  // The root context, not the lookup's: the update outlives the lookup.
  updateSummary(state.ctx, state, {key, location, false});
}

}  // namespace

void fetchInitialSummaries(State& state) {
  std::vector<std::thread> tasks;
  tasks.reserve(state.locations.size());
  for (const auto& [key, location] : state.locations) {
    try {
      tasks.emplace_back([&state, key, location] { initialSummary(state, key, location); });
    } catch (const std::system_error&) {
      // Out of threads: this location still gets its summary, just not in
      // parallel with the others.
      initialSummary(state, key, location);
    }
  }
  for (auto& t : tasks) t.join();
}

}  // namespace sunup::summaries
