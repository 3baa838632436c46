// The glyph atlas and the glyph and text layout caches decided by a frame's text-cache hook. The
// atlas request (operation 317) describes every draw_text command with its glyphs and text bytes
// and takes back the atlas entries; the text cache wire (operation 11, kind 1 glyphs, kind 0 text
// layouts) sends this frame's items and the view's retained entries and takes back the new
// retained list as sources and the actions. Hook buffers (internal/hook_buffer.h) serve one call.
//
// Broken answers end the process: "invalid compiled glyph atlas result", "invalid compiled glyph
// atlas command", "invalid compiled glyph atlas source", "invalid compiled glyph atlas glyph",
// "truncated compiled text cache result", "invalid compiled text cache result", "invalid compiled
// text cache entry source", "invalid compiled text cache action".
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/frame/scene/text_caches.h"
#include "ui/runtime/host_descriptor.h"

namespace ui::frame {

namespace text_cache_wire {
// Atlas request: u16 317, u32 draw_text commands at 4, u32 capacity at 8, zeros to 16; 40 bytes
// per command (u32 command index, 4 zero bytes, u64 face, f32 size, f32 origin x and y, u32 glyph
// count, u32 text length, 4 zero bytes); then per command its 24-byte glyphs (u32 glyph index, 4
// zero bytes, u64 face, f32 x and y offsets) and its text bytes.
inline constexpr std::uint16_t kAtlasOperation = 317;
inline constexpr std::size_t kAtlasHeader = 16, kAtlasCommandSize = 40, kAtlasGlyphSize = 24;
// Atlas answer: u32 count, u32 status (0 done, 1 full), two zero words; 32-byte entries (f32 size,
// u32 glyph, u64 face, u32 x bin, u32 y bin, u32 command index, u32 position).
inline constexpr std::size_t kAtlasAnswerHeader = 16, kAtlasEntrySize = 32;

// Cache request: u8 11, u8 kind (1 glyphs, 0 text layouts), u32 items at 4, u32 previous at 8, u32
// retained capacity at 12, u32 action capacity at 16, u64 frame serial at 24, u64 window at 32,
// zeros to 48; 80-byte entries, the items then the previous entries (last used at 64).
inline constexpr std::uint8_t kCacheOperation = 11, kLayoutKind = 0, kGlyphKind = 1;
inline constexpr std::size_t kCacheHeader = 48, kCacheEntrySize = 80, kSerial = 24, kWindow = 32, kLastUsed = 64;
// Answer: u32 retained R, u32 actions A, u32 status (0 done, 1 full), u32 0; R u32 sources; A
// actions {u32 action, u32 source, u32 previous index or 0xFFFFFFFF}. A source at or past the item
// count names previous entry source - items.
inline constexpr std::size_t kCacheAnswerHeader = 16, kCacheActionSize = 12;
inline constexpr std::uint32_t kNoPrevious = 0xFFFFFFFFu;
}  // namespace text_cache_wire

[[nodiscard]] PlatformError planGlyphAtlasThroughHook(ExtensionHook hook, const RenderCommand* commands,
                                                      std::uint64_t count, TextList<GlyphAtlasEntry>& atlas) noexcept;

[[nodiscard]] PlatformError reconcileGlyphsThroughHook(ExtensionHook hook, const GlyphAtlasEntry* atlas,
                                                       std::uint64_t count, GlyphCacheLists& lists,
                                                       std::uint64_t serial, std::uint64_t window) noexcept;

[[nodiscard]] PlatformError reconcileTextLayoutsThroughHook(ExtensionHook hook, const TextLayoutSummary* plans,
                                                            std::uint64_t count, TextLayoutCacheLists& lists,
                                                            std::uint64_t serial, std::uint64_t window) noexcept;

// The 80-byte entry records of the text cache wire and back (a decoded entry keeps last used).
void encodeGlyphEntry(std::uint8_t* at, const GlyphKey& key, std::uint64_t lastUsed) noexcept;
void encodeLayoutEntry(std::uint8_t* at, const TextLayoutCacheKey& key, std::uint64_t lastUsed) noexcept;
[[nodiscard]] RetainedGlyph decodeGlyphEntry(const std::uint8_t* at) noexcept;
[[nodiscard]] TextLayoutCacheKey decodeLayoutEntry(const std::uint8_t* at) noexcept;

}  // namespace ui::frame
