// The platform's user and group database, as the account code asks it.
//
// Lookups go through the C library (getpwnam_r and friends), so they see
// what nsswitch says, not only the files. A name or id the database does not
// hold fails with kUnknownUser or kUnknownGroup as cause, which callers tell
// apart from every other failure (a read error of the database).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace vsk::accounts {

inline const Sentinel kUnknownUser{"unknown user"};
inline const Sentinel kUnknownGroup{"unknown group"};

struct User {
  std::string username;
  // Numeric ids as decimal text.
  std::string uid;
  std::string gid;
  // The display name (the first comma-separated part of the GECOS field).
  std::string name;
  std::string home_dir;
};

struct Group {
  std::string name;
  std::string gid;
};

// Errors: "user <name>: unknown user" ("user <uid>: ..." for LookupId; cause
// kUnknownUser), or "user <name>: <errno text>" when the database itself
// fails. Thread-safe.
[[nodiscard]] Result<User> Lookup(const std::string& name);
[[nodiscard]] Result<User> LookupId(uid_t uid);
// Errors: "group <name>: unknown group" (cause kUnknownGroup), or
// "group <name>: <errno text>". Thread-safe.
[[nodiscard]] Result<Group> LookupGroup(const std::string& name);
// The ids (decimal texts) of every group the user belongs to, its primary
// group included, each once. Errors: "group list of <user>: ..." when
// user.gid is not a decimal id or the list does not fit any sane buffer.
[[nodiscard]] Result<std::vector<std::string>> GroupIds(const User& user);

}  // namespace vsk::accounts
