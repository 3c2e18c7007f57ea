/*
 * Turns each log entry into one time, level and msg line, then writes it under a single mutex to
 * standard error, an optional file and a local syslog datagram socket. The atomic level is checked
 * before any formatting or locking. Init sets the syslog tag and connects the socket, and OpenFile
 * installs the file descriptor. Write always sends to standard error, sends to the file for levels
 * above trace, and sends to syslog when connected. The sink state is leaked rather than destroyed,
 * so Exit can fsync and _exit while other threads still log.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace vsk::log {
namespace {

std::atomic<Level> g_level{Level::Info};

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

int SyslogSeverity(Level level) {
  switch (level) {
    case Level::Fatal: return LOG_CRIT;
    case Level::Error: return LOG_ERR;
    case Level::Warning: return LOG_WARNING;
    case Level::Info: return LOG_INFO;
    // Trace and Debug both map to LOG_DEBUG, so syslog cannot tell them apart.
    default: return LOG_DEBUG;
  }
}

// Quotes like %q: the text in double quotes with escapes.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Other control bytes and DEL become \xNN (byte 0x1b gives \x1b). Bytes 0x80 and above
        // pass through unchanged, so UTF-8 text stays readable.
        if (c < 0x20 || c == 0x7f) fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

// All sinks sit behind one mutex so that lines from different threads never
// interleave; entries are short and rare next to the work they describe.
struct Sinks {
  std::mutex mu;
  int file_fd = -1;
  int syslog_fd = -1;
  std::string tag;
};
Sinks& sinks() {
  static Sinks* s = new Sinks;  // never destroyed: used until _exit
  return *s;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // Short writes are retried from where they stopped. Any error other than EINTR drops the rest
    // of the line, because the logger has nowhere to report it.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string FormatLine(Level level, std::string_view msg) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32], zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  // %z gives +0100; RFC 3339 wants +01:00.
  std::string_view z = zone;
  // A %z result that is not five characters long, such as an empty one, is appended unchanged.
  std::string stamp = z.size() == 5 ? fmt::format("{}{}:{}", date, z.substr(0, 3), z.substr(3))
                                    : fmt::format("{}{}", date, z);
  std::string out;
  out.reserve(msg.size() + 64);
  out += "time=\"";
  out += stamp;
  out += "\" level=";
  out += LevelName(level);
  out += " msg=";
  AppendQuoted(out, msg);
  out += '\n';
  return out;
}

void Init(std::string_view tag) {
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  s.tag = tag;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
  // On failure syslog_fd stays -1, so Write skips syslog, but the tag set above is kept.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  s.syslog_fd = fd;
}

void SetLevel(Level level) { g_level.store(level, std::memory_order_relaxed); }
Level GetLevel() { return g_level.load(std::memory_order_relaxed); }

bool OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  // The old descriptor is closed while holding the lock, so no concurrent Write can use it after
  // it is closed.
  if (s.file_fd >= 0) ::close(s.file_fd);
  s.file_fd = fd;
  return true;
}

void Write(Level level, std::string_view msg) {
  if (!Enabled(level)) return;
  std::string line = FormatLine(level, msg);
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  WriteAll(STDERR_FILENO, line);
  // Trace entries reach standard error and syslog but never the file.
  if (s.file_fd >= 0 && level != Level::Trace) WriteAll(s.file_fd, line);
  if (s.syslog_fd >= 0) {
    // Local syslog datagram: <PRI>Mmm dd hh:mm:ss tag[pid]: message, with
    // facility 0 so PRI is the severity alone.
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    // The level maps to the PRI, so Error gives LOG_ERR, which is 3, and the datagram starts
    // "<3>". The substr drops FormatLine's trailing line feed.
    std::string dgram = fmt::format("<{}>{} {}[{}]: {}", SyslogSeverity(level), stamp, s.tag,
                                    ::getpid(), std::string_view(line).substr(0, line.size() - 1));
    // A full or vanished syslog must never stall or break the caller.
    (void)::send(s.syslog_fd, dgram.data(), dgram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
}

void Flush() {
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  // Only the file is synced, and a failing fsync is ignored.
  if (s.file_fd >= 0) ::fsync(s.file_fd);
}

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  Flush();
  ::_exit(status);
}

}  // namespace vsk::log
