// A run's abort flag: one atomic byte whose bit 0 set means abort. The same byte is polled by
// child processes, tool handlers and streams, and its address is the owner tag under which the
// run's model requests are registered, so every layer takes this one type.
#pragma once

#include <atomic>
#include <cstdint>

namespace engine::support {

using AbortFlag = std::atomic<std::uint8_t>;
inline constexpr std::uint8_t kAbortBit = 1;

// True when the flag is given and its abort bit is set (acquire read).
[[nodiscard]] inline bool abortRequested(const AbortFlag* flag) noexcept {
  return flag != nullptr && (flag->load(std::memory_order_acquire) & kAbortBit) != 0;
}

}  // namespace engine::support
