/*
 * Builds each option as a closure that captures its argument by value and sets one field of
 * Options when called; Apply runs them in order on a default-constructed record.
 */
#include "fs/options.h"

#include <utility>

namespace vsk::fs {

Option WithGroupId(std::string id) {
  return [id = std::move(id)](Options& o) { o.group_id = id; };
}
Option WithLevel(int64_t level) {
  // Passing kAnyLevel asks for every level: Apply({WithLevel(1), WithLevel(kAnyLevel)}) leaves
  // level_id at 9527.
  return [level](Options& o) { o.level_id = level; };
}
Option WithReadonly() {
  return [](Options& o) { o.readonly = true; };
}
Option WithWritesSynced() {
  return [](Options& o) { o.fs_sync = true; };
}
Option WithExclusivePath() {
  return [](Options& o) { o.exclusive_path = true; };
}
Option WithMaxRef() {
  return [](Options& o) { o.max_ref = true; };
}
Option WithParent() {
  return [](Options& o) { o.parent = true; };
}
Option WithChild() {
  return [](Options& o) { o.child = true; };
}
Option WithFsLimit() {
  return [](Options& o) { o.fs_limit = true; };
}
Option WithEffectiveView() {
  return [](Options& o) { o.effective_view = true; };
}
Option WithWait() {
  return [](Options& o) { o.wait = true; };
}
Option WithRescan() {
  return [](Options& o) { o.rescan = true; };
}
Option WithMountpoint(std::string path) {
  return [path = std::move(path)](Options& o) { o.mountpoint = path; };
}
Option WithRecursive() {
  return [](Options& o) { o.recursive = true; };
}
Option WithProperties(std::map<std::string, std::string> properties) {
  // The whole map is replaced, not merged, so of two WithProperties only the later one's keys
  // remain.
  return [properties = std::move(properties)](Options& o) { o.properties = properties; };
}
Option WithEncryptionPassword(std::string password) {
  return [password = std::move(password)](Options& o) { o.encryption_password = password; };
}

// Each call starts from a fresh record, so no option outlives the operation it was given to.
Options Apply(const std::vector<Option>& options) {
  Options o;
  for (const auto& option : options) option(o);
  return o;
}

}  // namespace vsk::fs
