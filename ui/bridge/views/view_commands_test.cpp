/*
 * Sends view commands through a real router as JSON requests and compares the replies, the
 * runtime's tables and the fake platform's operation log with what they should be. The fixture
 * opens two windows and installs the view group, and its small helpers build requests and take
 * replies apart. Further tests call the admission, the JSON writers and the text stream directly.
 * Two test extensions answer the admission and descriptor questions by the built-in rules, so that
 * the same list of calls can be run with and without them and must give the same text. Both
 * extensions are plain function pointers, so what they record or are told to force lives in
 * file-level or static variables, which the tests must reset themselves.
 */
#include "ui/bridge/views/view_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ui/bridge/bridge_test_support.h"
#include "ui/bridge/view_coordination.h"
#include "ui/bridge/shell_admission.h"
#include "ui/bridge/views/view_admission.h"
#include "ui/bridge/views/view_json.h"
#include "ui/bridge/views/view_removal.h"
#include "ui/runtime/runtime_commands.h"
#include "ui/layout/retained_layout.h"

namespace ui::bridge {
namespace {

// The expected key order of a view's JSON, compared position by position with a GPU surface's
// reply. The array takes its size from kViewJsonKeyCount: one name too many does not compile, and
// one too few leaves an empty last entry that matches no key.
constexpr std::array<std::string_view, kViewJsonKeyCount> kKeys = {
    "id", "label", "windowId", "kind", "parent", "role", "accessibilityLabel", "text", "command", "url", "x", "y",
    "width", "height", "layer", "visible", "enabled", "transparent", "bridge", "gpuWidth", "gpuHeight", "gpuScale",
    "gpuFrame", "gpuTimestampNs", "gpuFrameIntervalNs", "gpuInputCount", "gpuInputTimestampNs", "gpuInputLatencyNs",
    "gpuInputLatencyBudgetNs", "gpuInputLatencyBudgetExceededCount", "gpuInputLatencyBudgetOk",
    "gpuFirstFrameLatencyNs", "gpuFirstFrameLatencyBudgetNs", "gpuFirstFrameLatencyBudgetExceededCount",
    "gpuFirstFrameLatencyBudgetOk", "gpuNonblank", "gpuOccluded", "gpuSampleColor", "gpuBackend", "gpuPixelFormat",
    "gpuPresentMode", "gpuAlphaMode", "gpuColorSpace", "gpuVsync", "gpuStatus", "canvasRevision",
    "canvasCommandCount", "canvasFrameRequiresRender", "canvasFrameFullRepaint", "canvasFrameBatchCount",
    "canvasFrameEncoderCommandCount", "canvasFrameEncoderCacheActionCount", "canvasFrameEncoderBindPipelineCount",
    "canvasFrameEncoderDrawBatchCount", "canvasFramePipelineCount", "canvasFramePipelineUploadCount",
    "canvasFramePipelineRetainCount", "canvasFramePipelineEvictCount", "canvasFramePathGeometryCount",
    "canvasFramePathGeometryVertexCount", "canvasFramePathGeometryIndexCount", "canvasFramePathGeometryUploadCount",
    "canvasFramePathGeometryRetainCount", "canvasFramePathGeometryEvictCount", "canvasFrameImageCount",
    "canvasFrameImageUploadCount", "canvasFrameImageRetainCount", "canvasFrameImageEvictCount",
    "canvasFrameLayerCount", "canvasFrameLayerOpacityCount", "canvasFrameLayerClipCount",
    "canvasFrameLayerTransformCount", "canvasFrameLayerUploadCount", "canvasFrameLayerRetainCount",
    "canvasFrameLayerEvictCount", "canvasFrameResourceCount", "canvasFrameResourceUploadCount",
    "canvasFrameResourceRetainCount", "canvasFrameResourceEvictCount", "canvasFrameVisualEffectCount",
    "canvasFrameVisualEffectShadowCount", "canvasFrameVisualEffectBlurCount", "canvasFrameVisualEffectUploadCount",
    "canvasFrameVisualEffectRetainCount", "canvasFrameVisualEffectEvictCount", "canvasFrameGlyphAtlasEntryCount",
    "canvasFrameGlyphAtlasUploadCount", "canvasFrameGlyphAtlasRetainCount", "canvasFrameGlyphAtlasEvictCount",
    "canvasFrameTextLayoutCount", "canvasFrameTextLayoutLineCount", "canvasFrameTextLayoutUploadCount",
    "canvasFrameTextLayoutRetainCount", "canvasFrameTextLayoutEvictCount", "canvasFrameGpuPacketCommandCount",
    "canvasFrameGpuPacketCacheActionCount", "canvasFrameGpuPacketCachedResourceCommandCount",
    "canvasFrameGpuPacketUnsupportedCommandCount", "canvasFrameGpuPacketRepresentable", "canvasFrameChangeCount",
    "canvasFrameBudgetExceededCount", "canvasFrameBudgetOk", "canvasFrameDirtyBounds",
    "canvasFrameProfileWorkUnits", "canvasFrameProfileRisk", "canvasFrameProfileSurfaceArea",
    "canvasFrameProfileDirtyArea", "canvasFrameProfileDirtyRatio", "widgetRevision", "widgetNodeCount",
    "widgetSemanticsCount", "cursor", "focused", "open"};

// The keys of the top-level object of a JSON text, in order (strings and nesting skipped).
std::vector<std::string> topLevelKeys(std::string_view json) {
  // One pass over the characters with a depth counter, not a parser. For {"a":{"b":1},"c":[2,3]}
  // it returns a and c: b is met at depth 2, and the comma inside the array is not at depth 1. The
  // text must be an object whose strings are closed, since the scan for a closing quote has no
  // bound of its own.
  std::vector<std::string> keys;
  int depth = 0;
  bool expectKey = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '"') {
      // Looks for the closing quote. A backslash skips two characters, so an escaped quote inside
      // a string does not end it.
      std::size_t end = i + 1;
      while (json[end] != '"') end += json[end] == '\\' ? 2 : 1;
      if (depth == 1 && expectKey) keys.emplace_back(json.substr(i + 1, end - i - 1));
      // Cleared after a string, so that the string value following a key at depth 1 is not taken
      // for another key.
      expectKey = false;
      i = end;
    } else if (c == '{' || c == '[') {
      ++depth;
      // Only the brace that opens the outermost object announces a key; after that the commas at
      // depth 1 do.
      expectKey = c == '{' && depth == 1;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      expectKey = true;
    }
  }
  return keys;
}

// Builds the complete error reply for exact comparison. The parts go in without escaping, so they
// must hold no quote or backslash.
std::string errorReply(std::string_view id, std::string_view code, std::string_view message) {
  return "{\"id\":\"" + std::string(id) + "\",\"ok\":false,\"error\":{\"code\":\"" + std::string(code) +
         "\",\"message\":\"" + std::string(message) + "\"}}";
}

// The id "2" is the one ViewCommandTest::view() puts on its requests; the two must stay equal or
// the whole-reply comparisons fail.
std::string invalid(std::string_view message) { return errorReply("2", "invalid_request", message); }

// The result object of a success reply.
std::string resultOf(const std::string& reply) {
  // Relies on the result being the last field of the reply: from {"id":"2","ok":true,"result":[]}
  // it takes [] by dropping the final brace. An error reply has no such head and gives an empty
  // string, which callers can test for.
  const std::string head = "\"ok\":true,\"result\":";
  const std::size_t at = reply.find(head);
  if (at == std::string::npos) return {};
  return reply.substr(at + head.size(), reply.size() - at - head.size() - 1);
}

// Compares floats exactly, which holds because the tests use small whole numbers whose sums a
// float represents without rounding.
void expectFrame(Rect got, Rect want) {
  EXPECT_EQ(got.x, want.x);
  EXPECT_EQ(got.y, want.y);
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
}

// Fixture with two open windows, "main" as window 1 and "second" as window 2. The requests come
// from window 1, so a payload naming window 2 refers to a window that exists but is not the
// caller's.
class ViewCommandTest : public BridgeTest {
 protected:
  // The order matters: platform configuration and origins are set before start(), and the view
  // group is installed after it, on the router it made ready. The windows come last, because they
  // are created through that router's shell.
  void SetUp() override {
    BridgeTest::SetUp();
    platformState_->config.gpuSurfaces = true;
    origins_ = {"orbel://app", "https://docs.example"};
    // Only a pointer and a count are stored, so origins_ must not grow or be reassigned while the
    // settings are in use.
    settings_.admission.builtinOrigins = {origins_.data(), origins_.size()};
    source_.text = Text("<html></html>");
    start();
    installViewCommands(*router_);
    WindowShell& shell = *router_->shell;
    // The shell holds the address of a fixture member, which stays valid for the whole test body.
    shell.defaultSource = &source_;
    shell.webLayerBuilt = true;
    WindowCreation main;
    main.label = "main";
    ASSERT_TRUE(createShellWindow(shell, *runtime_, main, 0, true).has_value());
    WindowCreation second;
    second.label = "second";
    ASSERT_TRUE(createShellWindow(shell, *runtime_, second, 0, true).has_value());
  }
  // Returns the complete reply text. The payload is raw JSON and may be deliberately wrong, or
  // null as for list.
  std::string view(std::string_view command, std::string_view payload) {
    return route(request("2", "durezi-zad.view." + std::string(command), payload));
  }
  // The extra text is appended inside the object as it stands, so it must begin with a comma, for
  // example ,"visible":false. Label and kind are not escaped.
  std::string create(std::string_view label, std::string_view kind = "button", std::string_view extra = "") {
    return view("create", "{\"label\":\"" + std::string(label) + "\",\"kind\":\"" + std::string(kind) + "\"" +
                              std::string(extra) + "}");
  }
  // For views a test merely needs to exist. When the refusal text matters, use create() and
  // compare the reply.
  bool created(std::string_view label, std::string_view kind = "button", std::string_view extra = "") {
    return create(label, kind, extra).find("\"ok\":true") != std::string::npos;
  }
  // Keeps the log's order, so it can prove a sequence of platform calls. The prefixes closeView
  // and closeWebView do not overlap, so the two kinds of call can be counted apart.
  std::vector<std::string> operations(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : platformState_->operationLog)
      if (line.starts_with(prefix)) out.push_back(line);
    return out;
  }
  // Reads the slots below viewCount, in slot order. Child web views live in the shell's own table
  // and do not appear here.
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < runtime_->viewCount; ++i) out.emplace_back(runtime_->views[i].labelText());
    return out;
  }
  // Handed to the shell by address in SetUp as the default source.
  WindowSource source_{};
};

// The one test that fixes the full key set; a key that is added, dropped or moved in the writer
// has to be changed in kKeys too.
TEST_F(ViewCommandTest, AGpuSurfaceIsAnsweredWithAllItsKeysInOrder) {
  const std::string reply =
      view("create", R"({"label":"canvas","kind":"gpuSurface","frame":{"x":0,"y":0,"width":320,"height":240}})");
  const std::string object = resultOf(reply);
  ASSERT_FALSE(object.empty()) << reply;
  const std::vector<std::string> keys = topLevelKeys(object);
  // Asserted and not merely expected, because the loop below indexes keys up to this count.
  ASSERT_EQ(keys.size(), kViewJsonKeyCount);
  for (std::size_t i = 0; i < kKeys.size(); ++i) EXPECT_EQ(keys[i], kKeys[i]) << i;
  // The request spelled the kind gpuSurface; the reply gives the snake case name whichever
  // spelling came in. A view without a parent still carries the key, with null.
  EXPECT_NE(object.find(R"("kind":"gpu_surface","parent":null,)"), std::string::npos);
  EXPECT_NE(object.find(R"("width":320,"height":240,"layer":0,)"), std::string::npos);
  // The payload named none of these settings, so these are the values a surface gets by default.
  EXPECT_NE(object.find(R"("gpuBackend":"metal","gpuPixelFormat":"bgra8_unorm","gpuPresentMode":"timer",)"
                        R"("gpuAlphaMode":"opaque","gpuColorSpace":"srgb","gpuVsync":true,)"),
            std::string::npos);
  // One second divided by sixty, in nanoseconds: 1,000,000,000 / 60 = 16,666,666.67, rounded to
  // the nearest whole number.
  EXPECT_NE(object.find(R"("gpuFrameIntervalNs":16666667,)"), std::string::npos);
  EXPECT_NE(object.find(R"("canvasFrameDirtyBounds":null,)"), std::string::npos);
  // Of the two closing braces the first ends the view and the second the reply, which shows that
  // the result comes last, as resultOf assumes.
  EXPECT_TRUE(reply.ends_with(R"("cursor":"arrow","focused":false,"open":true}})")) << reply;
  EXPECT_TRUE(isSingleJsonValue(object));
}

// Table of payloads that must be refused, with the exact reply. Several causes share one message,
// so the case name is traced to tell which of them failed.
TEST_F(ViewCommandTest, CreationRefusalsReachThePageWithTheirMessages) {
  struct Case {
    std::string name, payload, want;
  };
  // Some near misses: "ListItem" is refused although "listItem" is a known spelling; windowId "1"
  // is refused although the digits match the caller; an unknown gpuBackend refuses even a label,
  // which has no surface; and "main" is taken by the window's main web view.
  const std::vector<Case> cases = {
      {"capitalised kind", R"({"label":"a","kind":"ListItem"})",
       invalid("This backend does not support this native view kind yet")},
      {"web view without frame", R"({"label":"a","kind":"webview","url":"https://docs.example/"})",
       invalid("View options are invalid")},
      {"another window", R"({"label":"a","kind":"button","windowId":2})",
       invalid("view windowId must match the calling window")},
      {"window id as text", R"({"label":"a","kind":"button","windowId":"1"})",
       invalid("view windowId must be a non-negative integer")},
      {"negative window id", R"({"label":"a","kind":"button","windowId":-1})",
       invalid("view windowId must be a non-negative integer")},
      {"the main label", R"({"label":"main","kind":"button"})", invalid("View label already exists")},
      {"no label", R"({"kind":"button"})", invalid("View options are invalid")},
      {"a url on a button", R"({"label":"a","kind":"button","url":"https://docs.example/"})",
       invalid("View options are invalid")},
      {"unknown backend on a label", R"({"label":"a","kind":"label","gpuBackend":"vulkan"})",
       invalid("This backend does not support this native view kind yet")},
      {"unsupported surface colour space", R"({"label":"a","kind":"gpu_surface","gpuColorSpace":"display_p3"})",
       invalid("This backend does not support this native view kind yet")},
      {"unsupported surface backend", R"({"label":"a","kind":"gpu_surface","gpu_backend":"direct2d"})",
       invalid("This backend does not support this native view kind yet")},
      {"a parent that is missing", R"({"label":"a","kind":"button","parent":"nowhere"})",
       invalid("View was not found")},
      {"a negative x", R"({"label":"a","kind":"button","frame":{"x":-1,"y":0,"width":1,"height":1}})",
       invalid("View options are invalid")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole text, so the request id and the error code are checked along with the
    // message.
    EXPECT_EQ(view("create", c.payload), c.want);
  }
  // A refused create must leave nothing behind. The cases depend on this as well: most of them
  // reuse the label a, and a leftover record would turn a later reply into "View label already
  // exists".
  EXPECT_EQ(runtime_->viewCount, 0u);
  // Command names match in full and in case. Neither a known name with a letter added nor a
  // capital first letter is accepted, and the code is unknown_command, not invalid_request.
  EXPECT_EQ(view("createX", "{}"), errorReply("2", "unknown_command", "Unknown view command"));
  EXPECT_EQ(view("Create", "{}"), errorReply("2", "unknown_command", "Unknown view command"));
  EXPECT_EQ(view("listX", "{}"), errorReply("2", "unknown_command", "Unknown view command"));
}

// Covers how loosely or strictly the payload is read: two spellings for one kind, two spellings
// for one field, and booleans that must be real JSON booleans.
TEST_F(ViewCommandTest, KindsAliasesAndBooleansAreReadExactly) {
  ASSERT_TRUE(created("a", "listItem", R"(,"visible":"false","accessibilityLabel":"","accessibility_label":"B")"));
  ASSERT_TRUE(created("b", "list_item"));
  // Both spellings must be stored as the same kind value, not merely be accepted.
  EXPECT_EQ(runtime_->views[0].kind, runtime_->views[1].kind);
  EXPECT_TRUE(runtime_->views[0].visible) << "a string is not a boolean";
  EXPECT_EQ(runtime_->views[0].texts.accessibilityLabelLength, 0u) << "the first spelling wins even when empty";
  // The same wrong type has two outcomes: create passes over it and keeps the default, while
  // setVisible, which has nothing else to act on, refuses the request.
  EXPECT_EQ(view("setVisible", R"({"label":"a","visible":"false"})"), invalid("View options are invalid"));
  // The label limit is inclusive: 64 characters pass and 65 are refused.
  const std::string labelKey(65, 'l');
  EXPECT_TRUE(created(std::string(64, 'l')));
  EXPECT_EQ(create(labelKey), invalid("View label is too large"));
}

// Fills the native view table to its 32 slots. The refused thirty-third must leave the count as it
// was.
TEST_F(ViewCommandTest, TheThirtyThirdViewIsRefused) {
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(created("v" + std::to_string(i))) << i;
  EXPECT_EQ(create("v32"), invalid("View limit reached"));
  EXPECT_EQ(runtime_->viewCount, 32u);
}

// Shows that an update treats a missing field as "leave alone" and an empty one as "clear", and
// which fields it does not change at all.
TEST_F(ViewCommandTest, UpdatesChangeOnlyWhatTheyCarry) {
  ASSERT_TRUE(created("a", "button", R"(,"text":"Go","role":"button","frame":{"x":1,"y":2,"width":3,"height":4})"));
  // The update succeeds even though no view b exists: kind and parent are fixed at creation and an
  // update passes over them, so the bad parent is never looked up.
  ASSERT_NE(view("update", R"({"label":"a","kind":"label","parent":"b"})").find("\"ok\":true"), std::string::npos);
  // The reference stays on view a for the rest of the test because nothing is closed; removing a
  // view moves later ones into other slots.
  const ViewRecord& a = runtime_->views[0];
  EXPECT_EQ(a.kind, static_cast<std::uint8_t>(ViewKind::button));
  EXPECT_FALSE(a.hasParent);
  EXPECT_EQ(std::string_view(a.texts.text, a.texts.textLength), "Go");
  // An empty text that is present is a change. It empties "Go", whereas the update above, which
  // carried no text, left it alone.
  const std::string emptied = view("update", R"({"label":"a","text":""})");
  EXPECT_NE(emptied.find(R"("text":"")"), std::string::npos) << emptied;
  EXPECT_EQ(a.texts.textLength, 0u);
  // Four refusals in turn: a url on a view that is no web view, a text on the main web view,
  // setFrame without the frame it needs, and a label that is not in the window.
  EXPECT_EQ(view("update", R"({"label":"a","url":"https://docs.example/"})"), invalid("View options are invalid"));
  EXPECT_EQ(view("update", R"({"label":"main","text":"x"})"), invalid("View options are invalid"));
  EXPECT_EQ(view("setFrame", R"({"label":"a"})"), invalid("View options are invalid"));
  EXPECT_EQ(view("update", R"({"label":"zz"})"), invalid("View was not found"));
  // "main" takes a frame: the main web view moves and its frame is pinned.
  ASSERT_NE(view("setFrame", R"({"label":"main","frame":{"x":0,"y":40,"width":600,"height":400}})").find("\"ok\":true"),
            std::string::npos);
  // Window "main" was created first in SetUp, so it holds slot 0.
  const WindowRecord& window = router_->shell->windows[0];
  EXPECT_TRUE(window.mainWebViewFramePinned);
  EXPECT_EQ(window.mainWebViewFrame.y, 40.0f);
  // Ten frame changes with nothing drained queue eight; every view is updated.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(created("f" + std::to_string(i)));
  // Clears what the creations and earlier updates queued, so that only the ten changes below
  // count: nine for f0 to f8 and one for a.
  runtime_->dirtyRegionCount = 0;
  for (int i = 0; i < 9; ++i) {
    ASSERT_NE(view("setFrame", "{\"label\":\"f" + std::to_string(i) + "\",\"frame\":{\"x\":1,\"y\":1,\"width\":5,\"height\":5}}")
                  .find("\"ok\":true"),
              std::string::npos);
  }
  ASSERT_NE(view("setFrame", R"({"label":"a","frame":{"x":9,"y":9,"width":5,"height":5}})").find("\"ok\":true"),
            std::string::npos);
  // The queue stops at eight entries and drops no update for it: the tenth change, to a, still
  // reaches its frame.
  EXPECT_EQ(runtime_->dirtyRegionCount, 8u);
  EXPECT_EQ(runtime_->views[0].frame.x, 9.0f);
}

// Listing and focus share one order, the main web view first and then the native views as created.
// The hidden view is there to be skipped.
TEST_F(ViewCommandTest, ListingAndFocusMoveInListOrder) {
  ASSERT_TRUE(created("A"));
  ASSERT_TRUE(created("B"));
  ASSERT_TRUE(created("hidden", "button", R"(,"visible":false)"));
  // list needs no payload object; null is accepted.
  const std::string listing = resultOf(view("list", "null"));
  EXPECT_TRUE(listing.starts_with(R"([{"id":0,"label":"main","windowId":1,"kind":"webview")")) << listing;
  // Gives the label of the view in the reply, provided the reply says it is focused. An error or
  // an unfocused view gives "?", which equals no label used here. The 9 is the length of the
  // search text "label":" with its quotes.
  auto focusedLabel = [&](const std::string& reply) {
    const std::string object = resultOf(reply);
    const std::size_t at = object.find("\"label\":\"");
    if (at == std::string::npos || object.find("\"focused\":true") == std::string::npos) return std::string("?");
    return object.substr(at + 9, object.find('"', at + 9) - at - 9);
  };
  // From main the focus goes to A and B, passes over the hidden view and wraps round to main.
  // Going back from main wraps the other way, to B and not to the hidden view behind it.
  EXPECT_EQ(focusedLabel(view("focusNext", "{}")), "A");
  EXPECT_EQ(focusedLabel(view("focusNext", "{}")), "B");
  EXPECT_EQ(focusedLabel(view("focusNext", "{}")), "main");
  EXPECT_EQ(focusedLabel(view("focusPrevious", "{}")), "B");
  EXPECT_EQ(focusedLabel(view("focus", R"({"label":"A"})")), "A");
  // Both the label form and the stepping form check the window, although window 2 exists and A is
  // a valid label in the caller's window.
  EXPECT_EQ(view("focus", R"({"label":"A","windowId":2})"), invalid("view windowId must match the calling window"));
  EXPECT_EQ(view("focusNext", R"({"windowId":2})"), invalid("view windowId must match the calling window"));
}

// Builds P with C1 and W below it and C2 below C1, with "other" outside the tree, then closes P.
// It checks the reply, the platform calls, the tables and the focus.
TEST_F(ViewCommandTest, ClosingAParentClosesItsSubtreeWithOnePlatformCallForTheViewAndOneForEachWebView) {
  // The main web view belongs to the window and cannot be closed by this command.
  EXPECT_EQ(view("close", R"({"label":"main"})"), invalid("View options are invalid"));
  ASSERT_TRUE(created("P", "stack"));
  ASSERT_TRUE(created("C1", "button", R"(,"parent":"P")"));
  ASSERT_TRUE(created("C2", "button", R"(,"parent":"C1")"));
  ASSERT_TRUE(created("W", "webview",
                      R"(,"parent":"P","url":"https://docs.example/w","frame":{"x":0,"y":0,"width":10,"height":10})"));
  ASSERT_TRUE(created("other"));
  ASSERT_EQ(router_->shell->webViewCount, 1u);
  // Puts the focus two levels below P, directly through the shell, so that the close has to find
  // it in a grandchild and not just in P or its direct children.
  ASSERT_EQ(focusViewByLabel(*router_->shell, *runtime_, 1, "C2"), PlatformError::Success);
  // Drops the calls made while building the tree, so that the log holds the close alone.
  platformState_->operationLog.clear();
  const std::string reply = view("close", R"({"label":"P"})");
  const std::string object = resultOf(reply);
  EXPECT_TRUE(object.starts_with(R"({"id":)")) << reply;
  EXPECT_NE(object.find(R"("label":"P")"), std::string::npos);
  // The reply still describes the closed view, now with open false.
  EXPECT_TRUE(object.ends_with(R"("focused":false,"open":false})")) << object;
  // C1 and C2 get no platform call of their own, as the single call for P covers its native
  // subtree. W needs one, since web views are closed separately.
  EXPECT_EQ(operations("closeWebView"), std::vector<std::string>{"closeWebView 1 W -> Success"});
  EXPECT_EQ(operations("closeView"), std::vector<std::string>{"closeView 1 P -> Success"});
  EXPECT_EQ(labels(), std::vector<std::string>{"other"});
  EXPECT_EQ(router_->shell->webViewCount, 0u);
  // The focus was inside the closed subtree: the first open, visible, enabled view takes it.
  EXPECT_TRUE(router_->shell->windows[0].mainViewFocused);
  const std::string after = resultOf(view("list", "null"));
  EXPECT_EQ(after.find("\"label\":\"P\""), std::string::npos);
  // Closing again is an error, not a silent success, because the record is gone.
  EXPECT_EQ(view("close", R"({"label":"P"})"), invalid("View was not found"));
}

// Guards the depth limit of the close: a walk that stopped one level early would miss w15, leaving
// either a web view open or the focus on a view that no longer exists.
TEST_F(ViewCommandTest, TheDeepestChainTheTablesHoldClosesEveryWebViewDeepestFirst) {
  // 32 native views nested one in the next, then 16 web views nested below the last: 48 levels,
  // the most the view and web view tables hold. The deepest web view is looked at at depth 47,
  // the last depth the close still reaches: it holds the focus, which is handed on.
  std::string parent;
  for (int i = 0; i < 32; ++i) {
    const std::string label = "n" + std::to_string(i);
    // The first view hangs directly in the window, so it is created without a parent field; later
    // ones name the view made just before.
    ASSERT_TRUE(created(label, "stack", parent.empty() ? std::string() : R"(,"parent":")" + parent + R"(")")) << label;
    parent = label;
  }
  for (int i = 0; i < 16; ++i) {
    const std::string label = "w" + std::to_string(i);
    ASSERT_TRUE(created(label, "webview",
                        R"(,"parent":")" + parent +
                            R"(","url":"https://docs.example/w","frame":{"x":0,"y":0,"width":10,"height":10})"))
        << label;
    parent = label;
  }
  // Confirms the premise that both tables are full: 32 native views and 16 web views, counted
  // separately.
  ASSERT_EQ(runtime_->viewCount, 32u);
  ASSERT_EQ(router_->shell->webViewCount, 16u);
  ASSERT_EQ(focusViewByLabel(*router_->shell, *runtime_, 1, "w15"), PlatformError::Success);
  // Without this check the last expectation could pass simply because the focus had never left the
  // main view.
  ASSERT_FALSE(router_->shell->windows[0].mainViewFocused);
  platformState_->operationLog.clear();
  ASSERT_NE(view("close", R"({"label":"n0"})").find("\"ok\":true"), std::string::npos);
  std::vector<std::string> want;
  // Runs from w15 down to w0: a web view is closed before the one it is nested in.
  for (int i = 15; i >= 0; --i) want.push_back("closeWebView 1 w" + std::to_string(i) + " -> Success");
  EXPECT_EQ(operations("closeWebView"), want);
  // One native call for the top of the chain; the 31 native views below it get none.
  EXPECT_EQ(operations("closeView"), std::vector<std::string>{"closeView 1 n0 -> Success"});
  EXPECT_EQ(runtime_->viewCount, 0u);
  EXPECT_EQ(router_->shell->webViewCount, 0u);
  EXPECT_TRUE(router_->shell->windows[0].mainViewFocused) << "the focus inside the closed chain was handed on";
}

// Closing a view in the middle of the table moves the later records down one slot. This checks
// that what belongs to a record, its retained widget tree above all, is right in the new slot and
// gone from the old one.
TEST_F(ViewCommandTest, RemovingASlotMovesLaterViewsDownAndRebuildsTheirTrees) {
  for (const char* label : {"v0", "v1", "v2", "v3", "v4"}) ASSERT_TRUE(created(label));
  // The root points at these children and the views are given the root's address, so both must
  // live until the close below has rebuilt the trees.
  std::vector<WidgetNode> children(2);
  children[0].kind = 14;
  children[0].id = 7;
  children[1].kind = 28;
  WidgetNode root{};
  root.id = 1;
  root.children = children.data();
  root.childCount = children.size();
  for (std::size_t i = 0; i < 5; ++i) {
    // All five views share one declared tree but build their own retained copy, so live state set
    // in one does not show in the others.
    layout::setDeclaredTreeForTesting(runtime_->views[i], &root);
    ASSERT_EQ(layout::applyViewWidgetTree(runtime_->views[i], {0, 0, 100, 100}), PlatformError::Success);
  }
  runtime_->views[3].retained.nodes[1].expanded = 1;  // opened by the user in v3
  // Read before the close, while v3 is still in slot 3; afterwards its record is in slot 2 and
  // this number could no longer be found here.
  const std::uint64_t generation = runtime_->views[3].retained.generation;
  // Makes v2, the view about to be closed, the target of an active composition, which must not
  // outlive its view.
  runtime_->compositionTarget = CompositionTarget{1, "v2", 2, true};
  ASSERT_NE(view("close", R"({"label":"v2"})").find("\"ok\":true"), std::string::npos);
  // v3 and v4 have moved from slots 3 and 4 to 2 and 3, with their order kept.
  EXPECT_EQ(labels(), (std::vector<std::string>{"v0", "v1", "v3", "v4"}));
  EXPECT_EQ(runtime_->views[2].retained.generation, generation + 1) << "rebuilt in its new slot";
  EXPECT_EQ(runtime_->views[2].retained.nodes[1].expanded & 1u, 1u) << "its live state came along";
  // Slot 3 now belongs to v4, whose tree has its full three nodes: the root and its two children.
  EXPECT_EQ(runtime_->views[3].retained.count, 3u);
  // The composition ended with v2. If it had stayed active, it would name a view that does not
  // exist.
  EXPECT_FALSE(runtime_->compositionTarget.active);
  EXPECT_EQ(runtime_->views[4].retained.storage, nullptr) << "the vacated slot holds nothing";
}

// A child web view's stored frame is in window coordinates, while the page gives it relative to
// the parent. The test follows that sum through creation, an update and a move of the parent.
TEST_F(ViewCommandTest, AChildWebViewIsPlacedUnderItsParentAndFollowsUpdates) {
  ASSERT_TRUE(created("panel", "stack", R"(,"frame":{"x":100,"y":50,"width":400,"height":300})"));
  ASSERT_TRUE(created("page", "webview",
                      R"(,"parent":"panel","url":"https://docs.example/a","frame":{"x":10,"y":20,"width":100,"height":80})"));
  const WebViewRecord& web = router_->shell->webViews[0];
  // The panel's origin is added and the size kept: 100 + 10 = 110 and 50 + 20 = 70, at 100 by 80.
  expectFrame(web.frame, {110, 70, 100, 80});
  ASSERT_NE(view("update", R"({"label":"page","frame":{"x":0,"y":0,"width":50,"height":40},"url":"https://docs.example/b"})")
                .find("\"ok\":true"),
            std::string::npos);
  // The new offset is 0,0, so the web view now sits on the panel's origin 100,50 with its new
  // size.
  expectFrame(web.frame, {100, 50, 50, 40});
  EXPECT_EQ(std::string_view(web.url, web.urlLength), "https://docs.example/b");
  EXPECT_EQ(view("update", R"({"label":"page","text":"x"})"), invalid("View options are invalid"));
  // This origin is not among those SetUp allows, and an update is held to the navigation policy
  // just as a creation is.
  EXPECT_EQ(view("update", R"({"label":"page","url":"https://elsewhere.example/"})"),
            invalid("URL is not allowed by navigation policy"));
  // Moving the parent moves the web view with it.
  ASSERT_NE(view("setFrame", R"({"label":"panel","frame":{"x":200,"y":50,"width":400,"height":300}})").find("\"ok\":true"),
            std::string::npos);
  // The panel went from x 100 to 200. The web view keeps its offset 0,0 and its own size, so only
  // its x changes; it is not clipped or scaled to the panel.
  expectFrame(web.frame, {200, 50, 50, 40});
}

// A shell-admission extension answering the built-in rules of every family the view commands
// ask: labels (10), frames (11), creation (8), update (9) and the command's text stream (0).
std::vector<std::uint8_t> gFamilies;
// All bits set means that nothing is forced and the rule's own outcome stands. The value is
// global, so a test that sets it must put it back or later tests using the hook will be affected.
std::uint32_t gForcedOutcome = 0xFFFFFFFFu;

// Reads the packed request by byte offset and returns the outcome number, where 0 admits. Byte 2
// holds the family, which decides what the other offsets mean. The values are copied out with
// memcpy, so the request needs no particular alignment.
std::uint32_t viewAdmissionRule(const std::uint8_t* r, std::size_t length) {
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, r + at, 4);
    return v;
  };
  auto u64 = [&](std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, r + at, 8);
    return v;
  };
  auto f32 = [&](std::size_t at) {
    float v;
    std::memcpy(&v, r + at, 4);
    return v;
  };
  const std::uint8_t family = r[2];
  gFamilies.push_back(family);
  // Length 0 gives the first code, more than 64 the second, and 1 to 64 passes. The caller chooses
  // the codes because different labels are refused with different errors.
  auto label = [&](std::uint64_t n, std::uint32_t empty, std::uint32_t large) -> std::uint32_t {
    return n == 0 ? empty : n > 64 ? large : 0;
  };
  // Written as comparisons with zero so that NaN is not negative: the admission accepts a NaN
  // coordinate, and the rule has to agree.
  auto negative = [&](std::size_t at) { return f32(at) < 0 || f32(at + 4) < 0 || f32(at + 8) < 0 || f32(at + 12) < 0; };
  switch (family) {
    case 10: {
      // The kind word picks which pair of codes a bad length gets. Kind 2 also refuses exactly
      // "main": the length must be 4 as well, so "mains" passes.
      const std::uint32_t kind = u32(4);
      const std::uint64_t n = u64(16);
      if (kind == 0) return label(n, 11, 12);
      if (const std::uint32_t e = label(n, 18, 19)) return e;
      return kind == 2 && n == 4 && std::memcmp(r + 40, "main", 4) == 0 ? 20 : 0;
    }
    case 11: {
      // Three strictnesses. Kind 0 takes zero sizes and refuses negatives. Kind 1 wants finite
      // values and a positive size but lets the position be negative. The rest need a position of
      // at least zero and a positive size, and NaN fails there because its comparisons are false.
      const std::uint32_t kind = u32(4);
      const float x = f32(16), y = f32(20), w = f32(24), h = f32(28);
      if (kind == 0) return negative(16) ? 11 : 0;
      if (kind == 1) return std::isfinite(x) && std::isfinite(y) && std::isfinite(w) && std::isfinite(h) && std::min(w, h) > 0 ? 0 : 17;
      return x >= 0 && y >= 0 && w > 0 && h > 0 ? 0 : 18;
    }
    case 8: {
      // The order of the checks decides the error when several things are wrong, so it must follow
      // the built-in one: label, frame, then the text lengths with their limits of 64, 256 and
      // 1024.
      const std::uint32_t present = u32(4);
      if (const std::uint32_t e = label(u64(32), 11, 12)) return e;
      if (negative(16)) return 11;
      if ((present & 1) && (u64(40) == 0 || u64(40) > 64)) return 11;
      if (u64(48) > 64) return 13;
      if (u64(56) > 256) return 14;
      if (u64(64) > 1024) return 15;
      // The command is checked by its own stream; a url only on a web view.
      if ((present & 32) && r[3] != static_cast<std::uint8_t>(ViewKind::webview)) return 11;
      // The settings are judged for surfaces alone; for another kind the six bytes at offset 8 are
      // not looked at.
      if (r[3] == static_cast<std::uint8_t>(ViewKind::gpu_surface)) {
        const std::uint8_t* g = r + 8;
        const bool ok = (g[0] == 1 || g[0] == 3) && g[1] == 1 && g[2] == 1 && (g[3] == 1 || g[3] == 2) && g[4] == 1 && g[5] == 1;
        if (!ok) return 16;
      }
      return 0;
    }
    // Update uses the same text limits as creation, but its lengths sit eight bytes earlier. The
    // frame is judged only if its presence bit is set, since an update may carry none.
    case 9: {
      const std::uint32_t present = u32(4);
      if (const std::uint32_t e = label(u64(32), 11, 12)) return e;
      if ((present & 1) && negative(16)) return 11;
      if (u64(40) > 64) return 13;
      if (u64(48) > 256) return 14;
      if (u64(56) > 1024) return 15;
      return 0;
    }
    case 0: {
      // The command text comes as a stream request: total length at 8, length of this piece at 24,
      // its bytes from 64. Judging a piece by itself is enough, because a command longer than 128
      // is refused by its total and a shorter one fits in a single piece.
      EXPECT_EQ(u32(4), 9u);
      const std::uint64_t total = u64(8);
      const std::string_view piece(reinterpret_cast<const char*>(r) + 64, u32(24));
      EXPECT_EQ(length, 64 + piece.size());
      if (total > 128) return 6;
      return validateCommandSegment(piece) == PlatformError::Success ? 0 : 6;
    }
    // A family the rule does not know fails the test instead of being quietly admitted.
    default: ADD_FAILURE() << "family " << int(family); return 0;
  }
}

// Wraps the rule in the answer format: four words holding 1, the family repeated, the outcome and
// 0, with 16 returned as the number of bytes written.
std::size_t viewAdmissionHook(const void* request, std::size_t length, void* answer, std::size_t) {
  const auto* r = static_cast<const std::uint8_t*>(request);
  std::uint32_t outcome = viewAdmissionRule(r, length);
  // Labels and frames keep their own rule even when an outcome is forced, so a request with a good
  // label gets as far as the creation question, where the forced number then decides.
  if (gForcedOutcome != 0xFFFFFFFFu && r[2] != 10 && r[2] != 11) outcome = gForcedOutcome;
  const std::uint32_t words[4] = {1, r[2], outcome, 0};
  std::memcpy(answer, words, 16);
  return 16;
}

// Runs one list of calls twice, first with the built-in rules and then through the hook. Any
// difference in an error, its precedence or a stored value shows up as a difference in the text.
TEST_F(ViewCommandTest, AShellAdmissionHookAnsweringTheBuiltInRulesAdmitsAlike) {
  // Texts at the limits: l64 is the longest label that passes, and the others are one character
  // over theirs.
  const std::string l64(64, 'l'), l65(65, 'l'), t1025(1025, 't'), a257(257, 'a'), c129(129, 'c');
  // The calls build on each other: the second create of a is refused because the first succeeded,
  // and the updates and setFrame calls need a and w to exist. Reordering them changes the replies.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"create", R"({"label":"a","kind":"button","command":"app.go","role":"button","text":"Go"})"},
      {"create", "{\"label\":\"" + l64 + "\",\"kind\":\"label\"}"},
      {"create", "{\"label\":\"" + l65 + "\",\"kind\":\"label\"}"},
      {"create", R"({"kind":"button"})"},
      {"create", R"({"label":"b","kind":"button","frame":{"x":-1,"y":0,"width":1,"height":1}})"},
      {"create", R"({"label":"c","kind":"button","role":")" + l65 + R"("})"},
      {"create", R"({"label":"c","kind":"button","accessibilityLabel":")" + a257 + R"("})"},
      {"create", R"({"label":"c","kind":"button","text":")" + t1025 + R"("})"},
      {"create", R"({"label":"c","kind":"button","command":".."})"},
      {"create", R"({"label":"c","kind":"button","command":")" + c129 + R"("})"},
      {"create", R"({"label":"c","kind":"button","url":"https://docs.example/"})"},
      {"create", R"({"label":"c","kind":"gpu_surface","gpuColorSpace":"display_p3"})"},
      {"create", R"({"label":"g","kind":"gpu_surface"})"},
      {"create", R"({"label":"w","kind":"webview","url":"https://docs.example/","frame":{"x":0,"y":0,"width":0,"height":5}})"},
      {"create", R"({"label":"w","kind":"webview","url":"https://docs.example/","frame":{"x":0,"y":0,"width":9,"height":5}})"},
      {"create", R"({"label":"a","kind":"button"})"},
      {"update", R"({"label":"a","text":"Stop","command":"app.stop"})"},
      {"update", R"({"label":"a","command":"."})"},
      {"update", R"({"label":"a","role":")" + l65 + R"("})"},
      {"setFrame", R"({"label":"a","frame":{"x":-2,"y":0,"width":1,"height":1}})"},
      {"setFrame", R"({"label":"w","frame":{"x":1,"y":0,"width":0,"height":1}})"},
      {"setFrame", R"({"label":"w","frame":{"x":1,"y":0,"width":4,"height":1}})"},
      {"update", "{\"label\":\"" + l65 + "\"}"},
      {"list", "null"},
  };
  auto runAll = [&] {
    std::string out;
    for (const auto& [command, payload] : calls) out += view(command, payload) + "\n";
    return out;
  };
  // Taken before the first run and put back before the second. Replies carry ids drawn from these
  // counters, so without this the two texts would differ even if the rules agreed.
  const std::uint64_t serial = router_->shell->serial, ids = runtime_->viewIdCounter;
  const std::string builtIn = runAll();
  // Back to the two windows alone, then the same calls through the extension.
  // Each close outside a bridge request still asks for a frame, as a view change.
  const auto closeAsksForAFrame = [&](std::string_view label) {
    // Reset before the close, so that the request seen afterwards comes from this close and not
    // from something earlier.
    runtime_->pendingFrame = PendingFrame{0, 0};
    ASSERT_EQ(closeViewByLabel(*router_, 1, label), PlatformError::Success);
    EXPECT_EQ(runtime_->pendingFrame.pending, 1) << label;
    EXPECT_EQ(runtime_->pendingFrame.reason, 2) << label;
  };
  while (runtime_->viewCount > 0) ASSERT_NO_FATAL_FAILURE(closeAsksForAFrame(std::string(runtime_->views[0].labelText())));
  // w is a web view and so is not in the runtime's view table; the loop above cannot reach it.
  ASSERT_NO_FATAL_FAILURE(closeAsksForAFrame("w"));
  router_->shell->serial = serial;
  runtime_->viewIdCounter = ids;
  // Starts the record afresh, so that the families checked below were asked during the second run.
  gFamilies.clear();
  runtime_->hooks.shellAdmission = viewAdmissionHook;
  EXPECT_EQ(runAll(), builtIn);
  for (std::uint8_t family : {std::uint8_t{0}, std::uint8_t{8}, std::uint8_t{9}, std::uint8_t{10}, std::uint8_t{11}})
    EXPECT_NE(std::find(gFamilies.begin(), gFamilies.end(), family), gFamilies.end()) << int(family);
  // Equal texts would prove little if the list never reached these checks, so two of the less
  // obvious refusals are looked for by name.
  EXPECT_NE(builtIn.find("Command name is invalid"), std::string::npos) << builtIn;
  EXPECT_NE(builtIn.find("View text is too large"), std::string::npos) << builtIn;
  runtime_->hooks.shellAdmission = nullptr;
}

// Shows that the hook's answer is binding both ways, refusing a good view and admitting a bad one,
// and that an answer outside the protocol stops the process instead of being interpreted.
TEST_F(ViewCommandTest, TheHooksOutcomeRefusesAViewAndABrokenAnswerEndsTheProcess) {
  // In this style googletest runs the test again in a fresh process for each death check, instead
  // of continuing in a forked copy, which is more reliable when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  runtime_->hooks.shellAdmission = viewAdmissionHook;
  // The label a is fine in itself, so the message can only come from the forced number.
  gForcedOutcome = 12;
  EXPECT_EQ(create("a"), invalid("View label is too large"));
  EXPECT_EQ(runtime_->viewCount, 0u);
  gForcedOutcome = 0;
  EXPECT_TRUE(created("b", "button", R"(,"command":"..")"));  // the hook admits what the rules refuse
  // A number that stands for no outcome. The caret in the pattern requires the message to be the
  // first thing on the error stream.
  gForcedOutcome = 21;
  EXPECT_DEATH(create("c"), "^invalid compiled shell admission result\n");
  gForcedOutcome = 0xFFFFFFFFu;
  // Reports 15 bytes where a full answer takes 16, and names family 8 whatever was asked. Either
  // departs from what viewAdmissionHook returns.
  runtime_->hooks.shellAdmission = [](const void*, std::size_t, void* answer, std::size_t) -> std::size_t {
    const std::uint32_t words[4] = {1, 8, 0, 0};
    std::memcpy(answer, words, 16);
    return 15;
  };
  EXPECT_DEATH(create("d"), "^invalid compiled shell admission header\n");
  runtime_->hooks.shellAdmission = nullptr;
}

// Checks the splitting of a long text: pieces of 256 bytes, a state word carried from each answer
// into the next request, and the verdict taken from the last piece.
TEST(ShellAdmissionStream, ALongTextGoesInPiecesCarryingTheState) {
  // Static because a lambda that serves as a function pointer cannot capture. They are cleared
  // first, since statics keep their contents if the test is repeated in one process.
  static std::vector<std::string> pieces;
  static std::vector<std::uint8_t> states;
  pieces.clear();
  states.clear();
  auto hook = [](const void* request, std::size_t length, void* answer, std::size_t) -> std::size_t {
    const auto* r = static_cast<const std::uint8_t*>(request);
    pieces.emplace_back(reinterpret_cast<const char*>(r) + 64, length - 64);
    // Byte 29 brings back the state from the previous answer and byte 28 marks the last piece.
    states.push_back(r[29]);
    // Returns 5 on the last piece and 0 before it, with the number of pieces so far as the new
    // state, so the requests must arrive carrying 0, 1 and 2.
    const std::uint32_t words[4] = {1, 0, r[28] == 1 ? 5u : 0u, static_cast<std::uint32_t>(pieces.size())};
    std::memcpy(answer, words, 16);
    return 16;
  };
  const std::string text(600, 'x');
  EXPECT_EQ(streamAdmissionText(hook, 7, text), 5u);
  // 600 bytes split into 256, 256 and 88.
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 256u);
  EXPECT_EQ(pieces[2].size(), 88u);
  EXPECT_EQ(states, (std::vector<std::uint8_t>{0, 1, 2}));
  pieces.clear();
  // An empty text still causes one call, with an empty last piece; otherwise the extension could
  // not give a verdict on it.
  EXPECT_EQ(streamAdmissionText(hook, 7, ""), 5u);
  EXPECT_EQ(pieces, (std::vector<std::string>{""}));
}

TEST_F(ViewCommandTest, AReleasedWindowLosesItsNativeViews) {
  ASSERT_TRUE(created("a"));
  // The release is asked of the shell, not of a command. The views go because installViewCommands
  // registered their removal with the runtime.
  ASSERT_EQ(releaseShellWindow(*router_->shell, *runtime_, 1), PlatformError::Success);
  EXPECT_EQ(runtime_->viewCount, 0u);
}

// Calls the writers directly with a hand-filled snapshot, to reach values that are awkward to
// produce through a page: NaN, control characters, a tiny fraction and a buffer that is too small.
TEST(ViewJson, FormsOfValues) {
  ViewStateSnapshot v{};
  v.label = "quote\" back\\ tab\t \x01 é";
  v.kindName = "label";
  v.layer = -3;
  v.hasParent = true;
  v.parent = "P";
  v.frame = {std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.0000001f, 1};
  v.canvas.dirtyBoundsPresent = true;
  v.canvas.dirtyBounds = {1, 2, 3, 4};
  v.canvas.profileRisk = 3;
  v.cursor = 1;
  char buffer[8192];
  BridgeWriter out{buffer, sizeof buffer};
  ASSERT_EQ(writeViewJson(v, out), PlatformError::Success);
  const std::string json(out.text());
  EXPECT_TRUE(isSingleJsonValue(json)) << json;
  EXPECT_NE(json.find(R"("label":"quote\" back\\ tab\t \u0001 é")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("parent":"P")"), std::string::npos);
  // JSON has no NaN, so it is written as null. The small fraction is written out in decimals and
  // not with an exponent.
  EXPECT_NE(json.find(R"("x":null,"y":0.5,"width":0.0000001,"height":1,"layer":-3,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("canvasFrameDirtyBounds":{"x":1,"y":2,"width":3,"height":4},)"), std::string::npos);
  EXPECT_NE(json.find(R"("canvasFrameProfileRisk":"high")"), std::string::npos);
  EXPECT_NE(json.find(R"("cursor":"pointing_hand")"), std::string::npos);

  // Each writer starts again at the front of the same buffer. This is fine because json above is a
  // copy and each text is checked before the next writer overwrites it.
  BridgeWriter list{buffer, sizeof buffer};
  // A null pointer is allowed with a count of 0 and gives an empty array.
  ASSERT_EQ(writeViewListJson(nullptr, 0, list), PlatformError::Success);
  EXPECT_EQ(list.text(), "[]");
  const ViewStateSnapshot two[2] = {v, v};
  BridgeWriter both{buffer, sizeof buffer};
  ASSERT_EQ(writeViewListJson(two, 2, both), PlatformError::Success);
  EXPECT_NE(std::string(both.text()).find("true}, {"), 0u);
  EXPECT_NE(std::string(both.text()).find("},{\"id\""), std::string::npos);
  // A view does not fit in 100 bytes. The writer must report that, since cut-off JSON would be of
  // no use to the page.
  BridgeWriter small{buffer, 100};
  EXPECT_EQ(writeViewJson(v, small), PlatformError::WriteFailed);
}

// Calls the admission without the bridge, so values that JSON cannot carry, such as NaN, reach it.
// Each refusal has one thing wrong: the field broken before it is set right first.
TEST_F(ViewCommandTest, AdmissionTakesZeroSizesAndNaNButNoNegativeCoordinates) {
  ViewDescriptor d;
  d.windowId = 1;
  d.label = "z";
  d.kind = static_cast<std::uint8_t>(ViewKind::button);
  d.frame = {0, 0, 0, 0};
  EXPECT_EQ(admitViewCreate(*router_, d).error, PlatformError::Success);
  d.label = "n";
  d.frame = {std::nanf(""), 0, 10, 10};
  EXPECT_EQ(admitViewCreate(*router_, d).error, PlatformError::Success);
  d.label = "r";
  d.frame = {};
  // The reserved field must be zero; another value refuses the view even though the rest of the
  // descriptor is in order.
  d.reserved = 1;
  EXPECT_EQ(admitViewCreate(*router_, d).error, PlatformError::InvalidViewOptions);
  d.reserved = 0;
  // An unknown window is reported as such, before anything is attached to it.
  d.windowId = 9;
  EXPECT_EQ(admitViewCreate(*router_, d).error, PlatformError::WindowNotFound);
  d.windowId = 1;
  d.command = "..";
  EXPECT_EQ(admitViewCreate(*router_, d).error, PlatformError::InvalidCommand);
  // The view with the NaN frame is still described by valid JSON.
  EXPECT_TRUE(isSingleJsonValue(resultOf(view("list", "null"))));
}

}  // namespace
}  // namespace ui::bridge

// ---- the bridge descriptor hook ----

#include <charconv>

#include "ui/bridge/bridge_descriptor.h"

namespace ui::bridge {
namespace {

// A test extension answering every descriptor question by the built-in readers' rules, from the
// facts the request carries.
std::vector<std::uint8_t> gDescriptorKinds;
// Answers in 64 bytes: four words holding 1, the kind repeated, the status and the presence, then
// the values from offset 16. Byte 2 of the request is the kind of question. A status of 0 accepts.
std::size_t descriptorRuleHook(const void* request, std::size_t length, void* answer, std::size_t) {
  const auto* r = static_cast<const std::uint8_t*>(request);
  auto f64 = [&](std::size_t at) {
    double v;
    std::memcpy(&v, r + at, 8);
    return v;
  };
  const std::uint8_t kind = r[2];
  // Native and web views share the questions but not the error numbers, so most branches choose
  // their status by this flag.
  const bool web = r[3] == 1;
  gDescriptorKinds.push_back(kind);
  std::uint8_t out[64] = {};
  std::uint32_t status = 0, presence = 0;
  switch (kind) {
    case 2: {
      // A windowId that is absent means the caller's own window. One that is present must be
      // readable and equal to the caller: 2 sent from window 1 gives status 2 for a web view and 4
      // for a native one.
      std::uint64_t caller, value;
      std::memcpy(&caller, r + 16, 8);
      std::memcpy(&value, r + 24, 8);
      if (r[4] && !r[5]) status = web ? 1 : 3;
      else if (r[4] && value != caller) status = web ? 2 : 4;
      std::memcpy(out + 16, &caller, 8);
      break;
    }
    case 3: {
      // A native view may lack a frame unless the question demands one, as setFrame does. When a
      // frame is there, a web view needs a positive size while a native view may have size 0. The
      // conditions are negated as a whole, so NaN fails them too.
      const double x = f64(16), y = f64(24), w = f64(32), h = f64(40);
      const std::uint32_t bad = web ? 6 : 5;
      if (!web && !r[5]) {
        status = r[4] ? 5 : 0;
        break;
      }
      if (!r[6] || !r[7]) status = bad;
      else if (web ? !(w > 0 && h > 0 && x >= 0 && y >= 0) : !(x >= 0 && y >= 0 && w >= 0 && h >= 0)) status = bad;
      presence = 1;
      std::memcpy(out + 16, r + 16, 32);
      break;
    }
    case 4: {
      // An absent layer becomes 0 for a web view, since the answer starts out zeroed and is marked
      // present, while a native view is told that there is none. A given layer must be a whole
      // number in the 32-bit range: -3 passes, 2.5 and 2147483648 do not.
      const double v = f64(16);
      if (!r[4]) {
        presence = web ? 1 : 0;
        break;
      }
      if (!r[5] || !std::isfinite(v) || v != std::floor(v) || v < -2147483648.0 || v > 2147483647.0) {
        status = web ? 6 : 5;
        break;
      }
      presence = 1;
      std::memcpy(out + 16, &v, 8);
      break;
    }
    case 0: {
      // n is the full length of the text, but at most 64 bytes of it are sent. A longer text keeps
      // ordinal 0, which stands for an unknown name, so a cut-off text is never matched by its
      // beginning.
      std::uint64_t n;
      std::memcpy(&n, r + 8, 8);
      EXPECT_EQ(length, 96 + std::min<std::uint64_t>(n, 64));
      const std::string_view text(reinterpret_cast<const char*>(r) + 96, std::min<std::uint64_t>(n, 64));
      std::uint32_t ordinal = 0;
      if (n <= 64 && r[3] == 7) ordinal = static_cast<std::uint32_t>(parsePlatformFeature(text));
      if (n <= 64 && r[3] == 0)
        if (auto k = parseViewKind(text)) ordinal = *k + 1u;
      // The counter is unsigned and runs down from 3; after 0 it wraps to 255, which ends the
      // loop. The ordinals are one higher than the setting's value, because 0 is taken by
      // "unknown".
      if (n <= 64 && r[3] >= 2 && r[3] <= 6)
        for (std::uint8_t v = 3; v != 0xFF; --v)
          if (gpuSettingText(r[3] - 2u, v) == text) ordinal = v + 1u;
      if (n <= 64 && r[3] == 1) {
        const std::string_view styles[7] = {"standard", "hidden_inset", "hiddenInset", "hidden_inset_tall",
                                            "hiddenInsetTall", "chromeless"};
        // Pairs the six names with their ordinals, so both spellings of a style give the same
        // number. The loop below stops at six and must not reach the seventh, empty entry, which
        // an empty text would match.
        const std::uint32_t ordinals[6] = {1, 2, 2, 3, 3, 4};
        for (int k = 0; k < 6; ++k)
          if (text == styles[k]) ordinal = ordinals[k];
      }
      std::memcpy(out + 16, &ordinal, 4);
      break;
    }
    case 5: {
      // Collects the address over several calls, because the origin can only be read from the
      // whole of it. A piece at offset 0 starts a new one.
      static std::string url;
      std::uint64_t total, offset;
      std::memcpy(&total, r + 8, 8);
      std::memcpy(&offset, r + 16, 8);
      std::uint32_t piece;
      std::memcpy(&piece, r + 24, 4);
      EXPECT_EQ(length, 96u + piece);
      if (offset == 0) url.clear();
      url.append(reinterpret_cast<const char*>(r) + 96, piece);
      if (r[3] != 1) {
        status = 2;
        // Gives offset 0 the word 1 and offset 256 the word 2, always staying within 0 to 4.
        // ABrokenDescriptorAnswerEndsTheProcess uses 5 as a word that is refused.
        presence = (static_cast<std::uint32_t>(offset / 256) + 1) % 5;  // a continuation word
        break;
      }
      EXPECT_EQ(url.size(), total);
      auto origin = webUrlOrigin(url);
      if (!origin) {
        status = 6;
        break;
      }
      const std::uint32_t kindWord = *origin == "about://local" ? 1 : 0;
      // The answer gives the origin as a length into the address, not as text. The local origin is
      // told by the kind word alone and has length 0.
      const auto originLength = static_cast<std::uint32_t>(kindWord == 1 ? 0 : origin->size());
      std::memcpy(out + 16, &originLength, 4);
      std::memcpy(out + 20, &kindWord, 4);
      break;
    }
    case 1: {
      // Byte 3 picks one of the five setting ordinals; 0 means that its text was not recognised.
      std::uint32_t ordinals[5];
      std::memcpy(ordinals, r + 16, sizeof ordinals);
      status = ordinals[r[3]] == 0 ? 8 : 0;
      break;
    }
    default: ADD_FAILURE() << "kind " << int(kind);
  }
  // The header is filled in last, when status and presence are known, and does not touch the
  // values from offset 16 on.
  const std::uint32_t words[4] = {1, kind, status, presence};
  std::memcpy(out, words, 16);
  std::memcpy(answer, out, 64);
  return 64;
}

// The counterpart of the admission comparison for reading payloads: the same requests, decoded
// once by the built-in readers and once through the extension, must give the same replies.
TEST_F(ViewCommandTest, ADescriptorHookAnsweringTheBuiltInRulesReadsEveryPayloadAlike) {
  // Holds valid and invalid forms of each question, including two addresses long enough to be sent
  // in several pieces. Later calls use the views created by earlier ones, so the order is part of
  // the test.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"durezi-zad.webview.create", R"({"label":"a","url":"https://docs.example/","width":10,"height":5})"},
      {"durezi-zad.webview.create", R"({"label":"b","url":"https://docs.example/","frame":{"x":2,"width":10,"height":5},"width":0})"},
      {"durezi-zad.webview.create", R"({"label":"c","url":"https://docs.example/","width":0,"height":5})"},
      {"durezi-zad.webview.create", R"({"label":"c","url":"https://docs.example/","width":"10","height":5})"},
      {"durezi-zad.webview.create", R"({"label":"c","url":"https://docs.example/","width":10,"height":5,"x":-1})"},
      {"durezi-zad.webview.create", R"({"label":"c","url":"https://docs.example/","width":10,"height":5,"x":"3"})"},
      {"durezi-zad.webview.create", R"({"label":"d","url":"https://docs.example/","width":10,"height":5,"windowId":2})"},
      {"durezi-zad.webview.create", R"({"label":"d","url":"https://docs.example/","width":10,"height":5,"windowId":7.0})"},
      {"durezi-zad.webview.create", R"({"label":"d","url":"https://docs.example/","width":10,"height":5,"windowId":1})"},
      {"durezi-zad.webview.create", R"({"label":"e","url":"https://docs.example/","width":10,"height":5,"layer":2.5})"},
      {"durezi-zad.webview.create", R"({"label":"e","url":"https://docs.example/","width":10,"height":5,"layer":2147483648})"},
      {"durezi-zad.webview.create", R"({"label":"e","url":"https://docs.example/","width":10,"height":5,"layer":-3})"},
      {"durezi-zad.webview.create", R"({"label":"u1","url":"https://docs.example/)" + std::string(700, 'p') + R"(","width":1,"height":1})"},
      {"durezi-zad.webview.create", R"({"label":"u2","url":"https://evil.example/)" + std::string(300, 'p') + R"(","width":1,"height":1})"},
      {"durezi-zad.webview.create", R"({"label":"u3","url":"about:blank","width":1,"height":1})"},
      {"durezi-zad.webview.create", R"({"label":"u4","url":"docs.example/x","width":1,"height":1})"},
      {"durezi-zad.webview.create", R"({"label":"u5","url":"https://","width":1,"height":1})"},
      {"durezi-zad.webview.navigate", R"({"label":"a","url":"https://docs.example/next"})"},
      {"durezi-zad.webview.setLayer", R"({"label":"a","layer":"4"})"},
      {"durezi-zad.webview.setFrame", R"({"label":"a","frame":{"width":3,"height":3}})"},
      {"durezi-zad.view.create", R"({"label":"v","kind":"button","frame":{"x":1,"y":1,"width":0,"height":0}})"},
      {"durezi-zad.view.create", R"({"label":"w","kind":"button","frame":{"x":1,"width":4}})"},
      {"durezi-zad.view.create", R"({"label":"w","kind":"button","windowId":"1"})"},
      {"durezi-zad.view.create", R"({"label":"w","kind":"button","windowId":2})"},
      {"durezi-zad.view.create", R"({"label":"w","kind":"button","layer":7})"},
      {"durezi-zad.view.create", R"({"label":"x","kind":"webview","url":"https://docs.example/"})"},
      {"durezi-zad.view.create", R"({"label":"k1","kind":"ListItem"})"},
      {"durezi-zad.view.create", R"({"label":"k2","kind":"listItem"})"},
      {"durezi-zad.view.create", R"({"label":"k3","kind":"label","gpuBackend":"vulkan"})"},
      {"durezi-zad.view.create", R"({"label":"k4","kind":"gpuSurface","gpu_color_space":"srgb","gpuAlphaMode":"premultiplied"})"},
      {"durezi-zad.view.create", R"({"label":"k5","kind":"gpu_surface","gpuColorSpace":"display_p3"})"},
      {"durezi-zad.view.create", R"({"label":"k6","kind":"gpu_surface","gpuBackend":"none"})"},
      {"durezi-zad.view.create", R"({"label":"k7","kind":"label","gpuPixelFormat":"none"})"},
      {"durezi-zad.view.setFrame", R"({"label":"v"})"},
      {"durezi-zad.view.update", R"({"label":"v","layer":1.5})"},
      {"durezi-zad.view.update", R"({"label":"v","frame":{"x":5,"y":5,"width":5,"height":5},"layer":9})"},
      {"durezi-zad.view.list", "null"},
      {"durezi-zad.webview.list", "null"},
      {"durezi-zad.platform.supports", R"({"feature":"childWebviews"})"},
      {"durezi-zad.platform.supports", R"({"feature":"child_webviews"})"},
      {"durezi-zad.platform.supports", R"({"feature":"teleport"})"},
      {"durezi-zad.platform.supports", R"({"feature":"video_playback"})"},
      {"durezi-zad.window.create", R"({"label":"t1","titlebar":"hiddenInsetTall"})"},
      {"durezi-zad.window.create", R"({"label":"t2","titlebar":"HiddenInset"})"},
      {"durezi-zad.window.list", "null"},
  };
  auto runAll = [&] {
    std::string out;
    for (const auto& [command, payload] : calls) out += route(request("2", command, payload)) + "\n";
    return out;
  };
  const std::string builtIn = runAll();
  // The same calls on a fresh runtime and platform, through the extension.
  TearDown();
  // The fixture is torn down and built again, so ids, windows and tables begin as in the first
  // run. The hook is set after this, because it has to go on the new runtime.
  SetUp();
  runtime_->hooks.bridgeDescriptor = descriptorRuleHook;
  EXPECT_EQ(runAll(), builtIn);
  runtime_->hooks.bridgeDescriptor = nullptr;
  for (std::uint8_t kind :
       {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{3}, std::uint8_t{4}, std::uint8_t{5}})
    EXPECT_NE(std::find(gDescriptorKinds.begin(), gDescriptorKinds.end(), kind), gDescriptorKinds.end()) << int(kind);
  // Makes sure the list really drew these two messages, so that the comparison covers them.
  EXPECT_NE(builtIn.find("WebView windowId must match the calling window"), std::string::npos) << builtIn;
  EXPECT_NE(builtIn.find("Platform feature is"), std::string::npos) << builtIn;
}

// Each case takes a correct answer, changes one value in it and expects the process to stop with
// the message for exactly that value.
TEST_F(ViewCommandTest, ABrokenDescriptorAnswerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Static so that the hook below, a lambda without captures, can reach the change of the current
  // case.
  static std::function<void(std::uint8_t kind, std::uint8_t* out)> edit;
  runtime_->hooks.bridgeDescriptor = [](const void* request, std::size_t length, void* answer,
                                        std::size_t capacity) -> std::size_t {
    // The correct answer is written first and then altered, so everything apart from the edited
    // value is in order and the expected message can only come from the edit.
    const std::size_t n = descriptorRuleHook(request, length, answer, capacity);
    edit(static_cast<const std::uint8_t*>(request)[2], static_cast<std::uint8_t*>(answer));
    return n;
  };
  // Makes an edit that overwrites one 32-bit word of the answer. Offsets 0, 4, 8 and 12 are the
  // header's words, and values begin at 16.
  auto set32 = [](std::size_t at, std::uint32_t v) {
    return [at, v](std::uint8_t*, std::uint8_t* out) { std::memcpy(out + at, &v, 4); };
  };
  struct Case {
    const char* text;
    std::uint8_t kind;
    std::function<void(std::uint8_t*, std::uint8_t*)> change;
    const char* command;
    const char* payload;
  };
  const char* web = R"({"label":"a","url":"https://docs.example/","width":10,"height":5})";
  // The changed values are ones the question cannot have: a header of the wrong kind, window 5 for
  // caller 1, or an origin length of 22 in an address of 21 characters. The payload has to lead to
  // the question being altered, which is why command and payload vary.
  const Case cases[] = {
      {"invalid compiled bridge descriptor header", 2, set32(0, 2), "durezi-zad.webview.create", web},
      {"invalid compiled bridge descriptor header", 3, set32(4, 4), "durezi-zad.webview.create", web},
      {"invalid compiled bridge descriptor status", 2, set32(8, 7), "durezi-zad.webview.create", web},
      {"invalid compiled bridge window owner", 2, set32(16, 5), "durezi-zad.webview.create", web},
      {"invalid compiled bridge frame presence", 3, set32(12, 2), "durezi-zad.webview.create", web},
      {"missing compiled WebView frame", 3, set32(12, 0), "durezi-zad.webview.create", web},
      {"missing compiled WebView layer", 4, set32(12, 0), "durezi-zad.webview.create", web},
      {"invalid compiled bridge layer",
       4,
       [](std::uint8_t*, std::uint8_t* out) {
         // A layer must be a whole number, so one half cannot be used even though the answer is
         // marked as accepted.
         const double half = 0.5;
         std::memcpy(out + 16, &half, 8);
       },
       "durezi-zad.webview.create", web},
      {"invalid compiled bridge choice", 0, set32(8, 1), "durezi-zad.platform.supports", R"({"feature":"menus"})"},
      {"invalid compiled bridge enum ordinal", 0, set32(16, 28), "durezi-zad.platform.supports", R"({"feature":"menus"})"},
      {"invalid compiled bridge enum ordinal", 0, set32(16, 5), "durezi-zad.window.create", R"({"titlebar":"x"})"},
      {"invalid compiled bridge enum ordinal", 0, set32(16, 20), "durezi-zad.view.create", R"({"label":"a","kind":"button"})"},
      {"invalid compiled origin kind", 5, set32(20, 2), "durezi-zad.webview.create", web},
      {"invalid compiled origin borrowed extent", 5, set32(16, 22), "durezi-zad.webview.create", web},
      {"invalid compiled origin continuation", 5, set32(12, 5), "durezi-zad.webview.create", web},
      {"invalid compiled origin continuation", 5, set32(8, 2), "durezi-zad.webview.create", web},
      {"invalid compiled GPU descriptor", 1, set32(8, 6), "durezi-zad.view.create",
       R"({"label":"a","kind":"gpu_surface","gpuBackend":"metal"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Copied out of the case, so that the static edit holds its own values and no reference to the
    // loop's variable.
    const std::uint8_t kind = c.kind;
    const auto change = c.change;
    edit = [kind, change](std::uint8_t k, std::uint8_t* out) {
      // Answers to other kinds of question stay correct, so the request gets as far as the one
      // under test.
      if (k == kind) change(nullptr, out);
    };
    // The request runs in a child process, so the fixture here is not changed and the next case
    // starts from the same state.
    EXPECT_DEATH(route(request("2", c.command, c.payload)), std::string("^") + c.text + "\n");
  }
  runtime_->hooks.bridgeDescriptor = nullptr;
}

}  // namespace
}  // namespace ui::bridge
