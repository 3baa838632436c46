// Counts every heap allocation of a benchmark program, so a benchmark can report how many its
// measured call made. The global operator new and delete are replaced here: include this header
// in exactly one source file of a program (each benchmark program is one file).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace bench_support {

inline std::atomic<std::size_t> gAllocations{0};

// Allocations made so far by the whole program.
inline std::size_t allocationCount() noexcept { return gAllocations.load(std::memory_order_relaxed); }

}  // namespace bench_support

void* operator new(std::size_t size) {
  bench_support::gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The non-throwing form too, so everything a program allocates is counted and freed alike.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  bench_support::gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
// The replacement pair is malloc and free on purpose; GCC cannot see that new above is ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
