// Environment variables as the drive managers read them: once per process.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace vsk::drive {

class OsEnv {
 public:
  virtual ~OsEnv() = default;
  // The variable's value; an unset variable reads as "".
  virtual std::string GetEnv(const std::string& name) = 0;
};

// Reads each variable from the process environment the first time it is
// asked for and answers the stored value from then on, so later changes of
// the environment are not seen. Safe to share between threads.
class DefaultOsEnv final : public OsEnv {
 public:
  std::string GetEnv(const std::string& name) override;

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> env_cache_;
};

// The one DefaultOsEnv every manager shares, made on first use.
std::shared_ptr<OsEnv> SharedOsEnv();

}  // namespace vsk::drive
