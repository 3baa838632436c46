/*
 * Draws a terminal by sending its model to a compiled hook as packed bytes and rebuilding
 * display-list commands from the answer. The hook is called twice: first for font metrics, then
 * with a request that holds those metrics, the cells, the colours and how full the list is. The
 * second answer is a header followed by commands, path elements and text, and its counts are
 * checked against the free room before use. Elements and text are then appended to the list's side
 * stores, and the commands that follow point into them. A malformed answer goes to
 * requireCompiled, while a full list or path store is returned as a PlatformError.
 */
#include "ui/widgets/terminal_program_hook.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ui/text/text_measure.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/control_primitives.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/widgets/terminal_view.h"

namespace ui::widgets {

namespace {

namespace w = terminal_wire;

// The length is passed as a literal 16 where this is measured, so the two must change together.
constexpr char kSixteenM[] = "MMMMMMMMMMMMMMMM";

// For counts the hook must receive exactly. A plain cast would turn 2^32 + 5 into 5, and the
// request would then describe fewer items than it carries.
std::uint32_t narrow(std::uint64_t v) noexcept {
  requireCompiled(v <= std::numeric_limits<std::uint32_t>::max(), "terminal program exceeds addressable storage");
  return static_cast<std::uint32_t>(v);
}
// For budgets and reserves, where a value too large for the field can be sent as the largest one:
// 2^32 + 5 becomes 4294967295.
std::uint32_t saturate(std::uint64_t v) noexcept {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Four floats in 16 bytes, in the order colorAt reads them back.
void putColor(std::uint8_t* at, const PaintColor& c) noexcept {
  putF(at, c.r), putF(at + 4, c.g), putF(at + 8, c.b), putF(at + 12, c.a);
}
void putRect(std::uint8_t* at, RenderRect r) noexcept {
  putF(at, r.x), putF(at + 4, r.y), putF(at + 8, r.width), putF(at + 12, r.height);
}

// Returns false on overflow. The total then holds the wrapped sum and must not be used.
bool add(std::size_t& total, std::uint64_t more) noexcept { return !__builtin_add_overflow(total, more, &total); }

// Must count exactly the bytes writeRequest produces, since that function writes without a bounds
// check. A row with two cells of 1 and 3 text bytes adds kRowHeader + 2 * kCellRecord + 4.
std::size_t requestSize(const TerminalModel& m) noexcept {
  std::size_t size = w::kHeader;
  bool ok = true;
  for (std::uint64_t r = 0; r < m.rowCount; ++r) {
    const TerminalRow& row = m.rows[r];
    ok = ok && add(size, w::kRowHeader);
    for (std::uint64_t c = 0; c < row.cellCount; ++c) ok = ok && add(size, w::kCellRecord) && add(size, row.cells[c].length);
  }
  requireCompiled(ok, "terminal program size overflow");
  return size;
}

// What the list holds already, as the request tells it.
struct ListUse {
  // Sums over the commands, so a path used by two commands counts twice. The side store's own
  // counters, sent separately, tell how much of the store is taken.
  std::uint64_t textInCommands = 0, pathsInCommands = 0;
};
ListUse listUse(const paint::DisplayListBuffer& list) noexcept {
  ListUse u;
  for (std::uint64_t i = 0; i < list.count; ++i) {
    const RenderCommand& c = list.commands[i];
    // Only the low four bits of kind choose the case, so higher bits do not affect the count.
    switch (static_cast<RenderCommandKind>(c.kind & 15u)) {
      case RenderCommandKind::DrawText: u.textInCommands += c.text.source.textLength; break;
      case RenderCommandKind::FillPath: u.pathsInCommands += c.fillPath.path.count; break;
      case RenderCommandKind::StrokePath: u.pathsInCommands += c.strokePath.path.count; break;
      default: break;
    }
  }
  return u;
}

// Fills q, which must hold requestSize(m) bytes, with the fixed header and then the rows. The
// fields of a hidden cursor or outline, of an unfilled frame and of a missing cell background are
// not written. The flag bits tell whether they hold values.
void writeRequest(std::uint8_t* q, const TerminalModel& m, const paint::DisplayListBuffer& list,
                  const TerminalDrawingContext& dc, const std::uint8_t* metrics) noexcept {
  put16(q, w::kOperation);
  q[w::kKindAt] = 0;
  q[w::kSignedZeroAt] = paint::numericBehaviour().signedZeros;
  std::uint32_t flags = 0;
  if (m.cursorEmphasis != 0) flags |= w::kCursorEmphasis;
  if (dc.focused != 0) flags |= w::kFocused;
  if (m.cursorVisible != 0) flags |= w::kCursorVisible;
  if (m.outlineVisible != 0) flags |= w::kOutlineVisible;
  if (dc.fillFrame != 0) flags |= w::kFillFrame;
  put32(q + w::kFlagsAt, flags);
  put32(q + w::kRowCountAt, narrow(m.rowCount));
  const ListUse use = listUse(list);
  const DisplayListSideData& side = *list.side;
  // The order is part of the request layout: three values for commands, four for text, four for
  // path elements, then the glyph budget. In the text and path groups they are the used count, the
  // limit, the amount in commands and the reserve.
  const std::uint32_t values[12] = {narrow(list.count),
                                    narrow(list.capacity),
                                    saturate(dc.commandBudget),
                                    narrow(side.textByteCount),
                                    narrow(kMaxRenderTextBytes),
                                    narrow(use.textInCommands),
                                    saturate(dc.textReserve),
                                    narrow(side.pathElementCount),
                                    narrow(kMaxRenderPathElements),
                                    narrow(use.pathsInCommands),
                                    saturate(dc.pathReserve),
                                    saturate(dc.glyphBudget)};
  for (int i = 0; i < 12; ++i) put32(q + w::kListAt + 4 * i, values[i]);
  put64(q + w::kIdentityAt, dc.identity);
  putRect(q + w::kContentAt, dc.content);
  if (dc.fillFrame != 0) putRect(q + w::kFrameAt, dc.frame);
  // The order changes on the way: metrics answered as (a, b, c) are sent as (c, a, b).
  putF(q + w::kMetricsAt, getF(metrics + w::kMetricsValuesAt + 8));
  putF(q + w::kMetricsAt + 4, getF(metrics + w::kMetricsValuesAt));
  putF(q + w::kMetricsAt + 8, getF(metrics + w::kMetricsValuesAt + 4));
  const PaintContext& c = *dc.paint;
  const PaintColor colors[6] = {m.background, m.foreground, m.cursorColor, m.selectionColor, c.palette.entries[24],
                                c.palette.entries[5]};
  for (int i = 0; i < 6; ++i) putColor(q + w::kColorsAt + 16 * i, colors[i]);
  if (m.cursorVisible != 0) {
    put32(q + w::kCursorAt, m.cursorColumn);
    put32(q + w::kCursorAt + 4, m.cursorRow);
    // Only the low two bits are sent, so a style of 5 arrives as 1.
    put32(q + w::kCursorAt + 8, m.cursorStyle & 3u);
  }
  if (m.outlineVisible != 0) {
    put32(q + w::kOutlineAt, m.outlineColumn);
    put32(q + w::kOutlineAt + 4, m.outlineRow);
  }
  put32(q + w::kScrollAt, m.scrollOffset);
  put32(q + w::kScrollAt + 4, m.visibleLines);
  put32(q + w::kScrollAt + 8, m.totalLines);
  std::uint8_t* at = q + w::kHeader;
  for (std::uint64_t r = 0; r < m.rowCount; ++r) {
    const TerminalRow& row = m.rows[r];
    put32(at, narrow(row.cellCount));
    put32(at + 4, row.hasSelection != 0 ? 1 : 0);
    // selection packs two 16-bit numbers, the low half sent first: 0x00050002 is sent as 2 and
    // then 5. They are written for each row, and the word before them tells whether the row has a
    // selection.
    put32(at + 8, row.selection & 0xFFFFu);
    put32(at + 12, row.selection >> 16);
    at += w::kRowHeader;
    for (std::uint64_t k = 0; k < row.cellCount; ++k) {
      const TerminalCell& cell = row.cells[k];
      // 21 bits are enough for the highest Unicode code point, 0x10FFFF. Higher bits are dropped.
      put32(at, cell.codepoint & 0x1FFFFFu);
      // Bits 0 and 1 hold the width class, bit 2 the lowest cell flag, bit 3 the presence of a
      // background. Width class 2 with both set gives 2 + 4 + 8 = 14.
      put32(at + 4, (cell.widthClass & 3u) | ((cell.flags & 1u) != 0 ? 4u : 0u) | (cell.hasBackground != 0 ? 8u : 0u));
      put32(at + 8, narrow(cell.length));
      putColor(at + 16, cell.foreground);
      if (cell.hasBackground != 0) putColor(at + 32, cell.background);
      at += w::kCellRecord;
      // The text follows its record without padding, so records have no fixed spacing and a reader
      // must step by each length. The test keeps a null text pointer of an empty cell away from
      // memcpy.
      if (cell.length != 0) std::memcpy(at, cell.text, cell.length);
      at += cell.length;
    }
  }
}

// Room left in the list and its two side stores before the drawing call. It sizes the answer
// buffer and limits the counts checkResult accepts.
struct Free {
  std::uint64_t commands, elements, text;
};

// Keeps each count within the free room, so the later appends fit. The answer's size must equal
// the header plus the three sections exactly, so pointers derived from the counts stay inside it.
// The status limit of 2 matches the cases at the end of drawTerminalThroughHook.
std::string_view checkResult(CompiledAnswerView a, Free free, std::uint64_t rows) noexcept {
  const std::uint64_t commands = a.u32(w::kCommandsAt), elements = a.u32(w::kElementsAt), text = a.u32(w::kTextAt);
  const bool ok = a.u32(0) == 1 && commands <= free.commands && elements <= free.elements && text <= free.text &&
                  a.u32(w::kRowsAt) <= rows && a.u32(w::kStatusAt) <= 2 && a.zero(24, w::kResultHeader) &&
                  a.size == w::kResultHeader + w::kCommand * commands + w::kElement * elements + text;
  return ok ? "" : "invalid compiled terminal storage result";
}

RenderColor colorAt(const std::uint8_t* at) noexcept { return {getF(at), getF(at + 4), getF(at + 8), getF(at + 12)}; }

}  // namespace

// Runs both hook calls and appends the result. Nothing is undone on a later failure: elements and
// text already added to the side stores stay there.
PlatformError drawTerminalThroughHook(ExtensionHook hook, const TerminalModel& model, paint::DisplayListBuffer& list,
                                      const TerminalDrawingContext& dc) noexcept {
  const std::size_t size = requestSize(model);
  // Called for its check alone, so that an oversized row count is caught before any storage is
  // requested or the hook is called.
  narrow(model.rowCount);
  paint::PagePacket request(size);
  requireCompiled(request.bytes() != nullptr, "terminal request storage exhausted");
  const PaintContext& c = *dc.paint;
  // Metrics first.
  std::uint8_t metricsRequest[w::kMetricsSize] = {};
  put16(metricsRequest, w::kOperation);
  // Kind 1 asks for metrics, while writeRequest sends kind 0 for the drawing.
  metricsRequest[w::kKindAt] = 1;
  metricsRequest[w::kSignedZeroAt] = paint::numericBehaviour().signedZeros;
  putF(metricsRequest + w::kFontSizeAt, c.controlFontSize);
  // Uses the same text style as the DrawText commands below. If the two differed, the metrics
  // would describe another face than the one drawn.
  putF(metricsRequest + w::kSixteenMAt,
       frame::hostMeasureTextWidth(c.textMeasurer, c.textStyles[1], kSixteenM, 16, c.controlFontSize));
  std::uint8_t metrics[w::kMetricsSize];
  callCompiledHook(hook, metricsRequest, sizeof metricsRequest, metrics, exactAnswer("invalid compiled terminal metrics"),
                   [](CompiledAnswerView a) -> std::string_view {
                     return a.u32(0) == 1 ? "" : "invalid compiled terminal metrics";
                   });
  // Has to wait for the metrics call, because it copies three of the answered values into the
  // request.
  writeRequest(request.bytes(), model, list, dc, metrics);
  DisplayListSideData& side = *list.side;
  // A count at or above its limit gives 0 here instead of wrapping to a huge number. With capacity
  // 100 and count 96, 4 commands are free.
  const Free free{list.capacity > list.count ? list.capacity - list.count : 0,
                  kMaxRenderPathElements - std::min(side.pathElementCount, kMaxRenderPathElements),
                  kMaxRenderTextBytes - std::min(side.textByteCount, kMaxRenderTextBytes)};
  // The largest answer checkResult can accept, with all free room used up.
  const std::size_t capacity = w::kCommand * free.commands + w::kElement * free.elements + free.text + w::kResultHeader;
  paint::PagePacket result(capacity);
  requireCompiled(result.bytes() != nullptr, "terminal result storage exhausted");
  const std::uint64_t rows = model.rowCount;
  callCompiledHook(hook, request.bytes(), size, {result.bytes(), capacity},
                   {w::kResultHeader, capacity, "invalid compiled terminal result length"},
                   [free, rows](CompiledAnswerView a) { return checkResult(a, free, rows); });
  const std::uint8_t* r = result.bytes();
  const std::uint64_t commands = get32(r + w::kCommandsAt), elements = get32(r + w::kElementsAt),
                      textBytes = get32(r + w::kTextAt);
  // The sections lie back to back, so each start follows from the counts of the sections before
  // it.
  const std::uint8_t* commandAt = r + w::kResultHeader;
  const std::uint8_t* elementAt = commandAt + w::kCommand * commands;
  const std::uint8_t* textAt = elementAt + w::kElement * elements;
  // The elements and the text go to the list's stores first; commands borrow ranges of them.
  const std::uint64_t firstElement = side.pathElementCount, firstText = side.textByteCount;
  for (std::uint64_t i = 0; i < elements; ++i) {
    const std::uint8_t* e = elementAt + w::kElement * i;
    const std::uint32_t verb = get32(e);
    // Tested before the cast to one byte, which would turn 256 into 0.
    requireCompiled(verb <= 2, "invalid terminal path capability");
    PathElement& p = side.pathElements[side.pathElementCount++];
    p = PathElement{};
    p.verb = static_cast<std::uint8_t>(verb);
    // The points start after the 4-byte verb, 8 bytes apart: x at 4, 12 and 20, y at 8, 16 and 24.
    for (int k = 0; k < 3; ++k) p.points[k] = {getF(e + 4 + 8 * k), getF(e + 8 + 8 * k)};
  }
  if (textBytes != 0) std::memcpy(side.textBytes + side.textByteCount, textAt, textBytes);
  side.textByteCount += textBytes;
  for (std::uint64_t i = 0; i < commands; ++i) {
    const std::uint8_t* k = commandAt + w::kCommand * i;
    const std::uint32_t kind = get32(k + w::kCmdKindAt);
    requireCompiled(kind <= 6 && get32(k + w::kCmdReservedAt) == 0 &&
                        CompiledAnswerView{k, w::kCommand}.zero(w::kCmdTailAt, w::kCommand),
                    "invalid terminal drawing capability");
    const std::uint64_t textOffset = get32(k + w::kCmdTextOffsetAt), textLength = get32(k + w::kCmdTextLengthAt);
    const std::uint64_t first = get32(k + w::kCmdFirstElementAt), count = get32(k + w::kCmdElementCountAt);
    // The offset is tested first so that the subtraction cannot wrap. With 10 text bytes, offset 8
    // and length 3 fail because only 2 remain, while offset 10 with length 0 passes.
    const bool textOk = textOffset <= textBytes && textLength <= textBytes - textOffset;
    const bool pathOk = first <= elements && count <= elements - first;
    // A range counts only for the kind that uses it, 3 for text and 5 for paths. The other kinds
    // may carry any values there.
    requireCompiled((kind != 3 || textOk) && (kind != 5 || pathOk), "invalid terminal borrowed range");
    if (list.count >= list.capacity) return PlatformError::DisplayListFull;
    // Copying bytes works at any address, so the record needs no 8-byte alignment.
    std::uint64_t id;
    std::memcpy(&id, k + w::kCmdIdentityAt, 8);
    const RenderRect g{getF(k + w::kCmdGeometryAt), getF(k + w::kCmdGeometryAt + 4), getF(k + w::kCmdGeometryAt + 8),
                       getF(k + w::kCmdGeometryAt + 12)};
    const RenderColor color = colorAt(k + w::kCmdColorAt);
    const float width = getF(k + w::kCmdWidthAt);
    RenderCommand cmd{};
    switch (kind) {
      case 0:
        cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::FillRect);
        cmd.fillRect = {id, g, paint::solidPaint(color)};
        break;
      case 1:
        cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
        cmd.strokeRect = {id, g, {0, 0, 0, 0}, width, paint::solidPaint(color)};
        break;
      case 2:
        cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::PushClip);
        cmd.clip = {id, g, {}};
        break;
      case 3: {
        cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
        TextSource& s = cmd.text.source;
        s.id = id;
        s.face = c.textStyles[1];
        // Offsets in the answer are relative to its own text section. If the store held 40 bytes
        // before this call, offset 5 refers to byte 45 of the store.
        s.text = side.textBytes + firstText + textOffset;
        s.textLength = textLength;
        s.measurer = c.textMeasurer;
        s.layout.measurer = c.textMeasurer;
        s.layout.lineHeight = getF(k + w::kCmdLineHeightAt);
        s.hasLayout = 1;
        // For text the width field carries the font size. For the stroked kinds it is the stroke
        // width.
        s.size = width;
        s.originX = g.x;
        s.originY = g.y;
        cmd.text.color = color;
        break;
      }
      case 4:
        cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawLine);
        // The four geometry values are two end points here, so width and height hold the x and y
        // of the second one.
        cmd.line = {id, {g.x, g.y}, {g.width, g.height}, width, paint::solidPaint(color)};
        break;
      case 5:
        cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokePath);
        // first counts from the start of this answer's elements, so the store's earlier fill is
        // added, as for text.
        cmd.strokePath = {id, {side.pathElements + firstElement + first, count}, width, paint::solidPaint(color), 0};
        break;
      // Kind 6 is the only one left, because larger values were refused above.
      default: cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::PopClip); break;
    }
    // Commands keep the order of the answer, so clip pushes and pops nest as they were sent.
    list.commands[list.count++] = cmd;
  }
  // Read after the commands are appended, so a status of 1 or 2 reports a full store while the
  // part of the drawing that was sent stays in the list.
  switch (get32(r + w::kStatusAt)) {
    case 1: return PlatformError::DisplayListFull;
    case 2: return PlatformError::ChartPathElementListFull;
    default: return PlatformError::Success;
  }
}

}  // namespace ui::widgets
