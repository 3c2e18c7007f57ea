// The path schema as tables: lexical joins, feature paths, btrfs and ZFS
// naming.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "drive/path.h"
#include "drive/path_schema.h"

namespace vsk::drive {
namespace {

const std::string R = "/volume1/.srv/.talvo-drive";
const std::string kPool = "pool1/.srv/.talvo-drive";

TEST(PathTest, CleanJoinDirBase) {
  struct Case {
    std::string in, clean, dir, base;
  };
  const Case cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"//a//b//", "/a/b", "/a/b", "b"},
      {"a/./b/../c", "a/c", "a/b/..", "c"},
      {"/../a", "/a", "/..", "a"},
      {"../../a", "../../a", "../..", "a"},
      {"a/../..", "..", "a/..", ".."},
      {"homes", "homes", ".", "homes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(path::Clean(c.in), c.clean);
    // The dir column is cleaned before the comparison, so "a/b/.." stands for "a".
    EXPECT_EQ(path::Dir(c.in), path::Clean(c.dir));
    EXPECT_EQ(path::Base(c.in), c.base);
  }
  // Unlike Clean(""), joining empty strings gives "" rather than "." Empty elements are dropped,
  // and ".." cannot climb above "/".
  EXPECT_EQ(path::Join("", ""), "");
  EXPECT_EQ(path::Join("", "x"), "x");
  EXPECT_EQ(path::Join("/a/", "", "b/"), "/a/b");
  EXPECT_EQ(path::Join("/a", "../.."), "/");
}

TEST(PathSchemaTest, BtrfsNaming) {
  // With the root and the root subvolume the same, every btrfs subvolume name equals the cleaned
  // drive path.
  const DefaultPathSchema s(R, R);
  // nullopt asks for the area itself, not an entry inside it.
  const std::nullopt_t none = std::nullopt;
  struct Case {
    const char* label;
    std::string got, want;
  };
  // An empty name acts like nullopt, names are cleaned lexically so "../x" can leave the root, and
  // a path outside the root is appended under the root subvolume name.
  const Case cases[] = {
      {"Root", s.Root(), R},
      {"RootSubvolumeName", s.RootSubvolumeName(), R},
      {"home", s.home(), R + "/homes"},
      {"PersonalDrive()", s.PersonalDrive(none), R + "/homes"},
      {"PersonalDrive(alice)", s.PersonalDrive("alice"), R + "/homes/alice"},
      {"PersonalDrive(alice/)", s.PersonalDrive("alice/"), R + "/homes/alice"},
      {"PersonalDrive(empty)", s.PersonalDrive(""), R + "/homes"},
      {"SharedDrive()", s.SharedDrive(none), R},
      {"SharedDrive(Photos)", s.SharedDrive("Photos"), R + "/Photos"},
      {"SharedDrive(a//b/./c)", s.SharedDrive("a//b/./c"), R + "/a/b/c"},
      {"SharedDrive(../x) resolves lexically", s.SharedDrive("../x"), "/volume1/.srv/x"},
      {"Snapshot()", s.Snapshot(none), R + "/.snapshot"},
      {"Trashcan()", s.Trashcan(none), R + "/.trashcan"},
      {"Temp()", s.Temp(none), R + "/.temp"},
      {"Deleted()", s.Deleted(none), R + "/.deleted"},
      {"PersonalSubvolumeName()", s.PersonalSubvolumeName(none), R + "/homes"},
      {"PersonalSubvolumeName(bob)", s.PersonalSubvolumeName("bob"), R + "/homes/bob"},
      {"SharedSubvolumeName()", s.SharedSubvolumeName(none), R},
      {"SharedSubvolumeName(Photos)", s.SharedSubvolumeName("Photos"), R + "/Photos"},
      {"SubvolumeName(drive)", s.SubvolumeName(R + "/Photos"), R + "/Photos"},
      {"SubvolumeName(root)", s.SubvolumeName(R), R},
      {"SubvolumeName(root/)", s.SubvolumeName(R + "/"), R},
      {"SubvolumeName(outside the root)", s.SubvolumeName("/elsewhere/x"), R + "/elsewhere/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got, c.want);
  }
  // The subvolume namespace follows the root subvolume, not the root path.
  const DefaultPathSchema other(R, "/top/.talvo-drive");
  EXPECT_EQ(other.SubvolumeName(R + "/homes/alice/"), "/top/.talvo-drive/homes/alice");
  EXPECT_EQ(other.PersonalSubvolumeName("alice"), "/top/.talvo-drive/homes/alice");
}

TEST(PathSchemaTest, FeaturePaths) {
  const DefaultPathSchema s(R, R);
  struct Case {
    const char* label;
    std::string got, want;
  };
  // If the parent element is exactly "homes", the feature path keeps "homes/<name>"; otherwise
  // only the last element is kept. So R/homes/alice maps to R/.snapshot/homes/alice, while
  // R/homesick/x maps to R/.snapshot/x.
  const Case cases[] = {
      {"personal drive", s.Snapshot(R + "/homes/alice"), R + "/.snapshot/homes/alice"},
      {"personal drive, trailing slash", s.Snapshot(R + "/homes/bob/"),
       R + "/.snapshot/homes/bob"},
      {"shared drive", s.Snapshot(R + "/Photos"), R + "/.snapshot/Photos"},
      {"shared drive, trailing slash", s.Trashcan(R + "/Photos/"), R + "/.trashcan/Photos"},
      {"bare homes", s.Trashcan("homes"), R + "/.trashcan/homes"},
      {"bare name", s.Deleted("abc"), R + "/.deleted/abc"},
      {"relative under homes", s.Temp("homes/carol"), R + "/.temp/homes/carol"},
      {"outside the root", s.Snapshot("/elsewhere/homes/dave"), R + "/.snapshot/homes/dave"},
      {"only the last element counts", s.Deleted("/a/b/c"), R + "/.deleted/c"},
      {"parent merely containing homes", s.Snapshot(R + "/homesick/x"), R + "/.snapshot/x"},
      // Only one trailing slash is ignored: with two, the parent is taken
      // to be erin itself. Request paths arrive cleaned.
      {"two trailing slashes", s.Snapshot(R + "/homes/erin//"), R + "/.snapshot/erin"},
      {"empty", s.Snapshot(""), R + "/.snapshot"},
      {"slash", s.Temp("/"), R + "/.temp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(PathSchemaTest, ZfsNaming) {
  // Under ZfsBase64, each path element below the root is encoded with EncodeDatasetElement into a
  // dataset name under kPool. Drive and feature paths are unaffected.
  const DefaultPathSchema s(R, kPool, SubvolumeNaming::ZfsBase64);
  const std::nullopt_t none = std::nullopt;
  struct Case {
    const char* label;
    std::string got, want;
  };
  // Personal names nest under the encoded "homes" element, and shared names sit directly under
  // kPool.
  const Case cases[] = {
      {"PersonalSubvolumeName()", s.PersonalSubvolumeName(none), kPool + "/aG9tZXM"},
      {"PersonalSubvolumeName(alice)", s.PersonalSubvolumeName("alice"),
       kPool + "/aG9tZXM/YWxpY2U"},
      {"SharedSubvolumeName()", s.SharedSubvolumeName(none), kPool},
      {"SharedSubvolumeName(Photos)", s.SharedSubvolumeName("Photos"), kPool + "/UGhvdG9z"},
      {"SubvolumeName(personal)", s.SubvolumeName(R + "/homes/alice"),
       kPool + "/aG9tZXM/YWxpY2U"},
      {"SubvolumeName(root)", s.SubvolumeName(R), kPool},
      {"SubvolumeName(root/)", s.SubvolumeName(R + "/"), kPool},
      {"SubvolumeName drops empty elements", s.SubvolumeName(R + "//homes//alice/"),
       kPool + "/aG9tZXM/YWxpY2U"},
      // Characters a dataset name may not hold.
      {"SubvolumeName(odd name)", s.SubvolumeName(R + "/a b?>"), kPool + "/YSBiPz4"},
      // Paths stay paths under ZFS naming.
      {"PersonalDrive(alice)", s.PersonalDrive("alice"), R + "/homes/alice"},
      {"Snapshot(personal)", s.Snapshot(R + "/homes/alice"), R + "/.snapshot/homes/alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got, c.want);
  }
}

// The encoding is unpadded: one input byte gives two characters and two bytes give three, with no
// trailing "=".
TEST(PathSchemaTest, DatasetElementEncoding) {
  struct Case {
    std::string in, want;
  };
  // RFC 4648 test vectors, unpadded, and the two URL-safe letters.
  const Case cases[] = {
      {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"}, {"homes", "aG9tZXM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EncodeDatasetElement(c.in), c.want);
  }
}

}  // namespace
}  // namespace vsk::drive
