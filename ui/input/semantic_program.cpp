/*
 * Asks a view's compiled program for the accessibility tree through a flat byte request and turns
 * the answer into SemanticNode entries. encodeSemanticRequest writes a head and one record per
 * widget, callCompiledHook runs the program, and a check over the raw answer has to pass before an
 * entry is decoded. Decoding joins two sources: parent, role and states come from the answer,
 * while id, texts and frame come from the widget the entry names. The one-widget scroll question
 * goes through askSemanticScroll instead.
 */
#include "ui/input/semantic_program.h"

#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <span>
#include <string_view>

#include "ui/input/scroll_semantics_hooks.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/panic.h"

namespace ui::input {
namespace {

namespace sq = semantic_request;
namespace sa = semantic_answer;

// For an answer malformed as a whole: wrong length, unknown status or nonzero reserved bytes.
constexpr std::string_view kResultText = "invalid compiled semantic tree result";
// For a single entry whose widget index, role or parent is out of range.
constexpr std::string_view kSourceText = "invalid compiled semantic source";

// Owns one anonymous mapping, which the kernel hands over zero-filled; the request relies on that
// for the record bytes writeRecord skips. Both lengths used below include a 16-byte head, so an
// empty tree still maps something, where mmap would refuse a length of zero.
class Pages {
 public:
  explicit Pages(std::size_t length) noexcept : length_(length) {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) frameworkPanic("semantic tree allocation failed");
    bytes_ = static_cast<std::uint8_t*>(p);
  }
  ~Pages() { ::munmap(bytes_, length_); }
  // A copy would unmap the same range a second time.
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  std::uint8_t* bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return length_; }

 private:
  std::uint8_t* bytes_ = nullptr;
  std::size_t length_;
};

// Leaves bytes 52 to 55 and 100 to 127 of the record as the buffer held them.
void writeRecord(std::uint8_t* r, NodeSpan tree, std::uint64_t i) noexcept {
  const WidgetNode& n = tree.nodes[i];
  put32(r + sq::kRecordKindAt, kindOf(n));
  put32(r + sq::kRoleAt, static_cast<std::uint32_t>(semanticRoleOf(n)));
  put32(r + sq::kStatesAt, semanticStateBits(n));
  put32(r + sq::kActionsAt, n.actions & 0x7FFu);
  const std::optional<std::uint64_t> parent = parentOf(tree, i);
  std::uint32_t s = 0;
  if (parent) s |= sq::kStructureParent;
  if (isHidden(n)) s |= sq::kStructureHidden;
  if ((n.virtualized & 1u) != 0) s |= sq::kStructureVirtualized;
  if (n.anchored != 0) s |= sq::kStructureAnchored;
  if (n.clipsContent != 0) s |= sq::kStructureClips;
  if ((n.focusable & 1u) != 0) s |= sq::kStructureFocusable;
  if (n.explicitPositionPresent != 0) s |= sq::kStructurePosition;
  if (n.explicitCountPresent != 0) s |= sq::kStructureCount;
  if (n.explicitValuePresent != 0) s |= sq::kStructureExplicitValue;
  put32(r + sq::kStructureAt, s);
  put32(r + sq::kParentAt, parent ? static_cast<std::uint32_t>(*parent) : sq::kNone);
  // Saturates at 0xFFFFFFFE, one below kNone; a plain cast would wrap a depth of 2^32 to 0, the
  // depth of a root.
  put32(r + sq::kDepthAt, static_cast<std::uint32_t>(std::min<std::uint64_t>(n.depth, sq::kNone - 1)));
  // An explicit value wins over the widget's own, and kStructureExplicitValue tells the program
  // which of the two it got.
  putF(r + sq::kValueAt, n.explicitValuePresent != 0 ? n.explicitValue : n.value);
  put64(r + sq::kIdAt, n.id);
  put32(r + sq::kPositionAt, n.explicitPosition);
  put32(r + sq::kExplicitCountAt, n.explicitCount);
  put32(r + sq::kColumnsAt, static_cast<std::uint32_t>(std::min<std::uint64_t>(n.columns, sq::kNone)));
  put64(r + sq::kItemsAt, n.itemCount);
  const WidgetRect& f = n.layoutFrame;
  putF(r + sq::kFrameAt, f.x), putF(r + sq::kFrameAt + 4, f.y);
  putF(r + sq::kFrameAt + 8, f.width), putF(r + sq::kFrameAt + 12, f.height);
  putF(r + sq::kScrollXAt, n.scrollX);
  putF(r + sq::kPaddingAt, n.padding.top), putF(r + sq::kPaddingAt + 4, n.padding.right);
  putF(r + sq::kPaddingAt + 8, n.padding.bottom), putF(r + sq::kPaddingAt + 12, n.padding.left);
}

}  // namespace

// The bit order has to match the decoding in buildSemanticTreeWithProgram, which reads the same
// ten positions. Bit 9 carries the expanded value even when bit 8 is clear, so bit 8 must be
// tested first.
std::uint32_t semanticStateBits(const WidgetNode& n) noexcept {
  std::uint32_t s = 0;
  s |= (n.hoveredState & 1u) << 0;
  s |= (n.pressedState & 1u) << 1;
  s |= (n.focusedState & 1u) << 2;
  s |= (isDisabled(n) ? 1u : 0u) << 3;
  s |= (isSelected(n) ? 1u : 0u) << 4;
  s |= (n.required & 1u) << 5;
  s |= (n.readOnly & 1u) << 6;
  s |= (n.invalid & 1u) << 7;
  s |= (n.expandedPresent != 0 ? 1u : 0u) << 8;
  s |= (n.expandedValue & 1u) << 9;
  return s;
}

// Only the head is cleared here, so q should arrive zeroed if the unwritten record bytes are to be
// zero. The axis byte stays 0.
void encodeSemanticRequest(std::uint8_t* q, NodeSpan tree, std::uint32_t target, std::uint32_t capacity) noexcept {
  // Below 2^32 widgets the highest index is 0xFFFFFFFE, so no widget index can be mistaken for
  // kNone.
  if (tree.count >= (1ULL << 32)) frameworkPanic("semantic tree exceeds wire count");
  std::memset(q, 0, sq::kHead);
  q[sq::kKindAt] = sq::kKind;
  q[sq::kSingleAt] = target != sq::kNone ? 1 : 0;
  q[sq::kVersionAt] = 1;
  put32(q + sq::kCountAt, static_cast<std::uint32_t>(tree.count));
  put32(q + sq::kTargetAt, target);
  put32(q + sq::kCapacityAt, capacity);
  for (std::uint64_t i = 0; i < tree.count; ++i) writeRecord(q + sq::kHead + sq::kRecord * i, tree, i);
}

SemanticBuild buildSemanticTreeWithProgram(const void* program, NodeSpan tree, SemanticNode* entries) noexcept {
  // Tested before the count sizes a mapping; encodeSemanticRequest repeats the test for its other
  // callers.
  if (tree.count >= (1ULL << 32)) frameworkPanic("semantic tree exceeds wire count");
  const Pages request(sq::kHead + sq::kRecord * tree.count);
  std::uint8_t* q = request.bytes();
  encodeSemanticRequest(q, tree, sq::kNone, sa::kCapacity);
  const Pages answer(sa::kHead + sa::kEntry * sa::kCapacity);
  const std::span<std::uint8_t> room(answer.bytes(), answer.size());
  const std::uint64_t widgets = tree.count;
  // The program must report the full room as its length, however few entries it fills. The check
  // returns an empty text to accept the answer; any other text is the one the process ends with.
  callCompiledHook(reinterpret_cast<ExtensionHook>(const_cast<void*>(program)), q, request.size(), room,
                   exactAnswer(kResultText), [widgets](CompiledAnswerView a) -> std::string_view {
                     const std::uint32_t count = a.u32(sa::kCountAt);
                     if (a.u32(sa::kStatusAt) > 2 || !a.zero(8, sa::kHead)) return kResultText;
                     // Has to come before the loop, which would otherwise read entries past the
                     // end of the room.
                     if (count > sa::kCapacity) return "compiled semantics exceeded output capacity";
                     for (std::uint32_t i = 0; i < count; ++i) {
                       const std::size_t e = sa::kHead + sa::kEntry * i;
                       const auto parent = static_cast<std::int32_t>(a.u32(e + sa::kParentAt));
                       // The widget bound protects the tree.nodes lookup below, the role bound the
                       // cast to SemanticRole. A parent must be an earlier entry, which rules out
                       // cycles: entry 0 can only have -1, entry 3 may have -1 to 2. Entries are
                       // checked under status 1 and 2 as well.
                       if (a.u32(e + sa::kWidgetAt) >= widgets || a.u32(e + sa::kRoleAt) >= 27 || parent < -1 ||
                           parent >= static_cast<std::int32_t>(i))
                         return kSourceText;
                     }
                     return {};
                   });
  const CompiledAnswerView a{answer.bytes(), answer.size()};
  const std::uint32_t status = a.u32(sa::kStatusAt);
  // Both failures return before an entry is written, so the caller's buffer is untouched.
  if (status == 1) return {0, PlatformError::WidgetDepthExceeded};
  if (status == 2) return {0, PlatformError::WidgetSemanticsListFull};
  const std::uint32_t count = a.u32(sa::kCountAt);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = sa::kHead + sa::kEntry * i;
    SemanticNode& e = entries[i];
    // The caller's buffer may still hold an older tree, and the value, list and scroll fields
    // below are written only when present.
    std::memset(static_cast<void*>(&e), 0, sizeof e);
    const WidgetNode& n = tree.nodes[a.u32(at + sa::kWidgetAt)];
    e.id = n.id;
    const auto parent = static_cast<std::int32_t>(a.u32(at + sa::kParentAt));
    e.parentPresent = parent >= 0 ? 1 : 0;
    e.parent = parent >= 0 ? static_cast<std::uint64_t>(parent) : 0;
    e.role = static_cast<SemanticRole>(a.u32(at + sa::kRoleAt));
    const std::uint32_t fields = a.u32(at + sa::kFieldsAt);
    // Field bits 0 to 2 select the texts; the frame and text ranges are copied whatever the bits
    // say.
    takeWidgetTexts(e, n, fields);
    e.focusable = (fields >> 3) & 1u;
    e.valuePresent = (fields >> 4) & 1u;
    if (e.valuePresent != 0) e.value = a.f32(at + sa::kValueAt);
    const std::uint32_t st = a.u32(at + sa::kStatesAt);
    // States are the program's answer, not the widget's flags, so the two may differ.
    e.hovered = st & 1u, e.pressed = (st >> 1) & 1u, e.focused = (st >> 2) & 1u, e.disabled = (st >> 3) & 1u;
    e.selected = (st >> 4) & 1u, e.required = (st >> 5) & 1u, e.readOnly = (st >> 6) & 1u, e.invalid = (st >> 7) & 1u;
    e.expandedPresent = (st >> 8) & 1u, e.expanded = (st >> 9) & 1u;
    const std::uint32_t actions = a.u32(at + sa::kActionBitsAt);
    for (int b = 0; b < 11; ++b) e.actions[b] = static_cast<std::uint8_t>((actions >> b) & 1u);
    e.listPresent = a.u32(at + sa::kListAt) & 1u;
    if (e.listPresent != 0) e.listIndex = a.u32(at + sa::kListAt + 4), e.listCount = a.u32(at + sa::kListAt + 8);
    const std::uint32_t grid = a.u32(at + sa::kGridBitsAt);
    e.rowIndexPresent = grid & 1u;
    e.columnIndexPresent = (grid >> 1) & 1u;
    // One flag covers both counts, so bits 2 and 3 must both be set: grid bits 0b1100 give 1,
    // 0b0100 gives 0.
    e.countsPresent = (grid >> 2) & (grid >> 3) & 1u;
    // Copied even when their presence bits are clear; readers have to look at the flags first.
    e.rowIndex = a.u64(at + sa::kGridAt), e.columnIndex = a.u64(at + sa::kGridAt + 8);
    e.rowCount = a.u64(at + sa::kGridAt + 16), e.columnCount = a.u64(at + sa::kGridAt + 24);
    if ((a.u32(at + sa::kScrollAt) & 1u) != 0) {
      e.scrollPresent = 1;
      e.scrollOffset = a.f32(at + sa::kScrollAt + 4);
      e.scrollViewport = a.f32(at + sa::kScrollAt + 8);
      e.scrollContent = a.f32(at + sa::kScrollAt + 12);
    }
  }
  return {count, PlatformError::Success};
}

SemanticScrollExtents askSemanticScrollObservation(const void* program, NodeSpan tree, std::uint64_t index,
                                                   WidgetRect box, bool horizontal) noexcept {
  // An index outside the tree gets an absent observation without running the program.
  if (index >= tree.count) return {};
  const SemanticScrollAnswer a = askSemanticScroll(program, tree, index, &box,
                                                   horizontal ? ScrollQuestion::Horizontal : ScrollQuestion::Vertical);
  const ScrollObservation& o = horizontal ? a.horizontal : a.vertical;
  if (o.present == 0) return {};
  return {o.viewport, o.content, true};
}

}  // namespace ui::input
