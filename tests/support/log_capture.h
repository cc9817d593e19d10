#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace sunup::testing {

// Catches the log lines written while it lives, from any thread, without
// their date-and-time head and line end.
class LogCapture {
 public:
  LogCapture() {
    log::setSinkForTesting([this](std::string_view line) {
      std::string l(line.substr(std::min<std::size_t>(line.size(), kHead)));
      if (!l.empty() && l.back() == '\n') l.pop_back();
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(l));
    });
  }
  ~LogCapture() { log::setSinkForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  static constexpr std::size_t kHead = sizeof("2025/05/13 07:00:00 ") - 1;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace sunup::testing
