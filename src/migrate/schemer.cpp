#include "migrate/schemer.h"

#include <fcntl.h>

#include <optional>
#include <string_view>

#include "base/fileutil.h"
#include "base/sys.h"

namespace vsk::migrate {

semver::Version FileSchemer::Schema() const {
  std::optional<semver::Version> last;
  auto read = util::ReadLine(path_, [&](std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    auto v = semver::Version::Parse(line);
    last = v ? std::optional(*v) : std::nullopt;
  });
  if (!read || !last) return semver::Version();
  return *last;
}

Result<> FileSchemer::SetSchema(const semver::Version& version) {
  return util::WriteFileMask(
      path_, 0177, version.String() + "\n",
      [](util::BufferedWriter& out, const std::string& text) { out.Write(text); },
      O_WRONLY | O_CREAT | O_TRUNC);
}

semver::Version XattrSchemer::Schema() const {
  auto size = sys::getxattr(path_, kVersionAttribute, {});
  if (!size) return semver::Version();
  std::string text(*size, '\0');
  // The attribute may change between the two calls; a grown value fails
  // with ERANGE and a shrunk one is cut to what was read.
  auto got = sys::getxattr(path_, kVersionAttribute, text);
  if (!got) return semver::Version();
  text.resize(*got);
  auto v = semver::Version::Parse(text);
  return v ? *v : semver::Version();
}

Result<> XattrSchemer::SetSchema(const semver::Version& version) {
  return sys::setxattr(path_, kVersionAttribute, version.String(), 0);
}

}  // namespace vsk::migrate
