// A minimal file-system seam for writers that tests want to run in memory.
//
// OsFileSystem opens real files (close-on-exec, errors as from sys::open);
// MemFileSystem keeps files in a map and honours O_CREAT, O_EXCL, O_TRUNC,
// O_APPEND and the access mode, which is all the writers here use.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vsk::util {

class File {
 public:
  virtual ~File() = default;
  // Writes all of data.
  [[nodiscard]] virtual Result<> Write(std::string_view data) = 0;
  [[nodiscard]] virtual Result<> Sync() = 0;
  // Ends use of the file; a second Close is an error.
  [[nodiscard]] virtual Result<> Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // mode is used only when the file is created.
  [[nodiscard]] virtual Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags,
                                                               mode_t mode) = 0;
};

class OsFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, mode_t mode) override;
};

// Errors read like the kernel's ("open /x: no such file or directory").
// Safe to share between threads. The process file-creation mask does not
// apply, so a created file gets exactly mode.
class MemFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, mode_t mode) override;

  // For tests to arrange and inspect files.
  void SetFile(const std::string& path, std::string content, mode_t mode = 0644);
  std::optional<std::string> Content(const std::string& path) const;
  std::optional<mode_t> Mode(const std::string& path) const;
  // How many Sync calls reached the file.
  unsigned Syncs(const std::string& path) const;

 private:
  struct Node {
    std::string content;
    mode_t mode = 0;
    unsigned syncs = 0;
  };
  class MemFile;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Node>> files_;
};

}  // namespace vsk::util
