// Size and use of the filesystem that holds a path.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vsk::fs {

struct Usage {
  int64_t total = 0;
  // Blocks reserved for root count as used: what is left is what an
  // unprivileged writer can still have.
  int64_t used = 0;
};

// statfs(2) of path. Errors read "<path>: <lower-case strerror>".
[[nodiscard]] Result<Usage> Statfs(const std::string& path);

}  // namespace vsk::fs
