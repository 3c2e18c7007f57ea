/*
 * Exercises the error type and its Result helpers. Wrapping builds a chain whose text reads
 * outermost first, while code(), Is and HasCode search the whole chain. Sentinels match by object
 * identity rather than by text. The TRY and TRY_CTX cases count evaluations to show that the first
 * failure returns at once, optionally wrapped in context, and that later steps never run.
 */
#include "base/error.h"

#include <cerrno>
#include <memory>

#include <gtest/gtest.h>

namespace vsk {
namespace {

inline const Sentinel kNotFound{"not found"};
inline const Sentinel kOther{"not found"};  // same text, different identity

TEST(Error, WrapChainReadsOutermostFirstAndKeepsCause) {
  // code() answers the errno found inside the chain, ENOENT here, while own_code() of the
  // outermost wrapper is 0 because only the innermost error carries a code.
  Error err = Error::from_errno("open /etc/x", ENOENT).wrap("read smb.conf").wrap("add user [alice]");
  EXPECT_EQ(err.text(), "add user [alice]: read smb.conf: open /etc/x: no such file or directory");
  EXPECT_EQ(err.code(), ENOENT);
  EXPECT_EQ(err.own_code(), 0);
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->text(), "read smb.conf: open /etc/x: no such file or directory");
  EXPECT_EQ(fmt::format("{}", err), err.text());

  // An empty outermost message keeps its separator, as "%v: %w" of an empty
  // value does; an empty message inside the chain adds nothing.
  EXPECT_EQ(Error("invalid target").wrap("").text(), ": invalid target");
  EXPECT_EQ(Error("cause").wrap("").wrap("outer").text(), "outer: cause");
}

TEST(Error, IsAndHasCodeLookThroughWrapping) {
  Error sentinel_inside = Error(kNotFound).wrap("lookup share [x]").wrap("update");
  EXPECT_TRUE(Is(sentinel_inside, kNotFound));
  EXPECT_FALSE(Is(sentinel_inside, kOther)) << "identity is the sentinel object, not its text";

  // Wrapping with a sentinel inserts its text as a layer, so Is finds it in the middle of the
  // chain and HasCode still reaches the errno below it.
  Error sentinel_outside = Error::from_errno("stat /x", ENOENT).wrap(kNotFound).wrap("drive");
  EXPECT_EQ(sentinel_outside.text(), "drive: not found: stat /x: no such file or directory");
  EXPECT_TRUE(Is(sentinel_outside, kNotFound));
  EXPECT_TRUE(HasCode(sentinel_outside, ENOENT));
  EXPECT_FALSE(HasCode(sentinel_outside, EACCES));

  // An error built from text and a number carries that number as its own code, so code() and
  // HasCode see 3 without any errno.
  Error exit_status = Error("exit status 3", 3).wrap("btrfs");
  EXPECT_TRUE(HasCode(exit_status, 3));
  EXPECT_EQ(exit_status.code(), 3);
}

Result<int> Parse(bool ok, int value) {
  if (!ok) return fail(Error::from_errno("parse", EINVAL));
  return value;
}

// Returns a move-only value so the test shows TRY unwrapping a result that cannot be copied; fail
// formats its arguments with fmt-style placeholders.
Result<std::unique_ptr<int>> MakeOwned(bool ok) {
  if (!ok) return fail("no memory for {}", "owned");
  return std::make_unique<int>(7);
}

Result<int> Sum(bool first_ok, bool second_ok, int& evaluations) {
  auto count = [&](bool ok, int v) {
    ++evaluations;
    return Parse(ok, v);
  };
  // In the success case this is 1 + 2 + 7 = 10; a failure at either TRY returns from Sum at once,
  // so evaluations shows how far it got.
  int a = TRY(count(first_ok, 1));
  int b = TRY_CTX(count(second_ok, 2), "second value");
  std::unique_ptr<int> owned = TRY(MakeOwned(true));
  return a + b + *owned;
}

TEST(Error, TryPropagatesFirstErrorAndStops) {
  struct Case {
    const char* label;
    bool first_ok, second_ok;
    std::string want_error;  // empty: success
    int want_evaluations;
  };
  const Case cases[] = {
      {"both succeed", true, true, "", 2},
      {"first fails, second never runs", false, true, "parse: invalid argument", 1},
      {"second fails, wrapped", true, false, "second value: parse: invalid argument", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int evaluations = 0;
    auto r = Sum(c.first_ok, c.second_ok, evaluations);
    EXPECT_EQ(evaluations, c.want_evaluations);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, 10);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.want_error);
      EXPECT_EQ(r.error().code(), EINVAL);
    }
  }
}

}  // namespace
}  // namespace vsk
