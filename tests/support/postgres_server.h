#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace sunup::testing {

// A PostgreSQL server of the test's own: Debian's binaries, initdb into a
// fresh temporary folder, pg_ctl start on a Unix socket in that folder and
// on a free loopback port, run as the `postgres` user when the test is root
// (the server refuses to run as root). Local socket connections are trusted;
// TCP ones need the password. fsync is off: nothing here outlives the test.
// Stopped by PID, and its folder removed, when the object goes.
class PostgresServer {
 public:
  static constexpr const char* kPassword = "test-secret-2f9c";

  // A server of its own, for tests that stop and start it.
  static Result<std::unique_ptr<PostgresServer>> start();
  // One server for the whole test process, started on first use: start-up
  // costs about half a second. Tests that share it take a database each.
  static Result<PostgresServer*> shared();

  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // A new empty database; its URI over TCP with the password
  // ("postgresql://postgres:…@127.0.0.1:port/name").
  Result<std::string> createDatabase();
  // The same database as a key=value list over the Unix socket.
  std::string socketConninfo(const std::string& database) const;
  std::string tcpURI(const std::string& database, const std::string& password = kPassword) const;

  // Fast shutdown (SIGINT) by PID, waiting until the server has gone.
  Result<void> stop();
  // Starts the stopped server again on the same port.
  Result<void> restart();
  // SQL through psql over the socket, for checks and set-up; its output.
  Result<std::string> psql(const std::string& database, const std::string& sql) const;

  int port() const { return port_; }

 private:
  PostgresServer() = default;
  Result<void> initialize();
  Result<void> launch();
  // argv run as the server's user; its output, or an error with it.
  Result<std::string> runAsServerUser(std::vector<std::string> argv) const;

  std::string dir_;
  std::string bin_;
  int port_ = 0;
  pid_t pid_ = -1;
  int databases_ = 0;
};

}  // namespace sunup::testing
