/*
 * Tests the input checks applied to paths and names. validate::Path accepts only absolute paths
 * with no empty, "." or ".." component, no trailing slash (except "/" alone), and no newline or
 * NUL. validate::IsUserName matches a lowercase name of at most 32 characters that starts with a
 * letter or underscore. validate::PathElement accepts one name that cannot leave its directory or
 * start with a dash.
 */
#include "base/validate.h"

#include <gtest/gtest.h>

namespace vsk {
namespace {

TEST(ValidatePath, OnlyAbsoluteCleanPaths) {
  struct Case {
    std::string path;
    bool ok;
  };
  // Components that merely start or end with dots, such as "..b" and "c.", pass; only a component
  // that is exactly "." or ".." fails. The NUL case needs an explicit length, since a C string
  // would stop at the NUL.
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
  // A rejected path's error names the path and the reason.
  EXPECT_EQ(validate::Path("/x/../y").error().text(), "invalid path \"/x/../y\": not clean");
}

TEST(ValidateUserName, ThePattern) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"alice", true},       {"_svc", true},          {"talvo-drive", true},
      {"a1_-", true},        {std::string(32, 'a'), true},
      {"", false},           {std::string(33, 'a'), false}, {"Alice", false},
      {"1alice", false},     {"-rf", false},          {"al ice", false},
      {"alice:x", false},    {"alice\n", false},       {"élise", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate::IsUserName(c.name), c.ok);
  }
}

TEST(ValidatePathElement, OneNameThatStaysInItsDirectory) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"daily-1", true},      {"0b7e-uuid", true},  {".hidden", true}, {"a-", true},
      {"", false},            {".", false},         {"..", false},     {"a/b", false},
      {"../x", false},        {"-rf", false},       {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate::PathElement(c.name).has_value(), c.ok);
  }
  EXPECT_EQ(validate::PathElement("..").error().text(), "invalid name \"..\"");
}

}  // namespace
}  // namespace vsk
