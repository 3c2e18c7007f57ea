// Optional settings of the account commands (commands.h).
//
// A command starts from an all-zero Options record and applies the given
// functions in order, so a later option wins over an earlier one that sets
// the same field. Which command reads which field is written beside it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vsk::accounts {

struct Options {
  // AddUser "-u": decimal digits.
  std::string uid;
  // AddUser, ChangeUser "-g" (a group name or gid); AddGroup "--gid" (a gid).
  std::string group;
  // AddUser, ChangeUser "-G", joined with ",": group names or gids.
  std::vector<std::string> groups;
  // ChangeUser "-l".
  std::string new_name;
  // AddUser, ChangeUser "-d".
  std::string home;
  // AddUser "-s"; empty means /usr/sbin/nologin.
  std::string shell;
  // Clear text. Only its yescrypt hash leaves this record ("-p"); the record
  // has no text form, so it cannot end up in a log line.
  std::string password;
  // AddUser, ChangeUser: a locked password ("-p" "!") when no password is set.
  bool password_unset = false;
  // ChangeUser "-a": add to the supplementary groups instead of replacing them.
  bool append = false;
  // AddUser "--user-group". No option function: nothing in this program
  // gives a user a group of its own name.
  bool same_group_name = false;
  // AddUser "-r": a system account, which may have a uid below 1000.
  bool system_user = false;
  // DeleteUser, DeleteGroup "-f".
  bool force = false;
  // AddUser, AddGroup "-o". No option function: ids are never shared.
  bool duplicate = false;
};

using Option = std::function<void(Options&)>;

Options ApplyOptions(const std::vector<Option>& options);

Option WithUid(std::string uid);
Option WithGroup(std::string group);
Option WithGroups(std::vector<std::string> groups);
Option WithName(std::string new_name);
Option WithHome(std::string home);
Option WithShell(std::string shell);
Option WithPassword(std::string password);
Option WithPasswordUnset();
Option WithGroupsAppended();
Option WithSystemUser();
Option WithForce();

}  // namespace vsk::accounts
