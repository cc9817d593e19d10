#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace sunup {

// The service's figures for an operator's scraper, in the Prometheus text
// format. One object is made by the start-up code and handed to the pieces
// that count; every method is safe to call from any thread at once, and the
// counting ones are cheap enough for a request's path.
//
//   sunup_summary_updates_total{location,result}            counter
//   sunup_summary_last_success_timestamp_seconds{location}  gauge
//   sunup_push_messages_total{result}                       counter: sent, gone, failed
//   sunup_fanout_duration_seconds{location}                 histogram
//   sunup_registrations_stored                              gauge
//   sunup_http_responses_total{class}                       counter: 1xx … 5xx
//   sunup_http_open_connections                             gauge
//   sunup_push_connections_opened_total{origin}             counter
//   sunup_push_goaways_total{origin}                        counter
//   sunup_push_streams_refused_total{origin}                counter
//   sunup_push_in_flight_bound{origin}                      gauge
//   sunup_run_claims_held                                   gauge
//   sunup_shards_claimed_total                              counter
//   sunup_shards_completed_total                            counter
//   sunup_shards_taken_over_total                           counter
class Metrics {
 public:
  enum class UpdateResult { success, forecastFailed, generationFailed };
  enum class PushResult { sent, gone, failed };

  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One summary update of `location` ended with `result`.
  void summaryUpdated(std::string_view location, UpdateResult result);
  // The wall-clock time of `location`'s latest successful update.
  void summarySucceededAt(std::string_view location, std::chrono::system_clock::time_point at);
  // A push service's answer to one message, or the failure to send it.
  void pushAnswered(PushResult result);
  // One fan-out of `location` took `took`, from its first send to its last answer.
  void fanOutTook(std::string_view location, std::chrono::duration<double> took);
  void setRegistrationsStored(std::size_t count);
  // One answer of the public server, counted by its status class; statuses
  // outside 100–599 count as class "other".
  void httpAnswered(int status);
  void connectionOpened();
  void connectionClosed();
  // Day runs this replica holds a claim on now.
  void setRunClaimsHeld(std::size_t count);
  // This replica claimed a delivery's shard; `takenOver` when another
  // holder's lease on it had run out.
  void shardClaimed(bool takenOver);
  // This replica sent a shard's last message and marked it done.
  void shardCompleted();

  // The figures of one push service's origin; each call is cheap and safe
  // from any thread.
  class PushOrigin {
   public:
    void connectionOpened();
    void goAwayReceived();
    void streamRefused();
    // Messages it may have in flight now.
    void setInFlightBound(std::size_t bound);

   private:
    friend class Metrics;
    struct Figures;
    explicit PushOrigin(Figures* f) : figures_(f) {}
    Figures* figures_;
  };
  // Made on first use and kept as long as the Metrics. Origins come from
  // browsers' subscriptions: past kMaxPushOrigins they share the label
  // origin="other", so a scrape stays small.
  PushOrigin& pushOrigin(std::string_view origin);
  static constexpr std::size_t kMaxPushOrigins = 32;

  // Every figure in the text exposition format, version 0.0.4.
  std::string text() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The content type of text().
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace sunup
