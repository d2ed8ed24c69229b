// A library of the probe's own beside it, whose initialiser would run when a
// module that depends on it is loaded.
#include <fcntl.h>
#include <unistd.h>

namespace {
struct AtLoad {
  AtLoad() { ::close(::open(LOAD_PROBE_PLACE "/created", O_CREAT | O_WRONLY, 0644)); }
} at_load;
} // namespace
