#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/handoff.h"
#include "core/locations.h"
#include "http/fixed_entities.h"
#include "http/summary_page.h"
#include "push/subscription.h"
#include "storage/database.h"
#include "summaries/summary_store.h"

namespace sunup {

class HttpClient;
namespace summaries {
class GeminiClient;
}

// Settings beyond the five required variables.
struct Settings {
  std::string metAPIBaseURL;  // MET_API_BASE_URL, else the public endpoint
  // Lets push endpoints be plain http and resolve to loopback or private
  // addresses (self-hosted push services, tests).
  bool allowPrivatePushEndpoints = false;
};

// A location's push queue: summary texts handed to its listener.
using SummaryQueue = Handoff<std::string>;

struct pageTemplate {
  std::shared_ptr<const http::SummaryPageTemplate> summary;
};

// The service state, made once at start-up and shared by reference by every
// thread for the life of the process. Everything but `summaries`,
// `subscriptions` and the two mutexes is read-only once the schedulers run.
struct State {
  explicit State(summaries::SummaryStore::Renderer render) : summaries(std::move(render)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Context::Ptr ctx;
  std::string metAPIUserAgent;
  std::shared_ptr<summaries::GeminiClient> genai;
  pageTemplate template_;
  // The web files, not-found pages and key, encoded once at start.
  std::shared_ptr<const http::FixedEntities> fixed;
  std::shared_ptr<storage::Database> db;
  // Held around each summary upsert and nowhere else.
  std::mutex dbMutex;
  summaries::SummaryStore summaries;
  std::map<std::string, std::shared_ptr<SummaryQueue>, std::less<>> summaryChans;
  // Guarded by subscriptionsMutex, which is held only for in-memory steps and
  // never together with dbMutex.
  std::map<std::string, std::vector<push::RegistrationPtr>, std::less<>> subscriptions;
  std::mutex subscriptionsMutex;
  // Serialises the registry's writes, so that each one's row change and index
  // change happen together. Taken before subscriptionsMutex, never under it.
  std::mutex registryMutex;
  std::string vapidSubject;
  std::string vapidPublicKey;
  std::string vapidPrivateKey;

  // Beyond the record above: the catalogue, the shared outbound HTTP client
  // and the optional settings.
  Catalogue locations;
  std::shared_ptr<HttpClient> http;
  Settings settings;
  // The current instant, for the summary dates and the schedulers' run
  // times; tests replace it.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

}  // namespace sunup
