// The text side of a frame compile:
//
// - planGlyphAtlas lists every distinct glyph image the frame's draw_text commands need (face,
//   glyph or code point, size, quarter-pixel position bins);
// - planTextLayouts lays out every draw_text command within the per-view budgets of 2048 text
//   runs and 8192 wrapped lines, with a warning line naming the budget when one is exceeded;
// - reconcileGlyphs and reconcileTextLayouts compare those lists with what the view kept from
//   earlier frames: upload what is new, retain what it holds, and keep an idle entry for a
//   retention window of frames before evicting it.
//
// Lookups scan small lists and use open-addressing indexes in per-thread regions above 64
// entries; both give the same lists. Nothing allocates per frame.
#pragma once

#include <cstdint>

#include "ui/text/text_lines.h"
#include "ui/runtime/frame_plan_records.h"
#include "ui/runtime/platform_error.h"

namespace ui::frame {

template <class E>
struct TextList {
  E* entries = nullptr;
  std::uint64_t capacity = 0;
  std::uint64_t count = 0;
};

struct GlyphAtlasOptions {
  bool forceScan = false;  // tests: both modes must give one list
  bool forceIndex = false;
};

[[nodiscard]] std::uint8_t quarterPixelBin(float position) noexcept;

[[nodiscard]] PlatformError planGlyphAtlas(const RenderCommand* commands, std::uint64_t count,
                                           TextList<GlyphAtlasEntry>& atlas, GlyphAtlasOptions options = {}) noexcept;

struct TimedCacheLists {
  std::uint64_t previousCount = 0;
  std::uint64_t retainedCapacity = 0;
  std::uint64_t retainedCount = 0;
  std::uint64_t actionCapacity = 0;
  std::uint64_t actionCount = 0;
};

struct GlyphCacheLists : TimedCacheLists {
  const RetainedGlyph* previous = nullptr;
  RetainedGlyph* retained = nullptr;
  TimedCacheAction<GlyphKey>* actions = nullptr;
};

struct TextLayoutCacheLists : TimedCacheLists {
  const RetainedTextLayout* previous = nullptr;
  RetainedTextLayout* retained = nullptr;
  TimedCacheAction<TextLayoutCacheKey>* actions = nullptr;
};

struct TimedCacheOptions {
  bool forceScan = false;
  bool forceIndex = false;
};

// serial: this frame's number; window: frames an idle entry survives (0: evicted at once).
[[nodiscard]] PlatformError reconcileGlyphs(const GlyphAtlasEntry* atlas, std::uint64_t count, GlyphCacheLists& lists,
                                            std::uint64_t serial, std::uint64_t window,
                                            TimedCacheOptions options = {}) noexcept;

[[nodiscard]] TextLayoutCacheKey textLayoutCacheKey(const TextLayoutKey& key) noexcept;

[[nodiscard]] PlatformError reconcileTextLayouts(const TextLayoutSummary* plans, std::uint64_t count,
                                                 TextLayoutCacheLists& lists, std::uint64_t serial,
                                                 std::uint64_t window, TimedCacheOptions options = {}) noexcept;

struct TextLayoutPlanResult {
  PlatformError status;
  std::uint64_t planCount;
  std::uint64_t linesUsed;
};

// Every draw_text command in order, its lines following the previous plan's in one line array.
// Both capacities 0: nothing is laid out.
[[nodiscard]] TextLayoutPlanResult planTextLayouts(const RenderCommand* commands, std::uint64_t count,
                                                   const TextLayoutOptions& defaults, TextLayoutSummary* plans,
                                                   std::uint64_t planCapacity, TextLine* lines,
                                                   std::uint64_t lineCapacity) noexcept;

}  // namespace ui::frame
