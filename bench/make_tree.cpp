// bench_make_tree: builds one of the trees bench/rm_bench.sh removes.
//
//   bench_make_tree flat|wide|deep DEST
//
// DEST must not exist. Every shape has 200000 entries below DEST, all
// files empty (removal cost is metadata):
//   flat  200000 files in DEST
//   wide  400 directories in DEST, each with 499 files
//   deep  100 chains of 200 nested directories in DEST, each directory
//         with 9 files
// The deep chains are deeper than the directories `vsk rm` keeps open, so
// they also exercise the reopening of ancestors on the way back up.
// Descriptor-relative calls throughout, as a shell loop would take minutes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int kEntries = 200000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_make_tree: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

int OpenDir(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Die(std::string("open ") + name);
  return fd;
}

int MakeDir(int dirfd, const std::string& name) {
  if (::mkdirat(dirfd, name.c_str(), 0755) != 0) Die("mkdir " + name);
  return OpenDir(dirfd, name.c_str());
}

void Files(int dirfd, int count, std::string_view prefix) {
  for (int i = 0; i < count; ++i) {
    std::string name = std::string(prefix) + std::to_string(i);
    int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) Die("create " + name);
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: bench_make_tree flat|wide|deep DEST\n", stderr);
    return 2;
  }
  const std::string_view shape = argv[1];
  const std::string dest = argv[2];
  if (::mkdir(dest.c_str(), 0755) != 0) Die("mkdir " + dest);
  const int top = OpenDir(AT_FDCWD, dest.c_str());
  if (shape == "flat") {
    Files(top, kEntries, "file");
  } else if (shape == "wide") {
    for (int d = 0; d < 400; ++d) {
      int fd = MakeDir(top, "dir" + std::to_string(d));
      Files(fd, kEntries / 400 - 1, "file");
      ::close(fd);
    }
  } else if (shape == "deep") {
    for (int c = 0; c < 100; ++c) {
      int fd = MakeDir(top, "chain" + std::to_string(c));
      for (int level = 0;; ++level) {
        Files(fd, kEntries / 100 / 200 - 1, "file");
        if (level == 199) break;
        int next = MakeDir(fd, "d");
        ::close(fd);
        fd = next;
      }
      ::close(fd);
    }
  } else {
    std::fprintf(stderr, "bench_make_tree: unknown shape %s\n", argv[1]);
    return 2;
  }
  ::close(top);
  return 0;
}
