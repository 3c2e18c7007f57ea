// main() of every integration test binary: enters a fresh sandbox before
// anything can start a thread, then runs the test cases in it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "tests/sandbox/sandbox.h"

namespace {

// Listing (gtest_discover_tests does it at build time) and help run no test:
// they need neither root nor a sandbox.
bool RunsNoTest(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--gtest_list_tests" || arg == "--help" || arg == "-h" || arg == "-?" ||
        arg == "/?")
      return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const bool sandboxed = !RunsNoTest(argc, argv);
  if (sandboxed) {
    if (::geteuid() != 0) {
      std::fprintf(stderr,
                   "%s: integration tests run as root, inside a disposable sandbox (private "
                   "mount and network namespaces, loop devices); run them as root\n",
                   argv[0]);
      return 1;
    }
    vsk::sandbox::Enter();
  }
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  // A process a test left behind would keep the sandbox's mounts and loop
  // devices alive after we exit.
  if (sandboxed) vsk::sandbox::EndOthers();
  return status;
}
