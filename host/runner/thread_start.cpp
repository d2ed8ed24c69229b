// A module that asks the C library for a thread (pthread_create, found
// through dlsym) would reach clone3 with every signal blocked: the filter's
// trap would then end the process without the call's name. The runner's own
// pthread_create comes first in the global scope that dlsym searches; it makes
// the call that would start the thread with signals as they are, so that under
// the sandbox the refusal is reported and named like a raw clone3. Without the
// sandbox the call fails harmlessly and the C library's thread starts.
#include <cerrno>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZUN_RUNNER_SANITIZED 1 // whose runtime defines pthread_create itself
#endif
#endif

#ifndef ZUN_RUNNER_SANITIZED
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *),
                              void *argument) {
  ::syscall(SYS_clone3, nullptr, 0); // refused here under the sandbox; EINVAL otherwise
  using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  static const auto create = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  return create == nullptr ? EAGAIN : create(thread, attributes, start, argument);
}
#endif
