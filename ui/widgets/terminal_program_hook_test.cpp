#include "ui/widgets/terminal_program_hook.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/paint/appearance_hooks.h"
#include "ui/paint/display_list_diff.h"
#include "ui/runtime/packet_fields.h"
#include "tests/support/ui_widgets/test_lists.h"
#include "ui/widgets/terminal_view.h"

namespace ui::widgets {
namespace {

namespace w = terminal_wire;
using testing::itemFor;
using testing::TestList;

// A two-row screen: "ab" with a red background under b, then a wide cell.
struct Screen {
  // The cells point into these strings, the rows into the cell arrays and the model into the rows.
  // A Screen must therefore stay where it was built while its model is in use; a copy would still
  // point into the first one.
  std::string a = "a", b = "b", wide = "\xE4\xB8\xAD";
  TerminalCell first[2]{}, second[1]{};
  TerminalRow rows[2]{};
  TerminalModel model{};
  Screen() {
    first[0] = {a.data(), 1, 'a', {1, 1, 1, 1}, {}, 0, 1, 0};
    first[1] = {b.data(), 1, 'b', {1, 1, 1, 1}, {1, 0, 0, 1}, 1, 0, 0};
    second[0] = {wide.data(), 3, 0x4E2D, {0, 1, 0, 1}, {}, 0, 0, 1};
    // The selection packs its end column above bit 16 and its start column below, so this is
    // columns 1 to 3. The end lies past the row's two cells, and the request is expected to carry
    // it unchanged.
    rows[0] = {first, 2, (3u << 16) | 1u, 1};
    rows[1] = {second, 1, 0, 0};
    model.rows = rows;
    model.rowCount = 2;
    model.background = {0, 0, 0, 1};
    model.foreground = {1, 1, 1, 1};
    model.cursorColor = {0, 1, 0, 1};
    model.selectionColor = {0.2f, 0.4f, 1, 1};
    model.cursorVisible = 1;
    model.cursorColumn = 1, model.cursorRow = 1, model.cursorStyle = 2;
    model.scrollOffset = 7, model.visibleLines = 2, model.totalLines = 30;
  }
};

// A program that answers three commands borrowing two path elements and the text "hi"; edit
// breaks the answer, metricsSize the metrics answer.
std::vector<std::uint8_t> gRequest;
// Runs last in program, on the finished answer. It may change the bytes, the returned size or
// both; an empty function leaves the answer whole.
std::function<void(std::uint8_t*, std::size_t&)> gEdit;
std::size_t gMetricsSize = 16;

// Also finds the path elements: with three commands, index 3 is the first byte after them, 32 + 3
// * 96 = 320.
std::uint8_t* command(std::uint8_t* r, std::size_t i) { return r + w::kResultHeader + w::kCommand * i; }

std::size_t program(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  auto* r = static_cast<std::uint8_t*>(answer);
  // Both questions arrive through the same function, and the kind byte tells them apart. The
  // values 1, 2, 3 are distinct so that a test can see the order in which they come back in the
  // program request.
  if (q[w::kKindAt] == 1) {
    put32(r, 1);
    putF(r + 4, 1), putF(r + 8, 2), putF(r + 12, 3);
    return gMetricsSize;
  }
  // Copied because the request is released once the call is over, while the test reads it
  // afterwards.
  gRequest.assign(q, q + length);
  // Zeroing first gives the reserved and tail bytes the zeros the layout asks for, and leaves the
  // first command's kind at 0, fill_rect, without writing it.
  std::memset(r, 0, std::min<std::size_t>(capacity, 4096));
  put32(r, 1);
  put32(r + w::kCommandsAt, 3);
  put32(r + w::kElementsAt, 2);
  put32(r + w::kTextAt, 2);
  put32(r + w::kRowsAt, 2);
  std::uint8_t* fill = command(r, 0);
  put64(fill + w::kCmdIdentityAt, 77);
  putF(fill + w::kCmdGeometryAt, 1), putF(fill + w::kCmdGeometryAt + 8, 50), putF(fill + w::kCmdGeometryAt + 12, 20);
  putF(fill + w::kCmdColorAt + 12, 1);
  std::uint8_t* path = command(r, 1);
  put32(path, 5);
  putF(path + w::kCmdWidthAt, 1.5f);
  put32(path + w::kCmdFirstElementAt, 0);
  put32(path + w::kCmdElementCountAt, 2);
  std::uint8_t* text = command(r, 2);
  put32(text, 3);
  putF(text + w::kCmdGeometryAt, 12), putF(text + w::kCmdGeometryAt + 4, 30);
  putF(text + w::kCmdWidthAt, 13);
  put32(text + w::kCmdTextLengthAt, 2);
  putF(text + w::kCmdLineHeightAt, 18);
  std::uint8_t* elements = command(r, 3);
  put32(elements, 0), putF(elements + 4, 5), putF(elements + 8, 6);
  // The second element starts 28 bytes on. Its verb is a quadratic, its first point's x is at +4
  // and its second point's x at +12, so the 9 must come back as points[1].x.
  put32(elements + 28, 2), putF(elements + 28 + 4, 7), putF(elements + 28 + 12, 9);
  std::memcpy(elements + 56, "hi", 2);
  // 32 + 288 + 56 + 2 = 378 bytes. The returned size has to agree with the counts in the header; a
  // case below adds one byte to break that.
  std::size_t size = w::kResultHeader + 3 * w::kCommand + 2 * w::kElement + 2;
  if (gEdit) gEdit(r, size);
  return size;
}

// The node borrows the model, which must outlive it. It sets no padding, so drawTerminalView falls
// back to 8 on each side and the content becomes 28, 38, 284, 184.
WidgetNode terminalNode(const TerminalModel& model) {
  WidgetNode n{};
  n.id = 3;
  n.kind = 62;
  n.layoutFrame = {20, 30, 300, 200};
  n.terminal = &model;
  n.border = 1;
  return n;
}

// Starts from the default settings, so apart from the hook the drawing sees what an unhooked
// terminal would.
PaintContext withProgram() {
  PaintContext c = kDefaultPaintContext;
  c.terminalProgramHook = paint::paintHookSlot(program);
  return c;
}

// --- A program answering by the built-in drawing (test code) ------------------------------------

// The paint settings the built-in drawing runs under inside the program (no program of its own).
PaintContext gBuiltinContext = kDefaultPaintContext;

// Owns the arrays that the decoded model points into. The cells' text is not copied and stays in
// the request, so the whole is usable just while the request is alive.
struct DecodedScreen {
  std::vector<std::vector<TerminalCell>> cells;
  std::vector<TerminalRow> rows;
  TerminalModel model{};
};

PaintColor colorIn(const std::uint8_t* at) { return {getF(at), getF(at + 4), getF(at + 8), getF(at + 12)}; }
RenderRect rectIn(const std::uint8_t* at) { return {getF(at), getF(at + 4), getF(at + 8), getF(at + 12)}; }

// Walks the rows with a moving pointer, because a cell's record is followed by its text and its
// size varies. The metrics and the two palette colours in the request are not read; the built-in
// drawing takes those from gBuiltinContext.
void decodeScreen(const std::uint8_t* q, DecodedScreen& d) {
  const std::uint32_t rows = get32(q + w::kRowCountAt);
  const std::uint8_t* at = q + w::kHeader;
  d.cells.resize(rows);
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint32_t count = get32(at);
    TerminalRow row{};
    row.hasSelection = static_cast<std::uint8_t>(get32(at + 4));
    // Packs the two request words back into the model's form: start 1 and end 3 become 0x30001.
    row.selection = (get32(at + 12) << 16) | get32(at + 8);
    at += w::kRowHeader;
    for (std::uint32_t c = 0; c < count; ++c) {
      TerminalCell cell{};
      cell.codepoint = get32(at);
      const std::uint32_t flags = get32(at + 4);
      cell.widthClass = static_cast<std::uint8_t>(flags & 3u);
      cell.flags = (flags & 4u) != 0 ? 1 : 0;
      cell.hasBackground = (flags & 8u) != 0 ? 1 : 0;
      cell.length = get32(at + 8);
      cell.foreground = colorIn(at + 16);
      cell.background = colorIn(at + 32);
      cell.text = reinterpret_cast<const char*>(at + w::kCellRecord);
      d.cells[r].push_back(cell);
      at += w::kCellRecord + cell.length;
    }
    d.rows.push_back(row);
  }
  // The row pointers are set in a second pass, after the vectors have stopped growing, since a
  // push_back may move the elements it already holds.
  for (std::uint32_t r = 0; r < rows; ++r) {
    d.rows[r].cells = d.cells[r].data();
    d.rows[r].cellCount = d.cells[r].size();
  }
  TerminalModel& m = d.model;
  m.rows = d.rows.data();
  m.rowCount = rows;
  m.background = colorIn(q + w::kColorsAt);
  m.foreground = colorIn(q + w::kColorsAt + 16);
  m.cursorColor = colorIn(q + w::kColorsAt + 32);
  m.selectionColor = colorIn(q + w::kColorsAt + 48);
  const std::uint32_t flags = get32(q + w::kFlagsAt);
  m.cursorEmphasis = (flags & w::kCursorEmphasis) != 0 ? 1 : 0;
  m.cursorVisible = (flags & w::kCursorVisible) != 0 ? 1 : 0;
  m.outlineVisible = (flags & w::kOutlineVisible) != 0 ? 1 : 0;
  m.cursorColumn = static_cast<std::uint16_t>(get32(q + w::kCursorAt));
  m.cursorRow = static_cast<std::uint16_t>(get32(q + w::kCursorAt + 4));
  m.cursorStyle = static_cast<std::uint8_t>(get32(q + w::kCursorAt + 8));
  m.outlineColumn = static_cast<std::uint16_t>(get32(q + w::kOutlineAt));
  m.outlineRow = static_cast<std::uint16_t>(get32(q + w::kOutlineAt + 4));
  m.scrollOffset = get32(q + w::kScrollAt);
  m.visibleLines = get32(q + w::kScrollAt + 4);
  m.totalLines = get32(q + w::kScrollAt + 8);
}

// Writes the fields that the command kinds share and leaves the rest alone. The caller passes a
// zeroed record, so the reserved word and the tail stay zero.
void putCommand(std::uint8_t* k, std::uint32_t kind, std::uint64_t id, RenderRect g, RenderColor color, float width) {
  put32(k, kind);
  put64(k + w::kCmdIdentityAt, id);
  putF(k + w::kCmdGeometryAt, g.x), putF(k + w::kCmdGeometryAt + 4, g.y);
  putF(k + w::kCmdGeometryAt + 8, g.width), putF(k + w::kCmdGeometryAt + 12, g.height);
  putF(k + w::kCmdColorAt, color.r), putF(k + w::kCmdColorAt + 4, color.g);
  putF(k + w::kCmdColorAt + 8, color.b), putF(k + w::kCmdColorAt + 12, color.a);
  putF(k + w::kCmdWidthAt, width);
}

// Answers as a real extension would, but gets its commands by running drawTerminal on a scratch
// list. gBuiltinContext must hold no program, or that call would come straight back here.
std::size_t builtinTerminalProgram(const void* question, std::size_t, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  auto* r = static_cast<std::uint8_t*>(answer);
  if (q[w::kKindAt] == 1) {
    // The metric values are left at zero, because the drawing below measures again for itself.
    std::memset(r, 0, w::kMetricsSize);
    put32(r, 1);
    return w::kMetricsSize;
  }
  DecodedScreen d;
  decodeScreen(q, d);
  const std::uint32_t flags = get32(q + w::kFlagsAt);
  TerminalDrawingContext dc{};
  dc.paint = &gBuiltinContext;
  std::memcpy(&dc.identity, q + w::kIdentityAt, 8);
  dc.commandBudget = get32(q + w::kListAt + 8);
  dc.content = rectIn(q + w::kContentAt);
  dc.frame = rectIn(q + w::kFrameAt);
  dc.fillFrame = (flags & w::kFillFrame) != 0 ? 1 : 0;
  dc.focused = (flags & w::kFocused) != 0 ? 1 : 0;
  // The scratch list gets the room the caller's list has left, capacity minus count, so it fills
  // up at the same number of commands.
  TestList scratch(get32(q + w::kListAt + 4) - get32(q + w::kListAt));
  const PlatformError drawn = drawTerminal(d.model, scratch.buffer, dc);
  std::memset(r, 0, std::min<std::size_t>(capacity, w::kResultHeader));
  std::vector<std::uint8_t> commands, elements, text;
  for (std::uint64_t i = 0; i < scratch.count(); ++i) {
    const RenderCommand& c = scratch[i];
    std::uint8_t k[w::kCommand] = {};
    switch (scratch.kind(i)) {
      case RenderCommandKind::FillRect:
        putCommand(k, 0, c.fillRect.elementId, c.fillRect.rect, c.fillRect.paint.color, 0);
        break;
      case RenderCommandKind::StrokeRect:
        putCommand(k, 1, c.strokeRect.elementId, c.strokeRect.rect, c.strokeRect.paint.color, c.strokeRect.strokeWidth);
        break;
      case RenderCommandKind::PushClip: putCommand(k, 2, c.clip.elementId, c.clip.rect, {}, 0); break;
      case RenderCommandKind::DrawText: {
        const TextSource& src = c.text.source;
        putCommand(k, 3, src.id, {src.originX, src.originY, 0, 0}, c.text.color, src.size);
        // Offsets count from the start of the answer's text section, not from the answer itself.
        // Taking the size before the insert gives the place where this run's bytes will begin.
        put32(k + w::kCmdTextOffsetAt, static_cast<std::uint32_t>(text.size()));
        put32(k + w::kCmdTextLengthAt, static_cast<std::uint32_t>(src.textLength));
        putF(k + w::kCmdLineHeightAt, src.layout.lineHeight);
        text.insert(text.end(), src.text, src.text + src.textLength);
        break;
      }
      case RenderCommandKind::DrawLine:
        putCommand(k, 4, c.line.elementId, {c.line.start.x, c.line.start.y, c.line.end.x, c.line.end.y},
                   c.line.paint.color, c.line.strokeWidth);
        break;
      case RenderCommandKind::StrokePath: {
        putCommand(k, 5, c.strokePath.elementId, {}, c.strokePath.paint.color, c.strokePath.strokeWidth);
        // The first element is an index, not a byte offset: with 84 bytes gathered so far the next
        // path starts at element 84 / 28 = 3.
        put32(k + w::kCmdFirstElementAt, static_cast<std::uint32_t>(elements.size() / w::kElement));
        put32(k + w::kCmdElementCountAt, static_cast<std::uint32_t>(c.strokePath.path.count));
        for (std::uint64_t e = 0; e < c.strokePath.path.count; ++e) {
          const PathElement& pe = c.strokePath.path.elements[e];
          std::uint8_t x[w::kElement] = {};
          put32(x, pe.verb);
          // A point is two floats, eight bytes, after the four-byte verb, so the points start at
          // 4, 12 and 20.
          for (int p = 0; p < 3; ++p) putF(x + 4 + 8 * p, pe.points[p].x), putF(x + 8 + 8 * p, pe.points[p].y);
          elements.insert(elements.end(), x, x + w::kElement);
        }
        break;
      }
      // A pop carries nothing but its kind; the identity stays zero.
      case RenderCommandKind::PopClip: put32(k, 6); break;
      default: ADD_FAILURE() << "a command the program cannot answer: " << int(scratch.kind(i)); break;
    }
    commands.insert(commands.end(), k, k + w::kCommand);
  }
  put32(r, 1);
  put32(r + w::kCommandsAt, static_cast<std::uint32_t>(scratch.count()));
  put32(r + w::kElementsAt, static_cast<std::uint32_t>(elements.size() / w::kElement));
  put32(r + w::kTextAt, static_cast<std::uint32_t>(text.size()));
  put32(r + w::kRowsAt, get32(q + w::kRowCountAt));
  // A full store is reported in the status, beside whatever commands were drawn before it filled
  // up.
  put32(r + w::kStatusAt, drawn == PlatformError::DisplayListFull            ? 1u
                          : drawn == PlatformError::ChartPathElementListFull ? 2u
                                                                             : 0u);
  std::uint8_t* at = r + w::kResultHeader;
  // The order is fixed by the layout: commands, elements, text. Empty parts are skipped since
  // data() of an empty vector may be null, which memcpy must not be given.
  for (const auto* part : {&commands, &elements, &text}) {
    if (!part->empty()) std::memcpy(at, part->data(), part->size());
    at += part->size();
  }
  return static_cast<std::size_t>(at - r);
}

// The six passes cover each cursor shape with and without focus. The outline is switched on for
// style 1 and the emphasis for style 2, so the filled cursor appears just for style 2 with focus.
TEST(TerminalProgram, ABuiltInRuleProgramDrawsTheSameTerminal) {
  Screen screen;
  for (const bool focused : {false, true})
    for (const std::uint8_t style : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}}) {
      SCOPED_TRACE(::testing::Message() << "focused " << focused << " cursor style " << int(style));
      screen.model.cursorStyle = style;
      screen.model.outlineVisible = style == 1 ? 1 : 0;
      screen.model.cursorEmphasis = style == 2 ? 1 : 0;
      TerminalDrawingContext dc{};
      dc.identity = 3;
      dc.commandBudget = 512;
      dc.content = {28, 38, 284, 184};
      dc.frame = {20, 30, 300, 200};
      dc.focused = focused ? 1 : 0;
      PaintContext plain = kDefaultPaintContext;
      // Both sides must draw under equal settings, because the metrics and palette the program
      // uses come from here and not from the request.
      gBuiltinContext = plain;
      PaintContext hooked = plain;
      hooked.terminalProgramHook = paint::paintHookSlot(builtinTerminalProgram);
      TestList a, b;
      dc.paint = &plain;
      ASSERT_EQ(drawTerminal(screen.model, a.buffer, dc), PlatformError::Success);
      dc.paint = &hooked;
      ASSERT_EQ(drawTerminal(screen.model, b.buffer, dc), PlatformError::Success);
      // Guards against two nearly empty lists passing as equal.
      ASSERT_GT(a.count(), 3u);
      ASSERT_EQ(a.count(), b.count());
      for (std::uint64_t i = 0; i < a.count(); ++i) {
        EXPECT_TRUE(paint::commandsEqual(a[i], b[i])) << i << " kind " << int(a.kind(i));
        // The two lists keep their text in separate stores, so the bytes are compared and not the
        // pointers.
        if (a.kind(i) == RenderCommandKind::DrawText) {
          EXPECT_EQ(std::string(a[i].text.source.text, a[i].text.source.textLength),
                    std::string(b[i].text.source.text, b[i].text.source.textLength));
        }
      }
    }
}

TEST(TerminalProgram, TheProgramsCommandsPathAndTextComeBeforeTheBorder) {
  gEdit = nullptr;
  gMetricsSize = 16;
  Screen s;
  TestList list;
  ASSERT_EQ(drawTerminalView(list.buffer, itemFor(terminalNode(s.model)), withProgram(), true), PlatformError::Success);
  // Three commands from the program and the border that drawTerminalView appends after them.
  ASSERT_EQ(list.count(), 4u);
  EXPECT_EQ(list.kind(0), RenderCommandKind::FillRect);
  EXPECT_EQ(list[0].fillRect.elementId, 77u);
  EXPECT_FLOAT_EQ(list[0].fillRect.rect.width, 50);
  EXPECT_EQ(list.kind(1), RenderCommandKind::StrokePath);
  ASSERT_EQ(list[1].strokePath.path.count, 2u);
  // The elements must have been copied into the list's own store, at its start because the list
  // was empty; the answer they came from is gone by now.
  EXPECT_EQ(list[1].strokePath.path.elements, list.side->pathElements);
  EXPECT_EQ(list[1].strokePath.path.elements[1].verb, static_cast<std::uint8_t>(PathVerb::QuadTo));
  EXPECT_FLOAT_EQ(list[1].strokePath.path.elements[1].points[1].x, 9);
  EXPECT_EQ(list[1].strokePath.roundCap, 0);
  EXPECT_EQ(list.kind(2), RenderCommandKind::DrawText);
  EXPECT_EQ(std::string(list[2].text.source.text, list[2].text.source.textLength), "hi");
  EXPECT_EQ(list[2].text.source.face, kDefaultPaintContext.textStyles[1]);
  EXPECT_FLOAT_EQ(list[2].text.source.layout.lineHeight, 18);
  EXPECT_EQ(list[2].text.source.hasLayout, 1);
  EXPECT_EQ(list.side->textByteCount, 2u);
  EXPECT_EQ(list.kind(3), RenderCommandKind::StrokeRect) << "the recipe's border comes last";

  // The request: header, the metrics in their order, and the cells.
  const std::uint8_t* q = gRequest.data();
  // 272 + 2 * 16 + 3 * 48 + 5 bytes of text = 453.
  ASSERT_EQ(gRequest.size(), w::kHeader + 2 * w::kRowHeader + 3 * w::kCellRecord + 1 + 1 + 3);
  // The operation is stored low byte first: 334 is 0x14E, so the bytes are 0x4E and 0x01.
  EXPECT_EQ(q[0] | (q[1] << 8), 334);
  EXPECT_EQ(q[2], 0);
  // Focus comes from the last argument of drawTerminalView, the visible cursor from the model, and
  // the frame fill is set by drawTerminalView itself.
  EXPECT_EQ(get32(q + w::kFlagsAt), w::kFocused | w::kCursorVisible | w::kFillFrame);
  EXPECT_EQ(get32(q + w::kRowCountAt), 2u);
  EXPECT_EQ(get32(q + w::kListAt + 4), 2048u);  // command capacity
  EXPECT_EQ(get32(q + w::kListAt + 16), 32768u);  // text capacity
  EXPECT_EQ(get32(q + w::kListAt + 24), static_cast<std::uint32_t>(kTerminalTextReserve));
  std::uint64_t id;
  std::memcpy(&id, q + w::kIdentityAt, 8);
  EXPECT_EQ(id, 3u);
  EXPECT_FLOAT_EQ(getF(q + w::kContentAt), 28);
  EXPECT_FLOAT_EQ(getF(q + w::kFrameAt + 8), 300);
  // The program answered 1, 2, 3 and the request carries them as third, first, second.
  EXPECT_FLOAT_EQ(getF(q + w::kMetricsAt), 3);
  EXPECT_FLOAT_EQ(getF(q + w::kMetricsAt + 4), 1);
  EXPECT_FLOAT_EQ(getF(q + w::kMetricsAt + 8), 2);
  EXPECT_FLOAT_EQ(getF(q + w::kColorsAt + 16 * 2 + 4), 1);  // cursor green
  EXPECT_EQ(get32(q + w::kCursorAt + 8), 2u);
  EXPECT_EQ(get32(q + w::kScrollAt + 8), 30u);
  const std::uint8_t* row = q + w::kHeader;
  EXPECT_EQ(get32(row), 2u);
  EXPECT_EQ(get32(row + 4), 1u);
  EXPECT_EQ(get32(row + 8), 1u);
  EXPECT_EQ(get32(row + 12), 3u);
  const std::uint8_t* cell = row + w::kRowHeader;
  EXPECT_EQ(get32(cell), static_cast<std::uint32_t>('a'));
  EXPECT_EQ(get32(cell + 4), 4u);  // underline
  EXPECT_EQ(get32(cell + 8), 1u);
  EXPECT_EQ(cell[w::kCellRecord], 'a');
  // Cells are packed without padding: the second starts 48 + 1 bytes after the first and so is not
  // at a multiple of four.
  const std::uint8_t* second = cell + w::kCellRecord + 1;
  EXPECT_EQ(get32(second + 4), 8u);  // a background
  EXPECT_FLOAT_EQ(getF(second + 32), 1);
  // Steps over the second cell, its one byte of text and the next row's header.
  const std::uint8_t* wide = second + w::kCellRecord + 1 + w::kRowHeader;
  EXPECT_EQ(get32(wide), 0x4E2Du);
  EXPECT_EQ(get32(wide + 4), 1u);  // wide
  EXPECT_EQ(std::memcmp(wide + w::kCellRecord, "\xE4\xB8\xAD", 3), 0);
}

TEST(TerminalProgram, AFullStoreStatusIsReported) {
  gMetricsSize = 16;
  Screen s;
  for (const auto& [status, want] : {std::pair{1u, PlatformError::DisplayListFull},
                                     std::pair{2u, PlatformError::ChartPathElementListFull}}) {
    // The init capture gives the lambda its own copy of the structured binding, so the stored
    // function does not depend on the loop variable.
    gEdit = [status = status](std::uint8_t* r, std::size_t&) { put32(r + w::kStatusAt, status); };
    TestList list;
    EXPECT_EQ(drawTerminalView(list.buffer, itemFor(terminalNode(s.model)), withProgram(), false), want);
    // The error makes drawTerminalView return before the border, so the count is three and not
    // four.
    EXPECT_EQ(list.count(), 3u) << "the program's commands stay";
  }
  gEdit = nullptr;
}

TEST(TerminalProgramDeathTest, BrokenAnswersEndTheProcessWithTheirText) {
  // In this style the child process runs the test again from its start up to the death statement,
  // so the globals set in the loop hold the right case there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* text;
    std::size_t metrics;
    std::function<void(std::uint8_t*, std::size_t&)> edit;
  };
  // Each edit breaks one rule of an otherwise good answer. Text offset 1 with length 2 ends at 3,
  // past the two bytes present; three elements are claimed where two exist; kind 7 and verb 3 lie
  // just past the last known ones; byte 95 of a command and byte 31 of the header must be zero;
  // three rows are answered where two were asked; and 31 bytes cannot hold the 32-byte header.
  const Case cases[] = {
      {"^invalid compiled terminal metrics\n", 15, nullptr},
      {"^invalid terminal borrowed range\n", 16,
       [](std::uint8_t* r, std::size_t&) { put32(command(r, 2) + w::kCmdTextOffsetAt, 1); }},
      {"^invalid terminal borrowed range\n", 16,
       [](std::uint8_t* r, std::size_t&) { put32(command(r, 1) + w::kCmdElementCountAt, 3); }},
      {"^invalid terminal drawing capability\n", 16, [](std::uint8_t* r, std::size_t&) { put32(command(r, 0), 7); }},
      {"^invalid terminal drawing capability\n", 16,
       [](std::uint8_t* r, std::size_t&) { command(r, 0)[w::kCommand - 1] = 1; }},
      {"^invalid terminal path capability\n", 16, [](std::uint8_t* r, std::size_t&) { put32(command(r, 3), 3); }},
      {"^invalid compiled terminal storage result\n", 16, [](std::uint8_t*, std::size_t& n) { n += 1; }},
      {"^invalid compiled terminal storage result\n", 16,
       [](std::uint8_t* r, std::size_t&) { put32(r + w::kRowsAt, 3); }},
      {"^invalid compiled terminal storage result\n", 16, [](std::uint8_t* r, std::size_t&) { r[31] = 1; }},
      {"^invalid compiled terminal result length\n", 16, [](std::uint8_t*, std::size_t& n) { n = 31; }},
  };
  Screen s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gMetricsSize = c.metrics;
    gEdit = c.edit;
    EXPECT_DEATH(
        {
          TestList list;
          (void)drawTerminalView(list.buffer, itemFor(terminalNode(s.model)), withProgram(), false);
        },
        c.text);
  }
  // Put back because the other tests in this process read the same globals.
  gEdit = nullptr;
  gMetricsSize = 16;
}

}  // namespace
}  // namespace ui::widgets
