// What the benchmarks that write and read session images share: the sink callbacks that drop or
// keep the bytes, and a source callback that reads a kept image back from memory.
//
// Header-only: every function is inline.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace bench_support {

// A sink that drops the bytes (kept out of the optimiser's reach).
inline int discard(void*, const std::uint8_t* bytes, std::uint64_t) {
  benchmark::DoNotOptimize(bytes);
  return 0;
}

// A sink that appends the bytes to the std::vector<std::uint8_t> in `user`.
inline int keep(void* user, const std::uint8_t* bytes, std::uint64_t n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(user);
  out->insert(out->end(), bytes, bytes + n);
  return 0;
}

// A kept image and how far a source has read it.
struct Memory {
  const std::vector<std::uint8_t>* bytes;
  std::size_t at = 0;
};

// A source over the Memory in `user`: up to `capacity` bytes a call, 0 read at the end.
inline int readMemory(void* user, std::uint8_t* buffer, std::uint64_t capacity, std::uint64_t* outRead) {
  auto* m = static_cast<Memory*>(user);
  const std::size_t n = std::min<std::size_t>(capacity, m->bytes->size() - m->at);
  std::memcpy(buffer, m->bytes->data() + m->at, n);
  m->at += n;
  *outRead = n;
  return 0;
}

}  // namespace bench_support
