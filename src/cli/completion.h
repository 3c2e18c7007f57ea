// Shell completion scripts generated from the live command tree, so that they
// can never disagree with what the parser accepts. Hidden commands are left
// out, as they are in help.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace vsk::cli {

// A script for `source <(vsk completion bash)`, registered with complete -F.
std::string BashCompletion(const CLI::App& root);
// A #compdef script for a directory on $fpath, or for sourcing.
std::string ZshCompletion(const CLI::App& root);

}  // namespace vsk::cli
