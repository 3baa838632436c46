#include "ui/paint/appearance_hooks.h"

#include <cstring>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {

namespace {

namespace w = appearance_wire;

void putColor(std::uint8_t* at, float r, float g, float b, float a) noexcept {
  putF(at, r);
  putF(at + 4, g);
  putF(at + 8, b);
  putF(at + 12, a);
}
void putColor(std::uint8_t* at, const PaintColor& c) noexcept { putColor(at, c.r, c.g, c.b, c.a); }

std::uint8_t stateBits(const PaintItem& item) noexcept {
  std::uint8_t s = 0;
  if (item.disabled) s |= w::kStateDisabled;
  if (item.pressed) s |= w::kStatePressed;
  if (item.selected) s |= w::kStateSelected;
  if (item.hovered) s |= w::kStateHovered;
  if (item.hoverIgnored) s |= w::kStateHoverIgnored;
  if (item.focused) s |= w::kStateFocused;
  return s;
}

std::uint8_t groupBits(const PaintItem& item, const PaintContext& context) noexcept {
  std::uint8_t g = static_cast<std::uint8_t>((item.groupPosition & 3u) << w::kGroupPositionShift);
  if ((item.groupPosition & 3u) != 0) g |= w::kGroupMember;
  if ((context.attachedGroups & 1u) != 0) g |= w::kGroupAttached;
  if (context.disabledBorderColor.present != 0) g |= w::kGroupDisabledBorder;
  return g;
}

RenderColor answerColor(CompiledAnswerView a) noexcept { return {a.f32(0), a.f32(4), a.f32(8), a.f32(12)}; }

}  // namespace

void writeAppearanceRecord(std::uint8_t* at, const AppearanceFamily& f) noexcept {
  std::memset(at, 0, w::kRecordSize);
  std::uint32_t mask = 0;
  for (int i = 0; i < 9; ++i) {
    const OptionalColor& c = f.colors[i];
    if (c.present == 0) continue;
    mask |= 1u << i;
    putColor(at + 4 + 16 * i, c.r, c.g, c.b, c.a);
  }
  for (int i = 0; i < 2; ++i) {
    if (f.scalars[i].present == 0) continue;
    mask |= 1u << (9 + i);
    putF(at + 148 + 4 * i, f.scalars[i].value);
  }
  put32(at, mask);
}

AppearanceFamily readAppearanceRecord(const std::uint8_t* at) noexcept {
  AppearanceFamily f{};
  const std::uint32_t mask = get32(at);
  for (int i = 0; i < 9; ++i)
    if ((mask & (1u << i)) != 0) {
      const std::uint8_t* c = at + 4 + 16 * i;
      f.colors[i] = {getF(c), getF(c + 4), getF(c + 8), getF(c + 12), 1};
    }
  for (int i = 0; i < 2; ++i)
    if ((mask & (1u << (9 + i))) != 0) f.scalars[i] = {getF(at + 148 + 4 * i), 1};
  return f;
}

void fillAppearanceRequest(std::uint8_t* r, const PaintItem& item, const PaintContext& c, std::uint8_t op,
                           const AppearanceFamily& family, RenderColor defaultColor, float defaultScalar) noexcept {
  std::memset(r, 0, w::kRequestSize);
  r[w::kTagAt] = w::kTag;
  r[w::kOpAt] = op;
  r[w::kKindAt] = static_cast<std::uint8_t>(item.kind & 0x3Fu);
  r[w::kToneAt] = static_cast<std::uint8_t>(item.tone & 7u);
  r[w::kSizeClassAt] = static_cast<std::uint8_t>(item.sizeClass & 7u);
  r[w::kStateAt] = stateBits(item);
  r[w::kGroupAt] = groupBits(item, c);
  // The family in the record form without its leading mask word, which sits at +8.
  std::uint8_t record[w::kRecordSize];
  writeAppearanceRecord(record, family);
  std::memcpy(r + w::kFamilyMaskAt, record, w::kRecordSize);
  std::uint32_t overrides = 0;
  for (int i = 0; i < 6; ++i) {
    const OptionalColor& o = item.overrides[i];
    if (o.present == 0) continue;
    overrides |= 1u << i;
    putColor(r + w::kOverrideColorsAt + 16 * i, o.r, o.g, o.b, o.a);
  }
  if (item.cornerRadius.present != 0) {
    overrides |= 1u << 6;
    putF(r + w::kOverrideRadiusAt, item.cornerRadius.value);
  }
  if (item.borderWidth.present != 0) {
    overrides |= 1u << 7;
    putF(r + w::kOverrideBorderWidthAt, item.borderWidth.value);
  }
  put32(r + w::kOverrideMaskAt, overrides);
  const PaintColor* theme[w::kThemeColorCount] = {&c.surfaceColor,     &c.controlColor, &c.controlHoverColor,
                                                  &c.controlActiveColor, &c.foregroundColor, &c.borderColor,
                                                  &c.primaryColor,     &c.primaryContentColor, &c.tintColor};
  for (int i = 0; i < w::kThemeColorCount; ++i) putColor(r + w::kThemeColorsAt + 16 * i, *theme[i]);
  const float values[w::kThemeValueCount] = {c.disabledOpacity,  c.hoverAlphaFactor, c.pressAlphaFactor,
                                             c.secondaryHoverAlphaFactor, c.tintAlpha, c.tintHoverAlpha,
                                             c.tintPressAlpha,   c.defaultBorderWidth, c.cornerRadius,
                                             c.smallCornerRadius};
  for (int i = 0; i < w::kThemeValueCount; ++i) putF(r + w::kThemeValuesAt + 4 * i, values[i]);
  if (c.disabledBorderColor.present != 0) {
    const OptionalColor& d = c.disabledBorderColor;
    putColor(r + w::kDisabledBorderAt, d.r, d.g, d.b, d.a);
  }
  putColor(r + w::kDefaultColorAt, defaultColor.r, defaultColor.g, defaultColor.b, defaultColor.a);
  putF(r + w::kDefaultScalarAt, defaultScalar);
}

RenderColor askAppearanceColor(const PaintItem& item, const PaintContext& context, std::uint8_t op,
                               const AppearanceFamily& family, RenderColor defaultColor) noexcept {
  std::uint8_t request[w::kRequestSize];
  fillAppearanceRequest(request, item, context, op, family, defaultColor, 0);
  std::uint8_t answer[w::kColorAnswer];
  const std::size_t n = callCompiledHook(appearanceHookOf(item), request, sizeof request, answer,
                                         exactAnswer("invalid compiled appearance color"));
  return answerColor({answer, n});
}

float askAppearanceScalar(const PaintItem& item, const PaintContext& context, std::uint8_t op,
                          const AppearanceFamily& family, float defaultScalar) noexcept {
  std::uint8_t request[w::kRequestSize];
  fillAppearanceRequest(request, item, context, op, family, {0, 0, 0, 1}, defaultScalar);
  std::uint8_t answer[w::kScalarAnswer];
  const std::size_t n = callCompiledHook(appearanceHookOf(item), request, sizeof request, answer,
                                         exactAnswer("invalid compiled appearance scalar"));
  return CompiledAnswerView{answer, n}.f32(0);
}

bool askAppearanceGroup(const PaintItem& item, const PaintContext& context) noexcept {
  std::uint8_t request[w::kRequestSize];
  fillAppearanceRequest(request, item, context, kAppearanceGroup, AppearanceFamily{}, {0, 0, 0, 0}, 0);
  std::uint8_t answer[w::kGroupAnswer];
  callCompiledHook(appearanceHookOf(item), request, sizeof request, answer,
                   exactAnswer("invalid compiled appearance group"), [](CompiledAnswerView a) -> std::string_view {
                     return a.u8(0) <= 1 ? "" : "invalid compiled appearance group";
                   });
  return answer[0] == 1;
}

const AppearanceFamily* appearanceTableEntry(const PaintContext& c, std::uint8_t index) noexcept {
  static constexpr AppearanceFamily kEmpty{};
  if (index == w::kEmptyFamily) return &kEmpty;
  if (index >= w::kFamilyCount) return nullptr;
  if (index < w::kFamilyGroup) return &c.toneFamilies[index];
  if (index >= w::kFamilyControls && index < w::kFamilyLeaves) return &c.controlFamilies[index - w::kFamilyControls];
  if (index >= w::kFamilyLeaves && index < w::kFamilySurfaces) return &c.leafFamilies[index - w::kFamilyLeaves];
  if (index >= w::kFamilySurfaces && index < w::kFamilyPanel) return &c.surfaceFamilies[index - w::kFamilySurfaces];
  switch (index) {
    case w::kFamilyGroup: return &c.groupFamily;
    case w::kFamilyOverlay: return &c.overlayFamily;
    case w::kFamilyTextInput: return &c.textInputFamily;
    case w::kFamilyTextInputOverlay: return &c.textInputOverlayFamily;
    case w::kFamilyTextArea: return &c.textAreaFamily;
    case w::kFamilySearchInput: return &c.searchInputFamily;
    case w::kFamilyComboInputOverlay: return &c.comboInputOverlayFamily;
    case w::kFamilyList: return &c.listFamily;
    case w::kFamilyMenuItemOverlay: return &c.menuItemOverlayFamily;
    case w::kFamilyGridCellOverlay: return &c.gridCellOverlayFamily;
    case w::kFamilySelectOverlay: return &c.selectOverlayFamily;
    case w::kFamilyPanel: return &c.panelFamily;
    case w::kFamilyOverlayBase: return &c.overlayBaseFamily;
    case w::kFamilyMenu: return &c.menuFamily;
    case w::kFamilySubmenu: return &c.submenuFamily;
    case w::kFamilyTooltip: return &c.tooltipFamily;
    default: return &c.groupContainerFamily;
  }
}

AppearanceFamily resolveAppearance(const PaintItem& item, const PaintContext& context, std::uint8_t selector) noexcept {
  const ExtensionHook hook = appearanceHookOf(item);
  std::uint8_t request[w::kFamilyRequestSize] = {w::kTag,
                                                 selector,
                                                 static_cast<std::uint8_t>(item.kind & 0x3Fu),
                                                 static_cast<std::uint8_t>(item.tone & 7u),
                                                 static_cast<std::uint8_t>(item.sizeClass & 7u),
                                                 stateBits(item),
                                                 groupBits(item, context),
                                                 0};
  std::uint8_t answer[w::kFamilyAnswerSize];
  callCompiledHook(hook, request, sizeof request, answer, exactAnswer("invalid compiled appearance family"),
                   [](CompiledAnswerView a) -> std::string_view {
                     const bool ok = a.u8(2) <= 1 && a.u8(3) == 0 && !(a.u8(2) == 1 && a.u8(1) == w::kEmptyFamily);
                     return ok ? "" : "invalid compiled appearance family";
                   });
  const AppearanceFamily* family = appearanceTableEntry(context, answer[0]);
  requireCompiled(family != nullptr, "invalid compiled appearance table");
  if (answer[2] == 0) return *family;
  const AppearanceFamily* fallback = appearanceTableEntry(context, answer[1]);
  requireCompiled(fallback != nullptr, "invalid compiled appearance table");
  std::uint8_t merge[w::kFallbackRequestSize] = {};
  std::memcpy(merge, request, w::kFamilyRequestSize);
  merge[1] = 1;
  // The widget bytes take the query header's places (kind at 3 to group at 7).
  merge[2] = 0;
  merge[w::kKindAt] = request[w::kFamilyKindAt];
  merge[w::kToneAt] = request[w::kFamilyToneAt];
  merge[w::kSizeClassAt] = request[w::kFamilySizeClassAt];
  merge[w::kStateAt] = request[w::kFamilyStateAt];
  merge[w::kGroupAt] = request[w::kFamilyGroupAt];
  writeAppearanceRecord(merge + w::kFallbackFamilyAt, *family);
  writeAppearanceRecord(merge + w::kFallbackBaseAt, *fallback);
  std::uint8_t merged[w::kFallbackAnswerSize];
  callCompiledHook(hook, merge, sizeof merge, merged, exactAnswer("invalid compiled appearance fallback"),
                   [](CompiledAnswerView a) -> std::string_view {
                     return a.u32(0) <= w::kRecordMaskLimit ? "" : "invalid compiled visual presence";
                   });
  return readAppearanceRecord(merged);
}

}  // namespace ui::paint
