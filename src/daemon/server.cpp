#include "daemon/server.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "codec/packet.h"
#include "codec/stream.h"
#include "daemon/responder.h"
#include "daemon/worker_pool.h"

namespace vsk::daemon {
namespace {

using Socket = asio::local::stream_protocol::socket;

// The name of the user owning the peer process, or empty.
std::string PeerUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    log::Warning("{}", Error::from_errno("getsockopt SO_PEERCRED", errno));
    return {};
  }
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(4096);
  int rc;
  while ((rc = ::getpwuid_r(cred.uid, &pw, buf.data(), buf.size(), &found)) == ERANGE)
    buf.resize(buf.size() * 2);
  if (rc != 0 || found == nullptr) {
    log::Debug("{}", cred.uid);
    return {};
  }
  log::Debug("{}+{}", cred.uid, pw.pw_name);
  return pw.pw_name;
}

// A small free list so request packets keep their buffers between requests.
class PacketPool {
 public:
  std::unique_ptr<codec::Packet> Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique<codec::Packet>();
    auto p = std::move(free_.back());
    free_.pop_back();
    return p;
  }
  void Put(std::unique_ptr<codec::Packet> p) {
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxFree) free_.push_back(std::move(p));
  }

 private:
  static constexpr size_t kMaxFree = 1024;
  std::mutex mu_;
  std::vector<std::unique_ptr<codec::Packet>> free_;
};

}  // namespace

// One accepted connection. The loop that owns the socket reads from it;
// workers write replies to it directly when the socket can take them, and
// hand the rest to the loop.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, std::string user) : socket_(std::move(socket)), user_(std::move(user)) {}

  Socket& socket() { return socket_; }
  const std::string& user() const { return user_; }
  codec::Stream& stream() { return stream_; }

  // Called from any thread. Writes what the socket takes now and queues the
  // rest for the loop, so that a slow reader never blocks a worker.
  Result<> Write(std::string_view frame) {
    std::lock_guard lock(mu_);
    if (closed_) return fail("write: use of closed network connection");
    if (pending_.empty()) {
      ssize_t n = ::send(socket_.native_handle(), frame.data(), frame.size(),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return fail(Error::from_errno("write", errno));
      if (n > 0) frame.remove_prefix(static_cast<size_t>(n));
      if (frame.empty()) return {};
    }
    pending_.append(frame);
    if (!flushing_) {
      flushing_ = true;
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->WaitWritable(); });
    }
    return {};
  }

  // On the loop: no more writes; the socket closes.
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    pending_.clear();
    asio::error_code ec;
    socket_.close(ec);
  }

 private:
  void WaitWritable() {
    socket_.async_wait(Socket::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
      if (ec) return;  // closed
      self->Flush();
    });
  }

  void Flush() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    while (!pending_.empty()) {
      ssize_t n = ::send(socket_.native_handle(), pending_.data(), pending_.size(),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        log::Error("{}", Error::from_errno("write", errno));
        pending_.clear();
        break;
      }
      pending_.erase(0, static_cast<size_t>(n));
    }
    if (pending_.empty()) {
      flushing_ = false;
      return;
    }
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->WaitWritable(); });
  }

  Socket socket_;
  const std::string user_;
  codec::Stream stream_;  // touched by the owning loop only
  std::mutex mu_;         // guards the fields below and writes to the socket
  std::string pending_;
  bool flushing_ = false;
  bool closed_ = false;
};

struct Server::Impl {
  Impl(std::string addr, const handlers::Handler& handler, ServerOptions opts)
      : proto_addr(std::move(addr)), responder(handler), options(std::move(opts)) {}

  void Accept();
  void WaitReadable(std::shared_ptr<Connection> conn);
  bool OnTraffic(Connection& conn);
  void Serve(std::shared_ptr<Connection> conn, std::unique_ptr<codec::Packet> packet);

  const std::string proto_addr;
  Responder responder;
  ServerOptions options;
  PacketPool packets;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor;
  size_t next_loop = 0;  // touched by loop 0 only
  std::mutex stop_mu;
  bool stopped = false;
  // Last, so that it is destroyed first: its destructor waits for running
  // tasks, which use everything above.
  WorkerPool pool;
};

void Server::Impl::Accept() {
  asio::io_context& target = *loops[next_loop];
  next_loop = (next_loop + 1) % loops.size();
  acceptor->async_accept(target, [this, &target](const asio::error_code& ec, Socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory: back off instead of spinning.
      log::Warning("accept: {}", ec.message());
      auto timer = std::make_shared<asio::steady_timer>(*loops[0], std::chrono::milliseconds(50));
      timer->async_wait([this, timer](const asio::error_code& e) {
        if (!e) Accept();
      });
      return;
    }
    // OnOpen runs on the loop that will own the connection.
    asio::post(target, [this, socket = std::move(socket)]() mutable {
      std::string user = PeerUser(socket.native_handle());
      WaitReadable(std::make_shared<Connection>(std::move(socket), std::move(user)));
    });
    Accept();
  });
}

void Server::Impl::WaitReadable(std::shared_ptr<Connection> conn) {
  Socket& socket = conn->socket();
  socket.async_wait(Socket::wait_read, [this, conn = std::move(conn)](const asio::error_code& ec) {
    if (ec) return;  // closed while waiting
    if (OnTraffic(*conn)) {
      WaitReadable(conn);
    } else {
      conn->Close();  // OnClose: dropping the last reference drops the context
    }
  });
}

// Reads what the socket holds and submits one task per complete frame.
// False when the connection is finished.
bool Server::Impl::OnTraffic(Connection& conn) {
  // One read buffer per loop: idle connections hold no buffer of their own.
  thread_local std::vector<char> buf(64 * 1024);
  codec::Stream& stream = conn.stream();
  for (;;) {
    ssize_t n = ::recv(conn.socket().native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return false;
    }
    stream.Append(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (static_cast<size_t>(n) < buf.size()) break;
  }
  for (;;) {
    auto packet = packets.Get();
    packet->Set(stream.Slice());
    if (!packet->Validate()) {
      packets.Put(std::move(packet));
      break;
    }
    // A full pool drops the request without a reply.
    if (!pool.Submit([this, self = conn.shared_from_this(), p = std::move(packet)]() mutable {
          Serve(std::move(self), std::move(p));
        })) {
      log::Warning("worker pool full: request dropped");
    }
  }
  return true;
}

void Server::Impl::Serve(std::shared_ptr<Connection> conn, std::unique_ptr<codec::Packet> packet) {
  std::string scratch;
  std::string_view body = responder.Respond(packet->msg(), conn->user(), scratch);
  std::string frame = packet->MarshalByte(body);
  if (auto r = conn->Write(frame); !r) log::Error("{}", r.error());
  packets.Put(std::move(packet));
}

Result<std::pair<std::string, std::string>> ParseProtoAddr(const std::string& proto_addr) {
  auto sep = proto_addr.find("://");
  if (sep == std::string::npos) return fail("invalid listen address {:?}", proto_addr);
  std::string network = proto_addr.substr(0, sep);
  std::string addr = proto_addr.substr(sep + 3);
  if (network != "unix") return fail("unsupported network {:?}", network);
  if (addr.empty() || addr == "@") return fail("invalid listen address {:?}", proto_addr);
  return std::pair{network, addr};
}

Server::Server(std::string proto_addr, const handlers::Handler& handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(proto_addr), handler, std::move(options))) {}

Server::~Server() {
  Stop();
}

const std::string& Server::ProtoAddr() const { return impl_->proto_addr; }

size_t Server::worker_threads() const { return impl_->pool.threads(); }

Result<> Server::Run() {
  Impl& s = *impl_;
  auto [network, addr] = TRY(ParseProtoAddr(s.proto_addr));
  (void)network;

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  {
    std::lock_guard lock(s.stop_mu);
    if (s.stopped) return {};
    size_t count = s.options.multicore ? std::max(1u, std::thread::hardware_concurrency()) : 1;
    for (size_t i = 0; i < count; ++i) {
      s.loops.push_back(std::make_unique<asio::io_context>(1));
      // Keep every loop running while it has no connection yet.
      guards.push_back(asio::make_work_guard(*s.loops.back()));
    }
  }

  // An abstract name has a leading NUL and no trailing one.
  std::string path = addr;
  if (path[0] == '@') path[0] = '\0';
  asio::local::stream_protocol::endpoint endpoint(path);
  s.acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(*s.loops[0]);
  asio::error_code ec;
  s.acceptor->open(endpoint.protocol(), ec);
  if (!ec) {
    // A socket file left by an earlier run would make bind fail forever.
    struct stat st{};
    if (addr[0] != '@' && ::lstat(addr.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(addr.c_str());
    s.acceptor->bind(endpoint, ec);
  }
  if (!ec) s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen {}: {}", s.proto_addr, ec.message());

  s.Accept();
  if (s.options.on_boot) asio::post(*s.loops[0], s.options.on_boot);

  std::vector<std::thread> threads;
  for (size_t i = 1; i < s.loops.size(); ++i) threads.emplace_back([&s, i] { s.loops[i]->run(); });
  s.loops[0]->run();
  for (auto& t : threads) t.join();
  return {};
}

void Server::Stop() {
  Impl& s = *impl_;
  std::lock_guard lock(s.stop_mu);
  s.stopped = true;
  for (auto& loop : s.loops) loop->stop();
}

}  // namespace vsk::daemon
