// Test-side control of the fake /bin/systemctl (tests/sandbox/fakes/systemctl):
// set a unit's state, make verbs fail or warn, add raw lines to "show", and
// read back the calls it got. Only for use inside the sandbox; every writer
// checks that first.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/sandbox/sandbox.h"

namespace vsk::sandbox::fake_systemctl {

inline std::string StateDir() { return std::string(kFakeState) + "/systemctl"; }

namespace detail {

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "fake systemctl: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

inline void MkdirAll(const std::string& path) {
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) Die("mkdir " + prefix);
  }
}

inline void WriteFile(const std::string& dir, const std::string& name, const std::string& content) {
  Require();
  MkdirAll(dir);
  std::ofstream out(dir + "/" + name, std::ios::trunc);
  out << content;
  if (!out.flush()) Die("write " + dir + "/" + name);
}

}  // namespace detail

// Sets keys of the unit file units/<unit> (unit: the canonical name, e.g.
// "smbd.service"), keeping the other keys. A unit that does not exist yet is
// created; the fake gives it Names=<unit> unless "Names" is set here.
inline void SetProperties(const std::string& unit,
                          const std::vector<std::pair<std::string, std::string>>& keys) {
  const std::string dir = StateDir() + "/units";
  std::vector<std::pair<std::string, std::string>> lines;
  {
    std::ifstream in(dir + "/" + unit);
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) lines.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  for (const auto& [key, value] : keys) {
    bool found = false;
    for (auto& line : lines) {
      if (line.first == key) {
        line.second = value;
        found = true;
      }
    }
    if (!found) lines.emplace_back(key, value);
  }
  std::string content;
  for (const auto& [key, value] : lines) content += key + "=" + value + "\n";
  detail::WriteFile(dir, unit, content);
}

// The common case: run state, enablement and (if not empty) the Names list,
// as the service manager's words ("active", "enabled", "a.service b.service").
inline void SetUnit(const std::string& unit, const std::string& active_state,
                    const std::string& unit_file_state, const std::string& names = "") {
  std::vector<std::pair<std::string, std::string>> keys = {{"ActiveState", active_state},
                                                           {"UnitFileState", unit_file_state}};
  if (!names.empty()) keys.emplace_back("Names", names);
  SetProperties(unit, keys);
}

// The value of key in the unit file, "" when absent. Reads the fake's state
// directly; it does not call the fake.
inline std::string GetProperty(const std::string& unit, const std::string& key) {
  std::ifstream in(StateDir() + "/units/" + unit);
  std::string value;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + "=")) value = line.substr(key.size() + 1);
  return value;
}

// Makes verb fail with exit_status for unit (given, mangled or canonical
// name), or for every unit with "ALL".
inline void Fail(const std::string& verb, const std::string& unit, int exit_status = 1) {
  detail::WriteFile(StateDir() + "/fail/" + verb, unit, std::to_string(exit_status));
}

// Makes verb print text on standard error for unit (or "ALL") and go on.
inline void Warn(const std::string& verb, const std::string& unit, const std::string& text) {
  detail::WriteFile(StateDir() + "/warn/" + verb, unit, text);
}

// Adds raw text to the end of "show" output for unit (given or canonical).
inline void AppendToShow(const std::string& unit, const std::string& text) {
  detail::WriteFile(StateDir() + "/show-append", unit, text);
}

// The calls the fake got, arguments after the program name.
inline std::vector<std::vector<std::string>> Calls() { return FakeCalls("systemctl"); }

}  // namespace vsk::sandbox::fake_systemctl
