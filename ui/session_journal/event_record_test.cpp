/*
 * Tests the compact event codec from both ends: what encodeJournalEvent writes, what the decoders
 * restore and which bytes they refuse. encode and decode wrap the library calls so that a record
 * travels as a std::string, and everyKind supplies one filled event per kind, placed at the index
 * of the kind's value. The round trip encodes, decodes and encodes again, compares the bytes, and
 * checks the length against the separate sums in kindLength. Several malformed cases are made by
 * changing one byte or the length of such a good record. Decoded texts and paths are views, so the
 * record string and the path array must outlive the event wherever they are read.
 */
#include "ui/session_journal/event_record.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ui {
namespace {

using K = PlatformEventKind;

// A failed encode is reported without stopping the test, and the string is still built from the
// returned payload and length. The bytes are copied out because the slot they were written to ends
// with this call.
std::string encode(const PlatformEvent& e, std::size_t capacity = kMaxSessionEventBytes) {
  std::vector<std::uint8_t> slot(capacity);
  const EncodedJournalEvent r = encodeJournalEvent(e, slot.data(), slot.size());
  EXPECT_EQ(r.error, PlatformError::Success);
  return std::string(reinterpret_cast<const char*>(r.payload), r.length);
}

// The event returned here holds views into bytes, so a caller that goes on to read its texts must
// keep that string in a variable; a temporary is enough when just numbers are read afterwards.
DecodedJournalEvent decode(const std::string& bytes, Text (&paths)[kMaxDroppedPaths]) {
  return decodeJournalEvent(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), paths);
}

// One event of every kind with every field set to something other than zero.
std::vector<PlatformEvent> everyKind(const Text (&dropped)[2]) {
  std::vector<PlatformEvent> events;
  // Pushing the kinds in the order of their values makes events[k] the event of kind k. The
  // accessor below and the fixed indexes in the malformed test depend on it.
  for (int k = 0; k < kPlatformEventKindCount; ++k) events.push_back(makePlatformEvent(static_cast<K>(k)));
  auto p = [&](K k) -> PlatformEventPayload& { return events[static_cast<std::size_t>(k)].payload; };
  p(K::appearance_changed).appearance = {1, true, false};
  p(K::surface_resized).surfaceResized = {3, 0, 640, 360, 2, {1, 2, 3, 4}, {5, 6, 7, 8}};
  p(K::window_frame_changed).windowFrame = {2, Text("main"), Text("Title"), {1, 2, 3, 4}, 1.5f, true, false, true, false, true};
  p(K::window_focused).windowFocused = {9, Text()};
  p(K::view_focused).viewFocused = {4, Text("editor")};
  p(K::bridge_message).bridgeMessage = {Text("{\"id\":1}"), Text("orbel://app"), 1, Text("main")};
  p(K::tray_action).trayAction = {5, 6};
  p(K::shortcut).shortcut = {Text("save"), Text("S"), 1, {true, false, true, false, true}};
  p(K::native_command).nativeCommand = {Text("copy"), 2, Text("toolbar")};
  p(K::menu_command).menuCommand = {Text("open"), 3};
  p(K::tray_command).trayCommand = {Text("show"), 1, 77};
  p(K::notification_command).notificationCommand = {Text("reply"), 4};
  p(K::timer).timer = {11, 123456789};
  p(K::files_dropped).filesDropped = {1, Text("drop"), dropped, 2, 3.5f, 4.5f, true};
  // The values set here are the ones the compact frame carries. A further field would prove
  // nothing: the round trip compares encoded bytes, so the loss of a field that is not encoded
  // would go unnoticed.
  auto& f = p(K::gpu_surface_frame).gpuSurfaceFrame;
  f.windowId = 1;
  f.label = Text("canvas");
  f.width = 300;
  f.height = 200;
  f.scaleFactor = 2;
  f.frameIndex = 42;
  f.timestampNs = 1000;
  f.frameIntervalNs = 16'666'667;
  f.inputTimestampNs = 999;
  f.canvasFrameFullRepaint = true;
  p(K::gpu_surface_resized).gpuSurfaceResized = {1, Text("canvas"), {1, 2, 3, 4}, 2};
  auto& i = p(K::gpu_surface_input).gpuSurfaceInput;
  i = {1, Text("canvas"), 14, 5, 6, 7.5f, 8.5f, 2, 0.5f, 1, -1, true, Text("Enter"), Text("\n"), true, 3,
       {false, true, false, true, false}, 2};
  p(K::gpu_surface_scroll_driver).gpuSurfaceScrollDriver = {1, Text("canvas"), 8, 1.25f, -3, 77};
  p(K::context_menu_action).contextMenuAction = {1, Text("main"), 88, 2};
  p(K::widget_accessibility_action).widgetAccessibilityAction = {1, Text("canvas"), 13, true, Text("hi"), true, 2, 5, 99};
  p(K::widget_context_menu_action).widgetContextMenuAction = {1, Text("canvas"), 55, 3};
  p(K::audio).audio = {1000, 2000, 4, true, false, {1, 2, 3}};
  p(K::video).video = {3, 8, 100, 200, false, true, 640, 480};
  return events;
}

// Works out the expected length apart from the encoder: the constant holds the tag, the fixed
// fields and a four-byte length per text, and the text sizes are added. For view_focused the
// constant is 1 + 8 + 4 = 13, which the label "editor" raises to 19.
std::size_t kindLength(K k, const PlatformEvent& e) {
  const PlatformEventPayload& p = e.payload;
  switch (k) {
    case K::appearance_changed: return 4;
    // Tag 1, window id 8, width, height and scale 12, and two sets of insets at 16 each make 53.
    // The native handle takes no bytes.
    case K::surface_resized: return 53;
    case K::window_frame_changed: return 42 + p.windowFrame.label.size + p.windowFrame.title.size;
    case K::window_focused: return 9;
    case K::view_focused: return 13 + p.viewFocused.label.size;
    case K::bridge_message:
      return 21 + p.bridgeMessage.bytes.size + p.bridgeMessage.origin.size + p.bridgeMessage.webviewLabel.size;
    case K::tray_action: return 9;
    case K::shortcut: return 18 + p.shortcut.id.size + p.shortcut.key.size;
    case K::native_command: return 17 + p.nativeCommand.name.size + p.nativeCommand.viewLabel.size;
    case K::menu_command:
    // Both kinds are measured through menuCommand, which works only while the two payloads share
    // storage and layout.
    case K::notification_command: return 13 + p.menuCommand.name.size;
    case K::tray_command: return 17 + p.trayCommand.name.size;
    case K::timer: return 17;
    // 16 is tag 1, window 8, label length 4, point flag 1 and path count 2. Then come "drop" with
    // 4, the point with 8, and paths of 5 and 6 bytes, each behind a four-byte length: 47 in all.
    case K::files_dropped: return 16 + 4 + 8 + (4 + 5) + (4 + 6);
    case K::gpu_surface_frame: return 58 + 6;
    case K::gpu_surface_resized: return 33 + 6;
    // 69 is the tag and the fixed part, with all five modifiers in one byte. "canvas", "Enter",
    // the newline and the eight-byte composition cursor bring it to 89.
    case K::gpu_surface_input: return 69 + 6 + 5 + 1 + 8;
    case K::gpu_surface_scroll_driver: return 37 + 6;
    case K::context_menu_action: return 25 + 4;
    case K::widget_accessibility_action: return 30 + 6 + 2 + 16;
    case K::widget_context_menu_action: return 25 + 6;
    case K::audio: return 52;
    case K::video: return 44;
    default: return 1;
  }
}

TEST(EventRecord, EveryKindRoundTripsAtItsLayoutLength) {
  const Text dropped[2] = {Text("/a/b1"), Text("/c/d23")};
  for (const PlatformEvent& e : everyKind(dropped)) {
    SCOPED_TRACE(std::string(platformEventKindName(e.kind)));
    const std::string bytes = encode(e);
    EXPECT_EQ(bytes.size(), kindLength(e.eventKind(), e));
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[0]), journalEventTag(e.eventKind()));
    Text paths[kMaxDroppedPaths];
    const DecodedJournalEvent d = decode(bytes, paths);
    ASSERT_EQ(d.error, PlatformError::Success);
    EXPECT_EQ(d.event.eventKind(), e.eventKind());
    EXPECT_EQ(encode(d.event), bytes);  // every field came back
  }
}

TEST(EventRecord, FixedBytesOfSomeRecords) {
  EXPECT_EQ(encode(makePlatformEvent(K::app_start)), "\x01");
  // Wake is kind 18. Kinds 9, 15 and 16 are numbered at the end, so it moves down by three, and
  // tags start at 1: 18 - 3 + 1 = 16.
  EXPECT_EQ(encode(makePlatformEvent(K::wake)), "\x10");
  PlatformEvent appearance = makePlatformEvent(K::appearance_changed);
  appearance.payload.appearance = {1, false, true};  // dark, animations on, high contrast
  // The explicit length of 4 is needed because the record contains a zero byte, at which a plain C
  // string would end.
  EXPECT_EQ(encode(appearance), std::string("\x04\x01\x00\x01", 4));
  PlatformEvent shortcut = makePlatformEvent(K::shortcut);
  shortcut.payload.shortcut.modifiers = {true, false, false, false, true};
  EXPECT_EQ(encode(shortcut)[9], '\x11');  // primary + shift = 17, after the tag and two empty texts
  EXPECT_EQ(journalEventTag(K::view_focused), 26);
  EXPECT_EQ(journalEventTag(K::tray_command), 27);
  EXPECT_EQ(journalEventTag(K::notification_command), 28);
  EXPECT_EQ(journalEventTag(K::widget_context_menu_action), 29);
}

TEST(EventRecord, MalformedRecordsAreRefused) {
  const Text dropped[2] = {Text("/a/b1"), Text("/c/d23")};
  const std::vector<PlatformEvent> events = everyKind(dropped);
  // The indexes are kind values: 3 appearance_changed, 12 shortcut, 22 gpu_surface_input, 25
  // widget_accessibility_action, 27 audio, 28 video. A renumbering of the kinds has to be followed
  // here.
  const std::string appearance = encode(events[3]);
  const std::string shortcut = encode(events[12]);
  const std::string input = encode(events[22]);
  const std::string action = encode(events[25]);
  const std::string audio = encode(events[27]);
  const std::string video = encode(events[28]);
  // Takes the record by value, so the good original stays unchanged for the next case.
  const auto with = [](std::string s, std::size_t at, char v) {
    s[at] = v;
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Offsets are sums over the layout. The shortcut's modifiers lie at 14, after tag 1, length 4,
  // "save" 4, length 4 and "S" 1. The bad values are the first ones out of range: everyKind uses
  // input kind 14, action 13, audio kind 4 and video kind 3, which decode, and 32 is the first bit
  // above the five modifiers.
  const Case kCases[] = {
      {"empty", ""},
      {"tag 0", std::string(1, '\0')},
      {"tag 30", "\x1e"},
      {"one byte more", appearance + "x"},
      {"one byte less", appearance.substr(0, 3)},
      {"flag 2", with(appearance, 2, 2)},
      {"color scheme 2", with(appearance, 1, 2)},
      {"modifiers 32", with(shortcut, 1 + 4 + 4 + 4 + 1, 32)},
      {"input kind 15", with(input, 1 + 8 + 4 + 6, 15)},
      {"action 14", with(action, 1 + 8 + 4 + 6 + 8, 14)},
      {"audio kind 5", with(audio, 1, 5)},
      {"video kind 4", with(video, 1, 4)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Text paths[kMaxDroppedPaths];
    EXPECT_EQ(decode(c.bytes, paths).error, PlatformError::JournalCorrupt);
  }
}

// A tag alone is a whole record only for the kinds without fields; for every other kind it
// is cut short and refused, into a fresh or a kept record alike.
TEST(EventRecord, ATagAloneIsWholeOnlyForKindsWithoutFields) {
  const Text dropped[2] = {Text("/a/b1"), Text("/c/d23")};
  for (const PlatformEvent& e : everyKind(dropped)) {
    SCOPED_TRACE(std::string(platformEventKindName(e.kind)));
    const std::uint8_t tag = journalEventTag(e.eventKind());
    // The expectation comes from the encoder itself: a kind whose record is one byte long has no
    // fields.
    const bool fieldless = encode(e).size() == 1;
    Text paths[kMaxDroppedPaths];
    for (bool cleared : {false, true}) {
      // The record starts out zeroed, so passing cleared as true is a correct claim in this loop.
      PlatformEvent kept{};
      const PlatformError want = fieldless ? PlatformError::Success : PlatformError::JournalCorrupt;
      EXPECT_EQ(decodeJournalEventInto(kept, &tag, 1, paths, cleared), want);
      if (fieldless) {
        EXPECT_EQ(kept.eventKind(), e.eventKind());
      }
    }
  }
}

TEST(EventRecord, DropsCarryAtMost32Paths) {
  std::vector<std::string> names;
  for (int n = 0; n < 33; ++n) names.push_back("/p" + std::to_string(n));
  // The texts are views into names, so names must not change from here on. It holds 33 strings so
  // that the count of 33 below still refers to real paths.
  std::vector<Text> texts(names.begin(), names.end());
  PlatformEvent e = makePlatformEvent(K::files_dropped);
  e.payload.filesDropped.paths = texts.data();
  e.payload.filesDropped.pathCount = 32;
  const std::string bytes = encode(e);
  Text paths[kMaxDroppedPaths];
  const DecodedJournalEvent d = decode(bytes, paths);
  ASSERT_EQ(d.error, PlatformError::Success);
  ASSERT_EQ(d.event.payload.filesDropped.pathCount, 32u);
  EXPECT_EQ(d.event.payload.filesDropped.paths[31].view(), "/p31");

  e.payload.filesDropped.pathCount = 33;
  std::vector<std::uint8_t> slot(kMaxSessionEventBytes);
  // The slot has ample room for 33 short paths, so it is the count that causes the refusal and not
  // the space.
  EXPECT_EQ(encodeJournalEvent(e, slot.data(), slot.size()).error, PlatformError::JournalRecordOverBudget);
  std::string claims33 = bytes;
  // The offset is 14, the low byte of the count. The high byte is already 0, so the changed record
  // claims exactly 33.
  claims33[1 + 8 + 4 + 1] = 33;  // the u16 path count after the window, the empty label and the point flag
  EXPECT_EQ(decode(claims33, paths).error, PlatformError::JournalCorrupt);
}

TEST(EventRecord, BridgeMessagesFillTheSlotExactly) {
  // 21 is the fixed part of a bridge message: tag 1, three text lengths 12 and window id 8. With
  // the other two texts empty, 262,123 bytes of message fill the 262,144 of the slot, and one more
  // must be refused.
  std::string bytes(kMaxSessionEventBytes - 21, 'b');
  PlatformEvent e = makePlatformEvent(K::bridge_message);
  e.payload.bridgeMessage.bytes = Text(bytes);
  std::vector<std::uint8_t> slot(kMaxSessionEventBytes);
  EncodedJournalEvent r = encodeJournalEvent(e, slot.data(), slot.size());
  EXPECT_EQ(r.error, PlatformError::Success);
  EXPECT_EQ(r.length, kMaxSessionEventBytes);
  bytes.push_back('b');
  // The view has to be taken again: push_back may have moved the string, and the old view still
  // has the old size.
  e.payload.bridgeMessage.bytes = Text(bytes);
  r = encodeJournalEvent(e, slot.data(), slot.size());
  EXPECT_EQ(r.error, PlatformError::JournalRecordOverBudget);
}

TEST(EventRecord, AKeptRecordIsClearedUnlessItIsKnownToBe) {
  PlatformEvent timer = makePlatformEvent(K::timer);
  timer.payload.timer = {5, 6};
  const std::string timerBytes = encode(timer);
  const std::string wakeBytes = encode(makePlatformEvent(K::wake));
  const auto* t = reinterpret_cast<const std::uint8_t*>(timerBytes.data());
  const auto* w = reinterpret_cast<const std::uint8_t*>(wakeBytes.data());
  // The comparisons below use memcmp over the whole record, so they also cover the padding and the
  // payload bytes that a wake does not use.
  const PlatformEvent zero = makePlatformEvent(K::wake);
  PlatformEvent kept;
  Text paths[kMaxDroppedPaths];
  ASSERT_EQ(decodeJournalEventInto(kept, t, timerBytes.size(), paths), PlatformError::Success);
  EXPECT_EQ(kept.payload.timer.id, 5u);
  // After a kind with fields the record must be cleared: the wake's payload area is zero again.
  ASSERT_EQ(decodeJournalEventInto(kept, w, 1, paths, false), PlatformError::Success);
  EXPECT_EQ(std::memcmp(&kept, &zero, sizeof kept), 0);
  ASSERT_EQ(decodeJournalEventInto(kept, w, 1, paths, true), PlatformError::Success);
  EXPECT_EQ(std::memcmp(&kept, &zero, sizeof kept), 0);
  // A kind with fields clears whatever the caller says.
  std::memset(static_cast<void*>(&kept), 0x5a, sizeof kept);
  ASSERT_EQ(decodeJournalEventInto(kept, t, timerBytes.size(), paths, true), PlatformError::Success);
  PlatformEvent want = makePlatformEvent(K::timer);
  want.payload.timer = {5, 6};
  EXPECT_EQ(std::memcmp(&kept, &want, sizeof kept), 0);
}

TEST(EventRecord, CompactFramesAndResizesDecodeWithTheirDefaults) {
  Text paths[kMaxDroppedPaths];
  // The encoded record is a temporary and is gone after this statement, so the checks read just
  // numbers and flags. The values below are not in the compact frame; the decoder has to supply
  // them.
  const DecodedJournalEvent frame = decode(encode(makePlatformEvent(K::gpu_surface_frame)), paths);
  ASSERT_EQ(frame.error, PlatformError::Success);
  const GpuSurfaceFramePayload& f = frame.event.payload.gpuSurfaceFrame;
  EXPECT_EQ(f.inputLatencyBudgetNs, 16'666'667u);
  EXPECT_EQ(f.firstFrameLatencyBudgetNs, 150'000'000u);
  EXPECT_EQ(f.backend, 1);
  EXPECT_EQ(f.status, 2);
  EXPECT_TRUE(f.vsync && f.inputLatencyBudgetOk && f.canvasFrameBudgetOk && f.canvasFrameGpuPacketRepresentable);
  PlatformEvent resized = makePlatformEvent(K::surface_resized);
  // A handle other than zero shows that it is dropped on the way through the record and not merely
  // absent from the start.
  resized.payload.surfaceResized.nativeHandle = 0xdead;
  const DecodedJournalEvent r = decode(encode(resized), paths);
  ASSERT_EQ(r.error, PlatformError::Success);
  EXPECT_EQ(r.event.payload.surfaceResized.nativeHandle, 0u);
}

}  // namespace
}  // namespace ui
