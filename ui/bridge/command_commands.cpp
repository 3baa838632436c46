// "durezi-zad.command.": the application's command table for the page, and running a command by
// name as if a native control had raised it (source "bridge").
#include "ui/bridge/bridge_router.h"
#include "ui/runtime/runtime_commands.h"

namespace ui::bridge {
namespace {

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
  const std::string_view label = r.viewLabel == "main" ? std::string_view() : r.viewLabel;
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
