// The one road of every compiled extension call: an application's hook answers a binary
// question in a caller's buffer, and a hook that breaks its answer contract is a broken build of
// that application, so the call ends the process with the question's fixed text.
//
// callCompiledHook fills the whole answer buffer with 0xA5 first (an unwritten byte is then
// visible to the checks), hands the hook the question and the buffer's capacity, and requires
// the size the hook reports to lie inside the question's bounds (exactly the buffer for most
// questions). A check then reads the answer; the first failed rule names the text
// frameworkPanic ends the process with. The texts are the caller's constants: nothing a user
// types ever reaches them. Answers are little-endian records, read with compiledU32 and friends.
//
//   std::uint8_t answer[16];
//   callCompiledHook(hook, request.bytes, request.length, answer, exactAnswer("invalid compiled x header"),
//                    [](CompiledAnswerView a) -> std::string_view {
//                      return a.u32(0) == 1 ? "" : "invalid compiled x header";
//                    });
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/panic.h"

namespace ui {

inline constexpr std::uint8_t kCompiledAnswerFill = 0xA5;

// The sizes a hook may report, and the text of a report outside them (or above the capacity).
struct CompiledAnswerSize {
  std::size_t least = 0;
  std::size_t most = 0;  // at most the answer buffer's size
  std::string_view text;
};

// The answer must fill the buffer exactly.
[[nodiscard]] constexpr CompiledAnswerSize exactAnswer(std::string_view text) noexcept {
  return {static_cast<std::size_t>(-1), static_cast<std::size_t>(-1), text};
}

// The bytes a hook wrote, read as little-endian fields. Reads past the written bytes answer 0:
// size rules come first, so a check never reads outside them.
struct CompiledAnswerView {
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;

  [[nodiscard]] std::uint8_t u8(std::size_t at) const noexcept { return at < size ? bytes[at] : 0; }
  [[nodiscard]] std::uint16_t u16(std::size_t at) const noexcept { return field<std::uint16_t>(at); }
  [[nodiscard]] std::uint32_t u32(std::size_t at) const noexcept { return field<std::uint32_t>(at); }
  [[nodiscard]] std::uint64_t u64(std::size_t at) const noexcept { return field<std::uint64_t>(at); }
  [[nodiscard]] float f32(std::size_t at) const noexcept { return field<float>(at); }
  // True when every byte in [from, to) is zero (to is cut to the written size). Every answer
  // check of a hot road asks this, eight bytes at a time.
  [[nodiscard]] bool zero(std::size_t from, std::size_t to) const noexcept {
    if (to > size) to = size;
    std::uint64_t any = 0;
    std::size_t i = from;
    for (; i + 8 <= to; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      any |= word;
    }
    for (; i < to; ++i) any |= bytes[i];
    return any == 0;
  }

 private:
  template <typename T>
  [[nodiscard]] T field(std::size_t at) const noexcept {
    T value{};
    if (at <= size && sizeof(T) <= size - at) std::memcpy(&value, bytes + at, sizeof(T));
    return value;  // the host is little-endian (x86-64, AArch64)
  }
};

// Fills answer with 0xA5, asks the hook, and ends the process with size.text unless the size it
// reports lies in [least, most] (exactAnswer: equals answer.size()) and within the buffer.
// Returns the bytes written. The hook must not be null.
std::size_t callCompiledHook(ExtensionHook hook, const void* request, std::size_t length,
                             std::span<std::uint8_t> answer, const CompiledAnswerSize& size) noexcept;

// The same, then the check: an empty text passes, any other ends the process with that text.
template <typename Check>
std::size_t callCompiledHook(ExtensionHook hook, const void* request, std::size_t length,
                             std::span<std::uint8_t> answer, const CompiledAnswerSize& size, Check&& check) noexcept {
  const std::size_t written = callCompiledHook(hook, request, length, answer, size);
  const std::string_view failure = check(CompiledAnswerView{answer.data(), written});
  if (!failure.empty()) frameworkPanic(failure);
  return written;
}

// Ends the process with text when the rule fails; the checks' shorthand.
inline void requireCompiled(bool rule, std::string_view text) noexcept {
  if (!rule) frameworkPanic(text);
}

}  // namespace ui
