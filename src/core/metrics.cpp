/*
 * Keeps the service's figures in one Prometheus registry and renders them as text for a scrape.
 * The recording methods turn their arguments into labels and update the matching series. Series
 * with a fixed label set are mostly resolved while Impl is built and then reached through a
 * reference or pointer, while those labelled by location are looked up in their family on every
 * call. Push origins sit in between: pushOrigin() resolves an origin's four series once under a
 * mutex, and the object it returns updates them without that mutex.
 */
#include "core/metrics.h"

#include <array>
#include <map>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "core/mutex.h"

namespace sunup {
namespace {

std::string_view updateResultLabel(Metrics::UpdateResult r) {
  switch (r) {
    case Metrics::UpdateResult::success: return "success";
    case Metrics::UpdateResult::forecastFailed: return "forecast_failed";
    case Metrics::UpdateResult::generationFailed: return "generation_failed";
  }
  // Reached only by a value outside the enumerators. With no default case above, compilers can
  // warn when a new enumerator lacks a label.
  return "unknown";
}

// From a small fan-out on loopback (milliseconds) to thousands of
// subscribers behind slow push services (minutes).
const prometheus::Histogram::BucketBoundaries kFanOutBuckets = {0.01, 0.05, 0.1, 0.5, 1, 5, 10, 30, 60, 120, 300};

}  // namespace

// Points at series owned by the families in Impl's registry, so the pointers hold as long as the
// Metrics does.
struct Metrics::PushOrigin::Figures {
  prometheus::Counter* opened;
  prometheus::Counter* goAways;
  prometheus::Counter* refused;
  prometheus::Gauge* bound;
};

struct Metrics::Impl {
  // Must stay the first member: the initialisers below register with it, and members are
  // initialised in declaration order. It owns the families, which the references below only
  // borrow.
  prometheus::Registry registry;
  prometheus::Family<prometheus::Counter>& updates = prometheus::BuildCounter()
      .Name("sunup_summary_updates_total")
      .Help("Summary updates by location and result")
      .Register(registry);
  prometheus::Family<prometheus::Gauge>& lastSuccess = prometheus::BuildGauge()
      .Name("sunup_summary_last_success_timestamp_seconds")
      .Help("Unix time of the latest successful summary update by location")
      .Register(registry);
  prometheus::Family<prometheus::Counter>& pushes = prometheus::BuildCounter()
      .Name("sunup_push_messages_total")
      .Help("Push messages by result: sent, gone (404 or 410, registration removed), failed")
      .Register(registry);
  prometheus::Family<prometheus::Histogram>& fanOuts = prometheus::BuildHistogram()
      .Name("sunup_fanout_duration_seconds")
      .Help("Duration of one fan-out of a summary to a location's subscribers")
      .Register(registry);
  // Add({}) makes the family's single series without labels right away, so it is in the text as 0
  // before the first Set. A family left without an Add has no series until its first event.
  prometheus::Gauge& registrations = prometheus::BuildGauge()
      .Name("sunup_registrations_stored")
      .Help("Push registrations stored")
      .Register(registry)
      .Add({});
  prometheus::Family<prometheus::Counter>& answers = prometheus::BuildCounter()
      .Name("sunup_http_responses_total")
      .Help("HTTP answers of the public server by status class")
      .Register(registry);
  prometheus::Gauge& connections = prometheus::BuildGauge()
      .Name("sunup_http_open_connections")
      .Help("Open connections of the public server")
      .Register(registry)
      .Add({});
  prometheus::Family<prometheus::Counter>& pushOpened = prometheus::BuildCounter()
      .Name("sunup_push_connections_opened_total")
      .Help("Connections opened to a push service, by origin")
      .Register(registry);
  prometheus::Family<prometheus::Counter>& pushGoAways = prometheus::BuildCounter()
      .Name("sunup_push_goaways_total")
      .Help("HTTP/2 GOAWAY frames received from a push service, by origin")
      .Register(registry);
  prometheus::Family<prometheus::Counter>& pushRefused = prometheus::BuildCounter()
      .Name("sunup_push_streams_refused_total")
      .Help("Messages a push service refused before processing them (REFUSED_STREAM, above a GOAWAY), by origin")
      .Register(registry);
  prometheus::Family<prometheus::Gauge>& pushBound = prometheus::BuildGauge()
      .Name("sunup_push_in_flight_bound")
      .Help("Messages a push service's origin may have in flight now, from its connections' stream limits")
      .Register(registry);
  prometheus::Gauge& runClaims = prometheus::BuildGauge()
      .Name("sunup_run_claims_held")
      .Help("Day runs of a location this replica holds a claim on")
      .Register(registry)
      .Add({});
  prometheus::Counter& shardsClaimed = prometheus::BuildCounter()
      .Name("sunup_shards_claimed_total")
      .Help("Shards of a delivery this replica claimed, taken over ones included")
      .Register(registry)
      .Add({});
  prometheus::Counter& shardsCompleted = prometheus::BuildCounter()
      .Name("sunup_shards_completed_total")
      .Help("Shards of a delivery this replica sent to the end")
      .Register(registry)
      .Add({});
  prometheus::Counter& shardsTakenOver = prometheus::BuildCounter()
      .Name("sunup_shards_taken_over_total")
      .Help("Shards this replica claimed after another holder's lease on them ran out")
      .Register(registry)
      .Add({});
  // Guards the map's lookups and insertions, not the figures reached through it.
  Mutex pushOriginsMutex;
  // Keyed by label; each PushOrigin handed out stays put.
  std::map<std::string, std::pair<PushOrigin::Figures, std::unique_ptr<PushOrigin>>, std::less<>> pushOrigins
      GUARDED_BY(pushOriginsMutex);
  // Made up front, so that a scrape shows zeros before the first event and
  // the hot paths skip the family's lookup.
  std::array<prometheus::Counter*, 3> pushByResult{&pushes.Add({{"result", "sent"}}),
                                                   &pushes.Add({{"result", "gone"}}),
                                                   &pushes.Add({{"result", "failed"}})};
  // Indexed by status / 100 - 1, so the order must run from 1xx to 5xx. It also has to follow
  // `answers`, which its initialiser uses.
  std::array<prometheus::Counter*, 5> answersByClass{
      &answers.Add({{"class", "1xx"}}), &answers.Add({{"class", "2xx"}}), &answers.Add({{"class", "3xx"}}),
      &answers.Add({{"class", "4xx"}}), &answers.Add({{"class", "5xx"}})};
};

Metrics::Metrics() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Metrics::~Metrics() = default;

void Metrics::summaryUpdated(std::string_view location, UpdateResult result) {
  // Add returns the existing series when the labels are already known. Each new pair of location
  // and result makes another series, which stays for the life of the registry.
  impl_->updates.Add({{"location", std::string(location)}, {"result", std::string(updateResultLabel(result))}})
      .Increment();
}

void Metrics::summarySucceededAt(std::string_view location, std::chrono::system_clock::time_point at) {
  // Converts the clock's ticks to seconds as a double, keeping the fraction: 1500 ms after the
  // epoch becomes 1.5.
  const std::chrono::duration<double> sinceEpoch = at.time_since_epoch();
  impl_->lastSuccess.Add({{"location", std::string(location)}}).Set(sinceEpoch.count());
}

// The enumerator's value is the array index (sent 0, gone 1, failed 2), so PushResult and
// pushByResult must keep the same order and length.
void Metrics::pushAnswered(PushResult result) { impl_->pushByResult[static_cast<std::size_t>(result)]->Increment(); }

void Metrics::fanOutTook(std::string_view location, std::chrono::duration<double> took) {
  // The boundaries matter only when a location's series is first made. A fan-out of 0.3 s lands in
  // the bucket up to 0.5, and one over 300 s in the implicit +Inf bucket.
  impl_->fanOuts.Add({{"location", std::string(location)}}, kFanOutBuckets).Observe(took.count());
}

void Metrics::setRegistrationsStored(std::size_t count) { impl_->registrations.Set(static_cast<double>(count)); }

void Metrics::httpAnswered(int status) {
  if (status >= 100 && status <= 599) {
    // 404 / 100 - 1 = 3, the "4xx" entry. The range check above keeps the index within 0 to 4.
    impl_->answersByClass[static_cast<std::size_t>(status / 100 - 1)]->Increment();
  } else {
    // Not made up front, so class "other" shows up only after the first such status.
    impl_->answers.Add({{"class", "other"}}).Increment();
  }
}

// Each call needs one matching connectionClosed(), or the gauge drifts for good.
void Metrics::connectionOpened() { impl_->connections.Increment(); }
void Metrics::connectionClosed() { impl_->connections.Decrement(); }

void Metrics::setRunClaimsHeld(std::size_t count) { impl_->runClaims.Set(static_cast<double>(count)); }

void Metrics::shardClaimed(bool takenOver) {
  impl_->shardsClaimed.Increment();
  // A shard taken over counts in both counters, so claimed minus taken over gives the fresh
  // claims.
  if (takenOver) impl_->shardsTakenOver.Increment();
}

void Metrics::shardCompleted() { impl_->shardsCompleted.Increment(); }

Metrics::PushOrigin& Metrics::pushOrigin(std::string_view origin) {
  auto& m = *impl_;
  MutexLock lock(m.pushOriginsMutex);
  // Once 32 labels exist, an unknown origin is filed under "other", while known ones keep their
  // own entry. "other" is itself added past the limit, so the map can reach 33 entries.
  if (m.pushOrigins.size() >= kMaxPushOrigins && m.pushOrigins.find(origin) == m.pushOrigins.end()) origin = "other";
  auto it = m.pushOrigins.find(origin);
  if (it == m.pushOrigins.end()) {
    const prometheus::Labels labels{{"origin", std::string(origin)}};
    // The entry goes in empty first, because PushOrigin stores the address of the Figures inside
    // it. A std::map never moves its nodes, so that address stays good through later insertions.
    it = m.pushOrigins.emplace(std::string(origin), std::make_pair(PushOrigin::Figures{}, nullptr)).first;
    it->second.first = {&m.pushOpened.Add(labels), &m.pushGoAways.Add(labels), &m.pushRefused.Add(labels),
                        &m.pushBound.Add(labels)};
    // Uses new because the constructor is private: Metrics is a friend, std::make_unique is not.
    it->second.second.reset(new PushOrigin(&it->second.first));
  }
  // The reference outlives the lock, which works because entries are not erased or replaced.
  return *it->second.second;
}

// These four need no lock of their own: the pointers are set before pushOrigin() returns, and
// prometheus-cpp updates counters and gauges atomically.
void Metrics::PushOrigin::connectionOpened() { figures_->opened->Increment(); }
void Metrics::PushOrigin::goAwayReceived() { figures_->goAways->Increment(); }
void Metrics::PushOrigin::streamRefused() { figures_->refused->Increment(); }
void Metrics::PushOrigin::setInFlightBound(std::size_t bound) { figures_->bound->Set(static_cast<double>(bound)); }

// Updates may go on during the collection, so related figures can differ by events that arrive
// meanwhile.
std::string Metrics::text() const { return prometheus::TextSerializer().Serialize(impl_->registry.Collect()); }

}  // namespace sunup
