// The global operator new and delete of a test program that refuses allocations on purpose.
// Include it in exactly one file of the program, which defines the two functions below with its
// own refusal rule (which thread, which allocation): each answers the block, or null to refuse.
// The throwing forms throw std::bad_alloc for a refusal, the nothrow forms answer null; delete
// gives the block back to free. The program must not link another replacement.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

void* refusingAllocate(std::size_t size) noexcept;
void* refusingAllocateAligned(std::size_t size, std::align_val_t alignment) noexcept;

// The aligned block the refusal rules hand out once they let a request through: aligned_alloc
// wants a size that is a multiple of the alignment, and never 0.
inline void* alignedTestBlock(std::size_t size, std::align_val_t alignment) noexcept {
  const auto a = static_cast<std::size_t>(alignment);
  const std::size_t rounded = (size + a - 1) / a * a;
  return std::aligned_alloc(a, rounded == 0 ? a : rounded);
}

void* operator new(std::size_t size) {
  if (void* p = refusingAllocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = refusingAllocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return refusingAllocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return refusingAllocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* p = refusingAllocateAligned(size, alignment)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  if (void* p = refusingAllocateAligned(size, alignment)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return refusingAllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return refusingAllocateAligned(size, alignment);
}
// The replacements are malloc and free on purpose; GCC cannot see that new above is ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
