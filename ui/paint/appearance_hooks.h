// The exchanges through which a widget's compiled appearance owner answers the appearance
// queries in place of the built-in rules: the family exchange (which of the paint settings'
// families a widget draws with, alone or merged over a fallback), and the colour, scalar and
// group queries. Every call goes through callCompiledHook (0xA5 pre-fill, exact size); a broken
// answer ends the process with its fixed text. Requests live on the caller's stack.
//
// The byte layouts below are fixed here; appearance_hooks_test pins every offset.
//
//   std::uint8_t request[appearance_wire::kRequestSize];
//   fillAppearanceRequest(request, item, context, 2, family, {}, 0);
//   RenderColor fill = askAppearanceColor(item, context, 2, family, {});
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/paint/paint_item.h"
#include "ui/runtime/host_descriptor.h"

namespace ui::paint {

// A paint hook slot read as the hook it holds, and back.
[[nodiscard]] inline ExtensionHook paintHookFunction(PaintHook hook) noexcept {
  return reinterpret_cast<ExtensionHook>(const_cast<void*>(hook));
}
[[nodiscard]] inline PaintHook paintHookSlot(ExtensionHook hook) noexcept { return reinterpret_cast<const void*>(hook); }

namespace appearance_wire {
inline constexpr std::uint8_t kTag = 16;
// The query request (496 bytes).
inline constexpr std::size_t kRequestSize = 496;
inline constexpr std::size_t kTagAt = 0;         // u8 16
inline constexpr std::size_t kOpAt = 1;          // u8 op code
inline constexpr std::size_t kKindAt = 3;        // u8 kind code (6 bits); byte 2 is 0
inline constexpr std::size_t kToneAt = 4;        // u8
inline constexpr std::size_t kSizeClassAt = 5;   // u8
inline constexpr std::size_t kStateAt = 6;       // u8, the kState bits
inline constexpr std::size_t kGroupAt = 7;       // u8, the kGroup bits
inline constexpr std::size_t kFamilyMaskAt = 8;  // u32: bits 0-8 colours, 9 corner radius, 10 border width
inline constexpr std::size_t kFamilyColorsAt = 12;        // 9 x 16 bytes (zero where absent)
inline constexpr std::size_t kFamilyRadiusAt = 156;       // f32 (zero where absent)
inline constexpr std::size_t kFamilyBorderWidthAt = 160;  // f32 (zero where absent)
inline constexpr std::size_t kOverrideMaskAt = 164;  // u32: bits 0-5 colours, 6 corner radius, 7 border width
inline constexpr std::size_t kOverrideColorsAt = 168;       // 6 x 16 bytes, WidgetColorOverride order
inline constexpr std::size_t kOverrideRadiusAt = 264;       // f32
inline constexpr std::size_t kOverrideBorderWidthAt = 268;  // f32
// Theme colours, 16 bytes each: surface, control, control hover, control active, foreground,
// border, primary, primary content, tint.
inline constexpr std::size_t kThemeColorsAt = 272;
inline constexpr int kThemeColorCount = 9;
// Theme values, f32 each: disabledOpacity, hoverAlphaFactor, pressAlphaFactor,
// secondaryHoverAlphaFactor, tintAlpha, tintHoverAlpha, tintPressAlpha, defaultBorderWidth,
// cornerRadius, smallCornerRadius.
inline constexpr std::size_t kThemeValuesAt = 416;
inline constexpr int kThemeValueCount = 10;
inline constexpr std::size_t kDisabledBorderAt = 456;  // 16 bytes, present by kGroupDisabledBorder
inline constexpr std::size_t kDefaultColorAt = 472;    // 16 bytes
inline constexpr std::size_t kDefaultScalarAt = 488;   // f32
inline constexpr std::size_t kReservedAt = 492;        // u32 0
// State bits.
inline constexpr std::uint8_t kStateDisabled = 1, kStatePressed = 2, kStateSelected = 4, kStateHovered = 8,
                              kStateHoverIgnored = 16, kStateFocused = 32;
// Group bits: bit 0 the group position is not 0, bit 1 the attached-group flag, bits 2-3 the
// group position, bit 4 the paint settings hold a disabled border colour.
inline constexpr std::uint8_t kGroupMember = 1, kGroupAttached = 2, kGroupPositionShift = 2,
                              kGroupDisabledBorder = 16;
// Answer sizes.
inline constexpr std::size_t kColorAnswer = 16, kScalarAnswer = 4, kGroupAnswer = 1;

// The family exchange: an 8-byte request and a 4-byte answer (family, fallback, mode 0 take the
// family / 1 merge it over the fallback, 0).
inline constexpr std::size_t kFamilyRequestSize = 8;
inline constexpr std::size_t kSelectorAt = 1;  // u8 family group (the kSelector values)
inline constexpr std::size_t kFamilyKindAt = 2, kFamilyToneAt = 3, kFamilySizeClassAt = 4, kFamilyStateAt = 5,
                             kFamilyGroupAt = 6;  // byte 7 is 0
inline constexpr std::size_t kFamilyAnswerSize = 4;
// Family group selectors: which of the paint settings' rules the widget's family replaces.
inline constexpr std::uint8_t kSelectorTone = 0, kSelectorTextInput = 1, kSelectorControl = 2,
                              kSelectorSurface = 3, kSelectorLeaf = 4, kSelectorRow = 5, kSelectorSelect = 6;
// Family indices into the paint settings (kFamilyCount of them), and the empty family.
inline constexpr std::uint8_t kFamilyTones = 0;          // 6: tones 0 to 4, and 5 to 7
inline constexpr std::uint8_t kFamilyGroup = 6, kFamilyOverlay = 7, kFamilyTextInput = 8,
                              kFamilyTextInputOverlay = 9, kFamilyTextArea = 10, kFamilySearchInput = 11,
                              kFamilyComboInputOverlay = 12, kFamilyList = 13, kFamilyMenuItemOverlay = 14,
                              kFamilyGridCellOverlay = 15, kFamilySelectOverlay = 16;
inline constexpr std::uint8_t kFamilyControls = 17;  // 6: kinds 46, 47, 48, 49, 51, 52
inline constexpr std::uint8_t kFamilyLeaves = 23;    // 5: kinds 29, 30, 53, 54, 55
inline constexpr std::uint8_t kFamilySurfaces = 28;  // 8: kinds 14 to 21
inline constexpr std::uint8_t kFamilyPanel = 36, kFamilyOverlayBase = 37, kFamilyMenu = 38, kFamilySubmenu = 39,
                              kFamilyTooltip = 40, kFamilyGroupContainer = 41;
inline constexpr std::uint8_t kFamilyCount = 42, kEmptyFamily = 255;

// The fallback exchange: a 320-byte request (the widget bytes of the query header at 0 to 7
// with op 1, then each family as presence mask, nine colours, corner radius and border width)
// and a 156-byte answer in the same record form.
inline constexpr std::size_t kFallbackRequestSize = 320;
inline constexpr std::size_t kFallbackFamilyAt = 8;    // the family's record
inline constexpr std::size_t kFallbackBaseAt = 164;    // the fallback family's record
inline constexpr std::size_t kFallbackAnswerSize = 156;
inline constexpr std::size_t kRecordSize = 156;  // u32 mask, 9 x 16 colours, f32 radius, f32 width
inline constexpr std::uint32_t kRecordMaskLimit = 2047;
}  // namespace appearance_wire

// Appearance op codes.
inline constexpr std::uint8_t kAppearanceFill = 2, kAppearanceContent = 3, kAppearanceControlBorder = 4,
                              kAppearanceRowState = 8,
                              kAppearanceFamilyState = 9, kAppearanceTextInputFill = 10,
                              kAppearanceColor = 12, kAppearanceAccentContent = 13,
                              kAppearanceSurfaceRadius = 19, kAppearanceCornerRadii = 20,
                              kAppearanceBorderWidth = 26, kAppearanceFocusRing = 27,
                              kAppearanceFillOverride = 28, kAppearanceAccentOverride = 29,
                              kAppearanceBorderOverride = 30, kAppearanceGroup = 31, kAppearanceFamilyFill = 37,
                              kAppearanceFamilyBorder = 38;

// The paint item's appearance owner as a hook (null when it has none).
[[nodiscard]] inline ExtensionHook appearanceHookOf(const PaintItem& item) noexcept {
  return paintHookFunction(item.appearanceHook);
}

// Fills the 496-byte query request.
void fillAppearanceRequest(std::uint8_t* request, const PaintItem& item, const PaintContext& context,
                           std::uint8_t op, const AppearanceFamily& family, RenderColor defaultColor,
                           float defaultScalar) noexcept;

// One query through the item's hook (which must be set): a 16-byte colour ("invalid compiled
// appearance color"), a 4-byte scalar ("invalid compiled appearance scalar") or the group byte,
// 0 or 1 ("invalid compiled appearance group").
[[nodiscard]] RenderColor askAppearanceColor(const PaintItem& item, const PaintContext& context, std::uint8_t op,
                                             const AppearanceFamily& family, RenderColor defaultColor) noexcept;
[[nodiscard]] float askAppearanceScalar(const PaintItem& item, const PaintContext& context, std::uint8_t op,
                                        const AppearanceFamily& family, float defaultScalar) noexcept;
[[nodiscard]] bool askAppearanceGroup(const PaintItem& item, const PaintContext& context) noexcept;

// The family the item's hook picks for the selector: "invalid compiled appearance family" for a
// bad answer, "invalid compiled appearance table" for an index past the table, and for a merge
// "invalid compiled appearance fallback" / "invalid compiled visual presence".
[[nodiscard]] AppearanceFamily resolveAppearance(const PaintItem& item, const PaintContext& context,
                                                 std::uint8_t selector) noexcept;

// The paint settings' family with the index (the empty family for 255); null past the table.
[[nodiscard]] const AppearanceFamily* appearanceTableEntry(const PaintContext& context, std::uint8_t index) noexcept;

// A family as its 156-byte record form, and back.
void writeAppearanceRecord(std::uint8_t* at, const AppearanceFamily& family) noexcept;
[[nodiscard]] AppearanceFamily readAppearanceRecord(const std::uint8_t* at) noexcept;

}  // namespace ui::paint
