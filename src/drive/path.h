// Lexical path handling: the cleaning and joining that the drive layout's
// rules are written in. Nothing here touches the filesystem.
//
// Clean follows the usual lexical rules: duplicate slashes collapse, "."
// elements go, ".." removes the element before it (at the root it is
// dropped, in a relative path it is kept when nothing is left to remove),
// trailing slashes go, and an empty result reads ".".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vsk::drive::path {

std::string Clean(std::string_view p);

// The non-empty parts joined with "/" and cleaned; "" when every part is empty.
std::string JoinAll(std::initializer_list<std::string_view> parts);
template <typename... Parts>
std::string Join(const Parts&... parts) {
  return JoinAll({std::string_view(parts)...});
}

// All but the last element, cleaned ("." for a bare name, "/" for "/x").
std::string Dir(std::string_view p);
// The last element after trailing slashes are removed; "." for "", "/" for
// a path of slashes only.
std::string Base(std::string_view p);

// True when p (cleaned) is dir or lies below it; both are cleaned first.
bool IsWithin(std::string_view p, std::string_view dir);

}  // namespace vsk::drive::path
