#include "tool.hpp"
namespace zun_tool { void add_batch_commands(CLI::App &, int &) {} }
