/*
 * Checks the status text by filling snapshots by hand, rendering them into a memory buffer and
 * comparing whole lines, line endings or key sequences. Most tests go through statusOf and
 * linesOf, and rely on an otherwise empty snapshot giving just the ready line, so the record under
 * test starts at index 1. The tray tests first run recordTrayItems, which covers the step from
 * tray options to printed rows. The last test replaces the memory buffer with a writer that fails
 * after a chosen number of bytes.
 */
#include "ui/automation/automation_status.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/automation/snapshot_files.h"
#include "ui/runtime/build_constants.h"

namespace ui::automation {
namespace {

// The writer gets no drain, so the whole text has to fit in the buffer. The result is copied into
// a string before the buffer goes out of scope.
std::string statusOf(const RuntimeSnapshot& s) {
  char buffer[65536];
  ByteWriter out{buffer, sizeof buffer};
  // EXPECT does not stop the helper: after an error the text written so far is still returned, and
  // the caller's comparison shows how far it got.
  EXPECT_EQ(writeAutomationStatus(s, out), PlatformError::Success);
  return std::string(out.buffered().view());
}

// Calls the public function directly, without a snapshot around it; input plus escapes must fit in
// 256 bytes.
std::string quoted(std::string_view text) {
  char buffer[256];
  ByteWriter out{buffer, sizeof buffer};
  EXPECT_EQ(writeQuotedText(Text(text), out), PlatformError::Success);
  return std::string(out.buffered().view());
}

// getline drops the line feed, and a final one adds no empty entry, so the size of the result is
// the number of printed lines. A raw line feed inside a value would raise that number.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The keys of a line's key=value fields, in order.
std::vector<std::string> keysOf(const std::string& line) {
  std::vector<std::string> keys;
  std::istringstream in(line);
  // Splits at every space, including those inside quoted values, so the function suits lines whose
  // texts hold no key-like words.
  for (std::string field; in >> field;) {
    const std::size_t eq = field.find('=');
    // Cuts at the first equals sign, so "modifiers=(primary=true" gives "modifiers". Pieces
    // without the sign, or starting with it, are skipped.
    if (eq != std::string::npos && eq > 0) keys.push_back(field.substr(0, eq));
  }
  return keys;
}

// Compares the full text, final line feed included, which the tests working on split lines cannot
// see.
TEST(AutomationStatusTest, AnEmptySnapshotIsTheReadyLineAlone) {
  RuntimeSnapshot s{};
  s.frame = 3;
  s.commandCounter = 2;
  s.uptimeNs = 99;
  s.dispatchErrors = 1;
  s.processId = 42;
  // Sixteen digits and the terminator that snprintf adds. The expected text is built from the
  // constant, so a new fingerprint value needs no change here.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(kAutomationProtocolFingerprint));
  EXPECT_EQ(statusOf(s), std::string("ready=true protocol=0x") + hex +
                             " frame=3 commands=2 runtime_uptime_ns=99 dispatch_errors=1 dropped_trace_records=0"
                             " publisher_pid=42 markup_watch=off\n");
  s.markupWatchArmed = true;
  // Profiling is on but no rows are set, so the second line must be its first word alone.
  s.frameProfile.enabled = true;
  const std::vector<std::string> lines = linesOf(statusOf(s));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" markup_watch=armed"));
  EXPECT_EQ(lines[1], "frame_profile");
}

// One case for each branch of the escaping: plain text, each named escape, a control byte, 0x7F,
// bytes above 0x7F that must pass unchanged, and the empty text, which still gets both quotes.
TEST(AutomationStatusTest, QuotedTextEscapesQuotesControlsAndDelete) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"save", "\"save\""},
      {"a\nb", "\"a\\nb\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\r\t", "\"\\r\\t\""},
      {std::string_view("\x01", 1), "\"\\u0001\""},
      {"\x7f", "\"\\u007f\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"", "\"\""},
  };
  // The input is added to the failure message, since all cases share one line of code.
  for (const Case& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.in;
}

TEST(AutomationStatusTest, WindowViewAndCommandLines) {
  // The title contains quotes on purpose: window titles are copied raw, so the expected line shows
  // them without backslashes.
  const SnapshotWindow windows[] = {{1, Text("Or \"vane\""), Rect{0, 0, 800, 600}, true}};
  ViewStateSnapshot views[3]{};
  views[0].windowId = 1;
  views[0].label = "main";
  views[0].kind = 0;
  views[0].url = "orbel://app/index.html";
  views[0].frame = Rect{0, 0, 800, 600};
  // A negative layer exercises the signed path, where the minus sign is written apart from the
  // digits.
  views[0].layer = -2;
  views[0].visible = views[0].enabled = views[0].open = true;
  // The copy keeps the url, and so does views[2]. Neither may print it, as only kind 0 has that
  // field.
  views[1] = views[0];
  views[1].label = "go";
  views[1].kind = 7;
  views[1].layer = 0;
  views[2] = views[0];
  views[2].label = "canvas";
  views[2].kind = 17;
  // 2748 is abc in hexadecimal, so the expected field also proves the padding to eight digits.
  views[2].gpu.sampleColor = 2748;
  views[2].canvas.dirtyBoundsPresent = false;
  // The id holds a real line feed. Printed raw, it would split the command line in two and the
  // count below would be 7.
  const CommandRecord commands[] = {{Text("line\nfeed"), Text("T"), 0, true, false}};
  RuntimeSnapshot s{};
  s.windows = windows;
  s.windowCount = 1;
  s.views = views;
  s.viewCount = 3;
  s.commands = commands;
  s.commandCount = 1;
  s.frame = 5;
  const std::vector<std::string> lines = linesOf(statusOf(s));
  // One ready line, one window, three views and one command. ASSERT stops the test here, before a
  // missing line is indexed.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "window @w1 \"Or \"vane\"\" bounds=(0,0 800x600) focused=true frame=5 commands=0");
  EXPECT_EQ(lines[2],
            "  view @w1/main kind=webview role=\"\" accessibility_label=\"\" text=\"\" bounds=(0,0 800x600) layer=-2"
            " visible=true enabled=true focused=false open=true url=\"orbel://app/index.html\"");
  // The line has to end right after the common fields, which shows that kind 7 adds neither a url
  // nor surface fields.
  EXPECT_TRUE(lines[3].ends_with(" layer=0 visible=true enabled=true focused=false open=true")) << lines[3];
  // The spaces on both sides pin the whole value, so a longer number containing these digits would
  // not match.
  EXPECT_NE(lines[4].find(" gpu_sample=0x00000abc "), std::string::npos);
  EXPECT_NE(lines[4].find(" canvas_frame_dirty=null "), std::string::npos);
  EXPECT_TRUE(lines[4].ends_with(" widget_cursor=arrow"));
  EXPECT_EQ(lines[5], "command id=\"line\\nfeed\" title=\"T\" enabled=true checked=false");

  // Every field of a GPU surface, in order.
  const std::vector<std::string> keys = keysOf(lines[4]);
  // The fields that writeView prints for any kind; the surface keys must follow them directly,
  // with no url between.
  const std::vector<std::string> head = {"kind", "role", "accessibility_label", "text", "bounds", "layer", "visible",
                                         "enabled", "focused", "open"};
  // widget_nodes and widget_semantics are listed twice because the line prints them twice. A field
  // added to or moved in writeGpuFields must be changed here at the same place.
  const std::vector<std::string> gpu = {
      "gpu_size", "gpu_scale", "gpu_backend", "gpu_pixel_format", "gpu_present_mode", "gpu_alpha_mode",
      "gpu_color_space", "gpu_vsync", "gpu_status", "gpu_present_path", "gpu_frame", "gpu_timestamp_ns",
      "gpu_frame_interval_ns", "gpu_input_count", "gpu_input_timestamp_ns", "gpu_input_latency_ns",
      "gpu_input_latency_budget_ns", "gpu_input_latency_budget_exceeded", "gpu_input_latency_budget_ok",
      "gpu_first_frame_latency_ns", "gpu_first_frame_latency_budget_ns", "gpu_first_frame_latency_budget_exceeded",
      "gpu_first_frame_latency_budget_ok", "gpu_nonblank", "gpu_occluded", "gpu_sample", "present_fallback",
      "present_fallback_needed", "present_fallback_limit", "present_fallback_command", "present_fallback_frames",
      "present_mode", "present_patch_bytes", "present_patch_upserts", "present_patch_evicts",
      "present_retained_commands", "canvas_revision", "canvas_commands", "canvas_frame_requires_render",
      "canvas_frame_full_repaint", "canvas_frame_batches", "canvas_frame_encoder_commands",
      "canvas_frame_encoder_cache_actions", "canvas_frame_encoder_pipeline_binds", "canvas_frame_encoder_draws",
      "canvas_frame_pipelines", "canvas_frame_pipeline_uploads", "canvas_frame_pipeline_retains",
      "canvas_frame_pipeline_evicts", "canvas_frame_path_geometries", "canvas_frame_path_vertices",
      "canvas_frame_path_indices", "canvas_frame_path_uploads", "canvas_frame_path_retains",
      "canvas_frame_path_evicts", "canvas_frame_images", "canvas_frame_image_uploads", "canvas_frame_image_retains",
      "canvas_frame_image_evicts", "canvas_frame_layers", "canvas_frame_opacity_layers", "canvas_frame_clip_layers",
      "canvas_frame_transform_layers", "canvas_frame_layer_uploads", "canvas_frame_layer_retains",
      "canvas_frame_layer_evicts", "canvas_frame_resources", "canvas_frame_uploads", "canvas_frame_retains",
      "canvas_frame_evicts", "canvas_frame_effects", "canvas_frame_shadows", "canvas_frame_blurs",
      "canvas_frame_effect_uploads", "canvas_frame_effect_retains", "canvas_frame_effect_evicts",
      "canvas_frame_glyphs", "canvas_frame_glyph_uploads", "canvas_frame_glyph_retains", "canvas_frame_glyph_evicts",
      "canvas_frame_text_layouts", "canvas_frame_text_lines", "canvas_frame_text_uploads",
      "canvas_frame_text_retains", "canvas_frame_text_evicts", "canvas_frame_gpu_packet_commands",
      "canvas_frame_gpu_packet_cache_actions", "canvas_frame_gpu_packet_cached_resources",
      "canvas_frame_gpu_packet_unsupported", "canvas_frame_gpu_packet_representable", "canvas_frame_changes",
      "canvas_frame_budget_exceeded", "canvas_frame_budget_ok", "widget_nodes", "widget_semantics",
      "context_menu_items", "text_layout_plans", "text_layout_lines", "canvas_frame_dirty",
      "canvas_frame_profile_work_units", "canvas_frame_profile_risk", "canvas_frame_profile_surface_area",
      "canvas_frame_profile_dirty_area", "canvas_frame_profile_dirty_ratio", "widget_revision", "widget_nodes",
      "widget_semantics", "widget_cursor"};
  std::vector<std::string> want = head;
  // Comparing the joined vectors checks order, gaps and repeats at once, which searching for
  // single keys would not.
  want.insert(want.end(), gpu.begin(), gpu.end());
  // "bounds=(0,0 800x600)" splits at its space: its second half carries no key.
  EXPECT_EQ(keys, want);
  // No limits are set in this test, so the numbers after the slashes are the defaults of a fresh
  // snapshot.
  EXPECT_NE(lines[4].find(" widget_nodes=0/1024 widget_semantics=0/1024 context_menu_items=0/512"
                          " text_layout_plans=0/2048 text_layout_lines=0/8192 "),
            std::string::npos);
}

TEST(AutomationStatusTest, AGpuSurfaceLineShowsItsPresentPathAndContextMenuItems) {
  struct Case {
    std::uint8_t path;
    const char* word;
  };
  // The table has three words, so path 3 is the case past its end and must show the last one,
  // "pixels".
  const Case cases[] = {{0, "none"}, {1, "packet"}, {2, "pixels"}, {3, "pixels"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    ViewStateSnapshot view{};
    view.windowId = 1;
    view.label = "canvas";
    view.kind = 17;
    view.gpu.presentPath = c.path;
    view.contextMenuItemCount = 3;
    RuntimeSnapshot s{};
    // The snapshot holds a pointer, not a copy; view is declared in the same loop pass and
    // outlives the call.
    s.views = &view;
    s.viewCount = 1;
    const std::vector<std::string> lines = linesOf(statusOf(s));
    ASSERT_EQ(lines.size(), 2u);
    // Including the next key in the search text proves that the word ends there and that the two
    // fields are neighbours.
    EXPECT_NE(lines[1].find(std::string(" gpu_present_path=") + c.word + " gpu_frame="), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(" context_menu_items=3/512 "), std::string::npos);
  }
}

TEST(AutomationStatusTest, AppMenuItemsShowTheirOwnEnabledAndCheckedState) {
  MenuItemRecord items[4]{};
  // The first modifier is primary, as the expected line shows. The last member holds the flags,
  // where 0 means enabled and not checked.
  items[0] = {Text("Open"), Text("file.open"), Text("o"), ModifierFlags{true, false, false, false, false}, false, 0};
  items[1] = {Text("Wrap"), Text("view.wrap"), Text(""), ModifierFlags{}, false, kMenuItemChecked};
  items[2] = {Text("Close"), Text("file.close"), Text(""), ModifierFlags{}, false, kMenuItemDisabled};
  items[3].separator = true;
  const MenuRecord menus[] = {{Text("File"), items, 4}};
  RuntimeSnapshot s{};
  s.menus = menus;
  s.menuCount = 1;
  const std::vector<std::string> lines = linesOf(statusOf(s));
  // The ready line, the menu line and four items. The separator counts as an item in "items=4" as
  // well.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "app-menu title=\"File\" items=4");
  EXPECT_EQ(lines[2],
            "  app-menu-item label=\"Open\" command=\"file.open\" enabled=true checked=false key=\"o\""
            " modifiers=(primary=true,command=false,control=false,option=false,shift=false)");
  // The checked and the disabled item set one flag each, so the two lines together show that
  // neither flag leaks into the other word.
  EXPECT_NE(lines[3].find(" enabled=true checked=true "), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find(" enabled=false checked=false "), std::string::npos) << lines[4];
  EXPECT_EQ(lines[5], "  app-menu-item separator");
}

TEST(AutomationStatusTest, ProfileDispatchErrorsAndAudio) {
  FrameProfileStore store{};
  setFrameProfiling(store, true);
  FrameProfilePhaseStats rows[kFrameProfilePhaseCount];
  RuntimeSnapshot s{};
  s.frameProfile = summariseFrameProfile(store, rows);
  TraceRecord errors[2]{};
  errors[0].timestampNs = 7;
  errors[0].errorName = "InvalidCommand";
  // Copies exactly the 18 characters without a terminator, so a correct line depends on nameLength
  // being used.
  std::memcpy(errors[0].name, "automation.command", 18);
  errors[0].nameLength = 18;
  // The second record differs only by its detail. The two expected lines show that the field is
  // left out at length 0 and otherwise stands before the timestamp.
  errors[1] = errors[0];
  std::memcpy(errors[1].detail, "a b", 3);
  errors[1].detailLength = 3;
  s.errors = errors;
  s.errorCount = 2;
  const std::uint8_t bands[3] = {0, 127, 255};
  // Both the playing and the buffering state are set, and buffering must win. The event count is
  // 0, so the three bands must not show up yet.
  s.audio = SnapshotAudioPlayer{9, Text("local"), 1, 2, 0, bands, 3, true, true, true};
  std::vector<std::string> lines = linesOf(statusOf(s));
  ASSERT_EQ(lines.size(), 5u);
  // Four fields for each phase, so 48 keys stand for 12 phases. The leading word has no equals
  // sign and is not counted.
  EXPECT_EQ(keysOf(lines[1]).size(), 48u);
  EXPECT_TRUE(lines[1].starts_with("frame_profile rebuild_p50_us=0 rebuild_p90_us=0")) << lines[1];
  EXPECT_EQ(lines[2], "audio key=9 state=buffering source=local position_ms=1 duration_ms=2 spectrum_events=0");
  EXPECT_EQ(lines[3], "  error event=automation.command name=InvalidCommand timestamp_ns=7");
  EXPECT_EQ(lines[4], "  error event=automation.command name=InvalidCommand detail=\"a b\" timestamp_ns=7");
  // Raising the count alone makes the bands appear: 0, 127 and 255 as 00, 7f and ff.
  s.audio.spectrumEvents = 1;
  lines = linesOf(statusOf(s));
  EXPECT_TRUE(lines[2].ends_with(" spectrum_events=1 spectrum_bands=007fff")) << lines[2];
}

// The tray menu's items as the platform was given them reach the status text with their labels,
// details, shortcuts and modifiers; a label-less non-plain row is a separator and a segmented row
// lists its segments with their labels and selection.
TEST(AutomationStatusTest, TrayItemsShowWhatTheTrayMenuShows) {
  // The flags are given as enabled and then selected, while the text prints selected first; the
  // two segments have opposite values so that a swap would show.
  const TraySegment segments[] = {{31, Text("Day"), Text("view.day"), true, false},
                                  {32, Text("Week \"7\""), Text("view.week"), false, true}};
  TrayMenuItem items[4]{};
  items[0].itemId = 1;
  items[0].label = Text("Open \"Orvane\"");
  items[0].command = Text("tray.open");
  items[0].detail = Text("Show the window");
  items[0].shortcutKey = Text("o");
  items[0].modifiers = ModifierFlags{true, false, true, false, true};
  items[0].visible = true;
  items[1].itemId = 2;
  // Kind 2 with no label must come back as a separator, although nothing here marks it as one.
  items[1].rowKind = 2;
  items[1].visible = true;
  items[2].itemId = 3;
  items[2].rowKind = 6;
  items[2].segments = segments;
  items[2].segmentCount = 2;
  items[2].visible = true;
  items[3].itemId = 4;
  items[3].label = Text("Quit");
  items[3].command = Text("tray.quit");
  // The label is what separates this row from the one above: a kind other than 0 that has text
  // stays an item and prints its role, here "info".
  items[3].rowKind = 1;
  items[3].disabled = true;
  items[3].visible = true;
  TrayOptions options{};
  options.title = Text("Agents");
  options.visible = true;
  options.items = items;
  options.itemCount = 4;
  // Static storage zero-fills the record before it is first used and keeps it off the test's stack
  // frame.
  static StatusItemRecord record;
  recordTrayItems(record, 7, options);
  ASSERT_EQ(record.rowCount, 4u);
  // Points into the record's title and rows without copying the rows, so the record must stay
  // unchanged until the text is made.
  const SnapshotTray trays[] = {{Text(record.title, record.titleLength), record.rows, record.rowCount, 7, true}};
  RuntimeSnapshot s{};
  s.trays = trays;
  s.trayCount = 1;
  const std::vector<std::string> lines = linesOf(statusOf(s));
  const std::vector<std::string> expected = {
      "tray #7 title=\"Agents\" visible=true items=4",
      "  tray-item #1 label=\"Open \"Orvane\"\" command=\"tray.open\" enabled=true detail=\"Show the window\""
      " role=command key=\"o\" modifiers=(primary=true,command=false,control=true,option=false,shift=true)",
      "  tray-item separator",
      "  tray-item #3 role=segmented options=2",
      "    tray-segment #31 label=\"Day\" command=\"view.day\" selected=false enabled=true",
      "    tray-segment #32 label=\"Week \\\"7\\\"\" command=\"view.week\" selected=true enabled=false",
      "  tray-item #4 label=\"Quit\" command=\"tray.quit\" enabled=false detail=\"\" role=info key=\"\""
      " modifiers=(primary=false,command=false,control=false,option=false,shift=false)",
  };
  // The extra 1 is the ready line, which is also why the loop below compares with index i + 1. On
  // a mismatch the whole text is printed.
  ASSERT_EQ(lines.size(), 1 + expected.size()) << statusOf(s);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i + 1], expected[i]);
}

// A title that is empty falls back to the options' second text, and texts longer than a row's
// field are cut at the field's size rather than running past it.
TEST(AutomationStatusTest, TrayRecordsCutLongTextsAndTakeTheSecondTitle) {
  // 300 bytes is meant to exceed both row fields, which the length checks below confirm by finding
  // them full.
  const std::string longLabel(300, 'a');
  TrayMenuItem item{};
  item.itemId = 1;
  item.label = Text(longLabel);
  item.shortcutKey = Text(longLabel);
  TrayOptions options{};
  // The title stays empty, so this text has to take its place in the record.
  options.secondText = Text("Second");
  options.items = &item;
  options.itemCount = 1;
  static StatusItemRecord record;
  recordTrayItems(record, 1, options);
  EXPECT_EQ(std::string_view(record.title, record.titleLength), "Second");
  // The options never set visible, and the record stores the opposite state, so it must read as
  // hidden.
  EXPECT_TRUE(record.hidden);
  // A cut text fills its field to the last byte and leaves no room for a terminator, so readers
  // have to use the stored length.
  EXPECT_EQ(record.rows[0].labelLength, sizeof record.rows[0].label);
  EXPECT_EQ(record.rows[0].keyLength, sizeof record.rows[0].key);
  EXPECT_FALSE(record.rows[0].separator);
}

// The content source closes the text: its kind word (kinds 2 and 3 both serve files) and its size.
TEST(AutomationStatusTest, TheContentSourceLineNamesItsKindAndSize) {
  RuntimeSnapshot s{};
  // With no source present there must be no source line at all, not one with zero values.
  EXPECT_EQ(linesOf(statusOf(s)).size(), 1u);
  const char* words[] = {"html", "url", "assets", "assets"};
  for (std::uint8_t kind = 0; kind < 4; ++kind) {
    // The last member is the present flag; without it the kind and size would be ignored.
    s.markupSource = SnapshotMarkupSource{1234, kind, true};
    const std::vector<std::string> lines = linesOf(statusOf(s));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], std::string("  source kind=") + words[kind] + " bytes=1234");
  }
}

// A writer that takes a given number of bytes, then fails.
struct Budget {
  std::string taken;
  std::size_t left;
  // A static function with an untyped context, because the writer is given the two as separate
  // arguments; the first cast restores the object.
  static PlatformError drain(void* c, const char* bytes, std::size_t n) noexcept {
    auto* self = static_cast<Budget*>(c);
    // Takes as much as still fits, even from a write that is going to fail, so taken ends exactly
    // at the limit. A write that uses up the remaining bytes precisely still succeeds.
    const std::size_t take = n < self->left ? n : self->left;
    self->taken.append(bytes, take);
    self->left -= take;
    return take == n ? PlatformError::Success : PlatformError::NoSpaceLeft;
  }
};

TEST(AutomationStatusTest, AFailingWriterLeavesAPrefixAndItsError) {
  const SnapshotWindow windows[] = {{1, Text("Main"), Rect{0, 0, 800, 600}, true}};
  RuntimeSnapshot s{};
  s.windows = windows;
  s.windowCount = 1;
  // The reference text comes from a writer that does not fail, so the test keeps working when
  // fields are added.
  const std::string full = statusOf(s);
  // Fails at the first byte, inside the ready line (10 bytes are exactly "ready=true"), and at the
  // very last byte, where only the final line feed is missing.
  for (std::size_t n : {std::size_t{0}, std::size_t{10}, full.size() - 1}) {
    Budget budget{{}, n};
    // A one-byte buffer forces frequent drains, so the error can surface in the middle of the text
    // and not just at the flush.
    char chunk[1];
    ByteWriter out{chunk, sizeof chunk, 0, &budget, Budget::drain};
    PlatformError e = writeAutomationStatus(s, out);
    // The last bytes may still be buffered when the function answers Success, and then the error
    // first appears here. An earlier error is kept and no flush follows it.
    if (!failed(e)) e = out.flush();
    EXPECT_EQ(e, PlatformError::NoSpaceLeft) << n;
    // An exact match proves that nothing was added after the failure and nothing was skipped
    // before it.
    EXPECT_EQ(budget.taken, full.substr(0, n));
  }
}

}  // namespace
}  // namespace ui::automation
