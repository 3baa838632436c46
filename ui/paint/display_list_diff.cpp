/*
 * Turns two display lists into the rectangles that must be redrawn, by pairing commands on their
 * object id and comparing the pairs by content. compareDisplayLists first tries a single pass that
 * assumes both lists carry the same ids at the same indexes, and falls back to a general
 * comparison when an index disagrees. The general path runs the duplicate-id check first, and for
 * larger lists that check also fills the hash tables the later passes look ids up in. Those tables
 * live in one scratch block per thread, so anything that clears or refills it between the check
 * and the lookups breaks the pairing. Records come out in a fixed order: the unkeyed group, then
 * retained commands in list order, then commands found only in the new list.
 */
#include "ui/paint/display_list_diff.h"

#include <sys/mman.h>

#include <cstring>

#include "ui/frame/commands/render_command_list.h"
#include "ui/text/command_extent.h"
#include "ui/runtime/panic.h"

namespace ui::paint {

namespace {

// Must stay a power of two, because slots are picked and wrapped with a mask of kHashSlots - 1.
constexpr std::uint64_t kHashSlots = 4096;
constexpr std::uint64_t kHashFrom = 64;  // smaller lists compare pairwise and leave the scratch alone

// Two open-addressed tables, one per list: a slot holds a command index plus one, 0 when empty.
// The comparison of lists whose ids stand at the same positions uses the same bytes as one table
// of the new list's ids instead (0 when empty).
struct DiffScratch {
  struct Lists {
    std::uint32_t retained[kHashSlots];
    std::uint32_t next[kHashSlots];
  };
  // Both views share the same 32 KiB: two tables of 4096 four-byte entries, or one of 4096
  // eight-byte ids. Only one view is meaningful at a time, so whoever switches view clears the
  // block first.
  union {
    Lists lists;
    std::uint64_t ids[kHashSlots];
  };
};
static_assert(sizeof(DiffScratch) == 32 * 1024);

// Maps the block on a thread's first call and returns the same one afterwards. It is zero only
// when fresh; later callers find the previous comparison's entries and have to clear it
// themselves.
DiffScratch& diffScratch() noexcept {
  thread_local DiffScratch* scratch = nullptr;
  if (scratch == nullptr) {
    void* p = ::mmap(nullptr, sizeof(DiffScratch), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, not as null, so a null test would miss it.
    if (p == MAP_FAILED) frameworkPanic("out of memory allocating per-thread canvas scratch");
    scratch = static_cast<DiffScratch*>(p);
  }
  return *scratch;
}

// Spreads every bit of an id over the whole word. The tables use only the low 12 bits, so without
// this, ids that differ only in their high bits would all start at the same slot.
std::uint64_t mix(std::uint64_t z) noexcept {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return z;
}

// The index of the keyed command with this id, or -1; with insert, enters index when absent.
std::int64_t probe(std::uint32_t* table, const RenderCommand* list, std::uint64_t id, std::int64_t insert) noexcept {
  // Linear probing that wraps at the end of the table. The loop stops only at a match or an empty
  // slot, so looking up an absent id needs at least one free slot.
  for (std::uint64_t slot = mix(id) & (kHashSlots - 1);; slot = (slot + 1) & (kHashSlots - 1)) {
    const std::uint32_t v = table[slot];
    if (v == 0) {
      // The plus one keeps index 0 apart from an empty slot: command 0 is stored as 1, and read
      // back as v - 1.
      if (insert >= 0) table[slot] = static_cast<std::uint32_t>(insert + 1);
      return -1;
    }
    // The table holds indexes, not ids, so list must be the very list the table was filled from.
    if (frame::renderCommandElementId(list[v - 1]) == id) return static_cast<std::int64_t>(v - 1);
  }
}

std::int64_t scan(const RenderCommand* list, std::uint64_t count, std::uint64_t id) noexcept {
  for (std::uint64_t i = 0; i < count; ++i)
    if (frame::renderCommandElementId(list[i]) == id) return static_cast<std::int64_t>(i);
  return -1;
}

bool useHashing(std::uint64_t retainedCount, std::uint64_t nextCount) noexcept {
  // Either list reaching 64 commands is enough: 10 against 64 hashes, 63 against 63 does not. The
  // caller's checks and its later lookups must use the same answer, since the lookups read tables
  // that only a hashing check fills.
  return retainedCount <= kMaxRenderCommands && (retainedCount >= kHashFrom || nextCount >= kHashFrom);
}

// Besides finding duplicates, a successful run with a table leaves every keyed command of the list
// entered under its index, which compareDisplayLists relies on.
PlatformError checkOne(std::uint32_t* table, const RenderCommand* list, std::uint64_t count) noexcept {
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t id = frame::renderCommandElementId(list[i]);
    if (id == 0) continue;
    // Both branches look only at commands before i: the table holds just those so far, and scan is
    // given i as its count. For ids 5, 0, 5 the zero is skipped and the third command finds index
    // 0, a duplicate.
    const std::int64_t earlier = table != nullptr ? probe(table, list, id, static_cast<std::int64_t>(i)) : scan(list, i, id);
    if (earlier >= 0) return PlatformError::DuplicateObjectId;
  }
  return PlatformError::Success;
}

PlatformError checkIds(bool hashing, const RenderCommand* retained, std::uint64_t retainedCount,
                       const RenderCommand* next, std::uint64_t nextCount) noexcept {
  DiffScratch* s = nullptr;
  if (hashing) {
    s = &diffScratch();
    // Clears both tables at once, including any ids comparePositionally left in the same bytes
    // before giving up.
    std::memset(s, 0, sizeof *s);
  }
  if (PlatformError e = checkOne(s != nullptr ? s->lists.retained : nullptr, retained, retainedCount);
      e != PlatformError::Success)
    return e;
  return checkOne(s != nullptr ? s->lists.next : nullptr, next, nextCount);
}

bool rectEq(const RenderRect& a, const RenderRect& b) noexcept {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}
bool radiiEq(const CornerRadii& a, const CornerRadii& b) noexcept {
  return a.topLeft == b.topLeft && a.topRight == b.topRight && a.bottomRight == b.bottomRight &&
         a.bottomLeft == b.bottomLeft;
}
bool pointEq(const RenderPoint& a, const RenderPoint& b) noexcept { return a.x == b.x && a.y == b.y; }
bool colorEq(const RenderColor& a, const RenderColor& b) noexcept {
  return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
}

bool pathsEqual(const RenderPath& a, const RenderPath& b) noexcept {
  if (a.count != b.count) return false;
  for (std::uint64_t i = 0; i < a.count; ++i) {
    const PathElement& x = a.elements[i];
    const PathElement& y = b.elements[i];
    // Only the low three bits of the verb count, while all three points are compared whatever the
    // verb is. A difference in a point the verb does not use therefore still makes the paths
    // unequal.
    if ((x.verb & 7) != (y.verb & 7)) return false;
    for (int k = 0; k < 3; ++k)
      if (!pointEq(x.points[k], y.points[k])) return false;
  }
  return true;
}

bool glyphsEqual(const PositionedGlyph& a, const PositionedGlyph& b) noexcept {
  return a.face == b.face && a.byteStart == b.byteStart && a.byteLength == b.byteLength && a.glyphIndex == b.glyphIndex &&
         a.offsetX == b.offsetX && a.offsetY == b.offsetY && a.advance == b.advance;
}

// A NaN is not below zero, so it passes through unchanged and later compares unequal even to
// itself.
float nonNegative(float v) noexcept { return v < 0 ? 0.0f : v; }

bool textsEqual(const TextSource& a, const TextSource& b) noexcept {
  if (a.id != b.id || a.face != b.face || a.size != b.size || a.originX != b.originX || a.originY != b.originY) return false;
  // The length test comes first so that memcmp reads no further than both texts reach, and it is
  // skipped for empty text, whose pointer may be null.
  if (a.textLength != b.textLength || (a.textLength != 0 && std::memcmp(a.text, b.text, a.textLength) != 0)) return false;
  if (a.glyphCount != b.glyphCount) return false;
  for (std::uint64_t i = 0; i < a.glyphCount; ++i)
    if (!glyphsEqual(a.glyphs[i], b.glyphs[i])) return false;
  // Any non-zero flag means a layout is present, so 1 and 2 agree. When neither side has one, the
  // layout fields are ignored, whatever they hold.
  if ((a.hasLayout != 0) != (b.hasLayout != 0)) return false;
  if (a.hasLayout == 0) return true;
  const TextLayoutOptions& x = a.layout;
  const TextLayoutOptions& y = b.layout;
  // Sizes are compared after clamping and modes after masking, so values that come to the same
  // setting are equal: widths -4 and 0 match, and so do wrap values 1 and 5.
  return nonNegative(x.maxWidth) == nonNegative(y.maxWidth) && nonNegative(x.lineHeight) == nonNegative(y.lineHeight) &&
         (x.wrap & 3) == (y.wrap & 3) && (x.align & 3) == (y.align & 3) && (x.overflow & 1) == (y.overflow & 1);
}

}  // namespace

bool paintsEqual(const Paint& a, const Paint& b) noexcept {
  // The low bit of the tag picks the kind of paint, and only that kind's fields are compared. A
  // gradient's leftover solid colour cannot make it differ.
  if ((a.tag & 1) != (b.tag & 1)) return false;
  if ((a.tag & 1) == 0) return colorEq(a.color, b.color);
  const auto& x = a.gradient;
  const auto& y = b.gradient;
  // Equal stop counts have to be established before the loop, which indexes both stop arrays with
  // one bound.
  if (!pointEq(x.start, y.start) || !pointEq(x.end, y.end) || x.stopCount != y.stopCount) return false;
  for (std::uint64_t i = 0; i < x.stopCount; ++i) {
    const GradientStop& s = x.stops[i];
    const GradientStop& t = y.stops[i];
    if (s.offset != t.offset || s.r != t.r || s.g != t.g || s.b != t.b || s.a != t.a) return false;
  }
  return true;
}

bool fillsEqual(const Paint& a, float widthA, const Paint& b, float widthB) noexcept {
  return widthA == widthB && paintsEqual(a, b);
}

bool commandsEqual(const RenderCommand& a, const RenderCommand& b) noexcept {
  // Only the low four bits are the kind, so 18 and 2 are the same one. Once they match, the switch
  // on a's kind also tells which payload of b may be read.
  if ((a.kind & 15) != (b.kind & 15)) return false;
  switch (static_cast<RenderCommandKind>(a.kind & 15)) {
    case RenderCommandKind::PushClip:
      return a.clip.elementId == b.clip.elementId && rectEq(a.clip.rect, b.clip.rect) && radiiEq(a.clip.radii, b.clip.radii);
    case RenderCommandKind::PopClip:
    // These carry no payload that matters, so bytes left in it are not compared.
    case RenderCommandKind::PopOpacity: return true;
    case RenderCommandKind::PushOpacity: return a.opacity.opacity == b.opacity.opacity;
    case RenderCommandKind::Transform: {
      const RenderTransform& x = a.transform;
      const RenderTransform& y = b.transform;
      return x.a == y.a && x.b == y.b && x.c == y.c && x.d == y.d && x.e == y.e && x.f == y.f;
    }
    case RenderCommandKind::FillRect:
      return a.fillRect.elementId == b.fillRect.elementId && rectEq(a.fillRect.rect, b.fillRect.rect) &&
             paintsEqual(a.fillRect.paint, b.fillRect.paint);
    case RenderCommandKind::StrokeRect:
      return a.strokeRect.elementId == b.strokeRect.elementId &&
             fillsEqual(a.strokeRect.paint, a.strokeRect.strokeWidth, b.strokeRect.paint, b.strokeRect.strokeWidth) &&
             rectEq(a.strokeRect.rect, b.strokeRect.rect) && radiiEq(a.strokeRect.radii, b.strokeRect.radii);
    case RenderCommandKind::FillRoundedRect:
      return a.fillRoundedRect.elementId == b.fillRoundedRect.elementId &&
             rectEq(a.fillRoundedRect.rect, b.fillRoundedRect.rect) &&
             radiiEq(a.fillRoundedRect.radii, b.fillRoundedRect.radii) &&
             paintsEqual(a.fillRoundedRect.paint, b.fillRoundedRect.paint);
    case RenderCommandKind::DrawLine:
      return a.line.elementId == b.line.elementId &&
             fillsEqual(a.line.paint, a.line.strokeWidth, b.line.paint, b.line.strokeWidth) &&
             pointEq(a.line.start, b.line.start) && pointEq(a.line.end, b.line.end);
    case RenderCommandKind::FillPath:
      return a.fillPath.elementId == b.fillPath.elementId && pathsEqual(a.fillPath.path, b.fillPath.path) &&
             paintsEqual(a.fillPath.paint, b.fillPath.paint);
    case RenderCommandKind::StrokePath:
      return a.strokePath.elementId == b.strokePath.elementId &&
             (a.strokePath.roundCap & 1) == (b.strokePath.roundCap & 1) &&
             pathsEqual(a.strokePath.path, b.strokePath.path) &&
             fillsEqual(a.strokePath.paint, a.strokePath.strokeWidth, b.strokePath.paint, b.strokePath.strokeWidth);
    case RenderCommandKind::DrawImage: {
      const DrawImageCommand& x = a.image;
      const DrawImageCommand& y = b.image;
      if (x.elementId != y.elementId || x.imageId != y.imageId || (x.hasSource != 0) != (y.hasSource != 0)) return false;
      if (x.hasSource != 0 && !rectEq(x.source, y.source)) return false;
      return rectEq(x.destination, y.destination) && x.opacity == y.opacity && radiiEq(x.radii, y.radii) &&
             (x.fit & 3) == (y.fit & 3) && (x.smoothing & 1) == (y.smoothing & 1);
    }
    case RenderCommandKind::DrawText: return textsEqual(a.text.source, b.text.source) && colorEq(a.text.color, b.text.color);
    case RenderCommandKind::Shadow: {
      const ShadowCommand& x = a.shadow;
      const ShadowCommand& y = b.shadow;
      return x.elementId == y.elementId && rectEq(x.rect, y.rect) && radiiEq(x.radii, y.radii) && x.dx == y.dx &&
             x.dy == y.dy && x.blur == y.blur && x.spread == y.spread && colorEq(x.color, y.color);
    }
    case RenderCommandKind::Blur:
      return a.blur.elementId == b.blur.elementId && rectEq(a.blur.rect, b.blur.rect) && a.blur.radius == b.blur.radius;
    default: return false;  // kind 15 draws nothing known; never call it unchanged
  }
}

CommandExtent displayListExtent(const RenderCommand* commands, std::uint64_t count) noexcept {
  CommandExtent out{};
  for (std::uint64_t i = 0; i < count; ++i) {
    // Gives up the union gathered so far: a 10 by 10 rectangle followed by text yields an absent
    // extent, not the rectangle.
    if ((commands[i].kind & 15) == static_cast<std::uint8_t>(RenderCommandKind::DrawText)) return CommandExtent{};
    const CommandExtent e = frame::renderCommandExtent(commands[i]);
    // A command without an extent is skipped here and leaves the union as it was, unlike text,
    // which makes the whole result absent.
    if (e.present != 0) out = frame::unionOptionalRects(out, e);
  }
  return out;
}

PlatformError checkDisplayListObjectIds(const RenderCommand* retained, std::uint64_t retainedCount,
                                        const RenderCommand* next, std::uint64_t nextCount) noexcept {
  // When it hashes, this overwrites the calling thread's scratch, so it must not run between
  // compareDisplayLists filling the tables and reading them.
  return checkIds(useHashing(retainedCount, nextCount), retained, retainedCount, next, nextCount);
}

namespace {

// The one record of the unkeyed commands when any of them changed: every command of both lists.
CommandExtent unkeyedRecord(const RenderCommand* retained, std::uint64_t retainedCount, const RenderCommand* next,
                            std::uint64_t nextCount) noexcept {
  // Keyed commands are included too. With eight rectangles in a row, a transform inserted in front
  // and a rectangle added at y 100, the record is 170 wide and 105 high from the origin, even
  // though most rectangles are themselves equal.
  CommandExtent all{};
  for (std::uint64_t k = 0; k < retainedCount; ++k)
    if (CommandExtent e = frame::renderCommandExtent(retained[k]); e.present != 0) all = frame::unionOptionalRects(all, e);
  for (std::uint64_t k = 0; k < nextCount; ++k)
    if (CommandExtent e = frame::renderCommandExtent(next[k]); e.present != 0) all = frame::unionOptionalRects(all, e);
  return all;
}

// Enters a non-zero id into the id table; false when it was there already.
bool enterId(std::uint64_t* table, std::uint64_t id) noexcept {
  for (std::uint64_t slot = mix(id) & (kHashSlots - 1);; slot = (slot + 1) & (kHashSlots - 1)) {
    // Zero marks an empty slot, so an id of 0 would look already present; the caller skips unkeyed
    // commands before coming here.
    if (table[slot] == id) return false;
    if (table[slot] == 0) {
      table[slot] = id;
      return true;
    }
  }
}

// The comparison of two lists of one length whose commands carry the same ids at the same
// positions, which is what a repaint with nothing inserted, removed or moved gives: every keyed
// command is paired with the one at its own index, the unkeyed ones pair in order, and a repeated
// id in one list is repeated in the other. The records are those the general comparison below
// writes, in its order. Answers false, leaving the general comparison to decide, as soon as a
// position's ids differ.
bool comparePositionally(ChangeRecords& out, PlatformError& result, const RenderCommand* retained,
                         const RenderCommand* next, std::uint64_t count) noexcept {
  std::uint64_t* table = nullptr;
  // Used only below 64 commands, so at most 63 ids are ever stored.
  std::uint64_t seen[kHashFrom];
  if (count >= kHashFrom) {
    table = diffScratch().ids;
    std::memset(table, 0, sizeof(DiffScratch));
  }
  // Keyed records go after a slot kept for the unkeyed record, which comes first.
  std::uint64_t keyed = 0, seenCount = 0;
  bool unkeyedDiffers = false;
  for (std::uint64_t i = 0; i < count; ++i) {
    const RenderCommand& a = retained[i];
    const RenderCommand& b = next[i];
    const std::uint64_t id = frame::renderCommandElementId(b);
    // Records may already have been written, but out.count has not been touched, so the general
    // comparison starts over on an empty result.
    if (frame::renderCommandElementId(a) != id) return false;
    if (id == 0) {
      // One difference settles the whole group, so later unkeyed pairs are no longer compared.
      if (!unkeyedDiffers && !commandsEqual(a, b)) unkeyedDiffers = true;
      continue;
    }
    bool repeated = false;
    if (table != nullptr) {
      repeated = !enterId(table, id);
    } else {
      for (std::uint64_t k = 0; k < seenCount; ++k) repeated = repeated || seen[k] == id;
      seen[seenCount++] = id;
    }
    if (repeated) {
      // Checking one list is enough, because every index up to here holds the same id in both.
      // result is meaningful only when the function returns true.
      result = PlatformError::DuplicateObjectId;
      return true;
    }
    if (!commandsEqual(a, b))
      out.records[1 + keyed++] = frame::unionOptionalRects(frame::renderCommandExtent(a), frame::renderCommandExtent(b));
  }
  if (unkeyedDiffers) {
    // Built only after the loop, when no mismatched id can send the work to the general comparison
    // any more. If the transform and two rectangles changed, the rectangles already sit in records
    // 1 and 2, this fills record 0, and the count is 3.
    out.records[0] = unkeyedRecord(retained, count, next, count);
    out.count = keyed + 1;
  } else {
    // Closes the gap at slot 0. Going upwards reads each record before it is overwritten.
    for (std::uint64_t k = 0; k < keyed; ++k) out.records[k] = out.records[k + 1];
    out.count = keyed;
  }
  result = PlatformError::Success;
  return true;
}

}  // namespace

PlatformError compareDisplayLists(ChangeRecords& out, const RenderCommand* retained, std::uint64_t retainedCount,
                                  const RenderCommand* next, std::uint64_t nextCount) noexcept {
  out.count = 0;
  // At most one record per position and one for the unkeyed commands: the positional comparison
  // never runs out of records.
  static_assert(kMaxRenderCommands + 1 <= kMaxChangeRecords);
  // The upper bound keeps the positional pass within the records array; two empty lists are left
  // to the general path, which writes nothing for them.
  if (retainedCount == nextCount && retainedCount != 0 && retainedCount <= kMaxRenderCommands) {
    PlatformError result = PlatformError::Success;
    if (comparePositionally(out, result, retained, next, retainedCount)) return result;
  }
  const bool hashing = useHashing(retainedCount, nextCount);
  // Runs before any record is added, so a duplicate id returns with a count of 0. When hashing, it
  // also fills the tables for the two keyed passes below.
  if (PlatformError e = checkIds(hashing, retained, retainedCount, next, nextCount); e != PlatformError::Success) return e;
  auto add = [&out](const CommandExtent& r) noexcept {
    // On overflow the records already written and their count stay in place, so only the returned
    // error tells the caller that the set is incomplete.
    if (out.count >= kMaxChangeRecords) return false;
    out.records[out.count++] = r;
    return true;
  };
  if (retainedCount == 0 && nextCount == 0) return PlatformError::Success;
  // With one side empty there is nothing to pair, so the other list's whole extent becomes a
  // single record. If that list holds text the record is absent, yet it is still added and
  // counted.
  if (retainedCount == 0) return add(displayListExtent(next, nextCount)) ? PlatformError::Success : PlatformError::DiffListFull;
  if (nextCount == 0)
    return add(displayListExtent(retained, retainedCount)) ? PlatformError::Success : PlatformError::DiffListFull;

  // Unkeyed commands: one record covering both lists when any pair differs or the counts differ.
  {
    // The two cursors move independently, each skipping keyed commands, so the nth unkeyed command
    // of one list meets the nth of the other whatever their indexes are.
    std::uint64_t i = 0, j = 0;
    bool differs = false;
    for (;;) {
      while (i < retainedCount && frame::renderCommandElementId(retained[i]) != 0) ++i;
      while (j < nextCount && frame::renderCommandElementId(next[j]) != 0) ++j;
      if (i == retainedCount || j == nextCount) {
        // Both cursors have already skipped keyed commands, so one that stopped short of its end
        // stands on an unkeyed command with no partner. Retained T1 against new T1, T2 ends with j
        // on T2, a difference.
        differs = i != retainedCount || j != nextCount;
        break;
      }
      if (!commandsEqual(retained[i], next[j])) {
        differs = true;
        break;
      }
      ++i;
      ++j;
    }
    if (differs) {
      if (!add(unkeyedRecord(retained, retainedCount, next, nextCount))) return PlatformError::DiffListFull;
    }
  }

  // The same block checkIds filled, and it must not be cleared here: both tables still map each id
  // to its index.
  DiffScratch* s = hashing ? &diffScratch() : nullptr;
  for (std::uint64_t i = 0; i < retainedCount; ++i) {
    const std::uint64_t id = frame::renderCommandElementId(retained[i]);
    if (id == 0) continue;
    // The -1 makes this a pure lookup; passing an index would enter missing ids into the new
    // list's table.
    const std::int64_t at = s != nullptr ? probe(s->lists.next, next, id, -1) : scan(next, nextCount, id);
    if (at < 0) {
      if (!add(frame::renderCommandExtent(retained[i]))) return PlatformError::DiffListFull;
    } else if (static_cast<std::uint64_t>(at) != i || !commandsEqual(retained[i], next[at])) {
      // Reached when the content or the index changed, the index counting unkeyed commands as
      // well: swapping two equal-looking neighbours gives two records. The union covers both the
      // old and the new place, so a 10 by 10 rectangle moved from y 0 to y 5 gives one 10 by 15
      // record.
      const CommandExtent old = frame::renderCommandExtent(retained[i]);
      if (!add(frame::unionOptionalRects(old, frame::renderCommandExtent(next[at])))) return PlatformError::DiffListFull;
    }
  }
  // Only ids missing from the retained list are recorded here, since shared ones were settled in
  // the pass above. With 2048 commands gone, 2048 new and the unkeyed group differing, the total
  // is exactly 4097; one more new command gives DiffListFull.
  for (std::uint64_t j = 0; j < nextCount; ++j) {
    const std::uint64_t id = frame::renderCommandElementId(next[j]);
    if (id == 0) continue;
    const std::int64_t at = s != nullptr ? probe(s->lists.retained, retained, id, -1) : scan(retained, retainedCount, id);
    if (at < 0 && !add(frame::renderCommandExtent(next[j]))) return PlatformError::DiffListFull;
  }
  return PlatformError::Success;
}

}  // namespace ui::paint
