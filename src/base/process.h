// The one way this program runs another program.
//
// Run starts the program at an absolute path with an argument vector (never
// through a shell), feeds it the given bytes on standard input (or /dev/null),
// collects its standard output and standard error together in one buffer, in
// the order it wrote them (or, with WithSeparateStderr, in two buffers), and
// waits for it.
//
// The child gets:
//   - a fixed minimal environment unless the caller passes one;
//   - an empty signal mask and default dispositions for every signal (the
//     daemon ignores SIGPIPE; tools must not inherit that);
//   - descriptors 0, 1 and 2 only.
// A child that exits before reading all of its input never brings SIGPIPE to
// the caller.
//
// Secrets go on standard input only. Input bytes are never logged; the
// argument vector is logged at debug level, less the arguments marked with
// WithMaskedArg (a password hash where a tool takes only that).
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vsk::process {

// Used when the caller names no environment.
inline const std::vector<std::string> kDefaultEnvironment = {
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
    "LANG=C",
};

struct Options {
  std::optional<std::string> stdin_data;
  // Replaces kDefaultEnvironment when set.
  std::optional<std::vector<std::string>> environment;
  // "KEY=value" entries laid over the environment; a key already there is
  // replaced.
  std::vector<std::string> extra_env;
  // Working directory of the child; empty keeps the caller's.
  std::string dir;
  // argv[0]; empty means the program's path.
  std::string argv0;
  // Standard error goes to Completed::error_output instead of being mixed
  // into output.
  bool separate_stderr = false;
  // Indexes into the arguments (0 is the first after the program) that the
  // debug log line shows as "***".
  std::vector<size_t> masked_args;
  // Called with the child's pid once it is started, before its output is
  // read or it is waited for.
  std::function<void(pid_t)> on_start;
};
using Option = std::function<void(Options&)>;

Option WithStdin(std::string data);
Option WithEnvironment(std::vector<std::string> entries);
Option WithEnv(std::string key, std::string value);
Option WithDir(std::string dir);
Option WithArgv0(std::string argv0);
// For callers that parse standard output: a warning the tool prints on
// standard error must not land between the lines they parse.
Option WithSeparateStderr();
// Keeps args[index] out of the log line: a tool that takes a password hash
// only as an argument still must not have it land in a log file.
Option WithMaskedArg(size_t index);
// For callers that act on the running child (placing it in a cgroup): the
// callback runs in the calling thread right after the start. It must not
// wait for the child: nothing drains the child's output meanwhile. The pid
// stays valid (the child is not reaped) until the callback returns. An
// exception from it kills and reaps the child.
Option WithStarted(std::function<void(pid_t)> on_start);

// How a program that ran ended.
struct Completed {
  // Standard output and standard error, interleaved as written; standard
  // output alone with WithSeparateStderr.
  std::string output;
  // Standard error, with WithSeparateStderr only.
  std::string error_output;
  // Meaningful only when exited().
  int exit_code = -1;
  // The terminating signal when killed, else 0.
  int signal = 0;
  bool core_dumped = false;

  bool exited() const { return signal == 0; }
  bool success() const { return exited() && exit_code == 0; }
  // "exit status 3", "signal: killed", "signal: aborted (core dumped)".
  std::string status() const;
};

// An error means the program could not be started or waited for (relative
// path, missing program, missing working directory, no descriptors left);
// otherwise the program ran, whatever its exit.
[[nodiscard]] Result<Completed> Run(const std::string& path, const std::vector<std::string>& args,
                                    const std::vector<Option>& options = {});

// As Run, but a non-zero exit or a signal is an error too:
// "<path>: exit status 3: <output, trimmed>" with code() the exit status
// ("<path>: signal: killed: ..." with code() 0 for a signal death). With
// WithSeparateStderr the error text holds standard error, or standard output
// when standard error is empty.
// Returns the output on success.
[[nodiscard]] Result<std::string> RunChecked(const std::string& path,
                                             const std::vector<std::string>& args,
                                             const std::vector<Option>& options = {});

}  // namespace vsk::process
