// The baseline the daemon's protocol overhead is measured against.
//
// Same socket kind, same framing, same reply bytes as the daemon gives a
// request with no handler (a Reply with status 501 under the request's id),
// and one event loop per core as the daemon runs by default. What it leaves
// out is exactly what the daemon adds per request: the hand-off to a worker
// thread, decoding, authorising and dispatching. Each frame is answered on
// the loop that read it.
//
//   bench_echo_server --sock NAME [--threads N] [--handoff]
//
// --handoff is for finding where the daemon's time goes, not the baseline:
// each frame is answered from a task on the daemon's own WorkerPool instead,
// written to the socket under a per-connection lock as the daemon does, so
// the difference to the plain mode is the cost of the hand-off alone.
//
// Runs until killed.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "abstract_socket.h"
#include "codec/packet.h"
#include "codec/proto.h"
#include "codec/stream.h"
#include "daemon/worker_pool.h"

namespace vsk::bench {
namespace {

struct Connection {
  explicit Connection(int f) : fd(f) {}
  const int fd;
  codec::Stream in;
  std::string out;       // reply bytes the socket has not taken yet
  bool want_write = false;
  // --handoff only: tasks write under the lock and not after close.
  std::mutex mu;
  bool closed = false;
  std::shared_ptr<Connection> self;  // the loop's reference while open
};

// --handoff: one reply written by a worker. A closed-loop client never fills
// the socket, so waiting for room here is fine for a diagnostic.
void WriteFromWorker(Connection& conn, std::string_view frame) {
  std::lock_guard lock(conn.mu);
  while (!conn.closed && !frame.empty()) {
    ssize_t n = ::send(conn.fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      frame.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{.fd = conn.fd, .events = POLLOUT, .revents = 0};
      ::poll(&p, 1, 100);
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

class Loop {
 public:
  Loop(int listener, const std::string& reply, daemon::WorkerPool* pool)
      : listener_(listener), reply_(reply), pool_(pool) {}

  void Run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) Die("epoll_create1");
    // Every loop waits on the listener; EPOLLEXCLUSIVE wakes one of them per
    // new connection, which then owns it for good, so the connections spread
    // over the loops without a dispatcher.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = nullptr;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev) != 0) Die("epoll_ctl listener");

    std::vector<epoll_event> events(256);
    for (;;) {
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        Die("epoll_wait");
      }
      for (int i = 0; i < n; ++i) {
        auto* conn = static_cast<Connection*>(events[i].data.ptr);
        if (conn == nullptr) {
          Accept();
          continue;
        }
        bool alive = true;
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) alive = OnReadable(*conn);
        if (alive && (events[i].events & EPOLLOUT)) alive = Flush(*conn);
        if (!alive) Close(conn);
      }
    }
  }

 private:
  [[noreturn]] static void Die(const char* what) {
    std::fprintf(stderr, "bench_echo_server: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
  }

  // One connection per wake-up: the listener is level-triggered, so the
  // rest of a burst wakes the loops again and spreads over them, much as the
  // daemon deals connections out in turn.
  void Accept() {
    int fd;
    do {
      fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // EAGAIN: another loop took it. Anything else (out of descriptors) leaves
    // the connection queued for a later wake-up.
    if (fd < 0) return;
    auto conn = std::make_shared<Connection>(fd);
    conn->self = conn;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = conn.get();
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) Close(conn.get());
  }

  // False when the connection is finished.
  bool OnReadable(Connection& conn) {
    for (;;) {
      ssize_t n = ::recv(conn.fd, buf_.data(), buf_.size(), MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return false;
      }
      conn.in.Append(std::string_view(buf_.data(), static_cast<size_t>(n)));
      if (static_cast<size_t>(n) < buf_.size()) break;
    }
    while (conn.in.Peek() != 0) {
      std::string_view frame = conn.in.Slice();
      // A frame too short for an id gets no reply, as in the daemon.
      if (frame.size() < codec::kIdSize) continue;
      if (pool_ != nullptr) {
        pool_->Submit([conn = conn.self, id = std::string(frame.substr(0, codec::kIdSize)),
                       this] {
          std::string out;
          codec::AppendFrame(out, id, reply_);
          WriteFromWorker(*conn, out);
        });
        continue;
      }
      codec::AppendFrame(conn.out, frame.substr(0, codec::kIdSize), reply_);
    }
    return Flush(conn);
  }

  bool Flush(Connection& conn) {
    size_t sent = 0;
    while (sent < conn.out.size()) {
      ssize_t n = ::send(conn.fd, conn.out.data() + sent, conn.out.size() - sent,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    conn.out.erase(0, sent);
    bool want_write = !conn.out.empty();
    if (want_write != conn.want_write) {
      epoll_event ev{};
      ev.events = EPOLLIN | (want_write ? EPOLLOUT : 0u);
      ev.data.ptr = &conn;
      if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, conn.fd, &ev) != 0) return false;
      conn.want_write = want_write;
    }
    return true;
  }

  static void Close(Connection* conn) {
    {
      std::lock_guard lock(conn->mu);
      conn->closed = true;
      // Closing the descriptor removes it from the epoll set.
      ::close(conn->fd);
    }
    conn->self.reset();  // tasks still queued keep the rest alive
  }

  const int listener_;
  const std::string& reply_;
  daemon::WorkerPool* const pool_;
  int epoll_ = -1;
  std::vector<char> buf_ = std::vector<char>(64 * 1024);
};

int Main(int argc, char** argv) {
  std::string name;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  bool handoff = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--handoff") {
      handoff = true;
    } else if (arg == "--sock" && i + 1 < argc) {
      name = argv[++i];
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else {
      std::fprintf(stderr, "usage: bench_echo_server --sock NAME [--threads N] [--handoff]\n");
      return 2;
    }
  }
  AbstractAddress address;
  if (!MakeAbstractAddress(name, address)) {
    std::fprintf(stderr, "bench_echo_server: invalid socket name \"%s\"\n", name.c_str());
    return 2;
  }

  pb::Reply reply;
  reply.set_status_code(pb::STATUS_CODE_NOT_IMPLEMENTED);
  const std::string body = reply.SerializeAsString();

  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address.addr), address.len) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    std::fprintf(stderr, "bench_echo_server: listen %s: %s\n", name.c_str(), std::strerror(errno));
    return 1;
  }

  // Never destroyed: the loops run until the process is killed.
  auto* pool = handoff ? new daemon::WorkerPool : nullptr;
  std::vector<std::thread> loops;
  for (unsigned i = 0; i < threads; ++i) {
    loops.emplace_back([listener, &body, pool] { Loop(listener, body, pool).Run(); });
  }
  for (auto& t : loops) t.join();
  return 0;
}

}  // namespace
}  // namespace vsk::bench

int main(int argc, char** argv) { return vsk::bench::Main(argc, argv); }
