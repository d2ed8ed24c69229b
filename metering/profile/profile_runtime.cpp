// The profile runtime of a profiling build: a calling-context tree of the fuel
// that each function spends, exact to the unit. Its hooks run when a profiled
// function is entered (from its thunk), when it commits before a return, and
// when the unwinder jumps into a landing pad, each with the thread's charges
// flushed, so the fuel charged between two hooks belongs to the frame on top.
// Frames are told apart by where their return address lies on the stack.
// Nothing here is metered, allocates from a heap the module counts, changes
// the metering, or has an unwinding record the metered unwinder would search.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "zun_metering/metering_names.h"
#include "zun_metering/profile_names.h"

// Apart from the module's own sections, which keep the normal build's layout:
// a metered function's fuel may depend on how its data is aligned.
#pragma clang section bss = "zun_profile_bss" data = "zun_profile_data" rodata = "zun_profile_rodata" text =           \
    "zun_profile_text"

extern "C" {
extern int64_t __fuel_remaining;
extern void *__dso_handle;
int __cxa_atexit(void (*handler)(void *), void *argument, void *dso);
[[gnu::visibility("hidden"),
  gnu::tls_model("initial-exec")]] extern __thread int64_t thread_fuel_used asm(ZUN_METERING_FUEL_USED);

// Called from the assembly below only.
[[gnu::visibility("hidden")]] void profile_enter(const char *name, uint64_t return_slot) asm("__zun_profile_entered");
[[gnu::visibility("hidden")]] void profile_leave(uint64_t caller_sp) asm("__zun_profile_left");
[[gnu::visibility("hidden")]] void profile_landing(uint64_t pad_sp) asm("__zun_profile_landing");
[[gnu::visibility("default")]] void profile_begin(int fd) asm(ZUN_PROFILE_BEGIN);
[[gnu::visibility("default")]] void profile_end() asm(ZUN_PROFILE_END);
}

namespace {

constexpr uint32_t kNone = UINT32_MAX;

// One calling context: a function reached through one path of calls.
struct node {
  const char *name;
  uint32_t parent;
  uint32_t depth;
  uint32_t last_child; // the child entered last: most calls repeat it
  uint64_t calls;
  uint64_t self; // fuel charged while this context was on top
};

// Fuel attributed since the thread last had nothing pending: if the process
// ends before it is committed, it is taken back.
struct attribution {
  uint32_t node;
  uint64_t amount;
};

// The profile's memory: one reservation, made when the profile begins (before
// the call, when the sandbox refuses every new mapping), from which the
// arrays take their room as they grow. The module's heap is the host's and
// counted, so the profile stays out of it.
struct region {
  uintptr_t next = 0;
  uintptr_t end = 0;
};
region profile_memory;
constexpr uint64_t kRegionBytes = uint64_t{16} << 30; // address space; pages as touched

bool reserve_region() {
  void *mapped =
      ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED)
    return false;
  profile_memory.next = reinterpret_cast<uintptr_t>(mapped);
  profile_memory.end = profile_memory.next + kRegionBytes;
  return true;
}

void *take_pages(uint64_t bytes) {
  bytes = (bytes + 4095) & ~uint64_t{4095};
  if (profile_memory.end - profile_memory.next < bytes)
    return nullptr;
  void *block = reinterpret_cast<void *>(profile_memory.next);
  profile_memory.next += bytes;
  return block;
}

// An array in pages of its own, moved to larger ones as it grows.
template <class T> struct mapped_array {
  T *items = nullptr;
  uint64_t size = 0;
  uint64_t capacity = 0;

  bool reserve(uint64_t wanted) {
    if (wanted <= capacity)
      return true;
    uint64_t grown = capacity == 0 ? 4096 : capacity * 2;
    while (grown < wanted)
      grown *= 2;
    auto *block = static_cast<T *>(take_pages(grown * sizeof(T)));
    if (block == nullptr)
      return false;
    // A loop, not memcpy: in a module memcpy is metered code.
    for (uint64_t i = 0; i < size; ++i)
      block[i] = items[i];
    release();
    items = block;
    capacity = grown;
    return true;
  }
  void release() {
    if (items != nullptr)
      ::munmap(items, capacity * sizeof(T));
  }
  bool push(const T &item) {
    if (!reserve(size + 1))
      return false;
    items[size++] = item;
    return true;
  }
};

struct profile_state {
  bool begun = false;
  bool written = false;
  bool overflowed = false; // out of memory: the tree is incomplete
  int fd = 0;
  uint64_t budget_at_begin = 0;
  uint64_t attributed = 0; // the sum of all nodes' self
  uint64_t last_mark = 0;  // fuel charged up to the last hook
  uint32_t top = 0;        // the context of the frame on top; 0 is the host
  mapped_array<node> nodes;
  mapped_array<uint32_t> slots; // open addressing: (parent, name) -> node
  mapped_array<attribution> uncommitted;
  // Where the return address of the frame at each depth lies; the host's, at
  // depth 0, lies above all.
  mapped_array<uint64_t> return_slots;
};

profile_state state;
// Only the thread that began the profile records; modules start no threads.
[[gnu::tls_model("initial-exec")]] __thread bool recording = false;

// Fuel charged on this thread since the profile began: committed into the
// budget, or pending in the accumulator.
uint64_t fuel_mark() {
  const uint64_t remaining = static_cast<uint64_t>(__atomic_load_n(&__fuel_remaining, __ATOMIC_RELAXED));
  return state.budget_at_begin - remaining + static_cast<uint64_t>(thread_fuel_used);
}

[[gnu::noinline]] void note_uncommitted(uint32_t node, uint64_t amount) {
  if (!state.uncommitted.push({node, amount}))
    state.overflowed = true;
}

void attribute(uint64_t amount) {
  state.nodes.items[state.top].self += amount;
  state.attributed += amount;
}

// The fuel since the last hook goes to the frame that was on top. The hooks
// run at every call and return: this path stays short.
[[gnu::always_inline]] inline void charge_top() {
  const uint64_t pending = static_cast<uint64_t>(thread_fuel_used);
  const uint64_t mark = fuel_mark();
  const uint64_t amount = mark - state.last_mark;
  state.last_mark = mark;
  if (amount != 0)
    attribute(amount);
  // Nothing pending: all attributed so far is committed.
  if (pending == 0)
    state.uncommitted.size = 0;
  else if (amount != 0)
    note_uncommitted(state.top, amount);
}

uint64_t slot_hash(uint32_t parent, const char *name) {
  uint64_t key = (static_cast<uint64_t>(parent) << 32) ^ reinterpret_cast<uintptr_t>(name);
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdull;
  key ^= key >> 33;
  return key;
}

bool rehash(uint64_t capacity) {
  mapped_array<uint32_t> fresh;
  if (!fresh.reserve(capacity))
    return false;
  fresh.size = fresh.capacity;
  // A loop, not memset: in a module memset is metered code, and the profile
  // must not spend the fuel it measures.
  for (uint64_t slot = 0; slot < fresh.capacity; ++slot)
    fresh.items[slot] = kNone;
  for (uint32_t index = 1; index < state.nodes.size; ++index) {
    const node &n = state.nodes.items[index];
    uint64_t slot = slot_hash(n.parent, n.name) & (fresh.capacity - 1);
    while (fresh.items[slot] != kNone)
      slot = (slot + 1) & (fresh.capacity - 1);
    fresh.items[slot] = index;
  }
  state.slots.release();
  state.slots = fresh;
  return true;
}

[[gnu::noinline]] uint32_t find_or_add_child(uint32_t parent, const char *name) {
  const uint64_t mask = state.slots.capacity - 1;
  uint64_t slot = slot_hash(parent, name) & mask;
  for (uint32_t found; (found = state.slots.items[slot]) != kNone; slot = (slot + 1) & mask) {
    const node &n = state.nodes.items[found];
    if (n.parent == parent && n.name == name)
      return state.nodes.items[parent].last_child = found;
  }
  const uint32_t index = static_cast<uint32_t>(state.nodes.size);
  if (index == kNone || !state.nodes.push({name, parent, state.nodes.items[parent].depth + 1, kNone, 0, 0}))
    return kNone;
  state.slots.items[slot] = index;
  if (state.nodes.size * 2 > state.slots.capacity && !rehash(state.slots.capacity * 2))
    return kNone;
  return state.nodes.items[parent].last_child = index;
}

[[gnu::always_inline]] inline uint32_t child_of(uint32_t parent, const char *name) {
  const uint32_t cached = state.nodes.items[parent].last_child;
  if (cached != kNone && state.nodes.items[cached].name == name)
    return cached;
  return find_or_add_child(parent, name);
}

// A frame whose return address lies below the stack pointer of running code
// is gone: returned from or unwound.
void pop_below(uint64_t sp) {
  while (state.top != 0 && state.return_slots.items[state.nodes.items[state.top].depth] < sp)
    state.top = state.nodes.items[state.top].parent;
}

// The profile is cut short: what follows is settled to the frame on top.
void give_up() {
  state.overflowed = true;
  recording = false;
}

// Output through one buffer, so that an exit handler needs nothing more.
class writer {
public:
  explicit writer(int fd) : fd_(fd) {}
  ~writer() { flush(); }
  void text(const char *s) {
    while (*s != '\0')
      put(*s++);
  }
  void number(uint64_t value) {
    char digits[20];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0)
      put(digits[--count]);
  }
  void put(char c) {
    if (used_ == sizeof buffer_)
      flush();
    buffer_[used_++] = c;
  }
  void flush() {
    const char *at = buffer_;
    while (used_ > 0) {
      const ssize_t written = ::write(fd_, at, used_);
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        break; // the reader is gone; it will find the profile cut short
      at += written;
      used_ -= static_cast<size_t>(written);
    }
    used_ = 0;
  }

private:
  int fd_;
  size_t used_ = 0;
  char buffer_[1 << 16];
};

// Makes the tree add up to the fuel committed: at an exit, what was still
// pending is never applied, and what was charged since the last hook was
// committed only if the exit is an exhausted budget.
void settle() {
  recording = false;
  const uint64_t committed =
      state.budget_at_begin - static_cast<uint64_t>(__atomic_load_n(&__fuel_remaining, __ATOMIC_RELAXED));
  if (committed >= state.attributed) {
    attribute(committed - state.attributed);
    return;
  }
  // The newest charges are the ones still pending.
  uint64_t excess = state.attributed - committed;
  for (uint64_t i = state.uncommitted.size; i > 0 && excess > 0; --i) {
    attribution &a = state.uncommitted.items[i - 1];
    const uint64_t taken = a.amount < excess ? a.amount : excess;
    state.nodes.items[a.node].self -= taken;
    state.attributed -= taken;
    excess -= taken;
  }
}

// String literals would go to the module's .rodata; these arrays go to the
// runtime's own section.
const char kHeader[] = ZUN_PROFILE_FORMAT "\ntotal ";
const char kEnded[] = "\nended ";
const char kIncomplete[] = "\ncomplete no\n";
const char kComplete[] = "\ncomplete yes\n";
const char kHost[] = "host ";
const char kExit[] = "exit";
const char kReturned[] = "returned";
const char kHostName[] = "";

// "zun-profile 1", then the committed total, how the run ended, and one line
// per context in the order of first entry: parent, calls, self fuel, name.
void write_profile(const char *ended) {
  if (!state.begun || state.written)
    return;
  state.written = true;
  settle();
  writer out(state.fd);
  out.text(kHeader);
  out.number(state.attributed);
  out.text(kEnded);
  out.text(ended);
  out.text(state.overflowed ? kIncomplete : kComplete);
  out.text(kHost);
  out.number(state.nodes.items[0].self);
  out.put('\n');
  for (uint64_t index = 1; index < state.nodes.size; ++index) {
    const node &n = state.nodes.items[index];
    out.number(n.parent);
    out.put(' ');
    out.number(n.calls);
    out.put(' ');
    out.number(n.self);
    out.put(' ');
    out.text(n.name);
    out.put('\n');
  }
}

void write_at_exit(void *) { write_profile(kExit); }

} // namespace

void profile_enter(const char *name, uint64_t return_slot) {
  if (!recording)
    return;
  charge_top();
  // The caller's stack pointer lies right above the new return address.
  pop_below(return_slot + 8);
  const uint32_t caller = state.top;
  const uint32_t child = child_of(caller, name);
  if (child == kNone)
    return give_up();
  // The caller charged the entered function's entry before the call; the
  // thunk's name record holds that fuel right before the name. Inline: the
  // module's memcpy is metered.
  uint64_t entry_charge;
  __builtin_memcpy_inline(&entry_charge, name - sizeof entry_charge, sizeof entry_charge);
  state.nodes.items[caller].self -= entry_charge;
  state.nodes.items[child].self += entry_charge;
  const uint32_t depth = state.nodes.items[child].depth;
  if (!state.return_slots.reserve(uint64_t{depth} + 1))
    return give_up();
  state.return_slots.items[depth] = return_slot;
  ++state.nodes.items[child].calls;
  state.top = child;
}

// After the commit of the frame whose stack pointer is `caller_sp`, which
// returns next.
void profile_leave(uint64_t caller_sp) {
  if (!recording)
    return;
  charge_top();
  pop_below(caller_sp);
  if (state.top != 0)
    state.top = state.nodes.items[state.top].parent;
}

// The unwinder is about to resume a frame at a landing pad with the stack
// pointer `pad_sp`: the fuel of the unwinding so far is the frame's that was
// on top, the pad's is its own.
void profile_landing(uint64_t pad_sp) {
  if (!recording)
    return;
  charge_top();
  pop_below(pad_sp);
}

void profile_begin(int fd) {
  if (state.begun)
    return;
  if (!reserve_region() || !state.nodes.push({kHostName, kNone, 0, kNone, 0, 0}) || !rehash(1 << 12) ||
      !state.return_slots.reserve(1 << 10))
    state.overflowed = true;
  else
    state.return_slots.items[0] = UINT64_MAX;
  state.begun = true;
  state.fd = fd;
  state.budget_at_begin = static_cast<uint64_t>(__atomic_load_n(&__fuel_remaining, __ATOMIC_RELAXED));
  state.last_mark = fuel_mark();
  // Not atexit: that is a static stub with an unwinding record of its own.
  __cxa_atexit(write_at_exit, nullptr, &__dso_handle);
  recording = !state.overflowed;
}

void profile_end() { write_profile(kReturned); }

// The entry points that profiled code reaches. Each keeps what its caller may
// rely on: the thunk's every argument register, the commit's C convention.
// No unwinding records: the metered unwinder must search the same table as
// in the normal build, and nothing unwinds through these.
asm(R"(
	.section zun_profile_text,"ax",@progbits
	.p2align 4
	.globl )" ZUN_PROFILE_ENTER_THUNK R"(
	.hidden )" ZUN_PROFILE_ENTER_THUNK R"(
	.type )" ZUN_PROFILE_ENTER_THUNK R"(,@function
)" ZUN_PROFILE_ENTER_THUNK R"(:
	# Called by a thunk with the name in %r11, before the body's prologue:
	# the arguments (%rax counts the vector ones of a variadic call, %r10 is
	# the static chain) are live, and 8(%rsp) holds the entered function's
	# return address. Entered with %rsp 16-byte aligned.
	pushq %rdi
	pushq %rsi
	pushq %rdx
	pushq %rcx
	pushq %r8
	pushq %r9
	pushq %rax
	pushq %r10
	subq $128, %rsp
	movups %xmm0, 0(%rsp)
	movups %xmm1, 16(%rsp)
	movups %xmm2, 32(%rsp)
	movups %xmm3, 48(%rsp)
	movups %xmm4, 64(%rsp)
	movups %xmm5, 80(%rsp)
	movups %xmm6, 96(%rsp)
	movups %xmm7, 112(%rsp)
	movq %r11, %rdi
	leaq 200(%rsp), %rsi
	call __zun_profile_entered
	movups 0(%rsp), %xmm0
	movups 16(%rsp), %xmm1
	movups 32(%rsp), %xmm2
	movups 48(%rsp), %xmm3
	movups 64(%rsp), %xmm4
	movups 80(%rsp), %xmm5
	movups 96(%rsp), %xmm6
	movups 112(%rsp), %xmm7
	addq $128, %rsp
	popq %r10
	popq %rax
	popq %r9
	popq %r8
	popq %rcx
	popq %rdx
	popq %rsi
	popq %rdi
	ret
	.size )" ZUN_PROFILE_ENTER_THUNK R"(, .-)" ZUN_PROFILE_ENTER_THUNK R"(

	.p2align 4
	.globl )" ZUN_PROFILE_COMMIT_LEAVE R"(
	.hidden )" ZUN_PROFILE_COMMIT_LEAVE R"(
	.type )" ZUN_PROFILE_COMMIT_LEAVE R"(,@function
)" ZUN_PROFILE_COMMIT_LEAVE R"(:
	subq $8, %rsp
	call )" ZUN_METERING_COMMIT R"(
	# Exhaustion ends the process in the commit: the exit handler settles.
	leaq 16(%rsp), %rdi
	call __zun_profile_left
	addq $8, %rsp
	ret
	.size )" ZUN_PROFILE_COMMIT_LEAVE R"(, .-)" ZUN_PROFILE_COMMIT_LEAVE R"(

	# The unwinder's jump into a landing pad, given the registers to install:
	# the stack pointer is the eighth of them.
	.p2align 4
	.globl __wrap_)" ZUN_PROFILE_LANDING_WRAPPED R"(
	.hidden __wrap_)" ZUN_PROFILE_LANDING_WRAPPED R"(
	.type __wrap_)" ZUN_PROFILE_LANDING_WRAPPED R"(,@function
__wrap_)" ZUN_PROFILE_LANDING_WRAPPED R"(:
	pushq %rdi
	movq 56(%rdi), %rdi
	call __zun_profile_landing
	popq %rdi
	jmp __real_)" ZUN_PROFILE_LANDING_WRAPPED R"(
	.size __wrap_)" ZUN_PROFILE_LANDING_WRAPPED R"(, .-__wrap_)" ZUN_PROFILE_LANDING_WRAPPED R"(
)");
