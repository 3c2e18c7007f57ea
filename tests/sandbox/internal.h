// Helpers shared by the sandbox's own translation units.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vsk::sandbox::internal {

// Prints "vsk sandbox: <what>" and aborts: a sandbox that could not be made
// must never let a test go on against the host.
[[noreturn]] void Die(std::string_view what);

template <typename... Args>
[[noreturn]] void Die(fmt::format_string<Args...> f, Args&&... args) {
  Die(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
}

// As Die, with ": <strerror of err>" appended.
[[noreturn]] void DieErrno(std::string_view what, int err = errno);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);

// Creates the missing directories of an absolute path (mode 0755), but only
// where the directory they go into is private to the sandbox (an overlay or
// a tmpfs); anything else could be the host's, so it aborts instead.
void MakePrivateDirs(const std::string& path);

// Aborts unless the directory lives on a file system private to the sandbox.
void RequirePrivateDir(const std::string& dir, std::string_view purpose);

}  // namespace vsk::sandbox::internal
