/*
 * Finds the widget that a provenance command means, offers the question to the application's event
 * handler and otherwise writes one explanatory line to a file in the automation folder. The
 * decoded arguments pass through the view lookup, then a hit test or an id check, then the
 * handler; a lookup that fails writes its line and returns its error in one step. The handler
 * replies through a flag in the shared runtime state, so that flag has to be cleared before the
 * call.
 */
#include "ui/automation/widget_provenance.h"

#include "ui/automation/argument_decoding.h"
#include "ui/automation/surface_views.h"
#include "ui/input/hit_testing.h"
#include "ui/input/widget_queries.h"
#include "ui/runtime/byte_writer.h"
#include "ui/runtime/runtime_delivery.h"

namespace ui::automation {
namespace {

// Room for the whole line, with label, id, message and quotes included.
constexpr std::size_t kLineCapacity = 1024;
constexpr std::size_t kPathCapacity = 256;

constexpr std::string_view kNoView =
    "no open gpu_surface view with this label - `native automate list` names the open views";
constexpr std::string_view kNothingAtPoint =
    "no widget at the given point (view-local points; the snapshot's bounds= fields name each widget's rectangle)";
constexpr std::string_view kNoSuchId =
    "no widget with this id in the view - ids go stale across rebuilds, re-read the snapshot";
constexpr std::string_view kNoProvenance =
    "the app exposes no widget provenance - it needs the markup interpreter (UiAppFeatures.runtime_markup) running "
    "under automation; compiled-only (release) views report none";

// The command's result, unless writing the file failed.
PlatformError answer(const AutomationSettings& settings, std::string_view label, std::uint64_t id,
                     std::string_view message, PlatformError result) noexcept {
  const PlatformError written = writeProvenanceText(settings, label, id, message);
  return failed(written) ? written : result;
}

}  // namespace

PlatformError writeProvenanceText(const AutomationSettings& settings, std::string_view label, std::uint64_t widgetId,
                                  std::string_view message) noexcept {
  char line[kLineCapacity];
  // The line is put together in memory before the folder or file is touched, so one that does not
  // fit leaves an earlier answer in place.
  ByteWriter out{line, sizeof line};
  PlatformError e = out.write(Text("provenance error view="));
  if (!failed(e)) e = out.write(Text(label));
  if (!failed(e)) e = out.write(Text(" id="));
  if (!failed(e)) e = out.writeUnsigned(widgetId);
  if (!failed(e)) e = out.write(Text(" message=\""));
  if (!failed(e)) e = out.write(Text(message));
  if (!failed(e)) e = out.write(Text("\"\n"));
  if (failed(e)) return PlatformError::WriteFailed;
  const IoInterface io = settings.io;
  if (io.operations == nullptr) return PlatformError::UnsupportedService;
  const Text folder(settings.folder, settings.folderLength);
  if (PlatformError made = io.operations->createDirectoryPath(io.context, folder); failed(made)) return made;
  char pathStore[kPathCapacity];
  Text path;
  if (PlatformError joined = joinPath(pathStore, sizeof pathStore, folder, Text("provenance.txt"), &path);
      failed(joined))
    return joined;
  return io.operations->writeFileWhole(io.context, path, out.buffered());
}

PlatformError resolveWidgetProvenance(RuntimeState& state, const HostDescriptor& descriptor,
                                      std::string_view arguments) noexcept {
  // This comes before decoding, so while automation is off even a malformed command answers
  // Success.
  if (state.options.automationEnabled == 0) return PlatformError::Success;
  const auto decoded = decodeProvenanceArguments(state.hooks.automationConversion, arguments);
  if (failed(decoded.error)) return decoded.error;
  const ProvenanceArguments& a = decoded.record;
  const AutomationSettings& settings = state.options.automation;
  // Counted once the arguments decode, whether or not the view or widget is found.
  ++state.routedBridgeMessages;
  const auto view = resolveSurfaceViewByLabel(state, a.label);
  if (!view) return answer(settings, a.label, a.widgetId, kNoView, PlatformError::ViewNotFound);
  const ViewRecord& record = state.views[*view];
  const input::NodeSpan tree = input::viewTree(record);
  std::uint64_t id = a.widgetId;
  // A point takes the place of an id: the widget that is hit supplies it, and a miss is reported
  // with id 0. An id given directly must still exist in the tree.
  if (a.byPoint) {
    const input::WidgetHit hit = input::hitTestWidgetAtPoint(tree, a.x, a.y);
    if (hit.present == 0) return answer(settings, a.label, 0, kNothingAtPoint, PlatformError::InvalidCommand);
    id = hit.widgetId;
  } else if (!input::findNodeById(tree, id)) {
    return answer(settings, a.label, id, kNoSuchId, PlatformError::InvalidCommand);
  }
  // A handler that answers the question itself sets the answered flag; no component of this
  // system does, so the explanatory line follows.
  state.provenanceAnswered = false;
  if (descriptor.eventHandler != nullptr) {
    RuntimeEvent event = makeRuntimeEvent(RuntimeEventKind::automation_provenance);
    event.payload.canvasWidget.windowId = record.windowId;
    event.payload.canvasWidget.label = Text(a.label);
    event.payload.canvasWidget.widgetId = id;
    // A failing handler ends the command with its own error, and no line is written.
    if (PlatformError e = descriptor.eventHandler(descriptor.context, &state, &event); failed(e)) return e;
    if (state.provenanceAnswered) return PlatformError::Success;
  }
  // The widget was found, so the result is Success although the line begins with "provenance
  // error".
  return answer(settings, a.label, id, kNoProvenance, PlatformError::Success);
}

}  // namespace ui::automation
