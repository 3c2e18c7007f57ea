#include "base/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/sys.h"
#include "base/unique_fd.h"

namespace vsk::util {

Result<> CopyFile(const std::string& destination, const std::string& source) {
  UniqueFd in = TRY(sys::open(source, O_RDONLY));
  UniqueFd out = TRY(sys::open(destination, O_RDWR | O_CREAT | O_TRUNC, 0600));
  std::array<char, 64 * 1024> buf;
  for (;;) {
    size_t n = TRY(sys::read(in.get(), buf, source));
    if (n == 0) break;
    TRY(sys::write_all(out.get(), std::string_view(buf.data(), n), destination));
  }
  TRY(sys::fsync(out.get(), destination));
  return sys::close(std::move(out), destination);
}

Result<> ReadLine(const std::string& path,
                  const std::function<void(std::string_view line)>& callback) {
  UniqueFd fd = TRY(sys::open(path, O_RDONLY));
  std::array<char, 4096> buf;
  std::string partial;  // a line that runs past the end of the buffer
  for (;;) {
    size_t n = TRY(sys::read(fd.get(), buf, path));
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        partial.append(chunk);
        break;
      }
      std::string_view line = chunk.substr(0, nl + 1);
      chunk.remove_prefix(nl + 1);
      if (partial.empty()) {
        callback(line);
      } else {
        partial.append(line);
        callback(partial);
        partial.clear();
      }
    }
  }
  if (!partial.empty()) callback(partial);
  return {};
}

void BufferedWriter::Write(std::string_view data) {
  while (!error_ && buf_.size() + data.size() > kSize) {
    if (buf_.empty()) {
      // Larger than the buffer: no point copying it first.
      auto written = file_.Write(data);
      if (!written) error_ = std::move(written).error();
      return;
    }
    size_t room = kSize - buf_.size();
    buf_.append(data.substr(0, room));
    data.remove_prefix(room);
    Drain();
  }
  if (!error_) buf_.append(data);
}

void BufferedWriter::Drain() {
  if (error_ || buf_.empty()) return;
  auto written = file_.Write(buf_);
  if (!written) error_ = std::move(written).error();
  buf_.clear();
}

Result<> BufferedWriter::Flush() {
  Drain();
  if (error_) return fail(*error_);
  return {};
}

Result<> WriteFileMaskWith(FileSystem& fs, const std::string& path, mode_t mask, int flags,
                           const std::function<void(BufferedWriter&)>& write) {
  std::unique_ptr<File> file = TRY(fs.OpenFile(path, flags, 0777 & ~mask));
  BufferedWriter out(*file);
  write(out);
  if (auto flushed = out.Flush(); !flushed) {
    (void)file->Close();
    return flushed;
  }
  auto synced = file->Sync();
  auto closed = file->Close();
  if (!synced) return synced;
  return closed;
}

namespace {

// The directory part and the last element of path.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A temporary file that is removed again unless it was renamed into place.
class TempFile {
 public:
  TempFile(int dirfd, std::string name, UniqueFd fd)
      : dirfd_(dirfd), name_(std::move(name)), fd_(std::move(fd)) {}
  TempFile(TempFile&& other) noexcept
      : dirfd_(other.dirfd_), name_(std::move(other.name_)), fd_(std::move(other.fd_)),
        armed_(std::exchange(other.armed_, false)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (armed_) (void)sys::unlinkat(dirfd_, name_);
  }

  const std::string& name() const { return name_; }
  UniqueFd& fd() { return fd_; }
  void Commit() { armed_ = false; }

 private:
  int dirfd_;
  std::string name_;
  UniqueFd fd_;
  bool armed_ = true;
};

Result<TempFile> CreateTemp(int dirfd, const std::string& base) {
  // O_EXCL makes a name clash (a stale file from a crash, a concurrent
  // writer) an error rather than a shared file; a few fresh names suffice.
  for (int attempt = 0;; ++attempt) {
    std::string name = "." + base + ".tmp-" + TRY(RandLetters(8));
    auto fd = sys::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd) return TempFile(dirfd, std::move(name), std::move(*fd));
    if (fd.error().code() != EEXIST || attempt == 9) return fail(std::move(fd).error());
  }
}

Result<> ReplaceFile(const std::string& path, std::string_view content, mode_t mode,
                     FileOwner owner) {
  auto [dir, base] = SplitPath(path);
  if (base.empty() || base == "." || base == "..") return fail("not a file name");
  UniqueFd dirfd = TRY(sys::open(dir, O_RDONLY | O_DIRECTORY));

  // A symbolic link is followed: the file it names gives mode and owner.
  if (auto old = sys::fstatat(dirfd.get(), base); old) {
    mode = old->st_mode;
    owner = {old->st_uid, old->st_gid};
  } else if (old.error().code() != ENOENT) {
    return fail(std::move(old).error());
  }
  mode &= 07777;

  TempFile tmp = TRY(CreateTemp(dirfd.get(), base));
  int fd = tmp.fd().get();
  TRY(sys::write_all(fd, content, tmp.name()));
  // Ownership before mode: fchown clears the set-id bits.
  struct stat st = TRY(sys::fstat(fd, tmp.name()));
  if (st.st_uid != owner.uid || st.st_gid != owner.gid)
    TRY(sys::fchown(fd, owner.uid, owner.gid, tmp.name()));
  TRY(sys::fchmod(fd, mode, tmp.name()));
  TRY(sys::fsync(fd, tmp.name()));
  TRY(sys::close(std::move(tmp.fd()), tmp.name()));
  TRY(sys::renameat(dirfd.get(), tmp.name(), dirfd.get(), base));
  tmp.Commit();
  // Without this the rename itself may not survive a crash.
  TRY(sys::fsync(dirfd.get(), dir));
  return {};
}

constexpr std::string_view kLetters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kLetters64 =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./";

// 63-bit numbers from getrandom, fetched a block at a time.
class SecureSource {
 public:
  Result<uint64_t> Next63() {
    if (next_ == block_.size()) {
      TRY(sys::getrandom(std::as_writable_bytes(std::span(block_))));
      next_ = 0;
    }
    return block_[next_++] >> 1;
  }

 private:
  std::array<uint64_t, 16> block_{};
  size_t next_ = block_.size();
};

// Fills positions n-1 down to 0 with 6-bit draws, lowest bits first, ten
// draws to a 63-bit number; a draw past the end of the alphabet is dropped.
Result<std::string> RandomText(std::string_view alphabet, size_t n) {
  constexpr int kBits = 6;
  constexpr uint64_t kMask = (1u << kBits) - 1;
  constexpr int kDrawsPerNumber = 63 / kBits;
  std::string out(n, '\0');
  SecureSource source;
  uint64_t cache = 0;
  int remain = 0;
  for (size_t i = n; i > 0;) {
    if (remain == 0) {
      cache = TRY(source.Next63());
      remain = kDrawsPerNumber;
    }
    if (size_t idx = cache & kMask; idx < alphabet.size()) out[--i] = alphabet[idx];
    cache >>= kBits;
    --remain;
  }
  return out;
}

}  // namespace

Result<> WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode,
                         FileOwner owner) {
  auto done = ReplaceFile(path, content, mode, owner);
  if (!done) return fail(std::move(done).error().wrap("replace " + path));
  return {};
}

Result<std::pair<std::string, std::string>> ParseKeyValuePair(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return fail("({}) is not a key value pair", line);
  // The value is matched with ".*", which stops at a line feed.
  std::string_view value = line.substr(eq + 1);
  value = value.substr(0, value.find('\n'));
  return std::pair{std::string(line.substr(0, eq)), std::string(value)};
}

Result<std::map<std::string, std::string>> ParseKeyValuePairs(std::span<const std::string> lines) {
  std::map<std::string, std::string> table;
  for (const auto& line : lines) {
    auto [key, value] = TRY(ParseKeyValuePair(line));
    table.insert_or_assign(std::move(key), std::move(value));
  }
  return table;
}

Result<std::string> RandLetters(size_t n) { return RandomText(kLetters, n); }
Result<std::string> Rand64a(size_t n) { return RandomText(kLetters64, n); }

}  // namespace vsk::util
