/*
 * Runs the built daemon as a child process for a test and waits until it reports readiness on a
 * datagram socket it was given through NOTIFY_SOCKET. The constructor binds that socket, builds
 * the argument list and environment, spawns the program with output going to a per-instance log,
 * then polls for readiness while watching for an early exit. client() creates an event manager and
 * a client on first use. The destructor closes the client, stops the manager, then calls Stop(),
 * which caches the wait status so later calls return it again.
 */
#include "tests/sandbox/daemon_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include "tests/sandbox/internal.h"
#include "tests/sandbox/sandbox.h"

namespace vsk::sandbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = "/usr/sbin/vsk";
constexpr auto kReadyTimeout = 20s;
constexpr auto kStopTimeout = 30s;

// A datagram socket standing in for the service manager's.
UniqueFd BindNotifySocket(const std::string& name) {
  // Non-blocking so the recv loop in the constructor drains what is queued and then returns
  // instead of blocking.
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) internal::DieErrno("notify socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The extra byte is the leading NUL that makes the name abstract.
  if (name.size() + 1 > sizeof addr.sun_path)
    internal::Die("notify socket name too long: {}", name);
  // sun_path[0] stays zero from the value-initialisation, so the name lives in the abstract
  // namespace. The length counts only the bytes used, with no terminator: "ab" gives offset + 3.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0)
    internal::DieErrno("bind notify socket @" + name);
  return fd;
}

// Later entries replace earlier ones with the same key.
std::vector<std::string> MergeEnvironment(std::vector<std::string> base,
                                          const std::vector<std::string>& extra) {
  for (const auto& entry : extra) {
    // The key keeps its '=', so "PATH=x" replaces "PATH=..." but not "PATHEXT=...".
    const std::string key = entry.substr(0, entry.find('=') + 1);
    std::erase_if(base, [&](const std::string& e) { return e.compare(0, key.size(), key) == 0; });
    base.push_back(entry);
  }
  return base;
}

// A notification datagram holds newline-separated assignments; only a line exactly "READY=1"
// counts.
bool SaysReady(std::string_view message) {
  while (!message.empty()) {
    size_t end = message.find('\n');
    if (message.substr(0, end) == "READY=1") return true;
    // A last line with no newline consumes the rest, which ends the loop.
    message.remove_prefix(end == std::string_view::npos ? message.size() : end + 1);
  }
  return false;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

}  // namespace

Daemon::Daemon(std::vector<std::string> args, std::vector<std::string> env) {
  Require();
  // Shared by every instance in this process; with the pid it keeps names apart across concurrent
  // test processes.
  static std::atomic<int> counter{0};
  const int n = counter++;
  const pid_t self = ::getpid();
  sock_ = fmt::format("@vsk-test-{}-{}", self, n);
  log_path_ = fmt::format("/run/vsk-test-daemon-{}-{}.log", self, n);
  const std::string notify_name = fmt::format("vsk-test-notify-{}-{}", self, n);
  notify_ = BindNotifySocket(notify_name);

  std::vector<std::string> argv = {kProgram, "daemon", "start", "--sock", sock_};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::vector<std::string> envv = MergeEnvironment(
      {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C", "NOTIFY_SOCKET=@" + notify_name}, env);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : envv) cenv.push_back(const_cast<char*>(e.c_str()));
  cargv.push_back(nullptr);
  cenv.push_back(nullptr);

  // posix_spawn rather than fork: a test may already run client threads.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!rc)
    rc = ::posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(),
                                            O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Opened as fd 1 first, so standard error shares the same log file.
  if (!rc) rc = ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // An empty mask plus default handling for every signal, so the daemon starts without the test
  // process's blocked or ignored signals.
  if (!rc) rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!rc) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (!rc) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (!rc) rc = ::posix_spawn(&pid_, kProgram, &actions, &attr, cargv.data(), cenv.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  // posix_spawn calls return an error number rather than setting errno, so rc is passed on
  // explicitly.
  if (rc) internal::DieErrno(fmt::format("start {}", kProgram), rc);
  running_ = true;

  const auto deadline = Clock::now() + kReadyTimeout;
  for (;;) {
    int status = 0;
    // Checked before the deadline on each pass, so an early exit reports its status and log at
    // once.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      running_ = false;
      status_ = status;
      internal::Die("the daemon ended before it was ready ({}); its log:\n{}",
                    DescribeStatus(status), Log());
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      // Reaps the child before aborting, so the log is complete.
      Stop();
      internal::Die("the daemon did not say READY=1 within {} s; its log:\n{}",
                    kReadyTimeout.count(), Log());
    }
    // Short waits: a daemon that dies early must not cost the whole timeout.
    const auto wait = std::min<Clock::duration>(deadline - now, 100ms);
    pollfd p{notify_.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    char buf[4096];
    ssize_t got;
    // Drains every queued datagram. Messages without READY=1 are dropped.
    while ((got = ::recv(notify_.get(), buf, sizeof buf, 0)) > 0) {
      if (SaysReady(std::string_view(buf, static_cast<size_t>(got)))) return;
    }
  }
}

Daemon::~Daemon() {
  // The client is closed before its manager stops, and both go before the daemon is signalled.
  if (client_) {
    (void)client_->Close();
    client_.reset();
  }
  if (manager_) {
    manager_->Stop();
    manager_.reset();
  }
  Stop();
}

client::Client& Daemon::client() {
  if (!client_) {
    if (!manager_) {
      auto manager = client::EventManager::New();
      if (!manager) internal::Die("start the client's event loops: {}", manager.error());
      manager_ = *std::move(manager);
    }
    // A failed first dial is no error here: every request redials.
    auto made = client::Client::New(manager_, "unix", sock_);
    client_ = std::move(made.first);
  }
  return *client_;
}

int Daemon::Stop() {
  // Already reaped, so the cached status is returned without signalling again.
  if (!running_) return status_;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + kStopTimeout;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    // Only EINTR is retried; any other wait failure aborts.
    if (r < 0 && errno != EINTR) internal::DieErrno(fmt::format("wait for the daemon {}", pid_));
    if (Clock::now() >= deadline) {
      std::fprintf(stderr, "vsk sandbox: the daemon %d ignored SIGTERM for %lld s; killing it\n",
                   pid_, static_cast<long long>(kStopTimeout.count()));
      ::kill(pid_, SIGKILL);
      // After SIGKILL the wait blocks, retrying on EINTR.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  running_ = false;
  status_ = status;
  return status;
}

// "" when the log cannot be read.
std::string Daemon::Log() const { return internal::ReadFile(log_path_).value_or(""); }

}  // namespace vsk::sandbox
