/*
 * Maps request paths to one shared manager per drive root. DeriveRoot cuts the root out of a path
 * and ReadStatfs identifies its filesystem. Two maps, guarded by mu_, key each manager by root and
 * by filesystem id, and Store and Forget always change both maps together.
 */
#include "drive/registry.h"

#include <re2/re2.h>

#include "drive/btrfs_manager.h"
#include "drive/layout.h"
#include "drive/options.h"
#include "drive/path.h"

namespace vsk::drive {

std::string DeriveRoot(const std::string& path) {
  // The lazy .*? ends the match at the first "/.talvo-drive":
  // "/d/.talvo-drive/homes/.talvo-drive/x" gives "/d/.talvo-drive".
  static const RE2 kRoot(R"(^(.*?/\.talvo-drive))");
  std::string root;
  if (path.empty() || path[0] != '/' || !RE2::PartialMatch(path, kRoot, &root)) return "";
  return root;
}

void Registry::Forget(const std::string& root) {
  auto it = by_root_.find(root);
  if (it == by_root_.end()) return;
  // by_fsid_ is cleared by the manager's own fsid, so both maps lose the same manager.
  Fsid id = it->second->Fsid();
  by_root_.erase(it);
  by_fsid_.erase(id);
}

void Registry::Store(const std::shared_ptr<Manager>& m) {
  by_root_[m->Root()] = m;
  by_fsid_[m->Fsid()] = m;
}

Result<std::shared_ptr<Manager>> Registry::ToManager(const std::string& path) {
  std::string root = DeriveRoot(path);
  // statfs runs before the lock is taken; a path without a root derives "" and fails here, and
  // Forget of "" finds nothing.
  auto st = ReadStatfs(root);
  std::lock_guard lock(mu_);
  if (!st) {
    Forget(root);
    return fail(std::move(st).error());
  }
  // Lookup and creation share one lock hold, so concurrent first requests on one filesystem get
  // the same manager.
  if (auto it = by_fsid_.find(st->fsid); it != by_fsid_.end()) return it->second;
  auto m = NewBtrfsManager(root, {WithStatfs(*st)});
  Store(m);
  return m;
}

Result<> Registry::WorkspaceInit(const std::string& path, const std::string& user,
                                 const std::string& group) {
  std::string root = DeriveRoot(path);
  // The root's parent is statted, so the root itself need not exist yet.
  auto st = TRY(ReadStatfs(path::Dir(root)));
  std::shared_ptr<Manager> m;
  switch (st.type) {
    case kZfsMagic:
      // ZFS drive roots are served once the ZFS layer exists.
      return fail(Error(kNotImplemented));
    case kBtrfsMagic: {
      std::lock_guard lock(mu_);
      auto it = by_root_.find(root);
      if (it != by_root_.end() && it->second->Fstype() == kBtrfsMagic) {
        m = it->second;
      } else {
        m = NewBtrfsManager(root, {WithRootSubvolume(root)});
      }
      break;
    }
    default:
      return fail("unsupported filesystem type: {:#x}", st.type);
  }
  // Initialisation runs programs and may take long: not under the lock.
  TRY(m->WorkspaceInit(user, group));
  std::lock_guard lock(mu_);
  Store(m);
  return {};
}

Result<> Registry::WorkspaceClose(const std::string& path) {
  auto m = TRY(ToManager(path));
  std::lock_guard lock(mu_);
  Forget(m->Root());
  return {};
}

}  // namespace vsk::drive
