// Content keys of the frame compiler: 64-bit FNV-1a over fixed byte sequences of a thing's fields
// (numbers little-endian, f32 as raw bits so -0.0 and +0.0 differ), each hash starting from a
// fixed state of its own, and the SplitMix64 finaliser the retained caches index with.
//
// A key only has to change when a field that reaches the pixels changes and stay equal otherwise;
// the byte sequences are fixed so that keys stay comparable across frames, builds and peers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "ui/runtime/render_records.h"

namespace ui::frame {

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Starting states. Several are the FNV-1a of a short tag; the tests pin them to it.
inline constexpr std::uint64_t kLayerKeySeed = 0x84e39fec29768c56ULL;          // "layer"
inline constexpr std::uint64_t kImagePlanKeySeed = 0x63110ce26216af5eULL;      // an image's pixels
inline constexpr std::uint64_t kPathFillKeySeed = 0xc2e788ab19d8b972ULL;       // "path_geometry" "fill"
inline constexpr std::uint64_t kPathStrokeKeySeed = 0x2cc53b0d2b5d736bULL;     // "path_geometry" "stroke"
inline constexpr std::uint64_t kPlanEntryHashSeed = 0x373df819b74ab217ULL;
inline constexpr std::uint64_t kImagePartHashSeed = 0x2ab612888528489aULL;  // "image"
inline constexpr std::uint64_t kBlurPartHashSeed = 0xc5ccbb9bc2dd7f38ULL;   // "blur"
inline constexpr std::uint64_t kShadowHashSeed = 0x48996f6e7b2a8a21ULL;     // "shadow"
inline constexpr std::uint64_t kTextRunHashSeed = 0xf344cfdbba168ac7ULL;
inline constexpr std::uint64_t kLinearGradientHashSeed = 0x65346d8f7d705e2dULL;  // "linear_gradient"
inline constexpr std::uint64_t kPacketContentSeed = 0x1f5d894791d630d4ULL;
inline constexpr std::uint64_t kPacketObjectSeed = 0xd86880b72f7d534cULL;

[[nodiscard]] constexpr std::uint64_t fnvByte(std::uint64_t state, std::uint8_t b) noexcept {
  return (state ^ b) * kFnvPrime;
}

[[nodiscard]] constexpr std::uint64_t fnvText(std::uint64_t state, std::string_view text) noexcept {
  for (char c : text) state = fnvByte(state, static_cast<std::uint8_t>(c));
  return state;
}

[[nodiscard]] inline std::uint64_t fnvBytes(std::uint64_t state, const void* data, std::size_t length) noexcept {
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < length; ++i) state = fnvByte(state, p[i]);
  return state;
}

[[nodiscard]] constexpr std::uint64_t fnvU64(std::uint64_t state, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) state = fnvByte(state, static_cast<std::uint8_t>(v >> (8 * i)));
  return state;
}

[[nodiscard]] constexpr std::uint64_t fnvU32(std::uint64_t state, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) state = fnvByte(state, static_cast<std::uint8_t>(v >> (8 * i)));
  return state;
}

[[nodiscard]] inline std::uint64_t fnvF32(std::uint64_t state, float v) noexcept {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return fnvU32(state, bits);
}

// An optional u64: byte 0, or byte 1 and the value.
[[nodiscard]] constexpr std::uint64_t fnvOptionalU64(std::uint64_t state, bool present, std::uint64_t v) noexcept {
  return present ? fnvU64(fnvByte(state, 1), v) : fnvByte(state, 0);
}

[[nodiscard]] constexpr std::uint64_t splitMix64(std::uint64_t z) noexcept {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return z;
}

[[nodiscard]] std::uint64_t hashRect(std::uint64_t state, const RenderRect& r) noexcept;
[[nodiscard]] std::uint64_t hashRadii(std::uint64_t state, const CornerRadii& r) noexcept;

// "path", the count as 8 bytes, then per element its verb (low 3 bits) as 8 bytes and its six
// coordinates.
[[nodiscard]] std::uint64_t hashPathElements(std::uint64_t state, const PathElement* elements,
                                             std::uint64_t count) noexcept;
[[nodiscard]] std::uint64_t hashTransform(std::uint64_t state, const RenderTransform& t) noexcept;
[[nodiscard]] std::uint64_t hashOptionalRect(std::uint64_t state, const CommandExtent& rect) noexcept;

// "color" and the four channels, or "linear_gradient" and the folded gradient hash.
[[nodiscard]] std::uint64_t hashPaint(std::uint64_t state, const Paint& paint) noexcept;
[[nodiscard]] std::uint64_t hashLinearGradient(const Paint& paint) noexcept;
// A draw_text payload without its colour; the identity of a text run across frames.
[[nodiscard]] std::uint64_t hashTextRun(const TextSource& source) noexcept;
[[nodiscard]] std::uint64_t hashShadow(const ShadowCommand& shadow) noexcept;
[[nodiscard]] std::uint64_t hashImagePart(const DrawImageCommand& image) noexcept;
[[nodiscard]] std::uint64_t hashBlurPart(const BlurCommand& blur) noexcept;

// The entry's own hash (element id, extent and bounds, kind name and fields; not its opacity,
// clip or transform) folded into running.
[[nodiscard]] std::uint64_t hashRenderPlanEntry(std::uint64_t running, const RenderPlanEntry& entry) noexcept;

}  // namespace ui::frame
