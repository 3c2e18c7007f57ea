/*
 * Turns each optional setting into a small function that stores one captured value into an Options
 * record, and ApplyOptions runs a list of them over a fresh default record. The closures copy
 * their captured value instead of moving it out, so one Option can be applied to any number of
 * records.
 */
#include "accounts/options.h"

#include <utility>

namespace vsk::accounts {

Options ApplyOptions(const std::vector<Option>& options) {
  Options o;
  for (const auto& option : options) option(o);
  return o;
}

Option WithUid(std::string uid) {
  return [uid = std::move(uid)](Options& o) { o.uid = uid; };
}
Option WithGroup(std::string group) {
  return [group = std::move(group)](Options& o) { o.group = group; };
}
// Two WithGroups calls leave only the later list; adding to the user's current groups is the
// separate append flag set by WithGroupsAppended.
Option WithGroups(std::vector<std::string> groups) {
  return [groups = std::move(groups)](Options& o) { o.groups = groups; };
}
Option WithName(std::string new_name) {
  return [new_name = std::move(new_name)](Options& o) { o.new_name = new_name; };
}
Option WithHome(std::string home) {
  return [home = std::move(home)](Options& o) { o.home = home; };
}
Option WithShell(std::string shell) {
  return [shell = std::move(shell)](Options& o) { o.shell = shell; };
}
Option WithPassword(std::string password) {
  return [password = std::move(password)](Options& o) { o.password = password; };
}
Option WithPasswordUnset() {
  return [](Options& o) { o.password_unset = true; };
}
Option WithGroupsAppended() {
  return [](Options& o) { o.append = true; };
}
Option WithSystemUser() {
  return [](Options& o) { o.system_user = true; };
}
Option WithForce() {
  return [](Options& o) { o.force = true; };
}

}  // namespace vsk::accounts
