#include "zun/json.hpp"
namespace zun::json { std::variant<Object, ParseError> parse_object(std::string_view t) { if (t == "{}") return Object{}; return ParseError{host_string("bad"),1,1}; } }
