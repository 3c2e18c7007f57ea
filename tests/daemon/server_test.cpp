/*
 * Runs a real Server on an abstract unix socket in a background thread and drives it with raw
 * frames, using the ops TestHandler registers. SetUp starts Run and retries connecting until the
 * server listens. TearDown closes the client, calls Stop, joins the thread and then requires Run
 * to have succeeded. The tests check that each reply carries its request's id and status, that
 * framing survives batching and splitting, and that a burst of 3000 requests is answered exactly
 * once each. They also check that uid 65534 is refused below the boundary and which addresses
 * parse.
 */
#include "daemon/server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "daemon/responder.h"
#include "tests/daemon/raw_client.h"

namespace vsk::daemon {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::ConnectAbstract;
using testing::Id;
using testing::OpFrame;
using testing::ReadAnswers;
using testing::SendAll;

// Each registered op has a different outcome, so a reply's status or content shows which handler
// ran; Add's bool result is discarded.
handlers::Handler TestHandler() {
  handlers::Handler h;
  auto ok = [](const pb::Request&) -> handlers::HandlerResult { return std::nullopt; };
  (void)h.Add(pb::OP_DRIVE_CREATE, ok);
  (void)h.Add(pb::OP_DRIVE_DELETE, [](const pb::Request&) -> handlers::HandlerResult {
    return fail(Error(handlers::kNotFound));
  });
  (void)h.Add(pb::OP_DRIVE_QUOTA_GET,
              [](const pb::Request&) -> handlers::HandlerResult { return pb::Reply{}; });
  (void)h.Add(pb::OP_LINUX_SERVICESTATE, [](const pb::Request& req) -> handlers::HandlerResult {
    pb::Reply reply;
    reply.set_status_code(pb::STATUS_CODE_OK);
    // Echoing the request's service name lets a test match a reply to its request by content as
    // well as by id.
    reply.mutable_service_state()->set_state("echo:" + req.service_state().service());
    return reply;
  });
  (void)h.Add(pb::OP_DISK_FREE, [](const pb::Request&) -> handlers::HandlerResult {
    pb::Reply reply;
    reply.set_status_code(pb::STATUS_CODE_OK);
    reply.mutable_dfree()->set_total(7);
    return reply;
  });
  return h;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "authorisation cases need to run as root";
    static std::atomic<int> counter = 0;
    name_ = "vsk-server-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    server_ = std::make_unique<Server>("unix://@" + name_, handler_);
    thread_ = std::thread([this] { run_result_ = server_->Run(); });
    // Up to 500 tries 10 ms apart, about 5 s, since Run starts listening on its own thread at an
    // unknown moment.
    for (int i = 0; i < 500 && fd_ < 0; ++i) {
      fd_ = ConnectAbstract(name_);
      if (fd_ < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(fd_, 0) << "server did not listen";
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    // Stop comes before join so that Run can return and the thread can be joined.
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    // server_ is null when SetUp skipped before creating it, and then there is no result to check.
    if (server_) {
      EXPECT_TRUE(run_result_) << run_result_.error();
    }
  }

  handlers::Handler handler_ = TestHandler();
  std::string name_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Result<> run_result_;
  int fd_ = -1;
};

TEST_F(ServerTest, EachRequestGetsItsStatusAndItsOwnId) {
  struct Case {
    int op;
    pb::StatusCode status;
  };
  // The ops expected as OK or NOT_FOUND are ones TestHandler answers; every other op has no
  // handler and must come back NOT_IMPLEMENTED.
  const Case cases[] = {
      {0, pb::STATUS_CODE_NOT_IMPLEMENTED},    {1, pb::STATUS_CODE_NOT_IMPLEMENTED},
      {22, pb::STATUS_CODE_NOT_IMPLEMENTED},   {41, pb::STATUS_CODE_NOT_IMPLEMENTED},
      {42, pb::STATUS_CODE_NOT_IMPLEMENTED},   {43, pb::STATUS_CODE_NOT_IMPLEMENTED},
      {1000, pb::STATUS_CODE_NOT_IMPLEMENTED}, {4242, pb::STATUS_CODE_NOT_IMPLEMENTED},
      {2, pb::STATUS_CODE_OK},                 {3, pb::STATUS_CODE_NOT_FOUND},
      {6, pb::STATUS_CODE_OK},                 {1001, pb::STATUS_CODE_OK},
  };
  // One request at a time, with the loop index as its id, so each answer must carry exactly the id
  // just sent.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].op);
    ASSERT_TRUE(SendAll(fd_, OpFrame(static_cast<int>(i), cases[i].op)));
    auto answers = ReadAnswers(fd_, 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].id, Id(static_cast<int>(i)));
    EXPECT_EQ(answers[0].reply.status_code(), cases[i].status);
  }
}

TEST_F(ServerTest, AllDefaultReplyIsThePreEncodedOk) {
  ASSERT_TRUE(SendAll(fd_, OpFrame(1, pb::OP_DRIVE_QUOTA_GET)));
  auto answers = ReadAnswers(fd_, 1);
  ASSERT_EQ(answers.size(), 1u);
  // An all-default handler reply must reach the client as exactly the bytes a fresh Responder
  // pre-encodes for OK.
  EXPECT_EQ(answers[0].reply.SerializeAsString(), Responder(handler_).fixed(pb::STATUS_CODE_OK));
}

TEST_F(ServerTest, UndecodableBodyGets400WithTheRequestId) {
  std::string frame;
  // Four 0xff bytes don't parse as a Request; the 400 reply must still carry id 99 so the client
  // can match it.
  codec::AppendFrame(frame, Id(99), "\xff\xff\xff\xff");
  ASSERT_TRUE(SendAll(fd_, frame));
  auto answers = ReadAnswers(fd_, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].id, Id(99));
  EXPECT_EQ(answers[0].reply.status_code(), pb::STATUS_CODE_BAD_REQUEST);
}

TEST_F(ServerTest, TwoFramesInOneWriteAndOneFrameInTwoWrites) {
  ASSERT_TRUE(SendAll(fd_, OpFrame(1, pb::OP_DRIVE_CREATE) + OpFrame(2, pb::OP_DRIVE_CREATE)));
  auto answers = ReadAnswers(fd_, 2);
  ASSERT_EQ(answers.size(), 2u);
  // Compared as a set, since the test doesn't fix the order of the two answers.
  std::set<std::string> ids = {answers[0].id, answers[1].id};
  EXPECT_EQ(ids, (std::set<std::string>{Id(1), Id(2)}));

  pb::Request req;
  req.set_op(pb::OP_LINUX_SERVICESTATE);
  req.mutable_service_state()->set_service("smbd.service");
  std::string frame = testing::RequestFrame(Id(3), req);
  // Seven bytes end inside the id, after the 4-byte length, so the server must keep the partial
  // header until the rest arrives.
  ASSERT_TRUE(SendAll(fd_, frame.substr(0, 7)));
  std::this_thread::sleep_for(50ms);  // let the first part arrive alone
  ASSERT_TRUE(SendAll(fd_, frame.substr(7)));
  answers = ReadAnswers(fd_, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].id, Id(3));
  EXPECT_EQ(answers[0].reply.service_state().state(), "echo:smbd.service");
}

TEST_F(ServerTest, ManyConcurrentRequestsAreEachAnsweredOnce) {
  constexpr int kCount = 3000;
  std::string burst;
  for (int i = 0; i < kCount; ++i) {
    pb::Request req;
    req.set_op(pb::OP_LINUX_SERVICESTATE);
    req.mutable_service_state()->set_service(std::to_string(i));
    burst += testing::RequestFrame(Id(i), req);
  }
  // Sending on its own thread lets replies be read while the burst is still going out, rather than
  // only after all 3000 frames are written.
  std::thread writer([&] { ASSERT_TRUE(SendAll(fd_, burst)); });
  auto answers = ReadAnswers(fd_, kCount);
  writer.join();
  ASSERT_EQ(answers.size(), static_cast<size_t>(kCount));
  std::map<std::string, std::string> by_id;
  for (const auto& a : answers) {
    // A second answer for the same id makes emplace return false.
    EXPECT_TRUE(by_id.emplace(a.id, a.reply.service_state().state()).second) << "answered twice";
  }
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(by_id[Id(i)], "echo:" + std::to_string(i));
}

// Runs the requests from a child process with nobody's credentials. The child
// only makes system calls: its frames are encoded here, its answers parsed here.
std::vector<Answer> AsNobody(const std::string& name, const std::vector<int>& ops) {
  std::string frames;
  for (size_t i = 0; i < ops.size(); ++i) frames += OpFrame(static_cast<int>(i), ops[i]);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    // Groups go first and the user id last, because once the uid is 65534 the process can no
    // longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    int fd = ConnectAbstract(name);
    // Exit codes 2, 3 and 4 tell apart failing to drop credentials, failing to connect or send,
    // and failing to receive.
    if (fd < 0 || !SendAll(fd, frames)) ::_exit(3);
    // Copy reply frames to the parent until as many as sent have passed.
    static char buf[1 << 16];
    // have counts bytes received so far, and offset is where the first frame not yet counted
    // begins.
    size_t have = 0, frames_seen = 0, offset = 0;
    while (frames_seen < ops.size()) {
      ssize_t n = ::recv(fd, buf + have, sizeof buf - have, 0);
      if (n <= 0) ::_exit(4);
      have += static_cast<size_t>(n);
      // Each length prefix, read in host byte order, counts the whole frame. With have 30 and a
      // first length of 20, offset moves to 20. The next length, 24, is more than the 10 bytes
      // left, so the loop waits for more.
      while (have - offset >= 4) {
        uint32_t len;
        std::memcpy(&len, buf + offset, 4);
        if (have - offset < len) break;
        offset += len;
        ++frames_seen;
      }
    }
    (void)!::write(pipefd[1], buf, have);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  // With the write end closed in the parent, read returns 0 once the child has exited, so
  // everything it copied is collected.
  std::string out;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  std::vector<Answer> answers;
  codec::Stream stream;
  // All copied bytes go in at once, and TakeAnswers splits them into frames.
  stream.Append(out);
  testing::TakeAnswers(stream, answers);
  return answers;
}

TEST_F(ServerTest, OtherUsersMayOnlyCallOperationsAboveTheBoundary) {
  // Authorisation comes before the handler lookup. Op 0, NOT_IMPLEMENTED for root in the test
  // above, is expected UNAUTHORIZED here. 1000 is refused while 1001 and 4242 pass the check.
  const std::vector<int> ops = {0, 2, 3, 22, 25, 999, 1000, 1001, 4242};
  const std::map<int, pb::StatusCode> expected = {
      {1001, pb::STATUS_CODE_OK}, {4242, pb::STATUS_CODE_NOT_IMPLEMENTED}};
  auto answers = AsNobody(name_, ops);
  ASSERT_EQ(answers.size(), ops.size());
  std::map<std::string, int> op_by_id;
  // Answers are matched back to their ops by id, since their order isn't checked.
  for (size_t i = 0; i < ops.size(); ++i) op_by_id[Id(static_cast<int>(i))] = ops[i];
  for (const auto& a : answers) {
    int op = op_by_id.at(a.id);
    SCOPED_TRACE(op);
    auto it = expected.find(op);
    EXPECT_EQ(a.reply.status_code(), it == expected.end() ? pb::STATUS_CODE_UNAUTHORIZED : it->second);
  }
}

TEST(ServerAddress, OnlyUnixAddressesAreServed) {
  // Both an abstract name after @ and a filesystem path are accepted. Another scheme, an empty or
  // bare @ address, and a missing scheme are refused.
  EXPECT_TRUE(ParseProtoAddr("unix://@talvo-drive-config"));
  EXPECT_TRUE(ParseProtoAddr("unix:///run/vsk.sock"));
  for (const char* bad : {"tcp://9000", "unix://", "unix://@", "@talvo-drive-config"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseProtoAddr(bad));
  }
}

}  // namespace
}  // namespace vsk::daemon
