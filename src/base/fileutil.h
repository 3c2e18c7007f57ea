// Small file helpers shared by every writer of configuration files.
//
// Errors are those of the underlying open, read, write, fsync or close, as
// the sys wrappers word them ("open /etc/x: no such file or directory");
// ParseKeyValuePair alone has a text of its own.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/filesystem.h"

namespace vsk::util {

// Copies source over destination (note the order), creating destination
// with mode 0600 (less the umask) if missing; an existing destination is
// truncated and keeps its mode. destination is fsynced.
[[nodiscard]] Result<> CopyFile(const std::string& destination, const std::string& source);

// Calls callback once per line of the file, the line including its line feed;
// a last line without one is delivered as it is. Lines of any length arrive
// whole. An empty file makes no calls.
[[nodiscard]] Result<> ReadLine(const std::string& path,
                                const std::function<void(std::string_view line)>& callback);

// As above, passing context through to callback(line, context).
template <typename Context, typename Callback>
  requires std::invocable<Callback&, std::string_view, Context&>
[[nodiscard]] Result<> ReadLine(const std::string& path, Context&& context, Callback&& callback) {
  return ReadLine(path, [&](std::string_view line) { callback(line, context); });
}

// Output buffered in 4096-byte blocks in front of a File. The first failed
// write is kept; later writes do nothing and Flush reports it.
class BufferedWriter {
 public:
  static constexpr size_t kSize = 4096;

  explicit BufferedWriter(File& file) : file_(file) { buf_.reserve(kSize); }
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  void Write(std::string_view data);
  template <typename... Args>
  void Print(fmt::format_string<Args...> f, Args&&... args) {
    Write(fmt::format(f, std::forward<Args>(args)...));
  }
  // Hands buffered bytes to the file; returns the first error met so far.
  [[nodiscard]] Result<> Flush();
  bool ok() const { return !error_; }

 private:
  void Drain();

  File& file_;
  std::string buf_;
  std::optional<Error> error_;
};

// Flags used by WriteFileMask when none are given: append, creating.
inline constexpr int kWriteFileMaskFlags = O_WRONLY | O_CREAT | O_APPEND;

// The non-generic body of WriteFileMask: open through fs with flags and mode
// 0777 & ~mask, run write on a BufferedWriter, flush, fsync, close.
[[nodiscard]] Result<> WriteFileMaskWith(FileSystem& fs, const std::string& path, mode_t mask,
                                         int flags,
                                         const std::function<void(BufferedWriter&)>& write);

// Opens path through fs with the OR of flags (kWriteFileMaskFlags if none are
// given), creating it with 0777 & ~mask, calls writer(output, data), then
// flushes and fsyncs. An existing file keeps its mode.
template <typename Data, typename Writer, typename... Flags>
  requires std::invocable<Writer&, BufferedWriter&, Data&> &&
           (std::is_convertible_v<Flags, int> && ...)
[[nodiscard]] Result<> WriteFileMaskAbstract(FileSystem& fs, const std::string& path, mode_t mask,
                                             Data&& data, Writer&& writer, Flags... flags) {
  int open_flags = kWriteFileMaskFlags;
  if constexpr (sizeof...(Flags) > 0) open_flags = (0 | ... | static_cast<int>(flags));
  return WriteFileMaskWith(fs, path, mask, open_flags,
                           [&](BufferedWriter& out) { writer(out, data); });
}

template <typename Data, typename Writer, typename... Flags>
  requires std::invocable<Writer&, BufferedWriter&, Data&> &&
           (std::is_convertible_v<Flags, int> && ...)
[[nodiscard]] Result<> WriteFileMask(const std::string& path, mode_t mask, Data&& data,
                                     Writer&& writer, Flags... flags) {
  OsFileSystem fs;
  return WriteFileMaskAbstract(fs, path, mask, data, writer, flags...);
}

struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Replaces path with content so that a reader or a crash sees the old file or
// the new one, never a mix: a temporary file in the same directory is
// written, given the old file's mode and owner (mode and owner when there is
// no old file), fsynced and renamed over path; then the directory is fsynced.
// The temporary file is removed on every failure. Errors read
// "replace <path>: <call> ...".
[[nodiscard]] Result<> WriteFileAtomic(const std::string& path, std::string_view content,
                                       mode_t mode, FileOwner owner = {});

// "key=value": the key is everything before the first "=" (possibly empty),
// the value everything after it up to the first line feed. A line with no
// "=" fails with "(<line>) is not a key value pair".
[[nodiscard]] Result<std::pair<std::string, std::string>> ParseKeyValuePair(std::string_view line);

// Every line parsed into one table, a later key replacing an earlier one.
// The first bad line fails the whole call.
[[nodiscard]] Result<std::map<std::string, std::string>> ParseKeyValuePairs(
    std::span<const std::string> lines);

// n characters from [a-zA-Z0-9], from the kernel's secure random source:
// fit for passwords.
[[nodiscard]] Result<std::string> RandLetters(size_t n);
// n characters from [a-zA-Z0-9./], from the same source; used for salts.
[[nodiscard]] Result<std::string> Rand64a(size_t n);

}  // namespace vsk::util
