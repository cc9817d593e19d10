// Removals of registrations whose push service answered 404 or 410: N
// registrations of one city, every one refused, as a fan-out removes them
// from its copy of the list. Prints the time per removal in each quarter of
// the run; a removal that walked the index would cost more the more remain.
// The rows live in memory, so what is left is mostly the index's share.
//
//   sunup_removal_bench [registrations]

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/locations.h"
#include "push/registry/registry.h"
#include "storage/open_database.h"

using namespace sunup;

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(4, std::atoi(argv[1])) : 200000;
  auto db = storage::openSQLite("file:removal-bench?mode=memory&cache=shared");
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  push::Registry registry(*db, supportedLocations(), {{true, {}}});
  for (int i = 0; i < n; ++i) {
    push::SubscriptionUpdate sub{push::PushSubscription{"https://push.example/" + std::to_string(i),
                                                        "BTBZMqHH6r4Tts7J_aSIgg",
                                                        "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bj"
                                                        "yPjs7Vd8pZGH6SRpkNtoIAiw4"},
                                 std::vector<std::string>{"london"}, std::nullopt};
    if (auto r = registry.registerSubscription(sub); !r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
  }

  using Clock = std::chrono::steady_clock;
  const auto sent = registry.recipients("london");
  const std::size_t quarter = sent.size() / 4;
  auto start = Clock::now(), begun = start;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto removed = registry.removeRegistration(*sent[i]);
    if (!removed || !*removed) {
      std::fprintf(stderr, "removal %zu: %s\n", i, removed ? "not removed" : removed.error().message().c_str());
      return 1;
    }
    if ((i + 1) % quarter == 0 && (i + 1) / quarter <= 4) {
      auto now = Clock::now();
      std::printf("quarter %zu: %.2f us per removal\n", (i + 1) / quarter,
                  std::chrono::duration<double, std::micro>(now - start).count() / double(quarter));
      start = now;
    }
  }
  double total = std::chrono::duration<double>(Clock::now() - begun).count();
  std::printf("%zu removals in %.2f s, %zu left indexed, %zu stored\n", sent.size(), total,
              registry.recipients("london").size(), registry.storedCount());
  return registry.recipients("london").empty() && registry.storedCount() == 0 ? 0 : 1;
}
