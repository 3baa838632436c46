// Surface recipe plans: with the paint settings' control query hook, a surface (banner, card,
// overlay, panel, menu, group container, disclosure header, the kind-12 panel) asks the hook for
// its whole drawing as a plan of up to eight surface commands (op 287) and plays it; a few
// surface types ask for auxiliary answers instead (the clip radius of a group, the ink of its
// content, its caption box). Every call goes through callCompiledHook (0xA5 pre-fill, exact
// size); a broken plan ends the process with its fixed text. A caption's plan may first ask for
// the width of the item's text (a measurement continuation): the text is measured at the
// request's font size and the hook is asked once more.
//
// The request carries the values the built-in drawing resolves for the surface (its colours,
// radius, border width, shadow, font size, paddings and the like), so that the hook decides the
// geometry and order alone. The byte layouts are fixed here; surface_plans_test pins every
// offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"

namespace ui::paint {

namespace surface_wire {
inline constexpr std::size_t kRequestSize = 560, kAnswerSize = 1088;
inline constexpr std::uint16_t kOp = 287;

// Surface types.
inline constexpr std::uint8_t kBanner = 0, kCard = 1, kOverlay = 2, kPanelSurface = 3, kGroupBackground = 4,
                              kClipRadius = 5, kGroupInk = 6, kCaptionLayout = 7, kCaption = 8,
                              kDisclosureHeader = 9, kPanel = 11, kMenuSurface = 13;

// Request.
inline constexpr std::size_t kOpAt = 0;       // u16 287
inline constexpr std::size_t kTypeAt = 2;     // u8 surface type
inline constexpr std::size_t kNumericAt = 3;  // u8: bit 0 min(-0, +0) is -0, bit 1 max(NaN, 1) is 1
inline constexpr std::size_t kStateAt = 4;    // u32 state bits below
inline constexpr std::size_t kKindAt = 8, kSizeClassAt = 9, kToneAt = 10, kDensityAt = 11, kAlignmentAt = 12,
                             kTextFlagAt = 13;  // u8 each; 14 and 15 zero
inline constexpr std::size_t kDrawingIdAt = 16;      // u64
inline constexpr std::size_t kFrameAt = 24;          // 4 x f32
inline constexpr std::size_t kColorsAt = 40;         // eight colours of 4 x f32
inline constexpr std::size_t kScalarsAt = 168;       // 24 x f32
inline constexpr std::size_t kTextStylesAt = 264;    // 2 x u64
inline constexpr std::size_t kTextSourceAt = 280;    // u64
inline constexpr std::size_t kTextAt = 288;          // u64 address of the item's text
inline constexpr std::size_t kTextLengthAt = 296;    // u64
inline constexpr std::size_t kRequestTailAt = 304;   // zero to the end

// State bits.
inline constexpr std::uint32_t kHovered = 1u << 0, kPressed = 1u << 1, kFocused = 1u << 2, kDisabled = 1u << 3,
                               kOpen = 1u << 4, kHasText = 1u << 5, kSnapGeometry = 1u << 6,
                               kContinuation = 1u << 7, kSnapText = 1u << 8, kSecondStyle = 1u << 9,
                               kFlatPanel = 1u << 10, kFirstColorPresent = 1u << 11,
                               kSecondColorPresent = 1u << 12;

// Colour slots, by surface type:
//   0 fill: the rounded fill (types 0-4, 9 the header fill, 11, 13); type 6 the group
//     family's content colour (kFirstColorPresent)
//   1 border: the border (types 0-4, 9 the divider, 11, 13); type 6 the accent content override
//     (kSecondColorPresent)
//   2 content: text, banner icon (0-2, 8, 9); type 6 the primary content colour
//   3 secondary: the kind-16 grip, the disclosure chevron; type 6 the tint colour
//   4 shadow, 5 focus ring, 6 halo (the caption's), 7 pill (the caption's)
// Types 4 and 11 say with kFirstColorPresent whether there is a fill and with
// kSecondColorPresent whether there is a border; type 9 with kFirstColorPresent whether there
// is a header fill.
enum SurfaceColor : std::uint8_t {
  kFillColor,
  kBorderColor,
  kContentColor,
  kSecondaryColor,
  kShadowColor,
  kFocusRingColor,
  kHaloColor,
  kPillColor,
  kColorCount
};
// Scalar slots.
enum SurfaceScalar : std::uint8_t {
  kRadius,           // the surface's corner radius by its rule (op 19 with an appearance owner)
  kBorderWidth,      // op 24 with an appearance owner
  kShadowOffsetY,
  kShadowBlur,
  kShadowSpread,
  kFontSize,         // by size class
  kPadding,          // content inset by size class and density
  kIconSize,         // the banner icon, the disclosure chevron
  kGap,              // between icon or chevron and text
  kScale,            // device pixels per unit
  kFocusRingWidth,
  kFocusRingOffset,
  kFocusRingRadius,  // before the outset
  kRowHeight,        // the disclosure's measured row height
  kGripWidth,
  kSizeFactor,       // the grip's size factor
  kPaddingTop,
  kPaddingRight,
  kPaddingBottom,
  kPaddingLeft,
  kTextWidth,  // the measured text width (continuation requests only)
  kScalarCount = 24
};

// Answer (the plan).
inline constexpr std::size_t kVersionAt = 0, kCountAt = 4, kFlagsAt = 8, kReservedAt = 12;
inline constexpr std::size_t kGeometryAt = 16;  // 4 x f32: the radii (type 5), the caption box (types 7, 8)
inline constexpr std::size_t kInkAt = 32;       // two colours (type 6)
inline constexpr std::size_t kCommandsAt = 64, kCommandSize = 128;
inline constexpr std::uint32_t kMaxCommands = 8;
// Auxiliary flags. The caption box (kPill) travels in the geometry field.
inline constexpr std::uint32_t kGeometry = 1, kInk = 2, kPill = 4, kMeasure = 8;

// A surface command.
inline constexpr std::size_t kCommandTypeAt = 0, kPartAt = 4, kRectAt = 8, kRadiiAt = 24, kColorAt = 40,
                             kStrokeWidthAt = 56, kOffsetYAt = 60, kFontSizeAt = 60, kBlurAt = 64,
                             kMaxLineWidthAt = 64, kSpreadAt = 68, kLineHeightAt = 68, kOriginAt = 72,
                             kLayoutModeAt = 80, kTransformSelectorAt = 80, kAlignAt = 84, kCommandTextFlagAt = 88,
                             kIconAt = 92, kTransformAt = 96, kClosingAt = 120;
enum SurfaceCommandType : std::uint32_t {
  kRoundedFill,
  kStrokedRect,
  kShadow,
  kText,
  kLine,
  kIcon,
  kFilledRect,
  kCommandTypeCount
};
// Icons a plan may draw: 0 "info", 1 "alert", 2 "chevron-down".
inline constexpr std::uint32_t kInfoIcon = 0, kAlertIcon = 1, kChevronIcon = 2;
}  // namespace surface_wire

// What a recipe resolved for its surface: extra state bits, the colour and scalar slots.
struct SurfaceInputs {
  std::uint32_t state = 0;
  RenderColor colors[surface_wire::kColorCount] = {};
  float scalars[surface_wire::kScalarCount] = {};
};

// A validated plan (the answer's bytes).
struct SurfacePlan {
  std::uint8_t bytes[surface_wire::kAnswerSize];
  [[nodiscard]] std::uint32_t flags() const noexcept;
  [[nodiscard]] std::uint32_t count() const noexcept;
  [[nodiscard]] RenderRect geometry() const noexcept;
  [[nodiscard]] RenderColor ink(int i) const noexcept;
};

// Fills the 560-byte request (the item's state, kinds and text, the inputs).
void fillSurfaceRequest(std::uint8_t* request, std::uint8_t type, const PaintItem& item, const PaintContext& context,
                        const SurfaceInputs& inputs) noexcept;

// Asks the control query hook for the plan of type and validates it (with a measurement
// continuation for types 7 and 8). Without the hook the process ends with "missing surface
// recipe owner".
void querySurfacePlan(SurfacePlan& plan, std::uint8_t type, const PaintItem& item, const PaintContext& context,
                      const SurfaceInputs& inputs) noexcept;

// Plays a validated plan's commands in order; DisplayListFull leaves earlier commands.
[[nodiscard]] PlatformError playSurfacePlan(DisplayListBuffer& list, const SurfacePlan& plan, const PaintItem& item,
                                            const PaintContext& context) noexcept;

// The plan of type, asked and played.
[[nodiscard]] PlatformError drawSurfacePlan(std::uint8_t type, DisplayListBuffer& list, const PaintItem& item,
                                            const PaintContext& context, const SurfaceInputs& inputs) noexcept;

// True when the paint settings carry a control query hook (the surfaces then draw by plan).
[[nodiscard]] inline bool surfacesDrawByPlan(const PaintContext& context) noexcept {
  return context.controlQueryHook != nullptr;
}

}  // namespace ui::paint
