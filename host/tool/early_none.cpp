// A zun linked dynamically (with the sanitizers) has the C library's own entry
// point: no runner is started before it (see early_start.cpp).
#include "early_start.hpp"

namespace zun_tool {

constinit EarlyRunner early_runner;

} // namespace zun_tool
