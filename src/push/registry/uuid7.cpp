/*
 * Makes time-ordered 16-byte registration ids and converts them to and from text. A generator
 * draws its random bytes first, then under its lock turns the clock into one 60-bit count that
 * must exceed the last one given out, and spreads both over the id. Reading goes by length:
 * parseRegistrationId strips the wrapping and parseDigits decodes what is left.
 */
#include "push/registry/uuid7.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <chrono>

#include "core/ascii.h"

namespace sunup::push {
namespace {

bool opensslRandom(std::uint8_t* out, std::size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

// 32 hex digits, skipping the hyphens of the grouped form.
std::optional<RegistrationId> parseDigits(std::string_view text, bool grouped) {
  // The callers have checked the length, 36 when grouped and 32 when bare, so no index here runs
  // past the text.
  RegistrationId id{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (grouped && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = ascii::hexValue(text[pos]);
    int lo = ascii::hexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return id;
}

}  // namespace

UUID7Generator::UUID7Generator()
    : UUID7Generator([] { return std::chrono::system_clock::now(); }, opensslRandom) {}

UUID7Generator::UUID7Generator(NowFunction clock, RandomSource random)
    : clock_(std::move(clock)), random_(random ? std::move(random) : RandomSource(opensslRandom)) {}

Result<RegistrationId> UUID7Generator::next() {
  // Drawn before the lock is taken, so a slow source holds up no other caller and a failed one
  // leaves last_ as it was.
  std::uint8_t rnd[8];
  if (!random_(rnd, sizeof rnd)) {
    std::string m = "random source failed";
    if (unsigned long code = ERR_get_error(); code != 0) {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      m += ": ";
      m += buf;
    }
    return fail(m);
  }

  std::uint64_t value;
  {
    std::lock_guard lock(mu_);
    std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count();
    // A time before 1970 would turn into a huge unsigned number, and last_ would then stay up
    // there.
    if (ns < 0) ns = 0;
    auto ms = static_cast<std::uint64_t>(ns / 1'000'000);
    // At most 999'999 / 256 = 3906, so it fits the 12 bits below the milliseconds.
    auto field = static_cast<std::uint64_t>(ns % 1'000'000) / 256;
    value = ms * 4096 + field;
    // With the clock standing at 1'500'000 ns, the first value is 1 × 4096 + 1953 = 6049 and the
    // next 6050. A full field carries into the milliseconds.
    if (value <= last_) value = last_ + 1;
    last_ = value;
  }

  std::uint64_t ms = value >> 12;
  auto field = static_cast<unsigned>(value & 0xfff);
  RegistrationId id{};
  // High byte first, so comparing ids byte by byte follows the order of their values.
  for (int i = 0; i < 6; ++i) id[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  id[6] = static_cast<std::uint8_t>(0x70 | (field >> 8));
  id[7] = static_cast<std::uint8_t>(field);
  id[8] = static_cast<std::uint8_t>(0x80 | (rnd[0] & 0x3f));
  for (int i = 1; i < 8; ++i) id[8 + i] = rnd[i];
  return id;
}

Result<RegistrationId> newRegistrationId() {
  static UUID7Generator generator;
  return generator.next();
}

std::string registrationIdText(const RegistrationId& id) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[id[i] >> 4];
    out += hex[id[i] & 0xf];
  }
  return out;
}

std::optional<RegistrationId> parseRegistrationId(std::string_view text) {
  switch (text.size()) {
    case 36:
      return parseDigits(text, true);
    case 38:
      // Braces are the one wrapped form in use (Microsoft's GUID text).
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parseDigits(text.substr(1, 36), true);
    case 45:
      if (!ascii::equalsIgnoringCase(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
      return parseDigits(text.substr(9), true);
    case 32:
      return parseDigits(text, false);
    default:
      return std::nullopt;
  }
}

}  // namespace sunup::push
