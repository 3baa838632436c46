// Render planning and render batches decided by a frame's render-planning hook. The hook walks the
// command list from a compact description of every command (operation 13) and answers the render
// state with the visible entries; when it needs the bounds of a text only the native measurer
// knows, it answers a native bounds request and is asked again with the measured extent and its
// own previous answer appended. It then cuts the plan into batches (operation 269).
//
// Both exchanges use the compile workspace's two hook buffers, taken when the compile starts with a
// render-planning hook and released when it ends. Broken answers end the process: "truncated
// compiled render state", "invalid compiled render state", "invalid compiled render bounds
// presence", "invalid compiled native bounds request", "invalid compiled render command source",
// "truncated compiled render batches", "invalid compiled render batches", "invalid compiled
// render batch range", "incomplete compiled render batches".
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/frame/internal/hook_buffer.h"
#include "ui/frame/render_planning.h"
#include "ui/frame/scene/scene_damage.h"
#include "ui/runtime/host_descriptor.h"

namespace ui::frame {

namespace render_wire {
inline constexpr std::uint8_t kPlanOperation = 13;
// Request: u8 13, u8 0, u8 descriptor, u8 0, u32 commands at 4, u32 min(commands, capacity) at 8,
// u32 continuation length at 12; then 48 bytes per command: u32 kind, u32 extent state (0 none,
// 1 known, 2 needs native measurement), 16 bytes at 8 (push_clip rectangle, push_opacity value,
// the known extent), 24 bytes at 24 (the matrix of a transform).
inline constexpr std::size_t kPlanHeader = 16, kCommandSize = 48, kContinuation = 12;
inline constexpr std::uint32_t kNoExtent = 0, kExtentKnown = 1, kNeedsNative = 2;
// Answer: the render state (864 bytes), then 68 bytes per entry.
inline constexpr std::size_t kStateSize = 864, kEntrySize = 68;
inline constexpr std::size_t kPlanCount = 0, kOutcome = 4, kClipDepth = 8, kOpacityDepth = 12, kClipCarried = 16,
                             kOpacityCarried = 20, kOpacity = 24, kClipPresent = 28, kClip = 32, kTransform = 48,
                             kScenePresent = 72, kScene = 76, kClipStack = 92, kOpacityStack = 732, kNativeIndex = 860;
inline constexpr std::uint32_t kDone = 0, kOverflow = 1, kUnderflow = 2, kPlanFull = 3, kNativeBounds = 4;
// Entry: u32 command index, f32 opacity, u32 clip presence, clip, transform, device bounds.
inline constexpr std::size_t kEntryOpacity = 4, kEntryClipPresent = 8, kEntryClip = 12, kEntryTransform = 28,
                             kEntryBounds = 52;

inline constexpr std::uint16_t kBatchOperation = 269;
// Request: u16 269, u8 descriptor, u32 entries at 4, u32 min(entries, capacity) at 8, u32 scene
// bounds presence at 12 and the bounds at 16; then 48 bytes per entry: u32 kind, u32 gradient
// bit, u32 opacity bits, u32 clip presence, clip, device bounds.
inline constexpr std::size_t kBatchHeader = 32, kBatchEntrySize = 48;
// Answer: u32 count, u32 status (0 done, 4 list full), u32 bounds presence, bounds at 12, u32 0 at
// 28; then 52 bytes per batch: u32 kind, u32 first, u32 count, u32 opacity bits, u32 clip
// presence, clip, bounds.
inline constexpr std::size_t kBatchAnswerHeader = 32, kBatchSize = 52;
inline constexpr std::uint32_t kBatchesFull = 4;
}  // namespace render_wire

// The hook buffers of one compile.
struct CompileWorkspace {
  CompileWorkspace(std::size_t requestSize, std::size_t resultSize) noexcept
      : request(requestSize, "render request allocation failed"), result(resultSize, "render result allocation failed") {}
  HookBuffer request;
  HookBuffer result;
};

// The sizes a compile with a render-planning hook needs for commands commands.
[[nodiscard]] std::size_t renderRequestSize(std::uint64_t commands, std::uint64_t planCapacity) noexcept;
[[nodiscard]] std::size_t renderResultSize(std::uint64_t commands, std::uint64_t planCapacity) noexcept;

// The render plan through the hook; workspace may not be null.
[[nodiscard]] RenderPlanResult planRenderCommandsThroughHook(ExtensionHook hook, CompileWorkspace* workspace,
                                                             const RenderCommand* commands, std::uint64_t count,
                                                             RenderPlanEntry* plan, std::uint64_t capacity) noexcept;

// The batches through the hook; sceneBounds is replaced by the answer's bounds.
[[nodiscard]] PlatformError planRenderBatchesThroughHook(ExtensionHook hook, CompileWorkspace* workspace,
                                                         const RenderPlanEntry* plan, std::uint64_t count,
                                                         BatchList& batches, CommandExtent& sceneBounds) noexcept;

}  // namespace ui::frame
