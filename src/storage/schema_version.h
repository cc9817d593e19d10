#pragma once

#include <string>

#include "core/error.h"

namespace sunup::storage {

// The schema this build writes, the same on both engines. Each engine keeps
// it in a one-row table schema_version, made with the tables; a later change
// of the tables raises it and migrates both engines step by step from the
// stored version.
//   1  subscriptions and summaries (location, summary)
//   2  summaries keep the day's figures beside the text
//   3  runs, deliveries and their shards, by which replicas share the work
//      (PostgreSQL's alone: SQLite serves one process and adds nothing)
inline constexpr int kSchemaVersion = 3;

// Refuses a store written by a newer build, whose tables this one would
// misread. `stored` is the text of the stored version.
inline Result<void> checkSchemaVersion(const std::string& stored) {
  int version = 0;
  try {
    version = std::stoi(stored);
  } catch (...) {
    return fail("unreadable schema version \"" + stored + "\"");
  }
  if (version > kSchemaVersion)
    return fail("schema version " + std::to_string(version) + " is newer than this build's " +
                std::to_string(kSchemaVersion));
  return {};
}

}  // namespace sunup::storage
