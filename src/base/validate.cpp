/*
 * Checks request values by their bytes alone, with no filesystem access. Each function scans the
 * string once and either succeeds or fails with an error quoting the value.
 */
#include "base/validate.h"

#include <algorithm>

namespace vsk::validate {
namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiAlnum(char c) { return IsLower(c) || (c >= 'A' && c <= 'Z') || IsDigit(c); }

}  // namespace

bool IsUserName(std::string_view name) {
  // The length bound and the first-character test together match kUserNamePattern: one leading
  // character plus at most 31 more.
  if (name.empty() || name.size() > 32 || !(IsLower(name[0]) || name[0] == '_')) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return IsLower(c) || IsDigit(c) || c == '_' || c == '-'; });
}

Result<> UnitName(std::string_view name) {
  constexpr size_t kMaxUnitName = 255;
  // The name becomes an argument of systemctl: a leading "-" would be read as
  // an option, and the service manager refuses every other oddity anyway.
  auto allowed = [](char c) { return IsAsciiAlnum(c) || std::string_view(":-_.\\@").find(c) != std::string_view::npos; };
  if (name.empty() || name.size() > kMaxUnitName || name.front() == '-' ||
      !std::all_of(name.begin(), name.end(), allowed))
    return fail("invalid unit name {:?}", name);
  return {};
}

Result<> Path(std::string_view path) {
  auto bad = [&](std::string_view why) { return fail("invalid path {:?}: {}", path, why); };
  if (path.empty() || path[0] != '/') return bad("not absolute");
  // Bytes are taken unsigned, so bytes at 0x80 and above pass; only ASCII control bytes and DEL
  // fail.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return bad("control character");
  // Returned early because the loop would see an empty element after the only slash.
  if (path == "/") return {};
  if (path.back() == '/') return bad("trailing slash");
  size_t start = 1;
  // Example: "/a//b" gives element "a" from 1 to 2, then an empty one from 3 to 3, so it is not
  // clean.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return bad("not clean");
    start = end + 1;
  }
  return {};
}

Result<> PathElement(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.front() == '-' ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return fail("invalid name {:?}", name);
  return {};
}

}  // namespace vsk::validate
