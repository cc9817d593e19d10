/*
 * Turns the command line into one of three runs: printing a new VAPID key pair, copying the SQLite
 * data, or serving until stopped. The first two return before stop signals are blocked and libcurl
 * is set up. A failed result goes to log::fatal, which ends the process, so the lines after such a
 * check can use the value.
 */
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "app/copy_command.h"
#include "app/service.h"
#include "core/curl_handles.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/shutdown.h"
#include "push/crypto/vapid_keys.h"

namespace {

void generateKeys() {
  auto keys = sunup::push::generateVAPIDKeyPair();
  if (!keys) sunup::log::fatal(keys.error().message());
  std::printf("all keys are base64 url encoded.\n");
  std::printf("public key: %s\n", keys->publicKey.c_str());
  std::printf("private key: %s\n", keys->privateKey.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  auto parsed = sunup::parseCommandLine(program, args);
  // std::get below would throw on a FlagExit, so this return has to come first.
  if (auto* exit = std::get_if<sunup::FlagExit>(&parsed)) {
    std::fwrite(exit->text.data(), 1, exit->text.size(), stderr);
    return exit->status;
  }
  const auto& options = std::get<sunup::CommandLine>(parsed);

  if (options.generateVAPIDKeys) {
    generateKeys();
    return 0;
  }
  if (options.copySQLiteToDatabase) {
    auto copied = sunup::copySQLiteToDatabase();
    if (!copied) sunup::log::fatal("failed to copy data/data.sqlite: " + copied.error().message());
    // %llu takes exactly unsigned long long, whatever integer type the counts have.
    std::printf("copied %llu registrations and %llu summaries\n",
                static_cast<unsigned long long>(copied->subscriptions),
                static_cast<unsigned long long>(copied->summaries));
    return 0;
  }

  // Before any thread, so that only the stop-signal thread takes them.
  sunup::blockStopSignals();
  // libcurl's global set-up is not thread-safe: do it before any thread.
  if (auto r = sunup::initCurl(); !r) sunup::log::fatal(r.error().message());

  // Declared outside the block so that the result outlives the service, which is destroyed at the
  // closing brace.
  sunup::Result<void> served;
  {
    // Gone before the fatal line, which ends the process: its threads end first.
    sunup::Service service({.port = options.port});
    served = service.run();
  }
  if (!served) sunup::log::fatal(served.error().message());
  sunup::log::info("stopped");
  return 0;
}
