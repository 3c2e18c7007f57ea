// The event loops of the client library and the socket side of a connection.
//
// Each connection runs on its own strand, so its reads, writes and close never
// overlap even though the loops run on several threads. Writes are queued per
// connection and handed to the socket in batches: frames of concurrent
// requests never interleave on the wire.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <asio.hpp>
#include <exception>
#include <thread>
#include <utility>

#include "base/log.h"
#include "client/client.h"
#include "client/connection.h"

namespace vsk::client {

namespace {

using Socket = asio::local::stream_protocol::socket;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr size_t kReadSize = 64 * 1024;

// Errors that say the connection is gone rather than that this write was bad.
bool IsClosedError(const asio::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_reset ||
         ec == asio::error::not_connected || ec == asio::error::eof ||
         ec == asio::error::shut_down;
}

Error SystemError(std::string what, const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return Error::from_errno(std::move(what), ec.value());
  return Error(what + ": " + ec.message());
}

}  // namespace

struct EventManager::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  std::mutex mu;
  bool stopped = false;
  // Every open connection, so Stop can close them; a connection leaves the
  // table as soon as it closes.
  std::unordered_map<const Connection*, std::shared_ptr<Connection>> conns;

  void Forget(const Connection* conn) {
    std::lock_guard lock(mu);
    conns.erase(conn);
  }

  void Run() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        log::Error("client event loop: {}", e.what());
      }
    }
  }
};

struct Connection::Io {
  explicit Io(asio::io_context& ctx) : strand(asio::make_strand(ctx)), socket(strand) {}

  Strand strand;
  Socket socket;
  codec::Stream stream;  // touched on the strand only
  std::vector<char> buf = std::vector<char>(kReadSize);
  std::vector<asio::const_buffer> out;
};

// ---- Requester ----

void Requester::PutWritten(Result<> outcome) {
  std::lock_guard lock(mu_);
  written_ = std::move(outcome);
  cv_.notify_all();
}

void Requester::PutReply(codec::Packet packet) {
  std::lock_guard lock(mu_);
  if (reply_) return;
  reply_ = std::move(packet);
  cv_.notify_all();
}

void Requester::PutClosed() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

Result<> Requester::WaitWritten() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return written_.has_value(); });
  return std::move(*written_);
}

std::optional<codec::Packet> Requester::WaitReply() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return reply_.has_value() || closed_; });
  return std::move(reply_);
}

// ---- Connection ----

Connection::Connection(EventManager::Impl& manager, std::unique_ptr<Io> io)
    : manager_(manager), io_(std::move(io)) {}

Connection::~Connection() = default;

bool Connection::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Result<Connection::Subscription> Connection::Subscribe(std::shared_ptr<Requester> requester) {
  Subscription sub;
  uuid_t raw;
  for (;;) {
    uuid_generate_random(raw);
    sub.id.assign(reinterpret_cast<const char*>(raw), sizeof raw);
    sub.text = codec::IdText(sub.id);
    std::lock_guard lock(mu_);
    if (closed_) return fail(Error(kServiceUnavailable));
    if (senders_.try_emplace(sub.text, requester).second) return sub;
  }
}

void Connection::Unsubscribe(const std::string& text) {
  std::lock_guard lock(mu_);
  senders_.erase(text);
}

void Connection::Write(std::string frame, std::shared_ptr<Requester> requester) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      queued_.push_back({std::move(frame), std::move(requester)});
      if (writing_) return;
      writing_ = true;
      asio::post(io_->strand, [self = shared_from_this()] { self->StartWrite(); });
      return;
    }
  }
  requester->PutWritten(fail(Error(kUseOfClosed)));
}

void Connection::StartWrite() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || queued_.empty()) {
      writing_ = false;
      return;
    }
    inflight_.swap(queued_);
  }
  io_->out.clear();
  for (const auto& w : inflight_) io_->out.emplace_back(asio::buffer(w.frame));
  asio::async_write(io_->socket, io_->out,
                    [self = shared_from_this()](const asio::error_code& ec, size_t) {
                      if (!ec) return self->WriteDone({});
                      log::Debug("client write: {}", ec.message());
                      if (IsClosedError(ec)) return self->WriteDone(fail(Error(kUseOfClosed)));
                      self->WriteDone(fail(SystemError("write", ec)));
                    });
}

void Connection::WriteDone(const Result<>& outcome) {
  std::vector<PendingWrite> done;
  {
    std::lock_guard lock(mu_);
    done.swap(inflight_);
  }
  for (auto& w : done) w.requester->PutWritten(outcome);
  if (!outcome) {
    // Part of a frame may be on the wire: the stream can no longer be framed,
    // so the connection is finished.
    MarkClosed();
    CloseSocket();
    return;
  }
  StartWrite();
}

void Connection::StartRead() { DoRead(); }

void Connection::DoRead() {
  io_->socket.async_read_some(
      asio::buffer(io_->buf), [self = shared_from_this()](const asio::error_code& ec, size_t n) {
        if (ec) {
          if (ec != asio::error::eof && ec != asio::error::operation_aborted)
            log::Debug("client read: {}", ec.message());
          self->MarkClosed();
          self->CloseSocket();
          return;
        }
        self->OnRead(n);
      });
}

void Connection::OnRead(size_t n) {
  io_->stream.Append(std::string_view(io_->buf.data(), n));
  for (;;) {
    codec::Packet packet;
    packet.Set(io_->stream.Slice());
    // Either no whole frame is buffered or the frame is malformed; the rest
    // waits for the next chunk.
    if (!packet.Validate()) break;
    Deliver(std::move(packet));
  }
  DoRead();
}

void Connection::Deliver(codec::Packet packet) {
  std::string id = packet.Id();
  std::lock_guard lock(mu_);
  auto it = senders_.find(id);
  if (it == senders_.end()) {
    log::Debug("drop reply for unknown id {}", id);
    return;
  }
  // Under mu_, so the requester cannot be unsubscribed half-way.
  it->second->PutReply(std::move(packet));
}

bool Connection::MarkClosed() {
  std::vector<PendingWrite> refused;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    refused.swap(queued_);
    for (auto& [id, requester] : senders_) requester->PutClosed();
  }
  for (auto& w : refused) w.requester->PutWritten(fail(Error(kUseOfClosed)));
  manager_.Forget(this);
  return true;
}

void Connection::CloseSocket() {
  asio::error_code ignored;
  io_->socket.shutdown(Socket::shutdown_both, ignored);
  io_->socket.close(ignored);
}

Result<> Connection::Close() {
  if (MarkClosed())
    asio::post(io_->strand, [self = shared_from_this()] { self->CloseSocket(); });
  return {};
}

// ---- EventManager ----

EventManager::EventManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EventManager::~EventManager() { Stop(); }

Result<std::shared_ptr<EventManager>> EventManager::New() {
  std::shared_ptr<EventManager> manager(new EventManager(std::make_unique<Impl>()));
  Impl& impl = *manager->impl_;
  impl.work.emplace(impl.io.get_executor());
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  try {
    for (unsigned i = 0; i < n; ++i) impl.threads.emplace_back([&impl] { impl.Run(); });
  } catch (const std::system_error& e) {
    manager->Stop();
    return fail("start event loops: {}", e.what());
  }
  return manager;
}

Result<std::shared_ptr<Connection>> EventManager::Dial(const std::string& network,
                                                       const std::string& addr) {
  if (network != "unix") return fail("dial {}: unsupported network \"{}\"", network, network);
  std::string path = addr;
  if (!path.empty() && path[0] == '@') path[0] = '\0';
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path))
    return fail("dial unix {}: invalid address", addr);

  auto io = std::make_unique<Connection::Io>(impl_->io);
  // Opened here rather than by the socket object so the descriptor is never
  // inherited by programs this process starts.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::from_errno(fmt::format("dial unix {}: socket", addr), errno));
  asio::error_code ec;
  io->socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(SystemError(fmt::format("dial unix {}: socket", addr), ec));
  }
  io->socket.connect(asio::local::stream_protocol::endpoint(path), ec);
  if (ec) return fail(SystemError(fmt::format("dial unix {}: connect", addr), ec));

  auto conn = std::make_shared<Connection>(*impl_, std::move(io));
  std::lock_guard lock(impl_->mu);
  if (impl_->stopped) return fail("dial unix {}: event manager is stopped", addr);
  impl_->conns.emplace(conn.get(), conn);
  // Started under the lock so Stop sees either no connection or a reading one.
  conn->StartRead();
  return conn;
}

void EventManager::Stop() {
  std::unordered_map<const Connection*, std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    conns.swap(impl_->conns);
  }
  // The loops are not stopped outright but run dry: closing every connection
  // ends its read, and a write already on the wire still reports its real
  // outcome, so a waiting caller learns whether its request went out. No new
  // work can start: Dial refuses and closed connections refuse writes.
  for (auto& [ptr, conn] : conns) (void)conn->Close();
  impl_->work.reset();
  for (auto& t : impl_->threads) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else if (t.joinable()) t.join();
  }
  impl_->threads.clear();
}

}  // namespace vsk::client
