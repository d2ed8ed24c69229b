// zun new NAME [DIR]: a module folder that builds with the installed kit and
// runs to success at once: a CMake project, a source with both hooks (a
// hyperparameter read, a paced budget, solutions saved) and a README of the
// commands that come next.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>

#include "author_commands.hpp"
#include "tool.hpp"

namespace zun_tool {
namespace {

// Turns three text templates into the files of a new module's folder. The command line fills a
// NewCommand, whose execute() checks the name and the folder, looks for an installed kit around
// the running program, then fills in the templates and writes them out. Whether a kit is found
// decides if the generated project carries the kit's prefix itself or if the user is told to pass
// it. Placeholders are replaced in two rounds: those that depend on the kit while the list of
// files is built, then @NAME@ as each file is written.
constexpr const char *kCMakeLists = R"text(# @NAME@: a zun algorithm module, built with the installed zun kit.
#   cmake -S . -B build && cmake --build build
cmake_minimum_required(VERSION 3.25)
# The metering pass is a clang 19 plugin: no other compiler can load it.
if(NOT DEFINED CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER clang++-19)
endif()
project(@NAME@ LANGUAGES CXX)

find_package(zun CONFIG REQUIRED@HINTS@)
# lib@NAME@.so, and lib@NAME@_profiled.so for `zun profile`.
zun_add_metered_module(@NAME@ PROFILE SOURCES @NAME@.cpp)
)text";

// This C++ is only text to the tool's own build, so a mistake in it shows when a generated module
// is compiled. Its Packing keeps each item's gain current: with values 10 and 4 and a pair value
// of 3, flipping the first item raises the second's gain to 7, and flipping it back restores 4.
// pack_best compares ratios by cross-multiplying: gain 9 at weight 3 beats gain 10 at weight 4,
// since 9 * 4 = 36 exceeds 10 * 3 = 30.
constexpr const char *kSource = R"text(// @NAME@: a greedy packing by gain per unit of weight, then passes of
// single-item flips that each add value, paced by the fuel budget. Every
// better packing is saved at once, so an exhausted budget keeps the best.
#include <cstdint>
#include <string_view>
#include <vector>

#include "zun_algorithms/kit.hpp"

namespace {

using zun_challenges::knapsack::Challenge;

constexpr std::string_view kHelp =
    "@NAME@: greedy packing, then improving single-item flips.\n"
    "\n"
    "Hyperparameters (a JSON object; every key optional):\n"
    "  passes  passes of flips over all items after the greedy packing;\n"
    "          0 keeps the greedy one. Default: 3.\n";

// What packing `item` adds: its value and its pair values with the packed
// items. Kept for every item and updated on each flip, so that a flip costs n.
class Packing {
public:
  explicit Packing(const Challenge &challenge)
      : challenge_(challenge), packed_(challenge.item_count, 0), gain_(challenge.item_count, 0) {
    for (uint64_t i = 0; i < challenge.item_count; ++i)
      gain_[i] = challenge.values[i];
  }

  bool packed(uint64_t item) const { return packed_[item] != 0; }
  int64_t gain(uint64_t item) const { return gain_[item]; }
  bool fits(uint64_t item) const { return weight_ + challenge_.weights[item] <= challenge_.max_weight; }

  void flip(uint64_t item) {
    const int64_t sign = packed(item) ? -1 : 1;
    packed_[item] ^= 1;
    weight_ += sign * static_cast<int64_t>(challenge_.weights[item]);
    const auto &row = challenge_.pair_values[item];
    for (uint64_t j = 0; j < challenge_.item_count; ++j)
      if (j != item)
        gain_[j] += sign * row[j];
  }

  zun::Status save(uint64_t save_fn, uint64_t save_context) const {
    zun_challenges::knapsack::Solution solution;
    for (uint64_t i = 0; i < challenge_.item_count; ++i)
      if (packed(i))
        solution.selected_items.push_back(i);
    return zun::save_solution(save_fn, save_context, solution);
  }

private:
  const Challenge &challenge_;
  std::vector<uint8_t> packed_;
  std::vector<int64_t> gain_;
  int64_t weight_ = 0;
};

// The fitting unpacked item of most gain per unit of weight, if one adds value.
bool pack_best(Packing &packing, const Challenge &challenge) {
  uint64_t best = challenge.item_count;
  for (uint64_t i = 0; i < challenge.item_count; ++i) {
    if (packing.packed(i) || !packing.fits(i) || packing.gain(i) <= 0)
      continue;
    // gain(i) / w(i) > gain(best) / w(best), without dividing; a weight of 0 is best.
    if (best == challenge.item_count ||
        packing.gain(i) * int64_t{challenge.weights[best]} > packing.gain(best) * int64_t{challenge.weights[i]})
      best = i;
  }
  if (best == challenge.item_count)
    return false;
  packing.flip(best);
  return true;
}

} // namespace

namespace zun::module_algorithm {

Status solve_challenge(const Challenge &challenge, uint64_t save_fn, uint64_t save_context,
                       const Hyperparameters &hyperparameters) {
  Params params(hyperparameters);
  const uint32_t passes = params.get<uint32_t>("passes", 3);
  if (Status bad = params.finish(); !bad)
    return bad;
  // Keeps 1/32 of the budget for the last save.
  const Budget budget;

  Packing packing(challenge);
  while (pack_best(packing, challenge)) {
  }
  if (Status saved = packing.save(save_fn, save_context); !saved)
    return saved;

  for (uint32_t pass = 0; pass < passes && !budget.low(); ++pass) {
    bool better = false;
    for (uint64_t i = 0; i < challenge.item_count; ++i) {
      // Dropping a packed item of negative gain, or adding one that fits and adds.
      if (packing.packed(i) ? packing.gain(i) < 0 : packing.fits(i) && packing.gain(i) > 0) {
        packing.flip(i);
        better = true;
      }
    }
    if (!better)
      break;
    if (Status saved = packing.save(save_fn, save_context); !saved)
      return saved;
  }
  return Status::success();
}

void help() { print_help(kHelp); }

} // namespace zun::module_algorithm
)text";

// @PREFIX_OPTION@ touches the word before it because its replacement brings its own leading space,
// or is empty. The bare word PREFIX is not a placeholder: it stays in the written file for the
// reader to fill in.
constexpr const char *kReadme = R"text(# @NAME@

A zun algorithm module. With the zun kit installed (`cmake --install BUILD
--prefix PREFIX` from the zun checkout) and `PREFIX/bin` on `PATH`:

```sh
cmake -S . -B build@PREFIX_OPTION@ && cmake --build build
zun run --module build/lib@NAME@.so --fuel 10000000
zun run --module build/lib@NAME@.so --fuel 10000000 --hyperparameters '{"passes":5}'
zun help --module build/lib@NAME@.so
zun batch --module build/lib@NAME@.so --fuel 10000000 --seeds 20 --out runs.jsonl
zun verify --module build/lib@NAME@.so --record runs.jsonl
zun profile --module build/lib@NAME@_profiled.so --fuel 10000000 --out profile
```

The guide for authors is docs/authoring.md in the zun checkout.
)text";

// Takes the text by value and edits that copy, so a template can be passed as a plain literal. The
// key must not be empty: an empty key matches at every position and the loop would not end.
std::string substitute(std::string text, const std::string &key, const std::string &value) {
  // The search resumes after the inserted value, so a value that contains the key is not expanded
  // again. With the name "a", "lib@NAME@.so" matches at 3, becomes "liba.so", and the search goes
  // on from 4.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

// A C++ identifier and a CMake target name both: the module is lib<NAME>.so.
bool good_name(const std::string &name) {
  // The empty test comes first because name[0] is read after it. The casts are needed because
  // isalpha and isalnum are undefined for negative char values. "2opt" is refused for its leading
  // digit, "_2opt" passes.
  if (name.empty() || name.size() > 64 || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
    return false;
  // Letting through neither slashes, dots, spaces nor quotes also allows the name to go unescaped
  // into file names, CMake text and the printed commands.
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
      return false;
  return true;
}

// The installed kit's prefix: zun sits in PREFIX/bin, the package in
// PREFIX/<libdir>/cmake/zun.
std::optional<std::filesystem::path> kit_prefix() {
  std::error_code error;
  // The link names the running executable itself, however it was started, so the result does not
  // depend on PATH or the current folder.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return std::nullopt;
  // Two steps up from the executable: /opt/kit/bin/zun gives /opt/kit/bin, then /opt/kit.
  const std::filesystem::path prefix = self.parent_path().parent_path();
  // The library folder's name differs between systems, so each usual one is tried. The prefix is
  // returned rather than the folder that matched; an error while looking counts as not found and
  // the next one is tried.
  for (const char *libdir : {"lib", "lib64", "lib/x86_64-linux-gnu", "lib/aarch64-linux-gnu"})
    if (std::filesystem::exists(prefix / libdir / "cmake/zun/zunConfig.cmake", error))
      return prefix;
  return std::nullopt;
}

// Makes one quoted CMake argument, so a path with spaces or semicolons is not split. Quotes,
// backslashes and dollar signs get a backslash, which keeps a dollar sign from starting a variable
// reference: /opt/my$kit is written as "/opt/my\$kit".
std::string cmake_quoted(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\' || c == '$')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

// The options write straight into these fields during parsing; an empty dir means that DIR was not
// given and the name serves as the folder.
struct NewCommand {
  std::string name;
  std::string dir;

  int execute() const {
    if (!good_name(name))
      return fail("a module name is a letter or '_' then letters, digits or '_' (at most 64), not '" + name + "'");
    const std::filesystem::path folder = dir.empty() ? std::filesystem::path(name) : std::filesystem::path(dir);
    std::error_code error;
    // A missing folder and an empty one both go on; anything else stops here, before the first
    // write, so existing files are not overwritten.
    if (std::filesystem::exists(folder, error) && !std::filesystem::is_empty(folder, error))
      return fail(folder.string() + " exists and is not empty: nothing was written");
    // Creates missing parents too, and an existing folder is no error. The call resets the error
    // code, so the test below sees this call's result alone.
    std::filesystem::create_directories(folder, error);
    if (error)
      return fail("cannot create " + folder.string() + ": " + error.message());

    const std::optional<std::filesystem::path> prefix = kit_prefix();
    // The leading space belongs to the value, because the template has the placeholder right after
    // REQUIRED. With a kit in /opt/kit the line ends in REQUIRED HINTS "/opt/kit"); without one it
    // ends in REQUIRED).
    const std::string hints = prefix ? " HINTS " + cmake_quoted(prefix->string()) : "";
    const struct {
      std::string file;
      std::string text;
    } files[] = {{"CMakeLists.txt", substitute(kCMakeLists, "@HINTS@", hints)},
                 {name + ".cpp", kSource},
                 {"README.md", substitute(kReadme, "@PREFIX_OPTION@", prefix ? "" : " -DCMAKE_PREFIX_PATH=PREFIX")}};
    for (const auto &file : files) {
      const std::filesystem::path path = folder / file.file;
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << substitute(file.text, "@NAME@", name);
      // Closed before the test, since buffered text may reach the disk only now and a full disk
      // would otherwise go unnoticed. Stream failures stick, so the one test covers opening,
      // writing and closing.
      out.close();
      if (!out)
        return fail("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    // Kept in a variable because the c_str() pointers below need a string that outlives each call.
    const std::string f = folder.string();
    std::printf("wrote %s/CMakeLists.txt, %s/%s.cpp and %s/README.md\n", f.c_str(), f.c_str(), name.c_str(), f.c_str());
    if (!prefix)
      std::printf("(no installed kit beside this zun: configure with -DCMAKE_PREFIX_PATH=PREFIX, the prefix "
                  "that `cmake --install` was given)\n");
    // These paths start from the current folder, unlike those in the README, which are meant to be
    // run inside the module's folder. For the name "pack" and no DIR, the module to run is
    // pack/build/libpack.so.
    std::printf("next:\n  cmake -S %s -B %s/build%s && cmake --build %s/build\n"
                "  zun run --module %s/build/lib%s.so --fuel 10000000\n",
                f.c_str(), f.c_str(), prefix ? "" : " -DCMAKE_PREFIX_PATH=PREFIX", f.c_str(), f.c_str(), name.c_str());
    return kDone;
  }
};

} // namespace

void add_new_command(CLI::App &app, int &status) {
  // Shared with the callback, which keeps it alive after this function returns: parsing happens
  // later and writes to its fields through the references bound below.
  auto command_state = std::make_shared<NewCommand>();
  CLI::App *command = app.add_subcommand(
      "new", "Write a module folder that builds with the installed kit and runs to success at once: CMakeLists.txt, "
             "NAME.cpp (both hooks, a hyperparameter, a paced budget, solutions saved) and README.md.");
  command->add_option("NAME", command_state->name, "the module's name: it builds libNAME.so")->required();
  command->add_option("DIR", command_state->dir, "the folder to write (default: ./NAME); it must be empty or new");
  // Runs once this subcommand has been parsed. The exit status goes out through a reference, so
  // the caller's variable must outlive the parsing.
  command->callback([command_state, &status] { status = command_state->execute(); });
}

} // namespace zun_tool
