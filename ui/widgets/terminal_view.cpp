/*
 * Turns a terminal's rows of cells into display-list commands. drawTerminalView works out the
 * frame and the padded content, has drawTerminal fill them, then adds the border; drawTerminal
 * passes the work either to a program in the paint context or to a TerminalPainter. The painter
 * lays down the background and a clip, then takes the rows from the top, first checking each
 * against what is left of the command, text, path and glyph budgets. The first row that fails ends
 * the rows without an error, and the cursor, outline, scroll thumb and matching pop still follow.
 * A row that runs out of room halfway is either taken back whole or reported as a full list.
 */
#include "ui/widgets/terminal_view.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ui/text/text_measure.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_geometry.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/control_queries.h"
#include "ui/widgets/terminal_glyphs.h"
#include "ui/widgets/terminal_program_hook.h"

// Divisions: metrics and budgets; the glyph set; the row admission checks; the row drawing
// (backgrounds, selection, text runs, box glyphs); the closing commands; the recipe.

namespace ui::widgets {
namespace {

using paint::appendFillRect;
using paint::DisplayListBuffer;

constexpr std::uint64_t kTextCapacity = kMaxRenderTextBytes;     // 32,768
constexpr std::uint64_t kPathCapacity = kMaxRenderPathElements;  // 2,048

RenderColor toRender(PaintColor c) noexcept { return {c.r, c.g, c.b, c.a}; }
// Compares exactly, without a tolerance: colours that differ in the last bit split a run into two
// commands.
bool sameColor(PaintColor a, PaintColor b) noexcept { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

// Turns a rectangle with a negative size round so that it covers the same area: x 10 with width -4
// becomes x 6 with width 4.
RenderRect normalised(RenderRect r) noexcept {
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return r;
}

// The UTF-8 length of a lead byte (1 for anything else).
std::uint64_t sequenceLength(unsigned char b) noexcept {
  // A stray continuation byte falls through to 1, so a walk over broken text still moves forward
  // with each step.
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

std::uint64_t utf8Length(std::uint32_t cp) noexcept { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Expects n from 1 to 4 and n readable bytes, and does not check that the later ones are
// continuation bytes. For E4 B8 AD, n is 3: the lead keeps its low four bits, 4, then 0x138, then
// 0x4E2D.
std::uint32_t decode(const unsigned char* p, std::uint64_t n) noexcept {
  if (n == 1) return p[0];
  std::uint32_t cp = p[0] & (0xFFu >> (n + 1));
  for (std::uint64_t i = 1; i < n; ++i) cp = (cp << 6) | (p[i] & 0x3Fu);
  return cp;
}

// The code is in the low 21 bits; the bits above are ignored. Zero means a cell with nothing to
// draw.
std::uint32_t codepointOf(const TerminalCell& c) noexcept { return c.codepoint & 0x1FFFFFu; }
bool isContinuation(const TerminalCell& c) noexcept { return (c.widthClass & 3u) == 2; }
bool isWide(const TerminalCell& c) noexcept { return (c.widthClass & 3u) == 1; }
bool isUnderlined(const TerminalCell& c) noexcept { return (c.flags & 1u) != 0; }
bool isTextCell(const TerminalCell& c) noexcept {
  return codepointOf(c) != 0 && !isContinuation(c) && !isTerminalBoxCode(codepointOf(c));
}
// True when the cell's text is longer than its own code needs, as for "e" followed by a two-byte
// combining accent: 3 bytes against 1.
bool hasCombiningExtras(const TerminalCell& c) noexcept { return c.length > utf8Length(codepointOf(c)); }

// The set of distinct glyphs drawn so far (open addressing, linear probing).
class GlyphSet {
 public:
  // Must run before the first insert, since the slots start out uninitialised.
  void clear() noexcept { std::memset(slots_, 0, sizeof slots_); }
  // Inserts codepoint; false when the set is full (counted as over the budget by the caller).
  bool insert(std::uint32_t codepoint, std::uint64_t& added) noexcept {
    // Adding one keeps 0 free to mean an empty slot, even for code 0.
    const std::uint32_t key = codepoint + 1;
    // The product wraps at 32 bits and the shift leaves its top 14, so the first slot is below
    // 16,384. The table must have at least that many slots, and a power of two for the wrap below.
    std::uint32_t slot = static_cast<std::uint32_t>(key * 2654435761u) >> 18;
    for (std::uint64_t probes = 0; probes < kTerminalGlyphSlots; ++probes) {
      if (slots_[slot] == key) return true;
      if (slots_[slot] == 0) {
        slots_[slot] = key;
        // Counts new codes; one that is already present leaves the number alone.
        ++added;
        return true;
      }
      slot = (slot + 1) & (kTerminalGlyphSlots - 1);
    }
    return false;
  }

 private:
  std::uint32_t slots_[kTerminalGlyphSlots];
};

// The limits are fixed by setUpBudgets. The text count then grows with each text run and shrinks
// again when a row is taken back.
struct Budgets {
  std::uint64_t text;   // bytes draw_text may hold in all
  std::uint64_t paths;  // path elements path commands may hold in all
  // Distinct codes allowed in this terminal's text; 0 switches the glyph check off.
  std::uint64_t glyphs;
  std::uint64_t textUsed;
  std::uint64_t pathsUsed;
  std::uint64_t glyphsUsed;
};

// Draws one terminal once. It keeps references to the model, list, context and glyph set, so they
// must outlive it.
class TerminalPainter {
 public:
  // Dereferences dc.paint, so drawTerminal turns a null one away before building the painter.
  TerminalPainter(const TerminalModel& m, DisplayListBuffer& list, const TerminalDrawingContext& dc,
                  GlyphSet& glyphs) noexcept
      : m_(m), list_(list), dc_(dc), ctx_(*dc.paint), metrics_(terminalMetrics(*dc.paint)), glyphs_(glyphs) {}

  PlatformError draw() noexcept {
    const std::uint64_t I = dc_.identity;
    // With a budget set, at least eight commands must be free or nothing is drawn, and that counts
    // as success. With a budget of 100, a list of 92 still goes ahead and one of 93 does not.
    if (dc_.commandBudget != 0 && list_.count + 8 > dc_.commandBudget) return PlatformError::Success;
    if (PlatformError e = appendFillRect(list_, id((I << 24) | 0x610000), dc_.fillFrame != 0 ? dc_.frame : dc_.content,
                                         toRender(m_.background));
        e != PlatformError::Success)
      return e;
    if (PlatformError e = paint::appendPushClip(list_, id((I << 24) + 0x610001), dc_.content, {});
        e != PlatformError::Success)
      return e;
    // Has to come before the first call of admits, which reads the budgets and, when glyphs are
    // counted, the cleared set.
    setUpBudgets();
    std::uint64_t drawn = 0;
    // The counter ends as the number of rows fully drawn. No row after a failed one is tried, so
    // the drawn rows form an unbroken block from the top, and finish can test a row by comparing
    // it with this number.
    for (; drawn < m_.rowCount; ++drawn) {
      const TerminalRow& row = m_.rows[drawn];
      if (!admits(row, drawn)) break;
      const RowResult r = drawRow(row, drawn);
      if (r == RowResult::Full) return PlatformError::DisplayListFull;
      if (r == RowResult::RolledBack) break;
    }
    return finish(drawn);
  }

 private:
  // RolledBack means the row was removed and drawing ends normally; Full means the list could not
  // take a command and the caller gets an error.
  enum class RowResult : std::uint8_t { Drawn, RolledBack, Full };

  // A terminal without an identity gives its commands none either, instead of ids built on zero
  // that two such terminals would share.
  std::uint64_t id(std::uint64_t v) const noexcept { return dc_.identity == 0 ? 0 : v; }
  // Multiplies from the content's edge instead of adding up widths, so a background, a text run
  // and a cursor at the same column get exactly the same x.
  float columnX(std::uint64_t column) const noexcept {
    return dc_.content.x + metrics_.cellWidth * static_cast<float>(column);
  }
  float rowTop(std::uint64_t row) const noexcept {
    return dc_.content.y + metrics_.lineHeight * static_cast<float>(row);
  }

  void setUpBudgets() noexcept {
    // The comparison comes first because the values are unsigned; a reserve larger than the
    // capacity gives 0 and not a huge number.
    b_.text = kTextCapacity > dc_.textReserve ? kTextCapacity - dc_.textReserve : 0;
    b_.paths = kPathCapacity > dc_.pathReserve ? kPathCapacity - dc_.pathReserve : 0;
    b_.glyphs = std::min<std::uint64_t>(dc_.glyphBudget, 8192);
    // Text and paths drawn earlier by other widgets count too, as the whole list shares one store.
    // The kind is in the low four bits of the byte.
    for (std::uint64_t i = 0; i < list_.count; ++i) {
      const RenderCommand& c = list_.commands[i];
      switch (static_cast<RenderCommandKind>(c.kind & 15u)) {
        case RenderCommandKind::DrawText: b_.textUsed += c.text.source.textLength; break;
        case RenderCommandKind::FillPath: b_.pathsUsed += c.fillPath.path.count; break;
        case RenderCommandKind::StrokePath: b_.pathsUsed += c.strokePath.path.count; break;
        default: break;
      }
    }
    if (b_.glyphs != 0) glyphs_.clear();
  }

  // The checks a row passes before it is drawn, in order; the first failure ends the rows.
  bool admits(const TerminalRow& row, std::uint64_t r) noexcept {
    // An upper guess of the row's commands. The starting 1 leaves room for the selection, and each
    // text cell counts 2, for text and underline, as if no cells merged. For "ab" with a
    // background under b that is 1 + 2 + 3 = 6.
    std::uint64_t estimate = 1, textBytes = 0, paths = 0;
    for (std::uint64_t c = 0; c < row.cellCount; ++c) {
      const TerminalCell& cell = row.cells[c];
      if (isContinuation(cell)) continue;
      if (cell.hasBackground != 0) ++estimate;
      const std::uint32_t cp = codepointOf(cell);
      if (cp == 0) continue;
      if (!isTerminalBoxCode(cp)) {
        estimate += 2;
        textBytes += cell.length;
        continue;
      }
      if (cp >= 0x256D && cp <= 0x2570) paths += 3;
      // A cell that carries on the previous one's span costs nothing, because drawRow draws the
      // span with a single call. The test has to match the one used there.
      if (isMergingBoxCode(cp) && c > 0 && continuesSpan(row.cells[c - 1], cell)) continue;
      estimate += boxGlyphCommandEstimate(cp);
    }
    // The row must fit and still leave eight commands, so that the cursor, outline, thumb and pop
    // have room after it.
    if (dc_.commandBudget != 0 && list_.count + estimate + 8 > dc_.commandBudget) return false;
    if (textBytes + b_.textUsed > b_.text) return false;
    if (paths + b_.pathsUsed > b_.paths) return false;
    if (b_.glyphs != 0) {
      for (std::uint64_t c = 0; c < row.cellCount; ++c) {
        const TerminalCell& cell = row.cells[c];
        // Box codes are drawn as shapes and not as text, so they do not count as glyphs.
        if (!isTextCell(cell) || cell.text == nullptr) continue;
        const auto* p = reinterpret_cast<const unsigned char*>(cell.text);
        for (std::uint64_t i = 0; i < cell.length;) {
          // The minimum cuts off a sequence that claims more bytes than the cell has, so decode
          // stays within the cell's text.
          const std::uint64_t n = std::min(sequenceLength(p[i]), cell.length - i);
          if (!glyphs_.insert(decode(p + i, n), b_.glyphsUsed)) return false;
          i += n;
        }
      }
      // The codes of a refused row stay in the set and in the count; since a refusal ends the
      // rows, no later row is measured against them.
      if (b_.glyphsUsed > b_.glyphs) return false;
    }
    // A row is taken while its top is above the content's bottom, and the clip trims the rest.
    // With height 184 and lines of 18, row 10 starts at 180 and is drawn in part; row 11 would
    // start at 198 and is refused.
    return rowTop(r) < dc_.content.y + dc_.content.height;
  }

  // Backgrounds are not compared, since they are painted separately beforehand. Whether the code
  // can merge at all is for the caller to check.
  static bool continuesSpan(const TerminalCell& before, const TerminalCell& cell) noexcept {
    return !isContinuation(before) && codepointOf(before) == codepointOf(cell) &&
           sameColor(before.foreground, cell.foreground) && isUnderlined(before) == isUnderlined(cell);
  }

  RowResult drawRow(const TerminalRow& row, std::uint64_t r) noexcept {
    // The three fill levels before the row, which rollBack needs to restore the list.
    const std::uint64_t startCount = list_.count, startPaths = list_.side->pathElementCount,
                        startText = list_.side->textByteCount;
    // An id holds the identity from bit 24 up, the row from bit 16, and below that a mark for the
    // kind of command plus the column. Identity 3, row 1 and text at column 2 give 0x3018002.
    const std::uint64_t I = dc_.identity, R = r << 16;
    const float y = rowTop(r), lh = metrics_.lineHeight, cw = metrics_.cellWidth;
    // Background runs.
    for (std::uint64_t c = 0; c < row.cellCount;) {
      const TerminalCell& cell = row.cells[c];
      if (cell.hasBackground == 0) {
        ++c;
        continue;
      }
      std::uint64_t end = c + 1;
      // Continuation cells are not skipped here, so the second half of a wide character is filled
      // when it has a background of its own. Cells of red, red, blue give two rectangles.
      while (end < row.cellCount && row.cells[end].hasBackground != 0 &&
             sameColor(row.cells[end].background, cell.background))
        ++end;
      if (appendFillRect(list_, id(((I << 24) | 1) + R + c), {columnX(c), y, cw * static_cast<float>(end - c), lh},
                         toRender(cell.background)) != PlatformError::Success)
        return RowResult::Full;
      c = end;
    }
    // Comes after the backgrounds and before the text, as later commands paint over earlier ones.
    if (row.hasSelection != 0) {
      // Both ends are included: 0x30001 is columns 1 to 3, three cells wide. An end before the
      // start gives a width of zero. Neither end is held to the row's cell count.
      const std::uint64_t s = row.selection & 0xFFFFu, e = row.selection >> 16;
      RenderColor sel = toRender(m_.selectionColor);
      // Replaces the model's alpha, so a selection colour given as opaque still lets the
      // backgrounds show through.
      sel.a = 0.3f;
      const float cells = e >= s ? static_cast<float>(e - s + 1) : 0.0f;
      if (appendFillRect(list_, id(((I << 24) | 0x4000) + R), {columnX(s), y, cw * cells, lh}, sel) !=
          PlatformError::Success)
        return RowResult::Full;
    }
    // Cells left to right: text runs and box glyphs.
    std::uint64_t c = 0;
    while (c < row.cellCount) {
      const TerminalCell& cell = row.cells[c];
      const std::uint32_t cp = codepointOf(cell);
      if (isContinuation(cell) || cp == 0) {
        ++c;
        continue;
      }
      if (isTerminalBoxCode(cp)) {
        std::uint64_t end = c + 1;
        if (isMergingBoxCode(cp))
          while (end < row.cellCount && continuesSpan(row.cells[end - 1], row.cells[end])) ++end;
        // The width covers the whole span, so a line over three cells is one shape without joints
        // between them.
        const BoxGlyphGeometry g{columnX(c), cw * static_cast<float>(end - c), y, lh, metrics_.stroke};
        const BoxGlyphResult br =
            drawBoxGlyph(list_, cp, g, toRender(cell.foreground), id(((I << 24) | 0x6000) + R + 8 * c),
                         isUnderlined(cell), id(((I << 24) | 0xD000) + R + c));
        // A glyph may fail after some of its parts are in the list, so the whole row goes.
        if (br != BoxGlyphResult::Drawn) return rollBack(startCount, startPaths, startText);
        c = end;
        continue;
      }
      // A text run from c.
      std::uint64_t end = c, columns = 0, bytes = 0;
      while (end < row.cellCount) {
        const TerminalCell& next = row.cells[end];
        if (!isTextCell(next)) break;
        // The first cell is taken without these tests, so a run has at least one cell and the
        // outer loop moves on. A cell with combining extras stands alone: it neither joins a run
        // nor lets one grow past it. A wide character ends its run too, as its continuation cell
        // is not a text cell, so what follows starts again at its exact column.
        if (end > c) {
          const TerminalCell& last = row.cells[end - 1];
          if (!sameColor(next.foreground, cell.foreground) || isUnderlined(next) != isUnderlined(cell) ||
              hasCombiningExtras(next) || hasCombiningExtras(last) || bytes + next.length > kTextCapacity)
            break;
        }
        bytes += next.length;
        // Used for the underline, which must reach under both columns of a wide character.
        columns += isWide(next) ? 2 : 1;
        ++end;
      }
      const RowResult tr = drawTextRun(row, c, end, columns, bytes, r);
      if (tr == RowResult::RolledBack) return rollBack(startCount, startPaths, startText);
      if (tr == RowResult::Full) return tr;
      c = end;
    }
    return RowResult::Drawn;
  }

  RowResult drawTextRun(const TerminalRow& row, std::uint64_t start, std::uint64_t end, std::uint64_t columns,
                        std::uint64_t bytes, std::uint64_t r) noexcept {
    if (bytes == 0) return RowResult::Drawn;
    DisplayListSideData& side = *list_.side;
    // Asked before anything is written. The text store being full takes the row back quietly,
    // while a full command list below is an error.
    if (bytes > kMaxRenderTextBytes - side.textByteCount) return RowResult::RolledBack;
    if (list_.count >= list_.capacity) return RowResult::Full;
    // The command will point into the list's own store and not at the model, so the cells need not
    // outlive this call.
    char* text = side.textBytes + side.textByteCount;
    std::uint64_t at = 0;
    for (std::uint64_t c = start; c < end; ++c) {
      if (row.cells[c].length != 0) std::memcpy(text + at, row.cells[c].text, row.cells[c].length);
      at += row.cells[c].length;
    }
    side.textByteCount += bytes;
    b_.textUsed += bytes;
    const TerminalCell& first = row.cells[start];
    const std::uint64_t I = dc_.identity, R = r << 16;
    const float x = columnX(start), y = rowTop(r), lh = metrics_.lineHeight, size = metrics_.fontSize;
    RenderCommand& cmd = list_.commands[list_.count++];
    // The slot may still hold an older command, for instance after a rollback, so it is reset
    // before the fields are set.
    cmd = RenderCommand{};
    cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
    TextSource& s = cmd.text.source;
    s.id = id(((I << 24) | 0x8000) + R + start);
    // The same style terminalMetrics measures with, so the letters' advance agrees with the cell
    // width.
    s.face = ctx_.textStyles[1];
    s.text = text;
    s.textLength = bytes;
    s.layout.measurer = ctx_.textMeasurer;
    s.layout.lineHeight = lh;
    s.hasLayout = 1;
    s.size = size;
    s.originX = x;
    // Centres a text box of 1.25 times the font size in the line and puts the origin one font size
    // below the box's top. With size 13 and line height 18 that is (18 - 16.25) / 2 + 13 = 13.875
    // below the row's top.
    s.originY = y + (lh - 1.25f * size) / 2 + size;
    cmd.text.color = toRender(first.foreground);
    if (isUnderlined(first) && appendFillRect(list_, id(((I << 24) | 0xC000) + R + start),
                                              {x, y + lh - 2, metrics_.cellWidth * static_cast<float>(columns), 1},
                                              toRender(first.foreground)) != PlatformError::Success)
      return RowResult::Full;
    return RowResult::Drawn;
  }

  RowResult rollBack(std::uint64_t count, std::uint64_t paths, std::uint64_t text) noexcept {
    // Has to run before the count is cut back, because it reads the lengths from the commands
    // about to be dropped.
    for (std::uint64_t i = count; i < list_.count; ++i)
      if ((list_.commands[i].kind & 15u) == static_cast<std::uint8_t>(RenderCommandKind::DrawText))
        b_.textUsed -= list_.commands[i].text.source.textLength;
    list_.count = count;
    list_.side->pathElementCount = paths;
    list_.side->textByteCount = text;
    return RowResult::RolledBack;
  }

  // Adds what lies over the cells. The cursor and outline appear just on rows that were drawn, so
  // neither floats over an empty part.
  PlatformError finish(std::uint64_t drawn) noexcept {
    const std::uint64_t I = dc_.identity;
    const float lh = metrics_.lineHeight, cw = metrics_.cellWidth;
    if (m_.cursorVisible != 0 && m_.cursorRow < drawn) {
      const float x = columnX(m_.cursorColumn), y = rowTop(m_.cursorRow);
      RenderRect r{x, y, cw, lh};
      // Styles 1 and 3 give a bar two units wide at the cell's left, 2 a line along its bottom,
      // and 0 the whole cell.
      const std::uint8_t style = m_.cursorStyle & 3u;
      if (style == 1 || style == 3) r = {x, y, 2, lh};
      else if (style == 2) r = {x, y + lh - 2, cw, 2};
      RenderColor color = toRender(m_.cursorColor);
      color.a = m_.cursorEmphasis != 0 ? 0.45f : 0.22f;
      const std::uint64_t cid = id((I << 24) | 0x610002);
      PlatformError e = PlatformError::Success;
      // The filled cursor needs both emphasis and focus; otherwise its shape is outlined. An
      // emphasised cursor without focus keeps the stronger alpha on the outline.
      if (m_.cursorEmphasis != 0 && dc_.focused != 0) e = appendFillRect(list_, cid, r, color);
      else e = strokeRect(cid, r, color);
      if (e != PlatformError::Success) return e;
    }
    if (m_.outlineVisible != 0 && m_.outlineRow < drawn) {
      if (PlatformError e =
              strokeRect(id((I << 24) + 0x610003), {columnX(m_.outlineColumn), rowTop(m_.outlineRow), cw, lh},
                         toRender(ctx_.palette.entries[24]));
          e != PlatformError::Success)
        return e;
    }
    // There is no thumb when every line is visible or when the view has reached the end. The sum
    // is taken in 64 bits so that large values cannot wrap.
    if (m_.totalLines > m_.visibleLines &&
        static_cast<std::uint64_t>(m_.scrollOffset) + m_.visibleLines < m_.totalLines) {
      const RenderRect& c = dc_.content;
      // At least 24 high. With 2 of 30 lines visible in a height of 184 the share would be about
      // 12, so 24 is used; at offset 7 the thumb then sits 7 / 28 * (184 - 24) = 40 below the top.
      const float h =
          std::max(static_cast<float>(m_.visibleLines) / static_cast<float>(m_.totalLines) * c.height, 24.0f);
      const float track = static_cast<float>(std::max<std::uint32_t>(m_.totalLines - m_.visibleLines, 1));
      RenderColor thumb = toRender(ctx_.palette.entries[5]);
      thumb.a = 0.6f;
      if (PlatformError e = appendFillRect(
              list_, id((I << 24) + 0x610004),
              {c.x + c.width - 5, c.y + static_cast<float>(m_.scrollOffset) / track * (c.height - h), 3, h}, thumb);
          e != PlatformError::Success)
        return e;
    }
    // Closes the clip pushed in draw and must come last, so that the cursor, outline and thumb are
    // clipped too.
    return paint::appendPopClip(list_);
  }

  PlatformError strokeRect(std::uint64_t identity, RenderRect r, RenderColor color) noexcept {
    RenderCommand c{};
    c.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
    c.strokeRect.elementId = identity;
    c.strokeRect.rect = r;
    c.strokeRect.strokeWidth = 1;
    c.strokeRect.paint = paint::solidPaint(color);
    return paint::appendCommand(list_, c);
  }

  const TerminalModel& m_;
  DisplayListBuffer& list_;
  const TerminalDrawingContext& dc_;
  const PaintContext& ctx_;
  TerminalMetrics metrics_;
  GlyphSet& glyphs_;
  Budgets b_{};
};

constexpr char kSixteenM[] = "MMMMMMMMMMMMMMMM";

}  // namespace

// Measuring sixteen letters and dividing keeps a measurer's rounding from weighing on a single
// cell. When no width comes back the cell is 0.6 of the font size. For size 13 the line height is
// 18, the fallback width 8 and the stroke 2.
TerminalMetrics terminalMetrics(const PaintContext& context) noexcept {
  TerminalMetrics m{};
  m.fontSize = context.controlFontSize;
  m.lineHeight = std::round(1.4f * m.fontSize);
  const float w = frame::hostMeasureTextWidth(context.textMeasurer, context.textStyles[1], kSixteenM, 16, m.fontSize);
  m.cellWidth = w > 0 ? w / 16 : std::round(0.6f * m.fontSize);
  m.stroke = std::max(std::round(m.fontSize / 8), 1.0f);
  return m;
}

PlatformError drawTerminal(const TerminalModel& model, DisplayListBuffer& list,
                           const TerminalDrawingContext& dc) noexcept {
  if (dc.paint == nullptr) return PlatformError::Success;
  // A program takes over the drawing entirely; the painter and its glyph set are not created.
  if (dc.paint->terminalProgramHook != nullptr)
    return drawTerminalThroughHook(paint::paintHookFunction(dc.paint->terminalProgramHook), model, list, dc);
  GlyphSet glyphs;  // 64 KB on the stack, cleared only when glyphs are counted
  TerminalPainter p(model, list, dc, glyphs);
  return p.draw();
}

PlatformError drawTerminalView(DisplayListBuffer& list, const paint::PaintItem& item, const PaintContext& context,
                               bool focused) noexcept {
  if (item.widget == nullptr) return PlatformError::Success;
  const WidgetNode& n = *item.widget;
  const RenderRect frame = normalised({n.layoutFrame.x, n.layoutFrame.y, n.layoutFrame.width, n.layoutFrame.height});
  // Written as a negated comparison so that a NaN size is refused as well as zero.
  if (!(frame.width > 0) || !(frame.height > 0)) return PlatformError::Success;
  const std::uint64_t I = item.drawingId;
  if (n.terminal != nullptr) {
    WidgetInsets in = n.padding;
    // The default applies when the four sides add up to nothing. Setting just the left side to 4
    // keeps the other three at zero.
    if (!(in.top + in.right + in.bottom + in.left > 0)) in = {8, 8, 8, 8};
    TerminalDrawingContext dc{};
    dc.paint = &context;
    dc.identity = I;
    dc.commandBudget = terminalCommandBudget(list.capacity);
    dc.content = {frame.x + in.left, frame.y + in.top, std::max(frame.width - in.left - in.right, 0.0f),
                  std::max(frame.height - in.top - in.bottom, 0.0f)};
    dc.frame = frame;
    // Fills the frame and not just the content, or the padding would be left unpainted.
    dc.fillFrame = 1;
    dc.focused = focused ? 1 : 0;
    // An error leaves before the border, with the commands drawn so far still in the list.
    if (PlatformError e = drawTerminal(*n.terminal, list, dc); e != PlatformError::Success) return e;
  } else {
    // Without a model the widget is a plain filled box, which can still have a border.
    const OptionalColor& bg = n.overrideColors[kFillOverride];
    const RenderColor fill =
        bg.present != 0 ? RenderColor{bg.r, bg.g, bg.b, bg.a} : toRender(context.palette.entries[1]);
    if (PlatformError e = appendFillRect(list, paint::commandIdentity(I, 1), frame, fill); e != PlatformError::Success)
      return e;
  }
  if ((n.border & 1u) == 0) return PlatformError::Success;
  // The terminal's border id follows the pattern of the painter's own ids and does not meet them,
  // as those use 0x610000 to 0x610004.
  const std::uint64_t borderId =
      n.terminal != nullptr ? (I == 0 ? 0 : ((I << 24) | 0x620000)) : paint::commandIdentity(I, 2);
  float radius = 0;
  // The first source that applies wins: the appearance hook, then the override with negatives
  // raised to 0, then the corner shape; otherwise the corners are square.
  if (item.appearanceHook != nullptr) radius = paint::askAppearanceScalar(item, context, 18, {}, 0);
  else if (n.cornerRadiusOverridePresent != 0) radius = std::max(n.cornerRadiusOverride, 0.0f);
  else if ((n.cornerShape & 7u) == 2) radius = 2;
  const OptionalColor& bc = n.overrideColors[kBorderOverride];
  const RenderColor fallback = toRender(context.palette.entries[24]);
  const RenderColor borderColor = item.appearanceHook != nullptr
                                      ? paint::askAppearanceColor(item, context, 27, {}, fallback)
                                  : bc.present != 0 ? RenderColor{bc.r, bc.g, bc.b, bc.a}
                                                    : fallback;
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
  c.strokeRect.elementId = borderId;
  c.strokeRect.rect = paint::outsetRectByThemeOutset(frame, context);
  c.strokeRect.radii = paint::queryControlContentExtent({radius, radius, radius, radius}, context);
  c.strokeRect.strokeWidth = context.defaultBorderWidth;
  c.strokeRect.paint = paint::solidPaint(borderColor);
  // Snapping takes the whole stroke, so the rectangle, radii and width have to be set before it.
  c.strokeRect = paint::snapStrokeRectToDevicePixels(c.strokeRect, context);
  return paint::appendCommand(list, c);
}

}  // namespace ui::widgets
