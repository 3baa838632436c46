// The retained resource caches decided by a frame's compiled program: the six families (render
// pipelines, path meshes, images, layers, render resources, visual effects) send this frame's
// items and the view's previous retained entries as 56-byte key records and take back the new
// retained list (as item sources) and the upload, retain and evict actions.
//
// The hook is the compile workspace's (the first present of the scene-observation,
// render-planning, render-override and damage hooks); the request and answer live in the
// workspace's buffers. Broken answers end the process: "truncated compiled render cache result",
// "invalid compiled render cache result", "invalid compiled render cache entry source",
// "invalid compiled render cache action", and "render cache workspace too small" when a family
// outgrows the buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "ui/frame/render_hooks.h"
#include "ui/frame/resources/retained_cache.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/panic.h"

namespace ui::frame {

namespace cache_wire {
// Request: u16 family << 8 | 12, u32 current count at 4, u32 previous count at 8, u32 retained
// capacity at 12, u32 action capacity at 16, zeros to 24; then 56-byte key records, the current
// items first, then the previous entries.
inline constexpr std::size_t kHeader = 24, kRecordSize = 56;
inline constexpr std::size_t kCurrent = 4, kPrevious = 8, kRetainedCapacity = 12, kActionCapacity = 16;
// Record fields: u32 flag at 0 (stroke, blur, or the resource tag), u32 element id presence at 4,
// u64 element id at 8, u64 anchor at 16, u64 at 24 (image id, first detail, pipeline kind as u32),
// u64 second detail at 32, u64 key at 40, u32 low half of the resource hash at 48.
inline constexpr std::size_t kFlag = 0, kHasElement = 4, kElement = 8, kAnchor = 16, kFirst = 24, kSecond = 32,
                             kKey = 40, kHash = 48;
// Answer: u32 retained count R, u32 action count A, u32 status (0 done, 1 full), u32 0; R u32 item
// sources; A actions of 12 bytes {u32 action, u32 source, u32 previous index or 0xFFFFFFFF}; a
// source at or past the current count names previous entry source - current count.
inline constexpr std::size_t kAnswerHeader = 16, kActionSize = 12;
inline constexpr std::uint32_t kNoPrevious = 0xFFFFFFFFu;
}  // namespace cache_wire

[[nodiscard]] constexpr std::uint16_t cacheFamilyTag(std::uint8_t family) noexcept {
  return static_cast<std::uint16_t>(family << 8 | 12);
}

// The family of each key, and its 56-byte record (encode writes into a zeroed record).
[[nodiscard]] constexpr std::uint8_t cacheFamily(const PipelineKey*) noexcept { return 0; }
[[nodiscard]] constexpr std::uint8_t cacheFamily(const PathGeometryKey*) noexcept { return 1; }
[[nodiscard]] constexpr std::uint8_t cacheFamily(const ImageKey*) noexcept { return 2; }
[[nodiscard]] constexpr std::uint8_t cacheFamily(const LayerKey*) noexcept { return 3; }
[[nodiscard]] constexpr std::uint8_t cacheFamily(const RenderResourceKey*) noexcept { return 4; }
[[nodiscard]] constexpr std::uint8_t cacheFamily(const VisualEffectKey*) noexcept { return 5; }
void encodeCacheKey(std::uint8_t* record, const PipelineKey& k) noexcept;
void encodeCacheKey(std::uint8_t* record, const PathGeometryKey& k) noexcept;
void encodeCacheKey(std::uint8_t* record, const ImageKey& k) noexcept;
void encodeCacheKey(std::uint8_t* record, const LayerKey& k) noexcept;
void encodeCacheKey(std::uint8_t* record, const RenderResourceKey& k) noexcept;
void encodeCacheKey(std::uint8_t* record, const VisualEffectKey& k) noexcept;
void decodeCacheKey(const std::uint8_t* record, PipelineKey& k) noexcept;
void decodeCacheKey(const std::uint8_t* record, PathGeometryKey& k) noexcept;
void decodeCacheKey(const std::uint8_t* record, ImageKey& k) noexcept;
void decodeCacheKey(const std::uint8_t* record, LayerKey& k) noexcept;
void decodeCacheKey(const std::uint8_t* record, RenderResourceKey& k) noexcept;
void decodeCacheKey(const std::uint8_t* record, VisualEffectKey& k) noexcept;

// The sizes the six families of a frame may need.
inline constexpr std::size_t kCacheRequestSize = cache_wire::kHeader + cache_wire::kRecordSize * 2 * kMaxFramePlanItems;
inline constexpr std::size_t kCacheResultSize =
    cache_wire::kAnswerHeader + 4 * kMaxFramePlanItems + cache_wire::kActionSize * kMaxFrameCacheActions;

// One family's cache step through the hook; the same outputs as reconcileRetained.
template <class Key, class KeyOf>
PlatformError reconcileRetainedThroughHook(ExtensionHook hook, CompileWorkspace& workspace, std::uint64_t count,
                                           KeyOf keyOf, RetainedCacheLists<Key>& lists, std::uint64_t frameNumber,
                                           const RetainedCacheOptions& options) noexcept {
  namespace cw = cache_wire;
  lists.retainedCount = 0;
  lists.actionCount = 0;
  if (options.skipWithoutCapacity && lists.retainedCapacity == 0 && lists.actionCapacity == 0) return PlatformError::Success;
  const std::uint64_t previous = lists.previousCount;
  if (count > 0xFFFFFFFFu || previous > 0xFFFFFFFFu || lists.retainedCapacity > 0xFFFFFFFFu ||
      lists.actionCapacity > 0xFFFFFFFFu)
    frameworkPanic("render cache wire integer overflow");
  const std::uint64_t mostRetained = lists.retainedCapacity < count ? lists.retainedCapacity : count;
  const std::uint64_t mostActions = lists.actionCapacity < count + previous ? lists.actionCapacity : count + previous;
  const std::size_t length = cw::kHeader + cw::kRecordSize * (count + previous);
  const std::size_t capacity = cw::kAnswerHeader + 4 * mostRetained + cw::kActionSize * mostActions;
  if (length > workspace.request.size() || capacity > workspace.result.size())
    frameworkPanic("render cache workspace too small");
  std::uint8_t* q = workspace.request.data();
  std::memset(q, 0, length);
  put16(q, cacheFamilyTag(cacheFamily(static_cast<const Key*>(nullptr))));
  put32(q + cw::kCurrent, static_cast<std::uint32_t>(count));
  put32(q + cw::kPrevious, static_cast<std::uint32_t>(previous));
  put32(q + cw::kRetainedCapacity, static_cast<std::uint32_t>(lists.retainedCapacity));
  put32(q + cw::kActionCapacity, static_cast<std::uint32_t>(lists.actionCapacity));
  for (std::uint64_t j = 0; j < count; ++j) encodeCacheKey(q + cw::kHeader + cw::kRecordSize * j, keyOf(j));
  for (std::uint64_t p = 0; p < previous; ++p)
    encodeCacheKey(q + cw::kHeader + cw::kRecordSize * (count + p), lists.previous[p].key);
  std::uint8_t* r = workspace.result.data();
  const std::size_t written =
      callCompiledHook(hook, q, length, std::span<std::uint8_t>(r, capacity),
                       CompiledAnswerSize{cw::kAnswerHeader, capacity, "truncated compiled render cache result"});
  const CompiledAnswerView a{r, written};
  const std::uint32_t retained = a.u32(0), actions = a.u32(4), status = a.u32(8);
  requireCompiled(status < 2 && a.u32(12) == 0 && retained <= mostRetained && actions <= mostActions &&
                      written == cw::kAnswerHeader + 4 * std::size_t{retained} + cw::kActionSize * actions,
                  "invalid compiled render cache result");
  for (std::uint32_t k = 0; k < retained; ++k) {
    const std::uint32_t source = a.u32(cw::kAnswerHeader + 4 * k);
    requireCompiled(source < count, "invalid compiled render cache entry source");
    lists.retained[k] = RetainedEntry<Key>{keyOf(source), frameNumber};
  }
  const std::size_t actionsAt = cw::kAnswerHeader + 4 * std::size_t{retained};
  for (std::uint32_t k = 0; k < actions; ++k) {
    const std::size_t at = actionsAt + cw::kActionSize * k;
    const std::uint32_t action = a.u32(at), source = a.u32(at + 4), before = a.u32(at + 8);
    const bool fromPrevious = source >= count;
    const bool ok = action < 3 && source < count + previous && (before == cw::kNoPrevious || before < previous) &&
                    (action == 2) == fromPrevious && (action == 0) == (before == cw::kNoPrevious);
    requireCompiled(ok, "invalid compiled render cache action");
    CacheAction<Key>& out = lists.actions[k];
    out.key = fromPrevious ? lists.previous[source - count].key : keyOf(source);
    out.currentIndex = fromPrevious ? 0 : source;
    out.hasCurrentIndex = fromPrevious ? 0 : 1;
    out.previousIndex = before == cw::kNoPrevious ? 0 : before;
    out.hasPreviousIndex = before == cw::kNoPrevious ? 0 : 1;
    out.action = static_cast<CacheActionKind>(action);
  }
  if (status == 1) return options.fullStatus;
  lists.retainedCount = retained;
  lists.actionCount = actions;
  return PlatformError::Success;
}

}  // namespace ui::frame
