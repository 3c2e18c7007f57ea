#include "base/validate.h"

namespace vsk::validate {

Result<> Path(std::string_view path) {
  auto bad = [&](std::string_view why) { return fail("invalid path {:?}: {}", path, why); };
  if (path.empty() || path[0] != '/') return bad("not absolute");
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return bad("control character");
  if (path == "/") return {};
  if (path.back() == '/') return bad("trailing slash");
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return bad("not clean");
    start = end + 1;
  }
  return {};
}

}  // namespace vsk::validate
