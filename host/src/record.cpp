// Run records in JSON.
#include "zun_host/record.hpp"

#include <nlohmann/json.hpp>

namespace zun_host {
namespace {

template <class T> nlohmann::ordered_json optional_json(const std::optional<T> &value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

template <class T> void read_optional(const nlohmann::json &record, const char *key, std::optional<T> &out) {
  if (record.contains(key) && !record[key].is_null())
    out = record[key].get<T>();
}

} // namespace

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

Expected<Challenge> RunDescription::instance() const {
  if (instance_path)
    return load_instance_file(*instance_path);
  if (auto fits = check_instance_fits(track.value_or(kDefaultTrack), 0, 1, 1); !fits)
    return fits.take_error();
  return generate(seed.value_or(Seed{}), track.value_or(kDefaultTrack));
}

Expected<RunInstance> RunDescription::run_instance(uint64_t runs_at_once, uint64_t instances_at_once) const {
  RunInstance run;
  if (instance_path) {
    auto loaded = load_instance_file(*instance_path);
    if (!loaded)
      return loaded.take_error();
    run.loaded = std::make_shared<const Challenge>(loaded.take());
    return run;
  }
  run.seed = seed.value_or(Seed{});
  run.track = track.value_or(kDefaultTrack);
  if (auto fits = check_instance_fits(run.track, memory_limit, runs_at_once, instances_at_once); !fits)
    return fits.take_error();
  return run;
}

nlohmann::ordered_json record_to_json(const RunDescription &d, const RunReport &r) {
  // Its fields in place from the start: each growth of an ordered object copies
  // every field before it (their keys are const), which took a twentieth of a
  // small run.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j.get_ref<nlohmann::ordered_json::object_t &>().reserve(48);
  if (d.index)
    j["index"] = *d.index;
  if (d.batch_seeds)
    j["seeds"] = *d.batch_seeds;
  if (d.base_seed)
    j["base_seed"] = zun_challenges::knapsack::seed_to_hex(*d.base_seed);
  j["module"] = d.module_path;
  j["module_sha256"] = d.module_sha256;
  if (d.instance_path) {
    j["instance"] = *d.instance_path;
  } else {
    j["seed"] = zun_challenges::knapsack::seed_to_hex(d.seed.value_or(Seed{}));
    j["track"] = zun_challenges::knapsack::track_to_text(d.track.value_or(kDefaultTrack));
  }
  j["fuel"] = optional_json(d.fuel);
  j["hyperparameters"] = optional_json(d.hyperparameters);
  j["timeout_seconds"] = optional_json(d.timeout_seconds);
  j["memory_limit"] = d.memory_limit != 0 ? nlohmann::ordered_json(d.memory_limit) : nlohmann::ordered_json(nullptr);
  j["zun_backtrace"] = d.backtrace;
  j["sandbox"] = r.sandbox ? nlohmann::ordered_json(zun_sandbox::mode_name(*r.sandbox)) : nlohmann::ordered_json(nullptr);
  j["address_space"] = optional_json(r.address_space);

  j["outcome"] = outcome_name(r.outcome);
  j["message"] = optional_json(r.message);
  j["system_call"] = r.system_call ? nlohmann::ordered_json{{"number", r.system_call->number},
                                                           {"name", r.system_call->name},
                                                           {"convention", r.system_call->convention}}
                                   : nlohmann::ordered_json(nullptr);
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
  j["allocator_faults"] = r.allocator_faults;
  j["leaked_blocks"] = optional_json(r.leaked_blocks);
  j["leaked_bytes"] = optional_json(r.leaked_bytes);
  j["stdout"] = r.stdout_output.text;
  j["stdout_bytes"] = r.stdout_output.bytes;
  j["stderr"] = r.stderr_output.text;
  j["stderr_bytes"] = r.stderr_output.bytes;
  j["environment"] = r.environment;
  return j;
}

std::optional<std::string> batch_difference(const nlohmann::json &record, const nlohmann::json &other,
                                            bool same_index) {
  auto differs = [&](const char *field) {
    return record.value(field, nlohmann::json()) != other.value(field, nlohmann::json());
  };
  if (same_index && differs("seed"))
    return "seed";
  for (const char *field : kBatchFields)
    if (differs(field))
      return field;
  return std::nullopt;
}

Expected<RunDescription> description_from_json(const nlohmann::json &record) {
  if (!record.is_object())
    return Error{"a run record is a JSON object"};
  try {
    RunDescription d;
    read_optional(record, "index", d.index);
    d.module_path = record.value("module", "");
    d.module_sha256 = record.value("module_sha256", "");
    read_optional(record, "instance", d.instance_path);
    if (!d.instance_path) {
      auto seed = parse_seed(record.at("seed").get<std::string>());
      if (!seed)
        return seed.take_error();
      const auto &track_value = record.at("track");
      if (!track_value.is_string()) // refused in the Track reader's own words
        return Error{"bad track " + track_value.dump() + ": " +
                     std::string(zun_challenges::knapsack::track_from_json(track_value).error().message())};
      auto track = parse_track(track_value.get<std::string>());
      if (!track)
        return track.take_error();
      d.seed = seed.value();
      d.track = track.value();
    }
    read_optional(record, "fuel", d.fuel);
    read_optional(record, "hyperparameters", d.hyperparameters);
    read_optional(record, "timeout_seconds", d.timeout_seconds);
    std::optional<uint64_t> limit;
    read_optional(record, "memory_limit", limit);
    d.memory_limit = limit.value_or(0);
    d.backtrace = record.value("zun_backtrace", false);
    std::optional<std::string> sandbox;
    read_optional(record, "sandbox", sandbox);
    d.sandbox = zun_sandbox::Mode::none;
    if (sandbox) {
      auto mode = zun_sandbox::mode_from_name(*sandbox);
      if (!mode)
        return Error{"a run record names an unknown sandbox: " + record.at("sandbox").dump()};
      d.sandbox = *mode;
    }
    return d;
  } catch (const nlohmann::json::exception &error) {
    return Error{std::string("a run record has a missing or mistyped field: ") + error.what()};
  }
}

Expected<RunReport> report_from_json(const nlohmann::json &record) {
  try {
    RunReport r;
    auto outcome = outcome_from_name(record.at("outcome").get<std::string>());
    if (!outcome)
      return Error{"a run record has an unknown outcome: " + record.at("outcome").dump()};
    r.outcome = *outcome;
    read_optional(record, "message", r.message);
    read_optional(record, "address_space", r.address_space);
    if (record.contains("sandbox") && !record["sandbox"].is_null())
      r.sandbox = zun_sandbox::mode_from_name(record["sandbox"].get<std::string>());
    read_optional(record, "fuel_budget", r.fuel_budget);
    read_optional(record, "fuel_remaining", r.fuel_remaining);
    read_optional(record, "fuel_used", r.fuel_used);
    read_optional(record, "runtime_signature", r.runtime_signature);
    read_optional(record, "curr_memory_usage", r.curr_memory_usage);
    read_optional(record, "total_memory_usage", r.total_memory_usage);
    read_optional(record, "max_memory_usage", r.max_memory_usage);
    read_optional(record, "exit_status", r.exit_status);
    read_optional(record, "signal", r.signal);
    r.wall_seconds = record.value("wall_seconds", 0.0);
    r.solutions_saved = record.value("solutions_saved", uint64_t{0});
    r.solutions_rejected = record.value("solutions_rejected", uint64_t{0});
    read_optional(record, "best_value", r.best_value);
    read_optional(record, "best_solution", r.best_solution);
    read_optional(record, "evaluation_error", r.evaluation_error);
    return r;
  } catch (const nlohmann::json::exception &error) {
    return Error{std::string("a run record has a missing or mistyped field: ") + error.what()};
  }
}

} // namespace zun_host
