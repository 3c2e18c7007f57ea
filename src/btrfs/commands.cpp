// The btrfs sub-commands. Every operand from a caller is checked before the
// argument vector is built; "--" ends btrfs's options wherever it takes one.
// Checked on btrfs-progs v6.2: every sub-command here accepts "--" except
// `quota enable`, which counts it as an argument ("btrfs quota enable:
// exactly 2 arguments expected, 3 given").

#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/process.h"
#include "btrfs/btrfs.h"
#include "btrfs/internal.h"

namespace vsk::btrfs {

namespace internal {

Result<> CheckPath(const std::string& path) {
  // Absolute, so that btrfs can never read it as an option.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
    return fail("invalid path {:?}", path);
  return {};
}

Result<> CheckQgroupId(const std::string& id) {
  static const RE2 pattern(R"(^[0-9]+/[0-9]+$)");
  if (!RE2::FullMatch(id, pattern)) return fail("invalid qgroup id {:?}", id);
  return {};
}

Result<process::Completed> Run(const std::vector<std::string>& args, Stderr stderr_mode) {
  std::vector<process::Option> options;
  if (stderr_mode == Stderr::Separate) options.push_back(process::WithSeparateStderr());
  return process::Run(kBtrfs, args, options);
}

std::string Output(const process::Completed& done) {
  std::string out = done.output + done.error_output;
  if (!done.exited()) out = fmt::format("{}: {}", done.status(), out);
  return out;
}

Error Failure(const std::string& what, const process::Completed& done) {
  return Error(fmt::format("{}: {}", what, Output(done)), done.exited() ? done.exit_code : 0);
}

Result<> Simple(const std::string& what, const std::vector<std::string>& args) {
  auto done = Run(args);
  if (!done) return fail(std::move(done).error().wrap(what));
  if (!done->success()) return fail(Failure(what, *done));
  return {};
}

}  // namespace internal

using internal::CheckPath;
using internal::CheckQgroupId;
using internal::Failure;
using internal::Simple;

namespace {

// assign and remove: btrfs-progs exits non-zero on some versions while
// telling only that the accounting needs a rescan; the membership did change.
// (v6.2 prints the warning and exits 0.)
Result<> Membership(const std::string& path, const std::vector<std::string>& args) {
  auto done = internal::Run(args);
  if (!done) return fail(std::move(done).error().wrap(path));
  if (done->success() || internal::Output(*done).find(kInconsistentWarning) != std::string::npos)
    return {};
  return fail(Failure(path, *done));
}

std::string ParentDirectory(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

}  // namespace

Result<> EnableQuota(const std::string& path) {
  TRY(CheckPath(path));
  return Simple(path, {"quota", "enable", path});
}

Result<> RescanQuota(const std::string& path, const std::vector<fs::Option>& options) {
  TRY(CheckPath(path));
  const auto o = fs::Apply(options);
  std::vector<std::string> args = {"quota", "rescan"};
  // Without -w, a rescan already running (the kernel starts one itself when
  // quotas are enabled) makes btrfs-progs v6.2 fail with "ERROR: quota
  // rescan failed: Operation now in progress", exit status 1. That is a
  // real refusal: no rescan was started for this call. With -w it waits for
  // the running one and exits 0.
  if (o.wait) args.push_back("-w");
  args.insert(args.end(), {"--", path});
  return Simple(path, args);
}

Result<> CreateQuota(const std::string& qgroup_id, const std::string& path) {
  TRY(CheckQgroupId(qgroup_id));
  TRY(CheckPath(path));
  return Simple(fmt::format("{},{}", path, qgroup_id),
                {"qgroup", "create", "--", qgroup_id, path});
}

Result<> DestroyQuota(const std::string& qgroup_id, const std::string& path) {
  TRY(CheckQgroupId(qgroup_id));
  TRY(CheckPath(path));
  return Simple(path, {"qgroup", "destroy", "--", qgroup_id, path});
}

Result<> AssignQuota(const std::string& child, const std::string& parent,
                     const std::string& path) {
  TRY(CheckQgroupId(child));
  TRY(CheckQgroupId(parent));
  TRY(CheckPath(path));
  return Membership(path, {"qgroup", "assign", "--no-rescan", "--", child, parent, path});
}

Result<> RemoveQuota(const std::string& child, const std::string& parent,
                     const std::string& path, const std::vector<fs::Option>& options) {
  TRY(CheckQgroupId(child));
  TRY(CheckQgroupId(parent));
  TRY(CheckPath(path));
  std::vector<std::string> args = {"qgroup", "remove"};
  // With the rescan allowed, btrfs-progs v6.2 answers "Quota data changed,
  // rescan scheduled" and exits 0.
  if (!fs::Apply(options).rescan) args.push_back("--no-rescan");
  args.insert(args.end(), {"--", child, parent, path});
  auto removed = Membership(path, args);
  // While a rescan runs, the rescan that `qgroup remove` asks for after
  // unlinking fails with "Operation now in progress" and the tool exits 1,
  // although the relation is gone. Only the qgroup list can tell.
  if (removed || removed.error().text().find("Operation now in progress") == std::string::npos)
    return removed;
  auto rows = QgroupList(path, {fs::WithGroupId(parent), fs::WithChild()});
  if (!rows) return removed;
  for (const auto& row : *rows) {
    for (std::string_view rest = row[kChild]; !rest.empty();) {
      const size_t comma = rest.find(',');
      if (rest.substr(0, comma) == child) return removed;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return {};
}

Result<> SetQuota(const std::string& limit, const std::string& path,
                  const std::vector<fs::Option>& options) {
  // Anchored at both ends: anything else could reach btrfs as an option or
  // as a size it parses in its own way.
  static const RE2 pattern(R"(^(?:none|[0-9]+[kKmMgGtTpP]?)$)");
  if (!RE2::FullMatch(limit, pattern)) return fail(Error(kInvalidLimit));
  TRY(CheckPath(path));
  const auto o = fs::Apply(options);
  std::vector<std::string> args = {"qgroup", "limit", "--", limit};
  if (!o.group_id.empty()) {
    TRY(CheckQgroupId(o.group_id));
    args.push_back(o.group_id);
  }
  args.push_back(path);
  return Simple(path, args);
}

Result<> SnapshotTake(const std::string& source, const std::string& destination,
                      const std::vector<fs::Option>& options) {
  TRY(CheckPath(source));
  TRY(CheckPath(destination));
  std::vector<std::string> args = {"subvolume", "snapshot"};
  if (fs::Apply(options).readonly) args.push_back("-r");
  args.insert(args.end(), {"--", source, destination});
  return Simple(source, args);
}

Result<> SubvolCreate(const std::string& path) {
  TRY(CheckPath(path));
  return Simple(path, {"subvolume", "create", "--", path});
}

Result<> SubvolDelete(const std::string& path, const std::string& qgroup_id) {
  TRY(CheckPath(path));
  TRY(Simple(path, {"subvolume", "delete", "--commit-each", "--", path}));
  auto destroyed = DestroyQuota(qgroup_id, ParentDirectory(path));
  // Kernels that drop a deleted subvolume's level-0 qgroup themselves (seen
  // on 6.18: the qgroup is gone from `qgroup show` right after the delete
  // returns) make the destroy answer "ERROR: unable to destroy quota group:
  // No such file or directory"; the qgroup is gone either way, which is all
  // this step is for.
  if (!destroyed) {
    const Error& err = destroyed.error();
    const bool already_gone =
        HasCode(err, 1) && err.text().find("No such file or directory") != std::string::npos;
    if (!already_gone)
      fmt::print(stderr, "subvolume delete {}: {}\n", path, OneLine(err.text()));
  }
  return {};
}

Result<> PropertySet(const std::string& path, const std::string& name, const std::string& value) {
  TRY(CheckPath(path));
  if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
    return fail("invalid property {:?}", name);
  return Simple(path, {"property", "set", "-ts", "--", path, name, value});
}

std::string QgroupIdFromRootid(std::string_view output) {
  if (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  return fmt::format("0/{}", output);
}

Result<std::string> GetSubvolId(const std::string& path) {
  constexpr char kWhat[] = "inspect rootid";
  TRY_CTX(CheckPath(path), kWhat);
  // `inspect-internal rootid` answers the id of the subvolume that holds any
  // path, plain directories included (btrfs-progs v6.2: "5" for a directory
  // in the top level), so it cannot tell a subvolume by itself. The top
  // directory of every subvolume has inode 256.
  struct statfs sfs {};
  if (::statfs(path.c_str(), &sfs) != 0)
    return fail(Error::from_errno("statfs " + path, errno).wrap(kWhat));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(Error::from_errno("stat " + path, errno).wrap(kWhat));
  if (static_cast<int64_t>(sfs.f_type) != kBtrfsMagic || st.st_ino != kSubvolumeInode ||
      !S_ISDIR(st.st_mode))
    return fail(Error(kNotSubvolume).wrap(path).wrap(kWhat));

  auto done = internal::Run({"inspect-internal", "rootid", "--", path}, internal::Stderr::Separate);
  if (!done) return fail(std::move(done).error().wrap(kWhat));
  if (!done->success()) return fail(Failure(kWhat, *done));
  return QgroupIdFromRootid(done->output);
}

}  // namespace vsk::btrfs
