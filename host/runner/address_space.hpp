// The runner's side of a deterministic address space: the host allocator's
// arena at its fixed address, the C library's heap grown before the call so
// that nothing maps memory during it, the call's stack pinned, and what still
// varies, for the record.
#pragma once

#include <cstdint>
#include <string>

namespace zun_runner {

struct AddressSpace {
  bool randomised = true; // the runner runs with address-space randomisation
  bool heap_fixed = false;
  bool instance_fixed = false;
  bool thread_local_fixed = false;
  bool stack_fixed = false;
};

// Before loading: the arena (sized by the memory limit, 0: none) and room
// on the C library's heap for what the runner and the C library allocate
// during the call. False when no arena could be reserved at all.
bool reserve_call_memory(uint64_t memory_limit, AddressSpace &space);
// After loading: whether the module's thread-locals lie at a fixed place.
void check_thread_locals(void *module_handle, AddressSpace &space);
// The call's stack pointer pinned to a fixed address when the layout is.
void pin_call_stack(AddressSpace &space);
// "fixed", or "varies: " and what does.
std::string describe(const AddressSpace &space);

} // namespace zun_runner
