/*
 * Checks the built-in icon set at three levels: the name table and its drawings as data, the
 * display list commands one icon emits, and the pixels of the whole set. The data tests walk the
 * set by index and feed each name back through the lookup, so both ways into the table must agree.
 * The pixel test draws all icons and the placeholder into a hand-built runtime state, renders it
 * to PNG bytes in memory and compares them with a stored golden. The tests share no mutable state,
 * so their order does not matter.
 */
#include "ui/paint/icons.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/source_tree.h"
#include "ui/frame/canvas_frame.h"
#include "ui/frame/frame_render.h"
#include "ui/runtime/byte_writer.h"
#include "ui/runtime/png_writer.h"

namespace ui::paint {
namespace {

// Masks the kind to its low four bits, so bits set above them do not disturb the comparison.
RenderCommandKind kindOf(const RenderCommand& c) { return static_cast<RenderCommandKind>(c.kind & 15); }

TEST(Icons, TheTableAnswersExactNamesOnly) {
  const char* names[] = {"alert", "check", "chevron-down", "info", "x", "x-circle", "git-pull-request"};
  for (const char* n : names) EXPECT_NE(lookupIcon(n), nullptr) << n;
  for (std::uint64_t i = 0; i < kIconCount; ++i) {
    // Compares addresses, not contents: the lookup must return the table's own drawing, and two
    // entries sharing a name could not both pass.
    EXPECT_EQ(lookupIcon(iconName(i)), &iconDrawing(i)) << iconName(i);
    if (i > 0) {
      // Strictly ascending byte order, which also rules out duplicate names. Entry 0 has no
      // predecessor to compare with.
      EXPECT_LT(iconName(i - 1), iconName(i));
    }
  }
  // Near misses: wrong case, a prefix, a longer word, an empty name and the "app:" prefix with and
  // without a known name behind it.
  for (const char* n : {"Check", "CHECK", "chec", "checks", "", "app:check", "app:"}) EXPECT_EQ(lookupIcon(n), nullptr) << n;
}

TEST(Icons, EveryPathIsStrokedInTheCurrentColourWithoutFill) {
  // A failed ASSERT inside the lambda leaves only the lambda, so the loop below still checks the
  // remaining icons.
  auto check = [](const VectorDrawing& d, const std::string& name) {
    EXPECT_FLOAT_EQ(d.viewBox.width, 24) << name;
    EXPECT_FLOAT_EQ(d.viewBox.height, 24) << name;
    ASSERT_GT(d.pathCount, 0u) << name;
    for (std::uint64_t i = 0; i < d.pathCount; ++i) {
      const VectorPath& p = d.paths[i];
      EXPECT_EQ(p.fillMode, kPaintNone) << name;
      EXPECT_EQ(p.strokeMode, kPaintCurrent) << name;
      EXPECT_FLOAT_EQ(p.strokeWidth, 2) << name;
      EXPECT_EQ(p.strokeFlag, 1) << name;
      // Has to hold before the elements are read, since the next lines index d.elements through
      // this range.
      ASSERT_LE(p.firstElement + p.elementCount, d.elementCount) << name;
      EXPECT_EQ(d.elements[p.firstElement].verb, 0) << name << " path " << i << " starts with a move";
      // Visits every point slot of an element, including slots its verb does not use and the
      // control points of curves, so unused slots must hold values from 0 to 24 too.
      for (std::uint64_t e = 0; e < p.elementCount; ++e)
        for (const RenderPoint& pt : d.elements[p.firstElement + e].points) {
          EXPECT_GE(pt.x, 0) << name;
          EXPECT_LE(pt.x, 24) << name;
          EXPECT_GE(pt.y, 0) << name;
          EXPECT_LE(pt.y, 24) << name;
        }
    }
  };
  for (std::uint64_t i = 0; i < kIconCount; ++i) check(iconDrawing(i), std::string(iconName(i)));
  check(placeholderIcon(), "placeholder");
  // "check" is a move to (5, 13) and lines to (10, 18) and (19, 7).
  const VectorDrawing& c = *lookupIcon("check");
  // Stops here on a different count, because elements 0 to 2 are indexed below.
  ASSERT_EQ(c.elementCount, 3u);
  EXPECT_FLOAT_EQ(c.elements[0].points[0].x, 5);
  EXPECT_FLOAT_EQ(c.elements[0].points[0].y, 13);
  EXPECT_EQ(c.elements[1].verb, 1);
  EXPECT_FLOAT_EQ(c.elements[1].points[0].x, 10);
  EXPECT_FLOAT_EQ(c.elements[2].points[0].y, 7);
  // The placeholder: a circle of radius 9 about (12, 12) in four cubic quarters, then the diagonal.
  const VectorDrawing& p = placeholderIcon();
  ASSERT_EQ(p.pathCount, 2u);
  EXPECT_FLOAT_EQ(p.elements[0].points[0].x, 21);
  for (int q = 1; q <= 4; ++q) EXPECT_EQ(p.elements[q].verb, 3);
  // Element 2 is the second quarter, and points[2] is its end: half way round from the start at x
  // = 21, so x = 3.
  EXPECT_FLOAT_EQ(p.elements[2].points[2].x, 12 - 9);
  const VectorPath& diagonal = p.paths[1];
  // The diagonal's ends lie on the circle at 45 degrees: 9 * 0.7071 = 6.36, giving 12 - 6.36 =
  // 5.64 and 12 + 6.36 = 18.36.
  EXPECT_FLOAT_EQ(p.elements[diagonal.firstElement].points[0].x, 5.64f);
  EXPECT_FLOAT_EQ(p.elements[diagonal.firstElement + 1].points[0].y, 18.36f);
}

// The expected list is a transform, one stroke per path and a closing transform, hence pathCount +
// 2. The first transform scales the 24-unit view box to the 16-unit frame, a factor of about
// 0.667.
TEST(Icons, DrawingAnIconEmitsTwoTransformsAndAStrokePerPath) {
  auto side = std::make_unique<DisplayListSideData>();
  std::vector<RenderCommand> commands(64);
  DisplayListBuffer list{commands.data(), 0, 64, side.get()};
  const VectorDrawing& d = *lookupIcon("x-circle");
  ASSERT_EQ(emitControlPrimitive(list, 5, 1, {0, 0, 16, 16}, {0, 0, 0, 1}, d), PlatformError::Success);
  ASSERT_EQ(list.count, d.pathCount + 2);
  EXPECT_FLOAT_EQ(commands[0].transform.a, 16.0f / 24);
  for (std::uint64_t i = 0; i < d.pathCount; ++i) {
    EXPECT_EQ(kindOf(commands[1 + i]), RenderCommandKind::StrokePath);
    // Element ids derive from drawing id 5: path 0 gets 5 * 16 + 1 + 0 + 1 = 82 and path 1 gets
    // 84.
    EXPECT_EQ(commands[1 + i].strokePath.elementId, 5u * 16 + 1 + 2 * i + 1);
  }
}

// The whole set and the placeholder on a grid, rendered by the software renderer.
constexpr std::uint64_t kWindow = 1;
constexpr int kColumns = 13, kCell = 32;

// Builds a state with one open window and one view, commits the sheet's display list to that
// view's canvas and returns the render as PNG bytes. It uses EXPECT throughout because ASSERT
// cannot be used in a function that returns a value. If the state cannot be allocated or the list
// does not commit, the string comes back empty and the caller has to check for that.
std::string renderIconSheet(float scale) {
  RuntimeState* state = allocateRuntimeState();
  EXPECT_NE(state, nullptr);
  if (state == nullptr) return {};
  state->windowCount = 1;
  state->windows[0].windowId = kWindow;
  state->windows[0].open = true;
  // Rounds up to whole rows: 51 icons and the placeholder give (52 + 12) / 13 = 4, so the sheet is
  // 416 x 128 units.
  const int rows = static_cast<int>((kIconCount + 1 + kColumns - 1) / kColumns);
  ViewRecord& v = state->views[0];
  v.id = ++state->viewIdCounter;
  v.windowId = kWindow;
  v.kind = 17;
  // Copies five characters without a terminator; labelLength carries the length. The measure and
  // render calls below pass the same label.
  std::memcpy(v.label, "icons", 5);
  v.labelLength = 5;
  v.frame = {0, 0, static_cast<float>(kColumns * kCell), static_cast<float>(rows * kCell)};
  state->viewCount = 1;

  auto side = std::make_unique<DisplayListSideData>();
  std::vector<RenderCommand> commands(kMaxRenderCommands);
  DisplayListBuffer list{commands.data(), 0, kMaxRenderCommands, side.get()};
  RenderCommand background{};
  background.kind = static_cast<std::uint8_t>(RenderCommandKind::FillRect);
  background.fillRect = {1, {0, 0, v.frame.width, v.frame.height}, solidPaint({1, 1, 1, 1})};
  EXPECT_EQ(appendCommand(list, background), PlatformError::Success);
  // Runs one step past the last icon to draw the placeholder. Index 51 lands in column 12, row 3,
  // at (388, 100), which is the last cell of the grid.
  for (std::uint64_t i = 0; i <= kIconCount; ++i) {
    const VectorDrawing& d = i < kIconCount ? iconDrawing(i) : placeholderIcon();
    // The column and row are worked out in integers before the cast, so each icon starts on a
    // whole cell; the 4 centres a 24-unit icon in its 32-unit cell.
    const float x = static_cast<float>(static_cast<int>(i) % kColumns * kCell + 4);
    const float y = static_cast<float>(static_cast<int>(i) / kColumns * kCell + 4);
    EXPECT_EQ(emitControlPrimitive(list, 100 + i, 1, {x, y, 24, 24}, {0.0392f, 0.0392f, 0.0392f, 1}, d),
              PlatformError::Success);
  }
  CanvasRenderState* canvas = frame::canvasRenderState(*state, 0, true);
  EXPECT_NE(canvas, nullptr);
  std::string png;
  if (canvas != nullptr && commitDisplayList(*canvas, list.commands, list.count) == PlatformError::Success) {
    const frame::FramePixelSize size = frame::measureFramePixels(*state, kWindow, "icons", {scale, true});
    EXPECT_EQ(size.error, PlatformError::Success);
    // Both buffers take their size from the measurement, so it has to come before the render.
    std::vector<std::uint8_t> pixels(size.bytes), scratch(size.bytes);
    const frame::RenderedFrame rendered = frame::renderFrameToPixels(*state, kWindow, "icons", {scale, true},
                                                                     pixels.data(), pixels.size(), scratch.data(),
                                                                     scratch.size());
    EXPECT_EQ(rendered.error, PlatformError::Success);
    char buffer[4096];
    // The sink captures nothing and reaches the string through the context pointer, so png must
    // outlive the writer.
    ByteWriter out{buffer, sizeof buffer, 0, &png, [](void* ctx, const char* b, std::size_t n) noexcept {
                     static_cast<std::string*>(ctx)->append(b, n);
                     return PlatformError::Success;
                   }};
    EXPECT_EQ(writePng(out, static_cast<std::uint32_t>(rendered.width), static_cast<std::uint32_t>(rendered.height),
                       pixels.data(), pixels.size()),
              PlatformError::Success);
    // Hands the sink whatever is still in the 4096-byte buffer; the end of the PNG could be lost
    // without it.
    EXPECT_EQ(out.flush(), PlatformError::Success);
  } else {
    ADD_FAILURE() << "the icon sheet did not commit";
  }
  // Reached on both branches, after the last use of the canvas; the PNG string does not depend on
  // the state.
  freeRuntimeState(state);
  return png;
}

TEST(Icons, TheIconSheetMatchesItsGolden) {
  const std::string first = renderIconSheet(1);
  const std::string second = renderIconSheet(1);
  // An empty render must fail here: a missing golden also reads as empty, and the two would
  // compare equal below.
  ASSERT_FALSE(first.empty());
  // Settles that the render is repeatable before the golden is rewritten or compared.
  ASSERT_EQ(first, second) << "two renders differ";
  const std::filesystem::path golden = testing_support::sourcePath("tests/fixtures/ui/paint/paint-icons.png");
  const char* update = std::getenv("ORVANE_UPDATE_GOLDENS");
  if (update != nullptr && std::string(update) == "1") {
    // The temporary stream closes at the end of this statement, so the read below sees the
    // complete new file.
    std::ofstream(golden, std::ios::binary) << first;
  }
  std::ifstream in(golden, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (expected != first) {
    // Into the folder the test runs in (its build folder), never beside the golden in the source tree.
    const std::filesystem::path actual = std::filesystem::current_path() / "paint-icons.actual.png";
    std::ofstream(actual, std::ios::binary) << first;
    FAIL() << "the icon sheet differs from " << golden << "; the render is in " << actual;
  }
}

}  // namespace
}  // namespace ui::paint
