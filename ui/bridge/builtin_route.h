// The built-in route hook: an application's compiled extension that takes the router's choice of
// a "durezi-zad." group (operation 345). With the CompiledHookTable's builtinRoute slot empty the
// router matches the group prefixes and each group its command names; with it set the hook names
// the group, the operation inside it and the admission scope, and supplies the texts of refusals
// and error replies and the notification action's permission.
//
// Request (little-endian): u16 345 at 0, u8 request kind at 2, u8 operation at 3, u32 0 at 4, u64
// the text's length at 8, the text from 16.
//   kind 0 route: operation 0, the command name;
//   kind 1 error message: the operation that failed, the PlatformError's name;
//   kind 2 notification admission: operation 27, the sending page's origin.
// Answer, 16 to 512 bytes: u32 version 1 at 0, u32 the request kind at 4, u8 at 8, u8 at 9, u8 at
// 10, u8 0 at 11, u16 first text length at 12, u16 second text length at 14, the two texts from 16;
// the size the hook reports is 16 plus both lengths.
//   kind 0: byte 8 the route (0 application path, 1 command, 2 window, 3 view, 4 webview,
//     5 platform, 6 dialog, 7 os, 8 clipboard, 9 credentials), byte 9 the operation (at most 38),
//     byte 10 the scope word (0 none, 1 "command", 2 "window", 3 "view"); first text: the
//     message of a refused admission; second text: the message of an operation the group lacks.
//   kind 1: byte 8 the reply code (0 invalid_request or 5 internal_error), bytes 9 and 10 zero;
//     first text: the message; no second text.
//   kind 2: byte 8 the decision (0 refused, 1 the page may attach an action), bytes 9 and 10
//     zero, no texts.
// Broken answers end the process: a size outside 16 to 512, a version other than 1 or a wrong
// echo "invalid compiled builtin coordination program"; a route above 9, an operation above 38 or
// a scope above 3 "invalid compiled builtin route"; a code other than 0 or 5 "invalid compiled
// builtin error code"; a decision above 1 "invalid compiled notification admission"; a nonzero
// reserved byte or a size that is not 16 plus the lengths "invalid compiled builtin result".
//
// Operations: 1 command.invoke, 2 command.list, 3 platform.supports, 4-7 window list, create,
// focus, close, 8-16 view create, list, update, setFrame, setVisible, focus, focusNext,
// focusPrevious, close, 17-23 webview create, list, setFrame, navigate, setZoom, setLayer, close,
// 24-26 dialog openFile, saveFile, showMessage, 27-31 os showNotification, openUrl, revealPath,
// addRecentDocument, clearRecentDocuments, 32-34 credentials set, get, delete, 35-38 clipboard
// readText, writeText, read, write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ui/bridge/bridge_json.h"
#include "ui/runtime/host_descriptor.h"

namespace ui::bridge {

inline constexpr std::uint16_t kBuiltinRouteOperation = 345;
inline constexpr std::size_t kBuiltinRouteHeaderBytes = 16;
inline constexpr std::size_t kBuiltinRouteAnswerBytes = 512;
inline constexpr std::uint8_t kMaxBuiltinRoute = 9;
inline constexpr std::uint8_t kMaxBuiltinOperation = 38;

// A route answer; the texts point into the router's answer store and live until the next ask.
struct BuiltinRoute {
  std::uint8_t route = 0;
  std::uint8_t operation = 0;
  std::optional<std::string_view> scope;
  std::string_view refusal;
  std::string_view unknown;
};

struct BuiltinErrorText {
  BridgeErrorCode code;
  std::string_view message;
};

// The answer store of one ask; its texts stay valid until the store's next ask.
struct BuiltinRouteAnswer {
  std::uint8_t bytes[kBuiltinRouteAnswerBytes];
};

BuiltinRoute askBuiltinRoute(ExtensionHook hook, std::string_view command, BuiltinRouteAnswer& store) noexcept;
BuiltinErrorText askBuiltinErrorText(ExtensionHook hook, std::uint8_t operation, std::string_view errorName,
                                     BuiltinRouteAnswer& store) noexcept;
bool askNotificationAdmission(ExtensionHook hook, std::string_view origin) noexcept;

// The command name an operation stands for, when it belongs to route's group; nothing otherwise.
std::optional<std::string_view> builtinOperationCommand(std::uint8_t route, std::uint8_t operation) noexcept;

}  // namespace ui::bridge
