// The `qgroup show` parser on real output of btrfs-progs v6.2 (captured on
// a loop btrfs in a private mount namespace) and on the older layout that
// wrote "---" for an empty list and had no Path column.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "btrfs/btrfs.h"

namespace vsk::btrfs {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// `qgroup show --raw -r -p -c --sort=-qgroupid`. The subvolume 0/257 lives
// at x/0/5 followed by "    99    99    none": a row inside a Path cell.
constexpr char kCurrentAll[] = R"(Qgroupid    Referenced    Exclusive  Max referenced Parent      Child         Path 
--------    ----------    ---------  -------------- ------      -----         ---- 
1/200          1064960      1064960            none -           0/256         <0 member qgroups>
1/100          1081344      1081344            none -           0/256,0/257   <0 member qgroups>
0/257            16384        16384            none 1/100       -             x/0/5    99    99    none
0/256          1064960      1064960        10485760 1/100,1/200 -             a
0/5              16384        16384            none -           -             <toplevel>
)";

// `qgroup show --raw --sort=-qgroupid` of the same filesystem.
constexpr char kCurrentPlain[] = R"(Qgroupid    Referenced    Exclusive   Path 
--------    ----------    ---------   ---- 
1/200          1064960      1064960   <0 member qgroups>
1/100          1081344      1081344   <0 member qgroups>
0/257            16384        16384   x/0/5    99    99    none
0/256          1064960      1064960   a
0/5              16384        16384   <toplevel>
)";

// `qgroup show --raw -r -F --sort=+qgroupid` of subvolume a.
constexpr char kCurrentForPath[] = R"(Qgroupid    Referenced    Exclusive  Max referenced   Path 
--------    ----------    ---------  --------------   ---- 
0/256          1064960      1064960        10485760   a
1/100          1081344      1081344            none   <0 member qgroups>
1/200          1064960      1064960            none   <0 member qgroups>
)";

// `qgroup show --raw -r --sort=-qgroupid` after a subvolume was made inside
// a directory named "d\n0" with the name "5    1    1    none": btrfs
// prints the path raw, so its second half starts a line of its own.
constexpr char kCurrentNewlineInPath[] = R"(Qgroupid    Referenced    Exclusive  Max referenced   Path 
--------    ----------    ---------  --------------   ---- 
1/200          1064960      1064960            none   <0 member qgroups>
1/100          1081344      1081344            none   <0 member qgroups>
0/258                0            0            none   d
0/5    1    1    none
0/257            16384        16384            none   x/0/5    99    99    none
0/256          1064960      1064960        10485760   a
0/5              16384        16384            none   <toplevel>
)";

// The older layout, with -r -p -c.
constexpr char kOlderAll[] = R"(qgroupid         rfer         excl     max_rfer     parent  child 
--------         ----         ----     --------     ------  ----- 
0/5             16384        16384         none     ---     ---  
0/257         1064960      1064960     10485760     1/100   ---  
1/100         1064960      1064960         none     ---     0/257
)";

// Folds an option list into one Options value, so each case table can write its options inline.
fs::Options Opts(std::vector<fs::Option> options) { return fs::Apply(options); }

TEST(QgroupShow, SelectsRowsCellByCell) {
  // With no level option the parser keeps only level-0 rows, as the first case shows.
  const auto all = Opts({fs::WithMaxRef(), fs::WithParent(), fs::WithChild()});
  // A row is six cells: id, referenced, exclusive, max referenced, parent and child. A column not
  // asked for stays empty. Rows are matched cell by cell, so the numbers inside 0/257's Path cell
  // never form a row of their own. Asking for a column the output lacks yields no rows, not an
  // error. Output with no header, such as the quotas-not-enabled message, parses to an empty list.
  struct Case {
    const char* label;
    const char* output;
    fs::Options options;
    std::vector<Row> want;
  } cases[] = {
      {"level 0, every column", kCurrentAll, all,
       {{"0/257", "16384", "16384", "none", "1/100", "-"},
        {"0/256", "1064960", "1064960", "10485760", "1/100,1/200", "-"},
        {"0/5", "16384", "16384", "none", "-", "-"}}},
      {"level 1, every column", kCurrentAll,
       Opts({fs::WithMaxRef(), fs::WithParent(), fs::WithChild(), fs::WithLevel(1)}),
       {{"1/200", "1064960", "1064960", "none", "-", "0/256"},
        {"1/100", "1081344", "1081344", "none", "-", "0/256,0/257"}}},
      {"any level, no extra column asked for", kCurrentPlain, Opts({fs::WithLevel(fs::kAnyLevel)}),
       {{"1/200", "1064960", "1064960", "", "", ""},
        {"1/100", "1081344", "1081344", "", "", ""},
        {"0/257", "16384", "16384", "", "", ""},
        {"0/256", "1064960", "1064960", "", "", ""},
        {"0/5", "16384", "16384", "", "", ""}}},
      // 0/257's path holds "0/5    99    99": only the real row counts.
      {"group id also named in a path", kCurrentPlain, Opts({fs::WithGroupId("0/5")}),
       {{"0/5", "16384", "16384", "", "", ""}}},
      {"group id is a whole cell", kCurrentPlain, Opts({fs::WithGroupId("0/25")}), {}},
      {"level 0 with limit (the precompiled pattern)", kCurrentForPath, Opts({fs::WithMaxRef()}),
       {{"0/256", "1064960", "1064960", "10485760", "", ""}}},
      {"limit column asked for but absent", kCurrentPlain, Opts({fs::WithMaxRef()}), {}},
      {"older layout, level 0", kOlderAll, all,
       {{"0/5", "16384", "16384", "none", "---", "---"},
        {"0/257", "1064960", "1064960", "10485760", "1/100", "---"}}},
      {"older layout, level 1", kOlderAll,
       Opts({fs::WithMaxRef(), fs::WithParent(), fs::WithChild(), fs::WithLevel(1)}),
       {{"1/100", "1064960", "1064960", "none", "---", "0/257"}}},
      {"quotas not enabled", "ERROR: can't list qgroups: quotas not enabled\n", all, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case here parses successfully, including the error message; failure is left for
    // inconsistent output.
    auto rows = ParseQgroupShow(c.output, c.options);
    ASSERT_TRUE(rows) << rows.error();
    // ElementsAreArray also checks order: rows come back in the order btrfs printed them, which
    // the sort flag decides.
    EXPECT_THAT(*rows, ElementsAreArray(c.want));
  }
}

// The path's second half starts its own line, which reads as a row for 0/5. 0/5 then appears
// twice, and the parser refuses the whole listing instead of picking one row. This holds both for
// a level-0 listing and for a filter by group id.
TEST(QgroupShow, AnIdListedTwiceFailsTheListing) {
  struct Case {
    const char* label;
    fs::Options options;
  } cases[] = {
      {"level 0", Opts({fs::WithMaxRef()})},
      {"by group id", Opts({fs::WithGroupId("0/5"), fs::WithMaxRef()})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rows = ParseQgroupShow(kCurrentNewlineInPath, c.options);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().text(), "qgroup show: qgroup 0/5 listed twice");
  }
}

// Both vectors ask for raw byte figures and put "--" before the path, so the path cannot be read
// as a flag. Each requested column, and the sync option, adds its own flag. With every flag given,
// the sort turns ascending.
TEST(QgroupShow, ArgumentVector) {
  struct Case {
    const char* label;
    fs::Options options;
    std::vector<std::string> want;
  } cases[] = {
      {"plain", {}, {"qgroup", "show", "--raw", "--sort=-qgroupid", "--", "/v/a"}},
      {"every flag",
       Opts({fs::WithWritesSynced(), fs::WithMaxRef(), fs::WithParent(), fs::WithChild(),
             fs::WithExclusivePath()}),
       {"qgroup", "show", "--raw", "--sync", "-r", "-p", "-c", "-F", "--sort=+qgroupid", "--",
        "/v/a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(QgroupShowArgs("/v/a", c.options), c.want);
  }
}

// QgroupIdFromRootid prefixes the root id with level 0 and strips exactly one trailing newline.
// With "257\n\n" the second newline stays in the id.
TEST(Rootid, OneTrailingNewlineGoes) {
  struct Case {
    const char* output;
    const char* want;
  } cases[] = {{"257\n", "0/257"}, {"257", "0/257"}, {"257\n\n", "0/257\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(QgroupIdFromRootid(c.output), c.want);
  }
}

}  // namespace
}  // namespace vsk::btrfs
