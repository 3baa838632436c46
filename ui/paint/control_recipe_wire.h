// What the control extension's exchanges carry for the slider, progress bar, switch, radio,
// checkbox and tab programs and for the skeleton, separator and divider leaf programs, beside
// the records of control_hooks.h: the program numbers, the state bits of their command program
// requests, their payload colour variants and payload geometry parts, the part radius exchange
// (op 559) and the leaf geometry of the three line recipes. control_recipe_programs_test pins
// every value and offset.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ui::paint {

namespace recipe_wire {

// Command programs (op 301 capability byte).
inline constexpr std::uint8_t kTabProgram = 11, kCheckboxProgram = 12, kRadioProgram = 13, kSwitchProgram = 14,
                              kSliderProgram = 15, kProgressProgram = 16;

// State bits of their requests. Bits 0-4 and 15-19 mean what they mean for buttons (focused,
// hovered, pressed, disabled, selected flag; small, large, group member, attached groups,
// hover ignored); bits 5 and 6 too (an icon name, label text). The width is the tab's measured
// label width (0 for the others), the rectangle the frame and the scalar the widget's value
// (the tab's font size).
inline constexpr std::uint32_t kOn = 1u << 7;          // on, chosen, checked or a selected tab
inline constexpr std::uint32_t kBordered = 1u << 8;    // the switch track's border is wider than 0
inline constexpr std::uint32_t kUnderline = 1u << 9;   // underline tabs
inline constexpr std::uint32_t kHasFill = 1u << 10;    // a tab's fill override or rest fill is present
inline constexpr std::uint32_t kIndicator = 1u << 11;  // the underline bar has a rectangle

// Step values. Progress: 0 the track, other values the fill. Slider: 0 the track, 3 the fill,
// others the thumb. Switch: above 3 the thumb, else the track. Tab fills: 0 the selected pill,
// 1 the plain background, 2 and above the underline bar; a tab label of value 1 goes in the
// label rectangle beside the icon, others across the frame.
inline constexpr std::uint32_t kProgressTrack = 0, kProgressFill = 1;
inline constexpr std::uint32_t kSliderTrack = 0, kSliderFill = 3, kSliderThumb = 1;
inline constexpr std::uint32_t kSwitchTrack = 0, kSwitchThumb = 4;
inline constexpr std::uint32_t kTabPill = 0, kTabBackground = 1, kTabBar = 2, kTabLabelBesideIcon = 1,
                               kTabLabelAcross = 0;
// The step capability that draws a radio's dot or a checkbox's mark.
inline constexpr std::uint32_t kMarkStep = 11;

// Payload colour variants: 0 fill or track, 1 border, 2 label, 4 thumb, dot or mark, 5 value
// fill or selected pill, 6 slider thumb or underline bar. For the tab's requests the state
// byte's paint settings bit is underlineTabs (the attached-group flag for the others).
inline constexpr std::uint8_t kFillVariant = 0, kBorderVariant = 1, kLabelVariant = 2, kMarkVariant = 4,
                              kValueVariant = 5, kThumbVariant = 6;

// Payload geometry parts (op 302), three rectangles in and out:
//   6 check mark: in the snapped box; out rectangle 0 = (p1 x, p1 y, p2 x, p2 y), rectangle 1 =
//     (p3 x, p3 y, 0, 0), before snapping.
//   7 radio dot: in the snapped circle; out rectangle 0 the dot, before snapping.
//   8 progress radius: in the frame and (smallCornerRadius, fraction, 0, 0); out rectangle 0 x
//     the default corner radius.
//   9 track and thumb: in the snapped track, the snapped thumb and (slider) the snapped value
//     fill; out the three as drawn.
//   10 label: in the indicator, the frame and (gap, 0, 0, 0); out rectangle 0 the label's.
inline constexpr std::uint8_t kMarkPart = 6, kDotPart = 7, kProgressRadiusPart = 8, kTrackThumbPart = 9,
                              kLabelPart = 10;

// Op 559: a part's corner radius. Request 32 bytes; answer one f32 (4 bytes, finite and not
// negative, else "invalid control primitive result").
namespace part_radius {
inline constexpr std::size_t kRequestSize = 32, kAnswerSize = 4;
inline constexpr std::size_t kOpAt = 0;         // u16 559
inline constexpr std::size_t kVersionAt = 2;    // u8 1
inline constexpr std::size_t kSizeClassAt = 3;  // u8
inline constexpr std::size_t kRuleAt = 4;       // u8, the kRule values
inline constexpr std::size_t kPresenceAt = 5;   // u8: bit 0 the override, bit 1 the family radius
inline constexpr std::size_t kOverrideAt = 8, kFamilyAt = 12, kDefaultAt = 16;  // f32 each; zeros to the end
inline constexpr std::uint8_t kOverridePresent = 1, kFamilyPresent = 2;
// 0: the override floored at 0, else the family radius stepped by size class, else the default
// as it is. 1: the same, but the default is stepped by size class and loses 3 (a pill tab).
inline constexpr std::uint8_t kRoundRule = 0, kPillTabRule = 1;
}  // namespace part_radius

// Leaf programs (op 49 leaf kind byte) of the line recipes, and their state bit for label text
// beside leaf_wire's hovered, pressed, focused, disabled and selected.
inline constexpr std::uint8_t kSeparatorLeaf = 3, kDividerLeaf = 4, kSkeletonLeaf = 6;
inline constexpr std::uint8_t kLeafHasLabel = 64;
// Their step capabilities: 0 the block or line, 14 the emphasised divider line, 9 the divider's
// focus ring.
inline constexpr std::uint32_t kLineStep = 0, kEmphasisedStep = 14, kRingStep = 9;
// Their leaf geometry (op 305 kind): variant 0 skeleton, 3 separator, 4 divider; the second
// rectangle (thickness, divider sub-variant 0 line / 1 ring / 2 emphasised line, 0, 0); answer
// rectangle 0 the rectangle to draw, snapped as the request's snapping bits say.
inline constexpr std::uint8_t kLineGeometry = 10;
inline constexpr std::uint8_t kSkeletonVariant = 0, kSeparatorVariant = 3, kDividerVariant = 4;
inline constexpr float kDividerLine = 0, kDividerRing = 1, kDividerEmphasised = 2;

}  // namespace recipe_wire

}  // namespace ui::paint
