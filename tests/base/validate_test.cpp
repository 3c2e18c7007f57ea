#include "base/validate.h"

#include <gtest/gtest.h>

namespace vsk {
namespace {

TEST(ValidatePath, OnlyAbsoluteCleanPaths) {
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"/", true},
      {"/volume1/.srv/.talvo-drive", true},
      {"/srv/.talvo-drive/homes/alice", true},
      {"/a/..b/c.", true},
      {"", false},
      {"volume1/.srv", false},
      {"/volume1/", false},
      {"/volume1//.srv", false},
      {"/volume1/./.srv", false},
      {"/volume1/../etc", false},
      {"/volume1/..", false},
      {"/volume1/a\nb", false},
      {std::string("/volume1/a\0b", 12), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(validate::Path(c.path).has_value(), c.ok);
  }
  EXPECT_EQ(validate::Path("/x/../y").error().text(), "invalid path \"/x/../y\": not clean");
}

}  // namespace
}  // namespace vsk
