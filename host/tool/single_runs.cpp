// zun run, generate, evaluate and help: one instance, one call.
#include <future>
#include <memory>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "instance_options.hpp"
#include "knapsack/mod.hpp"
#include "tool.hpp"

namespace zun_tool {
namespace {

using zun_host::RunDescription;

// One call: the same sandbox as a batch's runs.
zun_sandbox::Mode single_run_sandbox(zun_sandbox::Mode asked) { return asked; }

// CLI11 writes the parsed words into these fields, and execute turns them into a run only when the
// callback is called, so the object has to outlive the parse; the callback's shared pointer sees
// to that.
struct RunCommand {
  RunOptions run;
  InstanceOptions instance;
  bool json = false;

  int execute() const {
    RunDescription description;
    if (auto applied = run.apply(description); !applied)
      return fail(applied.error());
    if (auto applied = instance.apply(description); !applied)
      return fail(applied.error());
    description.sandbox = single_run_sandbox(description.sandbox);
    // The namespaces are made while the module is opened and the instance
    // read (begun already at zun's start, unless the words misled the guess):
    // the kernel takes longer to make them than a small run takes.
    if (description.sandbox == zun_sandbox::Mode::filter_and_namespaces)
      zun_sandbox::start_making_shared_namespaces();
    auto module = zun_host::ModuleImage::open(description.module_path, zun_host::ModuleImage::Digest::may_use_cache);
    if (!module)
      return fail(module.error());
    auto instance = description.run_instance(1, 1);
    if (!instance)
      return fail(instance.error());
    zun_host::RunSettings settings = description.settings();
    settings.module = *module;
    // Goes with pass_namespaces below: prepare_run returns before the namespaces are handed to the
    // prepared run, so the two steps must stay together and in this order. verify does neither.
    settings.namespaces_follow = true;
    // A digest the cache does not hold is taken on a thread of its own while
    // the runner loads the module, builds the instance and runs: taken here
    // first, it would hold back the go whenever the runner is ready sooner.
    auto prepared = zun_host::prepare_run(settings, *instance);
    if (!prepared)
      return fail(prepared.error());
    if (auto passed = zun_host::pass_namespaces(*prepared); !passed)
      return fail(passed.error());
    zun_sandbox::hand_over_shared_namespaces();
    std::future<std::string> digest;
    // The lambda copies the shared pointer, so the image lives as long as the thread reads it.
    if (!(*module)->sha256_known())
      digest = std::async(std::launch::async, [image = *module] { return image->sha256(); });
    auto report = zun_host::finish_run(prepared.take());
    // Fetched before the report is checked, so the thread has ended on the failure path too.
    // record_to_json and print_report are given the description, so the digest must be in it by
    // then.
    description.module_sha256 = digest.valid() ? digest.get() : (*module)->sha256();
    if (!report)
      return report.interrupted() ? stopped(report.error()) : fail(report.error());
    if (json)
      std::printf("%s\n", zun_host::json_text(zun_host::record_to_json(description, *report)).c_str());
    else
      print_report(stdout, description, *report);
    // The report's outcome is not looked at: a module that fails still gives 0 as long as the run
    // could be reported.
    return kDone;
  }
};

struct GenerateCommand {
  InstanceOptions instance;
  std::string out;
  CLI::Option *out_option = nullptr;

  int execute() const {
    RunDescription description;
    if (auto applied = instance.apply(description); !applied)
      return fail(applied.error());
    auto challenge = description.instance();
    if (!challenge)
      return fail(challenge.error());
    std::string text = zun_challenges::knapsack::challenge_to_json_text(*challenge);
    text.push_back('\n');
    // Asks whether --out was given rather than whether the name is empty; only its absence sends
    // the instance to standard output.
    if (out_option->count() > 0) {
      if (auto written = zun_host::write_file_atomically(out, text); !written)
        return fail(written.error());
    } else {
      std::fwrite(text.data(), 1, text.size(), stdout);
    }
    return kDone;
  }
};

// Reads a JSON array of item indices. The first entry that is none is kept as
// written (a number too large or with a fraction stays in its own digits), for
// the message.
class ItemIndices final : public nlohmann::json_sax<nlohmann::json> {
public:
  std::vector<uint64_t> items;
  std::optional<std::string> bad_entry;
  size_t bad_index = 0; // counts the good entries until a bad one is seen
  // Stays false for a lone value or an object at the top, whose entries would otherwise be
  // collected at depth 1 like those of an array.
  bool top_is_array = false;

  bool null() override { return entry("null"); }
  bool boolean(bool value) override { return entry(value ? "true" : "false"); }
  bool number_integer(number_integer_t value) override { return entry(std::to_string(value)); }
  bool number_unsigned(number_unsigned_t value) override {
    if (depth_ == 1 && !bad_entry)
      items.push_back(value);
    return entry(std::nullopt);
  }
  // An integer beyond 64 bits also arrives here, with its digits in text: 18446744073709551616 is
  // reported as written, not as a rounded double.
  bool number_float(number_float_t, const string_t &text) override { return entry(text); }
  bool string(string_t &value) override { return entry(nlohmann::json(value).dump()); }
  bool binary(binary_t &) override { return entry("a binary value"); }
  bool start_object(std::size_t) override { return open(false, "an object"); }
  bool key(string_t &) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true, "an array"); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

private:
  // Counts one value, bad when a text is given. The order of the tests matters: the first sets
  // bad_entry, which keeps the second from counting that entry. For [4, 7, -1, 9] the entries 4
  // and 7 bring bad_index to 2, -1 is kept as the text and 9 changes nothing, so the message names
  // entry 2, counted from 0.
  bool entry(std::optional<std::string> bad) {
    if (depth_ == 1 && !bad_entry && bad)
      bad_entry = std::move(bad);
    if (depth_ == 1 && !bad_entry)
      ++bad_index;
    // Parsing goes on after a bad entry, so a syntax error later in the text is still found and
    // takes precedence in read_solution.
    return true;
  }
  // A nested container is first judged as an entry of the one around it, hence the call before
  // depth_ grows. In [3, [5]] the inner array becomes the bad entry at index 1, and the 5, at
  // depth 2, is ignored.
  bool open(bool array, const char *kind) {
    if (depth_ == 0)
      top_is_array = array;
    else
      entry(std::string(kind));
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  // How many containers are open: 1 means directly inside the outermost one.
  int depth_ = 0;
};

// A solution as the Solution text form, or as a JSON array of item indices.
Expected<zun_challenges::knapsack::Solution> read_solution(const std::string &text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  zun_challenges::knapsack::Solution solution;
  if (first != std::string::npos && text[first] == '[') {
    ItemIndices reader;
    if (!nlohmann::json::sax_parse(text, &reader) || !reader.top_is_array)
      return Error{"bad solution: not a JSON array of item indices"};
    if (reader.bad_entry)
      return Error{"bad solution: entry " + std::to_string(reader.bad_index) + " (" + *reader.bad_entry +
                   ") is not an item index (a whole number from 0)"};
    if (!solution.selected_items.try_resize_exact(reader.items.size()))
      return Error{"bad solution: too many items to hold"};
    // Repeated indices and ones beyond the instance's items pass through here; nothing in this
    // function knows the instance.
    std::copy(reader.items.begin(), reader.items.end(), solution.selected_items.begin());
    return solution;
  }
  const size_t last = text.find_last_not_of(" \t\r\n");
  // A blank text must not reach substr, which throws for a start at npos. For two spaces, ab and a
  // line end, first is 2 and last is 3, giving a length of 2.
  const std::string trimmed = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  auto decoded = zun_challenges::knapsack::solution_from_text(trimmed);
  if (!decoded)
    return Error{"bad solution: " + std::string(decoded.error().message())};
  return decoded.take_value();
}

struct EvaluateCommand {
  InstanceOptions instance;
  std::string solution;
  bool json = false;

  int execute() const {
    RunDescription description;
    if (auto applied = instance.apply(description); !applied)
      return fail(applied.error());
    auto challenge = description.instance();
    if (!challenge)
      return fail(challenge.error());
    auto text = zun_host::text_or_file(solution, "solution", zun_host::kTextFileLimit);
    if (!text)
      return fail(text.error());
    // Text that cannot be read as a solution gives 2 through fail; only a solution that
    // evaluate_total_value refuses gives 1.
    auto parsed = read_solution(*text);
    if (!parsed)
      return fail(parsed.error());
    auto value = zun_challenges::knapsack::evaluate_total_value(*challenge, *parsed);
    if (!value) {
      const std::string message(value.error().message());
      if (json)
        std::printf("%s\n", zun_host::json_text(nlohmann::json{{"error", message}}).c_str());
      else
        std::fprintf(stderr, "%s\n", message.c_str());
      return kRejected;
    }
    if (json)
      std::printf("%s\n", nlohmann::json{{"total_value", value.value()}}.dump().c_str());
    else
      std::printf("%u\n", value.value());
    return kDone;
  }
};

// Takes fuel and timeout as text with their options beside them, so that execute can leave the
// RunSettings defaults in place when an option was not given.
struct HelpCommand {
  std::string module;
  std::string fuel;
  std::string timeout;
  std::vector<std::string> allowed_imports;
  bool no_sandbox = false;
  CLI::Option *module_option = nullptr;
  CLI::Option *fuel_option = nullptr;
  CLI::Option *timeout_option = nullptr;
  CLI::App *app = nullptr;

  int execute() const {
    if (module_option->count() == 0) {
      std::fputs(app->help().c_str(), stdout);
      return kDone;
    }
    zun_host::RunSettings settings;
    settings.module_path = module;
    settings.allowed_imports = allowed_imports;
    settings.sandbox = single_run_sandbox(no_sandbox ? zun_sandbox::Mode::none : settings.sandbox);
    if (fuel_option->count() > 0) {
      auto value = parse_fuel(fuel);
      if (!value)
        return fail(value.error());
      settings.fuel = *value;
    }
    if (timeout_option->count() > 0) {
      auto seconds = parse_seconds(timeout, "--timeout");
      if (!seconds)
        return fail(seconds.error());
      settings.timeout_seconds = *seconds;
    }
    auto report = zun_host::run_help(settings);
    if (!report)
      return report.interrupted() ? stopped(report.error()) : fail(report.error());
    std::fwrite(report->stdout_output.text.data(), 1, report->stdout_output.text.size(), stdout);
    // stdout may be buffered while stderr is not: without the flush the module's errors could come
    // out ahead of its help text.
    std::fflush(stdout);
    std::fwrite(report->stderr_output.text.data(), 1, report->stderr_output.text.size(), stderr);
    // Checked after both outputs are written, so whatever the module printed before it failed is
    // still shown. Unlike run, a failed outcome here gives status 2.
    if (report->outcome != zun_host::Outcome::success)
      return fail("the module's help did not return: " + std::string(zun_host::outcome_name(report->outcome)) +
                  (report->message ? " (" + *report->message + ")" : ""));
    return kDone;
  }
};

} // namespace

// Each command object is owned by its callback through a shared pointer, because CLI11 keeps
// references to the fields until it parses, after this function has returned. The callbacks also
// hold status by reference, so the caller's variable must outlive the parse; only a subcommand
// that was given sets it.
void add_single_run_commands(CLI::App &app, int &status) {
  auto run = std::make_shared<RunCommand>();
  CLI::App *run_command = app.add_subcommand(
      "run", "Run the module once on one instance in a fresh process and report the outcome, fuel used, runtime "
             "signature, memory counters, saved solutions and wall time.");
  run->run.add_to(*run_command);
  run->instance.add_to(*run_command, "--instance");
  run_command->add_flag("--json", run->json, "print one JSON object (one line) instead of the summary");
  run_command->callback([run, &status] { status = run->execute(); });

  auto generate = std::make_shared<GenerateCommand>();
  CLI::App *generate_command =
      app.add_subcommand("generate", "Print the instance that a seed and a track determine, as Challenge JSON.");
  // No option name for a ready instance, unlike run's --instance and evaluate's --challenge: the
  // instance comes from the seed and track.
  generate->instance.add_to(*generate_command, nullptr);
  generate->out_option =
      generate_command->add_option("--out", generate->out, "write it to FILE instead")->type_name("FILE");
  generate_command->callback([generate, &status] { status = generate->execute(); });

  auto evaluate = std::make_shared<EvaluateCommand>();
  CLI::App *evaluate_command = app.add_subcommand(
      "evaluate", "Score a solution against an instance: the total value on standard output, or the reason it is "
                  "rejected on standard error with exit status 1.");
  evaluate->instance.add_to(*evaluate_command, "--challenge");
  evaluate_command
      ->add_option("--solution", evaluate->solution,
                   "the solution: its text form (as zun run reports it) or a JSON array of item indices; "
                   "@FILE reads it from FILE")
      ->required()
      ->type_name("TEXT|@FILE");
  evaluate_command->add_flag("--json", evaluate->json, R"(print {"total_value": N} or {"error": "MESSAGE"})");
  evaluate_command->callback([evaluate, &status] { status = evaluate->execute(); });

  auto help = std::make_shared<HelpCommand>();
  help->app = &app;
  CLI::App *help_command =
      app.add_subcommand("help", "Print the module's own help text (without --module: this help).");
  help->module_option = help_command->add_option("--module", help->module, "the module")->type_name("PATH");
  help->fuel_option = help_command->add_option("--fuel", help->fuel, "fuel budget for the call")->type_name("N");
  add_allow_import(*help_command, help->allowed_imports);
  help->timeout_option =
      help_command->add_option("--timeout", help->timeout, "give up on the module after this many seconds")
          ->type_name("S");
  help_command->add_flag("--no-sandbox", help->no_sandbox, "call help without the sandbox");
  help_command->callback([help, &status] { status = help->execute(); });
}

} // namespace zun_tool
