// Included ahead of every metered C++ source: the library's clocks are marked
// before any of its headers defines them (most headers bring them in
// transitively, so <chrono> is too late). Durations are a module's to use;
// clocks are not: clock_gettime is not an import a module may have, and a run
// must not depend on time. The mark is a deprecation, which the library's own
// uses of the clocks (in system headers) do not report, where an error would.
#pragma once
#include <__config>

#define ZUN_REFUSED_CLOCK                                                                                              \
  [[deprecated("a zun module has no clock (clock_gettime is refused at load): pace by the fuel left, zun::Budget")]]
_LIBCPP_BEGIN_NAMESPACE_STD
namespace chrono {
class ZUN_REFUSED_CLOCK system_clock;
class ZUN_REFUSED_CLOCK steady_clock;
} // namespace chrono
_LIBCPP_END_NAMESPACE_STD
#undef ZUN_REFUSED_CLOCK
