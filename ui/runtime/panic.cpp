/*
 * Flushes the text to standard error before logging it, since abort need not flush open streams.
 */
#include "ui/runtime/panic.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ui/runtime/log.h"

namespace ui {

// Kept out of line so that the return address lies in the direct caller.
[[gnu::noinline]] void frameworkPanic(std::string_view text) noexcept {
  const auto returnAddress = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  logPanic(text, returnAddress);
  std::abort();
}

}  // namespace ui
