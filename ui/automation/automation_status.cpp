/*
 * Renders one RuntimeSnapshot as the status text, using a small chaining writer that remembers its
 * first failure. writeAutomationStatus chooses the route: a snapshot that carries a compiled
 * program is handed to that program as a whole, while the others pass through the write helpers
 * below, in a fixed order, on one shared Line. The helpers return nothing, because a failure stays
 * in the Line, turns later writes into no-ops and is returned at the end. Quoted values go through
 * writeQuotedText, which runs a Line of its own on the same ByteWriter. The writer is not flushed
 * here, so that step belongs to the caller.
 */
#include "ui/automation/automation_status.h"

#include "ui/snapshot/snapshot_program.h"

#include <string_view>

#include "ui/snapshot/accessibility_text.h"
#include "ui/runtime/build_constants.h"
#include "ui/runtime/float_text.h"

namespace ui::automation {
namespace {

// Indexed by a value of 0 to 15, so callers shift or mask down to four bits first. Digits come out
// in lower case, as the tests expect.
constexpr char kHex[] = "0123456789abcdef";

// Writes pieces in order and keeps the first error; later pieces are skipped after one.
class Line {
 public:
  // Keeps a reference, so the writer must outlive the Line. A new Line starts at Success whatever
  // happened on the writer before.
  explicit Line(ByteWriter& out) noexcept : out_(out) {}
  Line& operator<<(std::string_view text) noexcept {
    // Without the ok() test a later successful write would replace the stored error, and the
    // failure would be lost.
    if (ok()) error_ = out_.write(Text(text));
    return *this;
  }
  // Literals match this overload exactly, so no user-defined conversion has to be chosen between
  // the string_view and Text forms.
  Line& operator<<(const char* text) noexcept { return *this << std::string_view(text); }
  Line& operator<<(Text text) noexcept { return *this << text.view(); }
  Line& u(std::uint64_t value) noexcept {
    if (ok()) error_ = out_.writeUnsigned(value);
    return *this;
  }
  // Writes the sign by itself and then the magnitude, since u() takes unsigned values: -2 becomes
  // "-" and "2".
  Line& i(std::int32_t value) noexcept {
    if (value < 0) *this << "-";
    // Widening to 64 bits before negating keeps the lowest value correct: -2147483648 gives
    // 2147483648, which a 32-bit signed negation could not hold.
    return u(value < 0 ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(value)) : static_cast<std::uint64_t>(value));
  }
  Line& f(float value) noexcept {
    if (ok()) error_ = writeFloatText(out_, FloatTextOptions{}, value);
    return *this;
  }
  Line& b(bool value) noexcept { return *this << (value ? "true" : "false"); }
  // writeQuotedText builds a second Line on the same writer. Its answer becomes this Line's error,
  // so a failure inside a quoted value also stops the outer text.
  Line& q(Text text) noexcept {
    if (ok()) error_ = writeQuotedText(text, out_);
    return *this;
  }
  // Gives "(0,0 800x600)". The space inside means that a reader splitting a line at spaces gets
  // two pieces, the second without a key.
  Line& rect(const Rect& r) noexcept {
    *this << "(";
    f(r.x) << ",";
    f(r.y) << " ";
    f(r.width) << "x";
    return f(r.height) << ")";
  }
  Line& hex8(std::uint32_t value) noexcept {
    // Only the prefix is set here; the loop fills the other eight places. There is no terminator,
    // so the view below passes its size.
    char digits[10] = {'0', 'x'};
    // Takes the highest four bits first, with shifts from 28 down to 0, so short values keep
    // leading zeros: 2748 prints as 0x00000abc.
    for (int k = 0; k < 8; ++k) digits[2 + k] = kHex[(value >> (28 - 4 * k)) & 0xF];
    return *this << std::string_view(digits, sizeof digits);
  }
  // Unlike hex8, it adds no "0x"; the caller puts that in the text before it.
  Line& hex16(std::uint64_t value) noexcept {
    char digits[16];
    for (int k = 0; k < 16; ++k) digits[k] = kHex[(value >> (60 - 4 * k)) & 0xF];
    return *this << std::string_view(digits, sizeof digits);
  }
  Line& fragments(const SnapshotNode& node) noexcept {
    // Writes straight to the underlying writer, so the result has to be stored under the same
    // first-error guard as the other methods.
    if (ok()) error_ = writeAccessibilityNodeFragments(node, out_);
    return *this;
  }
  bool ok() const noexcept { return error_ == PlatformError::Success; }
  PlatformError error() const noexcept { return error_; }

 private:
  ByteWriter& out_;
  PlatformError error_ = PlatformError::Success;
};

// Turns a numeric code into its word, with the array length deduced from the table. A code past
// the end takes the last word, so the index stays in range: code 3 in a three-word table gives
// entry 2.
template <std::size_t N>
std::string_view pick(const std::string_view (&words)[N], std::uint64_t code) noexcept {
  return words[code < N ? code : N - 1];
}

// The first line of the text, always written by this route. As in the other helpers, a statement
// usually writes one value and then the key of the next field, so a new field goes in by splitting
// a literal; its leading space is the separator.
void writeReady(Line& l, const RuntimeSnapshot& s) noexcept {
  l << "ready=true protocol=0x";
  l.hex16(kAutomationProtocolFingerprint) << " frame=";
  l.u(s.frame) << " commands=";
  l.u(s.commandCounter) << " runtime_uptime_ns=";
  l.u(s.uptimeNs) << " dispatch_errors=";
  l.u(s.dispatchErrors) << " dropped_trace_records=";
  l.u(s.droppedTraceRecords) << " publisher_pid=";
  l.u(s.processId) << " markup_watch=" << (s.markupWatchArmed ? "armed" : "off") << "\n";
}

// Four fields per row, with keys made of the row's name and a suffix, for example
// "rebuild_p50_us=". With no rows the line is the bare word "frame_profile".
void writeProfile(Line& l, const FrameProfileStatistics& p) noexcept {
  l << "frame_profile";
  for (std::uint64_t k = 0; k < p.rowCount; ++k) {
    const FrameProfilePhaseStats& r = p.rows[k];
    (l << " " << r.name << "_p50_us=").u(r.p50);
    (l << " " << r.name << "_p90_us=").u(r.p90);
    (l << " " << r.name << "_max_us=").u(r.max);
    (l << " " << r.name << "_n=").u(r.n);
  }
  l << "\n";
}

// Appends the surface and canvas fields to a view line that is already open; writeView ends the
// line. Every key is written whatever the values are, so the key sequence is the same for each
// such view, and the tests compare it in full, order included.
void writeGpuFields(Line& l, const ViewStateSnapshot& v, const SnapshotLimits& limits) noexcept {
  static constexpr std::string_view kBackends[] = {"none", "metal", "direct2d", "software"};
  static constexpr std::string_view kAlpha[] = {"none", "opaque", "premultiplied"};
  static constexpr std::string_view kColor[] = {"none", "srgb", "display_p3"};
  static constexpr std::string_view kStatus[] = {"unavailable", "initializing", "ready", "lost"};
  static constexpr std::string_view kRisk[] = {"idle", "low", "moderate", "high"};
  static constexpr std::string_view kCursor[] = {"arrow", "pointing_hand", "text", "resize_horizontal"};
  const GpuSurfaceState& g = v.gpu;
  const CanvasFrameStatistics& c = v.canvas;
  l << " gpu_size=";
  l.f(g.width) << "x";
  l.f(g.height) << " gpu_scale=";
  // The mask keeps two bits, which fits the four-word tables exactly. For the three-word tables
  // below, a masked value of 3 is left and pick() turns it into the last word.
  l.f(g.scale) << " gpu_backend=" << pick(kBackends, g.backend & 3);
  l << " gpu_pixel_format=" << (g.pixelFormat != 0 ? "bgra8_unorm" : "none");
  l << " gpu_present_mode=" << (g.presentMode != 0 ? "timer" : "none");
  // The alpha mode comes from the view's gpuOptions, while the neighbouring fields come from its
  // surface state.
  l << " gpu_alpha_mode=" << pick(kAlpha, v.gpuOptions.alphaMode & 3);
  l << " gpu_color_space=" << pick(kColor, g.colorSpace & 3);
  l << " gpu_vsync=";
  l.b(g.vsync) << " gpu_status=" << pick(kStatus, g.status & 3);
  static constexpr std::string_view kPaths[] = {"none", "packet", "pixels"};
  l << " gpu_present_path=" << pick(kPaths, g.presentPath & 3) << " gpu_frame=";
  l.u(g.frame) << " gpu_timestamp_ns=";
  l.u(g.timestampNs) << " gpu_frame_interval_ns=";
  l.u(g.frameIntervalNs) << " gpu_input_count=";
  l.u(g.inputCount) << " gpu_input_timestamp_ns=";
  l.u(g.inputTimestampNs) << " gpu_input_latency_ns=";
  l.u(g.inputLatencyNs) << " gpu_input_latency_budget_ns=";
  l.u(g.inputLatencyBudgetNs) << " gpu_input_latency_budget_exceeded=";
  l.u(g.inputLatencyBudgetExceededCount) << " gpu_input_latency_budget_ok=";
  l.b(g.inputLatencyBudgetOk) << " gpu_first_frame_latency_ns=";
  l.u(g.firstFrameLatencyNs) << " gpu_first_frame_latency_budget_ns=";
  l.u(g.firstFrameLatencyBudgetNs) << " gpu_first_frame_latency_budget_exceeded=";
  l.u(g.firstFrameLatencyBudgetExceededCount) << " gpu_first_frame_latency_budget_ok=";
  l.b(g.firstFrameLatencyBudgetOk) << " gpu_nonblank=";
  l.b(g.nonblank) << " gpu_occluded=";
  l.b(g.occluded) << " gpu_sample=";
  l.hex8(g.sampleColor);
  // Constant text, yet part of the key sequence: removing or moving a key here changes what a
  // reader sees by position.
  l << " present_fallback=none present_fallback_needed=0 present_fallback_limit=0 present_fallback_command=\"\""
       " present_fallback_frames=0 present_mode=none present_patch_bytes=0 present_patch_upserts=0"
       " present_patch_evicts=0 present_retained_commands=0";
  // The key carries its own leading space and equals sign, so the loops write key and number with
  // nothing between them. Printed order is array order.
  struct Count {
    std::string_view key;
    std::uint64_t value;
  };
  const Count counts[] = {
      {" canvas_revision=", c.revision},
      {" canvas_commands=", c.commandCount},
  };
  // The comma operator binds looser than << and runs its left side first, so the key is written
  // before the value.
  for (const Count& k : counts) l << k.key, l.u(k.value);
  l << " canvas_frame_requires_render=";
  l.b(c.requiresRender) << " canvas_frame_full_repaint=";
  l.b(c.fullRepaint);
  const Count frame[] = {
      {" canvas_frame_batches=", c.batchCount},
      {" canvas_frame_encoder_commands=", c.encoderCommandCount},
      {" canvas_frame_encoder_cache_actions=", c.encoderCacheActionCount},
      {" canvas_frame_encoder_pipeline_binds=", c.encoderBindPipelineCount},
      {" canvas_frame_encoder_draws=", c.encoderDrawBatchCount},
      {" canvas_frame_pipelines=", c.pipelineCount},
      {" canvas_frame_pipeline_uploads=", c.pipelines.upload},
      {" canvas_frame_pipeline_retains=", c.pipelines.retain},
      {" canvas_frame_pipeline_evicts=", c.pipelines.evict},
      {" canvas_frame_path_geometries=", c.pathGeometryCount},
      {" canvas_frame_path_vertices=", c.pathGeometryVertexCount},
      {" canvas_frame_path_indices=", c.pathGeometryIndexCount},
      {" canvas_frame_path_uploads=", c.pathGeometries.upload},
      {" canvas_frame_path_retains=", c.pathGeometries.retain},
      {" canvas_frame_path_evicts=", c.pathGeometries.evict},
      {" canvas_frame_images=", c.imageCount},
      {" canvas_frame_image_uploads=", c.images.upload},
      {" canvas_frame_image_retains=", c.images.retain},
      {" canvas_frame_image_evicts=", c.images.evict},
      {" canvas_frame_layers=", c.layerCount},
      {" canvas_frame_opacity_layers=", c.layerOpacityCount},
      {" canvas_frame_clip_layers=", c.layerClipCount},
      {" canvas_frame_transform_layers=", c.layerTransformCount},
      {" canvas_frame_layer_uploads=", c.layers.upload},
      {" canvas_frame_layer_retains=", c.layers.retain},
      {" canvas_frame_layer_evicts=", c.layers.evict},
      {" canvas_frame_resources=", c.resourceCount},
      {" canvas_frame_uploads=", c.resources.upload},
      {" canvas_frame_retains=", c.resources.retain},
      {" canvas_frame_evicts=", c.resources.evict},
      {" canvas_frame_effects=", c.visualEffectCount},
      {" canvas_frame_shadows=", c.visualEffectShadowCount},
      {" canvas_frame_blurs=", c.visualEffectBlurCount},
      {" canvas_frame_effect_uploads=", c.visualEffects.upload},
      {" canvas_frame_effect_retains=", c.visualEffects.retain},
      {" canvas_frame_effect_evicts=", c.visualEffects.evict},
      {" canvas_frame_glyphs=", c.glyphAtlasEntryCount},
      {" canvas_frame_glyph_uploads=", c.glyphAtlas.upload},
      {" canvas_frame_glyph_retains=", c.glyphAtlas.retain},
      {" canvas_frame_glyph_evicts=", c.glyphAtlas.evict},
      {" canvas_frame_text_layouts=", c.textLayoutCount},
      {" canvas_frame_text_lines=", c.textLayoutLineCount},
      {" canvas_frame_text_uploads=", c.textLayouts.upload},
      {" canvas_frame_text_retains=", c.textLayouts.retain},
      {" canvas_frame_text_evicts=", c.textLayouts.evict},
      {" canvas_frame_gpu_packet_commands=", c.gpuPacketCommandCount},
      {" canvas_frame_gpu_packet_cache_actions=", c.gpuPacketCacheActionCount},
      {" canvas_frame_gpu_packet_cached_resources=", c.gpuPacketCachedResourceCommandCount},
      {" canvas_frame_gpu_packet_unsupported=", c.gpuPacketUnsupportedCommandCount},
  };
  for (const Count& k : frame) l << k.key, l.u(k.value);
  l << " canvas_frame_gpu_packet_representable=";
  l.b(c.gpuPacketRepresentable) << " canvas_frame_changes=";
  l.u(c.changeCount) << " canvas_frame_budget_exceeded=";
  l.u(c.budgetExceededCount) << " canvas_frame_budget_ok=";
  l.b(c.budgetOk) << " widget_nodes=";
  // Count and limit share one field as "used/limit", for example "0/1024". The limits come from
  // the snapshot, not from the view.
  l.u(v.widgetNodeCount) << "/";
  l.u(limits.widgetNodes) << " widget_semantics=";
  l.u(v.widgetSemanticsCount) << "/";
  l.u(limits.widgetSemantics) << " context_menu_items=";
  l.u(v.contextMenuItemCount) << "/";
  l.u(limits.contextMenuItems) << " text_layout_plans=";
  l.u(c.textLayoutCount) << "/";
  l.u(limits.textLayoutPlans) << " text_layout_lines=";
  l.u(c.textLayoutLineCount) << "/";
  l.u(limits.textLayoutLines) << " canvas_frame_dirty=";
  // The key is already written. dirtyBounds is read only when the flag says it is present;
  // otherwise the value is the word null, which differs from an empty rectangle.
  if (c.dirtyBoundsPresent)
    l.rect(c.dirtyBounds);
  else
    l << "null";
  l << " canvas_frame_profile_work_units=";
  l.u(c.profileWorkUnits) << " canvas_frame_profile_risk=" << pick(kRisk, c.profileRisk & 3);
  l << " canvas_frame_profile_surface_area=";
  l.f(c.profileSurfaceArea) << " canvas_frame_profile_dirty_area=";
  l.f(c.profileDirtyArea) << " canvas_frame_profile_dirty_ratio=";
  l.f(c.profileDirtyRatio) << " widget_revision=";
  // widget_nodes and widget_semantics appear a second time on this line, now without a limit. A
  // reader that keeps one value per key ends up with one of the two forms.
  l.u(v.widgetRevision) << " widget_nodes=";
  l.u(v.widgetNodeCount) << " widget_semantics=";
  l.u(v.widgetSemanticsCount) << " widget_cursor=" << pick(kCursor, v.cursor & 3);
}

// Fields common to all views come first, then those that depend on the kind, then the line feed.
// Label, role and the other texts are copied raw, so a quote inside them is not escaped.
void writeView(Line& l, const ViewStateSnapshot& v, const SnapshotLimits& limits) noexcept {
  (l << "  view @w").u(v.windowId) << "/" << v.label << " kind=" << viewKindName(v.kind & 0x1F);
  l << " role=\"" << v.role << "\" accessibility_label=\"" << v.accessibilityLabel << "\" text=\"" << v.text
    << "\" bounds=";
  l.rect(v.frame) << " layer=";
  l.i(v.layer) << " visible=";
  l.b(v.visible) << " enabled=";
  l.b(v.enabled) << " focused=";
  l.b(v.focused) << " open=";
  l.b(v.open);
  // Only the low five bits select the kind, as in the viewKindName call above: 17 stays 17, and 49
  // would also give 17.
  const std::uint8_t kind = v.kind & 0x1F;
  // A url is printed for kind 0 alone, even if another kind's record holds one.
  if (kind == 0) l << " url=\"" << v.url << "\"";
  if (kind == 17) writeGpuFields(l, v, limits);
  l << "\n";
}

void writeWidget(Line& l, const SnapshotNode& n) noexcept {
  (l << "    widget @w").u(n.windowId) << "/" << n.viewLabel << "#";
  l.u(n.id) << " role=" << n.role << " name=\"" << n.name << "\" bounds=";
  l.rect(n.bounds) << " focused=";
  l.b(n.focused) << " enabled=";
  l.b(n.enabled);
  // The present flag decides, not the number, so a parent or value of zero can still be shown.
  // Text and placeholder have no flag and are left out when empty.
  if (n.parent.present) (l << " parent=#").u(n.parent.value);
  if (n.value.present) (l << " value=").f(n.value.value);
  if (!n.text.empty()) l << " text=\"" << n.text << "\"";
  if (!n.placeholder.empty()) l << " placeholder=\"" << n.placeholder << "\"";
  l.fragments(n) << "\n";
}

void writeModifiers(Line& l, const ModifierFlags& m) noexcept {
  l << " modifiers=(primary=";
  l.b(m.primary) << ",command=";
  l.b(m.command) << ",control=";
  l.b(m.control) << ",option=";
  l.b(m.option) << ",shift=";
  l.b(m.shift) << ")";
}

// Writes the commands first and then the menus. The two lists are independent: a menu item's
// enabled and checked words come from its own flags, not from the command it names.
void writeMenus(Line& l, const RuntimeSnapshot& s) noexcept {
  for (std::uint64_t k = 0; k < s.commandCount; ++k) {
    const CommandRecord& c = s.commands[k];
    l << "command id=";
    l.q(c.id) << " title=";
    l.q(c.title) << " enabled=";
    l.b(c.enabled) << " checked=";
    l.b(c.checked) << "\n";
  }
  for (std::uint64_t k = 0; k < s.menuCount; ++k) {
    const MenuRecord& m = s.menus[k];
    l << "app-menu title=";
    l.q(m.title) << " items=";
    l.u(m.itemCount) << "\n";
    for (std::size_t j = 0; j < m.itemCount; ++j) {
      const MenuItemRecord& item = m.items[j];
      // A separator is the fixed words alone; the record's label, command and flags are not looked
      // at.
      if (item.separator) {
        l << "  app-menu-item separator\n";
        continue;
      }
      l << "  app-menu-item label=";
      l.q(item.label) << " command=";
      l.q(item.commandId) << " enabled=";
      // The flag marks the disabled state, so the test is inverted. Flags of 0 print enabled=true
      // checked=false.
      l.b((item.hostFlags & kMenuItemDisabled) == 0) << " checked=";
      l.b((item.hostFlags & kMenuItemChecked) != 0) << " key=";
      l.q(item.shortcutKey);
      writeModifiers(l, item.modifiers);
      l << "\n";
    }
  }
}

void writeTrays(Line& l, const RuntimeSnapshot& s) noexcept {
  // Indexed by row kind. Kind 6 is handled by its own branch below, but its word must stay so that
  // kind 7 still finds "chart".
  static constexpr std::string_view kRoles[] = {"command", "info", "header", "hero", "agent", "context", "segmented",
                                                "chart"};
  for (std::uint64_t k = 0; k < s.trayCount; ++k) {
    const SnapshotTray& t = s.trays[k];
    (l << "tray #").u(t.id) << " title=\"" << t.title << "\" visible=";
    l.b(t.visible) << " items=";
    l.u(t.itemCount) << "\n";
    for (std::uint64_t j = 0; j < t.itemCount; ++j) {
      const StatusRow& row = t.items[j];
      // Tested before the row kind, so a row marked as separator prints as one whatever its kind
      // is.
      if (row.separator) {
        l << "  tray-item separator\n";
        continue;
      }
      // A segmented row prints only its id and number of options, followed by that many indented
      // segment lines, and skips the plain form.
      if (row.rowKind == 6) {
        (l << "  tray-item #").u(row.itemId) << " role=segmented options=";
        l.u(row.subItemCount) << "\n";
        for (std::uint8_t m = 0; m < row.subItemCount; ++m) {
          const StatusSubItem& sub = row.subItems[m];
          (l << "    tray-segment #").u(sub.itemId) << " label=";
          // Pointer and length are passed together, so no terminator is needed. Segment texts are
          // escaped, whereas a plain row's label, command and detail below are copied raw.
          l.q(Text(sub.label, sub.labelLength)) << " command=";
          l.q(Text(sub.command, sub.commandLength)) << " selected=";
          l.b(sub.selected) << " enabled=";
          l.b(sub.enabled) << "\n";
        }
        continue;
      }
      (l << "  tray-item #").u(row.itemId) << " label=\"" << Text(row.label, row.labelLength) << "\" command=\""
                                         << Text(row.command, row.commandLength) << "\" enabled=";
      // A kind of 8 or more falls back to 0 here and prints "command"; pick() by itself would have
      // answered "chart".
      l.b(!row.disabled) << " detail=\"" << Text(row.detail, row.detailLength)
                         << "\" role=" << pick(kRoles, row.rowKind < 8 ? row.rowKind : 0) << " key=\""
                         << Text(row.key, row.keyLength) << "\"";
      writeModifiers(l, row.modifiers);
      l << "\n";
    }
  }
}

// Each player gets at most one line, and none unless it is present. Buffering is tested before
// playing, so a player with both flags set shows "buffering".
void writeAudioVideo(Line& l, const RuntimeSnapshot& s) noexcept {
  const SnapshotAudioPlayer& a = s.audio;
  if (a.present) {
    (l << "audio key=").u(a.key) << " state=" << (a.buffering ? "buffering" : a.playing ? "playing" : "paused");
    l << " source=" << a.source << " position_ms=";
    l.u(a.positionMs) << " duration_ms=";
    l.u(a.durationMs) << " spectrum_events=";
    l.u(a.spectrumEvents);
    // Until the first spectrum event the band array is not read and its key is left out.
    if (a.spectrumEvents != 0) {
      l << " spectrum_bands=";
      for (std::uint64_t k = 0; k < a.bandCount; ++k) {
        // Two digits per band with no separator, high four bits first: 0, 127 and 255 print as
        // 007fff.
        const char pair[2] = {kHex[a.bands[k] >> 4], kHex[a.bands[k] & 0xF]};
        l << std::string_view(pair, 2);
      }
    }
    l << "\n";
  }
  const SnapshotVideoPlayer& v = s.video;
  if (v.present) {
    (l << "video key=").u(v.key) << " surface=";
    l.u(v.surface) << " state=" << (v.buffering ? "buffering" : v.playing ? "playing" : "paused");
    l << " source=" << v.source << " position_ms=";
    l.u(v.positionMs) << " duration_ms=";
    l.u(v.durationMs) << " dimensions=";
    l.u(v.width) << "x";
    l.u(v.height) << " loop=";
    l.b(v.loop) << " muted=";
    l.b(v.muted) << "\n";
  }
}

void writeErrors(Line& l, const RuntimeSnapshot& s) noexcept {
  for (std::uint64_t k = 0; k < s.errorCount; ++k) {
    const TraceRecord& e = s.errors[k];
    // The event name is a buffer with a length, so the view is built from both.
    l << "  error event=" << std::string_view(e.name, e.nameLength) << " name=" << e.errorName;
    if (e.detailLength != 0) l << " detail=\"" << std::string_view(e.detail, e.detailLength) << "\"";
    l << " timestamp_ns=";
    // A negative time prints as 0. Casting it directly would wrap: -1 would become
    // 18446744073709551615.
    l.u(static_cast<std::uint64_t>(e.timestampNs < 0 ? 0 : e.timestampNs)) << "\n";
  }
}

}  // namespace

// Copies runs of plain bytes in one write and breaks a run only where an escape is needed. For a,
// line feed, b it writes "a" and the escape at index 1, moves plain to 2, and writes "b" after the
// loop.
PlatformError writeQuotedText(Text text, ByteWriter& out) noexcept {
  Line l(out);
  l << "\"";
  const std::string_view bytes = text.view();
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t k = 0; k < bytes.size() && l.ok(); ++k) {
    // Compared as unsigned, so bytes from 0x80 up are not mistaken for control bytes where char is
    // signed; UTF-8 sequences pass through whole.
    const auto c = static_cast<unsigned char>(bytes[k]);
    std::string_view escape;
    // Declared outside the switch because escape may point into it and is used after the switch
    // ends. Byte 0x01 gives the digits 0 and 1.
    char unicode[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) escape = std::string_view(unicode, sizeof unicode);
    }
    // An empty escape marks a plain byte, which simply stays in the current run.
    if (escape.empty()) continue;
    l << bytes.substr(plain, k - plain) << escape;
    plain = k + 1;
  }
  // Writes what follows the last escape, or the whole text if there was none. plain is at most the
  // text's size, so substr cannot throw out of this noexcept function.
  l << bytes.substr(plain) << "\"";
  return l.error();
}

PlatformError writeAutomationStatus(const RuntimeSnapshot& s, ByteWriter& out) noexcept {
  // The program writes the complete text in status mode and its result is the answer; none of the
  // steps below run.
  if (s.compiledProgram != nullptr) return runSnapshotProgram(s.compiledProgram, s, SnapshotTextMode::status, out);
  Line l(out);
  writeReady(l, s);
  if (s.frameProfile.enabled) writeProfile(l, s.frameProfile);
  // The frame and command counters belong to the whole snapshot, so each window line repeats the
  // same two numbers.
  for (std::uint64_t k = 0; k < s.windowCount; ++k) {
    const SnapshotWindow& w = s.windows[k];
    (l << "window @w").u(w.id) << " \"" << w.title << "\" bounds=";
    l.rect(w.frame) << " focused=";
    l.b(w.focused) << " frame=";
    l.u(s.frame) << " commands=";
    l.u(s.commandCounter) << "\n";
  }
  // The ok() test only saves work on long lists, as writes after an error do nothing anyway. All
  // views come before all widgets, so a widget is tied to its view by window id and label, not by
  // position.
  for (std::uint64_t k = 0; k < s.viewCount && l.ok(); ++k) writeView(l, s.views[k], s.limits);
  for (std::uint64_t k = 0; k < s.nodeCount && l.ok(); ++k) writeWidget(l, s.nodes[k]);
  writeMenus(l, s);
  writeTrays(l, s);
  writeAudioVideo(l, s);
  writeErrors(l, s);
  if (s.markupSource.present) {
    // Four words for the four values the mask can leave, so the index needs no further check.
    static constexpr std::string_view kSourceKinds[] = {"html", "url", "assets", "assets"};
    (l << "  source kind=" << kSourceKinds[s.markupSource.kind & 3] << " bytes=").u(s.markupSource.bytes) << "\n";
  }
  // Success means the writer accepted the text; bytes may still wait in its buffer until the
  // caller flushes.
  return l.error();
}

}  // namespace ui::automation
