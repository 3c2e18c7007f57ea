/*
 * Tests the file helpers in a private temporary directory: key=value parsing, line reading through
 * a callback, masked and buffered writes to real files and to FileSystem implementations, copying,
 * random text and atomic replacement. The fixture sets the umask to zero, so every mode checked
 * comes from the helper under test, and its Put, Get, Mode and Names helpers set up and inspect
 * files directly. WritePieces and FullDisk drive the buffered writer across its buffer edge and
 * into a failing device, checking which bytes reach the file and whether sync and close are
 * called.
 */
#include "base/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/testing/temp_dir.h"

namespace vsk::util {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // Each case runs in its own process, so the mask is ours to set.
    ::umask(0);
  }
  testing::TempDir tmp_{"vsk-fileutil"};

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The ofstream is a temporary, so it is flushed and closed at the end of the statement, before
  // chmod gives the file its mode.
  static void Put(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Masks to the permission and set-id bits so comparisons ignore the file type; a failed stat is
  // reported and answers 0 from the zeroed struct.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Sorted so the listing compares equal whatever order the file system returns entries in.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

TEST(ParseKeyValuePair, SplitsAtFirstEqualsAndStopsValueAtLineFeed) {
  struct Case {
    std::string line, key, value;
  };
  // The split is at the first '=', so "a=b=c" keeps "b=c" as its value; the value ends before the
  // first line feed, and spaces are kept on both sides.
  const Case cases[] = {
      {"ActiveState=active", "ActiveState", "active"},
      {"a=b=c", "a", "b=c"},
      {"=x", "", "x"},
      {"k=", "k", ""},
      {"=", "", ""},
      {"k=v\n", "k", "v"},
      {"k=v\nw=z", "k", "v"},
      {"a\nb=c", "a\nb", "c"},  // the key class takes line feeds, the value's "." does not
      {" spaced key = v ", " spaced key ", " v "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto kv = ParseKeyValuePair(c.line);
    ASSERT_TRUE(kv.has_value()) << kv.error().text();
    EXPECT_EQ(kv->first, c.key);
    EXPECT_EQ(kv->second, c.value);
  }
  // Any line without '=' fails, including the empty line and a lone line feed, and the error
  // quotes the whole input in parentheses.
  for (std::string bad : {"novalue", "", "line\n"}) {
    SCOPED_TRACE(bad);
    auto kv = ParseKeyValuePair(bad);
    ASSERT_FALSE(kv.has_value());
    EXPECT_EQ(kv.error().text(), "(" + bad + ") is not a key value pair");
  }
}

TEST(ParseKeyValuePairs, LaterKeyWinsAndFirstBadLineFailsWhole) {
  // a appears twice and its later value 3 wins; an empty key is a valid entry.
  auto table = ParseKeyValuePairs(std::vector<std::string>{"a=1", "b=2", "a=3", "=e"});
  ASSERT_TRUE(table.has_value()) << table.error().text();
  EXPECT_EQ(*table, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}, {"", "e"}}));

  // Parsing stops at the first bad line, so only its text appears in the error.
  auto bad = ParseKeyValuePairs(std::vector<std::string>{"a=1", "first bad", "second bad"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "(first bad) is not a key value pair");
}

TEST_F(FileUtilTest, ReadLineDeliversLinesWithTheirLineFeeds) {
  const std::string long_line = std::string(10000, 'x') + "\n";
  // The 4095 'y' plus the line feed fill exactly 4096 bytes, so the first line ends on that
  // boundary; long_line is 10001 bytes and must be assembled across several reads.
  const std::string straddling = std::string(4095, 'y') + "\n" + "zz\n";  // 4096-byte boundary
  struct Case {
    const char* label;
    std::string content;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"empty file", "", {}},
      {"final line without line feed", "a\nb", {"a\n", "b"}},
      {"final line feed", "a\n", {"a\n"}},
      {"blank lines", "\n\n", {"\n", "\n"}},
      {"line longer than the buffer", long_line + "tail", {long_line, "tail"}},
      {"line ending at the buffer edge", straddling, {std::string(4095, 'y') + "\n", "zz\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Put(Path("f"), c.content);
    std::vector<std::string> got;
    // The context object is passed by reference to every call, so the callback collects lines into
    // got; each line arrives with its line feed, and a final line without one arrives as is.
    auto r = ReadLine(Path("f"), got,
                      [](std::string_view line, std::vector<std::string>& ctx) {
                        ctx.emplace_back(line);
                      });
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(got, c.lines);
  }
}

TEST_F(FileUtilTest, ReadLineMissingFileReturnsOpenError) {
  int calls = 0;
  // The callback must never run when the open fails, so calls stays 0 and the error carries the
  // path and ENOENT.
  auto r = ReadLine(Path("missing"), calls, [](std::string_view, int& n) { ++n; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "open " + Path("missing") + ": no such file or directory");
  EXPECT_EQ(r.error().code(), ENOENT);
  EXPECT_EQ(calls, 0);
}

// Writes data in pieces of the given sizes, crossing the buffer edge in
// every way the buffered writer distinguishes.
void WritePieces(BufferedWriter& out, const std::string& data) {
  // The sizes cycle. 1 then 4095 fill 4096 bytes exactly, the next 1 starts a new buffer, 4096 and
  // larger pieces exceed it, and 3 leaves a small remainder; min trims the last piece to what is
  // left of data.
  static constexpr size_t kPieces[] = {1, 4095, 1, 4096, 5000, 3, 9000};
  size_t at = 0;
  for (size_t i = 0; at < data.size(); ++i) {
    size_t n = std::min(kPieces[i % std::size(kPieces)], data.size() - at);
    out.Write(std::string_view(data).substr(at, n));
    at += n;
  }
}

TEST_F(FileUtilTest, WriteFileMaskModesFlagsAndContent) {
  std::string big;
  // Comma-separated numbers until at least 50000 bytes, far over the writer's buffer, with content
  // that exposes any misplaced piece.
  for (int i = 0; big.size() < 50000; ++i) big += std::to_string(i) + ",";

  struct Case {
    const char* label;
    std::string existing;  // "-" for no file
    mode_t existing_mode;
    mode_t mask;
    int flags;  // 0: none given
    std::string data;
    std::string want;
    mode_t want_mode;
  };
  // Created files get 0777 with the mask removed, as the umask is zero: 0777 & ~0133 = 0644, 0777
  // & ~0177 = 0600, 0777 & ~0022 = 0755. Existing files keep their mode, and the default flags
  // append rather than truncate.
  const Case cases[] = {
      {"default flags create with mask 0133", "-", 0, 0133, 0, "x\n", "x\n", 0644},
      {"default flags create with mask 0177", "-", 0, 0177, 0, "x\n", "x\n", 0600},
      {"default flags append, mode kept", "old\n", 0600, 0133, 0, "new\n", "old\nnew\n", 0600},
      {"truncating flags replace", "old content\n", 0640, 0133, O_WRONLY | O_TRUNC, "new\n",
       "new\n", 0640},
      {"output larger than the buffer", "-", 0, 0022, 0, big, big, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(Path("f"));
    if (c.existing != "-") Put(Path("f"), c.existing, c.existing_mode);
    auto writer = [](BufferedWriter& out, const std::string& data) { WritePieces(out, data); };
    // Flags are passed only when the case sets them, so the default argument is what appends and
    // creates.
    auto r = c.flags == 0 ? WriteFileMask(Path("f"), c.mask, c.data, writer)
                          : WriteFileMask(Path("f"), c.mask, c.data, writer, c.flags);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(Get(Path("f")), c.want);
    EXPECT_EQ(Mode(Path("f")), c.want_mode);
  }
}

TEST_F(FileUtilTest, WriteFileMaskOpenErrorIsReturned) {
  bool called = false;
  // The parent directory is missing, so the open fails and the writer callback never runs.
  auto r = WriteFileMask(Path("nodir/f"), 0133, called,
                         [](BufferedWriter&, bool& c) { c = true; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "open " + Path("nodir/f") + ": no such file or directory");
  EXPECT_FALSE(called);
}

TEST(WriteFileMaskAbstract, WritesThroughTheGivenFileSystem) {
  // MemFileSystem keeps files in memory, so the path under /etc is never touched on disk; Syncs
  // counts how often a file was synced.
  MemFileSystem fs;
  auto write = [](BufferedWriter& out, const std::vector<std::string>& lines) {
    for (const auto& l : lines) out.Print("{}\n", l);
  };
  auto r = WriteFileMaskAbstract(fs, "/etc/avahi/services/x.service", 0133,
                                 std::vector<std::string>{"a", "b"}, write);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(fs.Content("/etc/avahi/services/x.service"), "a\nb\n");
  EXPECT_EQ(fs.Mode("/etc/avahi/services/x.service"), 0644u);
  // One successful write syncs the file once.
  EXPECT_EQ(fs.Syncs("/etc/avahi/services/x.service"), 1u);

  r = WriteFileMaskAbstract(fs, "/etc/avahi/services/x.service", 0133,
                            std::vector<std::string>{"c"}, write);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(fs.Content("/etc/avahi/services/x.service"), "a\nb\nc\n") << "default flags append";

  // O_WRONLY without O_CREAT turns the missing file into an open error instead of a new file.
  r = WriteFileMaskAbstract(fs, "/missing", 0133, std::vector<std::string>{"c"}, write, O_WRONLY);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "open /missing: no such file or directory");
}

// A file system whose files fail to write after a few bytes, and which
// records what was done to them.
class FullDisk final : public FileSystem {
 public:
  struct Log {
    std::string written;
    int syncs = 0, closes = 0;
  };
  // room is the number of bytes each opened file accepts before its writes fail.
  explicit FullDisk(size_t room) : room_(room) {}

  Result<std::unique_ptr<File>> OpenFile(const std::string& path, int, mode_t) override {
    struct FullFile final : File {
      // Each file gets its own copy of the room, so every open starts with the full allowance,
      // while log is shared with the FullDisk that made it.
      FullFile(std::string p, size_t r, Log& l) : path(std::move(p)), room(r), log(l) {}
      Result<> Write(std::string_view data) override {
        // A write larger than the remaining room is rejected whole with ENOSPC, so no partial data
        // is logged.
        if (data.size() > room) return fail(Error::from_errno("write " + path, ENOSPC));
        room -= data.size();
        log.written += data;
        return {};
      }
      Result<> Sync() override {
        ++log.syncs;
        return {};
      }
      Result<> Close() override {
        ++log.closes;
        return {};
      }
      std::string path;
      size_t room;
      Log& log;
    };
    return std::make_unique<FullFile>(path, room_, log);
  }

  Log log;

 private:
  size_t room_;
};

TEST(WriteFileMaskAbstract, FirstWriteErrorIsReturnedAndFileClosedUnsynced) {
  FullDisk fs(100);
  int later_writes = 0;
  // The first 3000 bytes fit in the buffer; the next 3000 force a flush larger than the 100 bytes
  // of room, which fails, and ok() is still false after the later write of "more".
  auto r = WriteFileMaskAbstract(fs, "/f", 0133, later_writes, [](BufferedWriter& out, int& n) {
    out.Write(std::string(3000, 'a'));
    EXPECT_TRUE(out.ok()) << "still buffered";
    out.Write(std::string(3000, 'b'));  // fills the buffer, which meets the full disk
    EXPECT_FALSE(out.ok());
    out.Write("more");
    n += out.ok() ? 1 : 0;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "write /f: no space left on device");
  EXPECT_EQ(r.error().code(), ENOSPC);
  EXPECT_EQ(later_writes, 0);
  // The rejected flush wrote nothing, no sync follows the error, and the file is still closed
  // exactly once.
  EXPECT_THAT(fs.log.written, IsEmpty());
  EXPECT_EQ(fs.log.syncs, 0);
  EXPECT_EQ(fs.log.closes, 1);
}

TEST_F(FileUtilTest, CopyFileReplacesContentAndKeepsDestinationMode) {
  // Byte i is i * 7 truncated to a char; 7 is odd, so the 200000 bytes run through every byte
  // value, NUL included.
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  struct Case {
    const char* label;
    std::string dest_existing;  // "-" for none
    mode_t dest_mode;
    std::string source;
    mode_t want_mode;
  };
  // A new destination is created 0600; an existing one keeps its mode while its content is
  // replaced, truncated by a shorter source and emptied by an empty one.
  const Case cases[] = {
      {"missing destination is created 0600", "-", 0, "abc\n", 0600},
      {"longer destination is truncated, mode kept", "old content, much longer\n", 0640, "new\n",
       0640},
      {"large binary file", "-", 0, big, 0600},
      {"empty source", "something\n", 0644, "", 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(Path("dst"));
    // The source is read-only, which is all CopyFile needs from it.
    Put(Path("src"), c.source, 0444);
    if (c.dest_existing != "-") Put(Path("dst"), c.dest_existing, c.dest_mode);
    auto r = CopyFile(Path("dst"), Path("src"));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(Get(Path("dst")), c.source);
    EXPECT_EQ(Mode(Path("dst")), c.want_mode);
  }
}

TEST_F(FileUtilTest, CopyFileMissingSourceLeavesDestinationAlone) {
  // The destination is not created when the source cannot be opened.
  auto r = CopyFile(Path("dst"), Path("missing"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "open " + Path("missing") + ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(Path("dst")));
}

TEST(RandomText, LengthAndAlphabet) {
  // RandLetters draws from these 62 letters and digits; Rand64a adds '.' and '/' for 64.
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  struct Case {
    const char* label;
    Result<std::string> (*fn)(size_t);
    std::string alphabet;
  };
  const Case cases[] = {
      {"RandLetters", RandLetters, letters},
      {"Rand64a", Rand64a, letters + "./"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A length of 0 must give an empty string, not an error.
    for (size_t n : {0, 1, 16}) {
      auto s = c.fn(n);
      ASSERT_TRUE(s.has_value()) << s.error().text();
      EXPECT_EQ(s->size(), n);
      EXPECT_EQ(s->find_first_not_of(c.alphabet), std::string::npos) << *s;
    }
    // Every character of the alphabet turns up in a long draw (each one is
    // missing from 20000 fair draws with probability below 1e-130), and two
    // draws differ.
    auto a = c.fn(20000), b = c.fn(20000);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(std::set<char>(a->begin(), a->end()),
              std::set<char>(c.alphabet.begin(), c.alphabet.end()));
    EXPECT_NE(*a, *b);
  }
}

TEST_F(FileUtilTest, WriteFileAtomicCreatesOrReplacesKeepingModeAndOwner) {
  // Giving files other ids with chown needs root, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files another owner";
  struct Case {
    const char* label;
    std::string existing;  // "-" for none
    mode_t existing_mode;
    FileOwner existing_owner;
    mode_t mode;
    FileOwner owner;
    mode_t want_mode;
    FileOwner want_owner;
  };
  // A default FileOwner means root (0, 0) on a new file; for an existing file the given mode and
  // owner are ignored and the old ones kept.
  const Case cases[] = {
      {"new file gets the given mode and owner", "-", 0, {}, 0640, {1234, 5678}, 0640,
       {1234, 5678}},
      {"new file defaults to root", "-", 0, {}, 0644, {}, 0644, {0, 0}},
      {"existing file keeps mode and owner", "old content that is longer\n", 0604, {4321, 8765},
       0644, {}, 0604, {4321, 8765}},
      {"set-id bits survive the owner change", "old\n", 02750, {1000, 1001}, 0644, {}, 02750,
       {1000, 1001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(Path("conf"));
    if (c.existing != "-") {
      Put(Path("conf"), c.existing);
      // chmod follows chown so that the set-id bits of 02750 are in place after the owner change.
      ASSERT_EQ(::chown(Path("conf").c_str(), c.existing_owner.uid, c.existing_owner.gid), 0);
      ASSERT_EQ(::chmod(Path("conf").c_str(), c.existing_mode), 0);
    }
    auto r = WriteFileAtomic(Path("conf"), "new\n", c.mode, c.owner);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(Get(Path("conf")), "new\n");
    struct stat st {};
    ASSERT_EQ(::stat(Path("conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want_mode);
    EXPECT_EQ(st.st_uid, c.want_owner.uid);
    EXPECT_EQ(st.st_gid, c.want_owner.gid);
    // A temporary file left in the directory would show up in this listing.
    EXPECT_EQ(Names(), std::vector<std::string>{"conf"}) << "no temporary file left";
  }
}

TEST_F(FileUtilTest, WriteFileAtomicFailureLeavesNoTemporaryFile) {
  // A directory in place of the file: everything up to the rename succeeds.
  std::filesystem::create_directory(Path("conf"));
  auto r = WriteFileAtomic(Path("conf"), "new\n", 0644);
  ASSERT_FALSE(r.has_value());
  // The text shows a dot-named temporary renamed over the target with renameat, which fails with
  // EISDIR; the listing then shows the temporary was removed.
  EXPECT_THAT(r.error().text(), StartsWith("replace " + Path("conf") + ": renameat ."));
  EXPECT_EQ(r.error().code(), EISDIR);
  EXPECT_EQ(Names(), std::vector<std::string>{"conf"});

  // With the parent missing, the error comes from opening the parent directory itself, before any
  // temporary file exists.
  r = WriteFileAtomic(Path("nodir/conf"), "new\n", 0644);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "replace " + Path("nodir/conf") + ": open " + Path("nodir") +
                                  ": no such file or directory");
}

}  // namespace
}  // namespace vsk::util
