// The registry of drive managers: one manager per drive root, found by the
// path a request names.
//
// Managers are keyed by their root path and by the filesystem id of that
// root. Getting or creating the manager of a root is atomic, so one
// filesystem never has two live managers (the per-manager locks depend on
// that). Nothing is persisted: after a restart the registry fills again from
// workspace initialisation and from the first request naming a root.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "drive/manager.h"
#include "drive/statfs.h"

namespace vsk::drive {

// The drive root of a path: its shortest prefix ending in "/.talvo-drive",
// or "" when the path is relative or has none.
std::string DeriveRoot(const std::string& path);

class Registry {
 public:
  // toManager: the manager of the root that path lies under. A root whose
  // statfs fails leaves the registry; an unknown filesystem id gets a btrfs
  // manager.
  Result<std::shared_ptr<Manager>> ToManager(const std::string& path);

  // Initialises the workspace of the root that path names (creating or
  // upgrading it) and registers its manager.
  Result<> WorkspaceInit(const std::string& path, const std::string& user,
                         const std::string& group);
  // Forgets the manager of the root that path names; nothing on disk changes.
  Result<> WorkspaceClose(const std::string& path);

 private:
  void Forget(const std::string& root);
  void Store(const std::shared_ptr<Manager>& m);

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Manager>> by_root_;
  std::unordered_map<Fsid, std::shared_ptr<Manager>, FsidHash> by_fsid_;
};

}  // namespace vsk::drive
