// The one table of the Wyhash seeds that the rich widget recipes hash their command identities
// with, one seed per command family. Render change detection matches commands across frames by
// identity, so these values are fixed once and never changed; every seed is distinct.
//
// widgetCommandIdentity hashes a sequence of 64-bit words (little-endian) under a family's seed
// and replaces the results 0 and 1 by 1, so that an identity never reads as "none".
#pragma once

#include <cstdint>
#include <initializer_list>

namespace ui::widgets {

enum class IdentityFamily : std::uint8_t {
  ChartGridLine,
  ChartBaseline,
  ChartLabel,  // value labels and category labels
  ChartBar,
  ChartBand,
  ChartArea,
  ChartLine,           // lines and single-point dots
  RichTextLineRun,     // runs of the line modes
  RichTextSpanRun,     // span-mode runs found inside the node's text
  RichTextForeignRun,  // span-mode runs identified through their span
  RichTextOverride,    // the second hash of a redraw with an identity override
  CodeDiffBand,
  CodeDiffMarker,
  CodeLineNumber,
  TextSelection,
  StyledTextBackground,
  StyledTextRun,
  StyledTextBar,
};

inline constexpr std::uint64_t kIdentitySeeds[] = {
    0x6ee56e916d7ca597ULL,  // ChartGridLine
    0x4a3478caf710ee10ULL,  // ChartBaseline
    0xcabbcf41b0e69cafULL,  // ChartLabel
    0xa60dc312b99f79e4ULL,  // ChartBar
    0x97049510957066dfULL,  // ChartBand
    0xf1c44893d79b9205ULL,  // ChartArea
    0x4abc57e2c404346eULL,  // ChartLine
    0x35d49a4c6d6df739ULL,  // RichTextLineRun
    0xfde5b2227780a363ULL,  // RichTextSpanRun
    0x050e9493e59a68b7ULL,  // RichTextForeignRun
    0xe78263559693d61aULL,  // RichTextOverride
    0x48d1ee754cb66c31ULL,  // CodeDiffBand
    0xaf2890fe22d1c552ULL,  // CodeDiffMarker
    0x5e1fb5c18426cd81ULL,  // CodeLineNumber
    0xf4fb16bbf5b698c6ULL,  // TextSelection
    0x6029ae4fe5a1629bULL,  // StyledTextBackground
    0x1125fb2bfe36dc3eULL,  // StyledTextRun
    0x9c3e5f21d84a07b5ULL,  // StyledTextBar
};

[[nodiscard]] constexpr std::uint64_t identitySeed(IdentityFamily f) noexcept {
  return kIdentitySeeds[static_cast<std::uint8_t>(f)];
}

// The Wyhash of words (8 little-endian bytes each) under the family's seed; 0 and 1 become 1.
[[nodiscard]] std::uint64_t widgetCommandIdentity(IdentityFamily family,
                                                  std::initializer_list<std::uint64_t> words) noexcept;

// The same over arbitrary bytes (identities that hash text or a 4-byte coordinate).
[[nodiscard]] std::uint64_t widgetCommandIdentityOfBytes(IdentityFamily family, const void* bytes,
                                                         std::uint64_t length) noexcept;

}  // namespace ui::widgets
