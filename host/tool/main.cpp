// zun: runs algorithm modules on knapsack instances and checks what they did.
//   zun run --module build/algorithms/libmolten_ka.so
//   zun --help (and zun SUBCOMMAND --help) for everything else.
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <string_view>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "author_commands.hpp"
#include "early_start.hpp"
#include "last_resort.hpp"
#include "tool.hpp"
#include "zun_host/protocol.hpp"

namespace {

constexpr const char *kFooter = R"text(Exit status:
  0  the work was carried out and reported, whatever the algorithm answered
     (an error, an exhausted budget, a crash, a timeout or a memory limit is
     the run's outcome, not a failure of zun)
  1  evaluate rejected the solution; verify found a difference; merge found
     runs missing
  2  bad input (options, module, seed, track, files) or a failure of zun
  130  a batch or verify interrupted by SIGINT, SIGTERM or SIGHUP (rerun it
       to resume), or a run whose runner a signal from outside ended

Outcomes (the "outcome" of a run): success, error (the module's error
report), exhausted (the fuel budget ran out: exit status 87), crashed (a
signal or an unexpected exit), timeout (--timeout passed), memory_limit (a
needed allocation failed under --memory-limit: exit status 86),
sandbox_violation (a system call the sandbox refuses, named in the record:
exit status 88).

Each run happens in a fresh zun_runner process with a fixed environment:
LC_ALL=C, PATH=/usr/bin:/bin, and ZUN_BACKTRACE=1 only with --backtrace; and
in a sandbox (a system-call filter and limits, and in batch and verify empty
network and mount namespaces where the machine allows them) unless
--no-sandbox is given. The record's "sandbox" says which was in force.

Batch seeds: run i (from 0) of a batch uses the seed SHA-256(B || i), where B
is the 32 bytes of --base-seed and i is 8 bytes little-endian; e.g. run 1
of the all-zero base seed:
  python3 -c "import hashlib; print(hashlib.sha256(bytes(32) + (1).to_bytes(8, 'little')).hexdigest())"
--shard K/N runs the indices i with i mod N = K; --shard auto takes K and N
from a Slurm job array numbered 0 to N-1. zun merge OUT SHARD... joins the
shard files into one, checked.
)text";

// The commands by the source that defines them. Making every command's
// options costs a tenth of a millisecond, a twentieth of a whole `zun run`,
// so a command named first gets its own group alone.
struct CommandGroup {
  std::initializer_list<std::string_view> names;
  void (*add)(CLI::App &, int &);
};
const CommandGroup kCommandGroups[] = {{{"run", "generate", "evaluate"}, zun_tool::add_single_run_commands},
                                       {{"batch"}, zun_tool::add_batch_command},
                                       {{"verify"}, zun_tool::add_verify_command},
                                       {{"profile"}, zun_tool::add_profile_command},
                                       {{"merge"}, zun_tool::add_merge_command},
                                       {{"new"}, zun_tool::add_new_command},
                                       {{"compare"}, zun_tool::add_compare_command},
                                       {{"show"}, zun_tool::add_show_command},
                                       {{"report"}, zun_tool::add_report_command}};

void add_commands(CLI::App &app, int &status, const char *first_argument) {
  for (const CommandGroup &group : kCommandGroups)
    for (std::string_view name : group.names)
      if (first_argument != nullptr && name == first_argument) {
        group.add(app, status);
        return;
      }
  // No command, an option, an unknown name, or `help` (which prints the whole
  // help when no module is given): all of them.
  for (const CommandGroup &group : kCommandGroups)
    group.add(app, status);
}

// `zun run` starts its runner first: the runner's start (the dynamic loader
// above all) then overlaps all that zun does before the run, reading the
// command line first. --backtrace is guessed from the words alone; a guess
// that the options prove wrong costs only a second start.
// A statically linked zun started it already, before the C library's start
// (early_start.cpp): it is adopted then.
void start_runner_for_run(int argc, char **argv) {
  if (argc < 2 || std::string_view(argv[1]) != "run")
    return;
  zun_host::RunSettings settings;
  bool sandboxed = true;
  for (int i = 2; i < argc; ++i) {
    settings.backtrace = settings.backtrace || std::string_view(argv[i]) == "--backtrace";
    sandboxed = sandboxed && std::string_view(argv[i]) != "--no-sandbox";
  }
  // The kernel takes longer to make the namespaces than zun takes to read
  // the command line and open the module: begun now, they are ready about
  // when the runner's request is. (A wrong guess costs only their making.)
  if (sandboxed)
    zun_sandbox::start_making_shared_namespaces();
  if (const zun_tool::EarlyRunner &early = zun_tool::early_runner; early.pid > 0) {
    zun_host::StartedRunner started;
    started.pid = early.pid;
    started.input = early.input;
    started.sources[0] = early.stdout_source;
    started.sources[1] = early.stderr_source;
    started.sources[2] = early.channel;
    zun_host::adopt_runner_ahead(settings, started);
    return;
  }
  zun_host::start_runner_ahead(settings);
}

// Descriptors 0 to 2 are what the runners' pipes must never be mistaken for.
void ensure_standard_descriptors() {
  for (int fd = 0; fd < 3; ++fd)
    if (::fcntl(fd, F_GETFD) < 0)
      ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
}

// Before the C++ library's start-up and that of every other source (the
// iostream locale and the command-line library's validators, a fifth of a
// millisecond together), which `zun run`'s runner need not wait for. The C
// library passes a constructor the arguments of main.
__attribute__((constructor(101))) void start_before_static_initialisers(int argc, char **argv, char **) {
  ensure_standard_descriptors();
  start_runner_for_run(argc, argv);
}

} // namespace

int main(int argc, char **argv) {
  std::signal(SIGPIPE, SIG_IGN);
  zun_tool::install_last_resort();

  CLI::App app("zun: run algorithm modules on knapsack instances under a fuel budget, batch them, and verify "
               "recorded runs.",
               "zun");
  app.footer(kFooter);
  app.require_subcommand(1);
  app.fallthrough(false);
  int status = zun_tool::kDone;
  add_commands(app, status, argc > 1 ? argv[1] : nullptr);
  // A command's help lists its own options; what all commands share is in zun --help.
  for (CLI::App *command : app.get_subcommands({}))
    command->footer("Exit statuses, outcomes, the runner's environment and batch seeds: zun --help");

  if (argc == 1) {
    std::fputs(app.help().c_str(), stderr);
    return zun_tool::kBadInput;
  }
  // The command's own help is where its options are listed.
  std::string see_help = "see zun --help";
  if (argv[1][0] != '-') {
    bool known = false;
    std::string commands;
    for (const CLI::App *command : app.get_subcommands({})) {
      known = known || command->get_name() == argv[1];
      commands += (commands.empty() ? "" : ", ") + command->get_name();
    }
    if (!known)
      return zun_tool::fail(std::string("unknown command '") + argv[1] + "' (the commands are " + commands + "; " +
                            see_help + ")");
    see_help = std::string("see zun ") + argv[1] + " --help";
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    std::fputs(app.help().c_str(), stdout);
    return zun_tool::kDone;
  } catch (const CLI::CallForAllHelp &) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return zun_tool::kDone;
  } catch (const CLI::ParseError &error) {
    // A subcommand's --help arrives here too, as a CallForHelp of that subcommand.
    if (error.get_exit_code() == 0)
      return app.exit(error);
    std::string message = error.what();
    return zun_tool::fail(message + " (" + see_help + ")");
  } catch (const std::exception &error) {
    return zun_tool::unexpected_failure(error.what());
  } catch (...) {
    return zun_tool::unexpected_failure(nullptr);
  }
  std::fflush(stdout);
  if (std::ferror(stdout))
    return zun_tool::fail("cannot write to standard output");
  return status;
}
