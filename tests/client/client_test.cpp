// The client library against a scripted daemon on an abstract socket.
#include "client/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/operations.h"
#include "codec/packet.h"
#include "codec/stream.h"

namespace vsk::client {
namespace {

// The '@' marks where Listen leaves the leading NUL of an abstract name; the process id and
// counter keep names distinct across processes and calls.
std::string UniqueName() {
  static std::atomic<int> n{0};
  return fmt::format("@vsk-client-test-{}-{}", getpid(), n++);
}

// One accepted connection as the daemon side sees it.
class Peer {
 public:
  // Owns an accepted descriptor and closes it on destruction. Drop only shuts it down, so fd()
  // stays valid for the reader until the Peer is freed.
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { ::close(fd_); }

  // Loops until every byte has gone, because send may take only part of the buffer. The mutex
  // keeps frames sent from different threads from interleaving, and a failed send gives up
  // quietly.
  void Send(std::string_view bytes) {
    std::lock_guard lock(mu_);
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the client went away; nothing left to tell it
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Frames the serialized reply under the given id, which need not be the id of the request
  // currently being handled.
  void Reply(std::string_view id, const pb::Reply& reply) {
    std::string frame;
    codec::AppendFrame(frame, id, reply.SerializeAsString());
    Send(frame);
  }
  // Ends the connection in both directions, as a daemon exiting would.
  void Drop() { ::shutdown(fd_, SHUT_RDWR); }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::mutex mu_;
};

// A stand-in daemon: accepts connections, takes request frames apart and
// hands each to the test's handler on that connection's reader thread.
class FakeServer {
 public:
  using Handler = std::function<void(Peer&, const codec::Packet&, const pb::Request&)>;

  // Listening starts at once. The address is fixed for the server's life, so Shutdown followed by
  // Listen brings the daemon back under the same name.
  explicit FakeServer(Handler handler) : addr_(UniqueName()), handler_(std::move(handler)) {
    Listen();
  }
  ~FakeServer() { Shutdown(); }

  const std::string& addr() const { return addr_; }

  // The value-initialised sockaddr leaves sun_path[0] as NUL, and the name after the '@' is copied
  // behind it. The length counts that NUL plus the rest of the name.
  void Listen() {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listen_fd_, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::copy(addr_.begin() + 1, addr_.end(), sa.sun_path + 1);
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr_.size());
    ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), len), 0) << errno_text(errno);
    ASSERT_EQ(::listen(listen_fd_, 64), 0);
    // The acceptor receives the descriptor by value, so it keeps using the socket it was started
    // for even after listen_fd_ changes.
    acceptor_ = std::thread([this, fd = listen_fd_] { AcceptLoop(fd); });
  }

  // Closes the listening socket and every accepted connection.
  void Shutdown() {
    // Returns at once when not listening, so the destructor after an explicit Shutdown does
    // nothing.
    if (listen_fd_ < 0) return;
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept
    // shutdown makes the blocked accept fail and ends AcceptLoop; the acceptor must finish before
    // the descriptor is closed, so no accept runs on a closed or reused number.
    acceptor_.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
    std::vector<std::thread> readers;
    {
      std::lock_guard lock(mu_);
      // Dropping each peer ends its reader's read. The threads are moved out so they can be joined
      // without holding mu_, which ReadLoop needs in order to record requests.
      for (auto& peer : peers_) peer->Drop();
      readers.swap(readers_);
    }
    for (auto& t : readers) t.join();
    std::lock_guard lock(mu_);
    // With the readers joined, clearing releases the last references, and each Peer's destructor
    // closes its descriptor.
    peers_.clear();
  }

  // Counts every connection ever accepted, across restarts, which lets tests tell a reused
  // connection from a redial.
  int accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  std::vector<pb::Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Blocks until at least n requests have been recorded. ReadLoop notifies before it runs the
  // handler, so a finished wait says nothing about replies.
  void WaitRequests(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return requests_.size() >= n; });
  }

 private:
  // Each accepted connection gets a shared Peer and a reader thread of its own; a failing accept,
  // as after Shutdown, ends the loop.
  void AcceptLoop(int listen_fd) {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      auto peer = std::make_shared<Peer>(fd);
      std::lock_guard lock(mu_);
      ++accepted_;
      peers_.push_back(peer);
      readers_.emplace_back([this, peer] { ReadLoop(*peer); });
    }
  }

  // Appends whatever arrives and takes complete frames out one at a time. The inner loop stops at
  // the first slice that does not validate and waits for more bytes, and a failed or empty read
  // ends the reader.
  void ReadLoop(Peer& peer) {
    codec::Stream stream;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(peer.fd(), buf, sizeof buf);
      if (n <= 0) return;
      stream.Append(std::string_view(buf, static_cast<size_t>(n)));
      for (;;) {
        codec::Packet packet;
        packet.Set(stream.Slice());
        if (!packet.Validate()) break;
        pb::Request request;
        // Every frame the client sends must decode as a request, and it is recorded either way.
        EXPECT_TRUE(packet.Unmarshal(request));
        {
          std::lock_guard lock(mu_);
          requests_.push_back(request);
        }
        cv_.notify_all();
        // The handler runs outside mu_ on this connection's thread, so a handler that blocks
        // delays only later frames of this connection.
        handler_(peer, packet, request);
      }
    }
  }

  const std::string addr_;
  Handler handler_;
  int listen_fd_ = -1;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Peer>> peers_;
  std::vector<std::thread> readers_;
  std::vector<pb::Request> requests_;
  int accepted_ = 0;
};

// The status defaults to OK; the state text lets a test tell one reply from another.
pb::Reply StateReply(std::string state, pb::StatusCode status = pb::STATUS_CODE_OK) {
  pb::Reply reply;
  reply.set_status_code(status);
  reply.mutable_service_state()->set_state(std::move(state));
  return reply;
}

// Answers 200 with the requested unit as the state, so every caller can tell
// its own reply from the others.
void Echo(Peer& peer, const codec::Packet& packet, const pb::Request& request) {
  peer.Reply(packet.uuid(), StateReply(request.service_state().service()));
}

class ClientTest : public ::testing::Test {
 protected:
  // Each test gets a fresh event manager, and a failure to create one stops the test before any
  // client is built.
  void SetUp() override {
    auto manager = EventManager::New();
    ASSERT_TRUE(manager) << manager.error();
    manager_ = *manager;
  }

  // Client::New yields the client together with the dial outcome; the client exists even when
  // dialling failed, which DaemonNotRunning relies on.
  std::unique_ptr<Client> Connect(const FakeServer& server) {
    auto [client, dialled] = Client::New(manager_, "unix", server.addr());
    EXPECT_TRUE(dialled) << dialled.error();
    return std::move(client);
  }

  std::shared_ptr<EventManager> manager_;
};

TEST_F(ClientTest, StatusDecidesSuccessAndTheReplyComesBack) {
  // OK and NO_CONTENT count as success. Any other status, UNSPECIFIED included, becomes an error
  // whose text is the status name, while the reply is still handed back.
  struct Case {
    pb::StatusCode status;
    const char* error;  // nullptr: success
  } cases[] = {
      {pb::STATUS_CODE_OK, nullptr},
      {pb::STATUS_CODE_NO_CONTENT, nullptr},
      {pb::STATUS_CODE_UNAUTHORIZED, "STATUS_CODE_UNAUTHORIZED"},
      {pb::STATUS_CODE_INTERNAL_SERVER_ERROR, "STATUS_CODE_INTERNAL_SERVER_ERROR"},
      {pb::STATUS_CODE_UNSPECIFIED, "STATUS_CODE_UNSPECIFIED"},
  };
  FakeServer server([](Peer& peer, const codec::Packet& packet, const pb::Request& request) {
    // Each request's unit name is the decimal number of the status the case wants back, parsed
    // here with stoi.
    auto status = static_cast<pb::StatusCode>(std::stoi(request.service_state().service()));
    peer.Reply(packet.uuid(), StateReply("state", status));
  });
  auto client = Connect(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(codec::StatusName(c.status));
    pb::Request request;
    request.set_op(pb::OP_LINUX_SERVICESTATE);
    request.mutable_service_state()->set_service(std::to_string(c.status));
    Answer answer = client->Send(request);
    ASSERT_TRUE(answer.reply.has_value());
    EXPECT_EQ(answer.reply->status_code(), c.status);
    EXPECT_EQ(answer.reply->service_state().state(), "state");
    if (c.error) {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error->text(), c.error);
    } else {
      EXPECT_TRUE(answer.ok()) << answer.error->text();
    }
  }
  // The typed calls hand the status error on.
  auto state = client->ServiceState(std::to_string(pb::STATUS_CODE_UNAUTHORIZED));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().text(), "STATUS_CODE_UNAUTHORIZED");
}

TEST_F(ClientTest, RepliesInTheOppositeOrderReachTheirOwnCallers) {
  std::mutex mu;
  std::optional<std::pair<std::string, std::string>> held;  // id and unit of the first
  // Whichever request arrives first is held unanswered. The second is answered at once and the
  // held one right after, so replies go out in reverse order; because replies echo the unit, the
  // checks hold whichever thread wins the race.
  FakeServer server([&](Peer& peer, const codec::Packet& packet, const pb::Request& request) {
    std::lock_guard lock(mu);
    if (!held) {
      held.emplace(packet.uuid(), request.service_state().service());
      return;
    }
    Echo(peer, packet, request);
    peer.Reply(held->first, StateReply(held->second));
  });
  auto client = Connect(server);
  Result<std::string> first, second;
  std::thread a([&] { first = client->ServiceState("first.service"); });
  std::thread b([&] { second = client->ServiceState("second.service"); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, "first.service");
  EXPECT_EQ(*second, "second.service");
}

TEST_F(ClientTest, FrameWithAnUnknownIdIsDropped) {
  FakeServer server([](Peer& peer, const codec::Packet& packet, const pb::Request& request) {
    std::string other = packet.uuid();
    // XOR with 0x5a changes the first byte, so this id differs from the request's. The stray frame
    // goes out before the real reply.
    other[0] = static_cast<char>(other[0] ^ 0x5a);
    // Were it delivered, the caller would see this error instead of its reply.
    peer.Reply(other, StateReply("stray", pb::STATUS_CODE_UNAUTHORIZED));
    Echo(peer, packet, request);
  });
  auto client = Connect(server);
  for (const char* unit : {"a.service", "b.service"}) {
    SCOPED_TRACE(unit);
    auto state = client->ServiceState(unit);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(*state, unit);
  }
  // The stray frame must not have ended the connection either.
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(ClientTest, CloseEndsTheClientForGood) {
  FakeServer server(Echo);
  auto client = Connect(server);
  ASSERT_TRUE(client->ServiceState("a.service"));

  // The first Close succeeds; a second one reports the client-closed status.
  EXPECT_TRUE(client->Close());
  auto again = client->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "STATUS_CODE_CLIENT_CLOSED_REQUEST");

  // Calls after Close fail with kClientClosed without contacting the daemon, as the accept and
  // request counts confirm.
  auto state = client->ServiceState("b.service");
  ASSERT_FALSE(state);
  EXPECT_TRUE(Is(state.error(), kClientClosed)) << state.error();
  EXPECT_EQ(server.accepted(), 1) << "a closed client must not redial";
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ClientTest, ConnectionLostWhileWaitingEndsTheRequestAndTheNextOneReconnects) {
  std::atomic<bool> dropped{false};
  FakeServer server([&](Peer& peer, const codec::Packet& packet, const pb::Request& request) {
    // exchange makes only the very first request drop the connection; every later one is echoed.
    if (!dropped.exchange(true)) return peer.Drop();
    Echo(peer, packet, request);
  });
  auto client = Connect(server);
  auto lost = client->ServiceState("a.service");
  ASSERT_FALSE(lost);
  // A request in flight when the connection ends fails with the client-closed status instead of
  // waiting for a reply that cannot come.
  EXPECT_EQ(lost.error().text(), "STATUS_CODE_CLIENT_CLOSED_REQUEST");

  auto state = client->ServiceState("b.service");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, "b.service");
  // Two accepts show the second call dialled anew.
  EXPECT_EQ(server.accepted(), 2);
}

TEST_F(ClientTest, ReconnectsAfterEveryDaemonRestart) {
  FakeServer server(Echo);
  auto client = Connect(server);
  ASSERT_TRUE(client->ServiceState("before.service"));
  // Two rounds check that reconnecting to the same address works more than once.
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE(fmt::format("restart {}", restart));
    server.Shutdown();
    server.Listen();
    auto state = client->ServiceState("after.service");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(*state, "after.service");
  }
}

TEST_F(ClientTest, DaemonNotRunning) {
  struct Case {
    const char* label;
    std::string network;
    std::string addr;
    std::string dial_error;
  } cases[] = {
      {"nobody listening", "unix", UniqueName(), "connect: connection refused"},
      {"not a unix socket", "tcp", "127.0.0.1:80", "unsupported network \"tcp\""},
  };
  // Dial errors come back through the second value and are matched as substrings, while the client
  // object exists regardless.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [client, dialled] = Client::New(manager_, c.network, c.addr);
    ASSERT_NE(client, nullptr);
    ASSERT_FALSE(dialled);
    EXPECT_NE(dialled.error().text().find(c.dial_error), std::string::npos) << dialled.error();

    // With no connection, Send returns no reply and the service-unavailable error; Close on such a
    // client fails the same way.
    auto answer = client->Send(pb::Request());
    EXPECT_FALSE(answer.reply.has_value());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error->text(), "STATUS_CODE_SERVICE_UNAVAILABLE");
    EXPECT_TRUE(Is(*answer.error, kServiceUnavailable));

    auto closed = client->Close();
    ASSERT_FALSE(closed);
    EXPECT_TRUE(Is(closed.error(), kServiceUnavailable)) << closed.error();
  }
}

TEST_F(ClientTest, DFree) {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).native();
  ASSERT_FALSE(ec);
  // An empty cwd for the root directory avoids "//share/b" when paths are joined below.
  if (cwd == "/") cwd.clear();
  // The mounts show lexical cleaning: "share/./a/../b" becomes cwd/share/b, an empty mount becomes
  // cwd or "/", and doubled or trailing slashes collapse.
  struct Case {
    std::string mount;
    std::string sent;
    bool with_stat;
    pb::StatusCode status;
  } cases[] = {
      {"share/./a/../b", cwd + "/share/b", true, pb::STATUS_CODE_OK},
      {"", cwd.empty() ? "/" : cwd, true, pb::STATUS_CODE_OK},
      {"//srv//data/", "/srv/data", true, pb::STATUS_CODE_OK},
      {"/srv/data", "/srv/data", false, pb::STATUS_CODE_OK},
      {"/srv/data", "/srv/data", true, pb::STATUS_CODE_INTERNAL_SERVER_ERROR},
  };
  // The handler reads row to pick its reply. Calls are synchronous and row advances only after
  // each returns, so handler and loop always look at the same case.
  std::atomic<size_t> row{0};
  FakeServer server([&](Peer& peer, const codec::Packet& packet, const pb::Request&) {
    const Case& c = cases[row];
    pb::Reply reply;
    reply.set_status_code(c.status);
    if (c.with_stat) {
      reply.mutable_dfree()->set_total(1000);
      reply.mutable_dfree()->set_avail(250);
    }
    peer.Reply(packet.uuid(), reply);
  });
  auto client = Connect(server);
  for (; row < std::size(cases); ++row) {
    const Case& c = cases[row];
    SCOPED_TRACE(fmt::format("mount \"{}\" stat {} status {}", c.mount, c.with_stat, int(c.status)));
    auto got = client->DFree(c.mount);
    auto sent = server.requests().back();
    EXPECT_EQ(sent.op(), pb::OP_DISK_FREE);
    EXPECT_EQ(sent.dfree().mount(), c.sent);
    // A non-OK status wins even when a dfree member is present. An OK reply without the member
    // yields zeros, not an error.
    if (c.status != pb::STATUS_CODE_OK) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), codec::StatusName(c.status));
    } else if (c.with_stat) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, (std::pair<int64_t, int64_t>{1000, 250}));
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, (std::pair<int64_t, int64_t>{0, 0}));
    }
  }
}

TEST_F(ClientTest, NFSExportConfigRegenReturnsTheResultMemberIfAny) {
  std::atomic<bool> with_result{true};
  FakeServer server([&](Peer& peer, const codec::Packet& packet, const pb::Request&) {
    pb::Reply reply;
    reply.set_status_code(pb::STATUS_CODE_OK);
    if (with_result) {
      reply.mutable_nfs_exportfs_result()->set_exit_code(-1);
      reply.mutable_nfs_exportfs_result()->set_output("killed");
    }
    peer.Reply(packet.uuid(), reply);
  });
  auto client = Connect(server);
  // The result wraps an optional member: the call succeeds either way, and the optional is empty
  // when the reply carries no exportfs result.
  auto got = client->NFSExportConfigRegen();
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->exit_code(), -1);
  EXPECT_EQ((*got)->output(), "killed");

  with_result = false;
  got = client->NFSExportConfigRegen();
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(server.requests().back().op(), pb::OP_NFS_EXPORT_CONFIG_REGEN);
}

TEST_F(ClientTest, ManyConcurrentRequestsEachGetTheirOwnReply) {
  FakeServer server(Echo);
  auto client = Connect(server);
  // 16 threads of 200 calls give 3200 requests. All of them must travel over the single connection
  // and each must come back to its own caller.
  constexpr int kThreads = 16, kRequests = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        std::string unit = fmt::format("unit-{}-{}", t, i);
        auto state = client->ServiceState(unit);
        if (!state || *state != unit) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(server.requests().size(), size_t{kThreads * kRequests});
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(ClientTest, StoppingTheManagerReleasesWaitingRequests) {
  FakeServer server([](Peer&, const codec::Packet&, const pb::Request&) {});  // never answers
  auto client = Connect(server);
  Result<std::string> waiting;
  std::thread t([&] { waiting = client->ServiceState("a.service"); });
  // Waiting until the server has recorded the request makes Stop hit a request in flight, not one
  // still to be sent.
  server.WaitRequests(1);
  manager_->Stop();
  t.join();
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(Is(waiting.error(), kClientClosed)) << waiting.error();

  // With its loops gone the manager cannot dial again.
  auto after = client->ServiceState("b.service");
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), kServiceUnavailable)) << after.error();
  client.reset();
  manager_.reset();
}

// Builds the expected request: the operation plus whatever the optional callback fills in.
pb::Request Want(pb::Op op, const std::function<void(pb::Request&)>& fill = {}) {
  pb::Request request;
  request.set_op(op);
  if (fill) fill(request);
  return request;
}

// Each case pairs a typed call with the exact request it must send; Echo answers OK, so every call
// succeeds.
TEST_F(ClientTest, TypedCallsPutTheirArgumentsIntoTheirMember) {
  pb::Prop prop;
  prop.set_compression(pb::PROP_COMPRESSION_LZ4);
  // 1 << 20 is 1048576.
  prop.set_quota(1 << 20);
  struct Case {
    const char* label;
    std::function<Result<>(Client&)> call;
    pb::Request want;
  } cases[] = {
      {"UserDel", [](Client& c) { return c.UserDel("alice"); },
       Want(pb::OP_LINUX_USERDEL, [](auto& r) { r.mutable_user_del()->set_username("alice"); })},
      {"UserPasswd", [](Client& c) { return c.UserPasswd("alice", "s3cret"); },
       Want(pb::OP_LINUX_USERPASSWD,
            [](auto& r) {
              r.mutable_user_passwd()->set_username("alice");
              r.mutable_user_passwd()->set_password("s3cret");
            })},
      {"DriveRename", [](Client& c) { return c.DriveRename("/d/a", "/d/b"); },
       Want(pb::OP_DRIVE_RENAME,
            [](auto& r) {
              r.mutable_drive_rename()->set_source("/d/a");
              r.mutable_drive_rename()->set_target("/d/b");
            })},
      {"DriveQuotaSet", [](Client& c) { return c.DriveQuotaSet("/d/a", "10G"); },
       Want(pb::OP_DRIVE_QUOTA_SET,
            [](auto& r) {
              r.mutable_drive_quota_set()->set_path("/d/a");
              r.mutable_drive_quota_set()->set_limit("10G");
            })},
      {"DriveBackup", [](Client& c) { return c.DriveBackup("/b"); },
       Want(pb::OP_DRIVE_BACKUP, [](auto& r) { r.mutable_drive_backup()->set_path("/b"); })},
      {"DriveRestore", [](Client& c) { return c.DriveRestore("/b"); },
       Want(pb::OP_DRIVE_RESTORE, [](auto& r) { r.mutable_drive_restore()->set_path("/b"); })},
      {"DriveWorkspaceClose", [](Client& c) { return c.DriveWorkspaceClose("/w"); },
       Want(pb::OP_DRIVE_WORKSPACE_CLOSE,
            [](auto& r) { r.mutable_drive_workspace_close()->set_path("/w"); })},
      {"DriveBindMount", [](Client& c) { return c.DriveBindMount("/src", "/mnt"); },
       Want(pb::OP_DRIVE_BIND_MOUNT,
            [](auto& r) {
              r.mutable_drive_bind_mount()->set_source_dir("/src");
              r.mutable_drive_bind_mount()->set_mount_point("/mnt");
            })},
      {"DriveEcryptfsUnmount", [](Client& c) { return c.DriveEcryptfsUnmount("/mnt"); },
       Want(pb::OP_DRIVE_ECRYPTFS_UNMOUNT,
            [](auto& r) { r.mutable_drive_ecryptfs_unmount()->set_mount_point("/mnt"); })},
      {"DriveEncryptionLock", [](Client& c) { return c.DriveEncryptionLock("/e"); },
       Want(pb::OP_DRIVE_ENCRYPTION_LOCK,
            [](auto& r) { r.mutable_drive_encryption_lock()->set_path("/e"); })},
      {"DrivePropSet", [&prop](Client& c) { return c.DrivePropSet("/z", prop); },
       Want(pb::OP_DRIVE_PROP_SET,
            [&prop](auto& r) {
              r.mutable_drive_prop_set()->set_path("/z");
              *r.mutable_drive_prop_set()->mutable_prop() = prop;
            })},
      {"SambaActivate", [](Client& c) { return c.SambaActivate(); }, Want(pb::OP_SAMBA_ACTIVATE)},
      {"SambaDeactivate", [](Client& c) { return c.SambaDeactivate(); },
       Want(pb::OP_SAMBA_DEACTIVATE)},
      {"SambaStart", [](Client& c) { return c.SambaStart(); }, Want(pb::OP_SAMBA_START)},
      {"SambaStop", [](Client& c) { return c.SambaStop(); }, Want(pb::OP_SAMBA_STOP)},
      {"SambaReload", [](Client& c) { return c.SambaReload(); }, Want(pb::OP_SAMBA_RELOAD)},
      {"SambaRestart", [](Client& c) { return c.SambaRestart(); }, Want(pb::OP_SAMBA_RESTART)},
      {"SambaAdminAdd", [](Client& c) { return c.SambaAdminAdd("bob"); },
       Want(pb::OP_SAMBA_ADMINADD, [](auto& r) { r.mutable_samba_admin_add()->set_username("bob"); })},
      {"SambaAdminDel", [](Client& c) { return c.SambaAdminDel("bob"); },
       Want(pb::OP_SAMBA_ADMINDEL,
            [](auto& r) { r.mutable_samba_admin_delete()->set_username("bob"); })},
      {"SambaUserOn", [](Client& c) { return c.SambaUserOn("bob"); },
       Want(pb::OP_SAMBA_USERON, [](auto& r) { r.mutable_user_on()->set_username("bob"); })},
      {"SambaUserOff", [](Client& c) { return c.SambaUserOff("bob"); },
       Want(pb::OP_SAMBA_USEROFF, [](auto& r) { r.mutable_user_off()->set_username("bob"); })},
      {"SambaShareUpdate", [](Client& c) { return c.SambaShareUpdate("id-1", "/tmp/p.json"); },
       Want(pb::OP_SAMBA_SHAREUPDATE,
            [](auto& r) {
              r.mutable_samba_share_update()->set_uuid("id-1");
              r.mutable_samba_share_update()->set_payload_path("/tmp/p.json");
            })},
      {"SambaShareDelete", [](Client& c) { return c.SambaShareDelete("id-1"); },
       Want(pb::OP_SAMBA_SHAREDELETE,
            [](auto& r) { r.mutable_samba_share_delete()->set_uuid("id-1"); })},
      {"SambaShareRegen", [](Client& c) { return c.SambaShareRegen(); },
       Want(pb::OP_SAMBA_SHAREREGEN)},
      {"SambaShadowShareDelete", [](Client& c) { return c.SambaShadowShareDelete("shadow"); },
       Want(pb::OP_SAMBA_SHADOW_SHARE_DELETE,
            [](auto& r) { r.mutable_samba_shadow_share()->set_name("shadow"); })},
      {"SambaShadowShareRegen", [](Client& c) { return c.SambaShadowShareRegen(); },
       Want(pb::OP_SAMBA_SHADOW_SHARE_REGEN)},
      {"SambaUserShareDelete", [](Client& c) { return c.SambaUserShareDelete("carol"); },
       Want(pb::OP_SAMBA_USER_SHARE_DELETE,
            [](auto& r) { r.mutable_samba_user_share()->set_username("carol"); })},
      {"SambaUserShareRegen", [](Client& c) { return c.SambaUserShareRegen(); },
       Want(pb::OP_SAMBA_USER_SHARE_REGEN)},
      {"SambaADDisable", [](Client& c) { return c.SambaADDisable("admin", "pw"); },
       Want(pb::OP_SAMBA_AD_DISABLE,
            [](auto& r) {
              r.mutable_samba_ad_disable()->set_username("admin");
              r.mutable_samba_ad_disable()->set_password("pw");
            })},
      {"ActivateTimeMachine", [](Client& c) { return c.ActivateTimeMachine(); },
       Want(pb::OP_SAMBA_TIME_MACHINE_ACTIVATE)},
      {"DeactivateTimeMachine", [](Client& c) { return c.DeactivateTimeMachine(); },
       Want(pb::OP_SAMBA_TIME_MACHINE_DEACTIVATE)},
      {"ActivateSambaRecyclePersonalDrive",
       [](Client& c) { return c.ActivateSambaRecyclePersonalDrive(); },
       Want(pb::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_ACTIVATE)},
      {"DeactivateSambaRecyclePersonalDrive",
       [](Client& c) { return c.DeactivateSambaRecyclePersonalDrive(); },
       Want(pb::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_DEACTIVATE)},
      {"NFSActivate", [](Client& c) { return c.NFSActivate(); }, Want(pb::OP_NFS_ACTIVATE)},
      {"NFSDeactivate", [](Client& c) { return c.NFSDeactivate(); }, Want(pb::OP_NFS_DEACTIVATE)},
      {"RsyncUserAdd", [](Client& c) { return c.RsyncUserAdd("dave", "pw1"); },
       Want(pb::OP_RSYNC_USER_ADD,
            [](auto& r) {
              r.mutable_rsync_user_add()->set_username("dave");
              r.mutable_rsync_user_add()->set_password("pw1");
            })},
      {"RsyncUserDel", [](Client& c) { return c.RsyncUserDel("dave"); },
       Want(pb::OP_RSYNC_USER_DEL, [](auto& r) { r.mutable_rsync_user_del()->set_username("dave"); })},
      {"RsyncUserPasswd", [](Client& c) { return c.RsyncUserPasswd("dave", "pw2"); },
       Want(pb::OP_RSYNC_USER_PASSWD,
            [](auto& r) {
              r.mutable_rsync_user_passwd()->set_username("dave");
              r.mutable_rsync_user_passwd()->set_password("pw2");
            })},
      {"RsyncConfigReplaceAll", [](Client& c) { return c.RsyncConfigReplaceAll("[x]\n"); },
       Want(pb::OP_RSYNC_CONFIG_REPLACE_ALL,
            [](auto& r) { r.mutable_rsync_config_replace_all()->set_content("[x]\n"); })},
      {"ServiceState",
       [](Client& c) -> Result<> {
         TRY(c.ServiceState("smbd.service"));
         return {};
       },
       Want(pb::OP_LINUX_SERVICESTATE,
            [](auto& r) { r.mutable_service_state()->set_service("smbd.service"); })},
  };
  FakeServer server(Echo);
  auto client = Connect(server);
  // The request member is a oneof named msg; it is looked up once and then used to read which
  // member each request carries.
  const auto* oneof = pb::Request::descriptor()->FindOneofByName("msg");
  ASSERT_NE(oneof, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = c.call(*client);
    ASSERT_TRUE(result) << result.error();
    auto got = server.requests().back();
    // The short debug string lists every set field, so a missing, extra or misfilled field shows
    // up as a difference.
    EXPECT_EQ(got.ShortDebugString(), c.want.ShortDebugString());
    // And the member is the one the operation table names for the operation.
    const auto* op = codec::FindOperation(got.op());
    ASSERT_NE(op, nullptr);
    const auto* member = got.GetReflection()->GetOneofFieldDescriptor(got, oneof);
    // A request with no member gives an empty name, so operations without arguments must have an
    // empty request_member in the table.
    EXPECT_EQ(member ? member->name() : "", op->request_member);
  }
}

}  // namespace
}  // namespace vsk::client
