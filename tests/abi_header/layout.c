/* The public header compiles as C11 and fixes the records' layout. */
#include <stddef.h>

#include "zun/abi.h"

/* Everything here is settled at compile time: a moved field stops the build, and the one function
   lets a C++ program link against this C object. */
_Static_assert(sizeof(zun_u32_vec) == 24 && offsetof(zun_u32_vec, ptr) == 8 && offsetof(zun_u32_vec, len) == 16,
               "owned arrays are capacity, ptr, len");
_Static_assert(offsetof(zun_challenge, item_count) == 32 && offsetof(zun_challenge, weights) == 40 &&
                   offsetof(zun_challenge, values) == 64 && offsetof(zun_challenge, pair_values) == 88 &&
                   offsetof(zun_challenge, max_weight) == 112 && sizeof(zun_challenge) == 120,
               "challenge layout");
_Static_assert(offsetof(zun_error_report, message) == 8 && offsetof(zun_error_report, backtrace_len) == 32,
               "error report layout");
_Static_assert(ZUN_TEXT_ABSENT == 0x8000000000000000ull, "absent text marker");

/* Returns the size as C sees it, so that the C++ caller can compare it with 24 at run time. */
int zun_abi_header_compiles_as_c(void) { return (int)sizeof(zun_solution); }
