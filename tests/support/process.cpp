/*
 * Starts child programs with their output sent to temporary files, and watches, waits for and
 * kills them. The ChildProcess constructor creates the files and calls spawn(); running() polls
 * without blocking and records the exit status once in status_, on which wait() and kill() depend.
 * runProgram() wraps this for programs that end by themselves. freePort() and serviceEnv() supply
 * the port and environment for a service under test.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "push/crypto/vapid_keys.h"

namespace sunup::testing {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tempFile(const char* tag) {
  std::string templ = "/tmp/sunup-" + std::string(tag) + "-XXXXXX";
  int fd = ::mkstemp(templ.data());
  // Only the name is needed: the child opens the file again by path, and readers do the same.
  if (fd >= 0) ::close(fd);
  return templ;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& workDir,
            const std::map<std::string, std::string>& env, const std::string& outPath,
            const std::string& errPath) {
  std::vector<std::string> envStrings;
  // The child gets these variables and nothing from the test's own environment, so a program that
  // needs PATH must be given it.
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // The child moves to a process group of its own, which lets kill() reach the programs it starts
  // as well.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // A test binary killed mid-run (a broken pipe, a crash) must not leave
    // services behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = ::open("/dev/null", O_RDONLY);
    // There is no O_CREAT, so both files must exist already; tempFile() has made them.
    int out = ::open(outPath.c_str(), O_WRONLY | O_TRUNC);
    int err = ::open(errPath.c_str(), O_WRONLY | O_TRUNC);
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Happens before execve, so a relative program path is resolved against workDir. Status 127 is
    // also what a failed execve gives.
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(127);
    // execve does not search PATH, so argv must begin with a path to the program. Both arrays have
    // to end with a null pointer.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// An exit code is passed through, so exit(3) gives 3; a death by signal gives -1.
int decodeStatus(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

}  // namespace

RunResult runProgram(const std::vector<std::string>& argv, const std::string& workDir,
                     const std::map<std::string, std::string>& env, std::chrono::seconds timeout) {
  ChildProcess child(argv, workDir, env);
  RunResult r;
  // The output is in files, not pipes, so a program that writes a lot cannot block while nobody
  // reads. After a timeout, what it wrote until then is still returned.
  r.status = child.wait(timeout);
  r.out = child.out();
  r.err = child.err();
  return r;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& workDir,
                           const std::map<std::string, std::string>& env)
    : errPath_(tempFile("err")), outPath_(tempFile("out")) {
  pid_ = spawn(argv, workDir, env, outPath_, errPath_);
}

ChildProcess::~ChildProcess() {
  kill();
  ::unlink(errPath_.c_str());
  ::unlink(outPath_.c_str());
}

std::string ChildProcess::err() const { return readFile(errPath_); }
std::string ChildProcess::out() const { return readFile(outPath_); }

bool ChildProcess::running() {
  // Once reaped, the PID may belong to another process, so waitpid must not be asked about it
  // again.
  if (status_) return false;
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    status_ = decodeStatus(raw);
    return false;
  }
  // 0 means still running. An error counts as not running but leaves status_ unset, which wait()
  // turns into -1.
  return r == 0;
}

namespace {
bool waitForText(ChildProcess& p, bool errStream, const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string got = errStream ? p.err() : p.out();
    if (got.find(text) != std::string::npos) return true;
    if (!p.running() || std::chrono::steady_clock::now() > deadline) {
      // Reads once more, because the program may have written the text and ended between the first
      // read and the running() check.
      got = errStream ? p.err() : p.out();
      return got.find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
}  // namespace

bool ChildProcess::waitForErr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitForText(*this, true, text, timeout);
}
bool ChildProcess::waitForOut(const std::string& text, std::chrono::milliseconds timeout) {
  return waitForText(*this, false, text, timeout);
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_.value_or(-1);
}

void ChildProcess::kill() {
  // Does nothing once the status is known. Otherwise it signals the group and then the PID itself,
  // as a child just forked may not have its own group yet, and waits so that no zombie remains.
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int raw = 0;
  ::waitpid(pid_, &raw, 0);
  // Set even if the program had just ended by itself with 0, so -1 after kill() does not prove
  // that the signal ended it.
  status_ = -1;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one, which getsockname then reads back. The socket is
  // closed before returning, so another process can take the port first and callers must be ready
  // to retry.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::map<std::string, std::string> serviceEnv(const std::string& forecastBase, const std::string& geminiBase) {
  // Each call makes a new key pair, which is how LiveService can tell its own service from another
  // on the same port.
  auto keys = push::generateVAPIDKeyPair().value();
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"TZ", "UTC"},
      {"GEMINI_API_KEY", "test-key"},
      {"MET_API_USER_AGENT", "sunup-tests/1.0 test@example.org"},
      {"VAPID_SUBJECT", "test@example.org"},
      {"VAPID_PUBLIC_KEY_BASE64", keys.publicKey},
      {"VAPID_PRIVATE_KEY_BASE64", keys.privateKey},
      {"PUSH_ALLOW_PRIVATE_ENDPOINTS", "1"},
      {"HTTP_LISTEN_ADDRESS", "127.0.0.1"},
      // Every test client is 127.0.0.1: the rate limit has tests of its own.
      {"REGISTRATION_BURST", "100000"},
  };
  // An empty base leaves the variable out altogether, not set to an empty value.
  if (!forecastBase.empty()) env["MET_API_BASE_URL"] = forecastBase;
  if (!geminiBase.empty()) env["GOOGLE_GEMINI_BASE_URL"] = geminiBase;
  return env;
}

}  // namespace sunup::testing
