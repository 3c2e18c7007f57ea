/*
 * Gives two implementations of the File interface: OsFile forwards writes, fsync and close to a
 * real descriptor, while MemFileSystem keeps each path's content, mode and sync count in shared
 * nodes behind one mutex. OpenFile on either returns a File, and after Close every call on it
 * fails with EBADF. SetFile seeds a path; Content, Mode and Syncs read it back.
 */
#include "base/filesystem.h"

#include <fcntl.h>

#include <cerrno>

#include "base/sys.h"
#include "base/unique_fd.h"

namespace vsk::util {
namespace {

class OsFile final : public File {
 public:
  OsFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<> Write(std::string_view data) override {
    if (!fd_) return fail(Closed("write"));
    return sys::write_all(fd_.get(), data, path_);
  }
  Result<> Sync() override {
    if (!fd_) return fail(Closed("fsync"));
    return sys::fsync(fd_.get(), path_);
  }
  Result<> Close() override {
    if (!fd_) return fail(Closed("close"));
    return sys::close(std::move(fd_), path_);
  }

 private:
  Error Closed(std::string_view call) const {
    return Error::from_errno(std::string(call) + " " + path_, EBADF);
  }

  UniqueFd fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<File>> OsFileSystem::OpenFile(const std::string& path, int flags,
                                                     mode_t mode) {
  UniqueFd fd = TRY(sys::open(path, flags, mode));
  return std::make_unique<OsFile>(std::move(fd), path);
}

class MemFileSystem::MemFile final : public File {
 public:
  MemFile(MemFileSystem& fs, std::shared_ptr<Node> node, std::string path, int flags)
      : fs_(fs), node_(std::move(node)), path_(std::move(path)), flags_(flags) {}

  Result<> Write(std::string_view data) override {
    // A read-only handle refuses writes with EBADF; the mutex is taken because other handles to
    // the same path write the same node and Content reads it.
    if (closed_ || (flags_ & O_ACCMODE) == O_RDONLY) return fail(BadFd("write"));
    std::lock_guard lock(fs_.mu_);
    std::string& c = node_->content;
    // With O_APPEND every write starts at the current end, whatever earlier writes left in
    // offset_.
    if (flags_ & O_APPEND) offset_ = c.size();
    // A write reaching past the end grows the content first: with content "abc", offset 1 and data
    // "XYZW", it grows to 5 bytes and becomes "aXYZW"; bytes between an old end and a larger
    // offset become NUL.
    if (c.size() < offset_ + data.size()) c.resize(offset_ + data.size());
    c.replace(offset_, data.size(), data);
    offset_ += data.size();
    return {};
  }
  Result<> Sync() override {
    if (closed_) return fail(BadFd("fsync"));
    std::lock_guard lock(fs_.mu_);
    ++node_->syncs;
    return {};
  }
  Result<> Close() override {
    if (closed_) return fail(BadFd("close"));
    closed_ = true;
    return {};
  }

 private:
  Error BadFd(std::string_view call) const {
    return Error::from_errno(std::string(call) + " " + path_, EBADF);
  }

  // A reference: a MemFile must not outlive the MemFileSystem that opened it.
  MemFileSystem& fs_;
  // Shared with the map, so a later SetFile on the same path installs a new node while this handle
  // keeps writing to the old one.
  std::shared_ptr<Node> node_;
  std::string path_;
  int flags_;
  size_t offset_ = 0;
  bool closed_ = false;
};

Result<std::unique_ptr<File>> MemFileSystem::OpenFile(const std::string& path, int flags,
                                                      mode_t mode) {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  // O_CREAT with O_EXCL fails on an existing path with EEXIST; without O_CREAT a missing path
  // fails with ENOENT.
  if (it != files_.end() && (flags & O_CREAT) && (flags & O_EXCL))
    return fail(Error::from_errno("open " + path, EEXIST));
  if (it == files_.end()) {
    if (!(flags & O_CREAT)) return fail(Error::from_errno("open " + path, ENOENT));
    auto node = std::make_shared<Node>();
    node->mode = mode & 07777;
    it = files_.emplace(path, std::move(node)).first;
  } else if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) {
    it->second->content.clear();
  }
  return std::make_unique<MemFile>(*this, it->second, path, flags);
}

void MemFileSystem::SetFile(const std::string& path, std::string content, mode_t mode) {
  std::lock_guard lock(mu_);
  auto node = std::make_shared<Node>();
  node->content = std::move(content);
  node->mode = mode & 07777;
  files_[path] = std::move(node);
}

std::optional<std::string> MemFileSystem::Content(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second->content;
}

std::optional<mode_t> MemFileSystem::Mode(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second->mode;
}

unsigned MemFileSystem::Syncs(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  return it == files_.end() ? 0 : it->second->syncs;
}

}  // namespace vsk::util
