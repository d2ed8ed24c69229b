/* Names shared by the profile instrumentation step of the metering pass and
 * the profile runtime that a profiling build of a module links: the hooks that
 * profiled code calls and the two exports through which a host drives them. */
#ifndef ZUN_PROFILE_NAMES_H
#define ZUN_PROFILE_NAMES_H

/* Called first in every profiled function with its name; returns the frame's
 * depth, which the function passes to the two hooks below. */
#define ZUN_PROFILE_ENTER "__zun_profile_enter"
/* Called before every return, after the commit. */
#define ZUN_PROFILE_LEAVE "__zun_profile_leave"
/* Called first in every landing pad: the frames deeper than this one were
 * unwound. */
#define ZUN_PROFILE_UNWOUND "__zun_profile_unwound"

/* Exported by a profiling build only: the host starts the profile right before
 * entry_point, naming a descriptor that is already open, and finishes it right
 * after; a process that ends in between writes the profile from an exit
 * handler. */
#define ZUN_PROFILE_BEGIN "__zun_profile_begin"
#define ZUN_PROFILE_END "__zun_profile_end"

/* The first line of the profile that the runtime writes. */
#define ZUN_PROFILE_FORMAT "zun-profile 1"

#endif /* ZUN_PROFILE_NAMES_H */
