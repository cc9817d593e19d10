// Fan-out throughput: one summary pushed to N registrations of one city,
// through the real publisher, sender and encryption, to a push service on
// loopback (bench/fanout_bench.sh starts nginx answering 201).
//
//   sunup_fanout_bench <endpoint URL> [registrations] [max in flight] [trusted certificate]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "core/locations.h"
#include "push/fanout.h"
#include "push/registry.h"
#include "storage/database.h"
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

  auto ctx = Context::background();
  // In memory: the rows only feed the index, and writing 10,000 to a file
  // would take longer than the fan-out.
  auto db = storage::Database::open("file:fanout-bench?mode=memory&cache=shared");
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  push::Registry registry(*db, supportedLocations(), true);
  auto keys = push::generateVapidKeyPair().value();
  push::PushSender::Options o;
  o.subject = "bench@example.org";
  o.vapidKeys = push::parseVapidKeyPair(keys.publicKey, keys.privateKey).value();
  o.allowPrivateEndpoints = true;
  o.maxInFlight = inFlight;
  if (argc > 4) o.transport.extraTrustFile = argv[4];
  push::PushSender sender(o);

  // Each registration has its own browser key, as real ones do.
  for (int i = 0; i < n; ++i) {
    auto browser = push::generateVapidKeyPair().value();  // any P-256 point will do
    push::SubscriptionUpdate sub{
        push::PushSubscription{endpoint + "/" + std::to_string(i), "BTBZMqHH6r4Tts7J_aSIgg", browser.publicKey},
        std::vector<std::string>{"london"}, std::nullopt};
    if (auto r = registry.registerSubscription(sub); !r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
  }

  std::atomic<int> failures{0};
  log::setSinkForTesting([&](std::string_view line) {
    if (line.find("WARN") != std::string_view::npos) {
      if (failures++ == 0) std::fprintf(stderr, "first failure: %.*s", int(line.size()), line.data());
    }
  });

  push::Publisher publisher(ctx, registry, sender);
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
  auto published = publisher.publish("london", "London stays dry and mild today, with sunshine after a misty start.");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = cpuSeconds() - cpuStart;
  log::setSinkForTesting(nullptr);
  if (!published) std::fprintf(stderr, "%s\n", published.error().message().c_str());

  std::printf("fan-out: %d messages in %.3f s = %.0f messages/s (%zu in flight, %d failed)\n", n, secs, n / secs,
              inFlight, failures.load());
  std::printf("cpu: %.3f s = %.0f us per message, %.2f cores busy\n", cpu, cpu / n * 1e6, cpu / secs);
  std::printf("connections: %llu; peak RSS %ld MiB, %ld MiB before the fan-out\n",
              static_cast<unsigned long long>(sender.connectionsOpened()), rssKiB() / 1024, rssBefore / 1024);
  return failures == 0 ? 0 : 1;
}
