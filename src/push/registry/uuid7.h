#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "push/registry/subscription.h"

namespace sunup::push {

// Makes version-7 UUIDs (RFC 9562): 48 bits of Unix milliseconds, 12 bits of
// sub-millisecond time, 62 random bits. The ids one generator makes are
// strictly increasing, also when the clock stands still or steps back. Safe
// for concurrent use.
class UUID7Generator {
 public:
  // Fills the buffer with random bytes; false when the source failed.
  using RandomSource = std::function<bool(std::uint8_t* out, std::size_t n)>;

  // The system clock and OpenSSL's RAND_bytes.
  UUID7Generator();
  explicit UUID7Generator(NowFunction clock, RandomSource random = {});
  UUID7Generator(const UUID7Generator&) = delete;
  UUID7Generator& operator=(const UUID7Generator&) = delete;

  // A new id, or the random source's failure.
  Result<RegistrationId> next();

 private:
  NowFunction clock_;
  RandomSource random_;
  std::mutex mu_;
  // Milliseconds × 4096 + sub-millisecond field of the last id.
  std::uint64_t last_ = 0;
};

// An id from the process-wide generator.
Result<RegistrationId> newRegistrationId();

// "017f22e2-79b0-7cc3-98c4-dc0c0c07398f": lower-case hex in 8-4-4-4-12 groups.
std::string registrationIdText(const RegistrationId& id);

// Reads the grouped form (either case), the grouped form in braces
// ("{...}"), "urn:uuid:" (any case) with the grouped form,
// or 32 bare hex digits. Version and variant bits are not checked.
std::optional<RegistrationId> parseRegistrationId(std::string_view text);

}  // namespace sunup::push
