// The module's own handle for __cxa_atexit, which the start files would
// otherwise define: modules are linked without them, since their _init, _fini
// and init/fini array entries are code the loader runs. A function-local
// static with a destructor registers it against this handle on first use.
extern "C" {
[[gnu::visibility("hidden")]] void *__dso_handle = &__dso_handle;
}
