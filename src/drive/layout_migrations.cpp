#include "drive/layout_migrations.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/domain_lock.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "base/semver.h"
#include "base/sys.h"
#include "btrfs/btrfs.h"
#include "drive/btrfs_manager.h"
#include "drive/dir_util.h"
#include "drive/layout.h"
#include "fs/options.h"

namespace vsk::drive {

namespace {

namespace stdfs = std::filesystem;
using Args = std::vector<Option>;

std::string join(const std::string& a, std::string_view b) {
  if (!a.empty() && a.back() == '/') return a + std::string(b);
  return a + "/" + std::string(b);
}

// errno of a failed lstat, 0 when something is there.
int test_path(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

// Only a missing directory is made; any other trouble testing it counts as
// "there", and the step that needs it finds out later.
Result<> ensure_dir(const std::string& path, const std::string& user, const std::string& group) {
  if (test_path(path) != ENOENT) return {};
  return mkdir_owned(path, user, group, kSnapshotDirMode);
}

// Entry names of dir, sorted.
Result<std::vector<std::string>> list_names(const std::string& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return fail(Error::from_errno("open " + dir, ec.value()));
  std::vector<std::string> names;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return fail(Error::from_errno("readdir " + dir, ec.value()));
  std::sort(names.begin(), names.end());
  return names;
}

using Visit = std::function<Result<>(const std::string&)>;

// The drives of root R, mapped under base: shared drives R/D give base/D,
// personal drives R/homes/U give base/homes/U. Shared ones are visited
// first, each group in name order; the first failure ends the walk.
Result<> drive_walk(const std::string& root, const std::string& base, const Visit& shared,
                    const Visit& personal) {
  auto names = list_names(root);
  if (!names) {
    if (names.error().code() == ENOENT) return {};
    return fail(std::move(names).error());
  }
  std::vector<std::string> homes;
  std::vector<std::string> drives;
  for (const auto& name : *names) {
    if (name.starts_with(".")) continue;
    if (name == kHomes) {
      // An unreadable homes directory holds no drives we can reach.
      if (auto listed = list_names(join(root, kHomes))) homes = *std::move(listed);
      continue;
    }
    drives.push_back(name);
  }
  for (const auto& d : drives) TRY(shared(join(base, d)));
  const std::string base_homes = join(base, kHomes);
  for (const auto& u : homes) TRY(personal(join(base_homes, u)));
  return {};
}

Result<> chmod_existing(const std::string& path, mode_t mode) {
  // A drive removed since the listing is simply not there any more.
  if (test_path(path) == ENOENT) return {};
  if (::chmod(path.c_str(), mode) != 0) return fail(Error::from_errno("chmod " + path, errno));
  return {};
}

// Go-style integer syntax as the account tools' consumers wrote it: an
// optional sign, then decimal, or 0x/0o/0b prefixes, or a leading 0 for
// octal.
std::optional<int32_t> parse_int32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(value);
}

// Restores the level-2 qgroups of the layouts before 2.2.0: 2/100 over the
// personal drives, 2/101 over the shared ones, 2/102 over every level-0
// group that belongs to no group (the root, snapshots, staging subvolumes).
Result<> restore_level2_groups(const std::string& root) {
  TRY(btrfs::EnableQuota(root));
  for (const char* id : {"2/100", "2/101", "2/102"}) {
    auto made = btrfs::CreateQuota(id, root);
    if (!made && made.error().text().find("exists") == std::string::npos)
      return fail(std::move(made).error());
  }
  auto assign_to = [&](const char* parent) {
    return [&root, parent](const std::string& drive) -> Result<> {
      // A drive we cannot identify stays out; the rest of the layout still
      // comes back.
      if (auto id = btrfs::GetSubvolId(drive)) (void)btrfs::AssignQuota(*id, parent, root);
      return {};
    };
  };
  TRY(drive_walk(root, root, assign_to("2/101"), assign_to("2/100")));
  auto rows = btrfs::QgroupList(root, {fs::WithParent()});
  if (rows) {
    for (const auto& row : *rows) {
      const std::string& parent = row[btrfs::kParent];
      if (parent == "---" || parent == "-") (void)btrfs::AssignQuota(row[btrfs::kId], "2/102", root);
    }
  }
  return {};
}

Result<> make_personal_snapshot_dirs(const Options& o) {
  const std::string snapshot = join(o.path, kSnapshot);
  const std::string snapshot_homes = join(snapshot, kHomes);
  TRY(ensure_dir(snapshot, o.user, o.group));
  // Testing .snapshot/homes for something other than its absence failing is
  // answered only after the personal directories had their chance.
  std::optional<Error> homes_trouble;
  if (const int err = test_path(snapshot_homes); err == ENOENT) {
    TRY(mkdir_owned(snapshot_homes, o.user, o.group, kSnapshotDirMode));
  } else if (err != 0) {
    homes_trouble = Error::from_errno("stat " + snapshot_homes, err);
  }
  std::vector<std::string> users;
  if (auto listed = list_names(join(o.path, kHomes))) users = *std::move(listed);
  for (const auto& u : users) {
    const std::string dir = join(snapshot_homes, u);
    if (test_path(dir) != ENOENT) continue;
    auto made = mkdir_owned(dir, u, o.group, kSnapshotDirMode);
    if (!made) log::Warning("snapshot directory of {}: {}", u, made.error());
  }
  if (homes_trouble) return fail(*std::move(homes_trouble));
  return {};
}

Result<> fsync_path(const char* path, int flags) {
  auto fd = TRY(sys::open(path, flags));
  return sys::fsync(fd.get(), path);
}

// /etc/passwd with every user's home on R's personal drives. The new file
// is complete, root's and mode 0644 before it is exchanged with the old
// one, which stays behind as /etc/passwd-.
Result<> move_homes(const std::string& root) {
  // Whatever goes into a field must not add fields or lines.
  if (root.find_first_of(":\n") != std::string::npos)
    return fail("move homes: drive root \"{}\" does not fit in {}", root, kPasswdFile);

  auto accounts = TRY(DomainLock::Acquire(Domain::Accounts));
  auto shadow = TRY(ShadowLock::Acquire(accounts));

  std::string content;
  TRY(util::ReadLine(kPasswdFile, [&](std::string_view line) { content += MoveHomeLine(line, root); }));
  TRY(util::WriteFileMask(
      kPasswdBackup, 0133, content,
      [](util::BufferedWriter& out, const std::string& data) { out.Write(data); }, O_WRONLY,
      O_CREAT, O_TRUNC));
  {
    // An existing backup keeps its own mode through the write above; the
    // file about to become /etc/passwd must have the account file's.
    auto fd = TRY(sys::open(kPasswdBackup, O_RDONLY | O_NOFOLLOW));
    TRY(sys::fchmod(fd.get(), 0644, kPasswdBackup));
    TRY(sys::fchown(fd.get(), 0, 0, kPasswdBackup));
    TRY(sys::fsync(fd.get(), kPasswdBackup));
  }
  if (::renameat2(AT_FDCWD, kPasswdBackup, AT_FDCWD, kPasswdFile, RENAME_EXCHANGE) != 0)
    return fail(Error::from_errno(std::string("exchange ") + kPasswdBackup + " " + kPasswdFile, errno));
  return fsync_path("/etc", O_RDONLY | O_DIRECTORY);
}

// One step: its release and what it does each way. Every step starts from a
// fresh Options record with the caller's drive options applied.
class Step final : public LayoutMigration {
 public:
  using Action = std::function<Result<>(const Options&)>;
  Step(std::string_view version, Action up, Action down)
      : version_(parse_version(version)), up_(std::move(up)), down_(std::move(down)) {}

  semver::Version Target() const override { return version_; }
  Result<> Upgrade(const Args& args) override { return up_ ? up_(ApplyOptions(args)) : Result<>{}; }
  Result<> Downgrade(const Args& args) override {
    return down_ ? down_(ApplyOptions(args)) : Result<>{};
  }

 private:
  static semver::Version parse_version(std::string_view text) {
    auto v = semver::Version::Parse(text);
    return v ? *v : semver::Version();
  }

  semver::Version version_;
  Action up_;
  Action down_;
};

Result<> v2_0_0_up(const Options& o) {
  const std::string snapshot = join(o.path, kSnapshot);
  TRY(ensure_dir(snapshot, o.user, o.group));
  TRY(ensure_dir(join(snapshot, kHomes), o.user, o.group));
  TRY(ensure_dir(join(o.path, kTemp), o.user, o.group));
  const Visit ensure = [&](const std::string& dir) { return ensure_dir(dir, o.user, o.group); };
  return drive_walk(o.path, snapshot, ensure, ensure);
}

Result<> v2_0_0_down(const Options& o) {
  const std::string temp = join(o.path, kTemp);
  std::error_code ec;
  stdfs::remove_all(temp, ec);
  if (ec) return fail(Error::from_errno("remove " + temp, ec.value()));
  return {};
}

Result<> set_drive_modes(const Options& o, mode_t mode) {
  const Visit set = [mode](const std::string& drive) { return chmod_existing(drive, mode); };
  return drive_walk(o.path, o.path, set, set);
}

}  // namespace

std::string MoveHomeLine(std::string_view line, const std::string& root) {
  // The line feed is set aside so that a home that is the last field (no
  // shell field) does not lose it and join the next line.
  std::string_view body = line;
  std::string_view end;
  if (body.ends_with('\n')) {
    body.remove_suffix(1);
    end = "\n";
  }
  std::vector<std::string_view> fields;
  for (size_t from = 0;;) {
    const size_t colon = body.find(':', from);
    fields.push_back(body.substr(from, colon == std::string_view::npos ? colon : colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  if (fields.size() < 6) return std::string(line);
  const auto uid = parse_int32(fields[2]);
  if (!uid || *uid <= 999 || *uid == 65534) return std::string(line);
  const std::string home = join(join(root, kHomes), fields[0]);
  fields[5] = home;
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ':';
    out += fields[i];
  }
  out += end;
  return out;
}

migrate::Steps<Args> LayoutSteps() {
  migrate::Steps<Args> steps;
  steps.push_back(std::make_unique<migrate::Bottom<Args>>());
  // v1_8_0: the first release with a recorded layout; nothing to convert.
  steps.push_back(std::make_unique<Step>("1.8.0", nullptr, nullptr));
  // v2_0_0
  steps.push_back(std::make_unique<Step>("2.0.0", v2_0_0_up, v2_0_0_down));
  // v2_2_0
  steps.push_back(std::make_unique<Step>(
      "2.2.0", [](const Options& o) { return DestroyGroup(o.path, {WithLevel(2)}); },
      [](const Options& o) { return restore_level2_groups(o.path); }));
  // v2_4_0
  steps.push_back(std::make_unique<Step>("2.4.0", make_personal_snapshot_dirs, nullptr));
  // v2_7_0
  steps.push_back(std::make_unique<Step>(
      "2.7.0", [](const Options& o) { return set_drive_modes(o, 0750); },
      [](const Options& o) { return set_drive_modes(o, 0550); }));
  // v2_14_0
  steps.push_back(std::make_unique<Step>(
      "2.14.0", [](const Options& o) { return move_homes(o.path); }, nullptr));
  return steps;
}

Result<LayoutMigrator> NewLayoutMigrator(const std::vector<migrate::Option>& options) {
  return migrate::NewMigrator<Args>(LayoutSteps(), options);
}

}  // namespace vsk::drive
