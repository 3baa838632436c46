/*
 * Stateless functions of a context, a run or a kind byte, callable in any order; the weight,
 * italic, monospace and kind bytes are masked to their low bits before they choose a case.
 */
#include "ui/layout/layout_records.h"

#include <bit>
#include <cmath>

namespace ui::layout {

float scaleByDensityAndSize(float length, const LayoutContext& context, std::uint8_t sizeClass) noexcept {
  return length * densityScale(context.density) * sizeClassScale(sizeClass);
}

std::uint64_t controlLabelFamily(const LayoutContext& context) noexcept {
  if (context.familyOverridePresent != 0) return context.familyOverride;
  return context.textFamily == kFamilyRegular ? kFamilyMedium : context.textFamily;
}

std::uint64_t runFamily(const TextRun& run, std::uint64_t textFamily, std::uint64_t monoFamily) noexcept {
  if ((run.monospace & 1u) != 0) return monoFamily;
  // Weight and italics refine only the regular family: with text family 3, a bold italic run stays
  // 3.
  if (textFamily != kFamilyRegular) return textFamily;
  const bool italic = (run.italic & 1u) != 0;
  // Weights 1 and 2 share one italic family, and weight 3 falls to the default, where it acts like
  // weight 0.
  switch (run.weight & 3u) {
    case 2: return italic ? kFamilyStrongItalic : kFamilyBold;
    case 1: return italic ? kFamilyStrongItalic : kFamilyMedium;
    default: return italic ? kFamilyItalic : kFamilyRegular;
  }
}

float runScale(const TextRun& run) noexcept {
  // NaN fails the first test and infinity the second, so both give 1.
  return run.scale > 0.0f && std::isfinite(run.scale) ? run.scale : 1.0f;
}

std::uint8_t floatSemanticsMask() noexcept {
  // Volatile operands keep the compiler from folding the NaN handling away at build time.
  volatile float x = std::bit_cast<float>(0x7F800001u);
  volatile float one = 1.0f, zero = 0.0f, fortyFour = 44.0f;
  std::uint8_t mask = 0;
  if (std::fmax(std::fmin(x, one), zero) == 0.0f) mask |= 1u;
  if (std::isnan(std::fmin(x, fortyFour))) mask |= 6u;
  if (std::isnan(std::fmax(x, zero))) mask |= 24u;
  // When all three tests hold, the mask is 1 + 6 + 24 = 31.
  return mask;
}

std::uint16_t widgetKindWireCode(std::uint8_t kind) noexcept {
  const auto code = static_cast<std::uint16_t>(kind & 0x3Fu);
  return code == 63 ? 0 : code;
}

}  // namespace ui::layout
