/*
 * Implements the lexical path helpers by splitting on '/' and rebuilding the string, without any
 * filesystem access. Join, Dir and IsWithin all pass their result through Clean, so what they
 * return is in cleaned form.
 */
#include "drive/path.h"

#include <vector>

namespace vsk::drive::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  // How many leading ".." a relative path keeps: they cannot be removed.
  size_t kept_up = 0;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only elements beyond the kept leading ".." may be popped. For a rooted path kept_up stays
      // 0 and a ".." at the root is dropped. So "/../a" becomes "/a", while "../../a" keeps both
      // "..".
      if (out.size() > kept_up) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        ++kept_up;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  return result.empty() ? "." : result;
}

std::string JoinAll(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined += '/';
    joined += part;
    any = true;
  }
  return any ? Clean(joined) : std::string();
}

std::string Dir(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash in the prefix makes "/x" give Clean("/") = "/" instead of an empty string.
  // For a p with a trailing slash the result is p itself cleaned, e.g. "a/b/" gives "a/b".
  return Clean(p.substr(0, slash + 1));
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 0 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool IsWithin(std::string_view p, std::string_view dir) {
  std::string cp = Clean(p);
  std::string cd = Clean(dir);
  if (cp == cd) return true;
  // Cleaned paths are never empty, so front() always has a character to read.
  if (cd == "/") return cp.front() == '/';
  if (cd == ".") return cp.front() != '/' && cp != ".." && !cp.starts_with("../");
  // The '/' check stops a sibling that shares the prefix from matching: "/data2" is not within
  // "/data".
  return cp.size() > cd.size() && cp.starts_with(cd) && cp[cd.size()] == '/';
}

}  // namespace vsk::drive::path
