// Test helper, under AddressSanitizer only: counts the heap blocks this thread gives back while
// a call runs that still hold a given text, for tests that a secret is zeroed before its memory
// goes back. The sanitizer's free hook sees each block whole, just before it is freed. Where
// other layers (TLS, the HTTP client) keep their own unzeroed copies of a text, a test can look
// only at blocks of the one size its own buffer has.
#pragma once

#if defined(__SANITIZE_ADDRESS__)

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);

namespace testing_support {

namespace freed_heap_detail {
struct Look {
  std::atomic<bool> armed{false};
  pthread_t owner{};
  std::string_view sought;
  std::size_t onlySize = 0;  // 0: blocks of any size
  std::atomic<int> found{0};
};
inline Look look;
inline void onMalloc(const volatile void*, std::size_t) {}
inline void onFree(const volatile void* block) {
  if (!look.armed.load(std::memory_order_acquire) || pthread_equal(pthread_self(), look.owner) == 0) return;
  const std::size_t size = __sanitizer_get_allocated_size(block);
  if (look.onlySize != 0 && size != look.onlySize) return;
  const void* p = const_cast<const void*>(block);
  if (size != 0 && memmem(p, size, look.sought.data(), look.sought.size()) != nullptr) ++look.found;
}
// Installed once for the whole program: the sanitizer runs every hook pair installed, so a pair
// installed again (once per call site, were this in the template below) counts each block twice.
inline bool installedOnce() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
  return installed;
}
}  // namespace freed_heap_detail

// The number of heap blocks of `size` bytes this thread gave back during `call()` that still
// held `text`.
template <class Call>
int heapBlocksOfSizeLeftHolding(std::size_t size, std::string_view text, Call call) {
  namespace d = freed_heap_detail;
  EXPECT_TRUE(d::installedOnce());
  d::look.owner = pthread_self();
  d::look.sought = text;
  d::look.onlySize = size;
  d::look.found = 0;
  d::look.armed.store(true, std::memory_order_release);
  call();
  d::look.armed.store(false, std::memory_order_release);
  return d::look.found.load();
}

// The number of heap blocks this thread gave back during `call()` that still held `text`.
template <class Call>
int heapBlocksLeftHolding(std::string_view text, Call call) {
  return heapBlocksOfSizeLeftHolding(0, text, call);
}

}  // namespace testing_support

#endif
