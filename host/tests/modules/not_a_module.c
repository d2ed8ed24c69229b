/* A shared library with only some of a module's exports: the loader must name
 * the ones it lacks. */
#include <stdint.h>

uint64_t entry_point(void) { return 0; }
int64_t __fuel_remaining = 10000;
