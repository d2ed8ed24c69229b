// Run records in JSON.
#include "zun_host/record.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace zun_host {
namespace {

// Gives an empty optional as an explicit JSON null, so the key still appears in the record. Both
// arms name ordered_json because the conditional operator needs one common type. On the way back,
// field() treats null and absent alike.
template <class T> nlohmann::ordered_json optional_json(const std::optional<T> &value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

} // namespace

// Only what the description holds is copied. The other settings, such as the runner path, the
// cancel descriptor and the output cap, keep their RunSettings defaults for the caller to fill in.
RunSettings RunDescription::settings() const {
  RunSettings settings;
  settings.module_path = module_path;
  settings.fuel = fuel;
  settings.hyperparameters = hyperparameters;
  settings.timeout_seconds = timeout_seconds;
  settings.memory_limit = memory_limit;
  settings.backtrace = backtrace;
  settings.allowed_imports = allowed_imports;
  settings.sandbox = sandbox;
  return settings;
}

// Builds the whole challenge in this process, from the file when one is named and otherwise from
// seed and track.
Expected<Challenge> RunDescription::instance() const {
  if (instance_path)
    return load_instance_file(*instance_path);
  // Asked before generate, so a track that does not fit comes back as an error instead of a failed
  // generation. The arguments stand for no memory limit, one run and one instance at once.
  if (auto fits = check_instance_fits(track.value_or(kDefaultTrack), 0, 1, 1); !fits)
    return fits.take_error();
  return generate(seed.value_or(Seed{}), track.value_or(kDefaultTrack));
}

// Unlike instance(), this generates nothing: a generated instance travels as its seed and track
// alone, and only a file's instance is loaded here.
Expected<RunInstance> RunDescription::run_instance(uint64_t runs_at_once, uint64_t instances_at_once) const {
  RunInstance run;
  // A path takes precedence: seed and track are then left alone, and the fit check below is not
  // made.
  if (instance_path) {
    auto loaded = load_instance_file(*instance_path);
    if (!loaded)
      return loaded.take_error();
    // Shared and const, so that copies of the RunInstance point at one challenge rather than each
    // holding its own.
    run.loaded = std::make_shared<const Challenge>(loaded.take());
    return run;
  }
  run.seed = seed.value_or(Seed{});
  run.track = track.value_or(kDefaultTrack);
  if (auto fits = check_instance_fits(run.track, memory_limit, runs_at_once, instances_at_once); !fits)
    return fits.take_error();
  return run;
}

// An ordered object keeps insertion order, so the order of these assignments is the order of the
// fields in the output. Index, seeds, base_seed and backtrace are left out when empty; the other
// optional values are written as null.
nlohmann::ordered_json record_to_json(const RunDescription &d, const RunReport &r) {
  // Its fields in place from the start: each growth of an ordered object copies
  // every field before it (their keys are const), which took a twentieth of a
  // small run.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // At most 42 fields are added below, so 48 leaves a little room. Adding fields past that brings
  // the copying back.
  j.get_ref<nlohmann::ordered_json::object_t &>().reserve(48);
  if (d.index)
    j["index"] = *d.index;
  if (d.batch_seeds)
    j["seeds"] = *d.batch_seeds;
  if (d.base_seed)
    j["base_seed"] = zun_challenges::knapsack::seed_to_hex(*d.base_seed);
  j["module"] = d.module_path;
  j["module_sha256"] = d.module_sha256;
  // Either instance or the pair seed and track is written, never both. read_description relies on
  // this: without an instance it refuses a record that lacks either of the two.
  if (d.instance_path) {
    j["instance"] = *d.instance_path;
  } else {
    // The same defaults as in instance() and run_instance(), so the record names the instance that
    // was really used even when the description left it open.
    j["seed"] = zun_challenges::knapsack::seed_to_hex(d.seed.value_or(Seed{}));
    j["track"] = zun_challenges::knapsack::track_to_text(d.track.value_or(kDefaultTrack));
  }
  j["fuel"] = optional_json(d.fuel);
  j["hyperparameters"] = optional_json(d.hyperparameters);
  j["timeout_seconds"] = optional_json(d.timeout_seconds);
  // Zero means no limit inside the program and null in the record. The reader turns null back into
  // 0 and refuses a written 0.
  j["memory_limit"] = d.memory_limit != 0 ? nlohmann::ordered_json(d.memory_limit) : nlohmann::ordered_json(nullptr);
  j["zun_backtrace"] = d.backtrace;
  // The mode the runner reported, not the one asked for in d.sandbox. Read back, this one field
  // fills both the description and the report.
  j["sandbox"] =
      r.sandbox ? nlohmann::ordered_json(zun_sandbox::mode_name(*r.sandbox)) : nlohmann::ordered_json(nullptr);
  j["address_space"] = optional_json(r.address_space);

  j["outcome"] = outcome_name(r.outcome);
  j["message"] = optional_json(r.message);
  j["system_call"] = r.system_call ? nlohmann::ordered_json{{"number", r.system_call->number},
                                                            {"name", r.system_call->name},
                                                            {"convention", r.system_call->convention}}
                                   : nlohmann::ordered_json(nullptr);
  // The trace itself, present only when there is one; zun_backtrace above is the setting that
  // asked for it.
  if (r.backtrace)
    j["backtrace"] = *r.backtrace;
  j["fuel_budget"] = optional_json(r.fuel_budget);
  j["fuel_remaining"] = optional_json(r.fuel_remaining);
  j["fuel_used"] = optional_json(r.fuel_used);
  j["runtime_signature"] = optional_json(r.runtime_signature);
  j["curr_memory_usage"] = optional_json(r.curr_memory_usage);
  j["total_memory_usage"] = optional_json(r.total_memory_usage);
  j["max_memory_usage"] = optional_json(r.max_memory_usage);
  j["exit_status"] = optional_json(r.exit_status);
  j["signal"] = optional_json(r.signal);
  j["wall_seconds"] = r.wall_seconds;
  j["solutions_saved"] = r.solutions_saved;
  j["solutions_rejected"] = r.solutions_rejected;
  j["best_value"] = optional_json(r.best_value);
  j["best_solution"] = optional_json(r.best_solution);
  j["evaluation_error"] = optional_json(r.evaluation_error);
  j["hyperparameters_error"] = r.hyperparameters_error
                                   ? nlohmann::ordered_json{{"message", r.hyperparameters_error->message},
                                                            {"line", r.hyperparameters_error->line},
                                                            {"column", r.hyperparameters_error->column}}
                                   : nlohmann::ordered_json(nullptr);
  j["allocator_faults"] = r.allocator_faults;
  j["leaked_blocks"] = optional_json(r.leaked_blocks);
  j["leaked_bytes"] = optional_json(r.leaked_bytes);
  j["stdout"] = r.stdout_output.text;
  // Counts all the output, while the text stops at the cap: with a cap of 10, an output of 25
  // bytes gives 10 bytes of text and 25 here. The captured tail is not recorded.
  j["stdout_bytes"] = r.stdout_output.bytes;
  j["stderr"] = r.stderr_output.text;
  j["stderr_bytes"] = r.stderr_output.bytes;
  j["environment"] = r.environment;
  return j;
}

// Names the first field in which two records differ, or returns none when they agree on all that
// is compared. Both must be JSON objects, since value() throws on anything else.
std::optional<std::string> batch_difference(const nlohmann::json &record, const nlohmann::json &other,
                                            bool same_index) {
  auto differs = [&](const char *field) {
    // The null default makes an absent field equal to one written as null.
    return !exactly_equal(record.value(field, nlohmann::json()), other.value(field, nlohmann::json()));
  };
  // Records of different indexes may have different seeds, so the seed counts only when both are
  // meant to be the same run.
  if (same_index && differs("seed"))
    return "seed";
  for (const char *field : kBatchFields)
    if (differs(field))
      return field;
  return std::nullopt;
}

namespace {

// A field refused: thrown by the readers below, caught once in read_record.
struct Refusal {
  // Not const, because the readers of nested objects insert the outer field's name before they
  // rethrow.
  std::string message;
};

// A value as the message shows it: a long text is cut, and says so.
std::string shown(const nlohmann::json &value) {
  constexpr size_t kShown = 80;
  std::string text = json_text(value);
  if (text.size() > kShown)
    text = text.substr(0, kShown) + "... (" + std::to_string(text.size()) + " characters)";
  return text;
}

// Never returns, so the readers can use the value right after their check. The note on inexact
// numbers depends on the opening words that read_unsigned and read_signed pass in; rewording them
// there silently drops the note.
[[noreturn]] void refuse(const char *key, const nlohmann::json &value, const std::string &needed) {
  // JSON read a number with a fraction or an exponent, or beyond 64 bits, as
  // a float: its digits are gone, and an integer field says so.
  const bool inexact = value.is_number_float() && needed.rfind("a whole number", 0) == 0;
  throw Refusal{std::string("field \"") + key + "\" is " + shown(value) +
                (inexact ? " (a fraction, an exponent or beyond 64 bits)" : "") + ": " + needed};
}

// The field's value, or none when absent or null.
const nlohmann::json *field(const nlohmann::json &record, const char *key) {
  // The pointer leads into the record itself, so it is valid only while the record lives
  // unchanged.
  const auto found = record.find(key);
  return found == record.end() || found->is_null() ? nullptr : &*found;
}

// Null counts as missing here too, since the lookup goes through field().
const nlohmann::json &required(const nlohmann::json &record, const char *key) {
  if (const auto *value = field(record, key))
    return *value;
  throw Refusal{std::string("field \"") + key + "\" is missing"};
}

// Whole numbers only as the exact integers JSON wrote: a fraction, an
// exponent or a value beyond 64 bits was read as a float, and is refused.
std::optional<uint64_t> read_unsigned(const nlohmann::json &record, const char *key, uint64_t least = 0,
                                      uint64_t most = UINT64_MAX) {
  const auto *value = field(record, key);
  if (!value)
    return std::nullopt;
  // The type is tested first, because get would convert a negative number: -1 would become
  // 18446744073709551615 and pass the default range.
  if (!value->is_number_unsigned() || value->get<uint64_t>() < least || value->get<uint64_t>() > most)
    refuse(key, *value, "a whole number from " + std::to_string(least) + " to " + std::to_string(most) + " is needed");
  return value->get<uint64_t>();
}

std::optional<int64_t> read_signed(const nlohmann::json &record, const char *key, int64_t least = INT64_MIN,
                                   int64_t most = INT64_MAX) {
  const auto *value = field(record, key);
  if (!value)
    return std::nullopt;
  // is_number_integer holds for unsigned values as well, so those above INT64_MAX are ruled out
  // before get<int64_t> can wrap them: 9223372036854775808 would otherwise read as a negative
  // number.
  const bool fits = value->is_number_integer() &&
                    (!value->is_number_unsigned() || value->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX));
  // When fits is false the get calls are skipped; on a string they would throw the library's own
  // exception, which read_record does not catch.
  if (!fits || value->get<int64_t>() < least || value->get<int64_t>() > most)
    refuse(key, *value, "a whole number from " + std::to_string(least) + " to " + std::to_string(most) + " is needed");
  return value->get<int64_t>();
}

std::optional<std::string> read_string(const nlohmann::json &record, const char *key) {
  const auto *value = field(record, key);
  if (!value)
    return std::nullopt;
  if (!value->is_string())
    refuse(key, *value, "a string is needed");
  return value->get<std::string>();
}

std::optional<bool> read_bool(const nlohmann::json &record, const char *key) {
  const auto *value = field(record, key);
  if (!value)
    return std::nullopt;
  if (!value->is_boolean())
    refuse(key, *value, "true or false is needed");
  return value->get<bool>();
}

// An absent or null field gives the same empty list as an empty array. One entry of another type
// refuses the whole field, and the message shows the whole array.
std::vector<std::string> read_strings(const nlohmann::json &record, const char *key) {
  std::vector<std::string> strings;
  const auto *value = field(record, key);
  if (!value)
    return strings;
  if (!value->is_array())
    refuse(key, *value, "an array of strings is needed");
  for (const auto &entry : *value) {
    if (!entry.is_string())
      refuse(key, *value, "an array of strings is needed");
    strings.push_back(entry.get<std::string>());
  }
  return strings;
}

// The needed flag decides only what absence means: a refusal or none. A seed that is present but
// malformed is refused either way.
std::optional<Seed> read_seed(const nlohmann::json &record, const char *key, bool needed) {
  const auto *value = needed ? &required(record, key) : field(record, key);
  if (!value)
    return std::nullopt;
  if (!value->is_string())
    refuse(key, *value, "a seed of 64 hexadecimal digits is needed");
  auto seed = parse_seed(value->get<std::string>());
  if (!seed)
    refuse(key, *value, seed.error());
  return *seed;
}

RunDescription read_description(const nlohmann::json &record) {
  RunDescription d;
  // Read before the index, whose upper bound depends on it. The least value of 1 also keeps the
  // subtraction below from wrapping.
  d.batch_seeds = read_unsigned(record, "seeds", 1, kMostRuns);
  // An index is counted from 0, so a batch of 8 seeds allows 0 to 7. Without a batch size the
  // bound is kMostRuns - 1.
  d.index = read_unsigned(record, "index", 0, d.batch_seeds.value_or(kMostRuns) - 1);
  d.base_seed = read_seed(record, "base_seed", false);
  d.module_path = read_string(record, "module").value_or("");
  d.module_sha256 = read_string(record, "module_sha256").value_or("");
  d.instance_path = read_string(record, "instance");
  // With an instance path, any seed or track in the record is ignored, not checked.
  if (!d.instance_path) {
    d.seed = read_seed(record, "seed", true);
    const auto &track_value = required(record, "track");
    if (!track_value.is_string()) // refused in the Track reader's own words
      refuse("track", track_value,
             std::string(zun_challenges::knapsack::track_from_json(track_value).error().message()));
    auto track = parse_track(track_value.get<std::string>());
    if (!track)
      refuse("track", track_value, track.error());
    d.track = *track;
  }
  d.fuel = read_signed(record, "fuel", 0, INT64_MAX);
  d.hyperparameters = read_string(record, "hyperparameters");
  if (const auto *value = field(record, "timeout_seconds")) {
    // Integers and floats are both accepted, so 5 and 5.0 read alike. The message spells the
    // limits out as text and must be changed together with the two constants.
    if (!value->is_number() || value->get<double>() < kLeastTimeoutSeconds ||
        value->get<double>() > kMostTimeoutSeconds)
      refuse("timeout_seconds", *value, "a number of seconds from 0.1 to 1e9 is needed");
    d.timeout_seconds = value->get<double>();
  }
  d.memory_limit = read_unsigned(record, "memory_limit", 1).value_or(0);
  d.backtrace = read_bool(record, "zun_backtrace").value_or(false);
  d.sandbox = zun_sandbox::Mode::none;
  if (const auto name = read_string(record, "sandbox")) {
    const auto mode = zun_sandbox::mode_from_name(*name);
    // The const operator[] needs the key to exist, which the successful read_string has just
    // shown.
    if (!mode)
      refuse("sandbox", record["sandbox"], "none, filter or filter+namespaces is needed");
    d.sandbox = *mode;
  }
  return d;
}

// At the top level only outcome is required; the other fields fall back to none, zero, empty or
// the report's defaults, but are refused when present with a wrong type or range.
RunReport read_report(const nlohmann::json &record) {
  RunReport r;
  const auto &outcome_value = required(record, "outcome");
  // A value that is not a string becomes none, so it meets the same refusal as an unknown name.
  const auto outcome = outcome_value.is_string() ? outcome_from_name(outcome_value.get<std::string>()) : std::nullopt;
  if (!outcome)
    refuse("outcome", outcome_value,
           "one of success, error, exhausted, crashed, timeout, memory_limit, sandbox_violation is needed");
  r.outcome = *outcome;
  r.message = read_string(record, "message");
  r.address_space = read_string(record, "address_space");
  // An unknown name would give none here without complaint; it is read_description, run on the
  // same record, that refuses it.
  if (const auto name = read_string(record, "sandbox"))
    r.sandbox = zun_sandbox::mode_from_name(*name);
  if (const auto *call = field(record, "system_call")) {
    if (!call->is_object())
      refuse("system_call", *call, "an object with number, name and convention is needed");
    SystemCall named;
    try {
      named.number = read_signed(*call, "number").value_or(0);
      named.name = read_string(*call, "name").value_or("");
      named.convention = read_string(*call, "convention").value_or("");
    } catch (Refusal &refusal) { // named by its whole path
      // Each refusal begins with the text field and a quote, so inserting after those 7 characters
      // turns "number" into "system_call.number". The catch is by reference and the bare throw
      // passes on the same object, so the change is kept.
      refusal.message.insert(std::string_view("field \"").size(), "system_call.");
      throw;
    }
    r.system_call = std::move(named);
  }
  r.backtrace = read_string(record, "backtrace");
  r.fuel_budget = read_signed(record, "fuel_budget");
  r.fuel_remaining = read_signed(record, "fuel_remaining");
  r.fuel_used = read_signed(record, "fuel_used");
  r.runtime_signature = read_unsigned(record, "runtime_signature");
  r.curr_memory_usage = read_signed(record, "curr_memory_usage");
  r.total_memory_usage = read_signed(record, "total_memory_usage");
  r.max_memory_usage = read_signed(record, "max_memory_usage");
  // The range makes the cast to int lossless; the same holds for the signal below, where 0 is
  // refused because no signal is written as null.
  if (const auto status = read_signed(record, "exit_status", 0, 255))
    r.exit_status = static_cast<int>(*status);
  if (const auto number = read_signed(record, "signal", 1, 127))
    r.signal = static_cast<int>(*number);
  if (const auto *value = field(record, "wall_seconds")) {
    if (!value->is_number() || value->get<double>() < 0)
      refuse("wall_seconds", *value, "a number of seconds, 0 or more, is needed");
    r.wall_seconds = value->get<double>();
  }
  r.solutions_saved = read_unsigned(record, "solutions_saved").value_or(0);
  r.solutions_rejected = read_unsigned(record, "solutions_rejected").value_or(0);
  if (const auto value = read_unsigned(record, "best_value", 0, UINT32_MAX))
    r.best_value = static_cast<uint32_t>(*value);
  r.best_solution = read_string(record, "best_solution");
  r.evaluation_error = read_string(record, "evaluation_error");
  if (const auto *refusal = field(record, "hyperparameters_error")) {
    if (!refusal->is_object())
      refuse("hyperparameters_error", *refusal, "an object with message, line and column is needed");
    try {
      // Unlike the parts of system_call, the message must be there; line and column fall back to
      // 0.
      const auto *message = &required(*refusal, "message");
      if (!message->is_string())
        refuse("message", *message, "a string is needed");
      r.hyperparameters_error =
          HyperparametersRefusal{message->get<std::string>(), read_unsigned(*refusal, "line").value_or(0),
                                 read_unsigned(*refusal, "column").value_or(0)};
    } catch (Refusal &named) { // named by its whole path
      named.message.insert(std::string_view("field \"").size(), "hyperparameters_error.");
      throw;
    }
  }
  r.allocator_faults = read_strings(record, "allocator_faults");
  r.leaked_blocks = read_unsigned(record, "leaked_blocks");
  r.leaked_bytes = read_signed(record, "leaked_bytes");
  r.stdout_output.text = read_string(record, "stdout").value_or("");
  r.stdout_output.bytes = read_unsigned(record, "stdout_bytes").value_or(0);
  r.stderr_output.text = read_string(record, "stderr").value_or("");
  r.stderr_output.bytes = read_unsigned(record, "stderr_bytes").value_or(0);
  r.environment = read_strings(record, "environment");
  return r;
}

} // namespace

// The boundary between the throwing readers and Expected: a refusal becomes an Error with its
// message. Reading stops at the first bad field, and fields the readers do not know are ignored.
Expected<Record> read_record(const nlohmann::json &record) {
  if (!record.is_object())
    return Error{"a run record is a JSON object, not " + shown(record)};
  try {
    // Braces evaluate their elements left to right, so when both halves are bad the description's
    // refusal is the one reported.
    return Record{read_description(record), read_report(record)};
  } catch (const Refusal &refusal) {
    return Error{refusal.message};
  }
}

// The line must hold one JSON value and nothing after it but white space. Only its being an object
// is checked here; the fields are left to read_record.
Expected<nlohmann::json> parse_record_line(std::string_view line) {
  try {
    auto record = nlohmann::json::parse(line);
    if (!record.is_object())
      return Error{"a run record is a JSON object, not " + shown(record)};
    return record;
  } catch (const nlohmann::json::exception &error) {
    // The parser's own words name the offending byte and what it read there.
    std::string what = error.what();
    // The library's messages open with a bracketed tag such as [json.exception.parse_error.101];
    // the text after it is kept, or the whole message if there is no tag.
    if (const size_t at = what.find("] "); at != std::string::npos)
      what = what.substr(at + 2);
    return Error{"not JSON: " + what};
  }
}

// Reads the full record although it returns half of it, so a bad report field, such as an unknown
// outcome, is refused here too. report_from_json does the same the other way round.
Expected<RunDescription> description_from_json(const nlohmann::json &record) {
  auto read = read_record(record);
  if (!read)
    return read.take_error();
  return std::move(read->description);
}

Expected<RunReport> report_from_json(const nlohmann::json &record) {
  auto read = read_record(record);
  if (!read)
    return read.take_error();
  return std::move(read->report);
}

// The library's own == converts an integer to double before comparing it with a float, so
// 9007199254740993 would equal 9007199254740992.0. Here numbers are equal only when their exact
// values are, at any depth of arrays and objects.
bool exactly_equal(const nlohmann::json &a, const nlohmann::json &b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    // A negative value is an integer but never unsigned; non-negative ones may be either.
    const bool a_negative = !a.is_number_unsigned() && a.get<int64_t>() < 0;
    const bool b_negative = !b.is_number_unsigned() && b.get<int64_t>() < 0;
    // Signs are settled before the unsigned comparison below, where -1 would otherwise match
    // 18446744073709551615.
    if (a_negative || b_negative)
      return a_negative && b_negative && a.get<int64_t>() == b.get<int64_t>();
    return a.get<uint64_t>() == b.get<uint64_t>();
  }
  if (a.is_number() && b.is_number() && a.is_number_float() != b.is_number_float()) {
    // A float field written as an integer (a timeout of 5 for 5.0): equal
    // only when the float is that very integer, with no rounding.
    const double f = a.is_number_float() ? a.get<double>() : b.get<double>();
    const auto &i = a.is_number_float() ? b : a;
    // Keeps the casts below defined: a double outside -2^63 up to, but not including, 2^64 fits
    // neither integer type. A fraction fails the trunc test, so 5.5 equals no integer.
    if (std::trunc(f) != f || f < -0x1p63 || f >= 0x1p64)
      return false;
    // A negative float can match only a signed integer, and any other only a non-negative one. For
    // 5.0 and 5 the second arm compares 5 with 5; -0.0 also goes there and equals 0.
    return f < 0 ? !i.is_number_unsigned() && i.get<int64_t>() == static_cast<int64_t>(f)
                 : (i.is_number_unsigned() || i.get<int64_t>() >= 0) && i.get<uint64_t>() == static_cast<uint64_t>(f);
  }
  // Comes after the number cases, because a signed 5 and an unsigned 5 have different types and
  // would be called unequal here.
  if (a.type() != b.type())
    return false;
  if (a.is_array()) {
    if (a.size() != b.size())
      return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!exactly_equal(a[i], b[i]))
        return false;
    return true;
  }
  if (a.is_object()) {
    // Keys are unique, so equal sizes and every key of a found in b make the key sets the same;
    // their order does not matter.
    if (a.size() != b.size())
      return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !exactly_equal(*it, *other))
        return false;
    }
    return true;
  }
  // Left for strings, booleans, nulls and pairs of floats, where the library's comparison involves
  // no conversion.
  return a == b;
}

} // namespace zun_host
