// The exchanges of a view's compiled control extension (the paint settings' control extension
// hook): command identities, vector icon transforms and paints, payload geometry and colours,
// control command programs, leaf drawing programs, leaf geometry and the row plan of grids.
// Every call goes through callCompiledHook (0xA5 pre-fill, exact size) and a broken answer ends
// the process with its fixed text; a hook-only call without its hook ends it too ("missing ...
// owner"). Requests live on the stack except the row plan's two buffers, which come from the page
// allocator for the call and are released on every path.
//
// The byte layouts the exchanges leave open are fixed here; control_hooks_test pins every
// offset. Numeric-behaviour flags tell the extension how this processor's min and max treat
// signed zeros (bit 0: min(-0, +0) is -0) and NaN (bit 0: max(NaN, 1) is 1); they are probed
// once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/display_list.h"

namespace ui::paint {

// The numeric-behaviour bytes: signed zeros, then NaN.
struct NumericBehaviour {
  std::uint8_t signedZeros, nan;
};
[[nodiscard]] NumericBehaviour numericBehaviour() noexcept;

// Op 47 and op 303: 32-byte requests, 8-byte answers ("invalid control primitive result").
namespace identity_wire {
inline constexpr std::size_t kRequestSize = 32, kAnswerSize = 8;
inline constexpr std::size_t kOpAt = 0;       // u16 47 or 303
inline constexpr std::size_t kVersionAt = 2;  // u8 1
inline constexpr std::size_t kFirstAt = 8;    // u64: op 47 drawing id, op 303 a
inline constexpr std::size_t kSecondAt = 16;  // u64: op 47 part index, op 303 b
inline constexpr std::size_t kThirdAt = 24;   // u64: op 303 c (op 47 0)
}  // namespace identity_wire

// Op 48: the vector transform of an icon fitted into a rectangle.
namespace vector_transform_wire {
inline constexpr std::size_t kRequestSize = 64, kAnswerSize = 64;
inline constexpr std::size_t kOpAt = 0, kVersionAt = 2, kNumericAt = 3;  // u8 signed-zero flags
inline constexpr std::size_t kRectAt = 8;      // 4 x f32
inline constexpr std::size_t kViewBoxAt = 24;  // 4 x f32
// Answer: u32 version 1, u32 presence 0 or 1, forward and inverse (6 x f32 each), u64 0.
inline constexpr std::size_t kPresenceAt = 4, kForwardAt = 8, kInverseAt = 32, kReservedAt = 56;
}  // namespace vector_transform_wire

// Op 304: the fill (pass 0) or stroke (pass 1) of one icon path.
namespace vector_paint_wire {
inline constexpr std::size_t kRequestSize = 96, kAnswerSize = 64;
inline constexpr std::size_t kOpAt = 0, kVersionAt = 2, kFillModeAt = 3, kStrokeModeAt = 4, kStrokeFlagAt = 5,
                             kPassAt = 6;
inline constexpr std::size_t kOwnerAt = 8, kPartAt = 16, kPathAt = 24;  // u64 each
inline constexpr std::size_t kCurrentColorAt = 32, kFillColorAt = 48, kStrokeColorAt = 64;  // 16 bytes each
inline constexpr std::size_t kStrokeWidthAt = 80;                                          // f32
// Answer: u32 version 1, u32 presence (bit 0 fill, bit 1 stroke), fill colour, stroke colour,
// f32 stroke width, u8 stroke flag 0 or 1, zeros.
inline constexpr std::size_t kPresenceAt = 4, kAnswerFillAt = 8, kAnswerStrokeAt = 24, kAnswerWidthAt = 40,
                             kAnswerFlagAt = 44;
}  // namespace vector_paint_wire

// Op 302: payload geometry, three rectangles in and out.
namespace payload_geometry_wire {
inline constexpr std::size_t kRequestSize = 128, kAnswerSize = 64;
inline constexpr std::size_t kOpAt = 0, kPartAt = 2, kSignedZerosAt = 3, kNanAt = 4;
inline constexpr std::size_t kRectsAt = 8;  // 3 x 16 bytes; the answer's too, after u32 version, u32 0
inline constexpr std::size_t kAnswerRectsAt = 8, kAnswerReservedAt = 56;  // u64 0
}  // namespace payload_geometry_wire

// Op 46: payload colour.
namespace payload_color_wire {
inline constexpr std::size_t kRequestSize = 560, kAnswerSize = 16;
inline constexpr std::size_t kOpAt = 0, kCapabilityAt = 2, kVariantAt = 3;
// u8: bit 0 the paint settings' flag (underlineTabs for program 11, else attachedGroups), bit 1
// focused, bit 2 hovered.
inline constexpr std::size_t kStateAt = 4;
inline constexpr std::size_t kAppearanceAt = 8;      // the 496-byte appearance request, op 2
inline constexpr std::size_t kBorderColorAt = 504;   // the paint settings' border colour
inline constexpr std::size_t kFocusRingColorAt = 520;
inline constexpr std::size_t kValueAt = 536;  // f32 the item's value
}  // namespace payload_color_wire

// Op 301: a control command program of up to 16 (capability, operand, value) steps.
namespace command_wire {
inline constexpr std::size_t kRequestSize = 32, kAnswerSize = 200;
inline constexpr std::size_t kOpAt = 0, kCapabilityAt = 2, kStateAt = 4;  // u32, twenty flags
inline constexpr std::size_t kWidthAt = 8, kRectAt = 12, kScalarAt = 28;  // f32, 4 x f32, f32
inline constexpr std::size_t kCountAt = 4, kStepsAt = 8, kStepSize = 12;
inline constexpr std::uint32_t kMaxSteps = 16, kMaxCapability = 14, kMaxOperand = 16;
// The programs the recipes ask: 0 buttons (kinds 31, 32, 50), 5 search and combo inputs (37, 38).
inline constexpr std::uint8_t kButtonProgram = 0, kInputProgram = 5;
// State bits of the request. The button's width is its measured label width, the input's the
// inset of its icons; the rectangle is the frame and the scalar the font size.
inline constexpr std::uint32_t kFocused = 1u << 0, kHovered = 1u << 1, kPressed = 1u << 2, kDisabled = 1u << 3,
                               kSelected = 1u << 4, kHasIcon = 1u << 5, kHasText = 1u << 6,
                               kHasPlaceholder = 1u << 7, kSelectionPresent = 1u << 8, kSelectionRange = 1u << 9,
                               kComposing = 1u << 10, kClipped = 1u << 11, kClearIcon = 1u << 12,
                               kSearchKind = 1u << 13, kComboKind = 1u << 14, kSmall = 1u << 15, kLarge = 1u << 16,
                               kGroupMember = 1u << 17, kAttachedGroups = 1u << 18, kHoverIgnored = 1u << 19;
// Step values: a button label beside its icon (0) or centred in the frame (1); an input icon,
// 2 the search icon, 6 the clear icon, other values the chevron; an input text, 2 the
// placeholder; selection and composition steps, limit x 256 + the further part.
inline constexpr std::uint32_t kLabelBesideIcon = 0, kLabelCentred = 1, kSearchIcon = 2, kClearIconValue = 6,
                               kPlaceholderText = 2;
// Payload colour variants: 0 fill, 1 border, 2 a button's content, 3 an input's icons, 4 an
// input's placeholder.
inline constexpr std::uint8_t kFillVariant = 0, kBorderVariant = 1, kContentVariant = 2, kIconVariant = 3,
                              kPlaceholderVariant = 4;
// Payload geometry of an input icon: rectangles in are the frame, (inset, font size, icon size
// extra, 0) and zeros; rectangle 1 out the icon square. Parts 3 the search icon, 1 the chevron.
inline constexpr std::uint8_t kSearchIconPart = 3, kChevronPart = 1;
}  // namespace command_wire

// The programs of the field, select, tooltip and row recipes, and what their state bits and
// steps mean beside the buttons' and inputs'.
namespace command_wire {
inline constexpr std::uint8_t kIconButtonProgram = 1, kSelectBoxProgram = 2, kTextInputProgram = 3,
                              kTooltipProgram = 6, kMenuItemProgram = 7, kListItemProgram = 8,
                              kGridChromeProgram = 9, kGridCellProgram = 10;
// A text input's program: a composition is present (empty or not).
inline constexpr std::uint32_t kCompositionPresent = 1u << 12;
// A menu item's icon step with this value draws the check mark.
inline constexpr std::uint32_t kCheckIcon = 5;
// Payload geometry: an icon button's icon square (rectangles in: the frame, (glyph size, 0, 0,
// 0)); a menu item's text rectangle past its icon (in: the text rectangle, (icon size, gap, 0,
// 0)).
inline constexpr std::uint8_t kIconButtonIconPart = 2, kMenuTextPart = 11;
}  // namespace command_wire

// Op 49: a leaf drawing program of up to six (capability, operand, value) steps.
namespace leaf_wire {
inline constexpr std::size_t kRequestSize = 40, kAnswerSize = 104;
inline constexpr std::size_t kOpAt = 0, kVersionAt = 2, kLeafKindAt = 3, kVariantAt = 4, kStateAt = 5;
inline constexpr std::size_t kFrameAt = 8, kValueAt = 24, kDrawingIdAt = 28;  // 4 x f32, f32, u64
inline constexpr std::size_t kCountAt = 4, kStepsAt = 8, kStepSize = 16;  // u32, u32, u64
inline constexpr std::uint32_t kMaxSteps = 6, kMaxCapability = 14, kMaxOperand = 9;
// Leaf kinds 1 to 6 are the avatar, badge, separator, divider, status bar and skeleton; the
// image's kind is ours and must meet none of them, or a program could not tell an image from a
// status bar.
inline constexpr std::uint8_t kImageKind = 10, kRowWashKind = 7, kRowKind = 8, kTableKind = 9;
// State bits: hovered, pressed, focused, disabled, selected, clip, replica.
inline constexpr std::uint8_t kHovered = 1, kPressed = 2, kFocused = 4, kDisabled = 8, kSelected = 16, kClip = 32;
}  // namespace leaf_wire

// Op 305: leaf geometry, and the row plan of a grid's table.
namespace leaf_geometry_wire {
inline constexpr std::size_t kRequestSize = 112, kAnswerSize = 80;
inline constexpr std::size_t kOpAt = 0, kVersionAt = 2, kKindAt = 3, kSignedZerosAt = 4, kNanAt = 5,
                             kVariantAt = 6, kSnappingAt = 7;  // bit 0 geometry, bit 1 text
inline constexpr std::size_t kRectAt = 8, kSecondAt = 24, kThirdAt = 40, kScaleAt = 56, kFlagAt = 76;
// Answer: u32 version 1, u32 presence 0 or 1, three rectangles, two f32, f32, u32 flag, u64 0.
inline constexpr std::size_t kPresenceAt = 4, kRectsAt = 8, kPairAt = 56, kScalarAt = 64, kAnswerFlagAt = 68,
                             kReservedAt = 72;
// Image geometry (asked with the fit mode as variant and the image flag as flag): rectangle 1
// the destination, pair[0] the fit mode (0 to 3), the flag the image flag.
// Row wash geometry: rectangle 1 the wash.
inline constexpr std::uint8_t kClipGeometry = 0, kRowLine = 7, kImageGeometry = 8, kRowWash = 9;
// Row plan: a 24-byte header (u16 305, u8 1, u8 1, u32 0, u32 node count, u32 0, u64 grid
// index) and a 16-byte entry per node (u64 kind in byte 0, hidden in bit 0 of byte 4; u64
// parent or all ones); answer u32 1, u32 row count, the rows' u32 indices, zeros.
inline constexpr std::size_t kPlanHeader = 24, kPlanEntry = 16, kPlanCountAt = 8, kPlanGridAt = 16;
}  // namespace leaf_geometry_wire

// The leaf programs of the status bar, badge and avatar, and the geometry their steps ask.
namespace leaf_wire {
inline constexpr std::uint8_t kAvatarKind = 1, kBadgeKind = 2, kStatusKind = 5;
static_assert(kImageKind > 6 && kImageKind != kRowWashKind && kImageKind != kRowKind && kImageKind != kTableKind,
              "every leaf kind names one recipe");
// The badge's program variants: 0 its steps, 1 its border (asked with the border width as the
// value), 2 its content (asked with the value 1 with an icon + 2 with text).
inline constexpr std::uint8_t kBadgeSteps = 0, kBadgeBorder = 1, kBadgeContent = 2;
// The avatar's program is asked with the value 1 with a picture + 2 with initials.
inline constexpr float kWithIcon = 1, kWithText = 2;
}  // namespace leaf_wire
namespace leaf_geometry_wire {
// Status bar: the background (rectangle in the normalised frame; rectangle 1 out, snapped by the
// recipe); the top rule (second in: surfaceBorderWidth, the border width override, its
// presence, 0; rectangle 1 out the rule); the text (second in the padding top, right, bottom,
// left, third in the body font size; out absent when the padding leaves no room, else rectangle
// 1 the origin x, baseline, available width and height, and the scalar the font size). Avatar:
// the initials (second in the control font size; rectangle 1 out the text rectangle, the scalar
// its font size).
inline constexpr std::uint8_t kStatusBackground = 20, kStatusRule = 21, kStatusText = 22, kAvatarInitials = 23;
}  // namespace leaf_geometry_wire

// A packet too large for the stack, taken from the page allocator (zero-filled) and released
// when it goes out of scope; null bytes when the allocator refused.
class PagePacket {
 public:
  explicit PagePacket(std::size_t size) noexcept;
  ~PagePacket();
  PagePacket(const PagePacket&) = delete;
  PagePacket& operator=(const PagePacket&) = delete;
  [[nodiscard]] std::uint8_t* bytes() const noexcept { return bytes_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
};

struct ControlStep {
  std::uint32_t capability, operand;
  std::uint64_t value;  // leaf steps carry 64 bits, command steps 32
};

struct ControlProgram {
  ControlStep steps[command_wire::kMaxSteps];
  std::uint32_t count;
};

struct LeafGeometry {
  RenderRect rects[3];
  float pair[2];
  float scalar;
  bool present;
  bool flag;
};

// The identity of a command: op 47 through the paint settings' control extension hook.
[[nodiscard]] std::uint64_t controlPartIdentity(const PaintContext& context, std::uint64_t drawingId,
                                                std::uint64_t part) noexcept;
// op 303 through hook (which must be set).
[[nodiscard]] std::uint64_t hookedPrimitiveIdentity(ExtensionHook hook, std::uint64_t a, std::uint64_t b,
                                                    std::uint64_t c) noexcept;

// Op 301: the checked program for the capability and state.
[[nodiscard]] ControlProgram controlCommandProgram(const PaintContext& context, std::uint8_t capability,
                                                   std::uint32_t state, float width, RenderRect rect,
                                                   float scalar) noexcept;
// Op 302: the three rectangles.
void controlPayloadGeometry(const PaintContext& context, std::uint8_t part, const RenderRect in[3],
                            RenderRect out[3]) noexcept;
// Op 46: one colour.
[[nodiscard]] RenderColor controlPayloadColor(const PaintContext& context, const PaintItem& item,
                                              std::uint8_t capability, std::uint8_t variant) noexcept;
// The same with the family the appearance request carries (a text field's own family).
[[nodiscard]] RenderColor controlPayloadColor(const PaintContext& context, const PaintItem& item,
                                              std::uint8_t capability, std::uint8_t variant,
                                              const AppearanceFamily& family) noexcept;

// Op 49 through the paint settings' control extension hook; state is the leaf_wire bits.
[[nodiscard]] ControlProgram runLeafDrawingProgram(const PaintContext& context, std::uint8_t leafKind,
                                                   std::uint8_t variant, const PaintItem& item, std::uint8_t state,
                                                   float value) noexcept;
// Op 305.
[[nodiscard]] LeafGeometry queryLeafGeometry(const PaintContext& context, std::uint8_t kind, RenderRect rect,
                                             RenderRect second, RenderRect third, std::uint8_t variant,
                                             bool flag) noexcept;

// The vector icon through the owner's transform and paint answers (emitControlPrimitive's
// extension road). The owner must be set.
[[nodiscard]] PlatformError emitHookedPrimitive(DisplayListBuffer& list, std::uint64_t ownerIdentity,
                                                std::uint64_t partNumber, RenderRect rect, RenderColor currentColor,
                                                const VectorDrawing& drawing, ExtensionHook owner) noexcept;

// A grid's row lines as the leaf programs draw them (drawLeafRows' extension road).
[[nodiscard]] PlatformError drawHookedLeafRows(DisplayListBuffer& list, const WidgetNode* nodes, std::uint64_t count,
                                               std::uint64_t gridIndex, const PaintContext& context,
                                               const PaintItem& grid, bool clip) noexcept;

}  // namespace ui::paint
