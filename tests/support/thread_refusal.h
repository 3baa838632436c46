// The refusal rule most programs that replace operator new want: on the thread that arms it,
// one allocation (numbered from 0 after arming) is refused, or every one. Include this header,
// instead of replaced_operator_new.h, in exactly one file of such a program; it defines the
// program's operator new and delete with this rule.
#pragma once

#include <cstdlib>
#include <new>

#include "tests/support/replaced_operator_new.h"

namespace testing_support {

inline constexpr long kRefuseNothing = -2;
inline constexpr long kRefuseEvery = -1;

struct ThreadRefusal {
  long refuseAt = kRefuseNothing;  // the number of the allocation refused, or one of the two above
  long counted = 0;
  int refused = 0;  // allocations refused since arming
};

inline thread_local ThreadRefusal tThreadRefusal;

inline bool refuseThisAllocation() noexcept {
  ThreadRefusal& r = tThreadRefusal;
  if (r.refuseAt == kRefuseNothing) return false;
  if (r.refuseAt != kRefuseEvery && r.counted++ != r.refuseAt) return false;
  ++r.refused;
  return true;
}

// Runs step with this thread's allocation number n refused (kRefuseEvery: all of them);
// whether any allocation was refused.
template <class Step>
bool refusingAllocationNumber(long n, Step step) {
  tThreadRefusal = ThreadRefusal{n, 0, 0};
  step();
  const bool refused = tThreadRefusal.refused != 0;
  tThreadRefusal = ThreadRefusal{};
  return refused;
}

}  // namespace testing_support

void* refusingAllocate(std::size_t size) noexcept {
  if (testing_support::refuseThisAllocation()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void* refusingAllocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  if (testing_support::refuseThisAllocation()) return nullptr;
  return alignedTestBlock(size, alignment);
}
