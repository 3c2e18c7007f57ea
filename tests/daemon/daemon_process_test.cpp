// The real `vsk daemon start` process: readiness, watchdog and stop through
// our own notification socket, answers over its socket, and the verbose log.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/daemon/raw_client.h"
#include "tests/testing/files.h"

namespace vsk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string UniqueName(std::string_view what) {
  static std::atomic<int> counter = 0;
  return fmt::format("vsk-{}-{}-{}", what, getpid(), counter++);
}

// A datagram socket standing in for the service manager.
class NotifySocket {
 public:
  NotifySocket() : name_(UniqueName("notify")) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name_.data(), name_.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
  }
  ~NotifySocket() { ::close(fd_); }
  std::string env() const { return "NOTIFY_SOCKET=@" + name_; }

  // The next message, or "" after the timeout.
  std::string Next(std::chrono::milliseconds timeout = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // Skips other messages until one equal to want arrives.
  bool WaitFor(std::string_view want, std::chrono::milliseconds timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (Next(left) == want) return true;
    }
    return false;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

class Daemon {
 public:
  // argv[0] is the program's path; env entries join a minimal environment.
  Daemon(std::vector<std::string> argv, std::vector<std::string> env, const std::string& err_path) {
    env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      std::vector<char*> cargv, cenv;
      for (auto& a : argv) cargv.push_back(a.data());
      for (auto& e : env) cenv.push_back(e.data());
      cargv.push_back(nullptr);
      cenv.push_back(nullptr);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Sends SIGTERM and returns the wait status.
  int Terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

class DaemonProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
    err_path_ = fmt::format("/tmp/{}.stderr", UniqueName("daemon"));
  }
  void TearDown() override { ::unlink(err_path_.c_str()); }

  std::vector<testing::Answer> Ask(const std::string& sock, const std::vector<int>& ops) {
    int fd = testing::ConnectAbstract(sock);
    EXPECT_GE(fd, 0);
    std::string frames;
    for (size_t i = 0; i < ops.size(); ++i) frames += testing::OpFrame(static_cast<int>(i), ops[i]);
    EXPECT_TRUE(testing::SendAll(fd, frames));
    auto answers = testing::ReadAnswers(fd, ops.size());
    ::close(fd);
    return answers;
  }

  std::string err_path_;
};

TEST_F(DaemonProcess, ServesUntilSigtermThenSaysStoppingAndExitsZero) {
  NotifySocket notify;
  std::string sock = UniqueName("sock");
  Daemon d({VSK_BINARY, "daemon", "start", "--sock", "@" + sock}, {notify.env()}, err_path_);
  ASSERT_TRUE(notify.WaitFor("READY=1")) << testing::FileText(err_path_);

  // Nothing has a handler yet except what later work registers; these never do.
  const std::vector<int> ops = {0, 1, 22, 41, 42, 43, 1000, 4242};
  auto answers = Ask(sock, ops);
  ASSERT_EQ(answers.size(), ops.size());
  for (const auto& a : answers) EXPECT_EQ(a.reply.status_code(), pb::STATUS_CODE_NOT_IMPLEMENTED);

  int status = d.Terminate();
  EXPECT_TRUE(notify.WaitFor("STOPPING=1"));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DaemonProcess, WatchdogPingsEveryThirdOfTheInterval) {
  NotifySocket notify;
  std::string sock = UniqueName("sock");
  Daemon d({VSK_BINARY, "daemon", "start", "--sock", "@" + sock}, {notify.env(), "WATCHDOG_USEC=300000"},
           err_path_);
  ASSERT_TRUE(notify.WaitFor("READY=1"));
  std::vector<Clock::time_point> pings;
  while (pings.size() < 4) {
    ASSERT_TRUE(notify.WaitFor("WATCHDOG=1")) << "pings so far: " << pings.size();
    pings.push_back(Clock::now());
  }
  // Never faster than a third of 300 ms (a slow machine may be later).
  for (size_t i = 1; i < pings.size(); ++i) EXPECT_GE(pings[i] - pings[i - 1], 90ms);
}

TEST_F(DaemonProcess, WatchdogMeantForAnotherProcessIsIgnored) {
  NotifySocket notify;
  std::string sock = UniqueName("sock");
  Daemon d({VSK_BINARY, "daemon", "start", "--sock", "@" + sock},
           {notify.env(), "WATCHDOG_USEC=30000", "WATCHDOG_PID=1"}, err_path_);
  ASSERT_TRUE(notify.WaitFor("READY=1"));
  // Ten intervals' worth of silence.
  EXPECT_EQ(notify.Next(300ms), "");
}

// In a private mount namespace with its own /tmp, so the host's is untouched;
// the test reads the daemon's files through /proc/PID/root.
TEST_F(DaemonProcess, VerboseLogFileAndItsRefusalOfSymlinks) {
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare(1) missing";
  struct Case {
    const char* name;
    const char* prepare;
    bool file_sink;
  };
  const Case cases[] = {
      {"writable", "true", true},
      {"symlink", "ln -s /tmp/elsewhere /tmp/vskd.log", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotifySocket notify;
    std::string sock = UniqueName("sock");
    // The build may itself live under /tmp: keep a descriptor of its
    // directory to reach the program once /tmp is covered.
    std::string binary = VSK_BINARY;
    std::string dir = binary.substr(0, binary.rfind('/'));
    std::string script = fmt::format(
        "exec 3<{} && mount -t tmpfs tmpfs /tmp && {} && exec /proc/self/fd/3/vsk daemon start -v "
        "--sock @{}",
        dir, c.prepare, sock);
    Daemon d({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script},
             {notify.env()}, err_path_);
    ASSERT_TRUE(notify.WaitFor("READY=1")) << testing::FileText(err_path_);
    auto answers = Ask(sock, {pb::OP_SAMBA_RELOAD});
    ASSERT_EQ(answers.size(), 1u);

    std::string root = fmt::format("/proc/{}/root/tmp/", d.pid());
    struct stat st{};
    if (c.file_sink) {
      ASSERT_EQ(::lstat((root + "vskd.log").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_NE(testing::FileText(root + "vskd.log").find("root+OP_SAMBA_RELOAD"), std::string::npos)
          << "debug lines reach the file";
    } else {
      EXPECT_NE(::lstat((root + "elsewhere").c_str(), &st), 0) << "the link was followed";
    }
    int status = d.Terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string err = testing::FileText(err_path_);
    EXPECT_EQ(err.find("level=debug") != std::string::npos, c.file_sink)
        << "debug level only with the file: " << err;
  }
}

}  // namespace
}  // namespace vsk
