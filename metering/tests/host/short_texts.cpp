// Measuring what each short hyperparameters text costs a module's entry_point.
#include "short_texts.hpp"

#include <cstdlib>

#include "module_host.hpp"

namespace zun_metering_test {

const std::vector<short_text> &short_texts() {
  static const std::vector<short_text> texts = {
      {"absent", std::nullopt}, {"{}", "{}"}, {"\"\"", ""}, {"\"   \"", "   "},
      {"null", "null"},         {"[]", "[]"}, {"7", "7"},   {"{} x", "{} x"},
  };
  return texts;
}

namespace {

// A null text stands for the help call. The call runs in a forked child, whose memory the parent
// does not see, so the figures come back as text through the report file, and the status from how
// the child ended.
text_fuel measure(const std::string &label, const std::string &module_path, const short_text *text) {
  text_fuel result;
  result.label = label;
  const auto child = run_in_child([&](std::FILE *report) {
    ::unsetenv("ZUN_BACKTRACE");
    loaded_module module(module_path);
    module.fuel_remaining() = kShortTextBudget;
    const zun_challenge challenge = empty_challenge();
    const call_outcome outcome = text ? module.call(challenge, 0, 0, text->text) : module.call_help();
    std::fprintf(report, "%ld %lu %s", static_cast<long>(outcome.fuel_spent),
                 static_cast<unsigned long>(outcome.signature_part), outcome.message.c_str());
  });
  result.status = child.status;
  char *end = nullptr;
  // The fields are fuel, signature part and message, as in "1200 77 some text"; the message comes
  // last because it may hold spaces. An empty report, from a child that ended before writing,
  // parses to 0, 0 and no message.
  result.fuel_spent = std::strtol(child.report.c_str(), &end, 10);
  result.signature_part = std::strtoul(end, &end, 10);
  if (*end == ' ')
    result.message = end + 1;
  return result;
}

} // namespace

std::vector<text_fuel> measure_short_texts(const std::string &module_path) {
  std::vector<text_fuel> results;
  for (const short_text &text : short_texts())
    results.push_back(measure(text.label, module_path, &text));
  results.push_back(measure("help", module_path, nullptr));
  return results;
}

} // namespace zun_metering_test
