// The commands for algorithm authors: a new module folder, comparing batches,
// decoding a solution, and an HTML report of batches.
#pragma once

namespace CLI {
class App;
} // namespace CLI

namespace zun_tool {

void add_new_command(CLI::App &app, int &status);
void add_compare_command(CLI::App &app, int &status);
void add_show_command(CLI::App &app, int &status);
void add_report_command(CLI::App &app, int &status);

} // namespace zun_tool
