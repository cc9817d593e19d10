/*
 * Builds a process name from host, process id and eight random hex digits.
 */
#include "replicas/replica_id.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <random>

namespace sunup::replicas {

std::string makeReplicaId() {
  std::array<char, 256> host{};
  // Passing one byte less keeps a final zero, so even a cut-off name ends properly.
  if (gethostname(host.data(), host.size() - 1) != 0 || host[0] == '\0') host = {'h', 'o', 's', 't'};
  std::random_device random;
  std::array<char, 16> tag{};
  std::snprintf(tag.data(), tag.size(), "%08x", static_cast<unsigned>(random()));
  return std::string(host.data()) + ":" + std::to_string(getpid()) + ":" + tag.data();
}

}  // namespace sunup::replicas
