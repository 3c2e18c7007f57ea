// Checks for values that arrive in requests, made before they reach a path,
// an argument vector or a configuration file. A bad value fails with a clear
// error and nothing is done.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vsk::validate {

// An absolute, lexically clean path: starts with "/", no empty, "." or ".."
// elements, no trailing "/" (except "/" itself), no control characters.
Result<> Path(std::string_view path);

}  // namespace vsk::validate
