// "durezi-zad.window.": create, list, focus and close the application's windows through the
// window shell; every command answers the window's JSON.
#include <charconv>

#include "ui/bridge/bridge_descriptor.h"
#include "ui/bridge/bridge_router.h"
#include "ui/runtime/float_text.h"

namespace ui::bridge {
namespace {

// A number must be used up to its last character. In 1e3 the fixed format stops at the e, so the
// pointer check fails and nothing is returned. Callers cannot tell this from a missing field, and
// window creation then takes its default.
std::optional<float> numberField(std::string_view payload, std::string_view name) noexcept {
  auto raw = readJsonNumberToken(payload, name);
  if (!raw) return std::nullopt;
  float value = 0;
  auto result = std::from_chars(raw->data(), raw->data() + raw->size(), value, std::chars_format::fixed);
  if (result.ec != std::errc() || result.ptr != raw->data() + raw->size()) return std::nullopt;
  return value;
}

// Takes both the underscore and the camel case spelling of a style. Unknown text gives no value,
// which creation reports as an error and does not replace by a default.
std::optional<std::uint8_t> titlebarStyle(std::string_view text) noexcept {
  if (text == "standard") return 0;
  if (text == "hidden_inset" || text == "hiddenInset") return 1;
  if (text == "hidden_inset_tall" || text == "hiddenInsetTall") return 2;
  if (text == "chromeless") return 3;
  return std::nullopt;
}

// The object is built in r.result and then wrapped into r.reply. The reset is needed because the
// result writer may still hold earlier text.
std::string_view answerWindow(BuiltinRequest& r, const WindowInfo& info) noexcept {
  r.result.reset();
  if (writeWindowInfoJson(info, r.result) != PlatformError::Success)
    return writeGroupError(r, PlatformError::WriteFailed);
  return writeBridgeResult(r.reply, r.request.id, r.result.text());
}

std::string_view createWindowCommand(BuiltinRequest& r) noexcept {
  const std::string_view payload = r.request.payload;
  WindowCreation options;
  options.label = readJsonStringField(payload, "label", r.scratch).value_or("window");
  options.title = readJsonStringField(payload, "title", r.scratch).value_or("");
  auto url = readJsonStringField(payload, "url", r.scratch);
  if (auto titlebar = readJsonStringField(payload, "titlebar", r.scratch)) {
    const ExtensionHook hook = r.router.runtime->hooks.bridgeDescriptor;
    // When the descriptor hook is set it decides alone; the built-in table is not tried after a
    // refusal.
    auto style = hook != nullptr ? askDescriptorEnumeration(hook, kTitlebarEnumeration, *titlebar, 4)
                                         .transform([](std::uint32_t v) { return static_cast<std::uint8_t>(v); })
                                 : titlebarStyle(*titlebar);
    if (!style) return writeGroupError(r, PlatformError::InvalidWindowOptions);
    options.titlebarStyle = *style;
  }
  auto x = numberField(payload, "x"), y = numberField(payload, "y");
  options.frame = Rect{x.value_or(0.0f), y.value_or(0.0f), numberField(payload, "width").value_or(720.0f),
                       numberField(payload, "height").value_or(480.0f)};
  // Mode 2 needs both coordinates to be absent. With {"x":10} the mode is 1 and the window goes to
  // 10,0. A coordinate that cannot be read counts as absent.
  options.frameMode = (!x && !y) ? 2 : 1;
  options.restoreState = readJsonBoolField(payload, "restoreState").value_or(true);
  options.transparent = readJsonBoolField(payload, "transparent").value_or(false);
  options.alwaysOnTop = readJsonBoolField(payload, "alwaysOnTop").value_or(false);
  options.clickThrough = readJsonBoolField(payload, "clickThrough").value_or(false);
  options.activateOnShow = readJsonBoolField(payload, "activateOnShow").value_or(true);
  // options keeps the address of this local, so it has to stay in scope until createShellWindow
  // has returned.
  WindowSource source{};
  if (url) {
    source.text = Text(*url);
    source.sourceKind = 1;
    options.webSource = &source;
  }
  // Three cases follow. With a url the arguments are 0 and false, and the source comes from
  // options. Without one, an opaque window passes 0 and true. A transparent window without a url
  // passes 2 and false and so gets no web content.
  const bool noContent = options.transparent && !url;
  auto created = createShellWindow(*r.router.shell, *r.router.runtime, options, noContent ? 2 : 0,
                                   !noContent && !url);
  if (!created) return writeGroupError(r, created.error());
  return answerWindow(r, *created);
}

// An id that can be read settles the matter: if no window has it, the label is not tried, even
// when the payload carries one that exists.
std::optional<std::size_t> targetWindow(BuiltinRequest& r) noexcept {
  const WindowShell& shell = *r.router.shell;
  if (auto id = readWindowIdValue(r.request.payload, "id")) return findWindowById(shell, *id);
  if (auto label = readJsonStringField(r.request.payload, "label", r.scratch)) return findWindowByLabel(shell, *label);
  return std::nullopt;
}

std::string_view focusOrClose(BuiltinRequest& r, bool close) noexcept {
  WindowShell& shell = *r.router.shell;
  auto index = targetWindow(r);
  if (!index) return writeGroupError(r, PlatformError::WindowNotFound);
  // The id is copied out because the call may change the window table. The index is not used
  // again; the window is looked up afresh for the reply, which therefore shows the state after the
  // command.
  const std::uint64_t id = shell.windows[*index].id;
  PlatformError e = close ? closeShellWindow(shell, *r.router.runtime, id) : focusShellWindow(shell, *r.router.runtime, id);
  if (e != PlatformError::Success) return writeGroupError(r, e);
  auto after = findWindowById(shell, id);
  if (!after) return writeGroupError(r, PlatformError::WindowNotFound);
  return answerWindow(r, windowInfo(shell.windows[*after]));
}

// The longest window object: the keys and flags, a 20-digit id, label and title with every byte
// escaped as \u00XX, five numbers of at most kFloatTextCapacity bytes each. The whole table
// fits the result buffer many times over: no table of windows reaches the listing's failure
// answer, which stays for a smaller result buffer.
constexpr std::size_t kLongestWindowJson =
    128 + 20 + 2 + 6 * kMaxWindowLabelBytes + 2 + 6 * kMaxWindowTitleBytes + 5 * kFloatTextCapacity;
// The 2 stands for the brackets and the 1 for a comma per window. Raising a window, label or title
// limit beyond what the buffer holds stops the build here.
static_assert(2 + kMaxShellWindows * (kLongestWindowJson + 1) < kBridgeBufferCapacity);

std::string_view listWindowsCommand(BuiltinRequest& r) noexcept {
  const WindowShell& shell = *r.router.shell;
  r.result.reset();
  r.result.put('[');
  for (std::size_t i = 0; i < shell.windowCount; ++i) {
    if (i != 0) r.result.put(',');
    // The returned error is dropped here because the writer's own failed flag is tested once after
    // the loop.
    writeWindowInfoJson(windowInfo(shell.windows[i]), r.result);
  }
  r.result.put(']');
  if (r.result.failed) {
    // With the route hook the failure's text is the hook's, asked under its own name.
    if (const ExtensionHook hook = r.router.runtime->hooks.builtinRoute; hook != nullptr && r.operation != 0) {
      // Holds the hook's answer, and stays in scope until the error reply has been written from
      // text.
      BuiltinRouteAnswer store;
      const BuiltinErrorText text = askBuiltinErrorText(hook, r.operation, "BuiltinWindowListFailed", store);
      return writeBridgeError(r.reply, r.request.id, text.code, text.message);
    }
    return writeBridgeError(r.reply, r.request.id, BridgeErrorCode::internal_error, "Failed to list windows");
  }
  return writeBridgeResult(r.reply, r.request.id, r.result.text());
}

}  // namespace

// Nothing is checked between writes; the writer's failed flag is read once at the end, so after
// NoSpaceLeft the output may hold part of an object. The key strings carry their own leading
// comma, so they can only follow the id.
PlatformError writeWindowInfoJson(const WindowInfo& info, BridgeWriter& out) noexcept {
  auto flag = [&](std::string_view key, bool value) {
    out.put(key);
    out.put(value ? "true" : "false");
  };
  auto number = [&](std::string_view key, float value) {
    out.put(key);
    out.putFloat(value);
  };
  out.put("{\"id\":");
  out.putUnsigned(info.id);
  out.put(",\"label\":");
  writeBridgeJsonString(out, {info.label, info.labelLength});
  out.put(",\"title\":");
  writeBridgeJsonString(out, {info.title, info.titleLength});
  flag(",\"open\":", info.open);
  flag(",\"focused\":", info.focused);
  flag(",\"hidden\":", info.hidden);
  number(",\"x\":", info.frame.x);
  number(",\"y\":", info.frame.y);
  number(",\"width\":", info.frame.width);
  number(",\"height\":", info.frame.height);
  number(",\"scale\":", info.scale);
  out.put('}');
  return out.failed ? PlatformError::NoSpaceLeft : PlatformError::Success;
}

// Names are compared in full, prefix included. Focus and close share one path because both find a
// window, act on it and answer with its new state.
std::string_view handleWindowCommands(BuiltinRequest& r) noexcept {
  const std::string_view command = r.request.command;
  if (command == "durezi-zad.window.create") return createWindowCommand(r);
  if (command == "durezi-zad.window.list") return listWindowsCommand(r);
  if (command == "durezi-zad.window.focus") return focusOrClose(r, false);
  if (command == "durezi-zad.window.close") return focusOrClose(r, true);
  return writeBridgeError(r.reply, r.request.id, BridgeErrorCode::unknown_command, "Unknown window command");
}

}  // namespace ui::bridge
