// Text placed in HTML or SVG markup, as element content or inside a quoted
// attribute: the report and the flame graph escape it the same way.
#pragma once

#include <string>
#include <string_view>

namespace zun_tool {

std::string escape_markup(std::string_view text);

} // namespace zun_tool
