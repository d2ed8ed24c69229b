// The profile runtime of a profiling build: a calling-context tree of the fuel
// that each function spends, exact to the unit. The hooks that the profile
// instrumentation places are called with the thread's charges flushed, so the
// fuel charged between two hooks belongs to the frame on top. Nothing here is
// metered, allocates from a heap the module counts, or changes the metering.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "zun_metering/metering_names.h"
#include "zun_metering/profile_names.h"

extern "C" {
extern int64_t __fuel_remaining;
[[gnu::visibility("hidden"), gnu::tls_model("initial-exec")]] extern __thread int64_t thread_fuel_used
    asm(ZUN_METERING_FUEL_USED);

[[gnu::visibility("hidden")]] uint32_t profile_enter(const char *name) asm(ZUN_PROFILE_ENTER);
[[gnu::visibility("hidden")]] void profile_leave(uint32_t depth) asm(ZUN_PROFILE_LEAVE);
[[gnu::visibility("hidden")]] void profile_unwound(uint32_t depth) asm(ZUN_PROFILE_UNWOUND);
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

// An array in pages of its own, grown by remapping: the module's heap is the
// host's and counted, so the profile stays out of it.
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
    void *block = items == nullptr
                      ? ::mmap(nullptr, grown * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : ::mremap(items, capacity * sizeof(T), grown * sizeof(T), MREMAP_MAYMOVE);
    if (block == MAP_FAILED)
      return false;
    items = static_cast<T *>(block);
    capacity = grown;
    return true;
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
  int fd = -1;
  uint64_t budget_at_begin = 0;
  uint64_t attributed = 0; // the sum of all nodes' self
  uint64_t last_mark = 0;  // fuel charged up to the last hook
  uint32_t top = 0;        // the context of the frame on top; 0 is the host
  mapped_array<node> nodes;
  mapped_array<uint32_t> slots; // open addressing: (parent, name) -> node
  mapped_array<attribution> uncommitted;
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
  if (state.slots.items != nullptr)
    ::munmap(state.slots.items, state.slots.capacity * sizeof(uint32_t));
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

// Frames deeper than `depth` are gone: unwound, or left without a hook.
void pop_to(uint32_t depth) {
  while (state.nodes.items[state.top].depth > depth)
    state.top = state.nodes.items[state.top].parent;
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

// "zun-profile 1", then the committed total, how the run ended, and one line
// per context in the order of first entry: parent, calls, self fuel, name.
void write_profile(const char *ended) {
  if (!state.begun || state.written)
    return;
  state.written = true;
  settle();
  writer out(state.fd);
  out.text(ZUN_PROFILE_FORMAT "\ntotal ");
  out.number(state.attributed);
  out.text("\nended ");
  out.text(ended);
  out.text(state.overflowed ? "\ncomplete no\n" : "\ncomplete yes\n");
  out.text("host ");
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

void write_at_exit() { write_profile("exit"); }

} // namespace

uint32_t profile_enter(const char *name) {
  if (!recording)
    return 0;
  charge_top();
  const uint32_t child = child_of(state.top, name);
  if (child == kNone) {
    state.overflowed = true;
    return state.nodes.items[state.top].depth;
  }
  ++state.nodes.items[child].calls;
  state.top = child;
  return state.nodes.items[child].depth;
}

void profile_leave(uint32_t depth) {
  if (!recording)
    return;
  charge_top();
  pop_to(depth);
  if (depth > 0 && state.nodes.items[state.top].depth == depth)
    state.top = state.nodes.items[state.top].parent;
}

void profile_unwound(uint32_t depth) {
  if (!recording)
    return;
  charge_top();
  pop_to(depth);
}

void profile_begin(int fd) {
  if (state.begun)
    return;
  if (!state.nodes.push({"", kNone, 0, kNone, 0, 0}) || !rehash(1 << 12))
    state.overflowed = true;
  state.begun = true;
  state.fd = fd;
  state.budget_at_begin = static_cast<uint64_t>(__atomic_load_n(&__fuel_remaining, __ATOMIC_RELAXED));
  state.last_mark = fuel_mark();
  std::atexit(write_at_exit);
  recording = !state.overflowed;
}

void profile_end() { write_profile("returned"); }
