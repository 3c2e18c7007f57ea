// What the commands of the command tree do, apart from the tree itself.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vsk::cli {

// The persistent flags of the root command.
struct Globals {
  std::string network;
  std::string sock;
};

// "permission denied" unless the effective user is root.
Result<> RequireRoot();

// Prints "<total> <avail>\n" for the mount path; any failure of the call
// prints "0 0\n" and still succeeds. Only a failure to create the event
// manager is an error.
Result<> SambaDFree(const Globals& globals, const std::string& mount);

// Asks the daemon to regenerate the exports files; ends with the call's error.
Result<> NFSExportsRegen(const Globals& globals);

// Sends one request named by an operation (enumeration name or number) with
// an optional JSON body for the operation's request member, and prints the
// reply as one line of JSON. A reply with a non-success status is printed and
// then returned as the error.
Result<> Call(const Globals& globals, const std::vector<std::string>& args);

}  // namespace vsk::cli
