// SolutionData's JSON form and its copies to and from a Solution (host-side).
#include "knapsack/text/solution_data_json.hpp"

#include <cstring>
#include <string>

#include "knapsack/text/json_support.hpp"

namespace zun_challenges::knapsack {
namespace {

using nlohmann::json;
using text::decimal;
using text::fail;
using text::kind_of;
using text::parse_fault;

// Makes `to` an exact-size copy of `from` and returns false when its memory cannot be had, leaving
// the message to the caller. The bytes are copied raw, so T must be trivially copyable, as the
// integer items are.
template <class T> bool copy_entries(const zun::Vec<T> &from, zun::Vec<T> &to) {
  if (!to.try_resize_exact(from.size()))
    return false;
  // memcpy demands valid pointers even for zero bytes, so an empty source skips the call.
  if (from.size() != 0)
    std::memcpy(to.data(), from.data(), from.size() * sizeof(T));
  return true;
}

zun::Result<SolutionData> read_solution_data(const json &value) {
  if (!value.is_object())
    return fail(std::string("expected struct SolutionData, found ") + kind_of(value));
  // Stays null until the field is met. Any other name is refused inside the loop, so only an empty
  // object, {}, reaches the null check below.
  const json *items = nullptr;
  for (const auto &[name, entry] : value.items()) {
    if (name != "items")
      return fail("unknown field identifier \"" + name + "\" in struct SolutionData; expected items");
    items = &entry;
  }
  if (items == nullptr)
    return fail("struct SolutionData lacks field items");
  if (!items->is_array())
    return fail(std::string("field items: expected an array of integers, found ") + kind_of(*items));
  SolutionData data;
  // Sized once from the array's length, so the indexed writes below stay within bounds.
  if (!data.items.try_resize_exact(items->size()))
    return fail("cannot obtain memory for the solution data");
  uint64_t i = 0;
  for (const auto &entry : *items) {
    // The parser stores non-negative integers as unsigned, but a value built in code from a signed
    // int is number_integer and passes if it is not negative. Floating-point numbers are refused,
    // even 3.0.
    if (!entry.is_number_unsigned() && !(entry.is_number_integer() && entry.get<int64_t>() >= 0))
      return fail("field items, entry " + decimal(i) + ": expected an integer from 0 to 18446744073709551615, found " +
                  (entry.is_number() ? entry.dump() : std::string(kind_of(entry))));
    data.items[i++] = entry.get<uint64_t>();
  }
  return data;
}

} // namespace

zun::Result<SolutionData> solution_data_from_json(const nlohmann::json &value) { return read_solution_data(value); }

zun::Result<SolutionData> solution_data_from_json_text(std::string_view text) {
  json value;
  try {
    // parse throws on malformed text; the catch turns that into an error result with the library's
    // code stripped.
    value = json::parse(text.begin(), text.end());
  } catch (const json::exception &error) {
    return fail("SolutionData JSON: " + parse_fault(error));
  }
  return read_solution_data(value);
}

nlohmann::json solution_data_to_json(const SolutionData &data) {
  json items = json::array();
  for (uint64_t item : data.items)
    items.push_back(item);
  // A braced list of pairs that start with a string becomes a JSON object, here with the one field
  // items.
  return json{{"items", std::move(items)}};
}

std::string solution_data_to_json_text(const SolutionData &data) { return solution_data_to_json(data).dump(); }

zun::Result<Solution> solution_from_data(const SolutionData &data) {
  Solution solution;
  if (!copy_entries(data.items, solution.selected_items))
    return fail("cannot obtain memory for a Solution of " + decimal(data.items.size()) + " items");
  return solution;
}

zun::Result<SolutionData> solution_data_from_solution(const Solution &solution) {
  SolutionData data;
  if (!copy_entries(solution.selected_items, data.items))
    return fail("cannot obtain memory for the SolutionData of " + decimal(solution.selected_items.size()) + " items");
  return data;
}

} // namespace zun_challenges::knapsack
