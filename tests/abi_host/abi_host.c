/* A host written from the interface document alone, with none of the project's
 * headers: it declares the records itself, supplies the allocator, loads a module
 * and checks what any host may rely on.   Run: abi_host path/to/libmodule.so */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Loads a module, calls its entry_point with accepted and rejected texts, and checks the answers,
   the release of every block and the module's memory counters. The records below are declared by
   hand, so their field order and widths are the interface itself. The module calls back into the
   allocator functions here, which list live blocks and replay the accounting into the seen
   counters. run_case starts those counters from the module's own values, makes the call, releases
   the report and compares. main has to resolve the module's symbols before the first case, since
   the cases work through those pointers. */
typedef struct {
  uint64_t capacity;
  uint8_t *ptr;
  uint64_t len;
} text_t;
typedef struct {
  uint64_t capacity;
  uint32_t *ptr;
  uint64_t len;
} u32s_t;
typedef struct {
  uint64_t capacity;
  int32_t *ptr;
  uint64_t len;
} i32s_t;
typedef struct {
  uint64_t capacity;
  i32s_t *ptr;
  uint64_t len;
} rows_t;
/* The fields before max_weight take 32 + 8 + 3 * 24 = 112 bytes; its 4 bytes are padded to a total
   size of 120. */
typedef struct {
  uint8_t seed[32];
  uint64_t item_count;
  u32s_t weights, values;
  rows_t pair_values;
  uint32_t max_weight;
} challenge_t;
typedef struct report report_t;
/* A report belongs to the caller until release is called with the report itself. The texts come
   with lengths, so a reader must not count on a terminating NUL. */
struct report {
  void (*release)(report_t *self);
  const char *message;
  uint64_t message_len;
  const char *backtrace;
  uint64_t backtrace_len;
};
/* The result is 0 for success or else the address of a report. This host passes 0 for both middle
   arguments. */
typedef uint64_t (*entry_point_fn)(const challenge_t *, uint64_t, uint64_t, const text_t *);

/* ---- the host's allocator: every live block recorded ---- */
enum { MAX_BLOCKS = 4096 };
/* The first live_count entries are in use, without gaps and in no particular order. */
static struct {
  void *ptr;
  uint64_t size, align;
} live[MAX_BLOCKS];
static int live_count;
/* Faults are counted rather than ending the run, so one bad release does not hide the results of
   later cases. */
static int faults;
/* What the host saw, replayed by the accounting rules, to compare with the module's counters. */
static int64_t seen_curr, seen_total, seen_max;
static int handed_over_releases;
static void *handed_over;

static void fault(const char *what, uint64_t size, uint64_t align) {
  fprintf(stderr, "allocator fault: %s (size %llu, alignment %llu)\n", what, (unsigned long long)size,
          (unsigned long long)align);
  faults++;
}

/* Records the size and alignment that were asked for, not those raw used, because a release has to
   repeat them exactly. A NULL block passes through unrecorded. */
static void *track_block(void *ptr, uint64_t size, uint64_t align) {
  if (ptr == NULL)
    return NULL;
  if (live_count == MAX_BLOCKS) {
    fault("too many live blocks", size, align);
    return NULL;
  }
  live[live_count].ptr = ptr;
  live[live_count].size = size;
  live[live_count].align = align;
  live_count++;
  return ptr;
}

static int find(void *ptr) {
  for (int i = 0; i < live_count; i++)
    if (live[i].ptr == ptr)
      return i;
  return -1;
}

/* The maximum takes the value from before this allocation, so it trails the true peak by one step.
   Starting from zero, allocations of 10 and 20 leave the current value at 30 but the maximum at
   10. */
static void see_allocation(uint64_t size) {
  int64_t prev = seen_curr;
  seen_curr += (int64_t)size;
  seen_total += (int64_t)size;
  if (prev > seen_max)
    seen_max = prev;
}

/* posix_memalign refuses alignments below the size of a pointer, so a request for 1 is raised. */
static void *raw(uint64_t size, uint64_t align) {
  void *p = NULL;
  if (posix_memalign(&p, align < sizeof(void *) ? sizeof(void *) : align, size) != 0)
    return NULL;
  return p;
}

void *__zun_alloc(uint64_t size, uint64_t align) {
  if (size == 0)
    fault("allocation of size 0", size, align);
  /* Counted before memory is obtained, so an allocation that fails is in the totals too. */
  see_allocation(size);
  return track_block(raw(size, align), size, align);
}

void *__zun_alloc_zeroed(uint64_t size, uint64_t align) {
  void *p = __zun_alloc(size, align);
  if (p)
    memset(p, 0, size);
  return p;
}

/* Moves the block on every call, even when it shrinks, so a module that kept the old pointer would
   be using freed memory. An unknown block or a wrong size or alignment is refused before anything
   is counted. */
void *__zun_realloc(void *ptr, uint64_t old_size, uint64_t align, uint64_t new_size) {
  int i = find(ptr);
  if (i < 0 || live[i].size != old_size || live[i].align != align) {
    fault("reallocation of an unknown block or with the wrong size", old_size, align);
    return NULL;
  }
  /* The unsigned difference wraps and the cast makes it negative: 100 to 40 gives -60, which
     lowers the current value and leaves the total alone. Growing from 40 to 100 adds 60 to both. */
  int64_t delta = (int64_t)(new_size - old_size), prev = seen_curr;
  seen_curr += delta;
  seen_total += delta > 0 ? delta : 0;
  if (prev > seen_max)
    seen_max = prev;
  void *grown = raw(new_size, align);
  if (!grown)
    return NULL;
  memcpy(grown, ptr, old_size < new_size ? old_size : new_size);
  free(ptr);
  live[i].ptr = grown;
  live[i].size = new_size;
  return grown;
}

void __zun_dealloc(void *ptr, uint64_t size, uint64_t align) {
  /* Subtracted before the checks, so a faulty release shows in the counters as well as in faults. */
  seen_curr -= (int64_t)size;
  if (ptr == handed_over) {
    handed_over_releases++;
    if (handed_over_releases > 1)
      fault("text buffer released twice", size, align);
  }
  int i = find(ptr);
  if (i < 0) {
    fault("release of an unknown or released block", size, align);
    return;
  }
  if (live[i].size != size || live[i].align != align) {
    fault("release with the wrong size or alignment", size, align);
    return;
  }
  free(ptr);
  /* The last entry fills the gap, which keeps the used part of the table dense. */
  live[i] = live[--live_count];
}

/* Does not return; status 3 sets this end apart from failed checks (1) and setup errors (2). */
void __zun_alloc_error_handler(uint64_t size, uint64_t align) {
  fault("allocation failure handler called", size, align);
  _exit(3);
}
uint8_t __zun_alloc_error_report_flag;
uint8_t __zun_alloc_marker;

/* ---- the module ---- */
static entry_point_fn entry_point;
static void (*help)(void);
/* These point into the loaded module, so every read gives the counter's present value. */
static int64_t *fuel_remaining, *curr_memory, *total_memory, *max_memory;
static uint64_t *runtime_signature;
static int failures;

static void check(int ok, const char *name, const char *what) {
  if (!ok) {
    printf("FAIL %s: %s\n", name, what);
    failures++;
  }
}

#define RETIRED "This algorithm is no longer compatible."
#define PANIC "Panic occurred calling solve_challenge"
/* A capacity with only the top bit set means that there is no text; pointer and length then play
   no part. */
#define ABSENT_CAPACITY ((uint64_t)1 << 63)

/* One call of entry_point with a text the host hands over (NULL: no text). */
static void run_case(const char *name, const char *text, uint64_t text_len, uint64_t extra_capacity, int zero_capacity,
                     int64_t claimed_extra_len, const char *expected) {
  static challenge_t challenge; /* the module reads none of it */
  text_t record = {ABSENT_CAPACITY, NULL, 0};
  handed_over = NULL;
  handed_over_releases = 0;
  /* Taken before the text buffer is recorded, so an equal count at the end shows that the buffer
     is gone too. */
  int blocks_before = live_count;
  if (text != NULL && zero_capacity) {
    record.capacity = 0;
    /* Not null, yet not an address to read or release: with capacity 0 there is no buffer behind
       it. */
    record.ptr = (uint8_t *)1;
    record.len = 0;
  } else if (text != NULL) {
    uint64_t capacity = text_len + extra_capacity;
    /* The buffer comes from the same allocator, outside the module's accounting. */
    record.ptr = track_block(raw(capacity ? capacity : 1, 1), capacity, 1);
    memcpy(record.ptr, text, text_len);
    record.capacity = capacity;
    /* The length may be overstated on purpose: 2 bytes with a claim of 5 more gives length 7 in a
       buffer of 2. */
    record.len = text_len + (uint64_t)claimed_extra_len;
    handed_over = record.ptr;
  }
  int64_t curr_before = *curr_memory;
  /* The replay begins at the module's own values, because the text buffer was allocated without
     either side counting it. */
  seen_curr = *curr_memory;
  seen_total = *total_memory;
  seen_max = *max_memory;

  /* Metered: a budget per case, as hosts set it per run; deep nesting costs more than 10000. */
  *fuel_remaining = (int64_t)1 << 40;
  uint64_t word = entry_point(&challenge, 0, 0, &record);

  /* Read the globals and copy the message before releasing: release is module code too. */
  int64_t curr_after_call = *curr_memory;
  check(word != 0, name, "a report was returned");
  if (word == 0)
    return;
  report_t *report = (report_t *)word;
  /* Zero-filled and copied up to one byte short, so the message is terminated even when it is cut. */
  char message[256] = {0};
  uint64_t len = report->message_len < sizeof message - 1 ? report->message_len : sizeof message - 1;
  memcpy(message, report->message, len);
  check(strcmp(message, expected) == 0, name, message);
  /* Compared while the report is still allocated; releasing it lowers both values. */
  check(curr_after_call == seen_curr, name, "current memory as the host saw it after the call");
  report->release(report);

  if (text != NULL && !zero_capacity)
    check(handed_over_releases == 1, name, "text buffer released exactly once");
  else
    check(handed_over_releases == 0, name, "nothing released without a buffer");
  check(live_count == blocks_before, name, "nothing left allocated");
  check(*curr_memory == seen_curr && *total_memory == seen_total && *max_memory == seen_max, name,
        "memory counters equal what the host observed");
  /* The module counts the release of a buffer it never counted as allocated. With 2 bytes of text
     and 62 spare, the current value ends 64 below its start, so it drifts below zero over the
     cases. */
  int64_t expected_curr = curr_before - (int64_t)(text != NULL && !zero_capacity ? record.capacity : 0);
  check(*curr_memory == expected_curr, name, "current memory lowered by the handed-over buffer only");
}

static void text_case(const char *name, const char *text, const char *expected) {
  run_case(name, text, strlen(text), 0, 0, 0, expected);
}

static char *nested(int depth) { /* {"a": [[...]]} with `depth` arrays */
  /* The text needs 5 bytes in front, two per level, a brace and the NUL, which is 2 * depth + 7.
     The caller frees it. */
  char *text = malloc((size_t)depth * 2 + 16);
  char *p = text;
  p += sprintf(p, "{\"a\":");
  for (int i = 0; i < depth; i++)
    *p++ = '[';
  for (int i = 0; i < depth; i++)
    *p++ = ']';
  strcpy(p, "}");
  return text;
}

/* The panic report: one line on standard error, naming the place in the source
 * relative to the checkout, with the reader's description of the fault. */
static void panic_report(void) {
  int fds[2];
  if (pipe(fds) != 0) {
    check(0, "panic report", "pipe");
    return;
  }
  int saved = dup(2);
  dup2(fds[1], 2);
  text_case("panic report", "{\"a\" 1}", PANIC);
  /* Standard error is restored and the write end closed before reading; otherwise a module that
     printed nothing would leave the read waiting forever. */
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  char out[1024] = {0};
  ssize_t got = read(fds[0], out, sizeof out - 1); /* one write, so one read takes it all */
  close(fds[0]);
  const char *prefix = "panic at module/src/entry_point.cpp:";
  check(got > 0 && strncmp(out, prefix, strlen(prefix)) == 0, "panic report", out);
  check(strstr(out, "invalid hyperparameters: ") != NULL && strstr(out, "line 1 column") != NULL, "panic report",
        "the reader's description with its line and column");
  /* The first newline has to be the last byte read. */
  check(got > 0 && out[got - 1] == '\n' && strchr(out, '\n') == out + got - 1, "panic report", "one line");
}

static void help_into_pipe(void) {
  int fds[2];
  if (pipe(fds) != 0) {
    check(0, "help", "pipe");
    return;
  }
  /* Output this program still has buffered would otherwise land in the pipe and spoil the
     comparison. */
  fflush(stdout);
  int saved = dup(1);
  dup2(fds[1], 1);
  help();
  help();
  /* Restored without flushing, so text that help left in a stdio buffer would miss the pipe and
     fail the check. */
  dup2(saved, 1);
  close(saved);
  close(fds[1]);
  char out[256] = {0};
  ssize_t got = 0, n;
  /* Ends at end of file, which arrives only because both copies of the write end are closed by
     now. */
  while ((n = read(fds[0], out + got, sizeof out - 1 - (size_t)got)) > 0)
    got += n;
  close(fds[0]);
  check(strcmp(out, "No help information available.\nNo help information available.\n") == 0, "help",
        "the line once per call, flushed into a pipe");
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: abi_host MODULE.so\n");
    return 2;
  }
  /* RTLD_NOW resolves the module's functions at load, so a missing allocator symbol fails here and
     not in the middle of a case. */
  void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  entry_point = (entry_point_fn)dlsym(module, "entry_point");
  help = (void (*)(void))dlsym(module, "help");
  fuel_remaining = dlsym(module, "__fuel_remaining");
  runtime_signature = dlsym(module, "__runtime_signature");
  curr_memory = dlsym(module, "__curr_memory_usage");
  total_memory = dlsym(module, "__total_memory_usage");
  max_memory = dlsym(module, "__max_memory_usage");
  if (!entry_point || !help || !fuel_remaining || !runtime_signature || !curr_memory || !total_memory || !max_memory) {
    fprintf(stderr, "a module export is missing\n");
    return 2;
  }
  /* Has to come before the first case, which changes all of these. */
  check(*fuel_remaining == 10000 && *curr_memory == 0 && *total_memory == 0 && *max_memory == 0, "load",
        "globals hold their initial values");

  run_case("absent text", NULL, 0, 0, 0, 0, RETIRED);
  text_case("empty object", "{}", RETIRED);
  text_case("members out of order and repeated", "{\"b\": 1, \"a\": [true, null], \"b\": {\"x\": 2.5}}", RETIRED);
  text_case("whitespace around", " \t\r\n{ }\n\t\r ", RETIRED);
  run_case("capacity beyond the length", "{}", 2, 62, 0, 0, RETIRED);
  /* One spare byte makes this a real buffer that must be released although its length is 0; the
     capacity 0 case below has nothing to release. */
  run_case("empty text", "", 0, 1, 0, 0, PANIC);
  text_case("three spaces", "   ", PANIC);
  text_case("null", "null", PANIC);
  text_case("array", "[]", PANIC);
  text_case("number", "7", PANIC);
  text_case("trailing letter", "{} x", PANIC);
  text_case("form feed", "\f{}", PANIC);
  text_case("byte-order mark", "\xEF\xBB\xBF{}", PANIC);
  text_case("missing colon", "{\"a\" 1}", PANIC);
  text_case("trailing comma", "{\"a\": 1,}", PANIC);
  text_case("open object", "{\"a\": 1", PANIC);
  run_case("capacity 0", "", 0, 0, 1, 0, PANIC);
  run_case("length beyond the capacity", "{}", 2, 0, 0, 5, PANIC);
  /* The enclosing object is a level as well, so 126 arrays make 127 levels, the deepest text
     accepted. */
  char *deepest = nested(126), *too_deep = nested(127);
  text_case("127 levels", deepest, RETIRED);
  text_case("128 levels", too_deep, PANIC);
  free(deepest);
  free(too_deep);
  panic_report();
  help_into_pipe();

  check(faults == 0, "allocator", "no allocator fault");
  printf("%s: %d failure(s); fuel remaining %lld, signature %llu\n", failures ? "FAILED" : "passed", failures,
         (long long)*fuel_remaining, (unsigned long long)*runtime_signature);
  return failures == 0 && faults == 0 ? 0 : 1;
}
