/*
 * Writes surface metrics as JSON and forwards named events to the platform, after checking that
 * the detail is a single JSON value.
 */
#include "ui/bridge/window_events.h"

namespace ui::bridge {
namespace {

// The four floats are read in the order top, right, bottom, left, so {44, 0, 34, 0} gives top 44
// and bottom 34.
void putInsets(BridgeWriter& out, std::string_view key, const float (&insets)[4]) noexcept {
  out.put(key);
  out.put("{\"top\":");
  out.putFloat(insets[0]);
  out.put(",\"right\":");
  out.putFloat(insets[1]);
  out.put(",\"bottom\":");
  out.putFloat(insets[2]);
  out.put(",\"left\":");
  out.putFloat(insets[3]);
  out.put('}');
}

}  // namespace

PlatformError writeShellMetricsJson(BridgeWriter& out, const SurfaceRecord& m) noexcept {
  out.put("{\"width\":");
  out.putFloat(m.width);
  out.put(",\"height\":");
  out.putFloat(m.height);
  out.put(",\"scale\":");
  out.putFloat(m.scaleFactor);
  putInsets(out, ",\"safeAreaInsets\":", m.safeAreaInsets);
  putInsets(out, ",\"keyboardInsets\":", m.keyboardInsets);
  out.put('}');
  return out.failed ? PlatformError::WriteFailed : PlatformError::Success;
}

bool isWindowEventDetail(std::string_view detail) noexcept {
  std::size_t at = 0;
  if (!skipJsonValue(detail, &at)) return false;
  // at now stands just past the value, so "{} x" is refused at the x, while "{}" leaves nothing to
  // look at and passes.
  for (; at < detail.size(); ++at) {
    const char c = detail[at];
    if (c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r' && c != ' ') return false;
  }
  return true;
}

PlatformError emitWindowEvent(RuntimeState& state, std::uint64_t windowId, std::string_view name,
                              std::string_view detail) noexcept {
  // Checked before the platform slot, so a malformed detail is reported as such even where events
  // are unsupported.
  if (!isWindowEventDetail(detail)) return PlatformError::InvalidJsonEventDetail;
  const PlatformInterface& platform = state.options.platform;
  if (platform.slots.emitViewEvent == nullptr) return PlatformError::UnsupportedService;
  return platform.slots.emitViewEvent(platform.slots.servicesContext, windowId, Text(name), Text(detail));
}

}  // namespace ui::bridge
