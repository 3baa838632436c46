// The bridge router: the one entry through which every request a page posts reaches the native
// side. routeBridgeRequest parses the request, answers the framework's own "durezi-zad." groups
// (each behind its admission), and hands every other command to the application's
// BridgeDispatcher behind the command policy. Each request gets exactly one reply, delivered to
// the view that sent it, at once or, for an asynchronous handler, later through its responder.
//
// A BridgeRouter owns its fixed buffers (a result, a reply and a decoding scratch buffer of
// 1 MiB each) and the 64 pending response slots; a routing allocates nothing. UI thread only:
// an asynchronous handler whose work ends on another thread hands the completion back to the
// UI thread before calling completePendingBridgeResponse.
//
//   auto router = createBridgeRouter(runtime, descriptor, settings);
//   PlatformError e = routeBridgeRequest(*router, nullptr, {message, origin, windowId, "main"});
//   if (e != PlatformError::Success) emitTraceRecord(runtime, "bridge_message", e, {});
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "ui/bridge/bridge_authorization.h"
#include "ui/bridge/bridge_json.h"
#include "ui/bridge/builtin_route.h"
#include "ui/bridge/view_coordination.h"
#include "ui/bridge/window_shell.h"
#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/runtime_state.h"

namespace ui::bridge {

inline constexpr std::size_t kPendingBridgeResponseCount = 64;
inline constexpr std::size_t kMaxBridgeOriginBytes = 512;
inline constexpr std::size_t kMaxBridgeViewLabelBytes = 64;

// What an application handler is given; the ranges live until the handler returns.
struct BridgeCall {
  std::string_view id;
  std::string_view command;
  std::string_view payload;  // raw JSON text, "null" when absent
  std::string_view origin;
  std::uint64_t windowId;
  std::string_view viewLabel;
  // The request's place among all the router has taken (1, 2, ...; 0 when not routed): a
  // handler can tell that nothing else reached the bridge since its last call.
  std::uint64_t sequence = 0;
};

struct PendingBridgeResponse;
struct BridgeRouter;

// Handed to an asynchronous handler: its slot and the sender, copied into the slot.
struct BridgeResponder {
  PendingBridgeResponse* slot;
  std::string_view origin;
  std::uint64_t windowId;
  std::string_view viewLabel;
};

// A synchronous handler writes its result into buffer (capacity 1 MiB) and answers the result
// text, or fails with its error's name from the application's own table.
using SyncBridgeHandler = std::expected<std::string_view, std::string_view> (*)(void* context, const BridgeCall& call,
                                                                                 char* buffer, std::size_t capacity);
// An asynchronous handler answers by calling completePendingBridgeResponse exactly once, now or
// later; one that fails (answers its error's name) must not complete: its slot is freed at once
// and no reply is sent.
using AsyncBridgeHandler = std::expected<void, std::string_view> (*)(void* context, const BridgeCall& call,
                                                                      const BridgeResponder& responder);

struct BridgeHandlerEntry {
  std::string_view name;
  void* context;
  SyncBridgeHandler handler;
};
struct AsyncBridgeHandlerEntry {
  std::string_view name;
  void* context;
  AsyncBridgeHandler handler;
};

// The application's handlers, looked up by exact name in table order.
struct BridgeDispatcher {
  const BridgeHandlerEntry* handlers = nullptr;
  std::size_t handlerCount = 0;
  const AsyncBridgeHandlerEntry* asyncHandlers = nullptr;
  std::size_t asyncHandlerCount = 0;
};

struct BridgeConfig {
  CommandPolicySettings policy;
  BridgeDispatcher dispatcher;
  bool present = false;  // false: every list above counts as empty
};

// Everything the application composes at start-up for the bridge. Lists are borrowed for the
// life of the router.
struct BridgeSettings {
  BridgeConfig config;
  AdmissionSettings admission;
  ExternalUrlPolicy externalUrls;
};

struct PendingBridgeResponse {
  BridgeRouter* router;  // nullptr while free
  char origin[kMaxBridgeOriginBytes];
  std::size_t originLength;
  std::uint64_t windowId;
  char viewLabel[kMaxBridgeViewLabelBytes];
  std::size_t viewLabelLength;
  bool inUse;
};

// One bridge message event: what the host hands the runtime.
struct BridgeMessage {
  std::string_view message;
  std::string_view origin;  // "orbel://app", "orbel://inline", "file://local", ...
  std::uint64_t windowId;
  std::string_view viewLabel;
};

struct BuiltinRequest;

struct BridgeRouter {
  RuntimeState* runtime;
  const HostDescriptor* descriptor;
  BridgeSettings settings;
  PendingBridgeResponse pending[kPendingBridgeResponseCount];
  std::unique_ptr<char[]> resultBuffer, replyBuffer, scratchBuffer;  // kBridgeBufferCapacity each
  std::string_view lastHandlerError;  // the name an asynchronous handler last failed with
  std::uint64_t routedRequests = 0;   // every request routed, malformed ones included
  std::unique_ptr<WindowShell> shell;  // the window table the window group works on
  // The "durezi-zad.view." group, filled by the native view layer above this library; null
  // answers UnsupportedService.
  std::string_view (*viewCommands)(BuiltinRequest& request) noexcept = nullptr;
};

// The router over a runtime; nullptr when its buffers cannot be allocated.
std::unique_ptr<BridgeRouter> createBridgeRouter(RuntimeState& runtime, const HostDescriptor& descriptor,
                                                 const BridgeSettings& settings) noexcept;

// A malformed envelope is answered "invalid_request" under the id its head carries (see
// bridgeIdFromEnvelopeHead), else under the empty id.
// Success: the request was answered or handed to an asynchronous handler. An error: the reply
// could not be delivered (the delivery's error), or an asynchronous handler failed
// (CallbackFailed; its name in lastHandlerError). The dispatch context, when not null, is the
// HostDescriptor the command group delivers commands to; null uses the router's own.
PlatformError routeBridgeRequest(BridgeRouter& router, void* dispatchContext, const BridgeMessage& event) noexcept;

// Delivers an asynchronous reply and frees the slot, whatever the delivery answers.
// AsyncBridgeResponseAlreadyCompleted (nothing delivered) for a slot already completed.
PlatformError completePendingBridgeResponse(const BridgeResponder& responder, std::string_view reply) noexcept;

// The reply to the sending view: completeBridgeRequest when the platform has it; otherwise only
// "main", through completeWindowBridgeRequest, or completeMainBridgeRequest for window 1. With
// automation on, a delivered reply is also kept as the automation folder's "bridge-response.txt".
PlatformError writeBridgeResponseFile(RuntimeState& runtime, std::uint64_t windowId, std::string_view viewLabel,
                                     std::string_view reply) noexcept;

// The first entry named exactly command, or nullptr.
const BridgeHandlerEntry* findBridgeHandler(const BridgeDispatcher& dispatcher, std::string_view command) noexcept;
// The id of an envelope too large to parse, read from its head as the page writes it
// ({"id":"<id>", ...): the id when the text opens with an "id" member holding a valid id (1 to
// kMaxBridgeIdBytes bytes, no escape, no control byte), else empty. Only the head is read, so
// the answer to an oversized request still reaches the promise that waits for it.
std::string_view bridgeIdFromEnvelopeHead(std::string_view message) noexcept;
const AsyncBridgeHandlerEntry* findAsyncBridgeHandler(const BridgeDispatcher& dispatcher,
                                                      std::string_view command) noexcept;

// What a built-in group handler is given: the request, its sender and the router's buffers.
// It writes exactly one reply into reply and answers it.
struct BuiltinRequest {
  BridgeRouter& router;
  void* dispatchContext;
  const BridgeRequest& request;
  std::string_view origin;
  std::uint64_t windowId;
  std::string_view viewLabel;
  BridgeWriter& result;
  BridgeWriter& reply;
  JsonScratch& scratch;
  // The operation the built-in route hook named (0 without the hook); with it, request.command
  // is the operation's own command name and error replies take the hook's texts.
  std::uint8_t operation = 0;
};

// A refused or failed operation's reply: the error's code and message from the reply table, or
// with the built-in route hook the code and text the hook gives for the error's name.
std::string_view writeGroupError(BuiltinRequest& request, PlatformError error) noexcept;

// The groups. Each answers the group's "unknown_command" message for a name it does not know.
std::string_view handlePlatformCommands(BuiltinRequest& request) noexcept;
std::string_view handleOsCommands(BuiltinRequest& request) noexcept;
std::string_view handleClipboardCommands(BuiltinRequest& request) noexcept;
std::string_view handleCredentialCommands(BuiltinRequest& request) noexcept;
std::string_view handleDialogCommands(BuiltinRequest& request) noexcept;
std::string_view handleCommandCommands(BuiltinRequest& request) noexcept;
std::string_view handleWindowCommands(BuiltinRequest& request) noexcept;
std::string_view handleWebViewCommands(BuiltinRequest& request) noexcept;
// The window JSON {"id":..,"label":..,"title":..,"open":..,"focused":..,"hidden":..,"x":..,...,"scale":..}.
PlatformError writeWindowInfoJson(const WindowInfo& info, BridgeWriter& out) noexcept;

// The feature query's answer: the supports slot when the platform has one, else what its
// filled slots imply.
bool probePlatformFeature(const PlatformInterface& platform, PlatformFeature feature) noexcept;

}  // namespace ui::bridge
