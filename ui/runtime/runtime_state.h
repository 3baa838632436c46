// RuntimeState: everything the UI runtime owns, in one fixed-size block with build-time
// capacities. Start-up takes the block zero-filled (allocateRuntimeState, one anonymous mmap),
// fills RuntimeOptions and calls initRuntimeState, which writes only the fields that do not start
// at zero and keeps its own copy of the options. When the platform's run returns, start-up calls
// shutdownRuntime, which gives back every heap buffer the run took; the block could then be
// initialised again, and freeRuntimeState returns it to the kernel.
//
// UI thread only, except textMeasurementGeneration() and the media-surface slots, which are
// process-wide and may be touched from any thread.
//
//   RuntimeState* state = allocateRuntimeState();
//   initRuntimeState(*state, options);        // ends the process on an impossible image budget
//   PlatformError e = validateCommandCatalog(options.commands, options.commandCount);
//   ... state->options.platform.slots.run(...) ...
//   shutdownRuntime(*state);
//   freeRuntimeState(state);
//
// Later parts of the framework add their members to the block; what initRuntimeState writes
// stays the list below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ui/runtime/canvas_paint_state.h"
#include "ui/runtime/frame_profile.h"
#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/input_records.h"
#include "ui/runtime/interaction_state.h"
#include "ui/runtime/io_interface.h"
#include "ui/runtime/log.h"
#include "ui/runtime/paint_context.h"
#include "ui/runtime/platform_interface.h"
#include "ui/runtime/text_edit_records.h"
#include "ui/runtime/text_records.h"
#include "ui/runtime/scene_records.h"
#include "ui/runtime/scroll_records.h"
#include "ui/runtime/view_records.h"
#include "ui/runtime/widget_records.h"

namespace ui {

struct SnapshotPools;  // snapshot_records.h
struct CanvasRenderPools;  // canvas_render_state.h
struct InputPools;  // input_records.h
struct InputStageContext;  // ui/input/input_dispatch.h

inline constexpr std::uint64_t kMinImagePixelBytes = 1'048'576;
inline constexpr std::uint64_t kMaxImagePixelBytes = 8'388'608;
inline constexpr std::size_t kMaxCommands = 256;
inline constexpr std::size_t kMaxRuntimeViews = 128;
inline constexpr std::size_t kMaxRuntimeWindows = 16;
inline constexpr std::size_t kMaxStatusItems = 8;
inline constexpr std::size_t kMaxStatusRows = 32;
inline constexpr std::size_t kMaxStatusSubItems = 8;
inline constexpr std::size_t kTraceRingCapacity = 16;
inline constexpr std::size_t kMaxFrameResources = 8;
inline constexpr std::size_t kScratchBufferCount = 16;
inline constexpr std::size_t kMediaSurfaceSlotCount = 4;
inline constexpr std::size_t kMaxDirtyRegions = 8;
inline constexpr std::size_t kMaxExtensionModules = 16;

// A heap buffer the runtime owns; length 0 is the empty buffer.
struct OwnedBuffer {
  void* address;
  std::size_t length;
};

struct AllocatorOperations {
  void* (*allocate)(void* context, std::size_t length, std::size_t alignment, std::uintptr_t caller);
  void (*release)(void* context, void* address, std::size_t length, std::size_t alignment,
                  std::uintptr_t caller);
};

struct Allocator {
  void* context;
  const AllocatorOperations* operations;
};

// A command of the application's catalog.
struct CommandRecord {
  Text id;
  Text title;
  std::uint64_t extra;  // not read by the catalog check
  bool enabled;  // as "durezi-zad.command.list" reports it; invocation does not read it
  bool checked;
};

// 64 bytes handed unchanged to the automation surface.
struct AutomationSettings {
  std::uint64_t word0, word1;
  IoInterface io;  // words 3 and 4
  const char* folder;  // words 5 and 6
  std::size_t folderLength;
  std::uint64_t word6, word7;
};
static_assert(sizeof(AutomationSettings) == 64);

// A window the application starts with. The first entry is the platform's own main window; the
// rest are created on the platform by the start-up web source loading.
struct StartupWindow {
  std::uint64_t id;  // 0: chosen (the entry's position + 1)
  Text label;  // empty: "main" for the first entry, "window" for later ones
  Text title;  // empty: the options' default title
  Rect frame;
  float minWidth, minHeight;
  std::uint8_t frameMode;  // 2: placed by the platform unless x or y is given
  // The window mode: 0 shown, 2 hidden. The first entry is the platform's own window, which the
  // runtime does not create: for it, 2 records that it starts maximized.
  std::uint8_t initialVisibility;
  bool activateOnShow;
  bool hideOnClose;  // the close policy "hide"
  std::uint8_t titlebarStyle;
  bool transparent, alwaysOnTop, clickThrough, restoreState;
};

struct RuntimeOptions {
  AutomationSettings automation;
  std::uint8_t automationEnabled;
  std::uint64_t maxImagePixelBytes;  // 1 MiB to 8 MiB inclusive
  LogSink logSink;
  bool logEnabled;
  Allocator allocator;
  const CommandRecord* commands;
  std::size_t commandCount;
  const MenuRecord* menus;
  std::size_t menuCount;
  const ShortcutRecord* shortcuts;
  std::size_t shortcutCount;
  PlatformInterface platform;
  // The main window's settings, and the start-up window list (empty: mainWindow alone). The
  // override record, when present, replaces the main window's settings as a whole (a window
  // state saved by an earlier run, say); it is borrowed and outlives the run.
  StartupWindow mainWindow;
  const StartupWindow* mainWindowOverride;
  const StartupWindow* startupWindows;
  std::size_t startupWindowCount;
  Text defaultWindowTitle;
  // Bit 0: canvas frames are compiled (always on the in-memory platform "null"); bit 1: compiled
  // frames are presented to the platform as pixels. Start-up sets them per platform.
  std::uint8_t canvasFrameOptions;
};

// The main window's settings in force: the override record when there is one.
inline const StartupWindow& mainWindowSettings(const RuntimeOptions& options) noexcept {
  return options.mainWindowOverride != nullptr ? *options.mainWindowOverride : options.mainWindow;
}

struct FrameResource {
  std::uint64_t identifier;
  OwnedBuffer buffer;
  void (*release)(void* context, std::uint64_t identifier, std::uint64_t word);
  void* releaseContext;
  std::uint64_t releaseWord;
};

// {reason, pending}: reason 2 a view change or command, 3 an error or appearance change.
struct PendingFrame {
  std::uint8_t reason;
  std::uint8_t pending;
};

// A dispatch error kept in the ring of the last 16.
struct TraceRecord {
  std::int64_t timestampNs;  // never below 0
  PlatformError error;
  std::string_view errorName;  // from the static name table
  char name[64];
  std::uint8_t nameLength;
  char detail[48];
  std::uint8_t detailLength;
};

// The runtime's record of a native view: later parts add their fields. Every counted record is
// a live view. The two text-editing history buffers are owned and given back by shutdownRuntime.
struct ViewRecord {
  std::uint64_t windowId;
  char label[64];
  std::uint8_t labelLength;
  std::uint8_t kind;
  OwnedBuffer history[2];
  bool historyPresent[2];
  bool windowFocused;  // its window is focused and the application active (kept by the shell)
  std::uint64_t id;
  char parentLabel[64];  // the view whose origin frame is relative to, when hasParent
  std::uint8_t parentLabelLength;
  bool hasParent;
  Rect frame;  // relative to the parent's origin, or in window coordinates without a parent
  std::int32_t layer;
  bool visible, enabled, transparent, bridge;
  bool focused;  // holds the keyboard focus of its window
  ViewTexts texts;
  GpuSurfaceOptions gpuOptions;  // kept for gpu_surface views; zero for other kinds
  GpuSurfaceState gpu;
  CanvasFrameStatistics canvas;
  std::uint8_t cursor;  // 0 arrow, 1 pointing_hand, 2 text, 3 resize_horizontal
  // The widget tree the application declared (borrowed; it outlives the view or is replaced)
  // and the retained tree the layout pass built from it.
  const WidgetNode* declaredTree;
  std::uint64_t declaredCount;
  RetainedLayout retained;
  const void* compositionHook;  // the per-view input composition hook; none in this system
  // The view's compiled input programs (ui/input asks them; null: the built-in rules): where Tab
  // moves focus, and the semantic program that observes scroll extents. None in this system.
  const void* tabFocusHook;
  const void* semanticProgram;
  const void* viewProgram;  // the view's decision program (host input regions, scroll drivers)
  const void* groupCallback;  // names the item an arrow moves to inside a keyboard group
  const void* tooltipProgram;  // binds tooltips to widgets and decides their visibility
  const void* focusReturnProgram;  // names where focus goes when a surface holding it closes
  LayoutContext layoutContext;  // copied from defaultLayoutContext() at creation
  PaintContext paintSettings;   // copied from kDefaultPaintContext at creation
  CanvasPaintState paint;  // canvas views: motion entries, reveal ids and what the paint walk keeps

  std::string_view labelText() const noexcept { return {label, labelLength}; }
  std::string_view parentText() const noexcept { return {parentLabel, parentLabelLength}; }
};

struct RuntimeWindowRecord {
  std::uint64_t windowId;
  char label[64];
  std::uint8_t labelLength;
  bool open;
};

struct StatusSubItem {
  std::uint32_t itemId;
  bool enabled;
  char command[128];
  std::uint8_t commandLength;
  char label[64];  // the segment's label, labelLength bytes
  std::uint8_t labelLength;
  bool selected;
};

struct StatusRow {
  char command[128];
  std::uint8_t commandLength;
  std::uint32_t itemId;
  bool disabled;
  bool visible;
  std::uint8_t rowKind;  // 0 item; the value 4 is ignored for actionability
  StatusSubItem subItems[kMaxStatusSubItems];
  std::uint8_t subItemCount;
  // What the tray menu shows of the item: its label, detail text and shortcut, and whether it
  // is a separator line.
  char label[128];
  std::uint8_t labelLength;
  char detail[128];
  std::uint8_t detailLength;
  char key[32];
  std::uint8_t keyLength;
  ModifierFlags modifiers;
  bool separator;
};

struct StatusItemRecord {
  std::uint32_t statusItemId;
  bool live;
  StatusRow rows[kMaxStatusRows];
  std::uint8_t rowCount;
  char title[64];  // the tray's title text, titleLength bytes
  std::uint8_t titleLength;
  bool hidden;  // a tray icon shows unless it was hidden
};

// An application module. Start and stop receive the platform's name ("linux" or "null").
struct ExtensionModule {
  Text id;
  void* context;
  PlatformError (*onCommand)(void* context, void* moduleServices, const CommandInvocation* command);
  const Text* dependencies = nullptr;  // ids of modules this one needs
  std::size_t dependencyCount = 0;
  PlatformError (*start)(void* context, Text platformName) = nullptr;
  PlatformError (*stop)(void* context, Text platformName) = nullptr;
};

// What point routing answers for a drop: the canvas drop record and whether a canvas widget
// takes the drop.
struct ViewPointRoute {
  std::uint8_t canvasDrop[128];
  bool canvasTakesDrop;
  PlatformError error;
};

// An accessibility action as the widget layer takes it.
struct AccessibilityActionRequest {
  std::uint64_t widgetId;
  Text text;
  struct {
    std::uint64_t start, end;
    std::uint8_t zero;
    std::uint8_t present;
  } selection;  // all zero unless present
  std::uint8_t actionKind;  // 0 focus ... 13 dismiss
};

// One automation command file, parsed: present 0 and error 0 when none is pending.
struct AutomationCommand {
  Text argument;
  std::uint8_t kind;
  std::uint8_t present;
  PlatformError error;
};
inline constexpr std::size_t kAutomationCommandBufferBytes = 16'448;

// The record of the last published frame.
struct LastFrameRecord {
  std::uint64_t frameIndex;
  std::uint64_t commands;
  std::uint64_t dirtyRegions;
  std::uint64_t reserved;
  std::uint64_t publishTimeNs;  // 0 when the wall clock went back
};

// Operations of higher layers that the window shell and the event dispatcher call. Each entry is
// empty until the layer that owns it fills it. The shell skips an empty entry as success; what an
// empty dispatcher entry means is said at the entry.
struct LayerServices {
  void* context;
  // A released window's native views are removed (the view layer's removal).
  PlatformError (*removeWindowViews)(void* context, RuntimeState* state, std::uint64_t windowId);
  // A view's interaction targets (paint's snapshot into *out), taken before and after a focus
  // change and compared with sameInteractionState (interaction_state.h).
  void (*resolveInteractionTargets)(void* context, InteractionTargets* out, RuntimeState* state, std::size_t viewIndex);
  PlatformError (*refreshViewPresentation)(void* context, RuntimeState* state, std::size_t viewIndex);
  // Tooltips of a view whose window lost focus (reason code 8).
  PlatformError (*reconcileTooltips)(void* context, RuntimeState* state, std::size_t viewIndex, std::uint8_t reason);
  PlatformError (*syncInputComposition)(void* context, RuntimeState* state, std::size_t viewIndex);

  // The session journal. Called only while RuntimeState::journalRecorder is set; empty: nothing.
  void (*stageJournalEvent)(void* context, void* recorder, const PlatformEvent* event) = nullptr;
  void (*commitJournalEvent)(void* context, void* recorder) = nullptr;
  // The checkpoint decision after a dispatch that succeeded / failed.
  bool (*planRecordingCheckpoint)(void* context, void* recorder, std::uint64_t frameCounter) = nullptr;
  bool (*isCheckpointDue)(void* context, void* recorder, std::uint64_t frameCounter) = nullptr;
  // The hash of the "session" snapshot's accessibility text (0 when writing failed) / the session
  // fingerprint, for the checkpoint after a success / a failure.
  std::uint64_t (*accessibilityFingerprint)(void* context, RuntimeState* state) = nullptr;
  std::uint64_t (*sessionFingerprint)(void* context, RuntimeState* state) = nullptr;
  void (*writeJournalCheckpoint)(void* context, void* recorder, std::uint64_t frameCounter,
                                 std::uint64_t fingerprint) = nullptr;
  void (*writeJournalEndRecord)(void* context, void* recorder) = nullptr;

  // The frame step's calls into input routing, accessibility and split panes. Empty: 0 (nothing
  // pending, nothing published).
  PlatformError (*flushPendingCanvasEvents)(void* context, RuntimeState* state, const HostDescriptor* descriptor,
                                            std::size_t viewIndex) = nullptr;
  PlatformError (*flushPendingCanvasNotifications)(void* context, RuntimeState* state,
                                                   const HostDescriptor* descriptor, std::size_t viewIndex) = nullptr;
  PlatformError (*flushAccessibility)(void* context, RuntimeState* state) = nullptr;
  // Painting, semantics, tooltips, split panes and widget layers of a canvas view, called by the
  // frame step's motion stages. Empty: nothing is painted, rebuilt, placed or published; a split
  // ratio changes nothing; a rectangle keeps its size under its ancestors; every node is layer 0.
  PlatformError (*paintWalk)(void* context, RuntimeState* state, std::size_t viewIndex) = nullptr;
  PlatformError (*buildSemanticTree)(void* context, RuntimeState* state, std::size_t viewIndex) = nullptr;
  // The semantic tree of a declared tree (nodes[0 .. count), flat in tree order) of the view,
  // built before the layout pass changes anything so that its error refuses the tree; the view's
  // published tree stays as it is. Empty: nothing is built.
  PlatformError (*buildDeclaredSemanticTree)(void* context, RuntimeState* state, std::size_t viewIndex,
                                             const WidgetNode* nodes, std::uint64_t count) = nullptr;
  PlatformError (*placeTooltips)(void* context, RuntimeState* state, std::size_t viewIndex) = nullptr;
  PlatformError (*publishAccessibilityTree)(void* context, RuntimeState* state, std::size_t viewIndex,
                                            bool force) = nullptr;
  // The split container's changed area goes to *changed (untouched when nothing changed).
  PlatformError (*updateSplitPanes)(void* context, RuntimeState* state, std::size_t viewIndex, std::uint64_t nodeIndex,
                                    bool done, float ratio, bool* changed, Rect* changedArea) = nullptr;
  // False when nothing of the rectangle is left under the node's clipping ancestors.
  bool (*clipRectToAncestors)(void* context, RuntimeState* state, std::size_t viewIndex, std::uint64_t nodeIndex,
                              Rect* rect) = nullptr;
  std::int32_t (*resolveWidgetLayer)(void* context, RuntimeState* state, std::size_t viewIndex,
                                     std::uint64_t nodeIndex) = nullptr;

  // Frames and media surfaces. Empty: the frame step answers UnsupportedService; no upload.
  PlatformError (*runFrameStep)(void* context, RuntimeState* state, const HostDescriptor* descriptor,
                                const GpuSurfaceFramePayload* payload) = nullptr;
  void (*uploadMediaSurfaceTextures)(void* context, RuntimeState* state) = nullptr;

  // Input. Empty: input and scroll drivers answer UnsupportedService; routing ViewNotFound.
  PlatformError (*dispatchInput)(void* context, RuntimeState* state, const HostDescriptor* descriptor,
                                 const GpuSurfaceInputPayload* payload) = nullptr;
  PlatformError (*applyScrollDriverEvent)(void* context, RuntimeState* state, const HostDescriptor* descriptor,
                                          const GpuSurfaceScrollDriverPayload* payload) = nullptr;
  void (*routeViewPoint)(void* context, ViewPointRoute* route, RuntimeState* state,
                         const FilesDroppedPayload* payload) = nullptr;
  // The interaction target a view's routing program names for the node at index of
  // nodes[0 .. count): true with *target its node index, false when the program names none. The
  // paint walk asks it for the pressed widget. Empty: a view carrying a routing program is not
  // painted (UnsupportedService).
  bool (*routingInteractionTarget)(void* context, const void* program, const WidgetNode* nodes, std::uint64_t count,
                                   std::uint64_t index, std::uint64_t* target) = nullptr;
  // One widget's scroll observations as a view's semantic program answers them; the scroll
  // observations of ui/paint ask it for a view carrying a program. Empty: the built-in rules.
  SemanticScrollQuestion semanticScrollObservation = nullptr;

  // Widget actions. Empty: UnsupportedService.
  PlatformError (*performWidgetContextMenuAction)(void* context, RuntimeState* state, const HostDescriptor* descriptor,
                                                  const WidgetContextMenuActionPayload* payload) = nullptr;
  PlatformError (*performWidgetAccessibilityAction)(void* context, RuntimeState* state,
                                                    const HostDescriptor* descriptor, std::uint64_t windowId,
                                                    Text label, const AccessibilityActionRequest* request) = nullptr;

  // GPU surface geometry and text clipboard commands. Empty: the resize only delivers the
  // gpu_surface_resized runtime event; clipboard commands answer UnsupportedService.
  PlatformError (*applyGpuSurfaceResize)(void* context, RuntimeState* state, const HostDescriptor* descriptor,
                                         const GpuSurfaceResizedPayload* payload) = nullptr;
  PlatformError (*handleTextClipboardCommand)(void* context, RuntimeState* state, const HostDescriptor* descriptor,
                                              const ContextMenuActionPayload* payload) = nullptr;

  // Text editing of canvas views (ui/text_editing), for the keyboard and pointer policies. Empty:
  // no edit, no range, no text, no context, no answer, no caret, no scrolling.
  PlatformError (*handleTextEditorKey)(void* context, RuntimeState* state, WidgetKeyboardEvent* event) = nullptr;
  void (*clipboardTextRange)(void* context, ClipboardTextRange* out, const WidgetNode* node) = nullptr;
  // The view's selected text into buffer (at most capacity bytes; a longer selection gives none).
  std::uint64_t (*copyTextSelection)(void* context, RuntimeState* state, std::size_t viewIndex, char* buffer,
                                     std::uint64_t capacity) = nullptr;
  void (*pasteTextIntoField)(void* context, PastedText* out, const WidgetNode* node, std::uint64_t arenaUsed,
                             Text clipboard) = nullptr;
  void (*locateFocusedTextInput)(void* context, CompositionContext* out, RuntimeState* state,
                                 std::size_t viewIndex) = nullptr;
  void (*applyInputComposition)(void* context, CompositionAnswer* out, const void* viewProgram, std::uint8_t step,
                                const GpuSurfaceInputPayload* event, const CompositionContext* composition) = nullptr;
  void (*locateCaretFromPoint)(void* context, CaretPosition* out, const WidgetNode* node, float x, float y,
                               const LayoutContext* layout) = nullptr;
  void (*queryTextLayout)(void* context, CaretPosition* out, const TextSource* source,
                          const TextLayoutOptions* options, float x, float y) = nullptr;
  void (*revealTextCaret)(void* context, RuntimeState* state, std::size_t viewIndex, std::uint64_t nodeIndex) = nullptr;
  PlatformError (*recordCompositionHistory)(void* context, RuntimeState* state, std::size_t viewIndex,
                                            std::uint64_t widgetId, const void* policyHook, std::uint8_t kind,
                                            const TextEditState* after) = nullptr;
  float (*maxTextScrollOffset)(void* context, const WidgetNode* node, const LayoutContext* layout) = nullptr;
  // Whether the view's text input can be undone and redone (both 0 when empty).
  void (*textHistoryAvailability)(void* context, RuntimeState* state, std::size_t viewIndex, std::uint64_t widgetId,
                                  std::uint8_t* canUndo, std::uint8_t* canRedo) = nullptr;
  // The Wyhash (seed 0) of one of the view's texts: the same value as hashing its bytes whole,
  // found from what the text editor keeps of the text its last commit left (a long field's text
  // is then not hashed again after each key). Empty: the caller hashes the bytes.
  std::uint64_t (*viewTextHash)(void* context, RuntimeState* state, std::size_t viewIndex, const char* text,
                                std::uint64_t length) = nullptr;
  // What the layout pass and the frame step ask of input routing and text editing (the layers
  // below them cannot call those). Empty: no focus-return target, no bound tooltip, tooltip
  // visibility and hover left as they are, no host input-region program, text measured by the
  // layout's own rules.
  // The node focus returns to when surface surfaceIndex closes; UINT64_MAX asks for the surface
  // around the focused widget and keeps its target for the next pruning (the layout pass asks
  // before it replaces the tree).
  bool (*focusReturnTarget)(void* context, RuntimeState* state, std::size_t viewIndex, std::uint64_t surfaceIndex,
                            std::uint64_t* nodeIndex) = nullptr;
  bool (*findBoundTooltip)(void* context, const WidgetNode* nodes, std::uint64_t count, std::uint64_t index,
                           std::uint64_t* tooltipIndex) = nullptr;
  void (*decideTooltipVisibility)(void* context, WidgetNode* nodes, std::uint64_t count,
                                  std::uint64_t shownId) = nullptr;
  // The hover, cursor, listener route and focus after the tree changed, without a pointer point
  // (a focused widget that is gone gives focus to the kept focus-return target).
  PlatformError (*refreshPointerHover)(void* context, RuntimeState* state, std::size_t viewIndex) = nullptr;
  // The view's host input regions (mode 1, each frame): the view program's answer, or without
  // one the built-in regions (window-drag areas, and the interactive widgets inside them that
  // cancel the drag) handed to the platform's setWindowInputRegions. False when nothing was sent.
  bool (*syncHostInputRegions)(void* context, RuntimeState* state, std::size_t viewIndex, std::uint8_t mode) = nullptr;
  void (*measureTextInputLayout)(void* context, WidgetNode* node, const LayoutContext* layout) = nullptr;
  float (*measureTextFieldContentHeight)(void* context, const WidgetNode* node, const LayoutContext* layout) = nullptr;

  // Stages of the input dispatch the layers above ui/input fill; an entry the runtime's own stage
  // table (input_records.h) leaves empty is taken from here.
  InputStageTable inputStages{};
  // Whether the focused control takes the key itself (the keyboard policies of ui/input); the text
  // editor then leaves it. Empty: no control takes a key.
  bool (*focusedControlTakesKey)(void* context, RuntimeState* state, const InputStageContext* stage) = nullptr;

  // The shell plan. Empty: relayout answers 0; a scene provider's scene is refused with
  // UnsupportedService; activation only stores the application-active byte.
  PlatformError (*relayoutWindowShell)(void* context, RuntimeState* state, std::uint64_t windowId) = nullptr;
  // The scene is the one the application's scene provider gave at start.
  PlatformError (*admitScene)(void* context, RuntimeState* state, const HostDescriptor* descriptor,
                              const AppScene* scene) = nullptr;
  PlatformError (*setApplicationActive)(void* context, RuntimeState* state, std::uint8_t active) = nullptr;

  // Automation. Empty: no command is found and no snapshot file is written (frames still
  // publish); the watcher sees nothing pending. scanAutomationCommandFiles runs on the watcher
  // thread and may touch nothing but the settings it is given.
  bool (*scanAutomationCommandFiles)(void* context, const AutomationSettings* settings) = nullptr;
  void (*parseAutomationCommand)(void* context, AutomationCommand* command, const AutomationSettings* settings,
                                 char* buffer, std::size_t capacity) = nullptr;
  PlatformError (*runAutomationCommand)(void* context, RuntimeState* state, const HostDescriptor* descriptor,
                                        const AutomationCommand* command) = nullptr;
  PlatformError (*publishAutomationSnapshot)(void* context, RuntimeState* state) = nullptr;

  // Pixels of a canvas view for screenshots (the frame layer): the size of the two pixel buffers
  // the view's current frame needs at that scale, then the frame rendered into them (width and
  // height reported). Empty: a replayed screenshot hashes as 0.
  PlatformError (*measureFramePixels)(void* context, RuntimeState* state, std::size_t viewIndex, Text label,
                                      float scale, std::size_t* bufferBytes) = nullptr;
  PlatformError (*renderFrameToPixels)(void* context, RuntimeState* state, std::size_t viewIndex, std::uint8_t* pixels,
                                       std::uint8_t* scratch, std::size_t bufferBytes, std::uint32_t* width,
                                       std::uint32_t* height) = nullptr;
};

// A window-chrome change a replayed journal says the next event must produce.
struct ReplayChromeRecord {
  std::uint64_t windowId;
  float insets[4];   // top, right, bottom, left
  float buttons[4];  // x, y, width, height
  std::uint8_t formFactor;
  bool tabsProjected;
};
inline constexpr std::size_t kReplayChromeQueueCapacity = 256;

// What the runtime and the shell see of a replay while one runs.
struct ReplayRunState {
  std::uint8_t active;  // 1 while a replay runs
  std::uint8_t chromeSource;  // the journal header's window_chrome_source
  std::uint8_t chromeMismatch;  // set when a replayed chrome change differs from the queue
  std::uint64_t queued, consumed;
  ReplayChromeRecord queue[kReplayChromeQueueCapacity];
};

// The fields initRuntimeState writes sit together at the front, so a fresh block takes as few
// page faults as possible; the large tables follow.
struct RuntimeState {
  LogTimestamp lastLogTimestamp;
  RuntimeOptions options;

  std::uint64_t startTimeNs;
  std::uint64_t pixelBudget;
  TextMeasurer textMeasurer;  // the platform's; no measureWidth: the built-in estimate answers
  Allocator allocator;  // kept for giving buffers back
  std::size_t frameResourceCount;
  std::size_t viewCount;
  std::size_t windowCount;
  std::uint64_t nextWindowId;
  std::uint64_t windowSequence;
  std::size_t statusItemCount;
  PendingFrame pendingFrame;
  std::uint8_t applicationActive;
  bool stopOnDispatchError;
  bool applicationStopped;
  bool modulesInstalled;
  std::uint64_t frameCounter;
  std::size_t dirtyRegionCount;
  std::size_t traceCount;
  std::uint64_t dispatchErrors;
  std::uint64_t droppedLogRecords;  // log records the sink refused
  std::uint64_t routedBridgeMessages;  // the command counter: cleared by each frame publication
  // Set by an application handler of "automation_provenance" that answered the question itself
  // (provenance.txt then stays as it wrote it); cleared before each provenance command.
  bool provenanceAnswered;
  std::size_t moduleCount;
  void* moduleServices;
  std::uint64_t mediaRegistrationKey;  // nonzero while a registration is held
  OwnedBuffer textInput;
  OwnedBuffer scratchBuffers[kScratchBufferCount];
  OwnedBuffer mediaStaging[kMediaSurfaceSlotCount];
  CompiledHookTable hooks;
  LayerServices layerServices;  // filled by higher layers after initRuntimeState
  SurfaceRecord lastSurface;
  void* bridge;  // the bridge router the dispatcher routes through (ui/bridge); null: none
  void* journalRecorder;  // the session recorder while a session is recorded
  AppearancePayload appearance;  // the last appearance_changed values
  LastFrameRecord lastFrame;

  FrameResource frameResources[kMaxFrameResources];
  std::uint8_t scratchArea[64];
  std::uint8_t frameCompilerValues[160];
  Rect dirtyRegions[kMaxDirtyRegions];
  TraceRecord traces[kTraceRingCapacity];
  ExtensionModule modules[kMaxExtensionModules];
  ViewRecord views[kMaxRuntimeViews];
  RuntimeWindowRecord windows[kMaxRuntimeWindows];
  StatusItemRecord statusItems[kMaxStatusItems];
  char automationCommandBuffer[kAutomationCommandBufferBytes];

  FrameProfileStore frameProfile;  // zeroed: profiling off
  ReplayRunState replay;
  // The capture pools of runtime snapshots: pages of the same zero-filled mapping, right after
  // the state (allocateRuntimeState points this at them).
  SnapshotPools* snapshotPools;
  // The canvas views' render states and the frame compiler's override lists: further pages of
  // the same mapping (canvas_render_state.h).
  CanvasRenderPools* canvasPools;
  // Input routing and accessibility state: the last pages of the same mapping (input_records.h).
  InputPools* inputPools;
  CompositionTarget compositionTarget;  // the view of the active input composition
  std::uint64_t viewIdCounter;  // the next native view id; 0 counts as 1
  ShellWindowRecord shellWindows[kMaxSceneWindows];  // the declarations of planned windows
  std::size_t shellWindowCount;
};

// A zero-filled block from the kernel (the state, then its snapshot pools); nullptr when it
// refuses. freeRuntimeState returns it.
// Fills a status-item record from the tray options the platform was given: the title, the
// visibility and one row per menu item with its label, detail, shortcut and segments. Texts longer
// than a row's field are cut at the field's size; items beyond the record's rows are left out.
void recordTrayItems(StatusItemRecord& record, std::uint32_t trayId, const TrayOptions& options) noexcept;

RuntimeState* allocateRuntimeState() noexcept;
void freeRuntimeState(RuntimeState* state) noexcept;

// Prepares a zero-filled block as an empty, ready runtime holding its own copy of options.
// An image budget outside 1 MiB to 8 MiB ends the process through frameworkPanic.
void initRuntimeState(RuntimeState& state, const RuntimeOptions& options) noexcept;
// Gives back a buffer the runtime owns through its allocator; the buffer is left empty.
void releaseOwnedBuffer(RuntimeState& state, OwnedBuffer& buffer) noexcept;
// Gives back a view's retained widget tree (its node and content blocks); the record is left
// holding no tree.
void releaseRetainedLayout(RetainedLayout& layout) noexcept;
// Gives back every buffer the run took (media registrations, history, text input, frame
// resources, scratch and staging buffers); the state is left empty.
void shutdownRuntime(RuntimeState& state) noexcept;

// The application's command catalog: at most 256 commands, ids of 1 to 128 bytes without ".",
// "..", NUL, "/", "\", tab, line feed or carriage return, titles of at most 128 bytes without
// NUL, no id twice. Errors: InvalidCommand, InvalidName, DuplicateCommand.
PlatformError validateCommandCatalog(const CommandRecord* commands, std::size_t count) noexcept;
// The start-up check: the catalog hook when the descriptor sets one (askCommandCatalogHook),
// else validateCommandCatalog.
PlatformError checkCommandCatalog(const HostDescriptor& descriptor, const CommandRecord* commands,
                                  std::size_t count) noexcept;

// Process-wide: 1 when the process starts, one higher after every initRuntimeState.
std::uint64_t textMeasurementGeneration() noexcept;
// Moves the generation on (appearance changes do this too); answers the new value.
std::uint64_t advanceTextMeasurementGeneration() noexcept;

// Nanoseconds since 1970 on CLOCK_REALTIME; a clock before 1970 gives 0.
std::uint64_t wallClockNs() noexcept;
// The conversion itself, for a clock reading split into seconds and nanoseconds.
std::uint64_t wallClockNsFrom(std::int64_t seconds, std::int64_t nanoseconds) noexcept;

// The process-wide media-surface slots: the wake registration of each slot (the runtime to wake
// when a frame arrives, by its media registration key). The lock byte is taken by test-and-set
// with acquire order and released by a store with release order; one slot's lock at a time.
struct MediaSurfaceSlot {
  std::atomic<std::uint8_t> lock;
  bool registered;
  struct {
    std::uint64_t surfaceId;
    std::uint64_t registrationKey;
  } registration;
  std::uint8_t wakePending;  // set by the producer when it woke the registered runtime
};
MediaSurfaceSlot& mediaSurfaceSlot(std::size_t index) noexcept;
// Producer side: a frame arrived for the slot; answers the registration key of the runtime to
// wake (0: none registered), which is then marked woken (wake pending).
std::uint64_t noteMediaSurfaceWake(std::size_t index) noexcept;
// Consumer side: the runtime of this key takes its wake; a slot waking another runtime keeps it.
void takeMediaSurfaceWake(std::size_t index, std::uint64_t registrationKey) noexcept;

}  // namespace ui
