// The records input routing and accessibility keep for the runtime: per canvas view its
// interaction state (focus, hover, press, listener route, click sequence, drag), its semantic
// tree with the publication state, its pending canvas events and host scroll drivers; and for the
// whole runtime the input scope counters with the pending marks of views 0 to 31, the shared
// route buffer, the pending context menu and each window's main-view-active flag.
//
// Plain data in the input pages of the runtime's block (RuntimeState::inputPools), zero-filled
// by the kernel and untouched until input reaches a canvas view; ui/input reads and writes them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/platform_interface.h"
#include "ui/runtime/text_edit_records.h"

namespace ui {

inline constexpr std::size_t kMaxSemanticNodes = 1024;
inline constexpr std::size_t kMaxListenerRoute = 32;
inline constexpr std::size_t kMaxRouteEntries = 63;
inline constexpr std::size_t kMaxScrollDriverEntries = 16;
inline constexpr std::size_t kMaxPendingScrollEvents = 8;
inline constexpr std::size_t kMaxPendingChanges = 4;
inline constexpr std::size_t kMaxChangedAccordions = 8;
inline constexpr std::size_t kDeferredViewCount = 32;
inline constexpr std::size_t kInputViewSlots = 128;  // one per native view
inline constexpr std::size_t kInputWindowSlots = 16;

// The 27 semantic roles; the words are those of the accessibility text.
enum class SemanticRole : std::uint8_t {
  none = 0,
  group,
  text,
  link,
  image,
  button,
  textbox,
  tooltip,
  dialog,
  menu,
  menuitem,
  list,
  listitem,
  row,
  grid,
  gridcell,
  tab,
  checkbox,
  radio,
  radiogroup,
  switch_,
  slider,
  progressbar,
  chart,
  tree,
  treeitem,
  separator,
};

struct SemanticText {
  const char* bytes;
  std::uint64_t length;
};

// One entry of a view's semantic tree. Texts borrow the widgets' storage.
struct SemanticNode {
  std::uint64_t id;
  SemanticText name, valueText, secondaryText;
  std::uint64_t rowIndex, columnIndex, rowCount, columnCount;
  std::uint8_t rowIndexPresent, columnIndexPresent, countsPresent;
  std::uint64_t selectionStart, selectionEnd;
  std::uint8_t selectionPresent;
  std::uint64_t compositionStart, compositionEnd;
  std::uint8_t compositionPresent;
  std::uint64_t parent;  // index of the parent entry
  std::uint8_t parentPresent;
  float value;
  std::uint8_t valuePresent;
  std::uint32_t listIndex, listCount;
  std::uint8_t listPresent;
  float scrollOffset, scrollViewport, scrollContent;
  std::uint8_t scrollPresent;
  float x, y, width, height;
  SemanticRole role;
  std::uint8_t hovered, pressed, focused, disabled, selected;
  std::uint8_t expanded, expandedPresent;
  std::uint8_t required, readOnly, invalid;
  std::uint8_t focusable;
  std::uint8_t actions[11];
};

// One entry of an event route: capture (0, root first), target (1), bubble (2, parent first).
struct RouteEntry {
  std::uint64_t nodeIndex;
  std::uint64_t widgetId;
  float x, y, width, height;
  std::uint8_t phase;
  std::uint8_t kind;
};

struct ClickSequence {
  std::uint8_t count;  // 0 to 3
  std::uint64_t timeNs;
  std::uint64_t pressKey;
  std::uint64_t target;
  float x, y;
};

struct DragState {
  std::uint64_t armedWidget;  // 0: none
  std::uint8_t active;
  std::uint8_t pressPresent;
  float pressX, pressY;
  std::uint64_t source, target;
  float deltaX, deltaY;
};

// What the last sync of the interaction states wrote into a node array or a semantic tree: the
// array (null before any sync), its size and generations at the time, and the hovered, pressed and
// focused ids it marked with the indexes where they stand (the array's count: not in it). While
// the array is the same, only those places and the new ids' places can change on the next sync.
struct InteractionStateMarks {
  const void* array;
  std::uint64_t count;
  std::uint64_t generation;
  std::uint64_t layoutGeneration;
  std::uint64_t ids[3];
  std::uint64_t at[3];
};

// The bytes a publication's fingerprint hashes are kept while they fit in this many.
inline constexpr std::size_t kKeptPublicationBytes = 24 * 1024;
// The kept bytes' hash states are kept after every whole step of this many bytes, each in a
// block of the second size (a platform::hash::WyhashState copied as bytes).
inline constexpr std::size_t kPublicationHashStep = 1024;
inline constexpr std::size_t kPublicationHashStateBytes = 128;

// The accessibility records last built of a view and their fingerprint, with what they were built
// from: the semantic tree (array, count, generation), the view's focused, hovered and pointer
// target ids and the window-focus flag, and the ids of the published entries (at most 64) in
// ascending order. Null entries: none to reuse.
//
// The records themselves are kept too, with the bytes their fingerprint hashed and where each
// record's state bytes (enabled, focused, hovered, pressed, ...) stand in them; keptBytes 0: the
// bytes did not fit. statesWritten: an interaction sync has since written the focused, hovered or
// pressed state of a published entry (carrying the generation over), so those three states of
// the records may differ from the entries now, and nothing else does. hashStates[j]: the hash
// state after the first (j + 1) steps of the kept bytes, the first hashStatesKept of them standing
// for the bytes as they are, so that states rewritten from some byte on are hashed again from the
// last kept state before that byte (a build of the bytes keeps none).
struct PublicationMemo {
  const SemanticNode* entries;
  std::uint64_t entryCount;
  std::uint64_t generation;
  std::uint64_t ids[3];
  std::uint8_t windowFocused;
  std::uint8_t statesWritten;
  std::uint64_t fingerprint;
  std::uint64_t publishedCount;
  std::uint64_t publishedIds[64];
  std::uint64_t keptBytes;
  std::uint32_t stateAt[64];
  AccessibilityNodeRecord records[64];
  unsigned char bytes[kKeptPublicationBytes];
  std::uint64_t hashStatesKept;
  alignas(8) unsigned char hashStates[kKeptPublicationBytes / kPublicationHashStep][kPublicationHashStateBytes];
};

struct InputViewState {
  std::uint64_t viewId;  // 0: a free slot
  std::uint8_t interactionFlag;  // 1 from the slot's creation: the built-in policies are on
  std::uint8_t inputActive;  // the view is its window's input-active view
  std::uint64_t focusedWidgetId;  // 0: none
  std::uint64_t focusedTextInputId;
  std::uint64_t focusVisibleWidgetId;
  std::uint8_t focusVisible;
  std::uint64_t focusReturnId;  // where focus goes when a tree change removes the focused widget
  std::uint64_t hoveredWidgetId;
  std::uint64_t pressedWidgetId;  // the raw target of the press
  std::uint64_t pointerTargetId;  // the press target while the pointer is held
  float pointerX, pointerY;
  std::uint8_t pointerPresent;
  std::uint64_t listenerRoute[kMaxListenerRoute];  // outermost first
  std::uint64_t listenerCount;
  float listenerX, listenerY;
  std::uint8_t listenerPresent;
  ClickSequence clicks;
  DragState drag;
  // A secondary-button capture: the pointer and the widget it holds. Released by a cancel of that
  // pointer or its release outside the view.
  std::uint8_t secondaryCapture;
  std::uint64_t capturedPointerId;
  std::uint64_t capturedWidgetId;
  std::uint64_t inputCounter;  // saturating
  std::uint64_t lastInputNs[2];
  // Two trees: a build writes the one not in use, so a failed build leaves the last good tree
  // in place and a good one needs no copy.
  SemanticNode semanticBuffers[2][kMaxSemanticNodes];
  // The tree of the last successful build and what was last published of it; null before any.
  SemanticNode* semantics;
  std::uint64_t semanticCount;
  std::uint64_t semanticsGeneration;
  std::uint8_t published;
  std::uint64_t fingerprint;
  std::uint8_t accessibilityDirty;
  std::uint8_t painted;  // set once the view has been painted
  std::uint8_t repaintRequested;
  std::uint64_t pendingScroll[kMaxPendingScrollEvents];
  std::uint64_t pendingScrollCount;
  std::uint64_t pendingChanges[kMaxPendingChanges];
  std::uint64_t pendingChangeCount;
  std::uint64_t pendingSplits[kMaxPendingChanges];  // split containers whose ratio changed
  std::uint64_t pendingSplitCount;
  // Accordion sections whose state a toggle wrote, for whoever drains them (at most 8, no repeats).
  std::uint64_t changedAccordions[kMaxChangedAccordions];
  std::uint64_t changedAccordionCount;
  std::uint64_t driverIds[kMaxScrollDriverEntries];
  float driverOffsets[kMaxScrollDriverEntries][2];
  std::uint64_t driverCount;
  std::uint64_t dismissedSurface;  // closed during the current dispatch; 0: none
  // Tooltips (the shown and pending ids and deadlines are the canvas render state's): the widgets
  // they explain, the corridor apex and the last pointer point handed to the tooltip logic.
  std::uint64_t tooltipAnchorId;
  std::uint64_t pendingAnchorId;
  std::uint64_t pendingTooltipId;  // as last made pending here; the frame step may promote it
  float corridorX, corridorY;
  float storedX, storedY;
  std::uint8_t storedPresent;
  // What the interaction sync last wrote into the widget tree and the semantic tree, and the
  // publication's last records.
  InteractionStateMarks widgetMarks, entryMarks;
  PublicationMemo publicationMemo;
  ViewTextEditState text;  // the view's text inputs: arena, undo history, caret memory, composition
};

// The runtime's single pending context menu.
struct ContextMenuState {
  std::uint64_t serial;
  std::uint64_t windowId;
  char label[64];
  std::uint8_t labelLength;
  std::uint64_t widgetId;
  std::uint8_t declared;  // the widget declared its items; 0: a built-in menu
  std::uint8_t origin;    // 0 declared, 1 a text input's, 2 a kind-62 widget's, 3 the selection menu
  std::uint8_t open;
};

struct InputWindowState {
  std::uint64_t windowId;
  std::uint8_t mainViewActive;
};

struct RuntimeState;
struct HostDescriptor;
struct InputStageContext;  // ui/input/input_dispatch.h: the event, its route and view, the focused control

// A stage of the input dispatch that a later part of the framework fills; an empty entry finds
// nothing to do. Stages answer a PlatformError value as a u16 (0 goes on).
using InputStage = std::uint16_t (*)(void* context, RuntimeState* state, const HostDescriptor* descriptor,
                                     InputStageContext* stage);

// The stages in dispatch order, around the ones ui/input runs itself.
struct InputStageTable {
  void* context;
  InputStage secondaryButton;     // the secondary-button path (context menus); replaces the rest
  InputStage controlPointer;      // control pointer policies and text selection by pointer
  InputStage wheel;               // wheel scrolling
  InputStage queryTextInput;      // the view's text-input query
  InputStage keyboardFocus;       // keyboard focus moves and tree policies
  InputStage editingShortcuts;    // editing shortcuts, control keys and command activation
  InputStage textEditorKey;       // the text editor's key handling
  InputStage textComposition;     // text and composition events
};

struct InputPools {
  InputStageTable stages;
  std::uint64_t scopeDepth;     // open input scopes
  std::uint64_t deferralDepth;  // while non-zero, publications are marked instead of sent
  std::uint8_t pendingRepaint[kDeferredViewCount];
  std::uint8_t pendingPublication[kDeferredViewCount];
  std::uint8_t userActivation;
  RouteEntry routeBuffer[kMaxRouteEntries];
  ContextMenuState menu;
  std::uint64_t lastMenuSerial;
  InputWindowState windows[kInputWindowSlots];
  TextInputOwner textOwner;
  CompositionOwner compositionOwner;
  InputViewState views[kInputViewSlots];
};

}  // namespace ui
