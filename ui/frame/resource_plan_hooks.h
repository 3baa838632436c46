// The layer plan (sub-kind 1) and the render resource plan (sub-kind 2) decided by a frame's
// scene-observation hook (operation 320). The request lists 144-byte items (one per plan entry,
// or per render command) whose resource facts follow the item array; the answer lists the layers
// or resources. A resource plan may first ask for the extent of a text it cannot measure (status
// 2, a capability request), one text at a time. validateResourcePlanResult holds every rule an
// answer must keep; a broken answer ends the process with "invalid compiled layer plan" or
// "invalid compiled resource plan" ("resource capability did not advance" for a capability
// request that goes back).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/frame/resources/plan_stages.h"
#include "ui/runtime/host_descriptor.h"

namespace ui::frame {

namespace resource_wire {
inline constexpr std::uint16_t kOperation = 320;
inline constexpr std::uint8_t kImages = 0, kLayers = 1, kResources = 2;
// Header: u16 320, u8 sub-kind, u8 descriptor, u32 items at 4, u32 capacity at 8, u32 at 12 (image
// records), u32 request size at 16, u32 capability command index at 20, u32 previous result size
// at 24, u32 at 28.
inline constexpr std::size_t kHeader = 32, kItemSize = 144, kSizeAt = 16, kCapabilityAt = 20, kPreviousAt = 24;
// Item: u32 index, u32 command kind, u64 first payload word at 8; layers: u32 id presence at 16,
// u64 id at 24, f32 local extent at 32, device bounds at 48, opacity at 64, u32 clip presence at 68,
// clip at 72, transform at 88; both: u32 facts offset at 112 and length at 116; resources: u32
// extent state at 120 (2 a text not yet measured, then 0 or 1), f32 extent at 124.
inline constexpr std::size_t kFactsAt = 112, kExtentStateAt = 120, kExtentAt = 124;
// Answers: 32-byte header {u32 count, u32 status (0 done, 1 full, 2 capability), u32 capability
// command index, zeros}; 104-byte layers or 80-byte resources (see the .cpp for their fields).
inline constexpr std::size_t kLayerSize = 104, kResourceSize = 80;
// Image plan: header words at 12 (image records), 20 (read item), 24 (previous answer size), 28
// (chunk length); item {u32 plan index, u32 id presence, u64 id, u64 image id, f32 bounds at 24};
// record {u64 image id, u64 width, u64 height, u64 content hash, u32 byte length at 32}. Answer
// header {u32 count, u32 status, u32 read item, u32 read record, u32 read offset, zeros}; 80-byte
// entries {u64 image id, u32 plan index at 8, u32 id presence at 12, u64 id at 16, u32 use count at
// 24, u64 width at 32, u64 height at 40, u32 record index at 48 (0xFFFFFFFF none), f32 bounds at
// 52, u64 key at 68, u32 0 at 76}.
inline constexpr std::size_t kImageItemSize = 48, kImageEntrySize = 80, kRecordsAt = 12, kReadItemAt = 20,
                             kChunkAt = 28, kChunkLimit = 65'536;
}  // namespace resource_wire

[[nodiscard]] bool validateResourcePlanResult(const std::uint8_t* request, std::size_t requestSize,
                                              const std::uint8_t* result, std::size_t resultSize,
                                              std::uint64_t capacity) noexcept;

// The image plan (sub-kind 0): 48-byte items per draw_image entry, then 48-byte image records; the
// hook may ask for an image's pixel bytes (status 2) in chunks of at most 65,536 bytes, which are
// appended to the request with its previous answer. Broken answers end the process with
// "invalid compiled image plan" or "image storage read did not advance".
[[nodiscard]] PlatformError planImagesThroughHook(ExtensionHook hook, const RenderPlanEntry* plan,
                                                  std::uint64_t planCount, const ImageTableEntry* table,
                                                  std::uint64_t tableCount, PlanList<ImagePlanEntry>& list) noexcept;

[[nodiscard]] PlatformError planLayersThroughHook(ExtensionHook hook, const RenderPlanEntry* plan,
                                                  std::uint64_t planCount, PlanList<LayerEntry>& list) noexcept;

[[nodiscard]] PlatformError planRenderResourcesThroughHook(ExtensionHook hook, const RenderCommand* commands,
                                                           std::uint64_t count,
                                                           PlanList<RenderResourceEntry>& list) noexcept;

}  // namespace ui::frame
