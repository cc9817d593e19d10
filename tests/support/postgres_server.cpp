/*
 * Creates, starts and stops a private PostgreSQL server for tests. start() runs initialize(),
 * which makes the folder and the database cluster, then launch(), which picks a port and leaves
 * the start itself to restart(). The PostgreSQL programs go through runAsServerUser(). A positive
 * pid_ means a server was started and not yet seen to stop; stop() and the destructor rely on it.
 */
#include "support/postgres_server.h"

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/process.h"

namespace sunup::testing {
namespace {

// The newest server Debian installed: /usr/lib/postgresql/<major>/bin.
std::string serverBinaries() {
  // Majors are compared as numbers: with 9 and 15 installed this picks 15, where text order would
  // pick 9. A missing folder sets ec and skips the loop, so the result is empty.
  std::string best;
  int bestMajor = -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    int major = std::atoi(entry.path().filename().c_str());
    if (major > bestMajor && std::filesystem::exists(entry.path() / "bin" / "pg_ctl")) {
      bestMajor = major;
      best = (entry.path() / "bin").string();
    }
  }
  return best;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gone, or a zombie that nobody has reaped yet (a container's first process
// may never do it).
bool processGone(pid_t pid) {
  // Signal 0 only tests whether the PID exists. A failure other than ESRCH, such as EPERM, means
  // the process is still there.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain one, so the search is for the
  // last. In "42 (postgres) Z 1" it is at index 12 and the state letter at 14.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

Result<std::unique_ptr<PostgresServer>> PostgresServer::start() {
  // Owned from the start, so a failed step below still runs the destructor, which removes the
  // folder.
  std::unique_ptr<PostgresServer> server(new PostgresServer());
  if (auto r = server->initialize(); !r) return fail(r.error().wrap("initdb"));
  if (auto r = server->launch(); !r) return fail(r.error().wrap("pg_ctl start"));
  return server;
}

Result<PostgresServer*> PostgresServer::shared() {
  static std::mutex mutex;
  static std::unique_ptr<PostgresServer> server;  // stopped at exit
  static std::optional<Error> failure;
  std::lock_guard lock(mutex);
  // A failed start is remembered too: later callers get the same error at once instead of waiting
  // through another attempt.
  if (!server && !failure) {
    auto started = start();
    if (started) server = std::move(*started);
    else failure = started.error();
  }
  if (failure) return fail(*failure);
  return server.get();
}

Result<void> PostgresServer::initialize() {
  bin_ = serverBinaries();
  if (bin_.empty()) return fail("no PostgreSQL server in /usr/lib/postgresql (scripts/install-deps.sh installs it)");
  std::string templ = "/tmp/sunup-pg-XXXXXX";
  if (!::mkdtemp(templ.data())) return fail("mkdtemp failed");
  dir_ = templ;
  std::ofstream(dir_ + "/password") << kPassword << "\n";
  // mkdtemp makes the folder accessible to its owner only, so as root it must be handed to
  // postgres before initdb, which runs as that user, can write there or read the password file.
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (!pw) return fail("no postgres user (the postgresql package makes it)");
    for (const auto& path : {dir_, dir_ + "/password"})
      if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) return fail("chown " + path + " failed");
  }
  auto made = runAsServerUser({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "postgres", "--pwfile=" + dir_ + "/password",
                               "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8",
                               "--no-sync", "--no-instructions"});
  if (!made) return fail(made.error());
  return {};
}

// The port was free a moment ago; another process may take it before the
// server binds it, so a failed start is tried on another port.
Result<void> PostgresServer::launch() {
  Error last("not started");
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A port already set is kept for the first attempt; a new object has port_ 0 and draws one
    // straight away.
    if (attempt > 0 || port_ == 0) port_ = freePort();
    if (auto r = restart(); r) return {};
    else last = r.error();
  }
  return fail(last);
}

Result<void> PostgresServer::restart() {
  // The socket goes into dir_, the same folder that psql() and socketConninfo() give as the host.
  std::string options = "-k " + dir_ + " -p " + std::to_string(port_) +
                        " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200";
  // -w makes pg_ctl wait until the server is up. Its 60 s limit is below the 90 s in
  // runAsServerUser(), so pg_ctl gets to report its own timeout before it is killed.
  auto started = runAsServerUser({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-w", "-t", "60", "-s", "-l",
                                  dir_ + "/server.log", "-o", options, "start"});
  if (!started) return fail(Error(started.error().message() + "; log: " + fileText(dir_ + "/server.log")));
  std::string pidText = fileText(dir_ + "/data/postmaster.pid");
  // The PID is the file's first line and atoi stops at the line end. A missing file reads as empty
  // text and gives 0, caught below.
  pid_ = std::atoi(pidText.c_str());
  if (pid_ <= 0) return fail("no PID in postmaster.pid");
  return {};
}

Result<void> PostgresServer::stop() {
  if (pid_ <= 0) return {};
  // A server that has already gone (ESRCH) is not an error; the loop below then ends at once.
  if (::kill(pid_, SIGINT) != 0 && errno != ESRCH) return fail("kill failed");
  // Not our child (pg_ctl started it): wait until the PID is gone.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!processGone(pid_)) {
    if (std::chrono::steady_clock::now() > until) return fail("the server did not stop within 60 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Keeps a later stop() or the destructor from signalling a PID the system may have given to
  // another process.
  pid_ = -1;
  return {};
}

PostgresServer::~PostgresServer() {
  if (pid_ > 0 && ::kill(pid_, SIGINT) == 0) (void)stop();
  std::error_code ec;
  // dir_ is set before initdb runs, so the folder is also removed when no server ever started.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

Result<std::string> PostgresServer::runAsServerUser(std::vector<std::string> argv) const {
  if (::geteuid() == 0) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
  auto r = runProgram(argv, dir_, {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}}, std::chrono::seconds(90));
  // The status is -1 after a timeout or a death by signal. The last argument names the failed
  // step: "start" for pg_ctl, the SQL text for psql.
  if (r.status != 0) return fail(argv.back() + " failed (" + std::to_string(r.status) + "): " + r.err + r.out);
  return r.out;
}

Result<std::string> PostgresServer::psql(const std::string& database, const std::string& sql) const {
  // -X skips the user's psqlrc, and -q -A -t leave bare values without headers or padding, so
  // callers can compare the output directly.
  return runAsServerUser({bin_ + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", dir_, "-p",
                          std::to_string(port_), "-U", "postgres", "-d", database, "-c", sql});
}

Result<std::string> PostgresServer::createDatabase() {
  // The counter moves before the statement runs, so a name is not tried again after a failure: t1,
  // then t2.
  std::string name = "t" + std::to_string(++databases_);
  if (auto r = psql("postgres", "CREATE DATABASE " + name); !r) return fail(r.error());
  return tcpURI(name);
}

std::string PostgresServer::socketConninfo(const std::string& database) const {
  // libpq takes a host that begins with a slash as a socket folder, not a network name.
  return "host=" + dir_ + " port=" + std::to_string(port_) + " user=postgres dbname=" + database;
}

std::string PostgresServer::tcpURI(const std::string& database, const std::string& password) const {
  return "postgresql://postgres:" + password + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

}  // namespace sunup::testing
