/*
 * Builds the service's settings from a lookup function, so the values need not come from the real
 * environment. Required keys are checked first and reported together; after that the first
 * malformed value ends the reading with an error that quotes it. An unset variable and an empty
 * one count as the same, and an empty optional limit or lease leaves the default in Config
 * untouched.
 */
#include "core/config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/log.h"

namespace sunup {

// A variable set to nothing gives an empty string, not nullopt. The value is copied because a
// later change to the environment may invalidate getenv's pointer.
std::optional<std::string> processEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Splits "host:port", with an IPv6 host in brackets: "[::1]:8080" gives "::1" and 8080. The host
// is only checked for being non-empty, and port 0 is accepted.
Result<ListenAddress> parseListenAddress(std::string_view text) {
  ListenAddress out;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return fail("missing \"]\"");
    // `close` counts from the start of the text, bracket included: in "[::1]:80" it is 4, so the
    // host is the 3 characters from index 1.
    out.host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.starts_with(':')) return fail("missing port");
    port = rest.substr(1);
  } else {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return fail("missing port");
    out.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // Comes before the empty-host check, so that "::1:80", which splits at its very first colon,
    // gets the message about brackets.
    if (port.find(':') != std::string_view::npos) return fail("an IPv6 address needs brackets");
  }
  if (out.host.empty()) return fail("missing host");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops quietly at the first non-digit, so the end must be compared to refuse "80x".
  // The range is checked before the cast below, which would turn 70000 into 4464.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return fail("invalid port " + log::quote(port));
  }
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

namespace {

// Takes digits only: a sign, a space, trailing text or a value beyond 64 bits gives nullopt.
std::optional<std::uint64_t> wholeNumber(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A template because the reader passed in is readConfig's lambda, whose type has no name.
template <class Read>
Result<void> readRegistrationLimits(const Read& read, Config& c) {
  auto invalid = [](std::string_view name, const std::string& text, std::string_view why) {
    return fail(Error(std::string(why)).wrap("invalid " + std::string(name) + " " + log::quote(text)));
  };
  if (std::string text = read("REGISTRATION_BURST"); !text.empty()) {
    auto n = wholeNumber(text);
    if (!n || *n < 1) return invalid("REGISTRATION_BURST", text, "not a whole number from 1");
    c.registrationBurst = double(*n);
  }
  if (std::string text = read("REGISTRATION_RATE"); !text.empty()) {
    double rate = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rate);
    // from_chars also accepts "nan" and "inf". Writing !(rate > 0) instead of rate <= 0 catches
    // NaN, and isfinite refuses infinity.
    if (ec != std::errc() || end != text.data() + text.size() || !(rate > 0) || !std::isfinite(rate))
      return invalid("REGISTRATION_RATE", text, "not a number of registrations a second above 0");
    c.registrationRate = rate;
  }
  if (std::string text = read("MAX_REGISTRATIONS"); !text.empty()) {
    auto n = wholeNumber(text);
    // Unlike the burst, 0 is accepted here.
    if (!n) return invalid("MAX_REGISTRATIONS", text, "not a whole number");
    c.maxRegistrations = std::size_t(*n);
  }
  return {};
}

// A lease renewed every third of itself needs a second or so per third; past
// ten minutes a dead holder's work would wait longer than anyone would.
Result<void> readClaimLease(const std::string& text, Config& c) {
  if (text.empty()) return {};
  auto n = wholeNumber(text);
  if (!n || *n < 3 || *n > 600)
    return fail(Error("not a whole number of seconds from 3 to 600")
                    .wrap("invalid CLAIM_LEASE_SECONDS " + log::quote(text)));
  c.claimLease = std::chrono::seconds(*n);
  return {};
}

}  // namespace

Result<Config> readConfig(const EnvLookup& env) {
  auto read = [&](std::string_view name) {
    auto value = env(name);
    return value ? std::move(*value) : std::string();
  };
  // Gathers every absent key before failing, so one start shows all that has to be set.
  std::string missing;
  for (std::string_view key : kRequiredEnvKeys) {
    if (!read(key).empty()) continue;
    if (!missing.empty()) missing += ", ";
    missing += key;
  }
  if (!missing.empty()) return fail("missing env: " + missing);

  Config c;
  c.geminiAPIKey = read("GEMINI_API_KEY");
  c.metAPIUserAgent = read("MET_API_USER_AGENT");
  c.vapidSubject = read("VAPID_SUBJECT");
  c.vapidPrivateKey = read("VAPID_PRIVATE_KEY_BASE64");
  c.vapidPublicKey = read("VAPID_PUBLIC_KEY_BASE64");
  c.metAPIBaseURL = read("MET_API_BASE_URL");
  c.geminiBaseURL = read("GOOGLE_GEMINI_BASE_URL");
  c.httpListenAddress = read("HTTP_LISTEN_ADDRESS");
  // Stays without a value when the variable is empty, and startServer then opens no admin
  // listener.
  if (std::string admin = read("ADMIN_LISTEN_ADDRESS"); !admin.empty()) {
    auto parsed = parseListenAddress(admin);
    if (!parsed) {
      return fail(parsed.error().wrap("invalid ADMIN_LISTEN_ADDRESS " + log::quote(admin)));
    }
    c.adminListenAddress = std::move(*parsed);
  }
  // Exactly "1" turns this on; "true" or "yes" leaves it off without an error.
  c.allowPrivatePushEndpoints = read("PUSH_ALLOW_PRIVATE_ENDPOINTS") == "1";
  c.pushAllowedOrigins = read("PUSH_ALLOWED_ORIGINS");
  c.trustedProxies = read("TRUSTED_PROXIES");
  if (auto r = readRegistrationLimits(read, c); !r) return fail(r.error());
  if (auto r = readClaimLease(read("CLAIM_LEASE_SECONDS"), c); !r) return fail(r.error());
  c.databaseURL = read("DATABASE_URL");
  return c;
}

}  // namespace sunup
