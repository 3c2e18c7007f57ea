#include "drive/os_env.h"

#include <cstdlib>
#include <mutex>

namespace vsk::drive {

std::string DefaultOsEnv::GetEnv(const std::string& name) {
  {
    std::shared_lock lock(mu_);
    if (auto it = env_cache_.find(name); it != env_cache_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // Another worker may have read it meanwhile; the first value stored wins,
  // so every caller sees the same one.
  if (auto it = env_cache_.find(name); it != env_cache_.end()) return it->second;
  const char* value = std::getenv(name.c_str());
  return env_cache_.emplace(name, value ? value : "").first->second;
}

std::shared_ptr<OsEnv> SharedOsEnv() {
  static const std::shared_ptr<OsEnv> env = std::make_shared<DefaultOsEnv>();
  return env;
}

}  // namespace vsk::drive
