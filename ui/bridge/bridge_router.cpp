/*
 * Takes page messages, decides who answers them and sends the reply back through the platform. A
 * message is parsed and then goes to a built-in group, found by a route hook when one is installed
 * or else by command prefix, or to the application's async or sync handlers. Permission is checked
 * before a handler runs. Replies are built in buffers the router owns and reuses for the next
 * request, so a reply is delivered before routing returns. Async requests are the exception: they
 * hold a pending slot, which is given back when the handler completes or fails.
 */
#include "ui/bridge/bridge_router.h"

#include <cstring>
#include <new>

#include "ui/runtime/runtime_delivery.h"

namespace ui::bridge {
namespace {

using Handler = std::string_view (*)(BuiltinRequest&);

std::string_view unsupportedGroup(BuiltinRequest& r) noexcept {
  return writeGroupError(r, PlatformError::UnsupportedService);
}

// One built-in family of commands. The scope is handed to the admission check as it stands, empty
// optional included, and the refusal is the message sent when that check says no. Both are used on
// the prefix path; with a route hook the hook supplies them.
struct Group {
  std::string_view prefix;
  std::optional<std::string_view> scope;
  std::string_view refusal;
  Handler handler;
};

// The view group belongs to the native view layer, which installs its handler in the router.
std::string_view viewGroup(BuiltinRequest& r) noexcept {
  // Without an installed handler the page still gets a reply, an UnsupportedService error under
  // its own request id.
  if (r.router.viewCommands == nullptr) return unsupportedGroup(r);
  return r.router.viewCommands(r);
}

// The order is part of the contract with the route hook, which names a group by its place here
// counted from 1. A new group goes at the end; inserting or moving one would send the hook's
// routes to other handlers.
const Group kGroups[] = {
    {"durezi-zad.command.", "command", "Command API is not permitted", handleCommandCommands},
    {"durezi-zad.window.", "window", "Window API is not permitted", handleWindowCommands},
    {"durezi-zad.view.", "view", "View API is not permitted", viewGroup},
    {"durezi-zad.webview.", "window", "WebView API is not permitted", handleWebViewCommands},
    {"durezi-zad.platform.", "window", "Platform API is not permitted", handlePlatformCommands},
    {"durezi-zad.dialog.", std::nullopt, "Dialog API is not permitted", handleDialogCommands},
    {"durezi-zad.os.", std::nullopt, "OS API is not permitted", handleOsCommands},
    {"durezi-zad.clipboard.", std::nullopt, "Clipboard API is not permitted", handleClipboardCommands},
    {"durezi-zad.credentials.", std::nullopt, "Credentials API is not permitted", handleCredentialCommands},
};

// Each prefix ends in a dot, so no entry is the beginning of another and the order does not affect
// the match. A command shorter than a prefix gives a shorter substr and compares unequal, so a
// group name without its final dot finds nothing.
const Group* findGroup(std::string_view command) noexcept {
  for (const Group& g : kGroups)
    if (command.substr(0, g.prefix.size()) == g.prefix) return &g;
  return nullptr;
}

// Puts a slot into its free state, both at creation and after use. It overwrites the stored label
// with "main", so views that a responder holds into the slot lose their meaning here, and whoever
// needs the label must use it before this call.
void releaseSlot(PendingBridgeResponse& slot) noexcept {
  slot.router = nullptr;
  slot.originLength = 0;
  slot.windowId = 1;
  std::memcpy(slot.viewLabel, "main", 4);
  slot.viewLabelLength = 4;
  slot.inUse = false;
}

// Returns a reference in both cases, which is why the empty policy is static: callers need no test
// for a missing config and get nothing that dies with the call.
const CommandPolicySettings& policyOf(const BridgeRouter& router) noexcept {
  static const CommandPolicySettings kEmpty{};
  return router.settings.config.present ? router.settings.config.policy : kEmpty;
}

const BridgeDispatcher& dispatcherOf(const BridgeRouter& router) noexcept {
  static const BridgeDispatcher kEmpty{};
  return router.settings.config.present ? router.settings.config.dispatcher : kEmpty;
}

// Delivers a reply the router wrote and requests a frame after it.
PlatformError deliverAndFinish(BridgeRouter& router, const BridgeMessage& event, std::string_view reply) noexcept {
  PlatformError delivered = writeBridgeResponseFile(*router.runtime, event.windowId, event.viewLabel, reply);
  // A failed delivery goes back to the caller and requests no frame.
  if (delivered != PlatformError::Success) return delivered;
  requestRuntimeFrame(*router.runtime, 2);
  return PlatformError::Success;
}

// Answers a request on the spot, errors included. The branches go from the least known to the
// most: parse failures come first because the later ones read the parsed request. Permission comes
// before the handler lookup, so a refused origin gets the same answer whether or not the command
// is registered.
PlatformError dispatchSyncBridgeCommand(BridgeRouter& router, const BridgeMessage& event,
                                        const std::expected<BridgeRequest, PlatformError>& parsed,
                                        BridgeWriter& reply) noexcept {
  std::string_view text;
  if (!parsed && parsed.error() == PlatformError::PayloadTooLarge) {
    // There is no parsed id to use here, so the id comes from a separate scan of the message's
    // first bytes. It may be empty, and the reply then carries an empty id.
    text = writeBridgeError(reply, bridgeIdFromEnvelopeHead(event.message), BridgeErrorCode::payload_too_large,
                            "Bridge request is too large");
  } else if (!parsed) {
    // Answered under the id the head carries, when it carries one, so that the promise waiting
    // for it settles.
    text = writeBridgeError(reply, bridgeIdFromEnvelopeHead(event.message), BridgeErrorCode::invalid_request,
                            "Bridge request is malformed");
  } else if (!runBridgeAuthorization(router.runtime->hooks.bridgeAuthorization, policyOf(router), parsed->command,
                                     event.origin)) {
    text = writeBridgeError(reply, parsed->id, BridgeErrorCode::permission_denied, "Bridge command is not permitted");
  } else if (const BridgeHandlerEntry* entry = findBridgeHandler(dispatcherOf(router), parsed->command);
             entry == nullptr) {
    text = writeBridgeError(reply, parsed->id, BridgeErrorCode::unknown_command, "Bridge command is not registered");
  } else {
    BridgeCall call{parsed->id,      parsed->command, parsed->payload,       event.origin,
                    event.windowId,  event.viewLabel, router.routedRequests};
    // A handler that runs out of memory fails its request with OutOfMemory; the page is
    // answered and the process goes on.
    std::expected<std::string_view, std::string_view> result =
        std::unexpected(platformErrorName(PlatformError::OutOfMemory));
    // The function is noexcept and running out of memory is the one exception caught, so anything
    // else thrown out of a handler ends the process. Handlers report other failures through the
    // error text they return.
    try {
      // The handler writes into the result buffer while the reply is built in another one, so the
      // result can be wrapped without overwriting itself.
      result = entry->handler(entry->context, call, router.resultBuffer.get(), kBridgeBufferCapacity);
    } catch (const std::bad_alloc&) {
      result = std::unexpected(platformErrorName(PlatformError::OutOfMemory));
    }
    // A handler's success is not final: writeBridgeResult checks that the text is one JSON value
    // and answers handler_failed when it is not.
    text = result ? writeBridgeResult(reply, parsed->id, *result)
                  : writeBridgeError(reply, parsed->id, BridgeErrorCode::handler_failed, result.error());
  }
  PlatformError delivered = deliverAndFinish(router, event, text);
  if (delivered != PlatformError::Success) return delivered;
  RuntimeState& runtime = *router.runtime;
  if (runtime.options.logEnabled) {
    // The record carries byte counts and none of the text, and it is written only after the reply
    // has been delivered.
    const LogField fields[] = {logUint("request_bytes", event.message.size()), logUint("response_bytes", text.size())};
    emitObserverRecord(runtime, "bridge.dispatch", "bridge request handled", fields, 2);
  }
  return PlatformError::Success;
}

// Starts a request whose reply comes later. Success here means that the handler accepted the work,
// and the page is answered through completePendingBridgeResponse. Refusals found before the
// handler runs are answered at once.
PlatformError dispatchAsync(BridgeRouter& router, const BridgeMessage& event, const BridgeRequest& request,
                            const AsyncBridgeHandlerEntry& entry, BridgeWriter& reply) noexcept {
  // Checked before a slot is looked for, so requests without permission cannot use up the pending
  // slots.
  if (!runBridgeAuthorization(router.runtime->hooks.bridgeAuthorization, policyOf(router), request.command,
                              event.origin))
    return deliverAndFinish(router, event,
                            writeBridgeError(reply, request.id, BridgeErrorCode::permission_denied,
                                             "Bridge command is not permitted"));
  PendingBridgeResponse* slot = nullptr;
  for (PendingBridgeResponse& candidate : router.pending)
    if (!candidate.inUse) {
      slot = &candidate;
      break;
    }
  // The origin and label sizes are checked before anything is copied, because the slot's arrays
  // have a fixed size. The slot is untouched at this point, so a refusal leaves it free without a
  // release.
  PlatformError refusal = PlatformError::Success;
  if (slot == nullptr) refusal = PlatformError::AsyncBridgeResponseLimitReached;
  else if (event.origin.size() > kMaxBridgeOriginBytes) refusal = PlatformError::BridgeOriginTooLarge;
  else if (event.viewLabel.size() > kMaxBridgeViewLabelBytes) refusal = PlatformError::WebViewLabelTooLarge;
  if (refusal != PlatformError::Success)
    return deliverAndFinish(router, event,
                            writeBridgeError(reply, request.id, BridgeErrorCode::internal_error,
                                             platformErrorName(refusal)));
  slot->router = &router;
  // The handler may answer after this call has returned, so the slot keeps its own copies and not
  // views into the event. Empty views are skipped because their data pointer may be null, which
  // memcpy need not accept.
  if (!event.origin.empty()) std::memcpy(slot->origin, event.origin.data(), event.origin.size());
  slot->originLength = event.origin.size();
  slot->windowId = event.windowId;
  if (!event.viewLabel.empty()) std::memcpy(slot->viewLabel, event.viewLabel.data(), event.viewLabel.size());
  slot->viewLabelLength = event.viewLabel.size();
  // Set before the handler runs, since a handler may complete inside its own call. Completion
  // refuses a slot that is not in use, so setting this afterwards would turn an immediate answer
  // away.
  slot->inUse = true;
  BridgeResponder responder{slot, {slot->origin, slot->originLength}, slot->windowId,
                            {slot->viewLabel, slot->viewLabelLength}};
  // Origin and label point into the slot and last until it is released. The id, command and
  // payload still point into the message, so a handler that answers later must copy what it needs,
  // the id above all, because the slot does not keep it.
  BridgeCall call{request.id,         request.command,      request.payload,       responder.origin,
                  responder.windowId, responder.viewLabel, router.routedRequests};
  auto called = entry.handler(entry.context, call, responder);
  if (!called) {
    // A failing handler must not have completed; its slot goes back at once, without a reply.
    releaseSlot(*slot);
    // The handler's own error is kept on the router, while the caller sees the general
    // CallbackFailed.
    router.lastHandlerError = called.error();
    return PlatformError::CallbackFailed;
  }
  requestRuntimeFrame(*router.runtime, 2);
  return PlatformError::Success;
}

// The built-in route hook names the group, the operation and the scope; route 0 is the
// application's path. The group then runs with the operation's own command name.
PlatformError routeByHook(BridgeRouter& router, void* dispatchContext, const BridgeMessage& event,
                          const BridgeRequest& parsed, ExtensionHook hook, BridgeWriter& reply) noexcept {
  BuiltinRouteAnswer store;
  const BuiltinRoute route = askBuiltinRoute(hook, parsed.command, store);
  // The hook's word is final: for route 0 the prefix table is not consulted, even if the command
  // begins like a built-in one. Async handlers are tried first, as they are without a hook.
  if (route.route == 0) {
    if (const AsyncBridgeHandlerEntry* entry = findAsyncBridgeHandler(dispatcherOf(router), parsed.command))
      return dispatchAsync(router, event, parsed, *entry, reply);
    return dispatchSyncBridgeCommand(router, event, parsed, reply);
  }
  // Admission judges the name the page sent, together with the scope the hook gave, and it runs
  // before the operation is resolved. A refused page therefore does not learn whether the
  // operation exists.
  if (!admitBridgeCommand(router.runtime->hooks.bridgeAuthorization, policyOf(router), router.settings.admission,
                          parsed.command, event.origin, route.scope))
    return deliverAndFinish(router, event,
                            writeBridgeError(reply, parsed.id, BridgeErrorCode::permission_denied, route.refusal));
  const std::optional<std::string_view> command = builtinOperationCommand(route.route, route.operation);
  if (!command)
    return deliverAndFinish(router, event,
                            writeBridgeError(reply, parsed.id, BridgeErrorCode::unknown_command, route.unknown));
  // Id and payload are kept and only the name is replaced, so a group handler sees the operation's
  // command name whatever the page called it.
  const BridgeRequest named{parsed.id, *command, parsed.payload};
  BridgeWriter result{router.resultBuffer.get(), kBridgeBufferCapacity};
  JsonScratch scratch{router.scratchBuffer.get(), kBridgeBufferCapacity};
  // Passing the operation on is what lets writeGroupError ask the hook for its own error texts.
  BuiltinRequest request{router, dispatchContext, named, event.origin, event.windowId, event.viewLabel,
                         result, reply, scratch, route.operation};
  // Routes count from 1 because 0 is taken by the application, hence the minus one: route 4 runs
  // kGroups[3], the webview group.
  return deliverAndFinish(router, event, kGroups[route.route - 1].handler(request));
}

}  // namespace

// Recovers the id from a message that the parser refused. It succeeds only when "id" is the first
// member: {"id":"7", followed by anything gives 7, while {"command":"c","id":"7"} gives an empty
// view. The result points into the message.
std::string_view bridgeIdFromEnvelopeHead(std::string_view message) noexcept {
  std::size_t pos = 0;
  auto spaces = [&] {
    while (pos < message.size() && (message[pos] == ' ' || message[pos] == '\t' || message[pos] == '\n' || message[pos] == '\r'))
      ++pos;
  };
  // The position moves only past bytes that matched, so it never exceeds the message size and
  // substr cannot throw.
  auto literal = [&](std::string_view word) {
    if (message.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
  };
  spaces();
  if (!literal("{")) return {};
  spaces();
  if (!literal("\"id\"")) return {};
  spaces();
  if (!literal(":")) return {};
  spaces();
  if (!literal("\"")) return {};
  const std::size_t start = pos;
  // The limit is inclusive so that the quote after an id of full length is still seen. With a
  // limit of 64, a 64-byte id stops at its quote; a 65-byte id leaves the loop with a length of 65
  // and is refused below.
  while (pos < message.size() && pos - start <= kMaxBridgeIdBytes) {
    const auto c = static_cast<unsigned char>(message[pos]);
    if (c == '"') break;
    // An id with an escape or a control byte is given up, in line with the parser, which refuses
    // escaped ids. The bytes returned can then be used as the id without decoding.
    if (c == '\\' || c < 0x20) return {};
    ++pos;
  }
  // The end test comes first because it guards the read of message[pos]. The conditions after it
  // refuse an id that is not closed, is empty or is too long.
  if (pos >= message.size() || message[pos] != '"' || pos == start || pos - start > kMaxBridgeIdBytes) return {};
  return message.substr(start, pos - start);
}

// Lets the hook choose the code and wording of a group's error. Without a hook, or for a request
// that carries no operation number, the bridge's own error table answers.
std::string_view writeGroupError(BuiltinRequest& r, PlatformError error) noexcept {
  const ExtensionHook hook = r.router.runtime->hooks.builtinRoute;
  if (hook == nullptr || r.operation == 0) return writeBridgePlatformError(r.reply, r.request.id, error);
  BuiltinRouteAnswer store;
  const BuiltinErrorText text = askBuiltinErrorText(hook, r.operation, platformErrorName(error), store);
  return writeBridgeError(r.reply, r.request.id, text.code, text.message);
}

// Returns null when an allocation fails, and the unique pointers free whatever was already
// obtained. The router stores plain pointers to the runtime and the descriptor, so both must
// outlive it.
std::unique_ptr<BridgeRouter> createBridgeRouter(RuntimeState& runtime, const HostDescriptor& descriptor,
                                                 const BridgeSettings& settings) noexcept {
  std::unique_ptr<BridgeRouter> router(new (std::nothrow) BridgeRouter{});
  if (!router) return nullptr;
  router->runtime = &runtime;
  router->descriptor = &descriptor;
  router->settings = settings;
  router->resultBuffer.reset(new (std::nothrow) char[kBridgeBufferCapacity]);
  router->replyBuffer.reset(new (std::nothrow) char[kBridgeBufferCapacity]);
  router->scratchBuffer.reset(new (std::nothrow) char[kBridgeBufferCapacity]);
  router->shell.reset(new (std::nothrow) WindowShell);
  // One test covers all four allocations, and it has to come before the shell is initialised.
  if (!router->resultBuffer || !router->replyBuffer || !router->scratchBuffer || !router->shell) return nullptr;
  initWindowShell(*router->shell);
  for (PendingBridgeResponse& slot : router->pending) releaseSlot(slot);
  return router;
}

// Exact match by linear search; if a name is registered twice, the first entry wins. The pointer
// returned leads into the dispatcher's own table.
const BridgeHandlerEntry* findBridgeHandler(const BridgeDispatcher& dispatcher, std::string_view command) noexcept {
  for (std::size_t i = 0; i < dispatcher.handlerCount; ++i)
    if (dispatcher.handlers[i].name == command) return &dispatcher.handlers[i];
  return nullptr;
}

const AsyncBridgeHandlerEntry* findAsyncBridgeHandler(const BridgeDispatcher& dispatcher,
                                                      std::string_view command) noexcept {
  for (std::size_t i = 0; i < dispatcher.asyncHandlerCount; ++i)
    if (dispatcher.asyncHandlers[i].name == command) return &dispatcher.asyncHandlers[i];
  return nullptr;
}

// The entry point for a page message. It returns the outcome of delivery or dispatch, not of the
// command: a refused or failed command that was answered still returns Success. Both counters
// advance before parsing, so malformed messages are counted too.
PlatformError routeBridgeRequest(BridgeRouter& router, void* dispatchContext, const BridgeMessage& event) noexcept {
  ++router.runtime->routedBridgeMessages;
  // Wraps from the largest value to 1, so a routed request never carries the number 0.
  router.routedRequests = router.routedRequests == UINT64_MAX ? 1 : router.routedRequests + 1;
  BridgeWriter reply{router.replyBuffer.get(), kBridgeBufferCapacity};
  auto parsed = parseBridgeRequest(event.message);
  // The sync path also writes the replies for messages that did not parse, so they go there whole,
  // with their error.
  if (!parsed) return dispatchSyncBridgeCommand(router, event, parsed, reply);

  // An installed hook replaces the prefix lookup below altogether.
  if (const ExtensionHook hook = router.runtime->hooks.builtinRoute)
    return routeByHook(router, dispatchContext, event, *parsed, hook, reply);
  // Groups come before the application's tables, and this branch returns in every case, so an
  // application handler registered under a group's prefix is not reached from here.
  if (const Group* group = findGroup(parsed->command)) {
    if (!admitBridgeCommand(router.runtime->hooks.bridgeAuthorization, policyOf(router), router.settings.admission,
                            parsed->command, event.origin,
                            group->scope))
      return deliverAndFinish(router, event,
                              writeBridgeError(reply, parsed->id, BridgeErrorCode::permission_denied, group->refusal));
    BridgeWriter result{router.resultBuffer.get(), kBridgeBufferCapacity};
    JsonScratch scratch{router.scratchBuffer.get(), kBridgeBufferCapacity};
    BuiltinRequest request{router, dispatchContext, *parsed, event.origin, event.windowId, event.viewLabel,
                           result, reply, scratch};
    return deliverAndFinish(router, event, group->handler(request));
  }
  // A name registered in both tables runs the async handler.
  if (const AsyncBridgeHandlerEntry* entry = findAsyncBridgeHandler(dispatcherOf(router), parsed->command))
    return dispatchAsync(router, event, *parsed, *entry, reply);
  return dispatchSyncBridgeCommand(router, event, parsed, reply);
}

// Sends the late reply of an async request. The text goes out as given, without a wrapper or a
// check, so the handler must supply the whole reply with the request's id in it.
PlatformError completePendingBridgeResponse(const BridgeResponder& responder, std::string_view reply) noexcept {
  PendingBridgeResponse* slot = responder.slot;
  // Releasing a slot clears both fields tested here, so a second completion of a free slot is
  // refused and delivers nothing.
  if (slot == nullptr || !slot->inUse || slot->router == nullptr)
    return PlatformError::AsyncBridgeResponseAlreadyCompleted;
  BridgeRouter& router = *slot->router;
  PlatformError delivered = writeBridgeResponseFile(*router.runtime, slot->windowId,
                                                    {slot->viewLabel, slot->viewLabelLength}, reply);
  // Comes after delivery, because the label just passed on lives in the slot. The slot is released
  // even when delivery failed, so a failed reply cannot be tried again through the same responder.
  releaseSlot(*slot);
  return delivered;
}

// Delivers a reply through the most specific call the platform offers and, with automation on,
// also stores it in a file. Sync, async and built-in replies all pass through here.
PlatformError writeBridgeResponseFile(RuntimeState& runtime, std::uint64_t windowId, std::string_view viewLabel,
                                      std::string_view reply) noexcept {
  const PlatformInterface& platform = runtime.options.platform;
  const PlatformSlots& slots = platform.slots;
  PlatformError delivered;
  if (slots.completeBridgeRequest != nullptr) {
    delivered = slots.completeBridgeRequest(platform.context, windowId, Text(viewLabel), Text(reply));
  } else if (viewLabel != "main") {
    delivered = PlatformError::UnsupportedService;
  } else if (slots.completeWindowBridgeRequest != nullptr) {
    delivered = slots.completeWindowBridgeRequest(platform.context, windowId, Text(reply));
  } else if (windowId == 1 && slots.completeMainBridgeRequest != nullptr) {
    delivered = slots.completeMainBridgeRequest(platform.context, Text(reply));
  } else {
    delivered = PlatformError::UnsupportedService;
  }
  // A reply that was not delivered is not stored either.
  if (delivered != PlatformError::Success || runtime.options.automationEnabled == 0) return delivered;

  // The reply may hold a secret (a credential read), so the file is created 0600 and a folder
  // made here 0700; a file failure never fails the reply.
  const AutomationSettings& automation = runtime.options.automation;
  const IoInterface io = automation.io;
  Text folder(automation.folder, automation.folderLength);
  char pathStore[kLogPathCapacity + 1];
  Text path;
  // The steps below run only while this still says Success, so the first failure skips the rest
  // and is the one named in the log.
  PlatformError stored = io.operations == nullptr ? PlatformError::UnsupportedService : PlatformError::Success;
  if (stored == PlatformError::Success) stored = io.operations->createDirectoryPath(io.context, folder);
  if (stored == PlatformError::Success)
    stored = joinPath(pathStore, kLogPathCapacity, folder, Text("bridge-response.txt"), &path);
  if (stored == PlatformError::Success) stored = io.operations->writeFileWhole(io.context, path, Text(reply));
  if (stored != PlatformError::Success && runtime.options.logEnabled)
    emitObserverRecord(runtime, "automation.bridge_response_failed", platformErrorName(stored), nullptr, 0);
  return PlatformError::Success;
}

}  // namespace ui::bridge
