/* The binary interface between a host process and an algorithm module.
 * Host and module include this one header; it declares the records, the error
 * report, the solution callback, the module's exports and the host's allocator. */
#ifndef ZUN_ABI_H
#define ZUN_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Owned arrays: capacity in elements (0: nothing allocated, ptr is a non-null
 * aligned placeholder), the first element, and the number in use. A block with
 * capacity > 0 came from the host allocator with size capacity * sizeof(element)
 * and alignment alignof(element), and is released with the same two numbers. */
typedef struct zun_text {
  uint64_t capacity; /* ZUN_TEXT_ABSENT: no text was given */
  uint8_t *ptr;
  uint64_t len;
} zun_text;

#define ZUN_TEXT_ABSENT ((uint64_t)1 << 63)

typedef struct zun_u32_vec {
  uint64_t capacity;
  uint32_t *ptr;
  uint64_t len;
} zun_u32_vec;

typedef struct zun_i32_vec {
  uint64_t capacity;
  int32_t *ptr;
  uint64_t len;
} zun_i32_vec;

typedef struct zun_i32_rows {
  uint64_t capacity;
  zun_i32_vec *ptr;
  uint64_t len;
} zun_i32_rows;

typedef struct zun_u64_vec {
  uint64_t capacity;
  uint64_t *ptr;
  uint64_t len;
} zun_u64_vec;

typedef struct zun_challenge {
  uint8_t seed[32];
  uint64_t item_count;
  zun_u32_vec weights;
  zun_u32_vec values;
  zun_i32_rows pair_values; /* item_count rows of item_count entries */
  uint32_t max_weight;
} zun_challenge;

typedef struct zun_solution {
  zun_u64_vec selected_items;
} zun_solution;

/* An ErrorReport word is 0 (success) or the address of this object, owned by
 * whoever receives the word. */
typedef struct zun_error_report zun_error_report;
struct zun_error_report {
  void (*release)(zun_error_report *self); /* frees the whole object */
  const char *message;                     /* UTF-8, not NUL-terminated */
  uint64_t message_len;
  const char *backtrace; /* NULL and 0 when none was captured */
  uint64_t backtrace_len;
  /* the creator may keep private fields after these */
};

/* SaveSolutionFn: word 1 is the function, word 2 its context. The callback
 * copies what it keeps and returns 0 or an ErrorReport word owned by the caller. */
typedef uint64_t (*zun_save_solution_fn)(void *context, const zun_solution *solution);

/* Exported by a module, and nothing else. */
uint64_t entry_point(const zun_challenge *challenge, uint64_t save_fn, uint64_t save_context,
                     const zun_text *hyperparameters);
void help(void);
extern int64_t __fuel_remaining;     /* 10000 at load */
extern uint64_t __runtime_signature; /* a start value fixed at build time */
extern int64_t __curr_memory_usage;  /* 0 at load */
extern int64_t __total_memory_usage; /* 0 at load */
extern int64_t __max_memory_usage;   /* 0 at load */

/* Imported by a module: the host defines them. */
void *__zun_alloc(uint64_t size, uint64_t align);
void *__zun_alloc_zeroed(uint64_t size, uint64_t align);
void *__zun_realloc(void *ptr, uint64_t old_size, uint64_t align, uint64_t new_size);
void __zun_dealloc(void *ptr, uint64_t size, uint64_t align);
#ifdef __cplusplus
[[noreturn]] void __zun_alloc_error_handler(uint64_t size, uint64_t align);
#else
_Noreturn void __zun_alloc_error_handler(uint64_t size, uint64_t align);
#endif
extern uint8_t __zun_alloc_error_report_flag;
extern uint8_t __zun_alloc_marker;

#ifdef __cplusplus
}
#endif

#endif /* ZUN_ABI_H */
