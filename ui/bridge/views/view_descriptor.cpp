/*
 * Turns the JSON payload of a view create or update command into plain records, stopping at the
 * first key that is refused. Two constant tables hold the texts for view kinds and GPU settings;
 * without a hook they are searched directly, with one the hook names the texts instead. Both
 * readers take the label first and check the window before the frame and layer, so that order
 * decides which error a payload with several faults gets. The returned texts are views, so the
 * payload and the scratch must outlive the result.
 */
#include "ui/bridge/views/view_descriptor.h"

#include <array>

#include "ui/bridge/bridge_descriptor.h"

namespace ui::bridge {
namespace {

struct KindName {
  std::string_view text;
  std::uint8_t kind;
};

// The size must equal the number of rows: a spare element would hold an empty text and kind 0, and
// an empty "kind" would then match webview. The 26 texts cover 19 kinds because seven kinds have
// two spellings with the same number.
constexpr std::array<KindName, 26> kKindNames{{
    {"webview", 0},          {"toolbar", 1},         {"titlebar_accessory", 2}, {"titlebarAccessory", 2},
    {"sidebar", 3},          {"statusbar", 4},       {"split", 5},              {"stack", 6},
    {"button", 7},           {"icon_button", 8},     {"iconButton", 8},         {"list_item", 9},
    {"listItem", 9},         {"checkbox", 10},       {"toggle", 11},            {"segmented_control", 12},
    {"segmentedControl", 12}, {"text_field", 13},    {"textField", 13},         {"search_field", 14},
    {"searchField", 14},     {"label", 15},          {"spacer", 16},            {"gpu_surface", 17},
    {"gpuSurface", 17},      {"progress_indicator", 18},
}};

// One GPU setting: its two key spellings and its texts, where a text's position is the stored
// value. Only the first textCount texts count; the rest are padding.
struct GpuSetting {
  std::string_view key, secondKey;
  std::array<std::string_view, 4> texts;
  std::uint8_t textCount;
};

// The row order is shared with the fields arrays below, with the hook selectors (2 plus the row)
// and with the setting numbers given to gpuSettingText, so a row can't be moved alone.
constexpr std::array<GpuSetting, 5> kGpuSettings{{
    {"gpuBackend", "gpu_backend", {"none", "metal", "direct2d", "software"}, 4},
    {"gpuPixelFormat", "gpu_pixel_format", {"none", "bgra8_unorm", "", ""}, 2},
    {"gpuPresentMode", "gpu_present_mode", {"none", "timer", "", ""}, 2},
    {"gpuAlphaMode", "gpu_alpha_mode", {"none", "opaque", "premultiplied", ""}, 3},
    {"gpuColorSpace", "gpu_color_space", {"none", "srgb", "display_p3", ""}, 3},
}};

// The first key, and the second only when the first is absent.
std::optional<std::string_view> eitherText(std::string_view payload, std::string_view first, std::string_view second,
                                           JsonScratch& scratch) noexcept {
  if (auto v = readJsonStringField(payload, first, scratch)) return v;
  return readJsonStringField(payload, second, scratch);
}

// The GPU choices through the descriptor hook: each present text is named by an enumeration
// (selectors 2 to 6), then the choices so far go in a GPU descriptor request (kind 1: u8 the
// setting just read at 3, from 16 five u32 ordinals, all bits set for an absent setting), whose
// status decides; a status other than 0, 5 or 8 ends the process with "invalid compiled GPU
// descriptor".
PlatformError readGpuSettingsByHook(ExtensionHook hook, std::string_view payload, JsonScratch& scratch,
                                    GpuSurfaceOptions& gpu) noexcept {
  // Same order as the rows of kGpuSettings, since one index serves both.
  std::uint8_t* fields[5] = {&gpu.backend, &gpu.pixelFormat, &gpu.presentMode, &gpu.alphaMode, &gpu.colorSpace};
  std::uint32_t ordinals[5] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  for (std::size_t i = 0; i < kGpuSettings.size(); ++i) {
    const GpuSetting& s = kGpuSettings[i];
    // An absent setting sends no request and keeps the value gpu came in with.
    auto text = eitherText(payload, s.key, s.secondKey, scratch);
    if (!text) continue;
    const auto value =
        askDescriptorEnumeration(hook, static_cast<std::uint8_t>(2 + i), *text, s.textCount);
    // Shifted by one to leave 0 for a text the enumeration doesn't name: value 1 is sent as 2 but
    // stored below as 1.
    ordinals[i] = value ? *value + 1 : 0;
    // Asked once per present setting, with the earlier ordinals still filled in. Backend and alpha
    // mode alone make two requests, the second carrying positions 0 and 3.
    const std::uint32_t status = askGpuDescriptor(hook, static_cast<std::uint8_t>(i), ordinals);
    if (status != 0) return status == 8 ? PlatformError::UnsupportedViewKind : PlatformError::InvalidViewOptions;
    // Stored only after the status is accepted; settings from earlier rounds stay written even
    // when a later one is refused.
    if (value) *fields[i] = static_cast<std::uint8_t>(*value);
  }
  auto vsync = readJsonBoolField(payload, "gpuVsync");
  // Tests presence, not the value: a first spelling of false is kept and the second isn't read.
  if (!vsync) vsync = readJsonBoolField(payload, "gpu_vsync");
  if (vsync) gpu.vsync = *vsync ? 1 : 0;
  return PlatformError::Success;
}

PlatformError readGpuSettings(std::string_view payload, JsonScratch& scratch, GpuSurfaceOptions& gpu,
                              ExtensionHook hook) noexcept {
  if (hook != nullptr) return readGpuSettingsByHook(hook, payload, scratch, gpu);
  std::uint8_t* fields[5] = {&gpu.backend, &gpu.pixelFormat, &gpu.presentMode, &gpu.alphaMode, &gpu.colorSpace};
  for (std::size_t i = 0; i < kGpuSettings.size(); ++i) {
    const GpuSetting& s = kGpuSettings[i];
    auto text = eitherText(payload, s.key, s.secondKey, scratch);
    if (!text) continue;
    bool matched = false;
    for (std::uint8_t v = 0; v < s.textCount; ++v) {
      // Bounded by textCount so that an empty text can't match the padding: for gpuPixelFormat
      // only positions 0 and 1 are compared.
      if (s.texts[v] == *text) {
        *fields[i] = v;
        matched = true;
        break;
      }
    }
    // The comparison is exact, so "metal" gives 1 while "Metal" ends here.
    if (!matched) return PlatformError::UnsupportedViewKind;
  }
  auto vsync = readJsonBoolField(payload, "gpuVsync");
  if (!vsync) vsync = readJsonBoolField(payload, "gpu_vsync");
  if (vsync) gpu.vsync = *vsync ? 1 : 0;
  return PlatformError::Success;
}

// The second spelling is read only when the first is absent (an empty first one is present).
std::optional<std::string_view> accessibilityLabelOf(std::string_view payload, JsonScratch& scratch) noexcept {
  return eitherText(payload, "accessibilityLabel", "accessibility_label", scratch);
}

}  // namespace

std::optional<std::uint8_t> parseViewKind(std::string_view text) noexcept {
  for (const KindName& k : kKindNames)
    if (k.text == text) return k.kind;
  return std::nullopt;
}

std::string_view gpuSettingText(std::size_t setting, std::uint8_t value) noexcept {
  // The second test also covers padding: value 2 of setting 1 gives "none", not the empty third
  // slot.
  if (setting >= kGpuSettings.size() || value >= kGpuSettings[setting].textCount) return "none";
  return kGpuSettings[setting].texts[value];
}

std::expected<ViewDescriptor, PlatformError> readViewDescriptor(std::string_view payload, std::uint64_t callingWindow,
                                                                JsonScratch& scratch, ExtensionHook hook) noexcept {
  ViewDescriptor d;
  auto label = readJsonStringField(payload, "label", scratch);
  if (!label) return std::unexpected(PlatformError::InvalidViewOptions);
  d.label = *label;
  auto kindText = readJsonStringField(payload, "kind", scratch);
  if (!kindText) return std::unexpected(PlatformError::InvalidViewOptions);
  std::optional<std::uint8_t> kind;
  if (hook != nullptr) {
    // Ordinal n names the kind n - 1 (webview 0 to progress_indicator 18).
    if (auto value = askDescriptorEnumeration(hook, 0, *kindText, 19)) kind = static_cast<std::uint8_t>(*value);
  } else {
    kind = parseViewKind(*kindText);
  }
  if (!kind) return std::unexpected(PlatformError::UnsupportedViewKind);
  d.kind = *kind;
  auto windowId = checkViewWindowId(hook, payload, callingWindow);
  if (!windowId) return std::unexpected(windowId.error());
  // The result of the check serves only for its error; the id stored is the caller's.
  d.windowId = callingWindow;
  d.role = readJsonStringField(payload, "role", scratch).value_or("");
  d.accessibilityLabel = accessibilityLabelOf(payload, scratch).value_or("");
  d.text = readJsonStringField(payload, "text", scratch).value_or("");
  d.command = readJsonStringField(payload, "command", scratch).value_or("");
  // Kept optional, unlike the other texts, so that no parent stays distinct from an empty parent
  // name.
  d.parent = readJsonStringField(payload, "parent", scratch);
  d.url = readJsonStringField(payload, "url", scratch).value_or("");
  // The flag makes the frame required. For other kinds a missing frame comes back as an empty
  // optional and becomes a default Rect, while a malformed one is still an error.
  auto frame = readViewFrame(hook, payload, d.kind == static_cast<std::uint8_t>(ViewKind::webview));
  if (!frame) return std::unexpected(frame.error());
  d.frame = frame->value_or(Rect{});
  auto layer = readViewLayer(hook, payload);
  if (!layer) return std::unexpected(layer.error());
  d.layer = layer->value_or(0);
  d.visible = readJsonBoolField(payload, "visible").value_or(true);
  d.enabled = readJsonBoolField(payload, "enabled").value_or(true);
  d.transparent = readJsonBoolField(payload, "transparent").value_or(false);
  d.bridge = readJsonBoolField(payload, "bridge").value_or(false);
  // Runs for every kind, so an unknown GPU text refuses a button as well.
  if (PlatformError e = readGpuSettings(payload, scratch, d.gpu, hook); failed(e)) return std::unexpected(e);
  return d;
}

std::expected<LabeledViewUpdate, PlatformError> readViewUpdate(std::string_view payload, std::uint64_t callingWindow,
                                                               ViewUpdateCommand command, JsonScratch& scratch,
                                                               ExtensionHook hook) noexcept {
  LabeledViewUpdate out;
  auto label = readJsonStringField(payload, "label", scratch);
  if (!label) return std::unexpected(PlatformError::InvalidViewOptions);
  out.label = *label;
  ViewUpdate& u = out.update;
  if (command == ViewUpdateCommand::setVisible) {
    // The value is read before the window id here.
    u.visible = readJsonBoolField(payload, "visible");
    // Returned ahead of any window error: a payload lacking the boolean and naming a wrong window
    // reports InvalidViewOptions.
    if (!u.visible) return std::unexpected(PlatformError::InvalidViewOptions);
  }
  auto windowId = checkViewWindowId(hook, payload, callingWindow);
  if (!windowId) return std::unexpected(windowId.error());
  if (command == ViewUpdateCommand::setVisible) return out;
  auto frame = readViewFrame(hook, payload, command == ViewUpdateCommand::setFrame);
  if (!frame) return std::unexpected(frame.error());
  // Copies the inner optional as it is, so an update without a frame leaves it empty, meaning
  // unchanged.
  u.frame = *frame;
  if (command == ViewUpdateCommand::setFrame) return out;
  auto layer = readViewLayer(hook, payload);
  if (!layer) return std::unexpected(layer.error());
  u.layer = *layer;
  // A token that isn't a boolean is passed over here as unchanged, whereas setVisible refuses it.
  u.visible = readJsonBoolField(payload, "visible");
  u.enabled = readJsonBoolField(payload, "enabled");
  // No defaults from here on: an empty string is a new value to apply, an absent key is not.
  u.role = readJsonStringField(payload, "role", scratch);
  u.accessibilityLabel = accessibilityLabelOf(payload, scratch);
  u.text = readJsonStringField(payload, "text", scratch);
  u.command = readJsonStringField(payload, "command", scratch);
  u.url = readJsonStringField(payload, "url", scratch);
  return out;
}

}  // namespace ui::bridge
