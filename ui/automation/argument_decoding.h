// The argument decoders of the automation commands: each turns a command's argument text into a
// fixed record before anything runs. Decoding is pure and allocates nothing; its only error is
// InvalidCommand. Text fields point into the argument text.
//
// Tokens are runs of non-whitespace (space, tab, line feed, carriage return only); the rest of a
// text after a token is everything after the whitespace that follows it, trimmed. Widget ids are
// unsigned 64-bit decimals with an optional "+" and "_" between digits, 0 refused; indexes the
// same with 0 allowed; tray ids 32-bit, 0 refused; floats finite 32-bit.
//
// Every decoder takes the runtime's automation-conversion hook first; with one set, the hook
// describes the text (buildAutomationProgram, ui/runtime/automation_program.h) and its admitted
// fields are read in record order, the optional ones by their presence: its refusal is
// InvalidCommand, a field missing or of the wrong kind ends the process. Key chords take their
// modifiers from the program's flags (bit 0 shift, 1 control, 2 option, 3 command, 4 primary),
// a widget action its kind from the program's action code, provenance its by-point choice from
// flag bit 0. No application installs the hook.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_error.h"

namespace ui::automation {

struct ResizeArguments { float width, height, scale; };
struct ScreenshotArguments { std::string_view label; float scale; bool scaleGiven; };
struct NativeCommandArguments { std::string_view name, label; };
enum class WidgetActionKind : std::uint8_t {
  focus, press, toggle, increment, decrement, set_text, set_selection, set_composition, commit_composition,
  cancel_composition, select, drag, drop_files, dismiss,
};
struct WidgetActionArguments { std::string_view label; std::uint64_t widgetId; std::string_view payload; WidgetActionKind action; };
struct WidgetTargetArguments { std::string_view label; std::uint64_t widgetId; };
struct ContextMenuArguments { std::string_view label; std::uint64_t widgetId; std::uint64_t itemIndex; };
struct DragArguments { std::string_view label; std::uint64_t widgetId; float startX, endX, startY, endY; };
struct WheelArguments { std::string_view label; std::uint64_t widgetId; float deltaY, deltaX; };
struct KeyArguments {
  std::string_view label, key, text;
  bool shift, control, option, command, primary;
};
struct PinchArguments { std::string_view label; float scale, x, y; bool pointGiven; };
struct WordArguments { std::string_view word; };
struct TrayActionArguments { std::uint32_t statusItemId, itemId; };
struct FocusArguments { std::string_view label; };
struct ProvenanceArguments { std::string_view label; std::uint64_t widgetId; float x, y; bool byPoint; };
struct SelectionArguments { std::uint64_t start, end; };

template <typename Record>
struct Decoded {
  Record record;
  PlatformError error;
};

Decoded<ResizeArguments> decodeResizeArguments(ExtensionHook hook, std::string_view text) noexcept;
Decoded<ScreenshotArguments> decodeScreenshotArguments(ExtensionHook hook, std::string_view text) noexcept;
Decoded<NativeCommandArguments> decodeNativeCommandArguments(ExtensionHook hook, std::string_view text) noexcept;
Decoded<WidgetActionArguments> decodeWidgetActionArguments(ExtensionHook hook, std::string_view text) noexcept;
Decoded<WidgetTargetArguments> decodeWidgetTargetArguments(ExtensionHook hook, std::string_view text) noexcept;
Decoded<ContextMenuArguments> decodeContextMenuArguments(ExtensionHook hook, std::string_view text) noexcept;
Decoded<DragArguments> decodeDragArguments(ExtensionHook hook, std::string_view text) noexcept;
Decoded<WheelArguments> decodeWheelArguments(ExtensionHook hook, std::string_view text) noexcept;
Decoded<KeyArguments> decodeKeyArguments(ExtensionHook hook, std::string_view text) noexcept;
Decoded<PinchArguments> decodePinchArguments(ExtensionHook hook, std::string_view text) noexcept;
Decoded<WordArguments> decodeWordArgument(ExtensionHook hook, std::string_view text) noexcept;
Decoded<TrayActionArguments> decodeTrayActionArguments(ExtensionHook hook, std::string_view text) noexcept;
Decoded<FocusArguments> decodeFocusArguments(ExtensionHook hook, std::string_view text) noexcept;
Decoded<ProvenanceArguments> decodeProvenanceArguments(ExtensionHook hook, std::string_view text) noexcept;
// The set_selection payload of "widget-action": exactly two indexes.
Decoded<SelectionArguments> decodeSelectionPayload(ExtensionHook hook, std::string_view text) noexcept;

// The first token and the trimmed rest, or nothing when the text is only whitespace.
struct SplitToken { std::string_view token, rest; };
std::optional<SplitToken> splitFirstToken(std::string_view text) noexcept;

// The shared whitespace rule, and a text trimmed by it.
bool isAutomationSpace(char c) noexcept;
std::string_view trimAutomationSpace(std::string_view text) noexcept;

// The number rules: an unsigned decimal ("+" in front, "_" between digits, "-0" reads 0) that fits
// maxValue.
std::optional<std::uint64_t> parseAutomationUnsigned(std::string_view token, std::uint64_t maxValue) noexcept;
std::optional<float> parseAutomationFloat(std::string_view token) noexcept;

}  // namespace ui::automation
