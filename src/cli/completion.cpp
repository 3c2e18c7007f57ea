/*
 * Builds bash and zsh completion scripts from a CLI11 command tree. Walk calls Collect, which goes
 * depth first and emits one Node per visible command, parent before children; each Node carries
 * its own flags plus those gathered from its ancestors. Each generator turns the nodes into shell
 * case tables keyed by the quoted command path, so the root is '' and a child is ' samba dfree'.
 * It then appends one driver function that rebuilds that path from the words typed so far and
 * looks it up in the tables. FunctionName and Quote turn the program name and help text into words
 * that shell source can hold.
 */
#include "cli/completion.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace vsk::cli {
namespace {

// What a shell needs to know about one visible command: where it sits, the
// words that may follow it, and its flags (inherited ones included, since the
// parser lets parent flags follow any command word).
struct Node {
  std::string path;                                           // " samba dfree"; the root is ""
  std::vector<std::pair<std::string, std::string>> commands;  // name, short text
  std::vector<std::string> flags;
  std::vector<std::string> value_flags;  // flags whose value is the next word
  // Set when any positional argument of this command has the type name "PATH"; the scripts then
  // offer file names as well as subcommands.
  bool takes_path = false;
};

// A subcommand needs both a name and a non-empty group to count. An empty group is how CLI11 hides
// a command from help, so such commands are left out here too.
bool Visible(const CLI::App* app) { return !app->get_name().empty() && !app->get_group().empty(); }

// flags and value_flags are taken by value, so each call extends its own copy. A child sees its
// parent's flags plus its own, and siblings never see each other's.
void Collect(const CLI::App& app, const std::string& path, std::vector<std::string> flags,
             std::vector<std::string> value_flags, std::vector<Node>& out) {
  Node node;
  node.path = path;
  for (const CLI::Option* opt : app.get_options()) {
    // Positional arguments are not flags and add no words; the only thing they can do is set
    // takes_path.
    if (opt->get_positional() && !opt->nonpositional()) {
      if (opt->get_type_name() == "PATH") node.takes_path = true;
      continue;
    }
    // A maximum of zero items marks a plain switch. Anything that consumes a value, such as --sock
    // x, also goes into value_flags, so the scripts know to skip the next word.
    bool takes_value = opt->get_items_expected_max() > 0;
    for (const auto& n : opt->get_snames()) {
      flags.push_back("-" + n);
      if (takes_value) value_flags.push_back("-" + n);
    }
    for (const auto& n : opt->get_lnames()) {
      flags.push_back("--" + n);
      if (takes_value) value_flags.push_back("--" + n);
    }
  }
  // Keeps the first occurrence of each name in its original place. A name can repeat when a
  // command declares an option its ancestor already contributed.
  auto dedupe = [](std::vector<std::string>& v) {
    std::vector<std::string> seen;
    for (auto& s : v)
      if (std::find(seen.begin(), seen.end(), s) == seen.end()) seen.push_back(s);
    v = std::move(seen);
  };
  dedupe(flags);
  dedupe(value_flags);
  node.flags = flags;
  node.value_flags = value_flags;

  std::vector<const CLI::App*> children;
  // The filter overload is used because it returns every subcommand. The argument-less
  // get_subcommands returns only the ones that were parsed.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    if (Visible(sub)) children.push_back(sub);
  for (const CLI::App* sub : children)
    node.commands.emplace_back(sub->get_name(), sub->get_description());
  // The node is pushed before recursing, so a parent precedes its subtree. Lookups do not depend
  // on this order, since each path key is distinct.
  out.push_back(std::move(node));
  for (const CLI::App* sub : children)
    Collect(*sub, path + " " + sub->get_name(), flags, value_flags, out);
}

std::vector<Node> Walk(const CLI::App& root) {
  std::vector<Node> nodes;
  Collect(root, "", {}, {}, nodes);
  return nodes;
}

// Shell function names allow fewer characters than program names do.
std::string FunctionName(const std::string& program) {
  std::string out = "_";
  // Each character that is not alphanumeric becomes an underscore, e.g. "vsk-ctl" gives
  // "_vsk_ctl".
  for (char c : program) out += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

// Single-quoted for both shells.
std::string Quote(std::string_view s) {
  // An embedded quote closes the string, adds an escaped quote and reopens it, so it's becomes
  // 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::vector<std::string> Names(const Node& node) {
  std::vector<std::string> names;
  for (const auto& [name, _] : node.commands) names.push_back(name);
  return names;
}

}  // namespace

std::string BashCompletion(const CLI::App& root) {
  const std::string program = root.get_name();
  const std::string fn = FunctionName(program);
  auto nodes = Walk(root);

  std::string commands, flags, value_flags, path_args;
  for (const Node& n : nodes) {
    // The path is quoted so that the case pattern matches it literally, leading space included.
    const std::string key = Quote(n.path);
    // Commands with no visible children get no entry, so the lookup prints nothing for them. Every
    // node gets a flags entry, even an empty one.
    if (!n.commands.empty())
      commands += fmt::format("        {}) echo {} ;;\n", key, Quote(Join(Names(n))));
    flags += fmt::format("        {}) echo {} ;;\n", key, Quote(Join(n.flags)));
    if (!n.value_flags.empty())
      value_flags += fmt::format("        {}) echo {} ;;\n", key, Quote(Join(n.value_flags)));
    // Listed paths return 0; any other path falls through to the return 1 in the generated
    // function.
    if (n.takes_path) path_args += fmt::format("        {}) return 0 ;;\n", key);
  }

  // The driver scans words 1 to COMP_CWORD-1 and skips each flag value. A word that names a
  // subcommand of the current path extends cmdpath, and any other word, such as an argument,
  // leaves it unchanged. After the scan: after a value flag or "=" it offers nothing; a word
  // starting with "-" gets flags; anything else gets subcommands, plus files when the path takes
  // one. Doubled braces are fmt escapes.
  std::string s;
  s += fmt::format("# bash completion for {0}\n# Load with: source <({0} completion bash)\n\n",
                   program);
  s += fmt::format("{}_commands() {{\n    case \"$1\" in\n{}    esac\n}}\n\n", fn, commands);
  s += fmt::format("{}_flags() {{\n    case \"$1\" in\n{}    esac\n}}\n\n", fn, flags);
  s += fmt::format("{}_value_flags() {{\n    case \"$1\" in\n{}    esac\n}}\n\n", fn, value_flags);
  s += fmt::format("{}_path_arg() {{\n    case \"$1\" in\n{}    esac\n    return 1\n}}\n\n", fn,
                   path_args);
  // Succeeds when $1 equals one of the words in $2. $2 is left unquoted so that it splits into
  // words.
  s += fmt::format(
      "{}_in() {{\n    local w\n    for w in $2; do [[ $w == \"$1\" ]] && return 0; done\n"
      "    return 1\n}}\n\n",
      fn);
  // Bash splits "--sock=x" into "--sock", "=", "x" (COMP_WORDBREAKS), so an
  // "=" word means the next word is a flag's value.
  s += fmt::format(
      R"SH({0}() {{
    local cur prev word cmdpath="" skip=0 i
    cur="${{COMP_WORDS[COMP_CWORD]}}"
    prev="${{COMP_WORDS[COMP_CWORD-1]}}"
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word="${{COMP_WORDS[i]}}"
        if ((skip)); then skip=0; continue; fi
        case "$word" in
            =) skip=1; continue ;;
            -*)
                if [[ "${{COMP_WORDS[i+1]}}" != "=" ]] && {0}_in "$word" "$({0}_value_flags "$cmdpath")"; then
                    skip=1
                fi
                continue ;;
        esac
        if {0}_in "$word" "$({0}_commands "$cmdpath")"; then
            cmdpath="$cmdpath $word"
        fi
    done
    if [[ "$cur" == "=" || "$prev" == "=" ]] || {0}_in "$prev" "$({0}_value_flags "$cmdpath")"; then
        return 0
    fi
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$({0}_flags "$cmdpath")" -- "$cur"))
        return 0
    fi
    COMPREPLY=($(compgen -W "$({0}_commands "$cmdpath")" -- "$cur"))
    if {0}_path_arg "$cmdpath"; then
        COMPREPLY+=($(compgen -f -- "$cur"))
    fi
    return 0
}}

complete -o filenames -F {0} {1}
)SH",
      fn, program);
  return s;
}

std::string ZshCompletion(const CLI::App& root) {
  const std::string program = root.get_name();
  const std::string fn = FunctionName(program);
  auto nodes = Walk(root);

  std::string commands, flags, value_flags, path_args;
  for (const Node& n : nodes) {
    const std::string key = Quote(n.path);
    if (!n.commands.empty()) {
      std::vector<std::string> described;
      for (const auto& [name, text] : n.commands) {
        std::string escaped;
        for (char c : text) {
          // _describe splits "name:text" at the first unescaped colon, so colons in the help text
          // get a backslash, e.g. "a:b" becomes "a\:b". Command names are not escaped.
          if (c == ':') escaped += '\\';
          escaped += c;
        }
        described.push_back(Quote(name + ":" + escaped));
      }
      commands += fmt::format("        ({}) reply=({}) ;;\n", key, Join(described));
    }
    // Flag names go in unquoted; they come straight from option names.
    flags += fmt::format("        ({}) reply=({}) ;;\n", key, Join(n.flags));
    if (!n.value_flags.empty())
      value_flags += fmt::format("        ({}) reply=({}) ;;\n", key, Join(n.value_flags));
    if (n.takes_path) path_args += fmt::format("        ({}) return 0 ;;\n", key);
  }

  std::string s;
  s += fmt::format(
      "#compdef {0}\n# zsh completion for {0}: put in a directory on $fpath as {1},\n"
      "# or load with: source <({0} completion zsh)\n\n",
      program, fn);
  s += fmt::format("{}_commands() {{\n    reply=()\n    case $1 in\n{}    esac\n}}\n\n", fn,
                   commands);
  s += fmt::format("{}_flags() {{\n    reply=()\n    case $1 in\n{}    esac\n}}\n\n", fn, flags);
  s += fmt::format("{}_value_flags() {{\n    reply=()\n    case $1 in\n{}    esac\n}}\n\n", fn,
                   value_flags);
  s += fmt::format("{}_path_arg() {{\n    case $1 in\n{}    esac\n    return 1\n}}\n\n", fn,
                   path_args);
  // zsh's words array starts at 1 with the program name, so the scan runs from 2 to CURRENT-1. A
  // joined "--flag=value" is one word and is skipped whole. (Ie) gives the exact-match index,
  // where 0 means absent. The commands reply holds "name:text", so the text is stripped with %%:*
  // before matching. The last block calls the function when the file is autoloaded as its body,
  // and registers it with compdef when the file is sourced.
  s += fmt::format(
      R"SH({0}() {{
    local cmdpath="" word prev skip=0 i
    local -a reply cmds
    for ((i = 2; i < CURRENT; i++)); do
        word=${{words[i]}}
        if ((skip)); then skip=0; continue; fi
        case $word in
            (--*=*) continue ;;
            (-*)
                {0}_value_flags "$cmdpath"
                (( ${{reply[(Ie)$word]}} )) && skip=1
                continue ;;
        esac
        {0}_commands "$cmdpath"
        (( ${{${{reply[@]%%:*}}[(Ie)$word]}} )) && cmdpath="$cmdpath $word"
    done
    prev=${{words[CURRENT-1]}}
    {0}_value_flags "$cmdpath"
    if [[ $PREFIX != -* ]] && (( ${{reply[(Ie)$prev]}} )); then
        _message 'value'
        return 0
    fi
    if [[ $PREFIX == -* ]]; then
        {0}_flags "$cmdpath"
        compadd -- $reply
        return 0
    fi
    {0}_commands "$cmdpath"
    cmds=($reply)
    (( $#cmds )) && _describe -t commands 'command' cmds
    if {0}_path_arg "$cmdpath"; then
        _files
    fi
    return 0
}}

if [ "$funcstack[1]" = "{0}" ]; then
    {0} "$@"
else
    compdef {0} {1}
fi
)SH",
      fn, program);
  return s;
}

}  // namespace vsk::cli
