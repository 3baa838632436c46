/*
 * Converts platform events to and from the named fields that a journal codec extension works on.
 * For encoding, FieldWriter fills a field list from the event, the codec turns the list into
 * bytes, and these are copied into the caller's slot; without a codec the compact encoder takes
 * over. For decoding, the codec turns the payload into named spans, the storage name selects the
 * kind, and the span readers fill a record that was zeroed first. Field names and their meaning
 * must agree between the write and read function of a kind, as nothing but the name connects them.
 * Errors are gathered along the way, in FieldWriter or in the span reader, and looked at once
 * after the last field.
 */
#include "ui/session_journal/event_spans.h"

#include <array>
#include <cstring>

#include "ui/runtime/panic.h"
#include "ui/session_journal/internal/span_fields.h"

// Divisions: storage names; the field writer and the field lists of every kind; the span reader
// with defaults and the span decoders of every kind; encode and decode through the codec.

namespace ui {
namespace {

using K = PlatformEventKind;

// Indexed by the value of PlatformEventKind, so the order must follow the enum. These names go to
// the codec on encoding and are matched on decoding, so a renamed entry no longer finds records
// that carry the old name. A kind added to the enum without a name here gets an empty entry, which
// encoding refuses.
constexpr std::string_view kStorageNames[kPlatformEventKindCount] = {
    "app_start",          "app_activated",       "app_deactivated",
    "appearance_changed", "frame_requested",     "app_shutdown",
    "surface_resized",    "window_frame_changed", "window_focused",
    "view_focused",       "bridge_message",      "tray_action",
    "shortcut",           "native_command",      "menu_command",
    "tray_command",       "notification_command", "timer",
    "wake",               "files_dropped",       "gpu_surface_frame",
    "gpu_surface_resized", "gpu_surface_input",   "gpu_surface_scroll_driver",
    "context_menu_action", "widget_accessibility_action", "widget_context_menu_action",
    "audio",              "video"};

// The length of "widget_accessibility_action". It must be at least the length of the longest name
// above: a longer one would not enter the lookup table, and journalEventKindByName would turn it
// away by its size.
constexpr std::size_t kLongestStorageName = 27;

// The kinds sorted by the length of their name, and for each length the first of that length:
// a lookup compares only names of the asked length.
struct NameTable {
  // first has two elements more than the greatest length: one because lengths start at 0, and one
  // for an end mark, so that first[length + 1] can also be read for the longest name.
  std::array<std::uint8_t, kPlatformEventKindCount> byLength{};
  std::array<std::uint8_t, kLongestStorageName + 2> first{};
};

// Goes through the names once per length, so byLength comes out sorted by length and, within one
// length, by kind. "wake" is the only name of length 4 and "timer", "audio" and "video" those of
// length 5, which gives first[4] = 0, first[5] = 1, first[6] = 4 and byLength starting 18, 17, 27,
// 28.
constexpr NameTable makeNameTable() {
  NameTable t;
  std::size_t at = 0;
  for (std::size_t length = 0; length <= kLongestStorageName; ++length) {
    // Recorded before the names of this length are added. A length that no name has gets the same
    // start as the next one, which makes an empty range.
    t.first[length] = static_cast<std::uint8_t>(at);
    for (std::size_t k = 0; k < kPlatformEventKindCount; ++k)
      if (kStorageNames[k].size() == length) t.byLength[at++] = static_cast<std::uint8_t>(k);
  }
  // The end mark equals the number of names placed and closes the range of the longest length.
  t.first[kLongestStorageName + 1] = static_cast<std::uint8_t>(at);
  return t;
}
constexpr NameTable kNames = makeNameTable();

// Must list the same kinds that return at once in writeEventFields and readEventSpans. Decoding
// stops early for them, so a kind that gains fields but stays in this list would have them written
// and not read back.
bool withoutFields(K kind) noexcept {
  return kind == K::app_start || kind == K::app_activated || kind == K::app_deactivated ||
         kind == K::frame_requested || kind == K::app_shutdown || kind == K::wake;
}

// ---- Field lists ----

// Appends fields, keeping the first failure; later appends do nothing.
class FieldWriter {
 public:
  // The writer borrows the list, which must outlive it. An error shows only in error(), so whoever
  // uses the writer has to ask for it after the last field.
  explicit FieldWriter(JournalFieldList& list) noexcept : list_(list) {}

  void u64(std::string_view name, std::uint64_t v) noexcept { keep(list_.addU64(name, v)); }
  void u32(std::string_view name, std::uint32_t v) noexcept { keep(list_.addU32(name, v)); }
  void f32(std::string_view name, float v) noexcept { keep(list_.addFloat(name, v)); }
  void flag(std::string_view name, bool v) noexcept { keep(list_.addBool(name, v)); }
  void byte(std::string_view name, std::uint8_t v) noexcept { keep(list_.addEnum(name, v)); }
  void text(std::string_view name, Text t) noexcept { keep(list_.add(name, t.data, t.size)); }
  void bytes(std::string_view name, const void* data, std::size_t n) noexcept { keep(list_.add(name, data, n)); }
  // A member of a group: prefix + "." + member.
  void member(std::string_view prefix, std::string_view suffix, auto&& write) noexcept {
    // After a failure neither the name is built nor the callback run.
    if (failed(error_)) return;
    char buffer[kJournalFieldNameBytes];
    std::string_view name;
    // The name may lie in buffer, which ends with this call, so write has to use it at once and
    // not keep it. If the name cannot be built, that error is kept and the field is left out.
    if (keep(journalFieldName(name, buffer, prefix, suffix))) write(name);
  }
  // The order x, y, width, height is the one in which the frame reader below takes its four values
  // back into a Rect.
  void rect(std::string_view prefix, const Rect& r) noexcept {
    const float values[4] = {r.x, r.y, r.width, r.height};
    if (!failed(error_)) keep(writeRectFields(list_, prefix, values));
  }
  void insets(std::string_view prefix, const float (&values)[4]) noexcept {
    if (!failed(error_)) keep(writeInsetsFields(list_, prefix, values));
  }
  // Writes two members under the prefix, each as the four bytes of a float. The error is tested
  // again before the height, so a width that failed is not followed by a lone height.
  void size(std::string_view prefix, float width, float height) noexcept {
    if (!failed(error_)) keep(list_.addMember(prefix, "width", &width, 4));
    if (!failed(error_)) keep(list_.addMember(prefix, "height", &height, 4));
  }
  void modifiers(std::string_view prefix, const ModifierFlags& m) noexcept {
    if (!failed(error_)) keep(writeModifierFields(list_, prefix, m));
  }
  PlatformError error() const noexcept { return error_; }

 private:
  // Returns whether everything has succeeded so far, not whether e did: a success after an earlier
  // failure still gives false. A later failure does not replace the first one.
  bool keep(PlatformError e) noexcept {
    if (failed(e) && !failed(error_)) error_ = e;
    return !failed(error_);
  }
  JournalFieldList& list_;
  PlatformError error_ = PlatformError::Success;
};

// The canvas frame statistics' counts in their order; the event keeps count i at
// canvasCounters[i + 1] (canvas_command_count is at 0).
constexpr std::string_view kCanvasCounts[] = {
    "canvas_frame_batch_count",
    "canvas_frame_encoder_command_count",
    "canvas_frame_encoder_cache_action_count",
    "canvas_frame_encoder_bind_pipeline_count",
    "canvas_frame_encoder_draw_batch_count",
    "canvas_frame_pipeline_count",
    "canvas_frame_pipeline_upload_count",
    "canvas_frame_pipeline_retain_count",
    "canvas_frame_pipeline_evict_count",
    "canvas_frame_path_geometry_count",
    "canvas_frame_path_geometry_vertex_count",
    "canvas_frame_path_geometry_index_count",
    "canvas_frame_path_geometry_upload_count",
    "canvas_frame_path_geometry_retain_count",
    "canvas_frame_path_geometry_evict_count",
    "canvas_frame_image_count",
    "canvas_frame_image_upload_count",
    "canvas_frame_image_retain_count",
    "canvas_frame_image_evict_count",
    "canvas_frame_layer_count",
    "canvas_frame_layer_opacity_count",
    "canvas_frame_layer_clip_count",
    "canvas_frame_layer_transform_count",
    "canvas_frame_layer_upload_count",
    "canvas_frame_layer_retain_count",
    "canvas_frame_layer_evict_count",
    "canvas_frame_resource_count",
    "canvas_frame_resource_upload_count",
    "canvas_frame_resource_retain_count",
    "canvas_frame_resource_evict_count",
    "canvas_frame_visual_effect_count",
    "canvas_frame_visual_effect_shadow_count",
    "canvas_frame_visual_effect_blur_count",
    "canvas_frame_visual_effect_upload_count",
    "canvas_frame_visual_effect_retain_count",
    "canvas_frame_visual_effect_evict_count",
    "canvas_frame_glyph_atlas_entry_count",
    "canvas_frame_glyph_atlas_upload_count",
    "canvas_frame_glyph_atlas_retain_count",
    "canvas_frame_glyph_atlas_evict_count",
    "canvas_frame_text_layout_count",
    "canvas_frame_text_layout_line_count",
    "canvas_frame_text_layout_upload_count",
    "canvas_frame_text_layout_retain_count",
    "canvas_frame_text_layout_evict_count",
    "canvas_frame_gpu_packet_command_count",
    "canvas_frame_gpu_packet_cache_action_count",
    "canvas_frame_gpu_packet_cached_resource_command_count",
    "canvas_frame_gpu_packet_unsupported_command_count",
};
// The 49 names plus the three counters kept apart must fill the event's counter array exactly.
// Adding a name to the table stops the build until the array grows with it and the fixed slots
// below are moved.
static_assert(std::size(kCanvasCounts) + 3 == kGpuFrameCanvasCounts);
// The names in the table use slots 1 to 49, with the command count before them and these two after
// them. They are separate because their fields are not written next to the others.
constexpr int kCanvasCommandSlot = 0, kCanvasChangeSlot = 50, kCanvasBudgetExceededSlot = 51;

// The whole frame goes out here, including the latency, canvas and widget values that the compact
// form leaves to defaults. Names and member types must stay in step with readFrameSpans.
void writeFrameFields(FieldWriter& w, const GpuSurfaceFramePayload& f) noexcept {
  w.u64("window_id", f.windowId);
  w.text("label", f.label);
  w.size("size", f.width, f.height);
  w.f32("scale_factor", f.scaleFactor);
  w.u64("frame_index", f.frameIndex);
  w.u64("timestamp_ns", f.timestampNs);
  w.u64("frame_interval_ns", f.frameIntervalNs);
  w.u64("input_timestamp_ns", f.inputTimestampNs);
  w.u64("input_latency_ns", f.inputLatencyNs);
  w.u64("input_latency_budget_ns", f.inputLatencyBudgetNs);
  w.u64("input_latency_budget_exceeded_count", f.inputLatencyBudgetExceededCount);
  w.flag("input_latency_budget_ok", f.inputLatencyBudgetOk);
  w.u64("first_frame_latency_ns", f.firstFrameLatencyNs);
  w.u64("first_frame_latency_budget_ns", f.firstFrameLatencyBudgetNs);
  w.u64("first_frame_latency_budget_exceeded_count", f.firstFrameLatencyBudgetExceededCount);
  w.flag("first_frame_latency_budget_ok", f.firstFrameLatencyBudgetOk);
  w.flag("nonblank", f.nonblank);
  w.u32("sample_color", f.sampleColor);
  w.u64("packet_decode_ns", f.packetDecodeNs);
  w.u64("packet_draw_ns", f.packetDrawNs);
  w.flag("occluded", f.occluded);
  w.byte("backend", f.backend);
  w.byte("pixel_format", f.pixelFormat);
  w.byte("present_mode", f.presentMode);
  w.byte("alpha_mode", f.alphaMode);
  w.byte("color_space", f.colorSpace);
  w.flag("vsync", f.vsync);
  w.byte("status", f.status);
  w.u64("canvas_revision", f.canvasRevision);
  w.u64("canvas_command_count", f.canvasCounters[kCanvasCommandSlot]);
  w.flag("canvas_frame_requires_render", f.canvasFrameRequiresRender);
  w.flag("canvas_frame_full_repaint", f.canvasFrameFullRepaint);
  // Name 0 takes slot 1 and name 48 takes slot 49. The reader uses the same shift, so reordering
  // the names without the counters would mix up the counts silently.
  for (std::size_t i = 0; i < std::size(kCanvasCounts); ++i) w.u64(kCanvasCounts[i], f.canvasCounters[i + 1]);
  w.flag("canvas_frame_gpu_packet_representable", f.canvasFrameGpuPacketRepresentable);
  w.u64("canvas_frame_change_count", f.canvasCounters[kCanvasChangeSlot]);
  w.u64("canvas_frame_budget_exceeded_count", f.canvasCounters[kCanvasBudgetExceededSlot]);
  w.flag("canvas_frame_budget_ok", f.canvasFrameBudgetOk);
  // The presence flag has the plain name and is written even when it is false; the four values go
  // under the same name as members, and only when it is true.
  w.flag("canvas_frame_dirty_bounds", f.canvasFrameDirtyBoundsPresent);
  if (f.canvasFrameDirtyBoundsPresent) w.rect("canvas_frame_dirty_bounds", f.canvasFrameDirtyBounds);
  w.u64("canvas_frame_profile_work_units", f.canvasFrameProfileWorkUnits);
  w.byte("canvas_frame_profile_risk", f.canvasFrameProfileRisk);
  w.f32("canvas_frame_profile_surface_area", f.canvasFrameProfileSurfaceArea);
  w.f32("canvas_frame_profile_dirty_area", f.canvasFrameProfileDirtyArea);
  w.f32("canvas_frame_profile_dirty_ratio", f.canvasFrameProfileDirtyRatio);
  w.u64("widget_revision", f.widgetRevision);
  w.u64("widget_node_count", f.widgetNodeCount);
  w.u64("widget_semantics_count", f.widgetSemanticsCount);
}

// Every field goes out even when it is zero or empty, except the composition cursor, whose flag
// tells the reader whether a position follows.
void writeInputFields(FieldWriter& w, const GpuSurfaceInputPayload& i) noexcept {
  w.u64("window_id", i.windowId);
  w.text("label", i.label);
  w.byte("kind", i.kind);
  w.u64("timestamp_ns", i.timestampNs);
  w.u64("pointer_id", i.pointerId);
  w.f32("x", i.x);
  w.f32("y", i.y);
  w.u32("button", i.button);
  w.f32("pressure", i.pressure);
  w.f32("delta_x", i.deltaX);
  w.f32("delta_y", i.deltaY);
  w.flag("scroll_is_detented", i.scrollIsDetented);
  w.text("key", i.key);
  w.text("text", i.text);
  w.flag("composition_cursor", i.compositionCursorPresent);
  if (i.compositionCursorPresent)
    w.member("composition_cursor", "value", [&](std::string_view n) { w.u64(n, i.compositionCursor); });
  w.modifiers("modifiers", i.modifiers);
  w.f32("scale", i.scale);
}

// The drop point and the paths are optional parts: a flag announces the point, and a count
// announces the paths, which follow as numbered fields.
void writeDropFields(FieldWriter& w, const FilesDroppedPayload& d) noexcept {
  w.u64("window_id", d.windowId);
  w.text("view_label", d.viewLabel);
  w.flag("point", d.pointPresent);
  if (d.pointPresent) {
    w.member("point", "x", [&](std::string_view n) { w.f32(n, d.x); });
    w.member("point", "y", [&](std::string_view n) { w.f32(n, d.y); });
  }
  // Written before the limit is applied. With 40 paths the field says 40 and 32 path fields
  // follow, so the loss stays visible in the record.
  w.u64("paths", d.pathCount);
  // A drop of more paths keeps its true count and its first 32; reading such a record refuses it.
  const std::size_t written = d.pathCount < kMaxDroppedPaths ? d.pathCount : kMaxDroppedPaths;
  for (std::size_t i = 0; i < written; ++i) {
    char buffer[kJournalPathNameBytes];
    // The name is built in a buffer that lasts for one round, and its index starts at 0. The
    // decoder looks the paths up through the same pathSpanName.
    w.text(pathSpanName(buffer, i), d.paths[i]);
  }
}

// Chooses the payload member by kind; reading another member than the kind's own would misread the
// shared payload area. There is no default case, so a value outside the enum adds no fields and
// reports no error here. encodeJournalEvent stops such a kind earlier by its empty storage name.
void writeEventFields(FieldWriter& w, const PlatformEvent& e) noexcept {
  const PlatformEventPayload& p = e.payload;
  switch (e.eventKind()) {
    case K::app_start:
    case K::app_activated:
    case K::app_deactivated:
    case K::frame_requested:
    case K::app_shutdown:
    case K::wake: return;
    case K::appearance_changed:
      // Keeps the lowest bit, so that the field is 0 or 1 as the reader's range of two values
      // requires; a 3 in the event goes out as 1.
      w.byte("color_scheme", p.appearance.colorScheme & 1);
      w.flag("reduce_motion", p.appearance.reduceMotion);
      w.flag("high_contrast", p.appearance.highContrast);
      return;
    case K::surface_resized:
      w.u64("id", p.surfaceResized.windowId);
      w.size("size", p.surfaceResized.width, p.surfaceResized.height);
      w.f32("scale_factor", p.surfaceResized.scaleFactor);
      w.insets("safe_area_insets", p.surfaceResized.safeAreaInsets);
      w.insets("keyboard_insets", p.surfaceResized.keyboardInsets);
      // Only whether there was a handle is recorded. The number itself would mean nothing in
      // another run of the program, and 0xdead is written as true.
      w.flag("native_handle", p.surfaceResized.nativeHandle != 0);
      return;
    case K::window_frame_changed: {
      const WindowFramePayload& f = p.windowFrame;
      w.u64("id", f.id);
      w.text("label", f.label);
      w.text("title", f.title);
      w.rect("frame", f.frame);
      w.f32("scale_factor", f.scaleFactor);
      w.flag("open", f.open);
      w.flag("focused", f.focused);
      w.flag("maximized", f.maximized);
      w.flag("fullscreen", f.fullscreen);
      w.flag("hidden", f.hidden);
      return;
    }
    // This event is a single integer and has no named members, so the writer and the reader must
    // use the same name for that one value.
    case K::window_focused: w.u64("", p.windowFocused.windowId); return;
    case K::view_focused:
      w.u64("window_id", p.viewFocused.windowId);
      w.text("label", p.viewFocused.label);
      return;
    case K::bridge_message:
      w.text("bytes", p.bridgeMessage.bytes);
      w.text("origin", p.bridgeMessage.origin);
      w.u64("window_id", p.bridgeMessage.windowId);
      w.text("webview_label", p.bridgeMessage.webviewLabel);
      return;
    case K::tray_action:
      w.u32("status_item_id", p.trayAction.statusItemId);
      w.u32("item_id", p.trayAction.itemId);
      return;
    case K::shortcut:
      w.text("id", p.shortcut.id);
      w.text("key", p.shortcut.key);
      w.modifiers("modifiers", p.shortcut.modifiers);
      w.u64("window_id", p.shortcut.windowId);
      return;
    case K::native_command:
      w.text("name", p.nativeCommand.name);
      w.u64("window_id", p.nativeCommand.windowId);
      w.text("view_label", p.nativeCommand.viewLabel);
      return;
    // A notification command is written through the menuCommand member, here and in the reader.
    // The two payloads must therefore keep the same layout; a field added to one of them needs a
    // case of its own.
    case K::menu_command:
    case K::notification_command:
      w.text("name", p.menuCommand.name);
      w.u64("window_id", p.menuCommand.windowId);
      return;
    case K::tray_command:
      w.text("name", p.trayCommand.name);
      w.u64("window_id", p.trayCommand.windowId);
      w.u32("status_item_id", p.trayCommand.statusItemId);
      return;
    case K::timer:
      w.u64("id", p.timer.id);
      w.u64("timestamp_ns", p.timer.timestampNs);
      return;
    case K::files_dropped: writeDropFields(w, p.filesDropped); return;
    case K::gpu_surface_frame: writeFrameFields(w, p.gpuSurfaceFrame); return;
    case K::gpu_surface_resized:
      w.u64("window_id", p.gpuSurfaceResized.windowId);
      w.text("label", p.gpuSurfaceResized.label);
      w.rect("frame", p.gpuSurfaceResized.frame);
      w.f32("scale_factor", p.gpuSurfaceResized.scaleFactor);
      return;
    case K::gpu_surface_input: writeInputFields(w, p.gpuSurfaceInput); return;
    case K::gpu_surface_scroll_driver: {
      const GpuSurfaceScrollDriverPayload& s = p.gpuSurfaceScrollDriver;
      w.u64("window_id", s.windowId);
      w.text("label", s.label);
      w.u64("driver_id", s.driverId);
      w.f32("offset_x", s.offsetX);
      w.f32("offset_y", s.offsetY);
      w.u64("timestamp_ns", s.timestampNs);
      return;
    }
    case K::context_menu_action:
      w.u64("window_id", p.contextMenuAction.windowId);
      w.text("view_label", p.contextMenuAction.label);
      // The field names differ from the member names: "token" carries id and "item_id" carries
      // itemIndex. The reader maps them back the same way, so change both sides together.
      w.u64("token", p.contextMenuAction.id);
      w.u32("item_id", p.contextMenuAction.itemIndex);
      return;
    case K::widget_accessibility_action: {
      const WidgetAccessibilityActionPayload& a = p.widgetAccessibilityAction;
      w.u64("window_id", a.windowId);
      w.text("label", a.label);
      w.u64("id", a.widgetId);
      // Goes out as 32 bits, unlike the kind fields, which are written as a byte. The reader
      // therefore fetches it with u32 and checks the range itself.
      w.u32("action", a.action);
      // No field says whether a text was present. The reader concludes it from the size, so a
      // present but empty text comes back as not present.
      w.text("text", a.text);
      w.flag("selection", a.selectionPresent);
      if (a.selectionPresent) {
        w.member("selection", "start", [&](std::string_view n) { w.u64(n, a.selectionStart); });
        w.member("selection", "end", [&](std::string_view n) { w.u64(n, a.selectionEnd); });
      }
      return;
    }
    case K::widget_context_menu_action:
      w.u64("window_id", p.widgetContextMenuAction.windowId);
      w.text("label", p.widgetContextMenuAction.viewLabel);
      // The names run the other way round from context_menu_action: here "id" carries the token
      // and "item_index" carries itemId.
      w.u64("id", p.widgetContextMenuAction.token);
      w.u32("item_index", static_cast<std::uint32_t>(p.widgetContextMenuAction.itemId));
      return;
    case K::audio:
      w.byte("kind", p.audio.kind);
      w.u64("position_ms", p.audio.positionMs);
      w.u64("duration_ms", p.audio.durationMs);
      w.flag("playing", p.audio.playing);
      w.flag("buffering", p.audio.buffering);
      // The array goes out as one block of bytes whose length follows the member's declaration,
      // and the reader fills the same member from it.
      w.bytes("bands", p.audio.bands, sizeof p.audio.bands);
      return;
    case K::video:
      w.byte("kind", p.video.kind);
      w.u64("token", p.video.token);
      w.u64("position_ms", p.video.positionMs);
      w.u64("duration_ms", p.video.durationMs);
      w.flag("playing", p.video.playing);
      w.flag("buffering", p.video.buffering);
      w.u64("width", p.video.width);
      w.u64("height", p.video.height);
      return;
  }
}

// ---- Reading ----

void readFrameSpans(SpanFields& in, GpuSurfaceFramePayload& f) noexcept {
  // The trailing arguments are the values for fields that the codec does not deliver: window 1,
  // scale 1, an interval of 16,666,667 ns (a sixtieth of a second) and so on. For the budgets,
  // backend, status and flags they agree with the defaults of the compact decoder, so a frame with
  // few fields reads alike in both forms.
  f.windowId = in.u64("window_id", 1);
  f.label = in.text("label");
  in.size("size", &f.width, &f.height, 0.0f, 0.0f);
  f.scaleFactor = in.f32("scale_factor", 1.0f);
  f.frameIndex = in.u64("frame_index");
  f.timestampNs = in.u64("timestamp_ns");
  f.frameIntervalNs = in.u64("frame_interval_ns", 16'666'667);
  f.inputTimestampNs = in.u64("input_timestamp_ns");
  f.inputLatencyNs = in.u64("input_latency_ns");
  f.inputLatencyBudgetNs = in.u64("input_latency_budget_ns", 16'666'667);
  f.inputLatencyBudgetExceededCount = in.count("input_latency_budget_exceeded_count");
  f.inputLatencyBudgetOk = in.flag("input_latency_budget_ok", true);
  f.firstFrameLatencyNs = in.u64("first_frame_latency_ns");
  f.firstFrameLatencyBudgetNs = in.u64("first_frame_latency_budget_ns", 150'000'000);
  f.firstFrameLatencyBudgetExceededCount = in.count("first_frame_latency_budget_exceeded_count");
  f.firstFrameLatencyBudgetOk = in.flag("first_frame_latency_budget_ok", true);
  f.nonblank = in.flag("nonblank");
  f.sampleColor = in.u32("sample_color");
  f.packetDecodeNs = in.u64("packet_decode_ns");
  f.packetDrawNs = in.u64("packet_draw_ns");
  f.occluded = in.flag("occluded");
  // enumeration takes the number of allowed values first and then the default, so 4 allows 0 to 3
  // and a missing backend becomes 1.
  f.backend = in.enumeration("backend", 4, 1);
  f.pixelFormat = in.enumeration("pixel_format", 2, 1);
  f.presentMode = in.enumeration("present_mode", 2, 1);
  f.alphaMode = in.enumeration("alpha_mode", 3, 1);
  f.colorSpace = in.enumeration("color_space", 3, 1);
  f.vsync = in.flag("vsync", true);
  f.status = in.enumeration("status", 4, 2);
  f.canvasRevision = in.u64("canvas_revision");
  f.canvasCounters[kCanvasCommandSlot] = in.count("canvas_command_count");
  f.canvasFrameRequiresRender = in.flag("canvas_frame_requires_render");
  f.canvasFrameFullRepaint = in.flag("canvas_frame_full_repaint");
  // Must use the same table and the same shift by one as the write loop, since the position in the
  // table is all that ties a name to its slot.
  for (std::size_t i = 0; i < std::size(kCanvasCounts); ++i) f.canvasCounters[i + 1] = in.count(kCanvasCounts[i]);
  f.canvasFrameGpuPacketRepresentable = in.flag("canvas_frame_gpu_packet_representable", true);
  f.canvasCounters[kCanvasChangeSlot] = in.count("canvas_frame_change_count");
  f.canvasCounters[kCanvasBudgetExceededSlot] = in.count("canvas_frame_budget_exceeded_count");
  f.canvasFrameBudgetOk = in.flag("canvas_frame_budget_ok", true);
  // The flag decides: member spans without it, or with it 0, leave the event without bounds.
  f.canvasFrameDirtyBoundsPresent = in.r.optional("canvas_frame_dirty_bounds");
  if (f.canvasFrameDirtyBoundsPresent) {
    float v[4];
    readRectSpans(v, in.r, "canvas_frame_dirty_bounds");
    // readRectSpans delivers x, y, width and height in the order in which FieldWriter::rect passed
    // them on.
    f.canvasFrameDirtyBounds = {v[0], v[1], v[2], v[3]};
  }
  f.canvasFrameProfileWorkUnits = in.count("canvas_frame_profile_work_units");
  f.canvasFrameProfileRisk = in.enumeration("canvas_frame_profile_risk", 4);
  f.canvasFrameProfileSurfaceArea = in.f32("canvas_frame_profile_surface_area");
  f.canvasFrameProfileDirtyArea = in.f32("canvas_frame_profile_dirty_area");
  f.canvasFrameProfileDirtyRatio = in.f32("canvas_frame_profile_dirty_ratio");
  f.widgetRevision = in.u64("widget_revision");
  f.widgetNodeCount = in.count("widget_node_count");
  f.widgetSemanticsCount = in.count("widget_semantics_count");
}

void readInputSpans(SpanFields& in, GpuSurfaceInputPayload& i) noexcept {
  i.windowId = in.u64("window_id", 1);
  i.label = in.text("label");
  // 15 values allow the kinds 0 to 14, the same range as in the compact form.
  i.kind = in.enumeration("kind", 15);
  i.timestampNs = in.u64("timestamp_ns");
  i.pointerId = in.u64("pointer_id");
  i.x = in.f32("x");
  i.y = in.f32("y");
  i.button = in.u32("button");
  i.pressure = in.f32("pressure");
  i.deltaX = in.f32("delta_x");
  i.deltaY = in.f32("delta_y");
  i.scrollIsDetented = in.flag("scroll_is_detented");
  i.key = in.text("key");
  i.text = in.text("text");
  i.compositionCursorPresent = in.r.optional("composition_cursor");
  // The position is a member named "value" below the flag's name, just as it was written. Without
  // the flag compositionCursor keeps the zero of the cleared record.
  if (i.compositionCursorPresent) i.compositionCursor = SpanFields::saturate(in.memberCount("composition_cursor", "value"));
  i.modifiers = in.modifiers("modifiers");
  i.scale = in.f32("scale");
}

// The drop: its count from "paths", its paths from the slots the caller read before the kind.
void readDropSpans(SpanFields& in, FilesDroppedPayload& d, Text (&paths)[kMaxDroppedPaths],
                   std::size_t pathSpans) noexcept {
  // pathSpans is the number of slots in paths that really hold a span. The caller determines it,
  // and the count in the record is checked against it below.
  d.windowId = in.u64("window_id", 1);
  d.viewLabel = in.text("view_label");
  d.pointPresent = in.r.optional("point");
  // Without a point, x and y stay zero, because the record was cleared before reading.
  if (d.pointPresent) {
    d.x = in.memberFloat("point", "x");
    d.y = in.memberFloat("point", "y");
  }
  // Set before the early returns, so that paths refers to the caller's slots even for a drop with
  // no paths. pathCount is zero until the count has been accepted.
  d.paths = paths;
  // A record without the field is accepted as a drop of zero paths.
  if (!in.has("paths")) return;
  // Passing has is not enough: the count must be there as a span of exactly this name, or the
  // record is refused.
  if (!findJournalSpan(in.r.program, "paths")) return in.r.refuse("missing drop path count");
  const std::uint64_t count = in.r.integer("paths");
  // A count past the path spans read would hand out paths that are not there.
  if (count > kMaxDroppedPaths || count > pathSpans) return in.r.refuse("invalid journal drop path count");
  // The count is at most 32 here, so the conversion loses nothing. It may be lower than pathSpans:
  // a count of 1 with three path spans hands out the first path and ignores the rest.
  d.pathCount = static_cast<std::size_t>(count);
}

// Expects a zeroed record whose kind is already set, since the switch reads it and members without
// a field keep their zero. A refusal does not stop the reading: it is noted in the span reader and
// the remaining fields are still taken, so the event may be partly filled until the caller has
// checked the refusal.
void readEventSpans(SpanFields& in, PlatformEvent& e, Text (&paths)[kMaxDroppedPaths], std::size_t pathSpans) noexcept {
  PlatformEventPayload& p = e.payload;
  switch (e.eventKind()) {
    case K::app_start:
    case K::app_activated:
    case K::app_deactivated:
    case K::frame_requested:
    case K::app_shutdown:
    case K::wake: return;
    case K::appearance_changed:
      p.appearance.colorScheme = in.enumeration("color_scheme", 2);
      p.appearance.reduceMotion = in.flag("reduce_motion");
      p.appearance.highContrast = in.flag("high_contrast");
      return;
    case K::surface_resized: {
      SurfaceRecord& s = p.surfaceResized;
      s.windowId = in.u64("id", 1);
      // A surface whose size is missing gets 640 by 360 and not zero.
      in.size("size", &s.width, &s.height, 640.0f, 360.0f);
      s.scaleFactor = in.f32("scale_factor", 1.0f);
      in.insets("safe_area_insets", s.safeAreaInsets);
      in.insets("keyboard_insets", s.keyboardInsets);
      s.nativeHandle = 0;  // a replayed surface has no native handle, whatever the record says
      return;
    }
    case K::window_frame_changed: {
      WindowFramePayload& f = p.windowFrame;
      f.id = in.u64("id", 1);
      // The defaults describe an ordinary window: label "main", 720 by 480, open and focused. The
      // other three flags default to false.
      f.label = in.text("label", "main");
      f.title = in.text("title");
      f.frame = in.rect("frame", {0.0f, 0.0f, 720.0f, 480.0f});
      f.scaleFactor = in.f32("scale_factor", 1.0f);
      f.open = in.flag("open", true);
      f.focused = in.flag("focused", true);
      f.maximized = in.flag("maximized");
      f.fullscreen = in.flag("fullscreen");
      f.hidden = in.flag("hidden");
      return;
    }
    // Read without a default, unlike the window ids of the other kinds, which fall back to 1.
    case K::window_focused: p.windowFocused.windowId = readIntegerSpan(in.r, ""); return;
    case K::view_focused:
      p.viewFocused.windowId = in.u64("window_id", 1);
      p.viewFocused.label = in.text("label");
      return;
    case K::bridge_message:
      p.bridgeMessage.bytes = in.text("bytes");
      p.bridgeMessage.origin = in.text("origin");
      p.bridgeMessage.windowId = in.u64("window_id", 1);
      p.bridgeMessage.webviewLabel = in.text("webview_label", "main");
      return;
    case K::tray_action:
      p.trayAction.statusItemId = in.u32("status_item_id", 1);
      p.trayAction.itemId = in.u32("item_id");
      return;
    case K::shortcut:
      p.shortcut.id = in.text("id");
      p.shortcut.key = in.text("key");
      p.shortcut.modifiers = in.modifiers("modifiers");
      p.shortcut.windowId = in.u64("window_id", 1);
      return;
    case K::native_command:
      p.nativeCommand.name = in.text("name");
      p.nativeCommand.windowId = in.u64("window_id", 1);
      p.nativeCommand.viewLabel = in.text("view_label");
      return;
    case K::menu_command:
    case K::notification_command:
      p.menuCommand.name = in.text("name");
      p.menuCommand.windowId = in.u64("window_id", 1);
      return;
    case K::tray_command:
      p.trayCommand.name = in.text("name");
      p.trayCommand.windowId = in.u64("window_id", 1);
      p.trayCommand.statusItemId = in.u32("status_item_id", 1);
      return;
    case K::timer:
      p.timer.id = in.u64("id");
      p.timer.timestampNs = in.u64("timestamp_ns");
      return;
    case K::files_dropped: readDropSpans(in, p.filesDropped, paths, pathSpans); return;
    case K::gpu_surface_frame: readFrameSpans(in, p.gpuSurfaceFrame); return;
    case K::gpu_surface_resized:
      p.gpuSurfaceResized.windowId = in.u64("window_id", 1);
      p.gpuSurfaceResized.label = in.text("label");
      p.gpuSurfaceResized.frame = in.rect("frame", {0.0f, 0.0f, 0.0f, 0.0f});
      p.gpuSurfaceResized.scaleFactor = in.f32("scale_factor", 1.0f);
      return;
    case K::gpu_surface_input: readInputSpans(in, p.gpuSurfaceInput); return;
    case K::gpu_surface_scroll_driver: {
      GpuSurfaceScrollDriverPayload& s = p.gpuSurfaceScrollDriver;
      s.windowId = in.u64("window_id", 1);
      s.label = in.text("label");
      s.driverId = in.u64("driver_id");
      s.offsetX = in.f32("offset_x");
      s.offsetY = in.f32("offset_y");
      s.timestampNs = in.u64("timestamp_ns");
      return;
    }
    case K::context_menu_action:
      p.contextMenuAction.windowId = in.u64("window_id", 1);
      p.contextMenuAction.label = in.text("view_label");
      p.contextMenuAction.id = in.u64("token");
      p.contextMenuAction.itemIndex = in.u32("item_id");
      return;
    case K::widget_accessibility_action: {
      WidgetAccessibilityActionPayload& a = p.widgetAccessibilityAction;
      a.windowId = in.u64("window_id", 1);
      a.label = in.text("label");
      a.widgetId = in.u64("id");
      const std::uint32_t action = in.u32("action");
      // The range is tested on the 32-bit value before it is narrowed to a byte. Narrowed first,
      // 269 would become 13 and pass as a valid action.
      if (action > 13) in.r.refuse("invalid journal enum span");
      // After a refusal 0 is stored, which keeps the member in range while the rest of the fields
      // are read.
      a.action = static_cast<std::uint8_t>(action > 13 ? 0 : action);
      a.text = in.text("text");
      a.textPresent = a.text.size != 0;
      a.selectionPresent = in.r.optional("selection");
      // The two ends are read only under the flag; otherwise both stay zero.
      if (a.selectionPresent) {
        a.selectionStart = SpanFields::saturate(in.memberCount("selection", "start"));
        a.selectionEnd = SpanFields::saturate(in.memberCount("selection", "end"));
      }
      return;
    }
    case K::widget_context_menu_action:
      p.widgetContextMenuAction.windowId = in.u64("window_id", 1);
      p.widgetContextMenuAction.viewLabel = in.text("label");
      p.widgetContextMenuAction.token = in.u64("id");
      p.widgetContextMenuAction.itemId = in.u32("item_index");
      return;
    case K::audio:
      p.audio.kind = in.enumeration("kind", 5);
      p.audio.positionMs = in.u64("position_ms");
      p.audio.durationMs = in.u64("duration_ms");
      p.audio.playing = in.flag("playing");
      p.audio.buffering = in.flag("buffering");
      // Asked for only when it is there, so a record without bands is accepted and its bands stay
      // zero.
      if (in.has("bands")) in.r.bytes("bands", p.audio.bands);
      return;
    case K::video:
      p.video.kind = in.enumeration("kind", 4);
      p.video.token = in.u64("token");
      p.video.positionMs = in.u64("position_ms");
      p.video.durationMs = in.u64("duration_ms");
      p.video.playing = in.flag("playing");
      p.video.buffering = in.flag("buffering");
      p.video.width = SpanFields::saturate(in.u64("width"));
      p.video.height = SpanFields::saturate(in.u64("height"));
      return;
  }
}

}  // namespace

// An unknown kind gives an empty view, and callers must test for that before using the name.
std::string_view journalEventStorageName(PlatformEventKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  return index < kPlatformEventKindCount ? kStorageNames[index] : std::string_view();
}

// Finds a kind by its exact name, with letter case counting. For "timer" it compares the three
// names in slots 1 to 3 of the table. When nothing matches, *kind is left as it was, so it must
// not be read after false.
bool journalEventKindByName(std::string_view name, PlatformEventKind* kind) noexcept {
  // The shortest name, "wake", has 4 letters. The upper bound also protects the table access:
  // length 27 reads first[28], the last element there is.
  if (name.size() < 4 || name.size() > kLongestStorageName) return false;
  for (std::size_t i = kNames.first[name.size()]; i < kNames.first[name.size() + 1]; ++i) {
    const std::uint8_t k = kNames.byLength[i];
    // Names in this range have the asked length, so comparing that many bytes stays inside both
    // and decides equality.
    if (std::memcmp(kStorageNames[k].data(), name.data(), name.size()) == 0) {
      *kind = static_cast<PlatformEventKind>(k);
      return true;
    }
  }
  return false;
}

// Writes five members of one byte each, 0 or 1, where the compact form packs the modifiers into
// bits. It stops at the first failure, and members already added stay in the list.
PlatformError writeModifierFields(JournalFieldList& list, std::string_view prefix, const ModifierFlags& m) noexcept {
  const std::pair<std::string_view, bool> members[5] = {
      {"primary", m.primary}, {"command", m.command}, {"control", m.control}, {"option", m.option}, {"shift", m.shift}};
  for (const auto& [suffix, value] : members) {
    const std::uint8_t byte = value ? 1 : 0;
    if (const PlatformError e = list.addMember(prefix, suffix, &byte, 1); failed(e)) return e;
  }
  return PlatformError::Success;
}

// The member names must match those in writeModifierFields. A modifier whose full name cannot be
// built counts as not pressed and causes no refusal here.
ModifierFlags readModifierSpans(JournalSpanReader& reader, std::string_view prefix) noexcept {
  bool flags[5] = {};
  constexpr std::string_view kMembers[5] = {"primary", "command", "control", "option", "shift"};
  for (std::size_t i = 0; i < 5; ++i) {
    char buffer[kJournalFieldNameBytes];
    std::string_view name;
    if (!failed(journalFieldName(name, buffer, prefix, kMembers[i]))) flags[i] = reader.boolean(name);
  }
  // The positions follow the member order of ModifierFlags, so kMembers above must keep that order
  // too.
  return {flags[0], flags[1], flags[2], flags[3], flags[4]};
}

// Adds the event's fields to the list and returns the first error. After an error the list may
// hold part of the fields and must not go to a codec.
PlatformError buildEventFieldList(JournalFieldList& list, const PlatformEvent& event) noexcept {
  FieldWriter w(list);
  writeEventFields(w, event);
  return w.error();
}

// Returns the bytes in the caller's slot. Status 1 from the codec becomes JournalCorrupt, while
// status 2, a failed call and fields that cannot be listed become JournalRecordOverBudget. On
// those errors the length is 0 and nothing has been copied into the slot.
EncodedJournalEvent encodeJournalEvent(const PlatformEvent& event, ExtensionHook codec, std::uint8_t* slot,
                                       std::size_t capacity) noexcept {
  if (codec == nullptr) return encodeJournalEvent(event, slot, capacity);
  const std::string_view storage = journalEventStorageName(event.eventKind());
  // The list starts in a 16 KiB area of this call's stack and reaches the general allocator only
  // when an event's fields outgrow it; it is released on every way out.
  std::uint8_t scratch[kEventFieldScratchBytes];
  // The list works in scratch, so scratch has to be declared first: locals end in reverse order,
  // and the list must go before its memory does.
  JournalFieldList list{std::span<std::uint8_t>(scratch)};
  // The name is tested first, so a kind without one is refused before any field list is built.
  if (storage.empty() || failed(buildEventFieldList(list, event)))
    return {slot, 0, PlatformError::JournalRecordOverBudget};
  JournalCodecCall call;
  call.codec = codec;
  call.kind = SessionRecordKind::event;
  call.direction = JournalCodecDirection::encode;
  call.storageName = storage;
  call.fields = &list;
  call.limit = static_cast<std::uint32_t>(kMaxSessionEventBytes);
  const JournalCodecView view = callJournalCodec(call);
  if (failed(view.error)) return {slot, 0, PlatformError::JournalRecordOverBudget};
  // Comes before the status checks, so a count above the limit given to the codec panics even if
  // the codec also reports a refusal.
  if (view.count > kMaxSessionEventBytes) frameworkPanic("invalid encoded journal capacity");
  if (view.status == 1) return {slot, 0, PlatformError::JournalCorrupt};
  if (view.status == 2) return {slot, 0, PlatformError::JournalRecordOverBudget};
  if (view.status != 0) frameworkPanic("invalid journal codec status");
  // The codec was given the general limit and not the size of this slot. With a slot of 100 bytes
  // a result of 200 passes the check above and has to be stopped here, before the copy.
  if (view.count > capacity) return {slot, 0, PlatformError::JournalRecordOverBudget};
  const std::span<const std::uint8_t> bytes = view.encoded();
  // An empty result may have a null data pointer, which memcpy does not accept even for zero
  // bytes. Such a result counts as a success of length 0.
  if (!bytes.empty()) std::memcpy(slot, bytes.data(), bytes.size());
  return {slot, bytes.size(), PlatformError::Success};
}

// The paths of a files_dropped event point into the caller's array, so that array must live as
// long as the event is used. The event is valid only on Success. *refusal gets a text when the
// storage name or a field is refused and stays empty for the other errors.
PlatformError decodeNamedJournalEvent(PlatformEvent& event, ExtensionHook codec, const std::uint8_t* payload,
                                      std::size_t length, Text (&paths)[kMaxDroppedPaths],
                                      std::string_view* refusal) noexcept {
  // Members whose field is absent or optional are not all assigned later, so a record that is used
  // again would otherwise show values of the previous event.
  std::memset(static_cast<void*>(&event), 0, sizeof event);
  *refusal = {};
  JournalCodecCall call;
  call.codec = codec;
  call.kind = SessionRecordKind::event;
  call.direction = JournalCodecDirection::decode;
  call.borrowed = std::span<const std::uint8_t>(payload, length);
  call.limit = 0;
  const JournalCodecView view = callJournalCodec(call);
  // A failed call counts as a corrupt record here, whereas the encoding direction reports it as
  // over budget.
  if (failed(view.error)) return PlatformError::JournalCorrupt;
  const JournalSpanProgram program = view.program();
  // The paths come first, before the kind is known: consecutive "paths/<i>" from 0.
  std::size_t pathSpans = 0;
  // Stops at the first gap: with the paths 0, 1 and 3 present, pathSpans is 2. It does not look
  // past 32, and it fills the caller's slots even if the status check below then refuses the
  // record.
  for (; pathSpans < kMaxDroppedPaths; ++pathSpans) {
    char buffer[kJournalPathNameBytes];
    const auto span = findJournalSpan(program, pathSpanName(buffer, pathSpans));
    if (!span) break;
    paths[pathSpans] = Text(reinterpret_cast<const char*>(span->data()), span->size());
  }
  if (view.status == 1) return PlatformError::JournalCorrupt;
  if (view.status == 2) return PlatformError::JournalRecordOverBudget;
  if (view.status != 0) frameworkPanic("invalid journal codec status");
  PlatformEventKind kind;
  if (!journalEventKindByName(program.storageName, &kind)) {
    *refusal = "invalid decoded event storage name";
    return PlatformError::JournalCorrupt;
  }
  // Has to be set before readEventSpans, which chooses the fields by the kind in the record.
  event.kind = static_cast<std::uint8_t>(kind);
  // Spans that the codec may have delivered with such a kind are ignored and do not make the
  // record invalid.
  if (withoutFields(kind)) return PlatformError::Success;
  JournalSpanReader reader{program, {}};
  SpanFields in{reader};
  readEventSpans(in, event, paths, pathSpans);
  // The single place where refused fields take effect; without this test a partly read event would
  // be returned as a success.
  if (!reader.refusal.empty()) {
    *refusal = reader.refusal;
    return PlatformError::JournalCorrupt;
  }
  return PlatformError::Success;
}

}  // namespace ui
