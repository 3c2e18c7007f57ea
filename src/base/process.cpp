#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/sys.h"
#include "base/unique_fd.h"

namespace vsk::process {

Option WithStdin(std::string data) {
  return [data = std::move(data)](Options& o) { o.stdin_data = data; };
}
Option WithEnvironment(std::vector<std::string> entries) {
  return [entries = std::move(entries)](Options& o) { o.environment = entries; };
}
Option WithEnv(std::string key, std::string value) {
  return [entry = key + "=" + value](Options& o) { o.extra_env.push_back(entry); };
}
Option WithDir(std::string dir) {
  return [dir = std::move(dir)](Options& o) { o.dir = dir; };
}
Option WithArgv0(std::string argv0) {
  return [argv0 = std::move(argv0)](Options& o) { o.argv0 = argv0; };
}
Option WithSeparateStderr() {
  return [](Options& o) { o.separate_stderr = true; };
}
Option WithMaskedArg(size_t index) {
  return [index](Options& o) { o.masked_args.push_back(index); };
}
Option WithStarted(std::function<void(pid_t)> on_start) {
  return [on_start = std::move(on_start)](Options& o) { o.on_start = on_start; };
}

std::string Completed::status() const {
  if (exited()) return fmt::format("exit status {}", exit_code);
  const char* descr = sigdescr_np(signal);  // thread-safe, unlike strsignal
  std::string name = descr ? descr : fmt::format("signal {}", signal);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return fmt::format("signal: {}{}", name, core_dumped ? " (core dumped)" : "");
}

namespace {

constexpr size_t kChunk = 64 * 1024;

std::string_view EnvKey(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> BuildEnvironment(const Options& o) {
  std::vector<std::string> env = o.environment ? *o.environment : kDefaultEnvironment;
  for (const auto& extra : o.extra_env) {
    std::erase_if(env, [&](const std::string& e) { return EnvKey(e) == EnvKey(extra); });
    env.push_back(extra);
  }
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The dup2 actions below assume none of our descriptors is 0, 1 or 2, which
// holds unless the daemon was started with one of those closed.
Result<> MoveAboveStdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return {};
  int moved = TRY(sys::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1, "pipe"));
  fd.reset(moved);
  return {};
}

// Owns the posix_spawn attribute records for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Each step returns an errno value, 0 on success, as posix_spawn does.
  int Prepare(int stdin_fd, int output_fd, int error_fd, const std::string& dir) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = 0;
    if ((rc = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)))
      return rc;
    if ((rc = ::posix_spawnattr_setsigmask(&attr_, &none))) return rc;
    if ((rc = ::posix_spawnattr_setsigdefault(&attr_, &all))) return rc;
    if ((rc = ::posix_spawn_file_actions_adddup2(&actions_, stdin_fd, STDIN_FILENO))) return rc;
    if ((rc = ::posix_spawn_file_actions_adddup2(&actions_, output_fd, STDOUT_FILENO))) return rc;
    if ((rc = ::posix_spawn_file_actions_adddup2(&actions_, error_fd, STDERR_FILENO))) return rc;
    // Our own descriptors are all close-on-exec; this also keeps out any a
    // library opened without it.
    if ((rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1))) return rc;
    if (!dir.empty() && (rc = ::posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str())))
      return rc;
    return 0;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// A started child is always reaped: if we leave early (an I/O error, an
// exception), it is killed and waited for rather than left a zombie.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)sys::waitpid(pid_);
  }
  Result<int> Wait() {
    int status = TRY(sys::waitpid(pid_));
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// Blocks SIGPIPE in this thread while we write to the child's input, so that
// a child that exits early costs us an EPIPE and not the process. A SIGPIPE
// raised by our own write is taken off the thread again before the old mask
// comes back; one that was already pending is left alone.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (raised_ && !was_pending_) {
      timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  void NoteEpipe() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// One pipe the child writes to and the buffer it fills.
struct Sink {
  UniqueFd fd;
  std::string* collected;
};

// Writes input to the child and reads its output until all are done. All
// pipes are served from one poll so that no side can block another: a child
// filling one output pipe while we wait on the other pipe, or to write more
// input, would otherwise deadlock.
Result<> Exchange(UniqueFd input, std::string_view pending, std::array<Sink, 2> sinks) {
  std::array<char, kChunk> buf;
  SigpipeBlock sigpipe;
  if (input && pending.empty()) input.reset();
  auto open_sinks = [&] {
    return std::any_of(sinks.begin(), sinks.end(), [](const Sink& s) { return bool(s.fd); });
  };
  while (input || open_sinks()) {
    std::array<pollfd, 3> fds{};
    std::array<int, 2> sink_i{-1, -1};
    size_t n = 0;
    int in_i = -1;
    for (size_t i = 0; i < sinks.size(); ++i) {
      if (!sinks[i].fd) continue;
      fds[n] = {sinks[i].fd.get(), POLLIN, 0};
      sink_i[i] = static_cast<int>(n++);
    }
    if (input) {
      fds[n] = {input.get(), POLLOUT, 0};
      in_i = static_cast<int>(n++);
    }
    TRY(sys::poll(std::span(fds.data(), n), -1));

    for (size_t i = 0; i < sinks.size(); ++i) {
      if (sink_i[i] < 0 || fds[sink_i[i]].revents == 0) continue;
      size_t got = TRY(sys::read(sinks[i].fd.get(), buf, "output pipe"));
      if (got == 0) sinks[i].fd.reset();
      else sinks[i].collected->append(buf.data(), got);
    }
    if (in_i >= 0 && fds[in_i].revents != 0) {
      auto wrote = sys::write(input.get(), pending.substr(0, kChunk), "input pipe");
      if (wrote) {
        pending.remove_prefix(*wrote);
        if (pending.empty()) input.reset();  // the child sees end of input
      } else if (wrote.error().code() == EPIPE) {
        // The child closed its input or exited; its status tells the rest.
        sigpipe.NoteEpipe();
        input.reset();
      } else if (wrote.error().code() != EAGAIN) {
        return fail(std::move(wrote).error());
      }
    }
  }
  return {};
}

}  // namespace

Result<Completed> Run(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<Option>& options) {
  if (path.empty() || path.front() != '/') return fail("run {}: program path is not absolute", path);
  Options o;
  for (const auto& option : options) option(o);

  if (log::Enabled(log::Level::Debug)) {
    std::vector<std::string_view> shown(args.begin(), args.end());
    for (size_t index : o.masked_args)
      if (index < shown.size()) shown[index] = "***";
    log::Debug("run {} {}", path, fmt::join(shown, " "));
  }

  std::vector<std::string> argv_strings;
  argv_strings.reserve(args.size() + 1);
  argv_strings.push_back(o.argv0.empty() ? path : o.argv0);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = BuildEnvironment(o);
  std::vector<char*> argv = CStrings(argv_strings);
  std::vector<char*> envp = CStrings(env_strings);

  // The child's ends (child_in, out.write) are closed here once it has them,
  // so that our read sees end of file when the child and its descendants are
  // done with the output, and the child sees end of input when we close ours.
  UniqueFd child_in, parent_in;
  if (o.stdin_data) {
    auto in = TRY(sys::pipe2());
    child_in = std::move(in.read);
    parent_in = std::move(in.write);
    TRY(MoveAboveStdio(parent_in));
    int fl = TRY(sys::fcntl(parent_in.get(), F_GETFL, 0, "input pipe"));
    TRY(sys::fcntl(parent_in.get(), F_SETFL, fl | O_NONBLOCK, "input pipe"));
  } else {
    child_in = TRY(sys::open("/dev/null", O_RDONLY));
  }
  auto out = TRY(sys::pipe2());
  TRY(MoveAboveStdio(child_in));
  TRY(MoveAboveStdio(out.read));
  TRY(MoveAboveStdio(out.write));
  UniqueFd err_read, err_write;
  if (o.separate_stderr) {
    auto err = TRY(sys::pipe2());
    err_read = std::move(err.read);
    err_write = std::move(err.write);
    TRY(MoveAboveStdio(err_read));
    TRY(MoveAboveStdio(err_write));
  }

  pid_t pid = -1;
  {
    SpawnSetup setup;
    int rc = setup.Prepare(child_in.get(), out.write.get(),
                           err_write ? err_write.get() : out.write.get(), o.dir);
    if (rc == 0)
      rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
    if (rc != 0) {
      std::string what = o.dir.empty() ? fmt::format("posix_spawn {}", path)
                                       : fmt::format("posix_spawn {} (dir {})", path, o.dir);
      return fail(Error::from_errno(std::move(what), rc));
    }
  }
  Child child(pid);
  child_in.reset();
  out.write.reset();
  err_write.reset();
  if (o.on_start) o.on_start(pid);

  Completed done;
  TRY(Exchange(std::move(parent_in), o.stdin_data ? *o.stdin_data : "",
               {Sink{std::move(out.read), &done.output},
                Sink{std::move(err_read), &done.error_output}}));
  int status = TRY(child.Wait());
  if (WIFEXITED(status)) {
    done.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    done.signal = WTERMSIG(status);
    done.core_dumped = WCOREDUMP(status);
  }
  log::Debug("run {}: {}", path, done.status());
  return done;
}

Result<std::string> RunChecked(const std::string& path, const std::vector<std::string>& args,
                               const std::vector<Option>& options) {
  Completed done = TRY(Run(path, args, options));
  if (done.success()) return std::move(done.output);
  std::string_view text = done.error_output.empty() ? done.output : done.error_output;
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string msg = text.empty() ? fmt::format("{}: {}", path, done.status())
                                 : fmt::format("{}: {}: {}", path, done.status(), text);
  return fail(Error(std::move(msg), done.exited() ? done.exit_code : 0));
}

}  // namespace vsk::process
