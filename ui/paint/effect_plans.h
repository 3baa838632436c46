// The effect decisions behind containers: the background of container kinds 0 to 2 (a plain
// fill, or the row state colour of an interactive container), the backdrop blur every widget may
// ask for, the clip shape of clipping containers and the clip-and-scroll-bar frame of the
// virtualised containers (kinds 3, 4, 5 and 7).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/paint/appearance.h"
#include "ui/paint/display_list.h"
#include "ui/paint/scroll_observations.h"

namespace ui::paint {

// The effect plan through which the paint settings' control extension hook decides a
// container's background, its backdrop effect and its clip shape (operation 52); its broken
// answers end the process with their fixed texts. effect_plans_test pins the offsets.
namespace effect_plan_wire {
inline constexpr std::size_t kRequestSize = 128, kResultSize = 112;
inline constexpr std::size_t kOpAt = 0, kQuestionAt = 1, kVersionAt = 2, kNumericAt = 3, kNanAt = 4, kStateAt = 8,
                             kDrawingIdAt = 12, kFrameAt = 20, kBackgroundAt = 36, kRadiusAt = 52, kBlurAt = 56,
                             kThemeBlurAt = 60, kScrimAt = 64, kBackdropBlurAt = 80, kCallerRectAt = 84, kKindAt = 100,
                             kStateColorAt = 104;
inline constexpr std::uint8_t kBackground = 0, kBackdrop = 1, kClipShape = 3;
// State bits.
inline constexpr std::uint32_t kDisabled = 2, kPressAction = 4, kToggleAction = 8, kDragAction = 16,
                               kHasBackground = 32, kSelected = 64, kPressed = 128, kHovered = 256,
                               kHoverSuppressed = 512, kHasRadius = 1024, kBackdropFlag = 2048, kThemeBlur = 4096,
                               kClipsChildren = 8192, kHasCallerRect = 16384;
// Result: u32 version 1, u32 status (1 asks for the state colour), u32 steps (0 to 2), u32 the
// question's word (clip source; backdrop extent as f32), then two 48-byte steps (u64 identity,
// u32 kind 0 rounded fill / 1 blur / 2 fill, rectangle, f32 radius, colour).
inline constexpr std::size_t kStatusAt = 4, kCountAt = 8, kWordAt = 12, kStepsAt = 16, kStep = 48;
}  // namespace effect_plan_wire

// The colour of a row-like background by state: pressed, selected, hovered (unless hover is
// ignored), else the widget's own background (fill override), in rowAppearanceFamily.
[[nodiscard]] RenderColor rowStateColor(const PaintItem& item, const PaintContext& context) noexcept;
// The same in a row family the caller already resolved.
[[nodiscard]] RenderColor rowStateColor(const PaintItem& item, const AppearanceFamily& family,
                                        const PaintContext& context) noexcept;

// The explicit radius (never negative), else cornerRadius + 12, on all corners; with a control
// query hook the four corners of its surface plan of type 5.
[[nodiscard]] CornerRadii surfaceClipRadius(const PaintItem& item, const PaintContext& context) noexcept;

// The push_clip of a clipping container: identity drawing id x 16 + 9, the frame, and the
// radius its kind clips with (0 unless the widget clips its children).
[[nodiscard]] ClipCommand effectClip(const PaintItem& item, const PaintContext& context) noexcept;

// One blur over the frame (identity x 16 + 12) with the widget's blur radius, else the theme's
// radius for its blur level when it asks for one; nothing for a radius not above 0 or an empty
// frame.
[[nodiscard]] PlatformError drawWidgetBlur(DisplayListBuffer& list, const PaintItem& item,
                                           const PaintContext& context) noexcept;
// An overlay's backdrop as the effect plan owner (the control extension hook, which must be set)
// plans it: the backdrop-effect question with area (the presentation root bounds) as the caller's
// rectangle; its steps are emitted.
[[nodiscard]] PlatformError drawPlannedOverlayBackdrop(DisplayListBuffer& list, const PaintItem& item,
                                                       const PaintContext& context, RenderRect area) noexcept;
// How far the widget's blur paints beyond its frame: with the control extension hook the
// extent its backdrop answer gives, else the radius drawWidgetBlur uses; 0 when there is none.
[[nodiscard]] float widgetBlurExtent(const PaintItem& item, const PaintContext& context) noexcept;

// Kinds 0 to 2: the background (identity x 16 + 1) at the widget's explicit radius.
[[nodiscard]] PlatformError drawContainerBackground(DisplayListBuffer& list, const PaintItem& item,
                                                    const PaintContext& context) noexcept;

// Kinds 3, 4, 5 and 7: a clip around children(childContext, list), then the vertical scroll bar of
// the virtualised content (parts 2 and 3) unless the widget asks for none. nodes and index name
// the widget in the view's laid-out tree.
[[nodiscard]] PlatformError drawVirtualContainer(DisplayListBuffer& list, const PaintItem& item,
                                                 const PaintContext& context, const WidgetNode* nodes,
                                                 std::uint64_t count, std::uint64_t index,
                                                 const LayoutContext& layoutContext,
                                                 PlatformError (*children)(void* childContext, DisplayListBuffer& list),
                                                 void* childContext) noexcept;
// The same with the view's scroll observation request (its semantic program answers the bar).
[[nodiscard]] PlatformError drawVirtualContainer(DisplayListBuffer& list, const PaintItem& item,
                                                 const PaintContext& context, const ScrollObservationRequest& scroll,
                                                 std::uint64_t index,
                                                 PlatformError (*children)(void* childContext, DisplayListBuffer& list),
                                                 void* childContext) noexcept;

}  // namespace ui::paint
