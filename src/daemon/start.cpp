#include "daemon/start.h"

#include <signal.h>

#include <thread>

#include "base/log.h"
#include "daemon/notify.h"
#include "daemon/server.h"
#include "handlers/handler.h"

namespace vsk::daemon {
namespace {

constexpr char kVerboseLog[] = "/tmp/vskd.log";

void SetUpLogging(bool verbose) {
  // Without the file we keep going at the default level: a daemon that
  // cannot start because of a debug log would be worse than no debug log.
  if (verbose && log::OpenFile(kVerboseLog)) log::SetLevel(log::Level::Debug);
}

// SIGTERM is blocked in every thread and taken by this one alone.
void BlockSigterm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartStopTask(Server& server) {
  std::thread([&server] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    Notify("STOPPING=1");
    server.Stop();
  }).detach();
}

void StartWatchdogTask() {
  auto interval = WatchdogInterval();
  if (!interval) return;
  std::thread([period = *interval / 3] {
    for (;;) {
      std::this_thread::sleep_for(period);
      Notify("WATCHDOG=1");
    }
  }).detach();
}

}  // namespace

Result<> Start(const StartOptions& options) {
  BlockSigterm();
  SetUpLogging(options.verbose);
  // The system migration to the program's version, and the repair of the
  // [global] section of smb.conf, take their places here, before the socket
  // opens, as their modules are built.
  if (options.network != "unix") return fail("unsupported network {:?}", options.network);
  std::string proto_addr = fmt::format("{}://{}", options.network, options.sock);

  // Neither is ever destroyed: once serving stops the process exits without
  // waiting for requests still running, which use both.
  auto* handler = new handlers::Handler(TRY(handlers::Handler::New()));
  // Each event loop always runs on a thread of its own, so lockosthread
  // needs no further action.
  auto* server = new Server(proto_addr, *handler,
                            ServerOptions{.multicore = options.multicore, .on_boot = [] {
                                            Notify("READY=1");
                                            StartWatchdogTask();
                                          }});
  StartStopTask(*server);
  return server->Run();
}

}  // namespace vsk::daemon
