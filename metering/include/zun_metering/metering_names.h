/* Names shared by the metering pass and the metering runtime: the hooks that
 * metered code calls, the per-thread accumulators it charges, and the exit
 * status of an exhausted budget. Plain C, so the pass, the runtime and C hosts
 * all read the one copy. */
#ifndef ZUN_METERING_NAMES_H
#define ZUN_METERING_NAMES_H

/* Called before every return of a metered function. */
#define ZUN_METERING_COMMIT "__commit_tls"
/* Called only by the commit; never returns on an exhausted budget. */
#define ZUN_METERING_CHECK_FUEL "__check_fuel"
/* Check mode only: compares a derived count with the plain counter it
 * replaces, and ends the process where they differ. */
#define ZUN_METERING_CHECK_COUNT "__check_count"
/* The C library's flag that the process has never started a thread: commits
 * then update the globals without a lock. */
#define ZUN_METERING_SINGLE_THREADED "__libc_single_threaded"
// Hidden names of __fuel_remaining and __runtime_signature, which metered code
// reaches %rip-relative, without the exported symbols' GOT entries.
#define ZUN_METERING_FUEL_REMAINING_HERE "__zun_fuel_remaining"
#define ZUN_METERING_RUNTIME_SIGNATURE_HERE "__zun_runtime_signature"
/* Thread-local, initial-exec, hidden: the fuel and the signature part pending
 * on the calling thread since its last commit. */
#define ZUN_METERING_FUEL_USED "__thread_local_fuel_used"
#define ZUN_METERING_SIGNATURE_PART "__thread_local_runtime_signature"
/* The runtime keeps the signature part this many bytes after the fuel, in one
 * block: metered code reaches both through the fuel's address. */
#define ZUN_METERING_SIGNATURE_OFFSET 8

/* The string attribute, fuel in decimal, that the pass gives a function whose
 * callers make its entry charge before each call. */
#define ZUN_METERING_ENTRY_CHARGE_ATTRIBUTE "zun-entry-charge"

/* The process ends with this status when a commit overdraws the budget. */
#define ZUN_METERING_EXHAUSTED_STATUS 87
/* And with this one when check mode finds a derived count that differs from
 * the plain counter. */
#define ZUN_METERING_CHECK_FAILED_STATUS 86

#endif /* ZUN_METERING_NAMES_H */
