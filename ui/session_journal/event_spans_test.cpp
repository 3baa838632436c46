/*
 * Checks that events written as named fields keep their names, counts and values through a journal
 * codec, and that badly shaped spans are refused with the expected text. A filled event per kind
 * is sent through the encoder and back, while field lists put together by hand are wrapped
 * straight into codec payloads to reach shapes the encoder would not write. Two events count as
 * equal when their compact encodings match byte for byte, with extra field checks for what that
 * form omits. The fixtures then work on whole journals: one assembles header, record and end
 * frames in memory and replays them, the other records dispatched events to a file and replays it
 * on a rebuilt runtime. Decoded events borrow their payload and path array, so both must outlive
 * any look at the texts.
 */
#include "ui/session_journal/event_spans.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "ui/bridge/bridge_test_support.h"
#include "ui/runtime/build_constants.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/session_journal/journal_test_codec.h"
#include "ui/session_journal/journal_test_hooks.h"
#include "ui/session_journal/journal_test_support.h"
#include "ui/session_journal/record_spans.h"
#include "ui/session_journal/session_recorder.h"
#include "ui/session_journal/session_replay.h"

namespace ui {
namespace {

using namespace journal_testing;
using K = PlatformEventKind;

// Walks the list's raw bytes instead of asking it for names. An entry is a 32-bit name length, a
// 32-bit value length, the name, then the value, both lengths little-endian. A one-byte field
// named "open" therefore takes 8 + 4 + 1 = 13 bytes, and the next entry starts right after it. The
// lengths are taken as they stand, so the list must hold whole entries.
std::vector<std::string> fieldNames(const JournalFieldList& list) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at < list.size();) {
    const std::uint32_t n = loadLittle32(list.data() + at), v = loadLittle32(list.data() + at + 4);
    names.emplace_back(reinterpret_cast<const char*>(list.data() + at + 8), n);
    // The value is skipped unread; adding only the name length would land the next read inside it.
    at += 8 + n + v;
  }
  return names;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Namespace scope keeps the array alive for the sample drop event, which points at it. The third
// path ends in byte 0xFF, which is not valid UTF-8, so a conversion or a text check on the way
// would show up as a changed path.
const Text kPaths[3] = {Text("/tmp/a"), Text("/tmp/b c"), Text("/tmp/\xff")};

// An event of the kind with every field set to something other than its default.
PlatformEvent sample(K kind) {
  PlatformEvent e = makePlatformEvent(kind);
  PlatformEventPayload& p = e.payload;
  // Values within one payload mostly differ from each other, so two fields swapped between writing
  // and reading change the result. The borrowed texts are literals and outlive the event.
  switch (kind) {
    case K::appearance_changed: p.appearance = {1, true, false}; break;
    case K::surface_resized: p.surfaceResized = {3, 0, 800, 600, 2, {1, 2, 3, 4}, {5, 6, 7, 8}}; break;
    case K::window_frame_changed:
      p.windowFrame = {2, Text("side"), Text("Title"), {10, 20, 300, 200}, 1.5f, false, false, true, true, true};
      break;
    case K::window_focused: p.windowFocused = {4, Text()}; break;
    case K::view_focused: p.viewFocused = {2, Text("editor")}; break;
    case K::bridge_message: p.bridgeMessage = {Text("{\"id\":1}"), Text("orbel://app"), 3, Text("web")}; break;
    case K::tray_action: p.trayAction = {5, 6}; break;
    case K::shortcut: p.shortcut = {Text("save"), Text("s"), 2, {true, false, false, false, true}}; break;
    case K::native_command: p.nativeCommand = {Text("copy"), 2, Text("editor")}; break;
    case K::menu_command:
    // Both kinds keep their data in the same payload member, so one assignment fills either.
    case K::notification_command: p.menuCommand = {Text("open"), 3}; break;
    case K::tray_command: p.trayCommand = {Text("quit"), 2, 9}; break;
    case K::timer: p.timer = {11, 12}; break;
    case K::files_dropped: p.filesDropped = {2, Text("drop"), kPaths, 3, 1.5f, 2.5f, true}; break;
    case K::gpu_surface_frame: {
      GpuSurfaceFramePayload& f = p.gpuSurfaceFrame;
      f.windowId = 2, f.label = Text("canvas"), f.width = 320, f.height = 240, f.scaleFactor = 2;
      f.frameIndex = 7, f.timestampNs = 8, f.frameIntervalNs = 9, f.inputTimestampNs = 10, f.inputLatencyNs = 11;
      f.inputLatencyBudgetNs = 12, f.inputLatencyBudgetExceededCount = 13, f.firstFrameLatencyNs = 14;
      f.firstFrameLatencyBudgetNs = 15, f.firstFrameLatencyBudgetExceededCount = 16, f.nonblank = true;
      f.sampleColor = 0xFF00FF00u, f.packetDecodeNs = 17, f.packetDrawNs = 18, f.occluded = true;
      f.backend = 3, f.pixelFormat = 1, f.presentMode = 1, f.alphaMode = 2, f.colorSpace = 2, f.status = 3;
      f.canvasRevision = 19;
      // Every canvas count travels, each past the 32-bit range.
      for (std::size_t i = 0; i < kGpuFrameCanvasCounts; ++i) f.canvasCounters[i] = (std::uint64_t{1} << 33) + 100 + i;
      f.canvasFrameRequiresRender = f.canvasFrameFullRepaint = true;
      // The present flag selects the longer field list: the four members of the rectangle raise
      // the count from 95 to 99.
      f.canvasFrameDirtyBoundsPresent = true, f.canvasFrameDirtyBounds = {1, 2, 3, 4};
      f.canvasFrameProfileWorkUnits = 20, f.canvasFrameProfileRisk = 3, f.canvasFrameProfileSurfaceArea = 0.5f;
      f.canvasFrameProfileDirtyArea = 0.25f, f.canvasFrameProfileDirtyRatio = 0.125f;
      f.widgetRevision = 21, f.widgetNodeCount = 22, f.widgetSemanticsCount = (std::uint64_t{1} << 40) + 23;
      break;
    }
    case K::gpu_surface_resized: p.gpuSurfaceResized = {2, Text("canvas"), {1, 2, 3, 4}, 2}; break;
    case K::gpu_surface_input: {
      GpuSurfaceInputPayload& i = p.gpuSurfaceInput;
      i.windowId = 2, i.label = Text("canvas"), i.kind = 9, i.timestampNs = 5, i.pointerId = 6, i.x = 1, i.y = 2;
      i.button = 1, i.pressure = 0.5f, i.deltaX = 3, i.deltaY = 4, i.scrollIsDetented = true, i.key = Text("k");
      // With the flag set the cursor's value becomes a field of its own, which makes 22 fields
      // instead of 21.
      i.text = Text("text"), i.compositionCursorPresent = true, i.compositionCursor = 5;
      i.modifiers = {false, false, true, false, true}, i.scale = 1.25f;
      break;
    }
    case K::gpu_surface_scroll_driver: p.gpuSurfaceScrollDriver = {2, Text("list"), 4, 12.5f, 3, 9}; break;
    case K::context_menu_action: p.contextMenuAction = {2, Text("editor"), 77, 3}; break;
    case K::widget_accessibility_action:
      p.widgetAccessibilityAction = {2, Text("main"), 5, true, Text("hello"), true, 1, 4, 42};
      break;
    case K::widget_context_menu_action: p.widgetContextMenuAction = {2, Text("main"), 8, 2}; break;
    case K::audio:
      p.audio.kind = 4, p.audio.positionMs = 1, p.audio.durationMs = 2, p.audio.playing = true;
      // Each band holds its own index, so a shifted or reordered array no longer matches.
      for (std::uint8_t i = 0; i < 32; ++i) p.audio.bands[i] = i;
      break;
    case K::video: p.video = {3, 9, 1, 2, true, true, 640, 480}; break;
    // The remaining kinds stay as makePlatformEvent returned them. For wake the field list is
    // empty, so there is nothing to fill.
    default: break;
  }
  return e;
}

// Gives the tests a value to compare events by. The encoding follows borrowed texts to their
// characters, so an event pointing into a payload can equal one pointing at literals. The result
// is a copy, which lets the static slot be overwritten by the next call.
std::string compact(const PlatformEvent& e) {
  static std::uint8_t slot[kMaxSessionEventBytes];
  const EncodedJournalEvent encoded = encodeJournalEvent(e, slot);
  // A failed EXPECT lets the function go on; the ASSERT form needs a function that returns
  // nothing.
  EXPECT_EQ(encoded.error, PlatformError::Success);
  return std::string(reinterpret_cast<const char*>(encoded.payload), encoded.length);
}

// A payload in the test codec's layout under a storage name, from any field list.
std::string namedPayload(std::string_view storage, const JournalFieldList& fields,
                         SessionRecordKind kind = SessionRecordKind::event) {
  // Calls the codec directly and bypasses encodeJournalEvent, so nothing ties the fields to the
  // storage name. That is how a test gets a surface_resized record with only "size.width" in it,
  // or a record of a kind that does not exist.
  const JournalCodecView view =
      callJournalCodec({testJournalCodec, kind, JournalCodecDirection::encode, storage, &fields, {}, kJournalEventLimit});
  const auto bytes = view.encoded();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The event's texts still point into the payload it was decoded from, so a Decoded is only good
// while that string lives.
struct Decoded {
  PlatformError error;
  std::string_view refusal;
  PlatformEvent event;
};
// The path array comes from the caller because a local one would be gone by the time the returned
// event is read. For the same reason a temporary payload must not be passed when the texts are
// looked at in a later statement.
Decoded decodeNamed(const std::string& payload, Text (&paths)[kMaxDroppedPaths]) {
  // Zeroed first, so the refusal is an empty view that can be printed even when the decode does
  // not set it.
  Decoded d{};
  d.error = decodeNamedJournalEvent(d.event, testJournalCodec, reinterpret_cast<const std::uint8_t*>(payload.data()),
                                    payload.size(), paths, &d.refusal);
  return d;
}

// Counts are compared exactly, while the table's names only have to be present. Order is pinned
// separately below, for the modifiers group and the window chrome record.
TEST(EventSpans, FieldListsCarryTheirKindsNamesInOrder) {
  // These three variants switch off one optional group each, leaving the other fields as in the
  // full sample. The difference in count is then the size of that group alone.
  PlatformEvent noCursor = sample(K::gpu_surface_input);
  noCursor.payload.gpuSurfaceInput.compositionCursorPresent = false;
  PlatformEvent noBounds = sample(K::gpu_surface_frame);
  noBounds.payload.gpuSurfaceFrame.canvasFrameDirtyBoundsPresent = false;
  PlatformEvent noPoint = sample(K::files_dropped);
  noPoint.payload.filesDropped.pointPresent = false;
  struct Case {
    std::string_view name;
    PlatformEvent event;
    std::size_t count;
    std::vector<std::string_view> names;
  };
  // The counts show how an optional group is laid out. A drop with a point has 9 fields and one
  // without has 7, since only the two coordinates go away. Likewise "composition_cursor" is still
  // listed when there is no cursor, and just its ".value" member is missing. A window_focused
  // event has a single field, and its name is empty.
  const Case cases[] = {
      {"wake", sample(K::wake), 0, {}},
      {"shortcut", sample(K::shortcut), 8, {"id", "key", "modifiers.primary", "modifiers.shift", "window_id"}},
      {"window_frame_changed", sample(K::window_frame_changed), 13, {"frame.height", "open", "hidden"}},
      {"surface_resized", sample(K::surface_resized), 13,
       {"size.width", "safe_area_insets.top", "keyboard_insets.left", "native_handle"}},
      {"gpu_surface_input with a cursor", sample(K::gpu_surface_input), 22,
       {"composition_cursor", "composition_cursor.value", "modifiers.control"}},
      {"gpu_surface_input", noCursor, 21, {"composition_cursor", "scale"}},
      {"gpu_surface_frame with dirty bounds", sample(K::gpu_surface_frame), 99,
       {"canvas_frame_dirty_bounds", "canvas_frame_dirty_bounds.height", "widget_semantics_count"}},
      {"gpu_surface_frame", noBounds, 95, {"canvas_frame_gpu_packet_cached_resource_command_count"}},
      {"files_dropped", sample(K::files_dropped), 9, {"point", "point.x", "paths", "paths/0", "paths/2"}},
      {"files_dropped without a point", noPoint, 7, {"paths/1"}},
      {"window_focused", sample(K::window_focused), 1, {""}},
      {"widget_accessibility_action", sample(K::widget_accessibility_action), 8,
       {"selection", "selection.start", "selection.end"}},
      {"audio", sample(K::audio), 6, {"bands"}},
      {"video", sample(K::video), 8, {"token", "height"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalFieldList list;
    ASSERT_EQ(buildEventFieldList(list, c.event), PlatformError::Success);
    const std::vector<std::string> names = fieldNames(list);
    // The list's own counter and the number of entries found by walking its bytes are checked
    // separately; an entry with a wrong length would make them disagree.
    EXPECT_EQ(list.count(), c.count);
    EXPECT_EQ(names.size(), c.count);
    for (std::string_view want : c.names) EXPECT_TRUE(contains(names, want)) << want;
  }
  // The modifiers group writes its five members in order, one byte each.
  JournalFieldList list;
  ASSERT_EQ(buildEventFieldList(list, sample(K::shortcut)), PlatformError::Success);
  // The group starts at index 2 and its fifth and last member is at index 6, so these two lines
  // fix both ends of it.
  EXPECT_EQ(fieldNames(list)[2], "modifiers.primary");
  EXPECT_EQ(fieldNames(list)[6], "modifiers.shift");
  // The records the recorder composes.
  JournalFieldList header, chrome;
  // Nothing replays this header, so small made-up numbers are enough; only the number of fields is
  // checked.
  ASSERT_EQ(writeHeaderFields(header, {1, Text("null"), Text("orvane"), 2, 3, 4, 0}), PlatformError::Success);
  EXPECT_EQ(header.count(), 7u);
  ASSERT_EQ(writeWindowChromeFields(chrome, {1, {1, 2, 3, 4}, {5, 6, 7, 8}, 2, true}), PlatformError::Success);
  const std::vector<std::string> chromeNames = fieldNames(chrome);
  // Comparing whole vectors fixes names, order and count together, so a field added, dropped or
  // moved in the chrome record fails here.
  EXPECT_EQ(chromeNames, (std::vector<std::string>{"window_id", "chrome.insets.top", "chrome.insets.right",
                                                   "chrome.insets.bottom", "chrome.insets.left", "chrome.buttons.x",
                                                   "chrome.buttons.y", "chrome.buttons.width", "chrome.buttons.height",
                                                   "chrome.form_factor", "chrome.tabs_projected"}));
}

// Runs through the kind numbers from 0 up to the count, so a new kind joins the test without an
// edit here. If sample() has no case for it, it is tested with its initial payload.
TEST(EventSpans, EveryKindComesBackThroughTheCodec) {
  static std::uint8_t slot[kMaxSessionEventBytes];
  for (int k = 0; k < kPlatformEventKindCount; ++k) {
    const auto kind = static_cast<K>(k);
    SCOPED_TRACE(std::string(journalEventStorageName(kind)));
    const PlatformEvent original = sample(kind);
    const EncodedJournalEvent encoded = encodeJournalEvent(original, testJournalCodec, slot);
    ASSERT_EQ(encoded.error, PlatformError::Success);
    // Copied out of the slot before anything is decoded, so the decoded texts borrow this string
    // and not a buffer that the next turn overwrites.
    const std::string payload(reinterpret_cast<const char*>(encoded.payload), encoded.length);
    EXPECT_NE(payload, compact(original));  // the codec's own layout, not the compact one
    Text paths[kMaxDroppedPaths];
    const Decoded d = decodeNamed(payload, paths);
    ASSERT_EQ(d.error, PlatformError::Success) << d.refusal;
    EXPECT_EQ(d.event.eventKind(), kind);
    // Sees only what the compact form carries; a field it leaves out could be lost here unnoticed,
    // which is why the frame gets its own checks after the loop.
    EXPECT_EQ(compact(d.event), compact(original));
  }
  // What the compact form leaves out of a frame comes back too.
  const PlatformEvent frame = sample(K::gpu_surface_frame);
  JournalFieldList list;
  ASSERT_EQ(buildEventFieldList(list, frame), PlatformError::Success);
  const std::string payload = namedPayload("gpu_surface_frame", list);
  Text paths[kMaxDroppedPaths];
  const Decoded d = decodeNamed(payload, paths);
  ASSERT_EQ(d.error, PlatformError::Success);
  const GpuSurfaceFramePayload &want = frame.payload.gpuSurfaceFrame, &got = d.event.payload.gpuSurfaceFrame;
  EXPECT_EQ(got.inputLatencyNs, want.inputLatencyNs);
  EXPECT_EQ(got.firstFrameLatencyBudgetExceededCount, want.firstFrameLatencyBudgetExceededCount);
  EXPECT_EQ(got.sampleColor, want.sampleColor);
  EXPECT_EQ(got.backend, 3);
  EXPECT_EQ(got.status, 3);
  // One comparison covers the whole counter array, so a single count cut to 32 bits or stored at
  // the wrong index fails it.
  EXPECT_EQ(std::memcmp(got.canvasCounters, want.canvasCounters, sizeof got.canvasCounters), 0);
  EXPECT_TRUE(got.canvasFrameDirtyBoundsPresent);
  EXPECT_EQ(got.canvasFrameDirtyBounds.height, 4.0f);
  EXPECT_EQ(got.canvasFrameProfileRisk, 3);
  // Cut to 32 bits this would read 23, so the large term proves that the full width travels.
  EXPECT_EQ(got.widgetSemanticsCount, (std::uint64_t{1} << 40) + 23);
  // A drop's paths borrow the payload.
  const PlatformEvent drop = sample(K::files_dropped);
  JournalFieldList dropList;
  ASSERT_EQ(buildEventFieldList(dropList, drop), PlatformError::Success);
  // Needs a name of its own: the pointer checks below compare against this string's buffer, which
  // must still exist then.
  const std::string dropPayload = namedPayload("files_dropped", dropList);
  const Decoded dropped = decodeNamed(dropPayload, paths);
  ASSERT_EQ(dropped.error, PlatformError::Success);
  ASSERT_EQ(dropped.event.payload.filesDropped.pathCount, 3u);
  EXPECT_EQ(dropped.event.payload.filesDropped.paths[2].view(), "/tmp/\xff");
  // Together with the next line this places the path's first byte inside the payload buffer. A
  // decoder that copied the text elsewhere would still pass the content check above, but not these
  // two.
  EXPECT_GE(dropped.event.payload.filesDropped.paths[2].data, dropPayload.data());
  EXPECT_LT(dropped.event.payload.filesDropped.paths[2].data, dropPayload.data() + dropPayload.size());
}

// The message text alone decides how large the field list gets, so its length steers the list to
// either side of the 16 KiB stack area.
TEST(EventSpans, AnEventWhoseFieldsOutgrowTheStackAreaComesBackThroughTheCodec) {
  static std::uint8_t slot[kMaxSessionEventBytes];
  // The lengths are 8192, 16384 and 65536 bytes. The first leaves room for the other fields; the
  // second fills the area by itself, so names and lengths push the list past it; the third needs
  // several times the space.
  for (std::size_t length : {kEventFieldScratchBytes / 2, kEventFieldScratchBytes, 4 * kEventFieldScratchBytes}) {
    SCOPED_TRACE(length);
    // The event borrows this string, so it has to stay alive until the last comparison of the
    // turn.
    const std::string bytes(length, 'm');
    PlatformEvent original = makePlatformEvent(K::bridge_message);
    original.payload.bridgeMessage = {Text(bytes), Text("orbel://app"), 1, Text("main")};
    const EncodedJournalEvent encoded = encodeJournalEvent(original, testJournalCodec, slot);
    ASSERT_EQ(encoded.error, PlatformError::Success);
    Text paths[kMaxDroppedPaths];
    const std::string payload(reinterpret_cast<const char*>(encoded.payload), encoded.length);
    const Decoded d = decodeNamed(payload, paths);
    ASSERT_EQ(d.error, PlatformError::Success) << d.refusal;
    EXPECT_EQ(compact(d.event), compact(original));
  }
}

TEST(EventSpans, RecordsWithoutSpansReadAsTheirDefaults) {
  Text paths[kMaxDroppedPaths];
  // With no entries at all, every value read below has to come from the decoder's defaults.
  const JournalFieldList none;
  const auto read = [&](std::string_view storage) {
    // Static so that texts in the returned event stay readable after the lambda returns. The next
    // call replaces the string, so texts must be checked before reading another kind; numbers and
    // flags can be kept longer, as they are copied with the event.
    static std::string payload;
    payload = namedPayload(storage, none);
    const Decoded d = decodeNamed(payload, paths);
    EXPECT_EQ(d.error, PlatformError::Success) << storage;
    return d.event;
  };
  const WindowFramePayload w = read("window_frame_changed").payload.windowFrame;
  EXPECT_EQ(w.id, 1u);
  EXPECT_EQ(w.label.view(), "main");
  EXPECT_EQ(w.title.view(), "");
  EXPECT_EQ(w.frame.x, 0.0f);
  EXPECT_EQ(w.frame.width, 720.0f);
  EXPECT_EQ(w.frame.height, 480.0f);
  EXPECT_EQ(w.scaleFactor, 1.0f);
  EXPECT_TRUE(w.open && w.focused);
  EXPECT_FALSE(w.maximized || w.fullscreen || w.hidden);
  EXPECT_EQ(read("window_focused").payload.windowFocused.windowId, 0u);
  const WindowLabelPayload v = read("view_focused").payload.viewFocused;
  EXPECT_EQ(v.windowId, 1u);
  EXPECT_EQ(v.label.view(), "");
  const SurfaceRecord s = read("surface_resized").payload.surfaceResized;
  EXPECT_EQ(s.windowId, 1u);
  EXPECT_EQ(s.width, 640.0f);
  EXPECT_EQ(s.height, 360.0f);
  EXPECT_EQ(s.scaleFactor, 1.0f);
  EXPECT_EQ(s.nativeHandle, 0u);
  EXPECT_EQ(s.safeAreaInsets[0], 0.0f);
  const GpuSurfaceFramePayload f = read("gpu_surface_frame").payload.gpuSurfaceFrame;
  EXPECT_EQ(f.windowId, 1u);
  // Unlike a resized surface, which falls back to 640 x 360, a GPU frame without a size reads as
  // zero wide.
  EXPECT_EQ(f.width, 0.0f);
  EXPECT_EQ(f.scaleFactor, 1.0f);
  EXPECT_EQ(f.backend, 1);  // metal
  EXPECT_EQ(f.pixelFormat, 1);
  EXPECT_EQ(f.presentMode, 1);
  EXPECT_EQ(f.alphaMode, 1);
  EXPECT_EQ(f.colorSpace, 1);
  EXPECT_EQ(f.status, 2);  // ready
  // In nanoseconds this is a sixtieth of a second: 1,000,000,000 / 60 = 16,666,666.67, rounded up.
  // The input latency budget has the same default, and the first frame's budget is 150
  // milliseconds.
  EXPECT_EQ(f.frameIntervalNs, 16'666'667u);
  EXPECT_EQ(f.inputLatencyBudgetNs, 16'666'667u);
  EXPECT_EQ(f.firstFrameLatencyBudgetNs, 150'000'000u);
  // These flags default to true, so a reader that gave false for any absent bool would report
  // budgets as missed. The terms are joined, so a failure does not tell which one was false.
  EXPECT_TRUE(f.vsync && f.inputLatencyBudgetOk && f.firstFrameLatencyBudgetOk && f.canvasFrameBudgetOk &&
              f.canvasFrameGpuPacketRepresentable);
  EXPECT_FALSE(f.nonblank || f.canvasFrameDirtyBoundsPresent);
  const GpuSurfaceInputPayload i = read("gpu_surface_input").payload.gpuSurfaceInput;
  EXPECT_EQ(i.windowId, 1u);
  EXPECT_EQ(i.kind, 0);
  EXPECT_FALSE(i.compositionCursorPresent || i.modifiers.shift);
  EXPECT_EQ(read("gpu_surface_resized").payload.gpuSurfaceResized.scaleFactor, 1.0f);
  EXPECT_EQ(read("bridge_message").payload.bridgeMessage.webviewLabel.view(), "main");
  EXPECT_EQ(read("tray_action").payload.trayAction.statusItemId, 1u);
  EXPECT_EQ(read("tray_command").payload.trayCommand.statusItemId, 1u);
  EXPECT_EQ(read("menu_command").payload.menuCommand.windowId, 1u);
  EXPECT_EQ(read("context_menu_action").payload.contextMenuAction.windowId, 1u);
  EXPECT_EQ(read("files_dropped").payload.filesDropped.pathCount, 0u);
  EXPECT_EQ(read("widget_accessibility_action").payload.widgetAccessibilityAction.action, 0);

  // A group present only through one member reads the others as 0, not as their defaults.
  JournalFieldList widthOnly;
  // The absent height must now read 0, where an empty record gave 360 above.
  ASSERT_EQ(widthOnly.addFloat("size.width", 50), PlatformError::Success);
  const std::string payload = namedPayload("surface_resized", widthOnly);
  const Decoded d = decodeNamed(payload, paths);
  EXPECT_EQ(d.event.payload.surfaceResized.width, 50.0f);
  EXPECT_EQ(d.event.payload.surfaceResized.height, 0.0f);
  // A kind without fields is whatever spans it carries.
  JournalFieldList noise;
  // wake reads no fields, so the extra entry must neither fail the decode nor change the kind.
  ASSERT_EQ(noise.addU64("window_id", 3), PlatformError::Success);
  const std::string wake = namedPayload("wake", noise);
  EXPECT_EQ(decodeNamed(wake, paths).event.eventKind(), K::wake);
}

// A field list entry for the refusal table: a name and raw value bytes.
struct Span {
  std::string name, value;
};
// Appends one byte at a time, so zero bytes inside a value survive; a string made from a C literal
// would stop at the first one. Eight values such as 33 followed by seven zeros make a
// little-endian 64-bit 33.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Builds journals from frames whose payloads come from the test codec and replays them with that
// codec installed. The latest result is kept in outcome_ and the text written to stderr in err_,
// and each replay overwrites both.
class NamedReplayTest : public bridge::BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    descriptor_.replayPlan = journalTestHook;
    start();
  }
  // The kind is used twice, in the frame around the payload and in the codec call that makes it,
  // and both must name the same record.
  static std::string namedFrame(SessionRecordKind kind, std::string_view storage, const JournalFieldList& list) {
    return frame(kind, namedPayload(storage, list, kind));
  }
  static std::string namedHead() {
    JournalFieldList header;
    EXPECT_EQ(writeHeaderFields(header, {kAutomationProtocolFingerprint, Text("null"), Text("orvane"), 1, 1180, 760, 0}),
              PlatformError::Success);
    return preamble() + namedFrame(SessionRecordKind::sessionHeader, "", header);
  }
  // Takes the number of event records the journal claims to hold; the other four counts are zero.
  // An effect record does not count as an event, so a journal with only that one ends with 0.
  static std::string namedEnd(std::uint64_t events) {
    JournalFieldList end;
    const std::uint64_t counts[5] = {events, 0, 0, 0, 0};
    EXPECT_EQ(writeEndFields(end, counts), PlatformError::Success);
    return namedFrame(SessionRecordKind::end, "", end);
  }
  // Replay and report both run inside one capture, so err_ holds the messages of either. The
  // capture has to be closed before the next one starts, as GoogleTest permits a single stderr
  // capture at a time. The value returned is the report's.
  PlatformError replay(const std::string& journal) {
    testing::internal::CaptureStderr();
    replaySession(outcome_, *runtime_, descriptor_, reinterpret_cast<const std::uint8_t*>(journal.data()),
                  journal.size(), {});
    const PlatformError reported = reportReplayOutcome(outcome_, Text("j.journal"));
    err_ = testing::internal::GetCapturedStderr();
    return reported;
  }
  ReplayOutcome outcome_{};
  std::string err_;
};

// For enums the table uses values just above the accepted ones. Audio kind 4 and alpha mode 2 come
// back through the codec in the round-trip test, so 5 and 3 are the first to be refused there.
TEST_F(NamedReplayTest, SpansOfTheWrongShapeEndTheReplayAsCorrupt) {
  struct Case {
    std::string_view storage;
    // Spans are raw bytes, so widths can be wrong too. A count field is refused with 9 bytes as
    // well as with 7, and an integer is held to its own field's width: "item_id" is refused with 8
    // bytes and "window_id" with 4.
    std::vector<Span> spans;
    std::string_view refusal;
    // Last and defaulted, so only the effect rows have to name a kind; they leave the storage name
    // empty.
    SessionRecordKind kind = SessionRecordKind::event;
  };
  // The drop rows cover three ways to get the path count wrong. "paths.x" makes the group present
  // without a count, 33 is one more than the 32 paths an event can carry, and a count of 2 comes
  // with "paths/0" alone. The name "wakes" is one letter longer than a real kind, so a comparison
  // by prefix would wrongly accept it.
  const Case cases[] = {
      {"appearance_changed", {{"reduce_motion", bytes({2})}}, "invalid journal bool span"},
      {"appearance_changed", {{"reduce_motion", bytes({1, 0})}}, "invalid journal bool span"},
      {"appearance_changed", {{"color_scheme", bytes({2})}}, "invalid journal enum span"},
      {"gpu_surface_frame", {{"alpha_mode", bytes({3})}}, "invalid journal enum span"},
      {"gpu_surface_input", {{"kind", bytes({15})}}, "invalid journal enum span"},
      {"widget_accessibility_action", {{"action", bytes({14, 0, 0, 0})}}, "invalid journal enum span"},
      {"audio", {{"kind", bytes({5})}}, "invalid journal enum span"},
      {"video", {{"kind", bytes({4})}}, "invalid journal enum span"},
      {"gpu_surface_frame", {{"canvas_command_count", std::string(9, '\1')}}, "invalid journal usize span"},
      {"gpu_surface_input", {{"composition_cursor", bytes({1})}, {"composition_cursor.value", std::string(7, '\0')}},
       "invalid journal usize span"},
      {"widget_accessibility_action", {{"selection", bytes({1})}, {"selection.start", bytes({1, 0})}},
       "invalid journal usize span"},
      {"gpu_surface_input", {{"composition_cursor", bytes({2})}}, "invalid journal optional span"},
      {"files_dropped", {{"point", bytes({2})}}, "invalid journal optional span"},
      {"gpu_surface_frame", {{"canvas_frame_dirty_bounds", bytes({3})}}, "invalid journal optional span"},
      {"audio", {{"bands", std::string(31, '\0')}}, "invalid journal byte array"},
      {"files_dropped", {{"paths.x", bytes({1})}}, "missing drop path count"},
      {"files_dropped", {{"paths", bytes({33, 0, 0, 0, 0, 0, 0, 0})}}, "invalid journal drop path count"},
      {"files_dropped", {{"paths/0", "a"}, {"paths", bytes({2, 0, 0, 0, 0, 0, 0, 0})}}, "invalid journal drop path count"},
      {"wakes", {}, "invalid decoded event storage name"},
      {"tray_action", {{"item_id", std::string(8, '\0')}}, "invalid journal integer span"},
      {"menu_command", {{"window_id", std::string(4, '\0')}}, "invalid journal integer span"},
      {"gpu_surface_input", {{"scale", std::string(8, '\0')}}, "invalid journal float span"},
      {"", {{"kind", bytes({21})}}, "invalid journal enum span", SessionRecordKind::effectResult},
      {"", {{"status", std::string(8, '\0')}}, "invalid journal integer span", SessionRecordKind::effectResult},
      {"", {{"credentials_salt", std::string(15, '\0')}}, "invalid journal byte array", SessionRecordKind::effectResult},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.storage) + " " + std::string(c.refusal));
    JournalFieldList list;
    // The untyped add takes any number of bytes; the typed ones, such as addBool, fix the width
    // themselves.
    for (const Span& s : c.spans) ASSERT_EQ(list.add(s.name, s.value.data(), s.value.size()), PlatformError::Success);
    // The end record claims one event even for effect rows. That does not matter, because replay
    // stops at the faulty record before it, as the refusal text checked below confirms.
    const std::string journal = namedHead() + namedFrame(c.kind, c.storage, list) + namedEnd(1);
    EXPECT_EQ(replay(journal), PlatformError::JournalCorrupt);
    EXPECT_EQ(outcome_.refusal, c.refusal);
    // The number is 0 because the faulty record comes right after the header, with no event
    // replayed before it.
    EXPECT_NE(err_.find("replay refused after event 0: " + std::string(c.refusal) + "\n"), std::string::npos) << err_;
    EXPECT_NE(err_.find("session replay refused j.journal: journal payload does not decode"), std::string::npos);
  }
  // The same spans in good shape replay.
  JournalFieldList good;
  ASSERT_EQ(good.addBool("reduce_motion", true), PlatformError::Success);
  EXPECT_EQ(replay(namedHead() + namedFrame(SessionRecordKind::event, "appearance_changed", good) + namedEnd(1)),
            PlatformError::Success)
      << err_;
  // An effect record without a kind reads as a line result: admitted, then refused for want of
  // a replay hook.
  EXPECT_EQ(replay(namedHead() + namedFrame(SessionRecordKind::effectResult, "", JournalFieldList()) + namedEnd(0)),
            PlatformError::ReplayUnsupportedApp);
  EXPECT_NE(err_.find("registered no replay hook"), std::string::npos);
}

// Records a session through the descriptor's journal extension hook into a file, then replays it
// on a fresh runtime whose compiled-plan hook is the same codec.
class CodecRoundTripTest : public bridge::BridgeTest {
 protected:
  PlatformError dispatch(const PlatformEvent& e) { return dispatchPlatformEvent(*runtime_, descriptor_, e); }
  // Order matters: the old runtime is torn down while its pointer is still set, the pointer is
  // cleared, and only then is a new one set up and started. GoogleTest's own teardown later takes
  // care of the last runtime.
  void restart() {
    BridgeTest::TearDown();
    runtime_ = nullptr;
    BridgeTest::SetUp();
    start();
  }
  // Binary mode and the stream buffer iterator keep each byte, including line ends and spaces that
  // a text read could alter or skip. A file that cannot be opened gives an empty string.
  std::string journalBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  testing_support::TempDir dir_;
};

TEST_F(CodecRoundTripTest, ARecordedSessionReplaysThroughTheSameCodecAsDeterministic) {
  // The codec has to be in the descriptor before recording starts, since the recorder is given a
  // pointer to this descriptor.
  descriptor_.hooks.recordingPlan = journalTestHook;
  start();
  const std::string path = dir_.file("s.journal");
  SessionRecordingStart recording{};
  recording.io = posixIo();
  recording.journalPath = Text(path);
  recording.platformName = Text("null");
  recording.appName = Text("orvane");
  recording.windowWidth = 1180;
  recording.windowHeight = 760;
  recording.descriptor = &descriptor_;
  testing::internal::CaptureStderr();
  SessionRecorderPtr recorder = startSessionRecording(recording);
  ASSERT_NE(recorder, nullptr);
  fillJournalLayerServices(runtime_->layerServices);
  // Attached after start() and before the first dispatch, so the journal holds the ten events sent
  // below and none from startup.
  runtime_->journalRecorder = recorder.get();
  // app_shutdown has to stay last, as it ends the session. The list's length is the 10 expected in
  // the seal message, in the walk over the file and in the replay outcome, so a kind added here
  // changes all three.
  const K kinds[] = {K::app_activated, K::appearance_changed, K::timer, K::frame_requested, K::shortcut, K::wake,
                     K::frame_requested, K::tray_action, K::files_dropped, K::app_shutdown};
  for (K kind : kinds) ASSERT_EQ(dispatch(sample(kind)), PlatformError::Success) << static_cast<int>(kind);
  finishSessionRecording(recorder.get(), true);
  // Read only after recording is finished, because the seal message is written at that point.
  const std::string recordedErr = testing::internal::GetCapturedStderr();
  EXPECT_NE(recordedErr.find("session journal sealed: 10 events"), std::string::npos) << recordedErr;
  // Cleared before the recorder is destroyed, so the runtime never holds a pointer to a freed
  // recorder, not even while restart() tears it down.
  runtime_->journalRecorder = nullptr;
  recorder.reset();

  // Every payload is the codec's: it starts with the test codec's storage name and decodes
  // through it.
  const std::string journal = journalBytes(path);
  std::size_t events = 0;
  // Steps from frame to frame after the preamble. A frame is one kind byte, a little-endian 32-bit
  // payload length and the payload, so a 40-byte payload moves the position by 45. Frames of other
  // kinds are stepped over by their length.
  for (std::size_t at = kJournalPreambleBytes; at + 5 <= journal.size();) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(journal.data()) + at;
    const std::uint32_t n = loadLittle32(p + 1);
    if (p[0] == static_cast<std::uint8_t>(SessionRecordKind::event)) {
      ++events;
      Text paths[kMaxDroppedPaths];
      PlatformEvent e;
      std::string_view refusal;
      ASSERT_EQ(decodeNamedJournalEvent(e, testJournalCodec, p + 5, n, paths, &refusal), PlatformError::Success);
      const std::string_view storage = journalEventStorageName(e.eventKind());
      // The test codec starts a payload with a 16-bit name length and then the name. For wake, the
      // 4 is read at p + 5 and the letters at p + 7 to p + 10.
      EXPECT_EQ(loadLittle16(p + 5), storage.size());
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(p + 7), storage.size()), storage);
    }
    at += 5 + n;
  }
  EXPECT_EQ(events, 10u);

  // The journal is already in memory, so the replay reads nothing from the old runtime; the path
  // is passed on only for the report.
  restart();
  descriptor_.replayPlan = journalTestHook;
  testing::internal::CaptureStderr();
  ReplayOutcome outcome{};
  replaySession(outcome, *runtime_, descriptor_, reinterpret_cast<const std::uint8_t*>(journal.data()), journal.size(),
                {});
  EXPECT_EQ(reportReplayOutcome(outcome, Text(path)), PlatformError::Success);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome.events, 10u);
  // Without a checkpoint the replay would have had no recorded state to compare, and the verdict
  // below would say little.
  EXPECT_GT(outcome.checkpoints, 0u);
  EXPECT_NE(err.find("session replay verified: deterministic\n"), std::string::npos) << err;

  // Without the codec the same journal does not decode.
  restart();
  // Set after restart(), like the hook in the first replay, so the setup in between cannot change
  // it.
  descriptor_.replayPlan = nullptr;
  testing::internal::CaptureStderr();
  replaySession(outcome, *runtime_, descriptor_, reinterpret_cast<const std::uint8_t*>(journal.data()), journal.size(),
                {});
  // The text is not looked at, but the call is needed to end the capture and give stderr back.
  testing::internal::GetCapturedStderr();
  // The outcome object is reused and held a success after the first replay, so this error can only
  // come from the second.
  EXPECT_EQ(outcome.error, PlatformError::JournalCorrupt);
}

}  // namespace
}  // namespace ui
