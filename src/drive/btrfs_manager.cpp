#include "drive/btrfs_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/process.h"
#include "btrfs/btrfs.h"
#include "drive/dir_util.h"
#include "drive/layout.h"
#include "drive/layout_migrations.h"
#include "drive/path.h"
#include "fs/options.h"
#include "migrate/migrator.h"

namespace vsk::drive {

namespace {

enum class Presence { Absent, Present, Unknown };

// A symbolic link counts as something being there: nothing here may follow
// or replace one.
Presence presence_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return Presence::Present;
  return errno == ENOENT ? Presence::Absent : Presence::Unknown;
}

const std::string kService(kServiceUser);
const std::string kServiceGrp(kServiceGroup);

// The internal creation routine: a subvolume with the no-copy-on-write flag
// set (cleared with CopyOnWrite::On), owned by user:group.
Result<> create_subvolume(const std::string& path, const std::string& user,
                          const std::string& group, const std::vector<Option>& options) {
  const Options o = ApplyOptions(options);
  TRY(btrfs::SubvolCreate(path));
  auto flagged = o.copy_on_write ? UnsetAttrs(path, {kNoCowFlag}) : SetAttrs(path, {kNoCowFlag});
  if (!flagged) return fail(std::move(flagged).error().wrap(path));
  return chown_recursive(path, user, group);
}

// Deletes a staging subvolume with its level-0 qgroup, so that a failed
// creation leaves no trace in the qgroup list either.
void remove_staging(const std::string& path) {
  if (presence_of(path) != Presence::Present) return;
  auto id = btrfs::GetSubvolId(path);
  auto removed = btrfs::SubvolDelete(path, id ? *id : std::string());
  if (!removed) log::Warning("remove staging drive {}: {}", path, removed.error());
}

std::string without_trailing_slash(std::string p) {
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

Result<> destroy_group(const std::string& path, const Options& o) {
  std::vector<fs::Option> list{fs::WithChild()};
  if (!o.group_id.empty()) {
    // Level-0 groups belong to their subvolumes and go with them.
    if (o.group_id.starts_with("0")) return {};
    list.push_back(fs::WithGroupId(o.group_id));
  } else if (o.level != 0) {
    list.push_back(fs::WithLevel(o.level));
  } else {
    return {};
  }
  const auto rows = TRY(btrfs::QgroupList(path, list));

  std::vector<std::string> failures;
  auto note = [&](const Result<>& r) {
    if (!r) failures.push_back(r.error().text());
  };
  for (const auto& row : rows) {
    const std::string& id = row[btrfs::kId];
    std::string_view children = row[btrfs::kChild];
    while (true) {
      const size_t comma = children.find(',');
      const std::string piece(children.substr(0, comma));
      if (piece.empty()) break;
      if (!piece.starts_with("-")) {
        if (!piece.starts_with("0")) {
          Options child = o;
          child.group_id = piece;
          note(destroy_group(path, child));
        } else {
          std::vector<fs::Option> remove;
          if (o.rescan) remove.push_back(fs::WithRescan());
          note(btrfs::RemoveQuota(piece, id, path, remove));
        }
      }
      if (comma == std::string_view::npos) break;
      children.remove_prefix(comma + 1);
    }
    note(btrfs::DestroyQuota(id, path));
  }
  if (failures.empty()) return {};
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  return fail(Error(joined));
}

// The layout every root is brought to before it is first used, and the
// version of this release, which the system's own migrations target too.
constexpr char kLayoutCheckpoint[] = "2.12.11";
constexpr char kProgramVersion[] = "2.23.0";

// Runs the layout steps on root, whose extended attribute keeps its version.
Result<> migrate_layout(const std::string& root, const std::string& user, const std::string& group,
                        std::vector<migrate::Option> options, const char* target) {
  options.push_back(migrate::WithTarget(target));
  options.push_back(migrate::WithXattrStore(root));
  auto migrator = TRY(NewLayoutMigrator(options));
  return migrator.Migrate({WithPath(root), WithUser(user), WithGroup(group)});
}

}  // namespace

BtrfsManager::BtrfsManager(std::string root, const Options& options)
    : ManagerBase(std::move(root), options, SubvolumeNaming::BtrfsPath) {}

std::shared_ptr<Manager> NewBtrfsManager(std::string root, const std::vector<Option>& options) {
  return std::make_shared<BtrfsManager>(std::move(root), ApplyOptions(options));
}

Result<> DestroyGroup(const std::string& path, const std::vector<Option>& options) {
  return destroy_group(path, ApplyOptions(options));
}

Result<> DestroyGroup(const std::string& path, const Options& options) {
  return destroy_group(path, options);
}

Result<> InheritQuota(const std::string& source, const std::string& target) {
  const auto quota = TRY(btrfs::GetQuotaFast(source));
  return btrfs::SetQuota(quota.limit == -1 ? "none" : std::to_string(quota.limit), target);
}

Result<> BtrfsManager::WorkspaceInit(const std::string& user, const std::string& group) {
  const std::string root = Root();
  switch (presence_of(root)) {
    case Presence::Absent:
      TRY(create_subvolume(root, user, group, {}));
      break;
    case Presence::Present:
      // An existing root first catches up to the last layout that needed
      // no account changes; with no version recorded, that only records it.
      TRY(migrate_layout(root, user, group, {migrate::WithOnlyUpgradeAllowed()},
                         kLayoutCheckpoint));
      break;
    case Presence::Unknown:
      // Neither branch: the statfs below reports what is wrong.
      break;
  }

  auto st = ReadStatfs(root);
  if (!st) return fail(std::move(st).error());
  filesystem_info().Set(*st);

  // Then up (or down) to this release's layout: an old root without a
  // version receives the 2.14.0 step here.
  TRY(migrate_layout(root, user, group, {}, kProgramVersion));
  return WorkspaceCheck(user, group);
}

Result<> BtrfsManager::WorkspaceCheck(const std::string& user, const std::string& group) {
  TRY(btrfs::EnableQuota(Root()));

  const std::string temp = Temp(std::nullopt);
  const bool temp_existed = presence_of(temp) == Presence::Present;
  const std::string dirs[] = {
      schema().home(),
      Trashcan(std::nullopt),
      Trashcan("homes"),
      Snapshot(std::nullopt),
      Snapshot("homes"),
      Deleted(std::nullopt),
      temp,
  };
  for (const auto& dir : dirs) {
    if (presence_of(dir) == Presence::Absent) TRY(mkdir_owned(dir, user, group, kWorkspaceDirMode));
  }

  if (temp_existed) {
    // Staging drives left by a crash: out of the way now, removed later.
    auto leftovers = list_names(temp);
    if (!leftovers) log::Warning("list {}: {}", temp, leftovers.error());
    for (const auto& name : leftovers.value_or(std::vector<std::string>{})) {
      const std::string entry = path::Join(temp, name);
      if (auto moved = BeginDeletion(entry, {WithWritePerm()}); !moved)
        log::Warning("hand {} to deferred deletion: {}", entry, moved.error());
    }
  }

  // A coverage computation that died leaves its group behind; nobody waits
  // for this, so its failures do not matter.
  (void)DestroyGroup(Root(), {WithGroupId(kCoverageGroupId)});
  return {};
}

Result<> BtrfsManager::Create(const std::string& path, const std::string& user, const std::string&,
                              const std::vector<Option>& options) {
  if (presence_of(path) == Presence::Present) return {};

  const std::string snapshot_dir = Snapshot(path);
  bool made_snapshot_dir = false;
  if (presence_of(snapshot_dir) == Presence::Absent) {
    TRY(mkdir_owned(snapshot_dir, user, kServiceGrp, kSnapshotDirMode));
    made_snapshot_dir = true;
  }

  const std::string staging = random_path_for(Temp(std::nullopt));
  auto build = [&]() -> Result<> {
    TRY(create_subvolume(staging, user, kServiceGrp, options));
    auto done = TRY(process::Run("/bin/chmod", {"-R", "0750", staging}));
    if (!done.success()) {
      std::string out = done.output;
      while (!out.empty() && out.back() == '\n') out.pop_back();
      return fail(Error(staging + ": " + out, done.exit_code));
    }
    TRY(mkdir_owned(path::Join(staging, kTrashcan), kService, kServiceGrp, kDriveTrashcanMode));
    TRY(mkdir_owned(path::Join(staging, kUploads), kService, kServiceGrp, kUploadsMode));
    TRY(mkdir_owned(path::Join(staging, kData), user, kServiceGrp, kDataMode));
    // The drive appears at its final path only when complete, and never
    // over something that appeared there meanwhile.
    return rename_noreplace(staging, path);
  };
  auto built = build();
  if (!built) {
    // Also when the staging routine itself failed (an unknown owner, say):
    // a half-made drive is of no use to anyone and only waits for cleanup.
    remove_staging(staging);
    // Only an empty directory goes, so a concurrent creation keeps its own.
    if (made_snapshot_dir) ::rmdir(snapshot_dir.c_str());
    return built;
  }
  return {};
}

Result<Quota> BtrfsManager::GetQuota(const std::string& path, const std::vector<Option>& options) {
  const Options o = ApplyOptions(options);
  const std::string p = o.optimistic_search ? FindEligibleParent(path, Fstype()) : path;
  std::vector<fs::Option> tool{fs::WithFsLimit(), fs::WithExclusivePath()};
  if (o.fs_sync) tool.push_back(fs::WithWritesSynced());
  if (o.effective_view) tool.push_back(fs::WithEffectiveView());
  const auto q = TRY(btrfs::GetQuota(p, tool));
  return Quota{q.limit, q.usage};
}

Result<> BtrfsManager::SetQuota(const std::string& limit, const std::string& path,
                                const std::vector<Option>& options) {
  const Options o = ApplyOptions(options);
  if (!o.optimistic_search) return btrfs::SetQuota(limit, path);
  std::string p = FindEligibleParent(path, Fstype());
  // The search may end on a plain directory of the drive (the one under an
  // ecryptfs mount, say); the limit belongs to the subvolume holding it, so
  // climb to that subvolume's top, never above the drive root.
  auto id = btrfs::GetSubvolId(p);
  while (!id && Is(id.error(), btrfs::kNotSubvolume) && p != Root() && path::IsWithin(p, Root())) {
    p = path::Dir(p);
    id = btrfs::GetSubvolId(p);
  }
  if (!id) return fail(std::move(id).error());
  return btrfs::SetQuota(limit, p, {fs::WithGroupId(*id)});
}

Result<> BtrfsManager::Rename(const std::string& source, const std::string& target,
                              const std::vector<Option>& options) {
  const Options o = ApplyOptions(options);
  TRY(rename_noreplace(source, target));
  if (!o.relevant) return {};
  // A move into the trash changes the parent; the snapshots stay then.
  if (path::Dir(without_trailing_slash(source)) != path::Dir(without_trailing_slash(target)))
    return {};
  auto moved = rename_noreplace(Snapshot(source), Snapshot(target));
  if (moved) return {};
  // Drive and snapshots must not part ways: put the drive back.
  auto back = rename_noreplace(target, source);
  if (!back)
    return fail(Error(moved.error().text() + "; rename back: " + back.error().text(),
                      moved.error().code()));
  return moved;
}

Result<> BtrfsManager::BindMount(const std::string& source, const std::string& mount_point) {
  // Element-wise containment, not a text prefix: "<root>-x" is not inside.
  auto inside = [&](const std::string& p) -> Result<std::string> {
    std::string clean = path::Clean(p);
    if (!path::IsWithin(clean, Root())) return fail(Error("invalid drive path: " + clean));
    return clean;
  };
  auto src = inside(source);
  if (!src) return fail(std::move(src).error().wrap("invalid source dir"));
  auto dst = inside(mount_point);
  if (!dst) return fail(std::move(dst).error().wrap("invalid mount point"));
  if (is_under_ecryptfs(*dst)) return {};
  return bind_mount(*src, *dst);
}

}  // namespace vsk::drive
