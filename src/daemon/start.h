// The daemon's start sequence and serving loop (`vsk daemon start`).
#pragma once

#include <string>

#include "base/error.h"

namespace vsk::daemon {

struct StartOptions {
  std::string network = "unix";
  std::string sock = "@talvo-drive-config";
  bool multicore = true;     // one event loop per processor core
  bool lockosthread = true;  // each loop on a thread of its own
  bool verbose = false;      // debug level and /tmp/vskd.log
};

// Runs until SIGTERM. Returns an error if the daemon cannot start or its
// serving ends with one; the caller logs it at fatal level.
Result<> Start(const StartOptions& options);

}  // namespace vsk::daemon
