// A bare socket client for daemon tests: sends bytes exactly as given and
// reads whole frames back, so tests control chunking and ids.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/packet.h"
#include "codec/proto.h"
#include "codec/stream.h"

namespace vsk::testing {

inline int ConnectAbstract(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::string Id(int n) {
  std::string id(16, '\0');
  std::memcpy(id.data(), &n, sizeof n);
  id[15] = '\x7f';
  return id;
}

inline std::string RequestFrame(const std::string& id, const pb::Request& req) {
  std::string out;
  codec::AppendFrame(out, id, req.SerializeAsString());
  return out;
}

inline std::string OpFrame(int n, int op) {
  pb::Request req;
  req.set_op(static_cast<pb::Op>(op));
  return RequestFrame(Id(n), req);
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct Answer {
  std::string id;
  pb::Reply reply;
};

// Takes every complete frame out of the stream as an answer.
inline void TakeAnswers(codec::Stream& stream, std::vector<Answer>& out) {
  for (;;) {
    codec::Packet p;
    p.Set(stream.Slice());
    if (!p.Validate()) return;
    Answer a;
    a.id = p.uuid();
    a.reply.ParseFromString(p.msg());
    out.push_back(std::move(a));
  }
}

// Reads until count frames arrived or the connection ends.
inline std::vector<Answer> ReadAnswers(int fd, size_t count) {
  std::vector<Answer> out;
  codec::Stream stream;
  char buf[4096];
  while (out.size() < count) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    stream.Append(std::string_view(buf, static_cast<size_t>(n)));
    TakeAnswers(stream, out);
  }
  return out;
}

}  // namespace vsk::testing
