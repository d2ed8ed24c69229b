// The options that choose the instance of a run (zun run, generate, evaluate,
// profile): a seed and a track, or a file.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "zun_host/instance.hpp"
#include "zun_host/record.hpp"

namespace zun_tool {

// Declares the command-line options that pick an instance and carries the choice into a run
// description. add_to() binds the options to the strings here, the parse fills them, and apply()
// then reads the option counts, so the calls must come in that order and the object must stay in
// place between them.
struct InstanceOptions {
  std::string seed;
  std::string track;
  std::string file;
  CLI::Option *seed_option = nullptr;
  CLI::Option *track_option = nullptr;
  CLI::Option *file_option = nullptr;

  // A null file_flag leaves the command without a file option; file_option then stays null, which
  // apply() checks for.
  void add_to(CLI::App &command, const char *file_flag) {
    seed_option = command.add_option("--seed", seed, "instance seed, 64 hexadecimal digits (default: all zero)")
                      ->type_name("HEX64");
    track_option = command.add_option("--track", track, "instance track (default: item_count=100,nonzero_percent=50)")
                       ->type_name("item_count=N,nonzero_percent=P");
    if (file_flag != nullptr) {
      file_option = command
                        .add_option(file_flag, file,
                                    "instance file: Challenge JSON (as zun generate writes) "
                                    "or QKP benchmark text; FILE#K takes capacity K "
                                    "(from 0) of a QKP file that holds several")
                        ->type_name("FILE");
      file_option->excludes(seed_option)->excludes(track_option);
    }
  }

  zun_host::Expected<void> apply(zun_host::RunDescription &description) const {
    // A file settles the instance alone: seed and track in the description are left untouched.
    if (file_option != nullptr && file_option->count() > 0) {
      description.instance_path = file;
      return {};
    }
    // Defaults go in first, so a failed parse returns its error with the description already
    // partly changed.
    description.seed = zun_host::Seed{};
    description.track = zun_host::kDefaultTrack;
    if (seed_option->count() > 0) {
      auto parsed = zun_host::parse_seed(seed);
      if (!parsed)
        return parsed.take_error();
      description.seed = *parsed;
    }
    if (track_option->count() > 0) {
      auto parsed = zun_host::parse_track(track);
      if (!parsed)
        return parsed.take_error();
      description.track = *parsed;
    }
    return {};
  }
};

} // namespace zun_tool
