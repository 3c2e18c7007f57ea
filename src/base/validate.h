// Checks for values that arrive in requests, made before they reach a path,
// an argument vector or a configuration file. A bad value fails with a clear
// error and nothing is done.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vsk::validate {

// User and group names: a lower-case letter or "_", then up to 31 lower-case
// letters, digits, "_" or "-".
inline constexpr char kUserNamePattern[] = "^[a-z_][a-z0-9_-]{0,31}$";
bool IsUserName(std::string_view name);

// What the service manager accepts as a unit name (with or without a type
// suffix): 1 to 255 bytes of ASCII letters, digits and ":-_.\@", not
// starting with "-". Anything else fails with `invalid unit name "<name>"`.
Result<> UnitName(std::string_view name);

// An absolute, lexically clean path: starts with "/", no empty, "." or ".."
// elements, no trailing "/" (except "/" itself), no control characters.
Result<> Path(std::string_view path);

// One element of a path that the caller names and the system joins onto a
// directory of its own (snapshot names, ids under the deferred-deletion
// area): not empty, no "/" or NUL, not "." or "..", and no leading "-".
// Anything else fails with `invalid name "<name>"`.
Result<> PathElement(std::string_view name);

}  // namespace vsk::validate
