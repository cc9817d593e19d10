/*
 * Keeps, for each origin, how many messages may be in flight and what became of its connections.
 * Pools report from several loops, so shares and counts change under the mutex, while the bound is
 * an atomic that senders read without it. The registry makes a state on first use and hands out
 * shared pointers, so every loop's pool for an origin reports to the same one.
 */
#include "push/transport/origin_state.h"

#include <algorithm>
#include <numeric>

namespace sunup::push {

// cap_ is at least 1 and initialised before bound_, so the clamp has a valid range: 4 loops at 200
// give 800, cut to 500 by a cap of 500.
OriginState::OriginState(std::string origin, std::size_t loops, std::size_t initialShare, std::size_t cap,
                         Metrics::PushOrigin* figures)
    : origin_(std::move(origin)),
      cap_(std::max<std::size_t>(1, cap)),
      figures_(figures),
      bound_(std::clamp<std::size_t>(loops * initialShare, 1, cap_)),
      shares_(loops, initialShare) {
  if (figures_) figures_->setInFlightBound(bound_);
}

void OriginState::setShare(std::size_t loop, std::size_t share) {
  MutexLock lock(mu_);
  if (loop >= shares_.size() || shares_[loop] == share) return;
  shares_[loop] = share;
  const std::size_t total = std::accumulate(shares_.begin(), shares_.end(), std::size_t{0});
  // Stored under the lock, so two loops reporting at once cannot leave an older sum in place.
  bound_ = std::clamp<std::size_t>(total, 1, cap_);
  if (figures_) figures_->setInFlightBound(bound_);
}

void OriginState::connectionOpened() {
  {
    MutexLock lock(mu_);
    ++report_.opened;
  }
  if (figures_) figures_->connectionOpened();
}

void OriginState::connectionEnded(const std::string& cause) {
  MutexLock lock(mu_);
  auto it = report_.ended.find(cause);
  if (it == report_.ended.end()) {
    // Error texts vary; a flood of kinds would say nothing.
    const bool room = report_.ended.size() < kMaxEndCauses - 1;
    // Seven causes keep their own text; the next new one makes "other" the eighth entry, and later
    // ones add to it.
    it = report_.ended.emplace(room ? cause : "other", 0).first;
  }
  ++it->second;
}

void OriginState::goAwayReceived() {
  {
    MutexLock lock(mu_);
    ++report_.goAways;
  }
  if (figures_) figures_->goAwayReceived();
}

void OriginState::streamRefused() {
  {
    MutexLock lock(mu_);
    ++report_.refused;
  }
  if (figures_) figures_->streamRefused();
}

OriginState::Report OriginState::report() const {
  MutexLock lock(mu_);
  Report r = report_;
  r.messages = messages_.load(std::memory_order_relaxed);
  return r;
}

OriginStates::OriginStates(std::size_t loops, std::size_t initialShare, std::size_t cap, Metrics* metrics)
    : loops_(loops), initialShare_(initialShare), cap_(cap), metrics_(metrics) {}

std::shared_ptr<OriginState> OriginStates::of(const std::string& origin) {
  MutexLock lock(mu_);
  auto it = states_.find(origin);
  if (it != states_.end()) return it->second;
  // A count of 1 means only the map holds the state, and the lock keeps anyone from taking it
  // meanwhile. States in use stay, even past 1024.
  if (states_.size() >= kSweepAt) std::erase_if(states_, [](const auto& s) { return s.second.use_count() == 1; });
  Metrics::PushOrigin* figures = metrics_ ? &metrics_->pushOrigin(origin) : nullptr;
  auto state = std::make_shared<OriginState>(origin, loops_, initialShare_, cap_, figures);
  states_.emplace(origin, state);
  return state;
}

std::vector<std::shared_ptr<const OriginState>> OriginStates::all() const {
  MutexLock lock(mu_);
  std::vector<std::shared_ptr<const OriginState>> out;
  out.reserve(states_.size());
  for (const auto& [origin, s] : states_) out.push_back(s);
  return out;
}

}  // namespace sunup::push
