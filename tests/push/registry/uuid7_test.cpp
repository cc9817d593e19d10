/*
 * Checks the UUIDv7 generator and the parser of registration ids. An injected clock and random
 * source make ids predictable: milliseconds fill bytes 0 to 5, the rest of the millisecond in
 * steps of 256 ns fills the 12 bits after the version, and random bits fill what follows the
 * variant. msOf and fieldOf take the two time parts back out, so the ordering tests can follow a
 * carry from one into the other. A generator remembers its last id, so the order of next() calls
 * within a test matters.
 */
#include "push/registry/uuid7.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace sunup::push {
namespace {

std::uint64_t msOf(const RegistrationId& id) {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | id[i];
  return ms;
}
// Masks off the version nibble, which shares byte 6 with the top four bits of the field; the
// result lies in 0 to 4095.
unsigned fieldOf(const RegistrationId& id) { return (id[6] & 0x0fu) << 8 | id[7]; }

// The instant `ns` nanoseconds after the Unix epoch.
std::chrono::system_clock::time_point at(std::int64_t ns) {
  // Compiles only where system_clock ticks in nanoseconds or finer, because a lossy duration
  // conversion is not implicit.
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns));
}

// The closure owns its copy of the bytes and hands out the same ones on each call. If more are
// asked for than it has, the rest of the buffer is left untouched.
UUID7Generator::RandomSource fixedRandom(std::vector<std::uint8_t> bytes) {
  return [bytes](std::uint8_t* out, std::size_t n) {
    std::memcpy(out, bytes.data(), std::min(n, bytes.size()));
    return true;
  };
}

// RFC 9562 appendix A.6: 2022-02-22 19:22:22 UTC, rand_a 0xCC3, rand_b 0x18C4DC0C0C07398F.
TEST(UUID7Test, MatchesTheRFCExample) {
  // 0xCC3 * 256 + 255 is 836'607 ns, still inside the millisecond, and 255 is the largest
  // remainder that still divides down to 0xCC3.
  constexpr std::int64_t ns = 0x017F22E279B0LL * 1'000'000 + 0xCC3 * 256 + 255;
  // The first byte goes in as 0xD8 with both top bits set; the variant must overwrite them with
  // binary 10, giving the 0x98 in the expected text.
  UUID7Generator gen([] { return at(ns); }, fixedRandom({0x18 | 0xc0, 0xC4, 0xDC, 0x0C, 0x0C, 0x07, 0x39, 0x8F}));
  auto id = gen.next();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(registrationIdText(*id), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
}

TEST(UUID7Test, VersionVariantAndRandomBits) {
  // All zeros and all ones show that version and variant are both set and cleared as needed: byte
  // 8 must become 0x80 for one fill and 0xbf for the other.
  for (std::uint8_t fill : {0x00, 0xff}) {
    UUID7Generator gen([] { return at(1'000'000'000'123'456); },
                       fixedRandom(std::vector<std::uint8_t>(8, fill)));
    RegistrationId id = gen.next().value();
    EXPECT_EQ(msOf(id), 1'000'000'000u);
    // 123'456 / 256 is 482; the remainder of 64 ns is lost.
    EXPECT_EQ(fieldOf(id), 123'456u / 256);
    EXPECT_EQ(id[6] >> 4, 7);
    EXPECT_EQ(id[8] >> 6, 2);
    EXPECT_EQ(id[8] & 0x3f, fill & 0x3f);
    for (int i = 9; i < 16; ++i) EXPECT_EQ(id[i], fill);
  }
}

TEST(UUID7Test, StrictlyIncreasingUnderAFrozenOrBackwardClock) {
  // 999'999 ns into the millisecond gives the largest field, 3906: the next
  // ids run up to 4095 and then carry into the following millisecond.
  std::int64_t now = 5'000LL * 1'000'000 + 999'999;
  UUID7Generator gen([&now] { return at(now); });
  RegistrationId prev = gen.next().value();
  EXPECT_EQ(msOf(prev), 5000u);
  EXPECT_EQ(fieldOf(prev), 3906u);
  // 3906 + 189 = 4095, so this loop uses up the field exactly and the next id has to carry.
  for (int i = 1; i <= 189; ++i) prev = gen.next().value();
  EXPECT_EQ(fieldOf(prev), 4095u);
  RegistrationId carried = gen.next().value();
  EXPECT_EQ(msOf(carried), 5001u);
  EXPECT_EQ(fieldOf(carried), 0u);
  // The carry goes into the milliseconds and must not spill into the version nibble between them
  // and the field.
  EXPECT_EQ(carried[6] >> 4, 7);

  now -= 1'000'000'000;  // the clock steps back a second
  // The clock now reads 4000 ms, behind the last id, so the generator counts on from 5001 ms and
  // field 0 instead of using it.
  RegistrationId after = gen.next().value();
  EXPECT_GT(after, carried);
  EXPECT_EQ(msOf(after), 5001u);
  EXPECT_EQ(fieldOf(after), 1u);
}

TEST(UUID7Test, StrictlyIncreasingAcrossThreads) {
  std::atomic<std::int64_t> now{7'000'000'000};
  // A clock that mostly stands still, so threads contend for the same values.
  UUID7Generator gen([&now] { return at(now.fetch_add(7) / 1000 * 1000); });
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<RegistrationId>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread appends only to its own vector, and the outer one is sized beforehand, so no
      // lock is needed here.
      for (int i = 0; i < kEach; ++i) got[t].push_back(gen.next().value());
    });
  for (auto& th : threads) th.join();
  std::set<RegistrationId> all;
  for (const auto& ids : got) {
    // Order can be checked only within a thread; the set then finds duplicates between threads,
    // since it would end up smaller than 16'000.
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
}

TEST(UUID7Test, FailingRandomSourceMakesNoId) {
  UUID7Generator gen([] { return at(1); }, [](std::uint8_t*, std::size_t) { return false; });
  auto id = gen.next();
  ASSERT_FALSE(id.has_value());
  EXPECT_NE(id.error().message().find("random"), std::string::npos);
}

TEST(UUID7Test, ProcessGeneratorMakesDistinctVersion7Ids) {
  RegistrationId a = newRegistrationId().value();
  RegistrationId b = newRegistrationId().value();
  EXPECT_LT(a, b);
  EXPECT_EQ(a[6] >> 4, 7);
  EXPECT_EQ(a[8] >> 6, 2);
}

// Braces and the urn:uuid: prefix are accepted only around the hyphenated form, not around the 32
// bare digits. Letter case does not matter, and whatever is accepted is written back in the
// lower-case hyphenated form.
TEST(UUID7Test, ParsesTheAcceptedForms) {
  const std::string canonical = "017f22e2-79b0-7cc3-98c4-dc0c0c07398f";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {canonical, true},
      {"017F22E2-79B0-7CC3-98C4-DC0C0C07398F", true},
      {"017f22E2-79b0-7Cc3-98c4-dC0c0c07398F", true},
      {"{017f22e2-79b0-7cc3-98c4-dc0c0c07398f}", true},
      {"x017f22e2-79b0-7cc3-98c4-dc0c0c07398fy", false},
      {"(017f22e2-79b0-7cc3-98c4-dc0c0c07398f)", false},
      {"}017f22e2-79b0-7cc3-98c4-dc0c0c07398f{", false},
      {"{017f22e2-79b0-7cc3-98c4-dc0c0c07398f ", false},
      {"urn:uuid:017f22e2-79b0-7cc3-98c4-dc0c0c07398f", true},
      {"URN:UUID:017F22E2-79B0-7CC3-98C4-DC0C0C07398F", true},
      {"uRn:UuId:017f22e2-79b0-7cc3-98c4-dc0c0c07398f", true},
      {"017f22e279b07cc398c4dc0c0c07398f", true},
      {"017F22E279B07CC398C4DC0C0C07398F", true},
      {"", false},
      {"017f22e2-79b0-7cc3-98c4-dc0c0c07398", false},    // 35
      {"017f22e2-79b0-7cc3-98c4-dc0c0c07398f0", false},  // 37
      {"017f22e279b0-7cc3-98c4-dc0c0c07398f-", false},   // hyphen moved
      {"017f22e2_79b0-7cc3-98c4-dc0c0c07398f", false},
      {"017f22e2-79b0-7cc3-98c4-dc0c0c07398g", false},
      {"017f22e2-79b0-7cc3-98c4-dc0c0c07398 ", false},
      {"+017f22e2-79b0-7cc3-98c4-dc0c0c0739-f+", false},
      {"{017f22e279b07cc398c4dc0c0c07398f}", false},
      {"urn:uid:017f22e2-79b0-7cc3-98c4-dc0c0c07398f", false},
      {"urn:uuid:017f22e279b07cc398c4dc0c0c07398f", false},
      {"017f22e279b07cc398c4dc0c0c07398-", false},
      {"0x7f22e279b07cc398c4dc0c0c07398f", false},
      {"017f22e2-79b0-7cc3-98c4-dc0c0c07398f\n", false},
  };
  for (const auto& c : cases) {
    auto id = parseRegistrationId(c.text);
    ASSERT_EQ(id.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(registrationIdText(*id), canonical) << c.text;
    }
  }
  // Version and variant are not checked.
  EXPECT_TRUE(parseRegistrationId("00000000-0000-0000-0000-000000000000").has_value());
}

}  // namespace
}  // namespace sunup::push
