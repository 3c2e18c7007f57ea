// `qgroup show` and the quota figures read from it.
//
// btrfs-progs v6.2 prints, with --raw:
//
//   Qgroupid    Referenced    Exclusive  Max referenced Parent   Child   Path
//   --------    ----------    ---------  -------------- ------   -----   ----
//   0/256          3162112      3162112        10485760 1/100    -       a
//
// older versions had no Path column and wrote "---" for an empty list. The
// Path column is the subvolume's path, printed raw: a subvolume named
// "x 0/5 1 1 none" or one inside a directory whose name holds a newline puts
// text that looks like a row into the output. Rows are therefore matched
// from the start of a line, cell by cell, never anywhere in a line; a
// newline in a path can still start a line that looks like a row, which is
// why an id seen twice fails the listing instead of answering either row.

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "btrfs/btrfs.h"
#include "btrfs/internal.h"
#include "fs/statfs.h"

namespace vsk::btrfs {

namespace {

std::string Pattern(const fs::Options& o) {
  std::string p = "(?m)^(";
  if (!o.group_id.empty())
    p += RE2::QuoteMeta(o.group_id);
  else if (o.level_id == fs::kAnyLevel)
    p += R"(\d+/\d+)";
  else
    p += fmt::format(R"({}/\d+)", o.level_id);
  p += R"()[ \t]+(\d+)[ \t]+(\d+))";
  if (o.max_ref) p += R"([ \t]+(none|\d+))";
  constexpr char kList[] = R"([ \t]+(---|-|\d+/\d+(?:,\d+/\d+)*))";
  if (o.parent) p += kList;
  if (o.child) p += kList;
  // Columns the caller did not ask for (the path, say) may follow.
  p += R"((?:[ \t][^\n]*)?$)";
  return p;
}

// Quota reads use this one on every request.
const RE2 kLevel0MaxRef(Pattern(fs::Apply({fs::WithMaxRef()})));

int64_t Number(const std::string& cell) {
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), n);
  if (ec != std::errc() || ptr != cell.data() + cell.size()) return 0;
  return n;
}

}  // namespace

std::vector<std::string> QgroupShowArgs(const std::string& path, const fs::Options& o) {
  std::vector<std::string> args = {"qgroup", "show", "--raw"};
  if (o.fs_sync) args.push_back("--sync");
  if (o.max_ref) args.push_back("-r");
  if (o.parent) args.push_back("-p");
  if (o.child) args.push_back("-c");
  if (o.exclusive_path) {
    args.push_back("-F");
    args.push_back("--sort=+qgroupid");
  } else {
    args.push_back("--sort=-qgroupid");
  }
  args.push_back("--");
  args.push_back(path);
  return args;
}

Result<std::vector<Row>> ParseQgroupShow(std::string_view output, const fs::Options& o) {
  const bool level0 = o.group_id.empty() && o.level_id == 0 && o.max_ref && !o.parent && !o.child;
  std::optional<RE2> own;
  if (!level0) {
    own.emplace(Pattern(o));
    if (!own->ok()) return fail("qgroup pattern: {}", own->error());
  }
  const RE2& re = level0 ? kLevel0MaxRef : *own;

  // Which cell each capture group fills.
  std::vector<size_t> cells = {kId, kReferenced, kExclusive};
  if (o.max_ref) cells.push_back(kMaxReferenced);
  if (o.parent) cells.push_back(kParent);
  if (o.child) cells.push_back(kChild);

  std::vector<Row> rows;
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> groups(cells.size());
  std::vector<RE2::Arg> args(cells.size());
  std::vector<const RE2::Arg*> arg_ptrs(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    args[i] = &groups[i];
    arg_ptrs[i] = &args[i];
  }
  re2::StringPiece input(output.data(), output.size());
  while (RE2::FindAndConsumeN(&input, re, arg_ptrs.data(), static_cast<int>(arg_ptrs.size()))) {
    Row row;
    for (size_t i = 0; i < cells.size(); ++i) row[cells[i]] = groups[i];
    if (!seen.insert(row[kId]).second) return fail("qgroup show: qgroup {} listed twice", row[kId]);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<Row>> QgroupList(const std::string& path,
                                    const std::vector<fs::Option>& options) {
  return internal::QgroupList(path, fs::Apply(options));
}

namespace internal {

Result<std::vector<Row>> QgroupList(const std::string& path, const fs::Options& o) {
  TRY(CheckPath(path));
  if (!o.group_id.empty()) TRY(CheckQgroupId(o.group_id));
  auto done = Run(QgroupShowArgs(path, o), Stderr::Separate);
  if (!done) return fail(std::move(done).error().wrap(path));
  if (!done->success()) return fail(Failure(path, *done));
  return ParseQgroupShow(done->output, o);
}

}  // namespace internal

Result<Quota> GetQuota(const std::string& path, const std::vector<fs::Option>& options) {
  auto o = fs::Apply(options);
  o.max_ref = true;
  const auto rows = TRY(internal::QgroupList(path, o));
  if (rows.empty()) return Quota{};

  const Row& row = rows.front();
  Quota q{.limit = -1, .usage = Number(row[kReferenced])};
  if (row[kMaxReferenced] != "none")
    q.limit = Number(row[kMaxReferenced]);
  else if (o.fs_limit)
    q.limit = TRY(fs::Statfs(path)).total;

  if (o.effective_view) {
    const auto fsu = TRY(fs::Statfs(path));
    if (q.limit < 1 || q.limit > fsu.total) q.limit = fsu.total;
    // What the qgroup may still take never exceeds what the filesystem has.
    q.usage = std::max(q.usage, fsu.used + q.limit - fsu.total);
  }
  return q;
}

Result<Quota> GetQuotaFast(const std::string& path, const std::vector<fs::Option>& options) {
  auto with_path = options;
  with_path.push_back(fs::WithExclusivePath());
  return GetQuota(path, with_path);
}

Result<Coverage> SnapshotCoverageGet(const std::vector<std::string>& member_ids,
                                     const std::string& group_id, const std::string& root) {
  const auto rows = TRY(QgroupList(root, {fs::WithLevel(fs::kAnyLevel)}));
  int64_t reference = 0;
  int64_t sum = 0;
  for (const Row& row : rows) {
    if (row[kId] == group_id)
      reference = Number(row[kReferenced]);
    else if (std::find(member_ids.begin(), member_ids.end(), row[kId]) != member_ids.end())
      sum += Number(row[kExclusive]);
  }
  if (reference == 0) return fail(Error(kCoverageReference).wrap(root));
  return Coverage{.shared = reference - sum, .exclusive = sum};
}

}  // namespace vsk::btrfs
