/*
 * Turns platform events into compact journal records and back. A record is one tag byte followed
 * by the fields of that kind, without names or offsets, so encodeFields and decodeFields must
 * handle the same fields in the same order and widths. Neither checks for errors field by field:
 * the writer and the reader remember a failure, and the public functions look at it once at the
 * end. Decoded events own no memory; their texts point into the payload and dropped paths into an
 * array the caller supplies.
 */
#include "ui/session_journal/event_record.h"

#include <array>

#include "ui/session_journal/internal/byte_order.h"

namespace ui {
namespace {

using K = PlatformEventKind;

// The tag written for each event kind, indexed by the kind's enum value. Tags do not follow the
// enum order: kind value 9 has tag 26 while value 10 has tag 10. A reordered enum needs this table
// reordered with it, and a changed tag would make records already written decode as another kind.
// Tag 0 is not used, so it can stand for an invalid kind.
constexpr std::uint8_t kTags[kPlatformEventKindCount] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  26, 10, 11, 12, 13, 14,
                                                         27, 28, 15, 16, 17, 18, 19, 20, 21, 22, 23, 29, 24, 25};

// Frame defaults a compact gpu_surface_frame record leaves to the reader.
constexpr std::uint64_t kDefaultFrameIntervalNs = 16'666'667;
constexpr std::uint64_t kDefaultFirstFrameBudgetNs = 150'000'000;

// Packs the five flags into bits 0 to 4, so control with shift gives 4 + 16 = 20 and all five give
// 31.
std::uint8_t modifierBits(const ModifierFlags& m) noexcept {
  return static_cast<std::uint8_t>((m.primary ? 1 : 0) | (m.command ? 2 : 0) | (m.control ? 4 : 0) |
                                   (m.option ? 8 : 0) | (m.shift ? 16 : 0));
}

// A byte above 31 has a bit that modifierBits does not produce, and fails the record. The braces
// fill ModifierFlags by position, so their order must follow the struct's members as well as the
// bits.
ModifierFlags readModifiers(LittleReader& in) noexcept {
  const std::uint8_t bits = in.byteAtMost(31);
  return {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0, (bits & 16) != 0};
}

void writeRect(LittleWriter& out, const Rect& r) noexcept {
  out.f32(r.x);
  out.f32(r.y);
  out.f32(r.width);
  out.f32(r.height);
}

Rect readRect(LittleReader& in) noexcept {
  Rect r;
  r.x = in.f32();
  r.y = in.f32();
  r.width = in.f32();
  r.height = in.f32();
  return r;
}

// Writes the fields after the tag. A field added, moved or widened here needs the same change in
// decodeFields, or the rest of the record is read from the wrong place. The switch has no default,
// so a value outside the enum writes nothing; encodeJournalEvent has failed the writer for it by
// then.
void encodeFields(LittleWriter& out, const PlatformEvent& e) noexcept {
  const PlatformEventPayload& p = e.payload;
  switch (e.eventKind()) {
    case K::app_start:
    case K::app_activated:
    case K::app_deactivated:
    case K::frame_requested:
    case K::app_shutdown:
    case K::wake: return;
    case K::appearance_changed:
      out.u8(p.appearance.colorScheme);
      out.flag(p.appearance.reduceMotion);
      out.flag(p.appearance.highContrast);
      return;
    case K::surface_resized:
      out.u64(p.surfaceResized.windowId);
      out.f32(p.surfaceResized.width);
      out.f32(p.surfaceResized.height);
      out.f32(p.surfaceResized.scaleFactor);
      // No count is stored for the insets: both directions loop over the whole array, so its size
      // is part of the format.
      for (float v : p.surfaceResized.safeAreaInsets) out.f32(v);
      for (float v : p.surfaceResized.keyboardInsets) out.f32(v);
      return;
    case K::window_frame_changed: {
      const WindowFramePayload& w = p.windowFrame;
      out.u64(w.id);
      out.text(w.label);
      out.text(w.title);
      writeRect(out, w.frame);
      out.f32(w.scaleFactor);
      out.flag(w.open);
      out.flag(w.focused);
      out.flag(w.maximized);
      out.flag(w.fullscreen);
      out.flag(w.hidden);
      return;
    }
    case K::window_focused: out.u64(p.windowFocused.windowId); return;
    case K::view_focused:
      out.u64(p.viewFocused.windowId);
      out.text(p.viewFocused.label);
      return;
    case K::bridge_message:
      out.text(p.bridgeMessage.bytes);
      out.text(p.bridgeMessage.origin);
      out.u64(p.bridgeMessage.windowId);
      out.text(p.bridgeMessage.webviewLabel);
      return;
    case K::tray_action:
      out.u32(p.trayAction.statusItemId);
      out.u32(p.trayAction.itemId);
      return;
    case K::shortcut:
      out.text(p.shortcut.id);
      out.text(p.shortcut.key);
      out.u8(modifierBits(p.shortcut.modifiers));
      out.u64(p.shortcut.windowId);
      return;
    case K::native_command:
      out.text(p.nativeCommand.name);
      out.u64(p.nativeCommand.windowId);
      out.text(p.nativeCommand.viewLabel);
      return;
    // Both kinds use the menuCommand payload and the same layout; only the tag byte tells them
    // apart.
    case K::menu_command:
    case K::notification_command:
      out.text(p.menuCommand.name);
      out.u64(p.menuCommand.windowId);
      return;
    case K::tray_command:
      out.text(p.trayCommand.name);
      out.u64(p.trayCommand.windowId);
      out.u32(p.trayCommand.statusItemId);
      return;
    case K::timer:
      out.u64(p.timer.id);
      out.u64(p.timer.timestampNs);
      return;
    case K::files_dropped: {
      const FilesDroppedPayload& d = p.filesDropped;
      out.u64(d.windowId);
      out.text(d.viewLabel);
      // The coordinates follow only when the flag is set, so a drop without a point is eight bytes
      // shorter. The reader has to take the flag first to know whether they are there.
      out.flag(d.pointPresent);
      if (d.pointPresent) {
        out.f32(d.x);
        out.f32(d.y);
      }
      // The reader's array holds kMaxDroppedPaths entries, so a longer list is refused whole
      // rather than cut to fit.
      if (d.pathCount > kMaxDroppedPaths) {
        out.room(~std::size_t{0});  // fails the encoding
        return;
      }
      out.u16(static_cast<std::uint16_t>(d.pathCount));
      for (std::size_t i = 0; i < d.pathCount; ++i) out.text(d.paths[i]);
      return;
    }
    case K::gpu_surface_frame: {
      // Only these ten fields of the frame payload are kept. The budgets, surface settings and
      // status are not recorded; decodeFrameDefaults supplies fixed values for them on reading.
      const GpuSurfaceFramePayload& f = p.gpuSurfaceFrame;
      out.u64(f.windowId);
      out.text(f.label);
      out.f32(f.width);
      out.f32(f.height);
      out.f32(f.scaleFactor);
      out.u64(f.frameIndex);
      out.u64(f.timestampNs);
      out.u64(f.frameIntervalNs);
      out.u64(f.inputTimestampNs);
      out.flag(f.canvasFrameFullRepaint);
      return;
    }
    case K::gpu_surface_resized: {
      const GpuSurfaceResizedPayload& r = p.gpuSurfaceResized;
      out.u64(r.windowId);
      out.text(r.label);
      writeRect(out, r.frame);
      out.f32(r.scaleFactor);
      return;
    }
    case K::gpu_surface_input: {
      const GpuSurfaceInputPayload& i = p.gpuSurfaceInput;
      out.u64(i.windowId);
      out.text(i.label);
      // Only the low four bits of the kind are stored, so 0x12 would go out as 2.
      out.u8(static_cast<std::uint8_t>(i.kind & 0x0F));
      out.u64(i.timestampNs);
      out.u64(i.pointerId);
      out.f32(i.x);
      out.f32(i.y);
      out.u32(i.button);
      out.f32(i.pressure);
      out.f32(i.deltaX);
      out.f32(i.deltaY);
      out.flag(i.scrollIsDetented);
      out.text(i.key);
      out.text(i.text);
      out.flag(i.compositionCursorPresent);
      if (i.compositionCursorPresent) out.u64(i.compositionCursor);
      out.u8(modifierBits(i.modifiers));
      out.f32(i.scale);
      return;
    }
    case K::gpu_surface_scroll_driver: {
      const GpuSurfaceScrollDriverPayload& s = p.gpuSurfaceScrollDriver;
      out.u64(s.windowId);
      out.text(s.label);
      out.u64(s.driverId);
      out.f32(s.offsetX);
      out.f32(s.offsetY);
      out.u64(s.timestampNs);
      return;
    }
    case K::context_menu_action:
      out.u64(p.contextMenuAction.windowId);
      out.text(p.contextMenuAction.label);
      out.u64(p.contextMenuAction.id);
      out.u32(p.contextMenuAction.itemIndex);
      return;
    case K::widget_accessibility_action: {
      const WidgetAccessibilityActionPayload& a = p.widgetAccessibilityAction;
      out.u64(a.windowId);
      out.text(a.label);
      out.u64(a.widgetId);
      out.u32(a.action);
      out.text(a.text);
      out.flag(a.selectionPresent);
      if (a.selectionPresent) {
        out.u64(a.selectionStart);
        out.u64(a.selectionEnd);
      }
      return;
    }
    case K::widget_context_menu_action:
      out.u64(p.widgetContextMenuAction.windowId);
      out.text(p.widgetContextMenuAction.viewLabel);
      out.u64(p.widgetContextMenuAction.token);
      out.u32(static_cast<std::uint32_t>(p.widgetContextMenuAction.itemId));
      return;
    case K::audio:
      out.u8(p.audio.kind);
      out.u64(p.audio.positionMs);
      out.u64(p.audio.durationMs);
      out.flag(p.audio.playing);
      out.flag(p.audio.buffering);
      // Raw bytes without a length; the reader takes the same sizeof, so resizing the array
      // changes the format.
      out.bytes(p.audio.bands, sizeof p.audio.bands);
      return;
    case K::video:
      out.u8(p.video.kind);
      out.u64(p.video.token);
      out.u64(p.video.positionMs);
      out.u64(p.video.durationMs);
      out.flag(p.video.playing);
      out.flag(p.video.buffering);
      out.u64(p.video.width);
      out.u64(p.video.height);
      return;
  }
}

// Tells whether a record is more than its tag. The list must match the cases that return at once
// in encodeFields and decodeFields, since both public directions skip those functions on a false
// here. Values outside the enum count as having fields, which sends them down the encoder's long
// path, where they are refused.
bool kindHasFields(PlatformEventKind kind) noexcept {
  switch (kind) {
    case K::app_start:
    case K::app_activated:
    case K::app_deactivated:
    case K::frame_requested:
    case K::app_shutdown:
    case K::wake: return false;
    default: return true;
  }
}

// Fills what a frame record leaves out; whatever is neither set here nor read stays zero from the
// clearing in decodeJournalEventInto. A replayed frame therefore reports its budgets as met,
// whatever was measured during recording.
void decodeFrameDefaults(GpuSurfaceFramePayload& f) noexcept {
  // One frame at 60 Hz: 1,000,000,000 / 60 is 16,666,667 ns when rounded. The frameIntervalNs read
  // from the record does not alter this budget.
  f.inputLatencyBudgetNs = kDefaultFrameIntervalNs;
  f.inputLatencyBudgetOk = true;
  f.firstFrameLatencyBudgetNs = kDefaultFirstFrameBudgetNs;
  f.firstFrameLatencyBudgetOk = true;
  f.backend = f.pixelFormat = f.presentMode = f.alphaMode = f.colorSpace = 1;
  f.vsync = true;
  f.status = 2;
  f.canvasFrameGpuPacketRepresentable = true;
  f.canvasFrameBudgetOk = true;
}

// Mirrors encodeFields read for read. After a bad value it may go on reading and storing, so the
// event means nothing until the caller has checked complete(). The payload and paths must outlive
// the event, which refers to both.
void decodeFields(LittleReader& in, PlatformEvent& e, Text (&paths)[kMaxDroppedPaths]) noexcept {
  PlatformEventPayload& p = e.payload;
  switch (e.eventKind()) {
    case K::app_start:
    case K::app_activated:
    case K::app_deactivated:
    case K::frame_requested:
    case K::app_shutdown:
    case K::wake: return;
    case K::appearance_changed:
      p.appearance.colorScheme = in.byteAtMost(1);
      p.appearance.reduceMotion = in.flag();
      p.appearance.highContrast = in.flag();
      return;
    case K::surface_resized:
      p.surfaceResized.windowId = in.u64();
      p.surfaceResized.nativeHandle = 0;  // a replayed surface has no native handle
      p.surfaceResized.width = in.f32();
      p.surfaceResized.height = in.f32();
      p.surfaceResized.scaleFactor = in.f32();
      for (float& v : p.surfaceResized.safeAreaInsets) v = in.f32();
      for (float& v : p.surfaceResized.keyboardInsets) v = in.f32();
      return;
    case K::window_frame_changed: {
      WindowFramePayload& w = p.windowFrame;
      w.id = in.u64();
      w.label = in.text();
      w.title = in.text();
      w.frame = readRect(in);
      w.scaleFactor = in.f32();
      w.open = in.flag();
      w.focused = in.flag();
      w.maximized = in.flag();
      w.fullscreen = in.flag();
      w.hidden = in.flag();
      return;
    }
    case K::window_focused: p.windowFocused.windowId = in.u64(); return;
    case K::view_focused:
      p.viewFocused.windowId = in.u64();
      p.viewFocused.label = in.text();
      return;
    case K::bridge_message:
      p.bridgeMessage.bytes = in.text();
      p.bridgeMessage.origin = in.text();
      p.bridgeMessage.windowId = in.u64();
      p.bridgeMessage.webviewLabel = in.text();
      return;
    case K::tray_action:
      p.trayAction.statusItemId = in.u32();
      p.trayAction.itemId = in.u32();
      return;
    case K::shortcut:
      p.shortcut.id = in.text();
      p.shortcut.key = in.text();
      p.shortcut.modifiers = readModifiers(in);
      p.shortcut.windowId = in.u64();
      return;
    case K::native_command:
      p.nativeCommand.name = in.text();
      p.nativeCommand.windowId = in.u64();
      p.nativeCommand.viewLabel = in.text();
      return;
    case K::menu_command:
    case K::notification_command:
      p.menuCommand.name = in.text();
      p.menuCommand.windowId = in.u64();
      return;
    case K::tray_command:
      p.trayCommand.name = in.text();
      p.trayCommand.windowId = in.u64();
      p.trayCommand.statusItemId = in.u32();
      return;
    case K::timer:
      p.timer.id = in.u64();
      p.timer.timestampNs = in.u64();
      return;
    case K::files_dropped: {
      FilesDroppedPayload& d = p.filesDropped;
      d.windowId = in.u64();
      d.viewLabel = in.text();
      d.pointPresent = in.flag();
      if (d.pointPresent) {
        d.x = in.f32();
        d.y = in.f32();
      }
      const std::uint16_t count = in.u16();
      // Tested before the loop, because the count comes from the record and paths has only
      // kMaxDroppedPaths slots to write to.
      if (count > kMaxDroppedPaths) {
        in.fail();
        return;
      }
      for (std::uint16_t i = 0; i < count; ++i) paths[i] = in.text();
      // The event borrows the caller's array. Decoding another drop into the same array replaces
      // the paths that an earlier event still points to.
      d.paths = paths;
      d.pathCount = count;
      return;
    }
    case K::gpu_surface_frame: {
      GpuSurfaceFramePayload& f = p.gpuSurfaceFrame;
      decodeFrameDefaults(f);
      f.windowId = in.u64();
      f.label = in.text();
      f.width = in.f32();
      f.height = in.f32();
      f.scaleFactor = in.f32();
      f.frameIndex = in.u64();
      f.timestampNs = in.u64();
      f.frameIntervalNs = in.u64();
      f.inputTimestampNs = in.u64();
      f.canvasFrameFullRepaint = in.flag();
      return;
    }
    case K::gpu_surface_resized: {
      GpuSurfaceResizedPayload& r = p.gpuSurfaceResized;
      r.windowId = in.u64();
      r.label = in.text();
      r.frame = readRect(in);
      r.scaleFactor = in.f32();
      return;
    }
    case K::gpu_surface_input: {
      GpuSurfaceInputPayload& i = p.gpuSurfaceInput;
      i.windowId = in.u64();
      i.label = in.text();
      i.kind = in.byteAtMost(14);
      i.timestampNs = in.u64();
      i.pointerId = in.u64();
      i.x = in.f32();
      i.y = in.f32();
      i.button = in.u32();
      i.pressure = in.f32();
      i.deltaX = in.f32();
      i.deltaY = in.f32();
      i.scrollIsDetented = in.flag();
      i.key = in.text();
      i.text = in.text();
      i.compositionCursorPresent = in.flag();
      // Stored as 64 bits and narrowed to 32 on reading; the same is done for the accessibility
      // selection and the video size.
      if (i.compositionCursorPresent) i.compositionCursor = static_cast<std::uint32_t>(in.u64());
      i.modifiers = readModifiers(in);
      i.scale = in.f32();
      return;
    }
    case K::gpu_surface_scroll_driver: {
      GpuSurfaceScrollDriverPayload& s = p.gpuSurfaceScrollDriver;
      s.windowId = in.u64();
      s.label = in.text();
      s.driverId = in.u64();
      s.offsetX = in.f32();
      s.offsetY = in.f32();
      s.timestampNs = in.u64();
      return;
    }
    case K::context_menu_action:
      p.contextMenuAction.windowId = in.u64();
      p.contextMenuAction.label = in.text();
      p.contextMenuAction.id = in.u64();
      p.contextMenuAction.itemIndex = in.u32();
      return;
    case K::widget_accessibility_action: {
      WidgetAccessibilityActionPayload& a = p.widgetAccessibilityAction;
      a.windowId = in.u64();
      a.label = in.text();
      a.widgetId = in.u64();
      const std::uint32_t action = in.u32();
      // The range is checked on the full 32 bits before narrowing. After the cast, 256 would be 0
      // and look like a valid action.
      if (action > 13) in.fail();
      a.action = static_cast<std::uint8_t>(action);
      a.text = in.text();
      // The record has no flag for the text's presence, so it is derived here: an empty text reads
      // back as absent.
      a.textPresent = a.text.size != 0;
      a.selectionPresent = in.flag();
      if (a.selectionPresent) {
        a.selectionStart = static_cast<std::uint32_t>(in.u64());
        a.selectionEnd = static_cast<std::uint32_t>(in.u64());
      }
      return;
    }
    case K::widget_context_menu_action:
      p.widgetContextMenuAction.windowId = in.u64();
      p.widgetContextMenuAction.viewLabel = in.text();
      p.widgetContextMenuAction.token = in.u64();
      p.widgetContextMenuAction.itemId = in.u32();
      return;
    case K::audio: {
      p.audio.kind = in.byteAtMost(4);
      p.audio.positionMs = in.u64();
      p.audio.durationMs = in.u64();
      p.audio.playing = in.flag();
      p.audio.buffering = in.flag();
      // bytes() gives null when the record is too short, so the copy is skipped and complete()
      // later reports the failure.
      if (const std::uint8_t* bands = in.bytes(sizeof p.audio.bands))
        std::memcpy(p.audio.bands, bands, sizeof p.audio.bands);
      return;
    }
    case K::video:
      p.video.kind = in.byteAtMost(3);
      p.video.token = in.u64();
      p.video.positionMs = in.u64();
      p.video.durationMs = in.u64();
      p.video.playing = in.flag();
      p.video.buffering = in.flag();
      p.video.width = static_cast<std::uint32_t>(in.u64());
      p.video.height = static_cast<std::uint32_t>(in.u64());
      return;
  }
}

}  // namespace

// Gives 0 for a value outside the enum; the decoder rejects a record starting with that byte.
std::uint8_t journalEventTag(PlatformEventKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  return index < kPlatformEventKindCount ? kTags[index] : 0;
}

// Writes the record into the caller's slot and returns a pointer to that same memory, so the slot
// must live as long as the result is used. On failure the length is 0, though the slot may already
// hold part of a record. JournalRecordOverBudget stands for every failure: too little room, too
// many dropped paths or a kind outside the enum.
EncodedJournalEvent encodeJournalEvent(const PlatformEvent& event, std::uint8_t* slot, std::size_t capacity) noexcept {
  // The kinds without fields are their tag alone.
  if (!kindHasFields(event.eventKind()) && capacity >= 1) {
    slot[0] = journalEventTag(event.eventKind());
    return {slot, 1, PlatformError::Success};
  }
  LittleWriter out(slot, capacity);
  out.u8(journalEventTag(event.eventKind()));
  // Asking for the largest possible size cannot succeed, so this marks the writer as failed.
  // Without it an unknown kind would come out as a one-byte record with tag 0.
  if (static_cast<std::size_t>(event.eventKind()) >= kPlatformEventKindCount) out.room(~std::size_t{0});
  encodeFields(out, event);
  if (out.failed()) return {slot, 0, PlatformError::JournalRecordOverBudget};
  return {slot, out.length(), PlatformError::Success};
}

// Returns the event by value, but its texts and path list still point into payload and paths.
DecodedJournalEvent decodeJournalEvent(const std::uint8_t* payload, std::size_t length,
                                       Text (&paths)[kMaxDroppedPaths]) noexcept {
  DecodedJournalEvent result;
  result.error = decodeJournalEventInto(result.event, payload, length, paths);
  return result;
}

// Decodes into an event the caller may reuse. Passing cleared as true promises that the event's
// payload is all zero, which saves the memset for one-byte records. That holds after a successful
// record without fields, as only the kind is stored then. It does not hold after a longer record,
// nor after an error: a frame record cut to its tag fails, yet has already had its defaults filled
// in.
PlatformError decodeJournalEventInto(PlatformEvent& event, const std::uint8_t* payload, std::size_t length,
                                     Text (&paths)[kMaxDroppedPaths], bool cleared) noexcept {
  // Tag to kind; 0xFF for the bytes that are no tag.
  static constexpr auto kKinds = [] {
    std::array<std::uint8_t, 256> kinds{};
    kinds.fill(0xFF);
    // Inverts kTags at compile time: tag 26 maps back to kind value 9, and byte 0 stays 0xFF.
    for (std::uint8_t k = 0; k < kPlatformEventKindCount; ++k) kinds[kTags[k]] = k;
    return kinds;
  }();
  // A record whose payload is already all zero stays so for a kind without fields (length 1).
  if (!cleared || length != 1) std::memset(static_cast<void*>(&event), 0, sizeof event);
  // The length test must come first, as an empty payload has no tag byte to look up. The event's
  // kind is not set on this path, and a zeroed kind is itself a real one, so callers must check
  // the error before using the event.
  if (length == 0 || kKinds[payload[0]] == 0xFF) return PlatformError::JournalCorrupt;
  event.kind = kKinds[payload[0]];
  // The kinds without fields are whole in their tag.
  if (length == 1 && !kindHasFields(event.eventKind())) return PlatformError::Success;
  LittleReader in(payload + 1, length - 1);
  decodeFields(in, event, paths);
  // Requires that no read failed and that the payload was used up. A kind without fields followed
  // by one extra byte also ends here: nothing is read, the byte is left over, and the record is
  // corrupt.
  return in.complete() ? PlatformError::Success : PlatformError::JournalCorrupt;
}

}  // namespace ui
