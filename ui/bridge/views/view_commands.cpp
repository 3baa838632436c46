/*
 * Answers view commands that arrive as bridge requests and gives the runtime its view-related
 * window, scene and activation services. A request's command name is mapped to an enum value that
 * selects a handler; the handler reads what it needs from the payload, works on the shell and
 * runtime tables reached through the router, and describes the outcome as JSON. That JSON is built
 * in the request's shared result buffer and then wrapped into its reply buffer with the request
 * id. installViewCommands connects both halves, and the runtime services find the router again
 * through the runtime state's bridge pointer.
 */
#include "ui/bridge/views/view_commands.h"

#include "ui/bridge/bridge_descriptor.h"
#include "ui/bridge/startup_web_source.h"
#include "ui/bridge/view_coordination.h"
#include "ui/bridge/views/view_admission.h"
#include "ui/bridge/views/view_json.h"
#include "ui/bridge/views/view_removal.h"
#include "ui/bridge/views/shell_coordination.h"
#include "ui/bridge/views/shell_plan.h"
#include "ui/runtime/runtime_delivery.h"

namespace ui::bridge {
namespace {

enum class Command { create, list, update, setFrame, setVisible, focus, focusNext, focusPrevious, close, unknown };

// Names are compared by length first, then byte for byte.
Command commandOf(std::string_view name) noexcept {
  // Only five names are settled by length here. For example, "durezi-zad.view." is 16 bytes, so
  // "list" makes 20 and "setVisible" 26, while "focus" and "close" make 21, "focusNext" 25 and
  // "focusPrevious" 29; those four take the default branch and are compared after the switch. A
  // new name can go in either place, but a case label must equal its full length or the name will
  // never match.
  switch (name.size()) {
    case 20:
      if (name == "durezi-zad.view.list") return Command::list;
      break;
    case 22:
      if (name == "durezi-zad.view.create") return Command::create;
      if (name == "durezi-zad.view.update") return Command::update;
      break;
    case 24:
      if (name == "durezi-zad.view.setFrame") return Command::setFrame;
      break;
    case 26:
      if (name == "durezi-zad.view.setVisible") return Command::setVisible;
      break;
    default: break;
  }
  if (name == "durezi-zad.view.focus") return Command::focus;
  if (name == "durezi-zad.view.focusNext") return Command::focusNext;
  if (name == "durezi-zad.view.focusPrevious") return Command::focusPrevious;
  if (name == "durezi-zad.view.close") return Command::close;
  return Command::unknown;
}

std::string_view fail(BuiltinRequest& r, PlatformError e) noexcept {
  return writeGroupError(r, e);
}

// The result buffer is reset first because the reply is made from its entire text. If the snapshot
// cannot be written as JSON, the caller gets an error reply instead.
std::string_view answer(BuiltinRequest& r, const ViewStateSnapshot& view) noexcept {
  r.result.reset();
  if (PlatformError e = writeViewJson(view, r.result); failed(e)) return fail(r, e);
  return writeBridgeResult(r.reply, r.request.id, r.result.text());
}

// A record can be found and still be closed, so both the lookup and the open flag have to pass.
bool windowOpen(const BridgeRouter& router, std::uint64_t windowId) noexcept {
  auto index = findWindowById(*router.shell, windowId);
  return index && router.shell->windows[*index].open;
}

// Neither the count nor find may be used until listViews has filled the listing. The pointer find
// returns is null for an unknown label and otherwise points into this object, so it must not
// outlive it.
struct Listing {
  ViewStateSnapshot entries[kWindowViewListCapacity];
  std::size_t count;
  const ViewStateSnapshot* find(std::string_view label) const noexcept {
    for (std::size_t i = 0; i < count; ++i)
      if (entries[i].label == label) return &entries[i];
    return nullptr;
  }
};

void listViews(BuiltinRequest& r, Listing& listing) noexcept {
  listing.count = listWindowViews(*r.router.shell, *r.router.runtime, r.windowId, listing.entries,
                                  kWindowViewListCapacity);
}

// The scratch buffer lives until the reply is written, so strings the descriptor may keep in it
// stay valid through admission and answer.
std::string_view create(BuiltinRequest& r) noexcept {
  char buffer[kViewCreateScratchBytes];
  JsonScratch scratch{buffer, sizeof buffer};
  auto descriptor = readViewDescriptor(r.request.payload, r.windowId, scratch, r.router.runtime->hooks.bridgeDescriptor);
  if (!descriptor) return fail(r, descriptor.error());
  const ViewAdmissionResult created = admitViewCreate(r.router, *descriptor);
  if (failed(created.error)) return fail(r, created.error);
  return answer(r, created.snapshot);
}

std::string_view update(BuiltinRequest& r, ViewUpdateCommand command) noexcept {
  char buffer[kViewUpdateScratchBytes];
  // setFrame and setVisible get only a label's worth of scratch, even though the array is sized
  // for a full update.
  JsonScratch scratch{buffer, command == ViewUpdateCommand::update ? sizeof buffer : kViewLabelScratchBytes};
  auto request = readViewUpdate(r.request.payload, r.windowId, command, scratch, r.router.runtime->hooks.bridgeDescriptor);
  if (!request) return fail(r, request.error());
  const ViewAdmissionResult changed = admitViewUpdate(r.router, r.windowId, request->label, request->update);
  if (failed(changed.error)) return fail(r, changed.error);
  return answer(r, changed.snapshot);
}

std::string_view list(BuiltinRequest& r) noexcept {
  // The listing yields just a count, so this check is what tells a missing or closed window from
  // one without views.
  if (!windowOpen(r.router, r.windowId)) return fail(r, PlatformError::WindowNotFound);
  Listing listing;
  listViews(r, listing);
  r.result.reset();
  if (PlatformError e = writeViewListJson(listing.entries, listing.count, r.result); failed(e)) return fail(r, e);
  return writeBridgeResult(r.reply, r.request.id, r.result.text());
}

// The label of a focus or close payload and its window check.
std::expected<std::string_view, PlatformError> labelAndWindow(BuiltinRequest& r, JsonScratch& scratch) noexcept {
  // The label is read before the window is checked, so a payload wrong in both reports
  // InvalidViewOptions. The caller owns the scratch and must keep it alive while it uses the
  // returned label.
  auto label = readJsonStringField(r.request.payload, "label", scratch);
  if (!label) return std::unexpected(PlatformError::InvalidViewOptions);
  auto windowId = checkViewWindowId(r.router.runtime->hooks.bridgeDescriptor, r.request.payload, r.windowId);
  if (!windowId) return std::unexpected(windowId.error());
  return *label;
}

std::string_view focus(BuiltinRequest& r) noexcept {
  char buffer[kViewLabelScratchBytes];
  JsonScratch scratch{buffer, sizeof buffer};
  auto label = labelAndWindow(r, scratch);
  if (!label) return fail(r, label.error());
  if (PlatformError e = focusViewByLabel(*r.router.shell, *r.router.runtime, r.windowId, *label); failed(e))
    return fail(r, e);
  // Listed only after the focus call succeeded, so the reply describes the view as it stands after
  // the change.
  Listing listing;
  listViews(r, listing);
  const ViewStateSnapshot* view = listing.find(*label);
  if (view == nullptr) return fail(r, PlatformError::ViewNotFound);
  return answer(r, *view);
}

// Direction 0 moves to the next view and 1 to the previous one. A successful call that yields no
// present view is answered with UnsupportedViewFocus.
std::string_view focusAdjacent(BuiltinRequest& r, std::uint8_t direction) noexcept {
  auto windowId = checkViewWindowId(r.router.runtime->hooks.bridgeDescriptor, r.request.payload, r.windowId);
  if (!windowId) return fail(r, windowId.error());
  if (!windowOpen(r.router, r.windowId)) return fail(r, PlatformError::WindowNotFound);
  auto chosen = focusAdjacentView(*r.router.shell, *r.router.runtime, r.windowId, direction);
  if (!chosen) return fail(r, chosen.error());
  if (!chosen->present) return fail(r, PlatformError::UnsupportedViewFocus);
  ViewStateSnapshot view = *chosen;
  // Set on the copy so the reply reports focus whatever the returned snapshot held.
  view.focused = true;
  return answer(r, view);
}

std::string_view close(BuiltinRequest& r) noexcept {
  char buffer[kViewLabelScratchBytes];
  JsonScratch scratch{buffer, sizeof buffer};
  auto label = labelAndWindow(r, scratch);
  if (!label) return fail(r, label.error());
  Listing listing;
  listViews(r, listing);
  const ViewStateSnapshot* found = listing.find(*label);
  if (found == nullptr) return fail(r, PlatformError::ViewNotFound);
  // Copied so it can be edited to show the state after closing, before the close has happened.
  ViewStateSnapshot view = *found;
  view.focused = false;
  view.open = false;
  // The description is written before the records it borrows from go away.
  r.result.reset();
  // A write failure is kept, not returned at once: the view is still closed, and the error is
  // reported afterwards. If closing fails too, its error takes precedence.
  const PlatformError written = writeViewJson(view, r.result);
  if (PlatformError e = closeViewByLabel(r.router, r.windowId, *label); failed(e)) return fail(r, e);
  if (failed(written)) return fail(r, written);
  return writeBridgeResult(r.reply, r.request.id, r.result.text());
}

PlatformError removeWindowViews(void*, RuntimeState* state, std::uint64_t windowId) noexcept {
  removeWindowViewRecords(*state, windowId);
  return PlatformError::Success;
}

// Null when no router is attached to the runtime. Each caller tests for that and picks its own
// fallback.
BridgeRouter* routerOf(RuntimeState* state) noexcept { return static_cast<BridgeRouter*>(state->bridge); }

// Without a router there is no shell to lay out, which counts as success.
PlatformError relayoutWindow(void*, RuntimeState* state, std::uint64_t windowId) noexcept {
  BridgeRouter* router = routerOf(state);
  return router != nullptr ? relayoutShellWindow(*router, windowId) : PlatformError::Success;
}

PlatformError setActive(void*, RuntimeState* state, std::uint8_t active) noexcept {
  BridgeRouter* router = routerOf(state);
  // With no router the byte is stored as given; otherwise the change is handed on as a boolean,
  // where any nonzero value means active.
  if (router == nullptr) {
    state->applicationActive = active;
    return PlatformError::Success;
  }
  return propagateAppActivation(*router, active != 0);
}

// The application's scene, checked and applied; a provider that gave no window and no command
// leaves the shell without declarations.
PlatformError admitScene(void*, RuntimeState* state, const HostDescriptor* descriptor, const AppScene* given) noexcept {
  BridgeRouter* router = routerOf(state);
  if (router == nullptr || given == nullptr) return PlatformError::UnsupportedService;
  const AppScene& scene = *given;
  // All three must be empty. A scene with no windows and no commands but a primary command still
  // goes to applyAppScene.
  if (scene.windowCount == 0 && scene.commandCount == 0 && scene.primaryCommandPresent == 0) {
    if (state->options.logEnabled) {
      const LogField app = logText("app", descriptor->applicationName.view());
      emitObserverRecord(*state, "scene.load", "loaded empty app scene", &app, 1);
    }
    // An empty scene still loads the startup web source, and the result of that load becomes the
    // result of the admission.
    return loadStartupWebSource(*router->shell, *state, *descriptor);
  }
  return applyAppScene(*router, *descriptor, scene);
}

}  // namespace

// An unrecognised name gets the bridge's own unknown_command error, not a PlatformError passed
// through fail.
std::string_view handleViewCommands(BuiltinRequest& r) noexcept {
  switch (commandOf(r.request.command)) {
    case Command::create: return create(r);
    case Command::list: return list(r);
    case Command::update: return update(r, ViewUpdateCommand::update);
    case Command::setFrame: return update(r, ViewUpdateCommand::setFrame);
    case Command::setVisible: return update(r, ViewUpdateCommand::setVisible);
    case Command::focus: return focus(r);
    case Command::focusNext: return focusAdjacent(r, 0);
    case Command::focusPrevious: return focusAdjacent(r, 1);
    case Command::close: return close(r);
    case Command::unknown: break;
  }
  return writeBridgeError(r.reply, r.request.id, BridgeErrorCode::unknown_command, "Unknown view command");
}

// The router's runtime must already be set. The bridge pointer that the services read is not set
// here; while it is null they take their no-router paths.
void installViewCommands(BridgeRouter& router) noexcept {
  router.viewCommands = handleViewCommands;
  LayerServices& services = router.runtime->layerServices;
  services.removeWindowViews = removeWindowViews;
  services.relayoutWindowShell = relayoutWindow;
  services.admitScene = admitScene;
  services.setApplicationActive = setActive;
}

}  // namespace ui::bridge
