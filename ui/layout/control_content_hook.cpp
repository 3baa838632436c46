/*
 * Sends one control geometry query to an owner hook and turns its checked 80-byte answer into a
 * ControlContentAnswer. For text fields, fillTextFieldQuery builds the request first;
 * resolveControlContent then calls the owner and validates the answer against
 * controlContentPresence before anything is copied out. No state is kept between queries.
 */
#include "ui/layout/control_content_hook.h"

#include <cstring>
#include <string_view>

#include "ui/layout/layout_records.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::layout {
namespace {

namespace cc = control_content;

// The field each presence bit stands for: [from, to).
constexpr std::size_t kFieldFrom[6] = {8, 24, 40, 56, 64, 68};
// Entry i closes the range opened by kFieldFrom[i]: bits 0 to 2 are the 16-byte groups, bit 3 the
// u64, bits 4 and 5 the two words.
constexpr std::size_t kFieldTo[6] = {24, 40, 56, 64, 68, 72};

}  // namespace

// The result is a mask over those six bits. For example 21 = 1 + 4 + 16 means the first and third
// groups and the first word, and 48 means both words. Kinds not listed must carry exactly the
// first group, so a new kind with another shape needs its own case.
int controlContentPresence(std::uint8_t kind, std::uint8_t flagByte) noexcept {
  switch (kind) {
    case 1: case 2: case 3: case 6: case 14: case 24: return 8;
    case 4: case 15: case 28: case 32: case 40: return 48;
    case 7: case 18: return 16;
    case 10: case 34: return 21;
    // Bit 3 of the flag byte adds the second group: 8 gives 3, 0 gives 1.
    case 11: return (flagByte & 8u) != 0 ? 3 : 1;
    case 9: case 26: case 30: return 4;
    case 36: case 38: return -1;
    default: return 1;
  }
}

ControlContentAnswer resolveControlContent(const std::uint8_t* q, ExtensionHook owner) noexcept {
  if (owner == nullptr) frameworkPanic("missing control content owner");
  const std::uint8_t kind = q[cc::kKindAt];
  alignas(8) std::uint8_t a[cc::kResult];
  // The callback returns an empty text to accept the answer; any other text is the message the
  // process ends with.
  callCompiledHook(owner, q, cc::kRequest, a, exactAnswer("invalid compiled control content result"),
                   [&](CompiledAnswerView v) -> std::string_view {
                     const std::uint32_t presence = v.u32(cc::kPresenceAt), wrap = v.u32(cc::kWrapAt);
                     // Six fields exist, so a presence of 64 or more names a bit without a field.
                     // A wrap of 1 is accepted for the line layout query alone.
                     if (v.u32(cc::kVersionAt) != 1 || presence >= 64 || wrap > 1 ||
                         (wrap == 1 && kind != cc::kLineLayout) || v.u32(cc::kZeroAt) != 0) {
                       return "invalid compiled control content result";
                     }
                     const int expected = controlContentPresence(kind, q[cc::kFlagByteAt]);
                     if (expected >= 0 && presence != static_cast<std::uint32_t>(expected)) {
                       return "invalid compiled control content presence";
                     }
                     for (int bit = 0; bit < 6; ++bit) {
                       // An absent field must be zero. With kind 18 the presence is 16, so just
                       // bytes 64 to 67 may be non-zero among the fields; kind 38 is exempt for
                       // its three groups.
                       if ((presence & (1u << bit)) != 0 || (kind == 38 && bit < 3)) continue;
                       if (!v.zero(kFieldFrom[bit], kFieldTo[bit])) return "invalid compiled absent control content";
                     }
                     return "";
                   });
  // The presence mask is not passed on. Absent fields arrive as zero, except that kind 38 may fill
  // groups without setting their bits.
  ControlContentAnswer out{};
  std::memcpy(out.groups, a + cc::kGroupAt, sizeof out.groups);
  std::memcpy(&out.wide, a + cc::kWideAt, 8);
  out.first = get32(a + cc::kFirstWordAt);
  out.second = get32(a + cc::kSecondWordAt);
  out.wrap = get32(a + cc::kWrapAt);
  return out;
}

void fillTextFieldQuery(std::uint8_t* q, std::uint8_t kind, const WidgetNode& w, const LayoutContext& c, float fontSize,
                        float leadingInset) noexcept {
  // This erases the whole request, so a caller adds the trailing inset, vertical inset or line
  // height after this call; they stay zero otherwise.
  std::memset(q, 0, cc::kRequest);
  put16(q, cc::kOperation);
  q[cc::kKindAt] = kind;
  q[cc::kThreeAt] = 3;
  const float frame[4] = {w.frame.x, w.frame.y, w.frame.width, w.frame.height};
  std::memcpy(q + cc::kFrameAt, frame, sizeof frame);
  putF(q + cc::kLeadingAt, leadingInset);
  putF(q + cc::kFontSizeAt, fontSize);
  putF(q + cc::kPixelScaleAt, c.pixelScale);
  q[cc::kPixelSnapAt] = static_cast<std::uint8_t>(c.pixelSnap & 1u);
  // The masks keep each value within its wire width: kind 0 to 63, size class 0 to 7, density 0 to
  // 3.
  q[cc::kWidgetKindAt] = static_cast<std::uint8_t>(w.kind & 0x3Fu);
  q[cc::kSizeClassAt] = static_cast<std::uint8_t>(w.sizeClass & 7u);
  q[cc::kDensityAt] = static_cast<std::uint8_t>(c.density & 3u);
  putF(q + cc::kSpaceSmAt, c.spaceSm);
  putF(q + cc::kSpaceMdAt, c.spaceMd);
  put32(q + cc::kFloatMaskAt, floatSemanticsMask());
  // A monospace field with text and nothing else set gives 1 + 4 = 5.
  std::uint32_t flags = 0;
  if ((w.monospace & 1u) != 0) flags |= cc::kFieldMonospace;
  if ((w.noWrap & 1u) != 0) flags |= cc::kFieldNoWrap;
  if (w.labelLength != 0) flags |= cc::kFieldHasText;
  if ((w.disabled & 1u) != 0) flags |= cc::kFieldDisabled;
  put32(q + cc::kFieldFlagsAt, flags);
}

}  // namespace ui::layout
