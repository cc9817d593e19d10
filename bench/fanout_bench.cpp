// Fan-out throughput: one summary pushed to N registrations of each of C
// cities at once, through the real listeners, sender and encryption, to a
// push service on loopback (bench/fanout_bench.sh starts nginx answering
// 201, bench/latency_bench.sh the push stand-in).
//
//   sunup_fanout_bench <endpoint URL> [registrations per city] [max in flight] [trusted certificate] [cities]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "core/log.h"
#include "core/state.h"
#include "push/fanout.h"
#include "push/vapid_keys.h"

using namespace sunup;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ENDPOINT [REGISTRATIONS] [MAX_IN_FLIGHT]\n", argv[0]);
    return 2;
  }
  const std::string endpoint = argv[1];
  const int n = argc > 2 ? std::atoi(argv[2]) : 10000;
  const std::size_t inFlight = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2048;

  State state(nullptr);
  state.ctx = Context::background();
  auto keys = push::generateVapidKeyPair().value();
  push::PushSender::Options o;
  o.subject = "bench@example.org";
  o.publicKey = keys.publicKey;
  o.privateKey = keys.privateKey;
  o.allowPrivateEndpoints = true;
  o.maxInFlight = inFlight;
  if (argc > 4 && *argv[4]) o.transport.extraTrustFile = argv[4];
  // The six cities whose 07:00 comes at the same instant.
  const std::vector<std::string> allCities = {"paris", "berlin", "zurich", "stockholm", "amsterdam", "warsaw"};
  const int cityCount = argc > 5 ? std::clamp(std::atoi(argv[5]), 1, int(allCities.size())) : 1;
  const std::vector<std::string> cities =
      cityCount == 1 ? std::vector<std::string>{"london"}
                     : std::vector<std::string>(allCities.begin(), allCities.begin() + cityCount);
  push::PushSender sender(o);

  // Browser keys of their own, as real subscriptions have; a few thousand
  // taken in turn cost the sender the same as millions, which would take
  // minutes to make.
  std::vector<std::shared_ptr<push::PushSubscription>> browsers;
  for (int i = 0; i < std::min(n, 4096); ++i) {
    auto browser = push::generateVapidKeyPair().value();  // any P-256 point will do
    browsers.push_back(std::make_shared<push::PushSubscription>(
        push::PushSubscription{endpoint + "/" + std::to_string(i), "BTBZMqHH6r4Tts7J_aSIgg", browser.publicKey}));
  }
  std::uint32_t serial = 0;
  for (const auto& city : cities) {
    std::vector<push::RegistrationPtr> regs;
    regs.reserve(std::size_t(n));
    for (int i = 0; i < n; ++i, ++serial) {
      auto reg = std::make_shared<push::RegisteredSubscription>();
      std::memcpy(&reg->ID[12], &serial, sizeof serial);
      reg->Subscription = browsers[std::size_t(i) % browsers.size()];
      reg->Locations = std::vector<std::string>{city};
      regs.push_back(std::move(reg));
    }
    state.subscriptions[city] = std::move(regs);
  }

  std::atomic<int> failures{0};
  std::atomic<int> finished{0};
  log::setSinkForTesting([&](std::string_view line) {
    if (line.find("WARN") != std::string_view::npos) {
      if (failures++ == 0) std::fprintf(stderr, "first failure: %.*s", int(line.size()), line.data());
    }
    if (line.find("pushed weather summary") != std::string_view::npos) ++finished;
  });

  std::map<std::string, SummaryQueue> queues;
  std::vector<std::thread> listeners;
  for (const auto& city : cities) {
    auto& q = queues[city];
    listeners.emplace_back([&, city] { push::listenForSummaryUpdates(state, city, q, sender); });
  }
  // CPU of the whole process during the fan-out only: making the browser
  // keys above costs about as much crypto as the fan-out itself.
  auto cpuSeconds = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto s = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
  };
  auto rssKiB = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
  };
  const long rssBefore = rssKiB();
  double cpuStart = cpuSeconds();
  auto start = std::chrono::steady_clock::now();
  for (auto& [city, q] : queues) q.send("Dry and mild today, with sunshine after a misty start.", *state.ctx);
  while (finished < cityCount) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = cpuSeconds() - cpuStart;
  state.ctx->cancel();
  for (auto& l : listeners) l.join();
  log::setSinkForTesting(nullptr);

  const double total = double(n) * cityCount;
  std::printf("fan-out: %.0f messages (%d cities) in %.3f s = %.0f messages/s (%zu in flight, %d failed)\n", total,
              cityCount, secs, total / secs, inFlight, failures.load());
  std::printf("cpu: %.3f s = %.0f us per message, %.2f cores busy\n", cpu, cpu / total * 1e6, cpu / secs);
  std::printf("connections: %llu; peak RSS %ld MiB, %ld MiB before the fan-out\n",
              static_cast<unsigned long long>(sender.connectionsOpened()), rssKiB() / 1024, rssBefore / 1024);
  return failures == 0 ? 0 : 1;
}
