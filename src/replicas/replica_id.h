#pragma once

#include <string>

namespace sunup::replicas {

// This process's name in the rows it claims: host, process id and a random
// part, "web-2:4711:9f3a61c2", so that an operator reading the claims sees
// where a holder runs, and a restarted process with a reused pid is never
// mistaken for the one before it.
std::string makeReplicaId();

}  // namespace sunup::replicas
