// The simplest refusal rule for a test program that replaces operator new: while a
// RefusedAllocations lives on a thread, every allocation that thread makes is refused; other
// threads allocate as usual. Include it (instead of replaced_operator_new.h) in exactly one
// file of the program.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#include "tests/support/replaced_operator_new.h"

namespace testing_support {

inline thread_local bool tRefusingAllocations = false;
// With a count of n >= 0, this thread's next n allocations go through and every later one is
// refused (the count then stays at 0); -1 leaves the rule to tRefusingAllocations alone.
inline thread_local long tAllocationsBeforeRefusal = -1;

// Refuses this thread's allocations for its lifetime.
struct RefusedAllocations {
  RefusedAllocations() noexcept { tRefusingAllocations = true; }
  ~RefusedAllocations() { tRefusingAllocations = false; }
  RefusedAllocations(const RefusedAllocations&) = delete;
  RefusedAllocations& operator=(const RefusedAllocations&) = delete;
};

}  // namespace testing_support

namespace testing_support {
inline bool refusingThisAllocation() noexcept {
  if (tRefusingAllocations || tAllocationsBeforeRefusal == 0) return true;
  if (tAllocationsBeforeRefusal > 0) --tAllocationsBeforeRefusal;
  return false;
}
}  // namespace testing_support

void* refusingAllocate(std::size_t size) noexcept {
  if (testing_support::refusingThisAllocation()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* refusingAllocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  if (testing_support::refusingThisAllocation()) return nullptr;
  return alignedTestBlock(size, alignment);
}
