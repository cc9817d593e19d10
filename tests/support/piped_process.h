#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace sunup::testing {

// Runs `argv` (looked up on PATH) with `input` on standard input and returns
// what it wrote to standard output. Fails the current test when the program
// cannot start, runs past `limit` or ends with a non-zero status.
std::string runWithInput(const std::vector<std::string>& argv, const std::string& input,
                       std::chrono::seconds limit = std::chrono::seconds(60));

// A program that runs until the object is destroyed: started with pipes on
// standard input and output, killed (SIGTERM, then waited for) at the end.
class PipedProcess {
 public:
  explicit PipedProcess(const std::vector<std::string>& argv);
  ~PipedProcess();
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  // The next line of standard output without its line feed; empty when the
  // program ended or wrote nothing for `limit`.
  std::string readLine(std::chrono::seconds limit = std::chrono::seconds(30));

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace sunup::testing
