// Release versions, as recorded in version stores and given as migration
// targets.
//
// Text form: an optional leading "v", one or more dot-separated decimal
// numbers, then optionally "-" and a pre-release part, then optionally "+"
// and a build part. The pre-release and build parts are dot-separated
// identifiers of ASCII letters, digits and "-".
//
// Ordering: numeric segments compare numerically, a missing segment counting
// as 0 (so "2.9" == "2.9.0"); a version with a pre-release part sorts before
// the same version without one; two pre-release parts compare identifier by
// identifier (numeric ones numerically, others by their bytes, numeric below
// non-numeric, and a shorter list first when one is a prefix of the other).
// The build part never takes part in a comparison.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vsk::semver {

class Version {
 public:
  // "0.0.0".
  Version() : segments_{0, 0, 0} {}

  // Fails with `malformed version "<text>"` for anything outside the form
  // above, including a segment too large for 64 bits. Surrounding white
  // space is not part of the form either.
  [[nodiscard]] static Result<Version> Parse(std::string_view text);

  // The first three numeric segments (missing ones as 0), without
  // pre-release and build parts: "2.23.0-rc1+b7" gives "2.23.0".
  Version Core() const;

  // The numeric segments as written (without a leading "v"), then
  // "-<pre-release>" and "+<build>" when present.
  std::string String() const;

  const std::vector<uint64_t>& Segments() const { return segments_; }
  const std::string& Prerelease() const { return prerelease_; }
  const std::string& Build() const { return build_; }

  std::strong_ordering operator<=>(const Version& other) const;
  // Equal in the ordering above, so "1.2" == "1.2.0" and the build part is
  // ignored.
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }

 private:
  std::vector<uint64_t> segments_;
  std::string prerelease_;
  std::string build_;
};

}  // namespace vsk::semver

template <>
struct fmt::formatter<vsk::semver::Version> : fmt::formatter<std::string> {
  auto format(const vsk::semver::Version& v, format_context& ctx) const {
    return fmt::formatter<std::string>::format(v.String(), ctx);
  }
};
