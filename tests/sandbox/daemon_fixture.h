// The built `vsk daemon start`, running inside the sandbox on a fresh
// abstract socket name, ready once it said READY=1 on our notify socket.
//
// The program is /usr/sbin/vsk, the build's binary as the sandbox binds it
// there, started with "daemon start --sock @vsk-test-<pid>-<n>" and the
// caller's arguments, an environment of PATH, LANG=C, NOTIFY_SOCKET and the
// caller's entries, standard input from /dev/null, and standard output and
// error to a log file under /run. The notify socket stays open for the
// daemon's later messages (WATCHDOG=1, STOPPING=1).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "client/client.h"

namespace vsk::sandbox {

class Daemon {
 public:
  // Starts the daemon with extra arguments after "daemon start" and extra
  // environment entries; waits for READY=1. Aborts if it does not come.
  explicit Daemon(std::vector<std::string> args = {}, std::vector<std::string> env = {});
  // Stops the daemon with SIGTERM if it still runs.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // "@vsk-test-..." as passed to --sock.
  const std::string& sock() const { return sock_; }
  pid_t pid() const { return pid_; }
  // A client connected to this daemon, created on first use.
  client::Client& client();
  // SIGTERM, then waits; returns the wait status (the same again on a
  // second call). A daemon still running 30 s after SIGTERM gets SIGKILL.
  int Stop();
  // Everything the daemon wrote to standard error so far.
  std::string Log() const;

 private:
  std::string sock_;
  std::string log_path_;
  pid_t pid_ = -1;
  bool running_ = false;
  int status_ = 0;
  UniqueFd notify_;
  std::shared_ptr<client::EventManager> manager_;
  std::unique_ptr<client::Client> client_;
};

}  // namespace vsk::sandbox
