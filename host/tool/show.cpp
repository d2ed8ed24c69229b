// zun show SOLUTION|RECORD: a solution's text form decoded into its items,
// with the weight it packs and the value it scores on its instance. A run
// record (a zun run --json line, or a line of a batch file) gives both its
// best solution and its instance.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "author_commands.hpp"
#include "instance_options.hpp"
#include "knapsack/mod.hpp"
#include "knapsack/text_forms.hpp"
#include "tool.hpp"

namespace zun_tool {
namespace {

// Decodes a solution, scores it on its instance and prints the result as text or JSON. execute
// looks at the first visible character of the input: a brace means run records, from which
// pick_record chooses one that supplies both solution and instance, and anything else is a
// solution text whose instance comes from the options. Both paths end in a RunDescription and a
// solution text, and share the decoding, scoring and printing after that. The status returned
// tells a scored solution, a rejected one and unusable input apart.
struct ShowCommand {
  std::string what;
  std::string index;
  InstanceOptions instance;
  bool json = false;
  CLI::Option *index_option = nullptr;

  // The record chosen from `text`: its only line, or the one of --index.
  Expected<nlohmann::json> pick_record(const std::string &text) const {
    std::vector<nlohmann::json> records;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos)
        end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      if (line.find_first_not_of(" \t\r") == std::string::npos)
        continue;
      // With exceptions off, bad JSON gives a discarded value, which is not an object and so fails
      // the next test. Each record has to stand on one line; one spread over several lines is
      // refused.
      auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!record.is_object())
        return Error{"line " + std::to_string(records.size() + 1) + " is not a run record"};
      records.push_back(std::move(record));
    }
    if (index_option->count() == 0) {
      if (records.size() != 1)
        return Error{"the file holds " + std::to_string(records.size()) + " records: choose one with --index I"};
      return records[0];
    }
    auto wanted = parse_unsigned(index, "--index");
    if (!wanted)
      return wanted.take_error();
    // A record without an index yields null, which equals no number. If two records share an
    // index, the first is returned.
    for (auto &record : records)
      if (record.value("index", nlohmann::json()) == *wanted)
        return record;
    return Error{"no record has index " + index};
  }

  int execute() const {
    auto text = zun_host::text_or_file(what, "solution or record", zun_host::kTextFileLimit);
    if (!text)
      return fail(text.error());
    const size_t first = text->find_first_not_of(" \t\r\n");
    zun_host::RunDescription description;
    std::string solution_text;
    if (first != std::string::npos && (*text)[first] == '{') {
      // Refused rather than ignored, because the record's instance would otherwise silently win
      // over the options given.
      if (instance.seed_option->count() + instance.track_option->count() + instance.file_option->count() > 0)
        return fail("a record names its own instance: --seed, --track and --instance are for a solution text");
      auto record = pick_record(*text);
      if (!record)
        return fail(record.error());
      // The null default makes an absent best_solution and a null one fail the same test, so the
      // get below meets a string.
      if (!record->value("best_solution", nlohmann::json()).is_string())
        return fail("the record has no best solution (outcome " + record->value("outcome", std::string("unknown")) +
                    ", no solution saved)");
      solution_text = (*record)["best_solution"].get<std::string>();
      auto read = zun_host::description_from_json(*record);
      if (!read)
        return fail(read.error());
      description = read.take();
    } else {
      if (index_option->count() > 0)
        return fail("--index chooses among records, not solution texts");
      solution_text = *text;
      if (auto applied = instance.apply(description); !applied)
        return fail(applied.error());
    }
    auto challenge = description.instance();
    if (!challenge)
      return fail(challenge.error());
    // Blanks around the text are trimmed before decoding: for " ab\n" begin is 1 and last is 2, so
    // two characters are passed on. Text that is all blanks has no begin and is passed on as
    // empty.
    const size_t last = solution_text.find_last_not_of(" \t\r\n");
    const size_t begin = solution_text.find_first_not_of(" \t\r\n");
    auto solution = zun_challenges::knapsack::solution_from_text(
        begin == std::string::npos ? "" : solution_text.substr(begin, last - begin + 1));
    if (!solution)
      return fail("bad solution: " + std::string(solution.error().message()));
    const auto &items = solution.value().selected_items;
    auto value = zun_challenges::knapsack::evaluate_total_value(*challenge, solution.value());
    uint64_t weight = 0;
    bool in_bounds = true;
    // An item at or past item_count has no weight to look up, so it adds 0 and clears in_bounds.
    // The sum would then be incomplete, and both output forms withhold it: JSON gives null and the
    // text form drops the line.
    for (uint64_t item : items) {
      in_bounds = in_bounds && item < challenge->item_count;
      weight += item < challenge->item_count ? challenge->weights[item] : 0;
    }

    if (json) {
      // ordered_json keeps the keys in the order written here. A rejected solution still prints
      // the whole object, with a null value and an added error key.
      nlohmann::ordered_json out = {{"items", std::vector<uint64_t>(items.begin(), items.end())},
                                    {"item_count", items.size()},
                                    {"weight", in_bounds ? nlohmann::ordered_json(weight) : nullptr},
                                    {"max_weight", challenge->max_weight},
                                    {"value", value ? nlohmann::ordered_json(value.value()) : nullptr}};
      if (!value)
        out["error"] = std::string(value.error().message());
      std::printf("%s\n", zun_host::json_text(out).c_str());
      return value ? kDone : kRejected;
    }
    std::string listed;
    for (uint64_t item : items)
      listed += (listed.empty() ? "" : " ") + std::to_string(item);
    std::printf("items     %llu: %s\n", static_cast<unsigned long long>(items.size()), listed.c_str());
    // The weight is printed before the verdict, so a rejected solution still shows how it compares
    // with the limit.
    if (in_bounds)
      std::printf("weight    %llu of %u\n", static_cast<unsigned long long>(weight), challenge->max_weight);
    if (value) {
      std::printf("value     %u\n", value.value());
      return kDone;
    }
    std::printf("rejected  %s\n", std::string(value.error().message()).c_str());
    return kRejected;
  }
};

} // namespace

// The parser holds references to the fields of show, and the callback runs after this function has
// returned. The callback's copy of the shared_ptr keeps the object alive until then; status is
// captured by reference and must outlive the parse.
void add_show_command(CLI::App &app, int &status) {
  auto show = std::make_shared<ShowCommand>();
  CLI::App *command = app.add_subcommand(
      "show", "Decode a solution into its items, the weight they pack and the value they score: a solution text "
              "(on the instance of --seed and --track, or --instance), or a run record's best solution on the "
              "record's own instance. Exit status 1 when the instance rejects the solution.");
  command
      ->add_option("SOLUTION|RECORD", show->what,
                   "a solution text, a run record (JSON), or @FILE holding either (a batch file with --index)")
      ->required();
  // execute and pick_record dereference this pointer, so it has to be set before the callback can
  // run.
  show->index_option =
      command->add_option("--index", show->index, "the record of this index in a batch file")->type_name("I");
  show->instance.add_to(*command, "--instance");
  command->add_flag("--json", show->json, "print one JSON object");
  command->callback([show, &status] { status = show->execute(); });
}

} // namespace zun_tool
