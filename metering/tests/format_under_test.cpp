// The module's printf family under names of its own, beside the C library's.
// <cstdio> first: it undefines macros of these names, which would end the renaming.
#include <cstdio>

#define snprintf zun_snprintf
#define vsnprintf zun_vsnprintf
#define sprintf zun_sprintf
#define vsprintf zun_vsprintf
#define fprintf zun_fprintf
#define vfprintf zun_vfprintf
#define printf zun_printf
#include "../libc/format.cpp"
