// "durezi-zad.command.": the application's command table for the page, and running a command by
// name as if a native control had raised it (source "bridge").
//
// With the runtime's command hook (CompiledHookTable.commandDispatch) set, whether the calling
// view's label is kept on the command is its decision. Request, 72 bytes: u16 1093 at 0, u16 0 at
// 2, u32 the label's length (saturated) at 4, its first 64 bytes at 8 (zero padded). Answer, 4
// bytes: u8 0 keep or 1 clear, three zero bytes; another size ends the process with "invalid
// compiled command result size", nonzero reserved bytes with "invalid compiled command reserved
// bytes", a first byte above 1 with "invalid compiled command label".
#include <algorithm>
#include <cstring>

#include "ui/bridge/bridge_router.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/runtime_commands.h"

namespace ui::bridge {
namespace {

constexpr std::uint16_t kCommandLabelOperation = 1093;

// Whether the command keeps the calling view's label: the hook's answer, else every label but
// "main" (the main web view is the window itself).
bool keepsLabel(ExtensionHook hook, std::string_view label) noexcept {
  if (hook == nullptr) return label != "main";
  std::uint8_t request[72] = {};
  put16(request, kCommandLabelOperation);
  put32(request + 4, static_cast<std::uint32_t>(std::min<std::size_t>(label.size(), 0xFFFFFFFFu)));
  if (!label.empty()) std::memcpy(request + 8, label.data(), std::min<std::size_t>(label.size(), 64));
  std::uint8_t answer[4];
  callCompiledHook(hook, request, sizeof request, answer, exactAnswer("invalid compiled command result size"),
                   [](CompiledAnswerView a) -> std::string_view {
                     if (!a.zero(1, 4)) return "invalid compiled command reserved bytes";
                     return a.u8(0) <= 1 ? "" : "invalid compiled command label";
                   });
  return answer[0] == 0;
}

std::string_view listCommands(BuiltinRequest& r) noexcept {
  const RuntimeOptions& options = r.router.runtime->options;
  BridgeWriter& out = r.result;
  out.reset();
  out.put('[');
  for (std::size_t i = 0; i < options.commandCount; ++i) {
    const CommandRecord& row = options.commands[i];
    if (i != 0) out.put(',');
    out.put("{\"id\":");
    writeBridgeJsonString(out, row.id.view());
    out.put(",\"title\":");
    writeBridgeJsonString(out, row.title.view());
    out.put(row.enabled ? ",\"enabled\":true" : ",\"enabled\":false");
    out.put(row.checked ? ",\"checked\":true}" : ",\"checked\":false}");
  }
  out.put(']');
  if (out.failed) return writeGroupError(r, PlatformError::WriteFailed);
  return writeBridgeResult(r.reply, r.request.id, out.text());
}

std::string_view invokeCommand(BuiltinRequest& r) noexcept {
  char nameStore[kMaxBridgeCommandBytes];
  JsonScratch nameScratch{nameStore, sizeof nameStore};
  auto name = readJsonStringField(r.request.payload, "name", nameScratch);
  if (!name) name = readJsonStringField(r.request.payload, "id", nameScratch);
  if (!name) return writeGroupError(r, PlatformError::InvalidCommand);
  // The main web view is the window itself: its commands carry no view label.
  const bool keep = keepsLabel(r.router.runtime->hooks.commandDispatch, r.viewLabel);
  const std::string_view label = keep ? r.viewLabel : std::string_view();
  const CommandInvocation command{Text(*name), r.windowId, Text(label), 0, 0, CommandSource::bridge};
  const HostDescriptor& descriptor =
      r.dispatchContext != nullptr ? *static_cast<const HostDescriptor*>(r.dispatchContext) : *r.router.descriptor;
  PlatformError e = dispatchRuntimeCommand(*r.router.runtime, descriptor, command);
  if (e != PlatformError::Success) return writeGroupError(r, e);
  BridgeWriter& out = r.result;
  out.reset();
  out.put("{\"name\":");
  writeBridgeJsonString(out, *name);
  out.put(",\"source\":\"bridge\",\"windowId\":");
  out.putUnsigned(r.windowId);
  out.put(",\"viewLabel\":");
  writeBridgeJsonString(out, label);
  out.put(",\"statusItemId\":0,\"trayItemId\":0}");
  if (out.failed) return writeGroupError(r, PlatformError::WriteFailed);
  return writeBridgeResult(r.reply, r.request.id, out.text());
}

}  // namespace

std::string_view handleCommandCommands(BuiltinRequest& r) noexcept {
  if (r.request.command == "durezi-zad.command.list") return listCommands(r);
  if (r.request.command == "durezi-zad.command.invoke") return invokeCommand(r);
  return writeBridgeError(r.reply, r.request.id, BridgeErrorCode::unknown_command, "Unknown command command");
}

}  // namespace ui::bridge
