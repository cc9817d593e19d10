/*
 * Talks to child programs over pipes in two ways that share one spawn helper. runWithInput() feeds
 * and drains a program in a single poll loop until its output ends, then reaps it and checks its
 * status. PipedProcess keeps its child alive, hands out output line by line from a buffer, and
 * holds the child's standard input open until destruction. Time limits are fixed deadlines, so
 * partial progress does not extend them.
 */
#include "support/piped_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace sunup::testing {
namespace {

// Starts argv with its stdin and stdout on fresh pipes; returns the pid and
// our ends of the pipes (both close-on-exec, so other children do not
// inherit them).
pid_t spawnWithPipes(const std::vector<std::string>& argv, int& in, int& out) {
  // In each pair, index 0 is the reading end and index 1 the writing end.
  int inPipe[2], outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) return -1;
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(inPipe[0]);
    close(inPipe[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0 and 1 do not carry close-on-exec, so they survive the exec while the
  // original descriptors close.
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends: while it held outPipe[1], reading the output would
  // never reach end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    return -1;
  }
  in = inPipe[1];
  out = outPipe[0];
  return pid;
}

}  // namespace

std::string runWithInput(const std::vector<std::string>& argv, const std::string& input,
                       std::chrono::seconds limit) {
  int in = -1, out = -1;
  pid_t pid = spawnWithPipes(argv, in, out);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return "";
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string output;
  std::size_t written = 0;
  // A blocking write of a large input could hang while the child itself waits for its output to be
  // read.
  fcntl(in, F_SETFL, O_NONBLOCK);
  bool timedOut = false;
  while (out >= 0) {
    pollfd fds[2] = {{out, POLLIN, 0}, {in, POLLOUT, 0}};
    // The input is second in the array, so that it can be left out once closed.
    int n = in >= 0 ? 2 : 1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    if (poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (in >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // Closing the pipe is what tells the child that its input has ended.
      if (w < 0 || written == input.size()) {
        close(in);
        in = -1;
      }
    }
    // A hang-up can come with data still in the pipe, so keep reading until read() returns
    // nothing.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t r = read(out, buf, sizeof buf);
      if (r > 0) {
        output.append(buf, static_cast<std::size_t>(r));
      } else {
        close(out);
        out = -1;
      }
    }
    if (in >= 0 && input.empty()) {
      close(in);
      in = -1;
    }
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  // Kill first, or the waitpid below could block for as long as the child runs on.
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (timedOut) ADD_FAILURE() << argv[0] << " ran too long";
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ADD_FAILURE() << argv[0] << " failed";
  return output;
}

PipedProcess::PipedProcess(const std::vector<std::string>& argv) {
  pid_ = spawnWithPipes(argv, in_, out_);
  if (pid_ < 0) ADD_FAILURE() << "cannot start " << argv[0];
}

PipedProcess::~PipedProcess() {
  // Standard input closes before the signal, and the output pipe stays open until the child is
  // reaped, so it can still write while ending.
  if (in_ >= 0) close(in_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) close(out_);
}

// One read may bring several lines or part of one: after "ab\ncd" arrives, this returns "ab" and
// keeps "cd" for the next call. An empty line also gives an empty string.
std::string PipedProcess::readLine(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_ >= 0) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd fd{out_, POLLIN, 0};
    int rc = poll(&fd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return "";
    char buf[4096];
    ssize_t r = read(out_, buf, sizeof buf);
    if (r <= 0) return "";
    buffered_.append(buf, static_cast<std::size_t>(r));
  }
  return "";
}

}  // namespace sunup::testing
