/*
 * Parses version text into numeric segments plus pre-release and build strings, prints it back,
 * and orders two versions. Parse cuts off the build part first, then the pre-release part, then
 * splits and converts the numbers. The ordering walks the numeric segments, then hands two
 * pre-release parts to ComparePrerelease, which is built on Split and CompareNumeric.
 */
#include "base/semver.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace vsk::semver {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool AllDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDigit); }

// Dot-separated, non-empty identifiers of [0-9A-Za-z-].
bool ValidIdentifiers(std::string_view s) {
  // Leading, trailing or doubled dots would leave an empty identifier. The front check also keeps
  // s[i - 1] below from being read at i == 0.
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (s[i - 1] == '.') return false;
    } else if (!IsIdentChar(s[i])) {
      return false;
    }
  }
  return true;
}

// Always yields at least one piece: "" gives [""] and "1..2" gives ["1", "", "2"], so callers
// reject empty pieces themselves.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers may be longer than any integer type; comparing them
// without their leading zeros by length, then digit by digit, is exact.
std::strong_ordering CompareNumeric(std::string_view a, std::string_view b) {
  // An all-zero string loses every digit because npos is clamped to the size, so "0" and "000"
  // both become empty and compare equal.
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering ComparePrerelease(std::string_view a, std::string_view b) {
  auto as = Split(a);
  auto bs = Split(b);
  // Example: "rc.2" against "rc.10" ties on "rc" by bytes, then 2 < 10 numerically, so it is less
  // even though "10" sorts first as bytes.
  for (size_t i = 0; i < as.size() && i < bs.size(); ++i) {
    bool an = AllDigits(as[i]);
    bool bn = AllDigits(bs[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (an && bn) {
      c = CompareNumeric(as[i], bs[i]);
    } else if (an != bn) {
      c = an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = as[i].compare(bs[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  return as.size() <=> bs.size();
}

}  // namespace

Result<Version> Version::Parse(std::string_view text) {
  auto malformed = [&] { return fail("malformed version {:?}", text); };

  std::string_view rest = text;
  if (rest.starts_with('v')) rest.remove_prefix(1);

  // The build part runs to the end and may hold "-", so it is cut first.
  Version v;
  // Only the first "+" splits off the build part, and only the first "-" before it splits off the
  // pre-release part. A later "-" stays inside, so "1-a-b" has pre-release "a-b".
  size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    v.build_ = rest.substr(plus + 1);
    if (!ValidIdentifiers(v.build_)) return malformed();
    rest = rest.substr(0, plus);
  }
  size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    v.prerelease_ = rest.substr(dash + 1);
    if (!ValidIdentifiers(v.prerelease_)) return malformed();
    rest = rest.substr(0, dash);
  }

  v.segments_.clear();
  for (std::string_view seg : Split(rest)) {
    if (seg.empty() || !AllDigits(seg)) return malformed();
    uint64_t n = 0;
    for (char c : seg) {
      auto d = static_cast<uint64_t>(c - '0');
      // Rejects before n * 10 + d would wrap. For "18446744073709551616" the last step has n =
      // 1844674407370955161 and (max - 6) / 10 = 1844674407370955160, so it fails, while a final 5
      // passes and gives exactly the maximum.
      if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return malformed();
      n = n * 10 + d;
    }
    v.segments_.push_back(n);
  }
  return v;
}

Version Version::Core() const {
  Version core;
  // core starts as 0.0.0, so "7" yields "7.0.0", and segments past the third are dropped.
  for (size_t i = 0; i < 3 && i < segments_.size(); ++i) core.segments_[i] = segments_[i];
  return core;
}

std::string Version::String() const {
  std::string out = fmt::format("{}", fmt::join(segments_, "."));
  if (!prerelease_.empty()) out += "-" + prerelease_;
  if (!build_.empty()) out += "+" + build_;
  return out;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
  size_t n = std::max(segments_.size(), other.segments_.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t a = i < segments_.size() ? segments_[i] : 0;
    uint64_t b = i < other.segments_.size() ? other.segments_[i] : 0;
    if (a != b) return a <=> b;
  }
  // Only a pre-release sorts below the plain version.
  if (prerelease_.empty() || other.prerelease_.empty())
    return prerelease_.empty() <=> other.prerelease_.empty();
  return ComparePrerelease(prerelease_, other.prerelease_);
}

}  // namespace vsk::semver
