#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace sunup {

// The environment variables the service cannot start without, in the order
// a missing-variables error names them.
inline constexpr std::array<std::string_view, 5> kRequiredEnvKeys = {
    "GEMINI_API_KEY", "MET_API_USER_AGENT", "VAPID_SUBJECT", "VAPID_PRIVATE_KEY_BASE64",
    "VAPID_PUBLIC_KEY_BASE64"};

// A numeric address and port to listen on ("127.0.0.1:9464", "[::1]:9464").
struct ListenAddress {
  std::string host;       // without brackets
  std::uint16_t port = 0; // 0: the system chooses
};

// Everything the service reads from its environment, read once at start.
struct Config {
  std::string geminiAPIKey;        // GEMINI_API_KEY
  std::string metAPIUserAgent;     // MET_API_USER_AGENT
  std::string vapidSubject;        // VAPID_SUBJECT
  std::string vapidPrivateKey;     // VAPID_PRIVATE_KEY_BASE64
  std::string vapidPublicKey;      // VAPID_PUBLIC_KEY_BASE64
  std::string metAPIBaseURL;       // MET_API_BASE_URL; empty: the public endpoint
  std::string geminiBaseURL;       // GOOGLE_GEMINI_BASE_URL; empty: the public endpoint
  std::string httpListenAddress;   // HTTP_LISTEN_ADDRESS; empty: every address
  // ADMIN_LISTEN_ADDRESS: /metrics, /healthz and operator actions; unset: off.
  std::optional<ListenAddress> adminListenAddress;
  // PUSH_ALLOW_PRIVATE_ENDPOINTS=1: push endpoints may be plain http and
  // resolve to loopback or private addresses (self-hosted services, tests).
  bool allowPrivatePushEndpoints = false;
  // PUSH_ALLOWED_ORIGINS: the push service hosts endpoints may name, as the
  // push layer reads them; empty: its default.
  std::string pushAllowedOrigins;
  // TRUSTED_PROXIES: the peers whose X-Forwarded-For the registration rate
  // limit believes, as the HTTP layer reads them; empty: none.
  std::string trustedProxies;
  // REGISTRATION_BURST and REGISTRATION_RATE: new registrations one client
  // may make at once, and how many a second come back to it.
  double registrationBurst = 20;
  double registrationRate = 1;
  // MAX_REGISTRATIONS: registrations stored at most.
  std::size_t maxRegistrations = 10'000'000;
  // CLAIM_LEASE_SECONDS: how long a replica's claim on a day's run or a
  // shard lasts unrenewed, so how soon another takes over from one that died.
  std::chrono::seconds claimLease{30};
  // DATABASE_URL: a PostgreSQL URI or key=value list; empty: the SQLite file.
  // Holds a password: never log it.
  std::string databaseURL;
};

// A variable's value, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> processEnv(std::string_view name);

// "host:port" with a non-empty host (IPv6 in brackets) and a decimal port up
// to 65535. Fails with the reason ("missing port", "invalid port \"x\"").
// Whether the host is a numeric address is for the listener to find.
Result<ListenAddress> parseListenAddress(std::string_view text);

// Reads the configuration; an empty value counts as unset. Fails with
// "missing env: A, B" naming every one of kRequiredEnvKeys that is unset, or
// with "invalid NAME \"x\": reason" for ADMIN_LISTEN_ADDRESS and the
// numbers: REGISTRATION_BURST a whole number from 1, REGISTRATION_RATE a
// decimal above 0, MAX_REGISTRATIONS a whole number, CLAIM_LEASE_SECONDS a
// whole number from 3 to 600.
Result<Config> readConfig(const EnvLookup& env = processEnv);

}  // namespace sunup
