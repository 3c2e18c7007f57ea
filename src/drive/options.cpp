/*
 * Builds the Options record that drive operations read. Each With* factory returns an Option
 * closure that captures its argument and assigns exactly one field; strings and vectors are moved
 * into the closure. ApplyOptions runs a list of these closures over a default-constructed record.
 * Because each closure only assigns, a later option for the same field overwrites an earlier one.
 */
#include "drive/options.h"

#include <utility>

namespace vsk::drive {

Options ApplyOptions(const std::vector<Option>& options) {
  Options o;
  for (const Option& apply : options) {
    // An empty std::function in the list is skipped rather than called, since calling it would
    // throw std::bad_function_call.
    if (apply) apply(o);
  }
  return o;
}

Option WithGroupId(std::string id) {
  // The captured value is copied into the record, not moved out of the closure, so the same Option
  // can be applied to any number of records.
  return [id = std::move(id)](Options& o) { o.group_id = id; };
}
Option WithPath(std::string path) {
  return [path = std::move(path)](Options& o) { o.path = path; };
}
Option WithPaths(std::vector<std::string> paths) {
  return [paths = std::move(paths)](Options& o) { o.paths = paths; };
}
Option WithLevel(std::int64_t level) {
  return [level](Options& o) { o.level = level; };
}
// Flag options only ever set their field to true, and there is no option that clears one. Leaving
// the option out of the list is the only way to keep the default false.
Option WithOptimisicSearch() {
  return [](Options& o) { o.optimistic_search = true; };
}
Option WithWritesSynced() {
  return [](Options& o) { o.fs_sync = true; };
}
Option WithCopyOnWrite(CopyOnWrite cow) {
  // Off assigns false rather than leaving the field alone. WithCopyOnWrite(Off) listed after
  // WithCopyOnWrite(On) therefore turns copy-on-write back off.
  return [cow](Options& o) { o.copy_on_write = cow == CopyOnWrite::On; };
}
Option WithRelevant() {
  return [](Options& o) { o.relevant = true; };
}
Option WithWritePerm() {
  return [](Options& o) { o.write_perm = true; };
}
Option WithDeferredDeletion() {
  return [](Options& o) { o.deferred_deletion = true; };
}
Option WithCustomDeferredDeletionName(std::string name) {
  return [name = std::move(name)](Options& o) { o.custom_deferred_deletion_name = name; };
}
Option WithCustomDestination(std::string path) {
  return [path = std::move(path)](Options& o) { o.custom_destination = path; };
}
Option WithMountType(talvo::drive::config::v1::EcryptfsMountType type) {
  return [type](Options& o) { o.mount_type = type; };
}
Option WithUser(std::string user) {
  return [user = std::move(user)](Options& o) { o.user = user; };
}
Option WithGroup(std::string group) {
  return [group = std::move(group)](Options& o) { o.group = group; };
}
Option WithStatfs(drive::Statfs st) {
  // Options.statfs becomes engaged only when this option is applied; otherwise it stays an empty
  // optional.
  return [st](Options& o) { o.statfs = st; };
}
Option WithRootSubvolume(std::string name) {
  return [name = std::move(name)](Options& o) { o.root_subvolume_name = name; };
}
Option WithProperties(std::any properties) {
  // The std::any is stored as given. A reader must any_cast it to the exact type the caller put
  // in.
  return [properties = std::move(properties)](Options& o) { o.properties = properties; };
}
Option WithMode(std::uint32_t mode) {
  return [mode](Options& o) { o.mode = mode; };
}
Option WithEncryptionPassword(std::string password) {
  return [password = std::move(password)](Options& o) { o.encryption_password = password; };
}
Option WithEffectiveView() {
  return [](Options& o) { o.effective_view = true; };
}

}  // namespace vsk::drive
