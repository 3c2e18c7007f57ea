/*
 * Builds the vsk command tree on CLI11, parses argv and dispatches the chosen command. Each
 * command is a Command record kept in a deque and reached from its CLI::App through by_app_. Each
 * one gets a hidden catch-all positional that collects its words, so argument counts and unknown
 * words are judged by Dispatch in this file's own wording, not by CLI11. The Tree constructor
 * registers commands, global options and the help texts that HelpFormatter merges into CLI11's
 * output. Run follows the parsed subcommands down to the deepest one and dispatches it, and every
 * error comes back as a Result.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/completion.h"
#include "daemon/start.h"
#include "remove/recursive_remove.h"

namespace vsk::cli {
namespace {

// Argument bounds of a command; a negative max means no upper bound.
struct Arity {
  // With the default {0, 0}, a leaf command given any word fails in Dispatch with "accepts 0
  // arg(s), received N".
  int min = 0;
  int max = 0;
};

enum class Access { Anyone, RootOnly };
enum class Listing { Hidden, Shown };

struct Command;
using Action = std::function<Result<>(const Command&)>;

struct Command {
  CLI::App* app = nullptr;
  Arity arity;
  Access access = Access::Anyone;
  std::vector<std::string> args;
  Action run;  // none: a group, which prints its help when called alone
};

// CLI11's help, plus what it lacks: a long text beside the short one, the
// arguments in our words (the positionals behind them are catch-alls that
// only exist so that argument counts are reported in our words), and the
// root's flags shown as global on every command, since they may follow any
// command word.
class HelpFormatter : public CLI::Formatter {
 public:
  struct Argument {
    std::string name;
    std::string text;
  };
  struct Extra {
    std::string long_help;
    std::string usage;  // the arguments part of the usage line
    std::vector<Argument> arguments;
  };

  // Uses operator[], so asking for an app's Extra creates an empty one; find, by contrast, never
  // inserts.
  Extra& extra(const CLI::App* app) { return extra_[app]; }

  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    // Sub mode renders a subcommand's entry inside its parent's listing, which stays CLI11's own
    // format.
    if (mode == CLI::AppFormatMode::Sub) return CLI::Formatter::make_help(app, name, mode);
    const Extra* x = find(app);
    std::string out = make_description(app) + make_usage(app, name);
    if (x && !x->arguments.empty()) {
      std::stringstream args;
      args << "\nArguments:\n";
      for (const auto& a : x->arguments)
        CLI::detail::format_help(args, a.name, a.text, get_column_width());
      out += args.str();
    }
    // The empty group holds hidden options, the catch-all "args" included, so they never appear in
    // help.
    for (const std::string& group : app->get_groups()) {
      if (group.empty()) continue;
      auto opts = app->get_options(
          [&](const CLI::Option* o) { return o->nonpositional() && o->get_group() == group; });
      if (!opts.empty()) out += make_group(group, false, opts);
    }
    out += make_subcommands(app, mode);

    // Only on a subcommand: on the root, these same flags already show up in the group loop above.
    const CLI::App* root = app;
    while (root->get_parent() != nullptr) root = root->get_parent();
    if (root != app) {
      auto globals = root->get_options([root](const CLI::Option* o) {
        return o->nonpositional() && o != root->get_help_ptr() && !o->get_group().empty();
      });
      if (!globals.empty()) out += make_group("Global options", false, globals);
    }
    return out + make_footer(app);
  }

  std::string make_description(const CLI::App* app) const override {
    const Extra* x = find(app);
    std::string text = x && !x->long_help.empty() ? x->long_help : app->get_description();
    return text.empty() ? std::string() : text + "\n\n";
  }

  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string out = get_label("Usage") + ": " + name;
    // Counting only nonpositional options keeps the hidden "args" positional from adding
    // "[OPTIONS]".
    if (!app->get_options([](const CLI::Option* o) { return o->nonpositional(); }).empty())
      out += " [" + get_label("OPTIONS") + "]";
    if (const Extra* x = find(app); x && !x->usage.empty()) out += " " + x->usage;
    // Hidden subcommands have an empty group, so a command with only hidden children shows no
    // "[SUBCOMMAND]".
    if (!app->get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); }).empty())
      out += " [" + get_label("SUBCOMMAND") + "]";
    return out + "\n";
  }

 private:
  const Extra* find(const CLI::App* app) const {
    auto it = extra_.find(app);
    return it == extra_.end() ? nullptr : &it->second;
  }

  std::map<const CLI::App*, Extra> extra_;
};

// Walks up to the root, e.g. "vsk samba dfree".
std::string FullName(const CLI::App* app) {
  std::string name = app->get_name();
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent())
    name = p->get_name() + " " + name;
  return name;
}

// {1, 1} with 0 gives "accepts 1 arg(s), received 0", and {1, 2} with 3 gives "accepts between 1
// and 2 arg(s), received 3". The "at least" form is reached only when received is below min, since
// an unbounded max never overflows.
std::string ArityError(const Arity& arity, size_t received) {
  if (arity.min == arity.max)
    return fmt::format("accepts {} arg(s), received {}", arity.min, received);
  if (arity.max < 0)
    return fmt::format("requires at least {} arg(s), only received {}", arity.min, received);
  return fmt::format("accepts between {} and {} arg(s), received {}", arity.min, arity.max,
                     received);
}

class Tree {
 public:
  explicit Tree(std::string program);
  Result<> Run(int argc, const char* const* argv);

 private:
  Command& Add(CLI::App* parent, const std::string& name, const std::string& text, Listing listing,
               Arity arity = {}, Action run = nullptr);
  // Every command has a hidden catch-all positional that receives its
  // arguments; this is what help shows of them instead.
  enum class Completes { Words, Paths };
  void Arguments(Command& cmd, std::string usage, std::vector<HelpFormatter::Argument> arguments,
                 Completes completes = Completes::Words);
  void CatchAll(Command& cmd);
  std::string Help(const CLI::App* app) const {
    return formatter_->make_help(app, FullName(app), CLI::AppFormatMode::Normal);
  }
  Result<> Dispatch(const Command& cmd);
  Result<> HelpCommand(const Command& cmd);

  CLI::App root_;
  std::shared_ptr<HelpFormatter> formatter_ = std::make_shared<HelpFormatter>();
  std::deque<Command> commands_;  // stable addresses: options bind to args
  // Holds every App made through Add, plus the root. Run's at() would throw for any other App,
  // which the outer Run turns into an error.
  std::map<const CLI::App*, Command*> by_app_;
  Globals globals_;
  daemon::StartOptions start_;
  std::string migrate_target_;
  std::string migrate_drives_root_;
  int64_t sync_every_ = 0;
};

Command& Tree::Add(CLI::App* parent, const std::string& name, const std::string& text,
                   Listing listing, Arity arity, Action run) {
  CLI::App* app = parent->add_subcommand(name, text);
  // Hidden commands still run; they are only left out of help and completion.
  if (listing == Listing::Hidden) app->group("");
  // At most one subcommand per level, so the parsed subcommands form a single chain, which Run
  // follows through front().
  app->require_subcommand(0, 1);
  Command& cmd = commands_.emplace_back();
  cmd.app = app;
  cmd.arity = arity;
  cmd.run = std::move(run);
  by_app_[app] = &cmd;
  CatchAll(cmd);
  return cmd;
}

void Tree::CatchAll(Command& cmd) {
  // Binds to cmd.args inside the deque element, which is why commands_ must never move its
  // elements.
  CLI::Option* opt = cmd.app->add_option("args", cmd.args);
  // Never satisfied, so that CLI11 keeps a "--" for this command instead of
  // handing it up to the parent; it is not required, so nothing checks it.
  opt->expected(1 << 20, CLI::detail::expected_max_vector_size);
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  opt->group("");
}

void Tree::Arguments(Command& cmd, std::string usage,
                     std::vector<HelpFormatter::Argument> arguments, Completes completes) {
  auto& extra = formatter_->extra(cmd.app);
  extra.usage = std::move(usage);
  extra.arguments = std::move(arguments);
  // The completion scripts look for this mark.
  if (completes == Completes::Paths) cmd.app->get_option("args")->type_name("PATH");
}

Tree::Tree(std::string program) : root_("NAS command-line interface", std::move(program)) {
  // Before any subcommand exists: formatter and fall-through are inherited
  // at creation, and fall-through is what lets --network and --sock follow
  // the command words.
  root_.formatter(formatter_);
  // Must come before any Add, as the comment above says: subcommands copy these settings when they
  // are created.
  root_.fallthrough();
  root_.require_subcommand(0, 1);

  root_.add_option("--network", globals_.network, "--network tcp");
  root_.add_option("--sock", globals_.sock, "--sock 9000");
  // Assigned after declaring, so help shows no default for them.
  globals_.network = "unix";
  globals_.sock = "@talvo-drive-config";

  // The root has no run action, so a bare `vsk` prints the root help, and a stray word gives
  // "unknown command".
  Command& root = commands_.emplace_back();
  root.app = &root_;
  by_app_[&root_] = &root;
  CatchAll(root);

  // daemon
  Command& daemon = Add(&root_, "daemon", "Talvo-Drive config daemon", Listing::Hidden);
  Command& start = Add(daemon.app, "start", "Initiate config daemon", Listing::Hidden, {},
                       [this](const Command&) {
                         start_.network = globals_.network;
                         start_.sock = globals_.sock;
                         return daemon::Start(start_);
                       });
  start.app->add_flag("--multicore", start_.multicore, "--multicore true");
  start.app->add_flag("--lockosthread", start_.lockosthread, "--lockosthread true");
  start.app->add_flag("-v,--verbose", start_.verbose, "verbose output");
  // Set after declaring, like the globals, so help shows no default for them.
  start_.multicore = true;
  start_.lockosthread = true;
  start_.verbose = false;

  // migrate
  Command& migrate = Add(&root_, "migrate", "migrate to target version", Listing::Hidden, {},
                         [this](const Command&) -> Result<> {
                           // No target: nothing to migrate to, which is a success.
                           if (migrate_target_.empty()) return {};
                           return fail("migrate: not available in this build");
                         });
  // Checked by Dispatch before the action runs, so a non-root caller gets RequireRoot's error even
  // with no target.
  migrate.access = Access::RootOnly;
  migrate.app->add_option("-t,--target", migrate_target_, "target version");
  migrate.app->add_option("-r,--drivesRoot", migrate_drives_root_, "the parent dir of talvo-drives")
      ->default_val("/volume");

  // nfs
  Command& nfs = Add(&root_, "nfs", "nfs related command", Listing::Hidden);
  Command& exports = Add(nfs.app, "exports", "", Listing::Hidden);
  Add(exports.app, "regen", "Regen nfs exports config", Listing::Hidden, {},
      [this](const Command&) { return NFSExportsRegen(globals_); });

  // rm
  Command& rm =
      Add(&root_, "rm", "Recursively remove a path with periodic syncfs", Listing::Hidden, {1, 1},
          [this](const Command& c) {
            // args[0] exists because Dispatch has already enforced arity {1, 1}.
            return remove::RecursiveRemoveWithSync(c.args[0], sync_every_);
          });
  Arguments(rm, "path", {{"path", "the tree to remove"}}, Completes::Paths);
  formatter_->extra(rm.app).long_help =
      "Recursively remove a path with periodic syncfs operations\n"
      "to ensure data is properly synced to disk after large deletions.\n"
      "This is an optimized alternative to 'rm -rf' that syncs after a configurable number of "
      "entries.";
  rm.app
      ->add_option("--sync-every", sync_every_, "Sync filesystem after removing this many entries")
      ->default_val(10000);

  // samba
  Command& samba = Add(&root_, "samba", "SMB networking protocol", Listing::Hidden);
  Command& dfree =
      Add(samba.app, "dfree", "return disk total/avilable in kB", Listing::Hidden, {1, 1},
          [this](const Command& c) { return SambaDFree(globals_, c.args[0]); });
  Arguments(dfree, "mount", {{"mount", "the mount path; a relative one is made absolute"}},
            Completes::Paths);
  Command& share = Add(samba.app, "share", "", Listing::Hidden);
  Command& share_regen = Add(share.app, "regen", "Regen samba share config", Listing::Hidden, {},
                             [](const Command&) -> Result<> {
                               return fail("samba share regen: not available in this build");
                             });
  share_regen.access = Access::RootOnly;

  // version
  Add(&root_, "version", "version echo", Listing::Shown, {}, [](const Command&) -> Result<> {
    fmt::print("{}\n", kVersion);
    return {};
  });

  // call: a raw request, for trying out operations by hand.
  Command& call =
      Add(&root_, "call", "Send one request and print the reply as JSON", Listing::Hidden, {1, 2},
          [this](const Command& c) { return Call(globals_, c.args); });
  Arguments(
      call, "OP [JSON]",
      {{"OP", "operation name or number"}, {"JSON", "the operation's request member, as JSON"}});
  formatter_->extra(call.app).long_help =
      "Send one request and print the reply as one line of JSON.\n"
      "OP is an operation name (OP_LINUX_SERVICESTATE) or number; JSON, if given, is the\n"
      "request member of that operation in the protobuf JSON mapping. Exits non-zero\n"
      "unless the reply's status is 200 or 204.";

  // help
  Command& help = Add(&root_, "help", "Help about any command", Listing::Shown, {0, -1},
                      [this](const Command& c) { return HelpCommand(c); });
  Arguments(help, "[command...]", {{"command", "the command words"}});

  // completion
  Command& completion =
      Add(&root_, "completion", "Print a shell completion script", Listing::Shown);
  Command& bash = Add(completion.app, "bash", "Print the bash completion script", Listing::Shown,
                      {}, [this](const Command&) -> Result<> {
                        fmt::print("{}", BashCompletion(root_));
                        return {};
                      });
  formatter_->extra(bash.app).long_help = fmt::format(
      "Print the bash completion script. To load it in the current shell:\n"
      "  source <({} completion bash)",
      root_.get_name());
  Command& zsh = Add(completion.app, "zsh", "Print the zsh completion script", Listing::Shown, {},
                     [this](const Command&) -> Result<> {
                       fmt::print("{}", ZshCompletion(root_));
                       return {};
                     });
  formatter_->extra(zsh.app).long_help = fmt::format(
      "Print the zsh completion script. Save it as _{0} in a directory\n"
      "on $fpath, or load it in the current shell:\n"
      "  source <({0} completion zsh)",
      root_.get_name());
}

Result<> Tree::HelpCommand(const Command& cmd) {
  const CLI::App* app = &root_;
  // "help samba dfree" walks root to samba to dfree. check_name also finds hidden commands. The
  // first unmatched word fails with all the words joined, e.g. "unknown help topic \"samba x\"".
  for (const auto& word : cmd.args) {
    auto found = app->get_subcommands([&](const CLI::App* s) { return s->check_name(word); });
    if (found.empty()) return fail("unknown help topic \"{}\"", fmt::join(cmd.args, " "));
    app = found.front();
  }
  fmt::print("{}", Help(app));
  return {};
}

Result<> Tree::Dispatch(const Command& cmd) {
  // The root check comes first, so a root-only command refuses a non-root caller before its
  // arguments are even counted.
  if (cmd.access == Access::RootOnly) TRY(RequireRoot());
  if (!cmd.run) {
    // A group: any word left over is a command it does not have.
    if (!cmd.args.empty())
      return fail("unknown command \"{}\" for \"{}\"", cmd.args.front(), FullName(cmd.app));
    fmt::print("{}", Help(cmd.app));
    return {};
  }
  // Counted only here: the catch-all's huge expected count means CLI11 never checks it.
  const auto received = cmd.args.size();
  if (received < static_cast<size_t>(cmd.arity.min) ||
      (cmd.arity.max >= 0 && received > static_cast<size_t>(cmd.arity.max)))
    return fail("{}", ArityError(cmd.arity, received));
  return cmd.run(cmd);
}

Result<> Tree::Run(int argc, const char* const* argv) {
  try {
    root_.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    const CLI::App* app = &root_;
    while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
    fmt::print("{}", Help(app));
    return {};
  } catch (const CLI::ParseError& e) {
    // Parse errors come back as text. Nothing is printed here, so main can log them once.
    return fail("{}", e.what());
  }
  const CLI::App* app = &root_;
  while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
  return Dispatch(*by_app_.at(app));
}

std::string ProgramName(int argc, const char* const* argv) {
  // "/usr/bin/vsk" gives "vsk". A missing argv[0], or one ending in "/", leaves an empty name,
  // which falls back to "vsk".
  std::string name = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  return name.empty() ? "vsk" : name;
}

}  // namespace

Result<> Run(int argc, const char* const* argv) {
  // Parse errors are handled inside; this is the backstop for anything else
  // the libraries below may throw.
  try {
    Tree tree(ProgramName(argc, argv));
    return tree.Run(argc, argv);
  } catch (const std::exception& e) {
    return fail("{}", e.what());
  }
}

}  // namespace vsk::cli
