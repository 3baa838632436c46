// The decision step of the blob store: every decision a blob operation takes (path checks, the
// size admission, each probe chunk, the names and paths) is one step of runBlobStore. Without a
// blob hook the built-in rules decide; with the directory's blob hook set (an application's plan
// executor), the hook answers each step (operation 284) and its answer is checked; a broken
// answer ends the process.
//
// Hook request, 64 bytes plus the two byte strings: u16 284 at 0, u8 step at 2, u8 flag F at 3,
// u32 0 at 4, the numbers N0 to N4 (u64) at 8 to 47, u32 length of A at 48, u32 length of B at
// 52, eight zero bytes at 56, then A, then B (each at most 4,096 bytes: "blob copied chunk
// exceeds capacity").
// Hook answer, 32 to 1,136 bytes: u64 position at 0, u64 counter at 8, u8 action at 16 (below
// 15), three zero bytes, u32 text length at 20 (the answer's size less 32, at most 1,104), a zero
// u64 at 24, then the text from 32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ui/runtime/host_descriptor.h"

namespace ui {

inline constexpr std::uint16_t kBlobPlanOperation = 284;
inline constexpr std::size_t kBlobPlanRequestHeadBytes = 64;
inline constexpr std::size_t kBlobPlanAnswerHeadBytes = 32;
inline constexpr std::size_t kBlobPlanTextBytes = 1'104;
inline constexpr std::size_t kBlobPlanChunkBytes = 4'096;

enum class BlobPlanStep : std::uint8_t {
  pathCheck = 0,
  admission = 1,
  absent = 2,
  probeChunk = 3,
  path = 11,
  name = 12,
};

struct BlobPlanState {
  std::uint64_t n[5] = {};
  std::span<const std::uint8_t> a, b;
  std::uint8_t flag = 0;
};

struct BlobPlanResult {
  std::uint64_t position = 0;
  std::uint64_t counter = 0;
  std::uint8_t action = 0;
  std::size_t textLength = 0;
  char text[kBlobPlanTextBytes];
  [[nodiscard]] std::string_view textView() const noexcept { return {text, textLength}; }
};

// One decision, steps 0 to 16. hook: the directory's blob hook, or null for the built-in rules.
void runBlobStore(BlobPlanResult& result, ExtensionHook hook, std::uint8_t step, const BlobPlanState& state) noexcept;

}  // namespace ui
