// The process-wide logger.
//
// One line per entry: time=... level=... msg="...". Written to standard error,
// to the local system log when it can be reached, and with OpenFile to a file.
// Call sites format with fmt; nothing is formatted below the current level.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vsk::log {

enum class Level { Trace, Debug, Info, Warning, Error, Fatal };

// Attaches the system-log sink if the local system log is reachable. Called
// once at process start, before any thread is created.
void Init(std::string_view tag);
void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level) { return level >= GetLevel(); }

// Adds a sink writing entries of level debug and above to the file, opened
// with O_NOFOLLOW, created 0666 (less the umask) and truncated. On failure
// nothing changes and false is returned.
bool OpenFile(const std::string& path);

void Write(Level level, std::string_view msg);
void Flush();
// Flushes the logs and standard streams, then ends the process at once,
// without running destructors of objects other threads may still be using.
[[noreturn]] void Exit(int status);

template <typename... Args>
void Trace(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::Trace)) Write(Level::Trace, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Debug(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::Debug)) Write(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Info(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::Info)) Write(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Warning(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::Warning)) Write(Level::Warning, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Error(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::Error)) Write(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}
// Logs and ends the process with exit status 1.
template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) {
  Write(Level::Fatal, fmt::format(f, std::forward<Args>(args)...));
  Exit(1);
}

// "time=... level=... msg=..." for one entry; exposed for tests.
std::string FormatLine(Level level, std::string_view msg);

}  // namespace vsk::log
