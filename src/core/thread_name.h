#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace sunup {

// Shown by top -H, perf and gdb, so that an operator can tell which of the
// service's threads is busy. Linux keeps at most 15 bytes.
inline void nameThisThread(std::string_view name) {
  const std::string shortName(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortName.c_str());
}

}  // namespace sunup
