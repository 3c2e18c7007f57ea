/*
 * Tests process::Run and RunChecked by starting real programs from /bin and /usr/bin and checking
 * what they report about themselves through /proc. The cases cover exit and signal status,
 * verbatim arguments and argv0, stdin bytes and /dev/null input, large pipes without deadlock,
 * merged or separate stderr, start errors, the fixed environment, the working directory, the
 * started callback, closed descriptors, default signal state and keeping data out of the log.
 * MustRun wraps Run so that a failed start costs one expectation failure and the test goes on with
 * an empty Completed.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace vsk::process {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs and insists the program started; the outcome is for the test to judge.
Completed MustRun(const std::string& path, const std::vector<std::string>& args,
                  const std::vector<Option>& options = {}) {
  auto r = process::Run(path, args, options);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? *r : Completed{};
}

TEST(Run, TellsExitStatusFromSignalDeath) {
  struct Case {
    std::string script;
    bool exited;
    int exit_code, signal;
    std::string status;
  };
  // A signal death reports exit_code -1, and signal 0 means a normal exit; status() names the
  // signal in words, and success() holds only for exit status 0.
  const Case cases[] = {
      {"exit 0", true, 0, 0, "exit status 0"},
      {"exit 3", true, 3, 0, "exit status 3"},
      {"exit 255", true, 255, 0, "exit status 255"},
      {"kill -9 $$", false, -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", false, -1, SIGTERM, "signal: terminated"},
      // A signal the parent ignores must still kill the child.
      {"kill -PIPE $$", false, -1, SIGPIPE, "signal: broken pipe"},
  };
  ::signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Completed done = MustRun("/bin/sh", {"-c", c.script});
    EXPECT_EQ(done.exited(), c.exited);
    EXPECT_EQ(done.exit_code, c.exit_code);
    EXPECT_EQ(done.signal, c.signal);
    EXPECT_EQ(done.status(), c.status);
    EXPECT_EQ(done.success(), c.exited && c.exit_code == 0);
  }
}

TEST(Run, ArgumentsArePassedVerbatimWithoutShell) {
  // printf reuses its format for each argument, so every argument appears bracketed exactly once,
  // the empty one included, and no shell expands $HOME, * or the quotes.
  Completed done = MustRun("/usr/bin/printf", {"[%s]", "a b", "", "$HOME;*", "'q'", "-x"});
  EXPECT_EQ(done.output, "[a b][][$HOME;*]['q'][-x]");

  // /proc/self/cmdline holds the NUL-terminated arguments, 8 + 1 + 18 + 1 = 28 bytes; WithArgv0
  // changes only argv[0] to cat, giving 3 + 1 + 18 + 1 = 23, while the program run is still
  // /bin/cat.
  EXPECT_EQ(MustRun("/bin/cat", {"/proc/self/cmdline"}).output,
            std::string("/bin/cat\0/proc/self/cmdline\0", 28));
  EXPECT_EQ(MustRun("/bin/cat", {"/proc/self/cmdline"}, {WithArgv0("cat")}).output,
            std::string("cat\0/proc/self/cmdline\0", 23));
}

TEST(Run, StdinBytesReachTheChild) {
  // 9 + 1 + 6 + 1 + 5 = 22 bytes, with an embedded NUL and a 0xff byte that a C string or text
  // conversion would cut or alter.
  const std::string data("line one\n\0binary\xff tail", 22);
  EXPECT_EQ(MustRun("/bin/cat", {}, {WithStdin(data)}).output, data);
  // Without input the child reads /dev/null, not our standard input.
  EXPECT_EQ(MustRun("/bin/readlink", {"/proc/self/fd/0"}).output, "/dev/null\n");
  EXPECT_EQ(MustRun("/bin/cat", {}).output, "");
}

TEST(Run, LargeInputAndOutputDoNotDeadlock) {
  // cat answers as it reads: with input written before output is read, both
  // pipes fill and neither side moves.
  std::string data(4 << 20, '\0');
  // (i * 31) >> 3 gives a varied byte pattern over 4 MiB, far more than a pipe holds by default,
  // so the run finishes only if input and output move together.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31) >> 3);
  Completed done = MustRun("/bin/cat", {}, {WithStdin(data)});
  EXPECT_TRUE(done.success());
  EXPECT_EQ(done.output.size(), data.size());
  // Compared with == so that a mismatch does not print megabytes of bytes.
  EXPECT_TRUE(done.output == data);

  // Output first, then input consumed.
  done = MustRun("/bin/sh", {"-c", "/usr/bin/head -c 1048576 /dev/zero; /bin/cat >/dev/null"},
                 {WithStdin(data)});
  // head wrote 1 MiB before the shell read any input, so this passes only if Run drained output
  // while input was still unwritten.
  EXPECT_TRUE(done.success());
  EXPECT_EQ(done.output, std::string(1 << 20, '\0'));
}

TEST(Run, ChildIgnoringInputCostsNoSigpipe) {
  // Default disposition here: a SIGPIPE reaching this process would end it.
  ::signal(SIGPIPE, SIG_DFL);
  const std::string data(4 << 20, 'x');
  for (const char* program : {"/bin/true", "/bin/false"}) {
    SCOPED_TRACE(program);
    // true and false exit without reading their input, so writing 4 MiB meets a closed pipe, and
    // Run must finish without a SIGPIPE ending this process.
    Completed done = MustRun(program, {}, {WithStdin(data)});
    EXPECT_TRUE(done.exited());
    EXPECT_EQ(done.exit_code, std::string(program) == "/bin/true" ? 0 : 1);
  }
  // Nor is one left pending for later.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  EXPECT_EQ(sigismember(&blocked, SIGPIPE), 0) << "the caller's mask is restored";
}

TEST(Run, StdoutAndStderrAreCombinedInOrder) {
  // The merged output keeps the order in which the shell wrote to the two streams.
  Completed done = MustRun("/bin/sh", {"-c", "echo out1; echo err1 >&2; echo out2; echo err2 >&2"});
  EXPECT_EQ(done.output, "out1\nerr1\nout2\nerr2\n");
}

TEST(Run, SeparateStderrKeepsStdoutClean) {
  // Enough on both pipes to fill either one while the other is read.
  const std::string script =
      "echo out1; echo err1 >&2; head -c 200000 /dev/zero | tr '\\0' e >&2; echo out2";
  Completed done = MustRun("/bin/sh", {"-c", script}, {WithSeparateStderr()});
  EXPECT_EQ(done.output, "out1\nout2\n");
  // err1 and its line feed are 5 bytes, followed by the 200000 e's from tr.
  EXPECT_EQ(done.error_output.size(), 5u + 200000u);
  EXPECT_TRUE(done.error_output.starts_with("err1\neee"));

  // With stderr separate, RunChecked puts the trimmed stderr text in the error and falls back to
  // stdout when stderr is empty.
  auto failed = RunChecked("/bin/sh", {"-c", "echo data; echo why >&2; exit 2"},
                           {WithSeparateStderr()});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "/bin/sh: exit status 2: why");
  auto quiet = RunChecked("/bin/sh", {"-c", "echo data; exit 2"}, {WithSeparateStderr()});
  ASSERT_FALSE(quiet.has_value());
  EXPECT_EQ(quiet.error().text(), "/bin/sh: exit status 2: data");
}

TEST(Run, StartErrors) {
  struct Case {
    const char* label;
    std::string path;
    std::vector<Option> options;
    std::string text;
    int code;
  };
  // Paths that are not absolute are refused before spawning, with code 0; spawn failures carry the
  // errno and, with WithDir, name the directory.
  const Case cases[] = {
      {"relative path", "bin/true", {}, "run bin/true: program path is not absolute", 0},
      {"bare name", "true", {}, "run true: program path is not absolute", 0},
      {"empty path", "", {}, "run : program path is not absolute", 0},
      {"missing program", "/nonexistent/prog", {},
       "posix_spawn /nonexistent/prog: no such file or directory", ENOENT},
      {"not executable", "/etc/passwd", {}, "posix_spawn /etc/passwd: permission denied",
       EACCES},
      {"missing working directory", "/bin/true", {WithDir("/nonexistent")},
       "posix_spawn /bin/true (dir /nonexistent): no such file or directory", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = process::Run(c.path, {}, c.options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(r.error().code(), c.code);
  }
}

TEST(Run, EnvironmentIsFixedUnlessGiven) {
  struct Case {
    const char* label;
    std::vector<Option> options;
    std::string want;
  };
  ::setenv("VSK_TEST_LEAK", "1", 1);
  // VSK_TEST_LEAK is set in this process but never reaches the child. The default is only PATH and
  // LANG=C, WithEnv entries follow PATH in the order given, replacing LANG's default, and
  // WithEnvironment supplies the whole list, empty included.
  const Case cases[] = {
      {"default", {}, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C\n"},
      {"extra and replaced entries",
       {WithEnv("VSK_RM_SYNC_EVERY", "5"), WithEnv("LANG", "C.UTF-8")},
       "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nVSK_RM_SYNC_EVERY=5\nLANG=C.UTF-8\n"},
      {"whole environment", {WithEnvironment({"A=1", "B=x=y"})}, "A=1\nB=x=y\n"},
      {"empty environment", {WithEnvironment({})}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(MustRun("/usr/bin/env", {}, c.options).output, c.want);
  }
}

TEST(Run, WorkingDirectory) {
  EXPECT_EQ(MustRun("/bin/pwd", {}, {WithDir("/proc")}).output, "/proc\n");
  // Without WithDir the child runs in this process's working directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(MustRun("/bin/pwd", {}).output, std::string(cwd) + "\n");
}

TEST(Run, StartedCallbackGetsTheRunningChild) {
  std::vector<pid_t> started;
  // The child waits for its input, which is written only after the callback:
  // it is still running while the callback looks at it.
  Completed done = MustRun("/bin/sh", {"-c", "read line; echo $$ $line"},
                           {WithStdin("go\n"), WithStarted([&](pid_t pid) {
                              started.push_back(pid);
                              EXPECT_EQ(::kill(pid, 0), 0) << "already reaped";
                            })});
  ASSERT_EQ(started.size(), 1u);
  // sh -c prints its own pid through $$, which must equal the pid handed to the callback.
  EXPECT_EQ(done.output, fmt::format("{} go\n", started[0]));
  EXPECT_TRUE(done.success());
}

TEST(Run, ChildGetsOnlyStandardDescriptors) {
  // One descriptor without close-on-exec, as a careless library might leave.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // Descriptor 100 has no close-on-exec flag, so only Run closing it keeps it out of the child;
  // cloexec covers the ordinary case.
  ASSERT_EQ(::dup2(leaky, 100), 100);
  ::close(leaky);
  int cloexec = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(cloexec, 0);

  for (bool with_stdin : {false, true}) {
    SCOPED_TRACE(with_stdin ? "with input" : "without input");
    std::vector<Option> options;
    if (with_stdin) options.push_back(WithStdin("input"));
    // The check runs with and without input, because stdin is then a pipe or /dev/null.
    Completed done = MustRun("/bin/ls", {"/proc/self/fd"}, options);
    std::set<std::string> fds;
    std::istringstream lines(done.output);
    for (std::string line; std::getline(lines, line);) fds.insert(line);
    // ls itself holds the directory it lists open as 3.
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"})) << done.output;
  }
  ::close(100);
  ::close(cloexec);
}

TEST(Run, ChildSignalStateIsDefault) {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  // The parent now ignores SIGPIPE and SIGHUP and blocks SIGUSR1 and SIGTERM in this thread, so
  // inherited state would show as nonzero masks in the child.
  pthread_sigmask(SIG_BLOCK, &block, nullptr);

  Completed done = MustRun("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  unsigned long long blocked = 0, ignored = 0;
  // The status file lists SigBlk directly before SigIgn, and grep keeps that order, so one sscanf
  // reads both hexadecimal masks.
  ASSERT_EQ(std::sscanf(done.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored),
            2)
      << done.output;
  EXPECT_EQ(blocked, 0u);
  // glibc 2.36 posix_spawn sets its two internal signals (32 and 33) to
  // ignored in every child and no sigset can name them (observed: SigIgn
  // 0000000180000000 even for a bare posix_spawn). glibc programs reinstall
  // their handlers when they need them; every real signal must be default.
  constexpr unsigned long long kGlibcInternal = (1ull << 31) | (1ull << 32);
  EXPECT_EQ(ignored & ~kGlibcInternal, 0u) << done.output;

  // The check above means something only if the parent's state differs.
  done = MustRun("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/" + std::to_string(::gettid()) +
                                                           "/status"});
  // The second grep reads this thread's own status under /proc/<tid>, since the blocked mask set
  // above belongs to this thread.
  EXPECT_THAT(done.output, Not(HasSubstr("SigIgn:\t0000000000000000")));
  EXPECT_THAT(done.output, Not(HasSubstr("SigBlk:\t0000000000000000")));
}

TEST(RunChecked, FailureTextHoldsProgramStatusAndOutput) {
  struct Case {
    const char* label;
    std::string path;
    std::vector<std::string> args;
    bool ok;
    std::string text;  // output on success, error text otherwise
    int code;
  };
  // Output in the error is stripped of surrounding whitespace, so "  boom\n\n" becomes boom; a
  // signal death has code 0, and a start error is returned unchanged.
  const Case cases[] = {
      {"success returns output", "/bin/sh", {"-c", "echo hi; echo there >&2"}, true,
       "hi\nthere\n", 0},
      {"exit status with trimmed output", "/bin/sh", {"-c", "printf '  boom\\n\\n' >&2; exit 3"},
       false, "/bin/sh: exit status 3: boom", 3},
      {"exit status without output", "/bin/false", {}, false, "/bin/false: exit status 1", 1},
      {"signal", "/bin/sh", {"-c", "echo dying; kill -9 $$"}, false,
       "/bin/sh: signal: killed: dying", 0},
      {"start error passes through", "/nonexistent", {}, false,
       "posix_spawn /nonexistent: no such file or directory", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = RunChecked(c.path, c.args);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().text());
    if (c.ok) {
      EXPECT_EQ(*r, c.text);
    } else {
      EXPECT_EQ(r.error().text(), c.text);
      EXPECT_EQ(r.error().code(), c.code);
    }
  }
}

TEST(Run, InputAndOutputAreNeverLogged) {
  // Trace level is set so that the debug-level entry for the run is printed, and any log line
  // carrying the input or output would land in the captured stderr.
  log::SetLevel(log::Level::Trace);
  ::testing::internal::CaptureStderr();
  Completed done = MustRun("/bin/cat", {}, {WithStdin("s3cret-passphrase")});
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(done.output, "s3cret-passphrase");
  EXPECT_THAT(logged, HasSubstr("/bin/cat")) << "the run itself is logged at debug level";
  EXPECT_THAT(logged, Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace vsk::process
