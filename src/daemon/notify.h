// Notifications to the service manager (NOTIFY_SOCKET). Nothing is sent when
// the variable is unset; failures are ignored, as the manager would only
// restart us for missing them anyway.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace vsk::daemon {

void Notify(std::string_view state);  // "READY=1", "STOPPING=1", ...

// The watchdog interval the service manager asked for (WATCHDOG_USEC, only if
// WATCHDOG_PID is unset or names this process), or nothing.
std::optional<std::chrono::microseconds> WatchdogInterval();

}  // namespace vsk::daemon
