// The unwinder asks the dynamic loader by name for _dl_find_object, its fast
// way to a frame table; dlsym would hand a module any function of the process
// by name. The module answers that one question itself.
#include <cstddef>
#include <dlfcn.h>
#include <link.h>

extern "C" [[gnu::visibility("hidden")]] void *dlsym(void *__restrict, const char *__restrict name) noexcept {
  static constexpr char kAnswered[] = "_dl_find_object";
  for (size_t i = 0; i < sizeof kAnswered; ++i)
    if (name[i] != kAnswered[i])
      return nullptr;
  return reinterpret_cast<void *>(&_dl_find_object);
}
