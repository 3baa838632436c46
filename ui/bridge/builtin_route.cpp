/*
 * Puts questions about built-in commands to a compiled hook and turns its answers into typed
 * results. The public ask functions share one path: ask() writes a 16-byte header and the text,
 * calls the hook, and passes checkAnswer() along to judge the answer before its fields are read.
 * Route and error texts are views into the caller's store, so they last only until that store is
 * reused or destroyed. builtinOperationCommand() works without the hook, testing an operation
 * number against its route's range in the tables here.
 */
#include "ui/bridge/builtin_route.h"

#include <cstring>
#include <memory>
#include <new>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::bridge {
namespace {

// The index is the operation number that hooks send, so moving a line changes the meaning of their
// answers. Entry 0 is empty because 0 names no operation.
constexpr std::string_view kCommands[kMaxBuiltinOperation + 1] = {
    "",
    "durezi-zad.command.invoke",
    "durezi-zad.command.list",
    "durezi-zad.platform.supports",
    "durezi-zad.window.list",
    "durezi-zad.window.create",
    "durezi-zad.window.focus",
    "durezi-zad.window.close",
    "durezi-zad.view.create",
    "durezi-zad.view.list",
    "durezi-zad.view.update",
    "durezi-zad.view.setFrame",
    "durezi-zad.view.setVisible",
    "durezi-zad.view.focus",
    "durezi-zad.view.focusNext",
    "durezi-zad.view.focusPrevious",
    "durezi-zad.view.close",
    "durezi-zad.webview.create",
    "durezi-zad.webview.list",
    "durezi-zad.webview.setFrame",
    "durezi-zad.webview.navigate",
    "durezi-zad.webview.setZoom",
    "durezi-zad.webview.setLayer",
    "durezi-zad.webview.close",
    "durezi-zad.dialog.openFile",
    "durezi-zad.dialog.saveFile",
    "durezi-zad.dialog.showMessage",
    "durezi-zad.os.showNotification",
    "durezi-zad.os.openUrl",
    "durezi-zad.os.revealPath",
    "durezi-zad.os.addRecentDocument",
    "durezi-zad.os.clearRecentDocuments",
    "durezi-zad.credentials.set",
    "durezi-zad.credentials.get",
    "durezi-zad.credentials.delete",
    "durezi-zad.clipboard.readText",
    "durezi-zad.clipboard.writeText",
    "durezi-zad.clipboard.read",
    "durezi-zad.clipboard.write",
};

// The first and last operation of each route's group (route 0 has none).
constexpr std::uint8_t kFirst[kMaxBuiltinRoute + 1] = {0, 1, 4, 8, 17, 3, 24, 27, 35, 32};
// Ranges are inclusive and do not rise with the route: route 5 owns operation 3 alone, route 8
// owns 35 to 38 and route 9 owns 32 to 34.
constexpr std::uint8_t kLast[kMaxBuiltinRoute + 1] = {0, 2, 7, 16, 23, 3, 26, 31, 38, 34};

constexpr std::string_view kScopes[4] = {"", "command", "window", "view"};

// Requests up to this size are built on the stack; a longer text takes a heap record.
constexpr std::size_t kStackRequestBytes = 4'096;

// Gives an empty text for an acceptable answer, otherwise the message to end with. Version and
// kind come first because the meaning of byte 8 depends on the kind.
std::string_view checkAnswer(CompiledAnswerView a, std::uint8_t kind) noexcept {
  if (a.u32(0) != 1 || a.u32(4) != kind) return "invalid compiled builtin coordination program";
  const std::uint8_t first = a.u8(8), second = a.u8(9), third = a.u8(10);
  // Only the upper bounds are tested. Route 7 with operation 3 passes here, and
  // builtinOperationCommand() then finds no command for it.
  if (kind == 0 && (first > kMaxBuiltinRoute || second > kMaxBuiltinOperation || third > 3))
    return "invalid compiled builtin route";
  if (kind == 1 && first != 0 && first != 5) return "invalid compiled builtin error code";
  if (kind == 2 && first > 1) return "invalid compiled notification admission";
  if (kind != 0 && (second != 0 || third != 0)) return "invalid compiled builtin result";
  // The size must match exactly: texts of 5 and 7 bytes need 28. This keeps both text views inside
  // the bytes the hook reported.
  if (a.u8(11) != 0 || a.size != kBuiltinRouteHeaderBytes + a.u16(12) + a.u16(14))
    return "invalid compiled builtin result";
  return "";
}

// Sends one transport record and checks the answer; the answer's bytes stay in store.
void ask(ExtensionHook hook, std::uint8_t kind, std::uint8_t operation, std::string_view text,
         std::uint8_t (&answer)[kBuiltinRouteAnswerBytes]) noexcept {
  std::uint8_t stackRequest[kStackRequestBytes];
  std::unique_ptr<std::uint8_t[]> heapRequest;
  const std::size_t length = kBuiltinRouteHeaderBytes + text.size();
  std::uint8_t* request = stackRequest;
  // A text of 4,080 bytes still fits the stack buffer with its header; 4,081 goes to the heap. The
  // heap block is held until ask() returns, past the hook call.
  if (length > sizeof stackRequest) {
    heapRequest.reset(new (std::nothrow) std::uint8_t[length]);
    if (!heapRequest) frameworkPanic("builtin transport allocation failed");
    request = heapRequest.get();
  }
  // Also zeroes bytes 4 to 7, which no later line writes.
  std::memset(request, 0, kBuiltinRouteHeaderBytes);
  put16(request, kBuiltinRouteOperation);
  request[2] = kind;
  request[3] = operation;
  put64(request + 8, text.size());
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (!text.empty()) std::memcpy(request + kBuiltinRouteHeaderBytes, text.data(), text.size());
  callCompiledHook(
      hook, request, length, answer,
      {kBuiltinRouteHeaderBytes, kBuiltinRouteAnswerBytes, "invalid compiled builtin coordination program"},
      [kind](CompiledAnswerView a) { return checkAnswer(a, kind); });
}

std::uint16_t u16At(const std::uint8_t* at) noexcept {
  std::uint16_t v;
  std::memcpy(&v, at, 2);
  return v;
}

std::string_view firstText(const std::uint8_t* answer) noexcept {
  return {reinterpret_cast<const char*>(answer) + kBuiltinRouteHeaderBytes, u16At(answer + 12)};
}
// Starts where the first text ends: with a first length of 5 it begins at byte 21.
std::string_view secondText(const std::uint8_t* answer) noexcept {
  return {reinterpret_cast<const char*>(answer) + kBuiltinRouteHeaderBytes + u16At(answer + 12), u16At(answer + 14)};
}

}  // namespace

BuiltinRoute askBuiltinRoute(ExtensionHook hook, std::string_view command, BuiltinRouteAnswer& store) noexcept {
  ask(hook, 0, 0, command, store.bytes);
  BuiltinRoute route;
  route.route = store.bytes[8];
  route.operation = store.bytes[9];
  // Scope 0 leaves the optional unset, so "no scope" stays distinct from an empty scope name.
  if (store.bytes[10] != 0) route.scope = kScopes[store.bytes[10]];
  route.refusal = firstText(store.bytes);
  route.unknown = secondText(store.bytes);
  return route;
}

BuiltinErrorText askBuiltinErrorText(ExtensionHook hook, std::uint8_t operation, std::string_view errorName,
                                     BuiltinRouteAnswer& store) noexcept {
  ask(hook, 1, operation, errorName, store.bytes);
  // The cast can yield only codes 0 and 5, since checkAnswer() ends the process on others.
  return {static_cast<BridgeErrorCode>(store.bytes[8]), firstText(store.bytes)};
}

bool askNotificationAdmission(ExtensionHook hook, std::string_view origin) noexcept {
  // A local store is enough, as only the decision byte is read and no view leaves the function.
  BuiltinRouteAnswer store;
  ask(hook, 2, 27, origin, store.bytes);
  return store.bytes[8] == 1;
}

std::optional<std::string_view> builtinOperationCommand(std::uint8_t route, std::uint8_t operation) noexcept {
  // Guards the table lookups. Route 0 has to be refused by name, because its range is 0 to 0 and
  // would accept operation 0.
  if (route == 0 || route > kMaxBuiltinRoute) return std::nullopt;
  if (operation < kFirst[route] || operation > kLast[route]) return std::nullopt;
  return kCommands[operation];
}

}  // namespace ui::bridge
