// Fan-out throughput: one summary pushed to N registrations of each of C
// cities at once, through the real publisher, sender and encryption, to a
// push service on loopback (bench/fanout_bench.sh starts nginx answering
// 201, bench/latency_bench.sh the push stand-in).
//
//   sunup_fanout_bench <endpoint URL> [registrations per city] [max in flight] [trusted certificate] [cities]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/log.h"
#include "core/locations.h"
#include "push/publisher.h"
#include "push/registry/registry.h"
#include "storage/open_database.h"
#include "push/crypto/vapid_keys.h"

using namespace sunup;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ENDPOINT [REGISTRATIONS] [MAX_IN_FLIGHT]\n", argv[0]);
    return 2;
  }
  const std::string endpoint = argv[1];
  const int n = argc > 2 ? std::atoi(argv[2]) : 10000;
  const std::size_t inFlight = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 8192;

  auto ctx = Context::background();
  // In memory: the rows only feed the index, and writing 10,000 to a file
  // would take longer than the fan-out.
  auto db = storage::openSQLite("file:fanout-bench?mode=memory&cache=shared");
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  push::Registry registry(*db, supportedLocations(), {{true, {}}});
  auto keys = push::generateVAPIDKeyPair().value();
  push::PushSender::Options o;
  o.subject = "bench@example.org";
  o.vapidKeys = push::parseVAPIDKeyPair(keys.publicKey, keys.privateKey).value();
  o.endpoints.allowPrivate = true;
  o.maxInFlight = inFlight;
  // The workers' priority; on a machine shared with other work, 0 shows
  // what the sender does when nothing else wants the cores.
  if (const char* nice = std::getenv("WORKER_NICENESS")) o.workerNiceness = std::atoi(nice);
  if (argc > 4 && *argv[4]) o.transport.extraTrustFile = argv[4];
  // The six cities whose 07:00 comes at the same instant.
  const std::vector<std::string> six = {"paris", "berlin", "zurich", "stockholm", "amsterdam", "warsaw"};
  const int cityCount = argc > 5 ? std::clamp(std::atoi(argv[5]), 1, int(six.size())) : 1;
  const std::vector<std::string> cities =
      cityCount == 1 ? std::vector<std::string>{"london"} : std::vector<std::string>(six.begin(), six.begin() + cityCount);
  push::PushSender sender(o);

  // Browser keys of their own, as real subscriptions have; a few thousand
  // taken in turn cost the sender the same as millions, which would take
  // minutes to make.
  std::vector<std::string> browsers;
  for (int i = 0; i < std::min(n, 4096); ++i)
    browsers.push_back(push::generateVAPIDKeyPair().value().publicKey);  // any P-256 point will do
  for (const auto& city : cities) {
    for (int i = 0; i < n; ++i) {
      push::SubscriptionUpdate sub{
          push::PushSubscription{endpoint + "/" + city + "-" + std::to_string(i), "BTBZMqHH6r4Tts7J_aSIgg",
                                 browsers[std::size_t(i) % browsers.size()]},
          std::vector<std::string>{city}, std::nullopt};
      if (auto r = registry.registerSubscription(sub); !r) {
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        return 1;
      }
    }
  }

  std::atomic<int> failures{0};
  log::setSinkForTesting([&](std::string_view line) {
    // What became of the connections, once per origin and fan-out.
    if (line.find("connections to push service") != std::string_view::npos)
      std::fprintf(stdout, "%.*s", int(line.size()), line.data());
    // The stand-in answers 404 to a path it cannot read: a message that did
    // not arrive, and a removal that would be timed with the fan-out.
    if (line.find("WARN") != std::string_view::npos || line.find("removed expired") != std::string_view::npos) {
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
  std::vector<std::thread> fanOuts;
  for (const auto& city : cities) {
    fanOuts.emplace_back([&, city] {
      auto published = publisher.publish(city, "Dry and mild today, with sunshine after a misty start.");
      if (!published) std::fprintf(stderr, "%s\n", published.error().message().c_str());
    });
  }
  for (auto& t : fanOuts) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = cpuSeconds() - cpuStart;
  log::setSinkForTesting(nullptr);

  const double total = double(n) * cityCount;
  std::printf("fan-out: %.0f messages (%d cities) in %.3f s = %.0f messages/s (%zu in flight, %d failed, workers at nice %d)\n",
              total, cityCount, secs, total / secs, inFlight, failures.load(), o.workerNiceness);
  std::printf("cpu: %.3f s = %.0f us per message, %.2f cores busy\n", cpu, cpu / total * 1e6, cpu / secs);
  std::printf("connections: %llu; peak RSS %ld MiB, %ld MiB before the fan-out; in-flight bound of the origin %zu\n",
              static_cast<unsigned long long>(sender.connectionsOpened()), rssKiB() / 1024, rssBefore / 1024,
              sender.inFlightBound(endpoint));
  return failures == 0 ? 0 : 1;
}
