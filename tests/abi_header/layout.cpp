// The public header compiles as C++ with the same layout as in C.
#include <cstddef>

#include "zun/abi.h"

static_assert(offsetof(zun_challenge, max_weight) == 112 && sizeof(zun_challenge) == 120);
static_assert(sizeof(zun_text) == 24 && sizeof(zun_solution) == 24);

extern "C" int zun_abi_header_compiles_as_c(void);
int main() { return zun_abi_header_compiles_as_c() == 24 ? 0 : 1; }
