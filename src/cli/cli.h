// The command line of the vsk executable.
//
// Run builds the command tree, parses the arguments and runs the chosen
// command. Help, usage and parse errors are never printed by the parser:
// help goes to standard output and every failure, a parse failure included,
// comes back as the error so that main logs it once at fatal level.
#pragma once

#include "base/error.h"

namespace vsk::cli {

// The daemon's version, printed by `vsk version`.
inline constexpr const char* kVersion = "2.23.0";

Result<> Run(int argc, const char* const* argv);

}  // namespace vsk::cli
