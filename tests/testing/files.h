// Whole files, for tests that compare what is on disk.
#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vsk::testing {

// The file's bytes, or nothing when it cannot be opened.
inline std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The file's bytes; "" when it cannot be opened.
inline std::string FileText(const std::string& path) { return ReadFile(path).value_or(""); }

}  // namespace vsk::testing
