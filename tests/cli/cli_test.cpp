// The command line, run as the built executable against a fake daemon.

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "codec/packet.h"
#include "codec/proto.h"
#include "codec/stream.h"

namespace vsk {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The leading '@' is later swapped for a NUL byte to make the name abstract. The process id plus a
// process-wide counter keep names from concurrent test runs and from earlier calls apart, so a
// name nobody binds serves as a socket with no listener.
std::string UniqueName(const std::string& tag) {
  static std::atomic<int> n{0};
  return fmt::format("@vsk-cli-test-{}-{}-{}", ::getpid(), tag, n++);
}

// A daemon stand-in on an abstract socket: answers each request with what
// the responder returns, under the request's id, and records the requests.
class FakeDaemon {
 public:
  using Responder = std::function<pb::Reply(const pb::Request&)>;

  // Binds and listens before starting the serving thread, so a program run right after
  // construction finds the socket; setup failures are only recorded through EXPECT and do not stop
  // construction.
  explicit FakeDaemon(Responder responder)
      : responder_(std::move(responder)), address_(UniqueName("d")) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(listen_fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Abstract: a leading NUL and no terminator, the length says where it ends.
    std::string path = address_;
    path[0] = '\0';
    std::copy(path.begin(), path.end(), addr.sun_path);
    // The length covers the family field plus every byte of the name, including the leading NUL;
    // for a 30-character address it is offsetof(sun_path) + 30, and nothing after that belongs to
    // the name.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << errno;
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    // The stop pipe lets the destructor wake a thread blocked in poll without closing descriptors
    // underneath it.
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { Serve(); });
  }

  // The byte written here is never read, so every later WaitReadable returns false; that ends the
  // current connection's loop and then the accept loop, and descriptors are closed only after the
  // join.
  ~FakeDaemon() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  const std::string& address() const { return address_; }

  // Returns a copy taken under the lock because the serving thread appends concurrently.
  std::vector<pb::Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // False once told to stop.
  bool WaitReadable(int fd) {
    // Waits without timeout on the given descriptor and the stop pipe together; an interrupted
    // poll is simply retried.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    // A readable stop pipe wins even when fd is readable too; any other wake-up, hang-up included,
    // returns true and leaves it to the following read to report end of stream.
    return (fds[1].revents & POLLIN) == 0;
  }

  // Connections are served one after another on this single thread, so a second client waits in
  // the listen backlog until the first one disconnects; a failed accept just goes back to polling.
  void Serve() {
    while (WaitReadable(listen_fd_)) {
      int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ServeConnection(conn);
      ::close(conn);
    }
  }

  void ServeConnection(int conn) {
    codec::Stream stream;
    char buf[4096];
    // Bytes may arrive split or with several frames at once; the stream buffers them and Slice
    // hands out complete frames until it returns an empty one.
    while (WaitReadable(conn)) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) return;
      stream.Append(std::string_view(buf, static_cast<size_t>(n)));
      for (auto frame = stream.Slice(); !frame.empty(); frame = stream.Slice()) {
        codec::Packet packet;
        packet.Set(frame);
        pb::Request request;
        // A frame that fails validation or does not decode as a request is skipped, neither
        // recorded nor answered.
        if (!packet.Validate() || !packet.Unmarshal(request)) continue;
        {
          std::lock_guard lock(mu_);
          requests_.push_back(request);
        }
        std::string out;
        // The reply is framed under the request's own id so the client can match it; the responder
        // only sees the decoded request.
        codec::AppendFrame(out, packet.uuid(), responder_(request).SerializeAsString());
        // MSG_NOSIGNAL turns a vanished peer into a failed send instead of a SIGPIPE that would
        // kill the test process; a failed or short send ends the connection.
        if (::send(conn, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
          return;
      }
    }
  }

  Responder responder_;
  std::string address_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<pb::Request> requests_;
};

// Only the status is set; tests add any reply member themselves.
pb::Reply StatusReply(pb::StatusCode code) {
  pb::Reply reply;
  reply.set_status_code(code);
  return reply;
}

// exit_code stays -1 only when the program could not be run at all.
struct Ran {
  int exit_code = -1;
  std::string output;  // standard output and error together
  // The lines the program printed itself, without the log entries.
  std::vector<std::string> printed;
  // Lines starting with "time=" are the logger's entries; every other line counts as printed by
  // the program.
  std::vector<std::string> log;
};

enum class As { Caller, Nobody };

// Runs the built binary with /tmp as working directory, which is why relative paths come back
// prefixed with /tmp; standard output and error arrive combined.
Ran Vsk(const std::vector<std::string>& args, As as = As::Caller) {
  std::string path = VSK_BINARY;
  std::vector<std::string> argv = args;
  // For the unprivileged case setpriv becomes the program, with user and group id 65534 and
  // supplementary groups cleared. The binary path goes in front of the arguments, so the binary
  // still sees the same arguments.
  if (as == As::Nobody) {
    argv.insert(argv.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", VSK_BINARY});
    path = "/usr/bin/setpriv";
  }
  auto done = process::Run(path, argv, {process::WithDir("/tmp")});
  Ran ran;
  if (!done) {
    ADD_FAILURE() << "run " << path << ": " << done.error().text();
    return ran;
  }
  // A run that did not exit normally fails the test, but its output is still split and returned.
  EXPECT_TRUE(done->exited()) << done->status();
  ran.exit_code = done->exit_code;
  ran.output = done->output;
  std::istringstream lines(done->output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("time="))
      ran.log.push_back(line);
    else
      ran.printed.push_back(line);
  }
  return ran;
}

// Trace label echoing the command line; {"rm", "/a"} gives "vsk rm /a".
std::string Label(const std::vector<std::string>& args) {
  return fmt::format("vsk {}", fmt::join(args, " "));
}

TEST(Cli, VersionPrintsExactlyTheVersion) {
  Ran ran = Vsk({"version"});
  EXPECT_EQ(ran.exit_code, 0);
  // Nothing else may appear: no log line and no text around the version.
  EXPECT_EQ(ran.output, "2.23.0\n");
}

// Every failure is one fatal log line with the error and exit status 1; the
// parser prints no usage of its own.
TEST(Cli, FailuresAreOneFatalLine) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages are matched inside the quoted log field, where inner double quotes appear
  // backslash-escaped, hence the \\\" sequences. After "--" a flag-like word counts as one more
  // positional argument.
  const std::vector<Case> cases = {
      {{"samba", "dfree"}, "accepts 1 arg(s), received 0"},
      {{"samba", "dfree", "/a", "/b"}, "accepts 1 arg(s), received 2"},
      {{"rm"}, "accepts 1 arg(s), received 0"},
      {{"rm", "/a", "/b", "--sync-every", "5"}, "accepts 1 arg(s), received 2"},
      {{"rm", "/a", "--", "--sync-every"}, "accepts 1 arg(s), received 2"},
      {{"call"}, "accepts between 1 and 2 arg(s), received 0"},
      {{"call", "OP_SAMBA_START", "{}", "x"}, "accepts between 1 and 2 arg(s), received 3"},
      {{"version", "extra"}, "accepts 0 arg(s), received 1"},
      {{"bogus"}, "unknown command \\\"bogus\\\" for \\\"vsk\\\""},
      {{"samba", "bogus"}, "unknown command \\\"bogus\\\" for \\\"vsk samba\\\""},
      {{"completion", "fish"}, "unknown command \\\"fish\\\" for \\\"vsk completion\\\""},
      {{"help", "samba", "nope"}, "unknown help topic \\\"samba nope\\\""},
      {{"version", "--bogus"}, "--bogus"},
      {{"rm", "--sync-every", "many", "/x"}, "many"},
      {{"rm", "/nonexistent/x"},
       "failed to open parent directory for syncfs: open /nonexistent: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Label(c.args));
    Ran ran = Vsk(c.args);
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_THAT(ran.printed, IsEmpty());
    ASSERT_EQ(ran.log.size(), 1u) << ran.output;
    EXPECT_THAT(ran.log[0], HasSubstr("level=fatal msg="));
    EXPECT_THAT(ran.log[0], HasSubstr(c.message));
  }
}

TEST(Cli, SockFlagIsHonouredBeforeAndAfterTheCommandWords) {
  FakeDaemon daemon([](const pb::Request&) {
    pb::Reply reply = StatusReply(pb::STATUS_CODE_OK);
    reply.mutable_dfree()->set_total(123456789012);
    reply.mutable_dfree()->set_avail(42);
    return reply;
  });
  // One daemon serves every case, so its request count grows by exactly one per case.
  const std::string& sock = daemon.address();
  struct Case {
    std::vector<std::string> args;
    std::string mount;  // as the daemon must receive it
  };
  // --sock works before, between and after the command words and in --sock=value form. "--" stops
  // flag parsing, so "-dir" is a relative path resolved against /tmp.
  const std::vector<Case> cases = {
      {{"--sock", sock, "samba", "dfree", "share/dir"}, "/tmp/share/dir"},
      {{"samba", "--sock", sock, "dfree", "share/dir"}, "/tmp/share/dir"},
      {{"samba", "dfree", "--sock", sock, "share/dir"}, "/tmp/share/dir"},
      {{"samba", "dfree", "share/dir", "--sock=" + sock}, "/tmp/share/dir"},
      {{"--network", "unix", "samba", "dfree", "/volume1/x", "--sock", sock}, "/volume1/x"},
      {{"samba", "dfree", "--sock", sock, "--", "-dir"}, "/tmp/-dir"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(Label(cases[i].args));
    Ran ran = Vsk(cases[i].args);
    EXPECT_EQ(ran.exit_code, 0) << ran.output;
    // Total and available are printed separated by one space, exactly as the reply carried them.
    EXPECT_EQ(ran.output, "123456789012 42\n");
    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_EQ(requests.back().op(), pb::OP_DISK_FREE);
    // Relative paths are made absolute against the working directory.
    EXPECT_EQ(requests.back().dfree().mount(), cases[i].mount);
  }
}

// Samba asks for the free space and must always get two numbers.
TEST(Cli, DFreePrintsZerosWhenTheCallFails) {
  FakeDaemon failing(
      [](const pb::Request&) { return StatusReply(pb::STATUS_CODE_INTERNAL_SERVER_ERROR); });
  FakeDaemon no_member([](const pb::Request&) { return StatusReply(pb::STATUS_CODE_OK); });
  struct Case {
    std::string label;
    std::string sock;
  };
  // Three ways for the call to fail: no listener at all, an error status, and an OK reply with no
  // dfree member.
  const std::vector<Case> cases = {
      {"nobody listening", UniqueName("nobody")},
      {"daemon answers 500", failing.address()},
      {"reply without dfree", no_member.address()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Ran ran = Vsk({"samba", "dfree", "/volume1", "--sock", c.sock});
    EXPECT_EQ(ran.exit_code, 0) << ran.output;
    EXPECT_EQ(ran.output, "0 0\n");
  }
  // The case with no listener sends nothing, so each daemon saw exactly its own single request.
  EXPECT_EQ(failing.requests().size(), 1u);
  EXPECT_EQ(no_member.requests().size(), 1u);
}

TEST(Cli, NfsExportsRegenEndsWithTheCallsError) {
  FakeDaemon ok([](const pb::Request&) {
    pb::Reply reply = StatusReply(pb::STATUS_CODE_OK);
    reply.mutable_nfs_exportfs_result()->set_exit_code(0);
    return reply;
  });
  FakeDaemon failing(
      [](const pb::Request&) { return StatusReply(pb::STATUS_CODE_INTERNAL_SERVER_ERROR); });
  struct Case {
    std::string label;
    std::string sock;
    int exit_code;
    std::string log;
  };
  // With no daemon answering, the fatal line reports service unavailable instead of a status from
  // a reply.
  const std::vector<Case> cases = {
      {"success", ok.address(), 0, ""},
      {"daemon answers 500", failing.address(), 1, "STATUS_CODE_INTERNAL_SERVER_ERROR"},
      {"nobody listening", UniqueName("nobody"), 1, "STATUS_CODE_SERVICE_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Ran ran = Vsk({"nfs", "exports", "regen", "--sock", c.sock});
    EXPECT_EQ(ran.exit_code, c.exit_code) << ran.output;
    EXPECT_THAT(ran.printed, IsEmpty());
    if (c.log.empty()) {
      EXPECT_THAT(ran.log, IsEmpty());
    } else {
      ASSERT_EQ(ran.log.size(), 1u) << ran.output;
      EXPECT_THAT(ran.log[0], HasSubstr("level=fatal"));
      EXPECT_THAT(ran.log[0], HasSubstr(c.log));
    }
  }
  // The regen request carries only the operation, with no member set.
  ASSERT_EQ(ok.requests().size(), 1u);
  EXPECT_EQ(ok.requests()[0].op(), pb::OP_NFS_EXPORT_CONFIG_REGEN);
  EXPECT_EQ(ok.requests()[0].msg_case(), pb::Request::MSG_NOT_SET);
}

// The command words of the help listings ("  name   short text").
std::set<std::string> ListedCommands(const std::string& help) {
  // Starts at the "Subcommands:" heading, skips it, and takes the first word of each following
  // line indented by two spaces, stopping at the first line that is not. Without the heading,
  // substr throws std::out_of_range and the test errors.
  std::set<std::string> words;
  std::istringstream lines(help.substr(help.find("Subcommands:")));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && line.starts_with("  ")) {
    std::istringstream fields(line);
    std::string word;
    fields >> word;
    words.insert(word);
  }
  return words;
}

TEST(Cli, HelpListsOnlyTheShownCommands) {
  // Help is reached three ways: the flag, the help command and no arguments at all; each must
  // print the listing, exit 0 and log nothing.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"help"}, {}}) {
    SCOPED_TRACE(Label(args));
    Ran ran = Vsk(args);
    EXPECT_EQ(ran.exit_code, 0);
    EXPECT_THAT(ran.log, IsEmpty());
    EXPECT_THAT(ran.output, HasSubstr("NAS command-line interface"));
    // Only these three are listed; commands such as samba, rm or daemon stay hidden yet usable.
    EXPECT_EQ(ListedCommands(ran.output), (std::set<std::string>{"version", "help", "completion"}));
    // Defaults of the global flags are assigned late so that help omits them.
    EXPECT_THAT(ran.output, HasSubstr("--sock"));
    EXPECT_THAT(ran.output, Not(HasSubstr("talvo-drive-config")));
  }
}

TEST(Cli, GroupsAndHelpOfHiddenCommands) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  };
  // Hidden commands still answer when named. Groups print their usage when given no subcommand,
  // and leaf commands show their flags with defaults.
  const std::vector<Case> cases = {
      {{"daemon"}, {"Talvo-Drive config daemon", "Usage: vsk daemon"}},
      {{"samba"}, {"SMB networking protocol", "Usage: vsk samba"}},
      {{"nfs", "exports"}, {"Usage: vsk nfs exports"}},
      {{"help", "samba", "dfree"},
       {"return disk total/avilable in kB", "Usage: vsk samba dfree", "--sock"}},
      {{"daemon", "start", "--help"},
       {"Initiate config daemon", "--multicore", "--lockosthread", "-v,--verbose"}},
      {{"migrate", "--help"},
       {"-t,--target", "-r,--drivesRoot", "/volume", "the parent dir of talvo-drives"}},
      {{"rm", "--help"},
       {"Recursively remove a path with periodic syncfs operations\n"
        "to ensure data is properly synced to disk after large deletions.\n"
        "This is an optimized alternative to 'rm -rf' that syncs after a configurable number of "
        "entries.\n",
        "--sync-every", "10000", "Sync filesystem after removing this many entries"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Label(c.args));
    Ran ran = Vsk(c.args);
    EXPECT_EQ(ran.exit_code, 0);
    EXPECT_THAT(ran.log, IsEmpty());
    for (const auto& text : c.shown) EXPECT_THAT(ran.output, HasSubstr(text));
  }
}

TEST(Cli, RootOnlyCommandsRefuseOtherUsersFirst) {
  // setpriv can only switch to another user when the test itself runs as root.
  if (::geteuid() != 0) GTEST_SKIP() << "switching to nobody needs root";
  // The refusal must come before any argument is looked at; even with a target and a missing
  // drives root the only output is the permission error.
  const std::vector<std::vector<std::string>> cases = {
      {"migrate"},
      {"migrate", "-t", "2.23.0", "-r", "/nonexistent"},
      {"samba", "share", "regen"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(Label(args));
    Ran ran = Vsk(args, As::Nobody);
    EXPECT_EQ(ran.exit_code, 1);
    ASSERT_EQ(ran.log.size(), 1u) << ran.output;
    EXPECT_THAT(ran.log[0], HasSubstr("level=fatal msg=\"permission denied\""));
  }
  // As root the same command passes the check; without a target there is
  // nothing to do.
  Ran ran = Vsk({"migrate"});
  EXPECT_EQ(ran.exit_code, 0) << ran.output;
  EXPECT_EQ(ran.output, "");
}

// Answers the service-state operation with OK and state "active", and every other operation with
// NOT_IMPLEMENTED, so one daemon covers both success and failure.
pb::Reply CallResponder(const pb::Request& request) {
  if (request.op() != pb::OP_LINUX_SERVICESTATE)
    return StatusReply(pb::STATUS_CODE_NOT_IMPLEMENTED);
  pb::Reply reply = StatusReply(pb::STATUS_CODE_OK);
  reply.mutable_service_state()->set_state("active");
  return reply;
}

TEST(Cli, CallPrintsTheReplyAsJson) {
  FakeDaemon daemon(CallResponder);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string json;
    int op;
  };
  // The operation may be named or given as its number, and the optional second argument is JSON
  // for the request member. Each reply prints as one compact JSON line with enum names.
  const std::vector<Case> cases = {
      {{"OP_LINUX_SERVICESTATE", R"({"service": "smbd.service"})"},
       0,
       R"({"status_code":"STATUS_CODE_OK","service_state":{"state":"active"}})",
       pb::OP_LINUX_SERVICESTATE},
      {{std::to_string(pb::OP_LINUX_SERVICESTATE), R"({"service": "smbd.service"})"},
       0,
       R"({"status_code":"STATUS_CODE_OK","service_state":{"state":"active"}})",
       pb::OP_LINUX_SERVICESTATE},
      {{"OP_SAMBA_START", "{}"},
       1,
       R"({"status_code":"STATUS_CODE_NOT_IMPLEMENTED"})",
       pb::OP_SAMBA_START},
      // A number without a name still goes out, with no member.
      {{"5000"}, 1, R"({"status_code":"STATUS_CODE_NOT_IMPLEMENTED"})", 5000},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"call", "--sock", daemon.address()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(Label(args));
    // The daemon is shared, so the count taken before each run tells which request belongs to this
    // case.
    size_t before = daemon.requests().size();
    Ran ran = Vsk(args);
    EXPECT_EQ(ran.exit_code, c.exit_code) << ran.output;
    EXPECT_EQ(ran.printed, std::vector<std::string>{c.json});
    if (c.exit_code == 0) {
      EXPECT_THAT(ran.log, IsEmpty());
    } else {
      // The reply comes first, then the error.
      ASSERT_EQ(ran.log.size(), 1u) << ran.output;
      EXPECT_THAT(ran.log[0], HasSubstr("level=fatal"));
      EXPECT_THAT(ran.log[0], HasSubstr("STATUS_CODE_NOT_IMPLEMENTED"));
      // Comparing positions proves the reply JSON was printed before the fatal log line.
      EXPECT_LT(ran.output.find(c.json), ran.output.find("time="));
    }
    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(static_cast<int>(requests.back().op()), c.op);
    if (c.op == pb::OP_LINUX_SERVICESTATE)
      EXPECT_EQ(requests.back().service_state().service(), "smbd.service");
    else
      EXPECT_EQ(requests.back().msg_case(), pb::Request::MSG_NOT_SET);
  }
}

TEST(Cli, CallRefusesBadInputWithoutSending) {
  FakeDaemon daemon(CallResponder);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Malformed JSON, unknown fields, wrong field types, a member for an operation that takes none,
  // and unparsable operation names or numbers must all be rejected locally.
  const std::vector<Case> cases = {
      {{"OP_LINUX_SERVICESTATE", "{not json"}, "bad JSON for service_state"},
      {{"OP_LINUX_SERVICESTATE", R"({"no_such_field": 1})"}, "bad JSON for service_state"},
      {{"OP_LINUX_SERVICESTATE", R"({"service": 5})"}, "bad JSON for service_state"},
      {{"OP_SAMBA_START", R"({"a": 1})"}, "OP_SAMBA_START takes no request member"},
      {{"OP_NO_SUCH_THING"}, "unknown operation"},
      {{"99999999999"}, "out of range"},
      {{"-3"}, "unknown operation"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"call", "--sock", daemon.address()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(Label(args));
    Ran ran = Vsk(args);
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_THAT(ran.printed, IsEmpty());
    ASSERT_EQ(ran.log.size(), 1u) << ran.output;
    EXPECT_THAT(ran.log[0], HasSubstr(c.message));
  }
  // Checked once after all cases: no bad input may have reached the socket.
  EXPECT_THAT(daemon.requests(), IsEmpty());
}

// The file is named after the process id and a hash of its content, so different scripts in one
// run get separate files while identical content reuses the same path.
std::string WriteTemp(const std::string& content) {
  std::string path =
      fmt::format("/tmp/vsk-cli-test-{}-{}", ::getpid(), std::hash<std::string>{}(content));
  std::ofstream(path) << content;
  return path;
}

TEST(Cli, CompletionScriptsParse) {
  struct Case {
    std::string shell;
    std::string path;
    std::string marker;
  };
  // Each marker identifies its script; the shell paths are used only for the syntax check.
  const std::vector<Case> cases = {
      {"bash", "/bin/bash", "complete -o filenames -F _vsk vsk"},
      {"zsh", "/usr/bin/zsh", "#compdef vsk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    Ran ran = Vsk({"completion", c.shell});
    ASSERT_EQ(ran.exit_code, 0) << ran.output;
    EXPECT_THAT(ran.output, HasSubstr(c.marker));
    // Hidden commands stay out of completion as they stay out of help.
    EXPECT_THAT(ran.output, Not(HasSubstr("dfree")));
    // A missing shell skips the syntax check with a note instead of failing the test.
    if (::access(c.path.c_str(), X_OK) != 0) {
      std::cout << c.path << " not installed: syntax of the " << c.shell << " script not checked\n";
      continue;
    }
    std::string script = WriteTemp(ran.output);
    // -n makes the shell parse the script without running any of it.
    auto checked = process::Run(c.path, {"-n", script});
    ::unlink(script.c_str());
    ASSERT_TRUE(checked) << checked.error().text();
    EXPECT_TRUE(checked->success()) << checked->output;
  }
}

// The bash function offers what the parser accepts at the cursor.
TEST(Cli, BashCompletionOffersTheWordsThatFit) {
  Ran ran = Vsk({"completion", "bash"});
  ASSERT_EQ(ran.exit_code, 0);
  std::string script = WriteTemp(ran.output);
  struct Case {
    std::vector<std::string> words;  // the last one is being completed
    std::set<std::string> offered;
  };
  // Each case lists the words after the program name, the last being the partial one. "--sock" "="
  // "x" mirrors how bash splits --sock=x at the equals sign, and after a bare "--sock" the value
  // is free text, so nothing is offered.
  const std::vector<Case> cases = {
      {{""}, {"version", "help", "completion"}},
      {{"c"}, {"completion"}},
      {{"completion", ""}, {"bash", "zsh"}},
      {{"--sock", "x", "completion", "z"}, {"zsh"}},
      {{"--sock", "=", "x", "v"}, {"version"}},
      {{"--s"}, {"--sock"}},
      {{"completion", "--n"}, {"--network"}},
      {{"--sock", ""}, {}},
      {{"-h", "v"}, {"version"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"vsk"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(fmt::format("[{}]", fmt::join(words, "|")));
    std::string array;
    for (const auto& w : words) array += fmt::format(" '{}'", w);
    // Sources the script, sets COMP_WORDS and COMP_CWORD as bash would with the cursor on the last
    // word, then calls _vsk and prints COMPREPLY one entry per line. For {"completion", ""} the
    // array is 'vsk' 'completion' '' with COMP_CWORD=2; the doubled braces are fmt escapes for
    // ${COMPREPLY[@]}.
    std::string program = fmt::format(
        "source {}; COMP_WORDS=({}); COMP_CWORD={}; _vsk; printf '%s\\n' \"${{COMPREPLY[@]}}\"",
        script, array, words.size() - 1);
    auto done = process::Run("/bin/bash", {"-c", program});
    ASSERT_TRUE(done) << done.error().text();
    ASSERT_TRUE(done->success()) << done->output;
    std::set<std::string> offered;
    std::istringstream lines(done->output);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) offered.insert(line);
    EXPECT_EQ(offered, c.offered);
  }
  ::unlink(script.c_str());
}

}  // namespace
}  // namespace vsk
