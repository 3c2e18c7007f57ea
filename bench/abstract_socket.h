// Addresses of abstract unix stream sockets, shared by the benchmark tools.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <string_view>

namespace vsk::bench {

struct AbstractAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
};

// "NAME" and "@NAME" both mean the abstract name NAME, spelled as the daemon's
// --sock takes it. The kernel compares abstract names by the given length,
// so the address ends right after the name: no trailing NUL, as the daemon
// binds it.
inline bool MakeAbstractAddress(std::string_view name, AbstractAddress& out) {
  if (!name.empty() && name.front() == '@') name.remove_prefix(1);
  if (name.empty() || name.size() + 1 > sizeof out.addr.sun_path) return false;
  out.addr = {};
  out.addr.sun_family = AF_UNIX;
  out.addr.sun_path[0] = '\0';
  std::memcpy(out.addr.sun_path + 1, name.data(), name.size());
  out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

}  // namespace vsk::bench
