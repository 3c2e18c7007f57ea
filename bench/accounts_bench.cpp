// Cost of the account commands as the account files grow: 100, 1000 and
// 10000 appliance users in the passwd, shadow and group files of a
// disposable sandbox (tests/sandbox). bench/accounts_bench.sh runs it and
// prints the summary table.
//
// The population only grows, so the benchmarks are registered by user
// count, smallest first, and each first appends the users its count lacks,
// as plain lines (useradd would take minutes for 10000). What one call
// runs, read from the code path:
//
//   AddUser     yescrypt of the password, then useradd (the accounts lock
//               held while it runs); the account is deleted again outside
//               the timing, so the count stays put.
//   Passwd      yescrypt, then usermod -p on one user.
//   DeleteUser  a lookup through the C library, then userdel; the account
//               is added again (locked, no hash) outside the timing.
//   Backup      the managed users of the files read into a Config.
//   Restore     that Config written back over the four files.
// Yescrypt on its own is the hashing share of AddUser and Passwd.
//
// Run it as root: it enters the sandbox before anything else, and every
// file it writes vanishes with the process.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/backup.h"
#include "accounts/commands.h"
#include "accounts/yescrypt.h"
#include "bench/sandboxed_main.h"
#include "tests/sandbox/sandbox.h"

namespace {

namespace accounts = vsk::accounts;

constexpr char kPassword[] = "correct horse battery";
// The benchmark's own users sit above the appended ones.
constexpr int kFirstUid = 20000;

[[noreturn]] void Die(std::string_view what) {
  std::fprintf(stderr, "accounts_bench: %.*s\n", static_cast<int>(what.size()), what.data());
  vsk::sandbox::EndOthers();
  std::_Exit(1);
}

void Must(const vsk::Result<>& done, std::string_view what) {
  if (!done) Die(fmt::format("{}: {}", what, done.error()));
}

void Append(const std::string& path, const std::string& text) {
  vsk::sandbox::Require();
  std::ofstream out(path, std::ios::app);
  out << text;
  if (!out.flush()) Die("append to " + path);
}

// The appliance users in the files. Only ever grows.
struct Population {
  // A real hash for every shadow line: one computed, shared by all.
  std::string hash;
  int users = 0;
  std::map<int, double> grow_seconds;

  void Setup() {
    for (auto [group, gid] :
         std::vector<std::pair<std::string, std::string>>{{"talvo-drive", "988"},
                                                          {"talvo-drive-no-samba", "985"},
                                                          {"talvo-drive-no-policy", "986"},
                                                          {"talvo-drive-samba-admin", "987"}})
      Must(accounts::AddGroup(group, {accounts::WithGroup(gid)}), "add group " + group);
    auto made = accounts::Yescrypt(kPassword);
    if (!made) Die(fmt::format("yescrypt: {}", made.error()));
    hash = *made;
    Must(accounts::AddUser(
             "bench-pw", {accounts::WithUid(std::to_string(kFirstUid)), accounts::WithGroup("988"),
                          accounts::WithPassword(kPassword), accounts::WithHome("/home/bench-pw")}),
         "add bench-pw");
  }

  // Appends users until there are n: passwd and shadow lines, and every
  // fourth user a member of the no-Samba group in group and gshadow, as a
  // restore leaves them.
  void GrowTo(int n) {
    if (users >= n) return;
    const auto start = std::chrono::steady_clock::now();
    std::string passwd, shadow;
    for (; users < n; ++users) {
      const std::string name = fmt::format("user{:05}", users);
      passwd += fmt::format("{0}:x:{1}:988::/home/{0}:/usr/sbin/nologin\n", name, 1000 + users);
      shadow += fmt::format("{}:{}:20000:0:99999:7:::\n", name, hash);
      if (users % 4 == 0) no_samba.push_back(name);
    }
    Append("/etc/passwd", passwd);
    Append("/etc/shadow", shadow);
    SetMembers("/etc/group");
    SetMembers("/etc/gshadow");
    grow_seconds[n] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  std::vector<std::string> no_samba;

  // The no-Samba line of a group file with no_samba as its members (the
  // fourth field in group and gshadow alike).
  void SetMembers(const std::string& path) {
    vsk::sandbox::Require();
    std::ifstream in(path);
    std::string text, line;
    const std::string prefix = "talvo-drive-no-samba:";
    while (std::getline(in, line)) {
      if (line.starts_with(prefix)) {
        const size_t third = line.find(':', line.find(':', prefix.size()) + 1);
        line = fmt::format("{}:{}", line.substr(0, third), fmt::join(no_samba, ","));
      }
      text += line + "\n";
    }
    in.close();
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out.flush()) Die("rewrite " + path);
  }
};

Population* population = nullptr;

void Grow(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  population->GrowTo(n);
  state.counters["users"] = n;
  if (auto it = population->grow_seconds.find(n); it != population->grow_seconds.end())
    state.counters["grow_s"] = it->second;
}

bool Check(benchmark::State& state, const vsk::Result<>& done) {
  if (done) return true;
  state.SkipWithError(fmt::format("{}", done.error()).c_str());
  return false;
}

std::vector<accounts::Option> NewUserOptions(const std::string& name) {
  return {accounts::WithGroup("988"), accounts::WithGroups({"talvo-drive-no-samba"}),
          accounts::WithPassword(kPassword), accounts::WithHome("/home/" + name)};
}

void BM_AddUser(benchmark::State& state) {
  Grow(state);
  for (auto _ : state) {
    if (!Check(state, accounts::AddUser("bench-new", NewUserOptions("bench-new")))) break;
    state.PauseTiming();
    const bool gone = Check(state, accounts::DeleteUser("bench-new"));
    state.ResumeTiming();
    if (!gone) break;
  }
}

void BM_Passwd(benchmark::State& state) {
  Grow(state);
  for (auto _ : state)
    if (!Check(state, accounts::Passwd("bench-pw", kPassword))) break;
}

void BM_DeleteUser(benchmark::State& state) {
  Grow(state);
  for (auto _ : state) {
    state.PauseTiming();
    const bool added = Check(
        state,
        accounts::AddUser("bench-del", {accounts::WithGroup("988"), accounts::WithPasswordUnset(),
                                        accounts::WithHome("/home/bench-del")}));
    state.ResumeTiming();
    if (!added || !Check(state, accounts::DeleteUser("bench-del"))) break;
  }
}

void BM_Backup(benchmark::State& state) {
  Grow(state);
  size_t users = 0;
  for (auto _ : state) {
    auto config = accounts::CreateBackup();
    if (!config) {
      state.SkipWithError(fmt::format("{}", config.error()).c_str());
      break;
    }
    users = static_cast<size_t>(config->linux_config().linux_user_size());
  }
  state.counters["backup_users"] = static_cast<double>(users);
}

void BM_Restore(benchmark::State& state) {
  Grow(state);
  auto config = accounts::CreateBackup();
  if (!config) {
    state.SkipWithError(fmt::format("{}", config.error()).c_str());
    return;
  }
  // Restoring what the files hold leaves them as they are after the first
  // round, so every round writes the same.
  for (auto _ : state)
    if (!Check(state, accounts::Restore(*config))) break;
}

void BM_Yescrypt(benchmark::State& state) {
  for (auto _ : state) {
    auto hash = accounts::Yescrypt(kPassword);
    if (!hash) {
      state.SkipWithError(fmt::format("{}", hash.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(hash->data());
  }
}

// Process-bound calls: wall time is the measure (the children's CPU time is
// not the parent's).
void Register() {
  benchmark::RegisterBenchmark("Yescrypt", BM_Yescrypt)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->MinTime(1.0);
  for (int n : {100, 1000, 10000}) {
    for (auto [name, fn] : std::vector<std::pair<const char*, void (*)(benchmark::State&)>>{
             {"AddUser", BM_AddUser},
             {"Passwd", BM_Passwd},
             {"DeleteUser", BM_DeleteUser},
             {"Backup", BM_Backup},
             {"Restore", BM_Restore}})
      benchmark::RegisterBenchmark(name, fn)
          ->Arg(n)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(1.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  return vsk::bench::SandboxedMain(argc, argv, population);
}
