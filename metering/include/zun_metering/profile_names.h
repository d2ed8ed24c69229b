/* Names shared by the profile instrumentation step of the metering pass and
 * the profile runtime that a profiling build of a module links: the hooks that
 * profiled code calls and the two exports through which a host drives them. */
#ifndef ZUN_PROFILE_NAMES_H
#define ZUN_PROFILE_NAMES_H

/* A profiled function keeps its symbol for a thunk that the instrumentation
 * writes in assembly: it loads the function's name into %r11, calls this, and
 * jumps to the function's body, which is the normal build's code. Nothing of
 * it stays on the stack while the body runs, and it has no unwinding record. */
#define ZUN_PROFILE_ENTER_THUNK "__zun_profile_enter_thunk"
/* Called by a profiled function in place of the commit, which it makes before
 * it notes the return: a call of the same type at the same place. */
#define ZUN_PROFILE_COMMIT_LEAVE "__zun_profile_commit_leave"
/* The suffix of a profiled function's body. */
#define ZUN_PROFILE_BODY_SUFFIX ".zun_profiled"
/* A profiling module is linked with --wrap of the unwinder's jump into a
 * landing pad: the frames below the pad's were unwound. */
#define ZUN_PROFILE_LANDING_WRAPPED "__libunwind_Registers_x86_64_jumpto"

/* Exported by a profiling build only: the host starts the profile right before
 * entry_point, naming a descriptor that is already open, and finishes it right
 * after; a process that ends in between writes the profile from an exit
 * handler. */
#define ZUN_PROFILE_BEGIN "__zun_profile_begin"
#define ZUN_PROFILE_END "__zun_profile_end"

/* The first line of the profile that the runtime writes. */
#define ZUN_PROFILE_FORMAT "zun-profile 1"

#endif /* ZUN_PROFILE_NAMES_H */
