/*
 * Thin wrappers over libsystemd: Notify copies the state so sd_notify gets a NUL-terminated
 * string, and a zero watchdog interval counts as disabled.
 */
#include "daemon/notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace vsk::daemon {

void Notify(std::string_view state) {
  std::string s(state);
  (void)sd_notify(0, s.c_str());
}

std::optional<std::chrono::microseconds> WatchdogInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

}  // namespace vsk::daemon
