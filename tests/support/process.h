#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sunup::testing {

// Runs a program to its end and collects what it wrote.
struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

// `env` is the whole environment of the child (nothing is inherited).
RunResult runProgram(const std::vector<std::string>& argv, const std::string& workDir,
                     const std::map<std::string, std::string>& env,
                     std::chrono::seconds timeout = std::chrono::seconds(60));

// A child process left running (the service, a stand-in). Its standard error
// and output go to files that the test can read at any time. Killed when the
// object goes away.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& workDir,
               const std::map<std::string, std::string>& env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string err() const;
  std::string out() const;
  // Waits until standard error (or output) holds `text`; false on time-out or
  // when the process ended first.
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool waitForOut(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the process to end and returns its exit status (-1: signal/time-out).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool running();
  void kill();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string errPath_;
  std::string outPath_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// The environment a service test starts from: the five required variables
// with fresh keys, loopback only, and the stand-ins' addresses when given.
std::map<std::string, std::string> serviceEnv(const std::string& forecastBase = "",
                                              const std::string& geminiBase = "");

}  // namespace sunup::testing
