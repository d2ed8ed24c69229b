// grasp_tabu's hooks: reading its hyperparameters, running the search, and
// its help text, which documents every hyperparameter.
#include "grasp_tabu/grasp_tabu.hpp"

#include <cstdio>
#include <string_view>

#include "zun_foundation/json.hpp"
#include "zun_foundation/text.hpp"
#include "zun_memory/host_allocator.hpp"

namespace zun_algorithms::knapsack::grasp_tabu {
namespace {

// Turns a caller's JSON hyperparameters into the search's settings and starts the search with
// them, or prints the help text. One table of keys with inclusive ranges drives the check for
// unknown keys, the range checks and the error messages, while a second list inside read_settings
// ties each key to the setting it fills. Control runs from solve_challenge through read_settings,
// which calls read_field once per key, and on to search only when every key and value passed. A
// failure comes back as an ErrorReport before the search begins. The functions share only
// constants, so no call depends on an earlier one. Ranges and defaults are written out by hand in
// the text below, so a change to either must be made there too.
constexpr std::string_view kHelp = "grasp_tabu: a solver for the quadratic knapsack problem.\n"
                                   "\n"
                                   "A greedy construction by gain per unit of weight (an item's value plus its pair\n"
                                   "values with the packed items) gives the first solution. Each round then builds a\n"
                                   "randomized one the same way and improves it by tabu search over add, drop and\n"
                                   "swap moves (every swap that could be the best is priced). Every round's best\n"
                                   "solution is polished by local search with exchanges of two items for two, one\n"
                                   "for two and two for one. Once an elite of distinct round results is full, every\n"
                                   "other round starts instead from what two of them share, filled greedily. The\n"
                                   "rounds go on while the fuel budget lasts or until stall_rounds rounds in a row\n"
                                   "have found nothing better. Every better solution is saved as soon as it is\n"
                                   "found. The work is done in steps of a few passes over the items, each begun only\n"
                                   "when the budget still covers it and a save, so a run returns before its budget\n"
                                   "runs out; a budget too small for the first construction gets a packing by own\n"
                                   "values alone. Randomness comes from the challenge's seed alone: the same\n"
                                   "instance, hyperparameters and budget give the same solutions, fuel and\n"
                                   "signature.\n"
                                   "\n"
                                   "Hyperparameters (a JSON object; every key optional, every value an integer;\n"
                                   "n is the instance's item count):\n"
                                   "  construction_choices  a randomized construction, shedding items until the\n"
                                   "                        packing fits, sheds one of this many items adding least\n"
                                   "                        per unit of weight, at random; at least 1.\n"
                                   "                        Default: n / 125, from 5 to 8.\n"
                                   "  elite_size            round results kept as the elite that recombines; below\n"
                                   "                        2, none. Default: 8; at most 64.\n"
                                   "  exchange_candidates   packed items of least gain per unit of weight, and\n"
                                   "                        others of most, that the exchanges of two items choose\n"
                                   "                        from; below 2, no polishing. Default: 16.\n"
                                   "  max_rounds            rounds at most; 0 keeps the greedy solution.\n"
                                   "                        Default: no limit.\n"
                                   "  restart_rounds        above 0, rounds start from the best solution since the\n"
                                   "                        last construction with a few items dropped at random,\n"
                                   "                        and construct anew only after this many rounds in a row\n"
                                   "                        without improving on it. Default: 0.\n"
                                   "  round_iterations      a round ends after this many moves without improving on\n"
                                   "                        the round's best, at least 1.\n"
                                   "                        Default: (n - 200) / 20, from 10 to 40.\n"
                                   "  stall_rounds          stop after this many rounds in a row without a better\n"
                                   "                        solution. Default: 4 n, at least 400.\n"
                                   "  tabu_tenure           moves during which a flipped item may not be flipped back\n"
                                   "                        (plus a random extra of up to half of it), unless that\n"
                                   "                        leads to a new best. Default: 3 + n / 330.\n";

// One hyperparameter's key and the integers it accepts, both ends included. The key is a view that
// owns nothing, so it must point at storage that outlives the table, as the string literals below
// do.
struct Field {
  std::string_view key;
  uint64_t low;
  uint64_t high;
};

// A low end of 0 admits 0 as a meaningful choice, here keeping the greedy solution. A high end of
// UINT64_MAX leaves the value limited only by its type.
constexpr Field kMaxRounds{"max_rounds", 0, UINT64_MAX};
constexpr Field kStallRounds{"stall_rounds", 0, UINT64_MAX};
constexpr Field kRoundIterations{"round_iterations", 1, UINT64_MAX};
constexpr Field kTabuTenure{"tabu_tenure", 0, UINT64_MAX};
constexpr Field kConstructionChoices{"construction_choices", 1, UINT64_MAX};
// 0 and 1 pass the check although both mean no elite; 65 is refused with a message giving the
// range 0 to 64.
constexpr Field kElite{"elite_size", 0, 64};
// The pairs of c candidates number c * (c - 1) / 2, so the cap bounds memory as well as time: 4096
// candidates make 8386560 pairs on each side, where the default of 16 makes 120.
constexpr Field kExchangeCandidates{"exchange_candidates", 0, 4096};
constexpr Field kRestartRounds{"restart_rounds", 0, UINT64_MAX};
// Ascending, as the hyperparameters' keys are.
constexpr Field kFields[] = {kConstructionChoices, kElite,           kExchangeCandidates, kMaxRounds,
                             kRestartRounds,       kRoundIterations, kStallRounds,        kTabuTenure};

// Builds the message from the field itself, so the range a caller reads is the one that was
// checked. The same text serves a value of the wrong kind and one out of range.
zun::ErrorReport range_error(const Field &field) {
  zun::host_string message("Hyperparameter \"");
  message.append(field.key);
  message.append("\" must be an integer from ");
  zun::append_decimal(message, field.low);
  message.append(" to ");
  zun::append_decimal(message, field.high);
  message.append(".");
  return zun::ErrorReport::from_message(message);
}

// Lists the known keys in table order, so a key added to kFields shows up here without further
// change.
zun::ErrorReport unknown_key(std::string_view key) {
  zun::host_string message("Unknown hyperparameter \"");
  message.append(key);
  message.append("\"; known: ");
  for (const Field &field : kFields) {
    // The separator goes before each key but the first, told apart by its address. This works
    // because the loop binds a reference to the array's own element; iterating by value would put
    // a comma before the first key too.
    if (&field != &kFields[0])
      message.append(", ");
    message.append(field.key);
  }
  message.append(".");
  return zun::ErrorReport::from_message(message);
}

// The value of `field` if present, checked against its range.
zun::Result<std::optional<uint64_t>> read_field(const zun::json::Object &object, const Field &field) {
  // An absent key is a success holding an empty optional, distinct from an error, so the caller
  // can leave the choice of a default to later code.
  const zun::json::Value *value = object.find(field.key);
  if (value == nullptr)
    return std::optional<uint64_t>();
  const std::optional<uint64_t> number = value->is_integer() ? value->as_uint64() : std::nullopt;
  // The empty case is tested first, since the comparisons dereference the optional.
  if (!number || *number < field.low || *number > field.high)
    return range_error(field);
  return number;
}

} // namespace

zun::Result<Settings> read_settings(const zun::Hyperparameters &hyperparameters) {
  Settings settings;
  if (!hyperparameters)
    return settings;
  // Unknown keys are looked for before any value is read, so a misspelled key is reported even
  // when another key's value is also bad: with max_rounds set to "x" and an unknown key beside it,
  // the unknown key is the one named.
  for (const zun::json::Member &member : *hyperparameters) {
    bool known = false;
    for (const Field &field : kFields)
      known = known || member.key() == field.key;
    if (!known)
      return unknown_key(member.key());
  }
  // Holds references, so writing through setting fills the local settings directly. The targets
  // must not outlive that object.
  struct Target {
    const Field &field;
    std::optional<uint64_t> &setting;
  };
  // A new hyperparameter needs an entry both here and in kFields. In kFields alone it would be
  // accepted and then ignored; here alone it would be rejected as unknown before this list is
  // reached.
  const Target targets[] = {{kConstructionChoices, settings.construction_choices},
                            {kElite, settings.elite_size},
                            {kExchangeCandidates, settings.exchange_candidates},
                            {kMaxRounds, settings.max_rounds},
                            {kRestartRounds, settings.restart_rounds},
                            {kRoundIterations, settings.round_iterations},
                            {kStallRounds, settings.stall_rounds},
                            {kTabuTenure, settings.tabu_tenure}};
  // Values are checked in this list's order, not the object's, and the first bad one ends the
  // reading, so a caller sees one error at a time.
  for (const Target &target : targets) {
    auto read = read_field(*hyperparameters, target.field);
    if (!read)
      return read.take_error();
    // An absent key stores an empty optional, which marks the setting as not chosen by the caller.
    target.setting = read.value();
  }
  return settings;
}

// The save function and its context pass through untouched, bundled for the search to call.
zun::Status solve_challenge(const zun_challenges::knapsack::Challenge &challenge, uint64_t save_fn,
                            uint64_t save_context, const zun::Hyperparameters &hyperparameters) {
  auto settings = read_settings(hyperparameters);
  if (!settings)
    return settings.take_error();
  return search(challenge, settings.value(), SolutionCallback{save_fn, save_context});
}

// The stream stays locked across the write and the flush because the unlocked calls take no lock
// themselves; without it, another thread's output could land inside the text.
void help() {
  // One write, flushed before returning even when standard output is a pipe.
  ::flockfile(stdout);
  ::fwrite_unlocked(kHelp.data(), 1, kHelp.size(), stdout);
  ::fflush_unlocked(stdout);
  ::funlockfile(stdout);
}

} // namespace zun_algorithms::knapsack::grasp_tabu
