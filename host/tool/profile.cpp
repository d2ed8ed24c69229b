// zun profile: one run of a profiling build, as zun run makes it, and where its
// fuel went: a table of the top functions, and in --out DIR the profile as
// folded stacks, a speedscope file and an SVG flame graph.
//   zun profile --module build/algorithms/libgrasp_tabu_profiled.so --fuel 100000000 --out prof
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "instance_options.hpp"
#include "profile_output.hpp"
#include "tool.hpp"

namespace zun_tool {
namespace {

// What the profile runtime of a profiling build imports beyond any module: its
// own pages for the tree, and the exit handler that writes it.
constexpr const char *kProfileRuntimeImports[] = {"mmap", "mremap", "munmap", "__errno_location", "__cxa_atexit"};

using zun_host::RunDescription;

// Reads with an offset of its own from the start of the file, so it does not matter where earlier
// writes left the descriptor's position.
Expected<std::string> read_whole(int fd) {
  std::string text;
  char buffer[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    // A signal interrupted the read before it got anything; the same offset is tried again.
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return Error{std::string("cannot read the profile back: ") + std::strerror(errno)};
    if (got == 0)
      return text;
    text.append(buffer, static_cast<size_t>(got));
    // A read may return less than the buffer holds, so the offset moves by what came, and only a
    // read of 0 bytes ends the loop.
    at += got;
  }
}

Expected<void> make_directory(const std::string &path) {
  // Creates the last part of the path only; a missing parent is an error. EEXIST is not yet
  // success, since the name may belong to a plain file, which the stat below finds out. A link to
  // a directory is accepted.
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      return {};
    return Error{"--out " + path + " is not a directory"};
  }
  return Error{"cannot create --out " + path + ": " + std::strerror(errno)};
}

// For "build/a.so" the slash is at 5 and the result is "a.so". Without a slash rfind gives npos,
// and npos + 1 wraps to 0, which keeps the whole name.
std::string file_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

struct ProfileCommand {
  RunOptions run;
  InstanceOptions instance;
  std::string out;
  uint64_t top = 15;

  // Everything that can fail cheaply comes first: options, module, instance and output directory
  // are settled before the run. The run's report is printed before the profile is examined, so it
  // is shown even when the profile turns out to be unusable.
  int execute() const {
    RunDescription description;
    if (auto applied = run.apply(description); !applied)
      return fail(applied.error());
    if (auto applied = instance.apply(description); !applied)
      return fail(applied.error());
    auto module = zun_host::ModuleImage::open(description.module_path);
    if (!module)
      return fail(module.error());
    // From here on the name means the instance built for the run and hides the member holding the
    // options.
    auto instance = description.run_instance(1, 1);
    if (!instance)
      return fail(instance.error());
    // Done before the run so that a bad --out does not cost a whole run.
    if (auto made = make_directory(out); !made)
      return fail(made.error());
    // The runner's module writes the profile into this file, open before the
    // call and read back after the process has ended.
    const int profile_fd = ::memfd_create("zun-profile", MFD_CLOEXEC);
    if (profile_fd < 0)
      return fail(std::string("cannot create the profile's file: ") + std::strerror(errno));
    // Owns a heap copy of the descriptor's number just so that its deleter closes the descriptor
    // on each of the returns below.
    std::unique_ptr<int, void (*)(int *)> closer(new int(profile_fd), [](int *fd) {
      ::close(*fd);
      delete fd;
    });

    zun_host::RunSettings settings = description.settings();
    settings.module = *module;
    settings.profile_fd = profile_fd;
    // Added to the imports the description already allows. Without them the profile runtime's own
    // calls would be outside the list.
    settings.allowed_imports.insert(settings.allowed_imports.end(), std::begin(kProfileRuntimeImports),
                                    std::end(kProfileRuntimeImports));
    // Hashes the module on another thread while it runs, so the digest adds little waiting. The
    // task keeps its own handle on the image.
    auto digest = std::async(std::launch::async, [image = *module] { return image->sha256(); });
    auto report = zun_host::run_module(settings, *instance);
    // Collected before the report is tested, and needed by print_report(), which shows the
    // description.
    description.module_sha256 = digest.get();
    if (!report)
      return fail(report.error());
    print_report(stdout, description, *report);

    auto text = read_whole(profile_fd);
    if (!text)
      return fail(text.error());
    auto tree = profile::parse_tree(*text);
    // The run's outcome and message are added because a run that ended badly can be the reason why
    // there is no readable tree.
    if (!tree)
      return fail(tree.error() + " (the run's outcome: " + std::string(zun_host::outcome_name(report->outcome)) +
                  (report->message ? ", " + *report->message : "") + ")");
    if (!tree->complete)
      return fail("the module ran out of memory for its profile; the profile is incomplete");
    // Cross-check of two separate counts: the fuel summed in the tree must equal what the run
    // itself reports. An unknown fuel_used fails as well, and nothing is written to the directory.
    if (!report->fuel_used || static_cast<uint64_t>(*report->fuel_used) != tree->total)
      return fail("the profile's total of " + std::to_string(tree->total) + " fuel differs from the run's fuel_used (" +
                  (report->fuel_used ? std::to_string(*report->fuel_used) : "unknown") + ")");

    const std::string title = "zun profile: " + file_name(description.module_path);
    // All three texts are built in memory before the first is written.
    const std::pair<std::string, std::string> files[] = {
        {out + "/profile.folded", profile::folded_stacks(*tree)},
        {out + "/profile.speedscope.json", profile::speedscope_json(*tree, title)},
        {out + "/flamegraph.svg", profile::flame_graph_svg(*tree, title)},
    };
    // Each file is replaced as a whole, but the three are not one unit: if the second fails, the
    // first is already in place.
    for (const auto &[path, contents] : files)
      if (auto written = zun_host::write_file_atomically(path, contents); !written)
        return fail(written.error());

    std::printf("\n");
    profile::print_table(stdout, *tree, top);
    std::printf("\nWrote %s/profile.folded, %s/profile.speedscope.json and %s/flamegraph.svg\n", out.c_str(),
                out.c_str(), out.c_str());
    return kDone;
  }
};

} // namespace

void add_profile_command(CLI::App &app, int &status) {
  auto profile = std::make_shared<ProfileCommand>();
  CLI::App *command = app.add_subcommand(
      "profile", "Run a profiling build of a module (libNAME_profiled.so, from zun_add_metered_module(NAME PROFILE "
                 "...)) once as zun run does, print the functions that spent the most fuel, and write the profile "
                 "to --out DIR: profile.folded (folded stacks), profile.speedscope.json and flamegraph.svg.");
  profile->run.add_to(*command);
  profile->instance.add_to(*command, "--instance");
  command->add_option("--out", profile->out, "directory for the profile's files (created if missing)")
      ->required()
      ->type_name("DIR");
  command->add_option("--top", profile->top, "how many functions each table lists (default: 15)")->type_name("N");
  // The shared pointer in the callback keeps the options alive until the command runs; status is
  // only referred to and must outlive the parsing.
  command->callback([profile, &status] { status = profile->execute(); });
}

} // namespace zun_tool
