/*
 * Checks the version type against tables of cases. Parse turns text into a Version or an error,
 * String and fmt formatting print it back, Core cuts it to three numeric parts, and the three-way
 * comparison orders two parsed versions. The rejection cases pin the exact error text, which
 * quotes the input. Ordering cases parse through V, so a bad parse is reported without stopping
 * the loop, and every pair is checked in both directions and against ==.
 */
#include "base/semver.h"

#include <compare>
#include <string>

#include <gtest/gtest.h>

namespace vsk::semver {
namespace {

// Parses text for the ordering table. On failure the test is marked failed, but a default Version
// is still returned so the loop keeps comparing, which can add a second, derived mismatch.
Version V(std::string_view text) {
  auto v = Version::Parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error();
  return v.value_or(Version());
}

TEST(Version, ParsesAndPrintsTextForm) {
  struct Case {
    std::string text, printed, core;
  };
  const Case cases[] = {
      {"2.23.0", "2.23.0", "2.23.0"},
      {"v2.23.0", "2.23.0", "2.23.0"},
      {"2", "2", "2.0.0"},
      {"2.9", "2.9", "2.9.0"},
      {"1.2.3.4", "1.2.3.4", "1.2.3"},
      {"007.08.9", "7.8.9", "7.8.9"},
      {"2.23.0-rc1", "2.23.0-rc1", "2.23.0"},
      {"2.23.0-rc.1+build.7", "2.23.0-rc.1+build.7", "2.23.0"},
      {"2.23.0+b-7", "2.23.0+b-7", "2.23.0"},
      {"2.23.0-1-x", "2.23.0-1-x", "2.23.0"},  // a Debian revision reads as pre-release
      {"0", "0", "0.0.0"},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Version::Parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->String(), c.printed);
    EXPECT_EQ(v->Core().String(), c.core);
    // fmt formatting must print exactly what String prints.
    EXPECT_EQ(fmt::format("{}", *v), c.printed);
  }
  // A default-constructed Version prints as three zeros.
  EXPECT_EQ(Version().String(), "0.0.0");
}

TEST(Version, RejectsMalformedText) {
  // Each input must fail as a whole. It may have no surrounding whitespace or trailing newline, no
  // empty numeric or pre-release part, no uppercase V, no underscore, only one build marker, and
  // no number above the 64-bit limit.
  const std::string cases[] = {
      "",
      "v",
      "V1.2.3",
      "vv1",
      ".1",
      "1.",
      "1..2",
      "+1.2",
      "-1.2",
      "1.-2",
      "1.+2",
      "1.2a",
      "1.2.3-",
      "1.2.3+",
      "1.2.3-rc..1",
      "1.2.3-rc.",
      "1.2.3-r_c",
      "1.2.3+a+b",
      " 1.2.3",
      "1.2.3\n",
      "1.2.3 ",
      "18446744073709551616",  // one above 2^64-1
      "99999999999999999999999",
      "1.2.3-rc1\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto v = Version::Parse(text);
    // gtest builds the streamed message only when the assertion fails, that is when v holds a
    // value, so v-> is never reached on an error.
    ASSERT_FALSE(v.has_value()) << v->String();
    // The input is quoted with fmt's {:?} escaping, so a trailing newline appears escaped in the
    // message.
    EXPECT_EQ(v.error().text(), fmt::format("malformed version {:?}", text));
  }
}

TEST(Version, Ordering) {
  using std::strong_ordering;
  struct Case {
    std::string a, b;
    strong_ordering want;
  };
  // Trailing zero parts do not count, but a nonzero fourth part does. A pre-release sorts below
  // its release yet above the previous release. Numeric identifiers compare by value, ignoring
  // leading zeros.
  const Case cases[] = {
      {"2.9.7", "2.9.7", strong_ordering::equal},
      {"v2.9.7", "2.9.7", strong_ordering::equal},
      {"2.9", "2.9.0", strong_ordering::equal},
      {"2", "2.0.0.0", strong_ordering::equal},
      {"2.9.7", "2.9.8", strong_ordering::less},
      {"2.9.10", "2.9.9", strong_ordering::greater},  // numeric, not textual
      {"2.14.999", "2.15", strong_ordering::less},
      {"1.2.3.1", "1.2.3", strong_ordering::greater},
      {"1.2.3+a", "1.2.3+b", strong_ordering::equal},  // build ignored
      {"1.2.3+a", "1.2.3", strong_ordering::equal},
      {"2.23.0-rc1", "2.23.0", strong_ordering::less},
      {"2.23.0-rc1", "2.22.9", strong_ordering::greater},
      {"0.0.0-x", "0.0.0", strong_ordering::less},
      {"1.0.0-alpha", "1.0.0-alpha.1", strong_ordering::less},  // shorter set first
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", strong_ordering::less},  // numeric < alphanumeric
      {"1.0.0-alpha.beta", "1.0.0-beta", strong_ordering::less},
      {"1.0.0-beta.2", "1.0.0-beta.11", strong_ordering::less},  // numerically
      {"1.0.0-beta.11", "1.0.0-rc.1", strong_ordering::less},
      {"1.0.0-rc.01", "1.0.0-rc.1", strong_ordering::equal},
      {"1.0.0-rc.99999999999999999999999", "1.0.0-rc.100000000000000000000000",
       strong_ordering::less},  // beyond 64 bits
      {"1.0.0-RC", "1.0.0-rc", strong_ordering::less},  // by bytes
      {"1.0.0-a-b", "1.0.0-a", strong_ordering::greater},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    Version a = V(c.a);
    Version b = V(c.b);
    EXPECT_EQ(a <=> b, c.want);
    // Reversing the operands must reverse the result: 0 <=> x turns less into greater and keeps
    // equal.
    EXPECT_EQ(b <=> a, 0 <=> (a <=> b));
    // == must agree with <=>, so it too ignores build metadata and leading zeros in pre-release
    // numbers.
    EXPECT_EQ(a == b, c.want == 0);
  }
}

}  // namespace
}  // namespace vsk::semver
