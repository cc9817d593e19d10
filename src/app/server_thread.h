#pragma once

#include <thread>

#include "http/server/server.h"

namespace sunup {

// Runs a server on a thread of its own; stops and joins it when it goes.
// The server must outlive it.
class ServerThread {
 public:
  explicit ServerThread(http::Server& server) : server_(server), thread_([&server] { server.run(); }) {}
  ~ServerThread() {
    server_.stop();
    thread_.join();
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

 private:
  http::Server& server_;
  std::thread thread_;
};

}  // namespace sunup
