/*
 * Puts accessibility questions to a compiled hook as flat byte packets: whether to flush, what
 * each node record should contain, and how to treat a publication. Every question is built the
 * same way: a zeroed request is filled at fixed offsets, callCompiledHook runs the hook with an
 * exact answer size and a validator, and the answer is then read. The reading code does not check
 * again, so it depends on callCompiledHook coming back only with an accepted answer. The node
 * question also uses the view's semantic tree twice, to write the request and to resolve parents
 * afterwards.
 */
#include "ui/input/accessibility_hooks.h"

#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "ui/input/widget_queries.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

// Shared by all three questions, so an answer of the wrong size reads the same whichever was
// asked.
constexpr std::string_view kSizeText = "invalid compiled accessibility result size";

// A block from the runtime's allocator (the C heap when the application gave none), given back on
// every path.
class RuntimeBlock {
 public:
  // The allocator and length are kept because release needs the same values again. Operations
  // without an allocate function leave the block null, which the caller must check. Only the C
  // heap branch gives zeroed memory; an application's allocator need not, so users clear the block
  // themselves.
  RuntimeBlock(const Allocator& allocator, std::size_t length) noexcept : allocator_(allocator), length_(length) {
    if (allocator_.operations != nullptr && allocator_.operations->allocate != nullptr)
      bytes_ = allocator_.operations->allocate(allocator_.context, length, alignof(std::max_align_t),
                                               reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
    else if (allocator_.operations == nullptr)
      bytes_ = std::calloc(1, length);
  }
  // Chooses by the same test as the constructor, so memory from the C heap goes to free and the
  // application's memory goes back to its own release with the original length and alignment.
  ~RuntimeBlock() {
    if (bytes_ == nullptr) return;
    if (allocator_.operations == nullptr) {
      std::free(bytes_);
    } else if (allocator_.operations->release != nullptr) {
      allocator_.operations->release(allocator_.context, bytes_, length_, alignof(std::max_align_t),
                                     reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
    }
  }
  // A copy would hold the same pointer and release it a second time.
  RuntimeBlock(const RuntimeBlock&) = delete;
  RuntimeBlock& operator=(const RuntimeBlock&) = delete;
  [[nodiscard]] std::uint8_t* bytes() const noexcept { return static_cast<std::uint8_t*>(bytes_); }

 private:
  Allocator allocator_;
  std::size_t length_;
  void* bytes_ = nullptr;
};

// Undo and redo come from the record already built for the entry, the other states from the
// semantic node. With no record (null) both bits stay clear.
std::uint32_t entryStates(const SemanticNode& e, const AccessibilityNodeRecord* built) noexcept {
  namespace an = accessibility_nodes;
  std::uint32_t s = 0;
  if (e.disabled != 0) s |= an::kStateDisabled;
  if (e.focused != 0) s |= an::kStateFocused;
  if (e.hovered != 0) s |= an::kStateHovered;
  if (e.pressed != 0) s |= an::kStatePressed;
  if (e.selected != 0) s |= an::kStateSelected;
  if (e.expanded != 0) s |= an::kStateExpanded;
  if (e.expandedPresent != 0) s |= an::kStateExpandedPresent;
  if (e.required != 0) s |= an::kStateRequired;
  if (e.readOnly != 0) s |= an::kStateReadOnly;
  if (e.invalid != 0) s |= an::kStateInvalid;
  if (built != nullptr && built->canUndo != 0) s |= an::kStateCanUndo;
  if (built != nullptr && built->canRedo != 0) s |= an::kStateCanRedo;
  if (e.focusable != 0) s |= an::kStateFocusable;
  return s;
}

// Tells only which optional parts the entry has. Of these parts the packet carries just the value
// itself, written separately by writeNodesRequest.
std::uint32_t entryPosition(const SemanticNode& e) noexcept {
  namespace an = accessibility_nodes;
  std::uint32_t p = 0;
  if (e.valuePresent != 0) p |= an::kPositionValue;
  if (e.listPresent != 0) p |= an::kPositionList;
  if (e.scrollPresent != 0) p |= an::kPositionScroll;
  if (e.selectionPresent != 0) p |= an::kPositionSelection;
  if (e.compositionPresent != 0) p |= an::kPositionComposition;
  return p;
}

// The buffer must already be zeroed and hold the header plus one entry per semantic node, because
// bytes not written here are sent as they are. Every semantic entry is written, even when fewer
// records were built.
void writeNodesRequest(const RuntimeState& state, std::size_t viewIndex, const InputViewState& input,
                       const AccessibilityNodeRecord* records, std::size_t count, std::uint8_t* q) noexcept {
  namespace an = accessibility_nodes;
  const std::uint64_t entries = input.semanticCount;
  q[an::kOperationAt] = an::kOperation;
  q[an::kWindowFocusedAt] = state.views[viewIndex].windowFocused ? 1 : 0;
  q[an::kHasFocusedAt] = input.focusedWidgetId != 0 ? 1 : 0;
  put32(q + an::kEntryCountAt, static_cast<std::uint32_t>(entries));
  put32(q + an::kCapacityAt, 64);
  put64(q + an::kFocusedIdAt, input.focusedWidgetId);
  put64(q + an::kHoveredIdAt, input.hoveredWidgetId);
  put64(q + an::kPointerTargetAt, input.pointerTargetId);
  for (std::uint64_t i = 0; i < entries; ++i) {
    const SemanticNode& e = input.semantics[i];
    std::uint8_t* r = q + an::kHeader + i * an::kEntry;
    put64(r + an::kIdAt, e.id);
    // The parent is an index into the same list, not an id. One that is absent or beyond the last
    // entry is sent as 0xFFFFFFFF, so the hook never receives an index outside the packet.
    const bool parent = e.parentPresent != 0 && e.parent < entries;
    put32(r + an::kParentAt, parent ? static_cast<std::uint32_t>(e.parent) : 0xFFFFFFFFu);
    r[an::kRoleAt] = static_cast<std::uint8_t>(e.role);
    // Entries from count onward have no record to read undo and redo from.
    put32(r + an::kStatesAt, entryStates(e, i < count ? &records[i] : nullptr));
    put32(r + an::kPositionAt, entryPosition(e));
    putF(r + an::kValueAt, e.valuePresent != 0 ? e.value : 0.0f);
    std::uint16_t actions = 0;
    // Action a becomes bit a, so an entry offering actions 0 and 3 sends 0x0009. Eleven actions
    // fit the 16-bit field.
    for (unsigned a = 0; a < 11; ++a)
      if (e.actions[a] != 0) actions = static_cast<std::uint16_t>(actions | (1u << a));
    put16(r + an::kActionsAt, actions);
  }
}

}  // namespace

// The settings hold the hook as an untyped const pointer. A view without one gives null, and the
// functions below pass their hook on untested.
ExtensionHook accessibilityHookOf(const ViewRecord& view) noexcept {
  return reinterpret_cast<ExtensionHook>(const_cast<void*>(view.paintSettings.accessibilityHook));
}

// Both paint facts share one byte as separate bits. The answer must be 0 or 1 with the remaining
// bytes zero, and 1 is returned as true.
bool askAccessibilityFlush(ExtensionHook hook, bool dirty, bool painted, bool frameFlush) noexcept {
  namespace af = accessibility_flush;
  std::uint8_t request[af::kRequest]{};
  put16(request + af::kOperationAt, af::kOperation);
  request[af::kDirtyAt] = dirty ? 1 : 0;
  request[af::kPaintedAt] = static_cast<std::uint8_t>((painted ? af::kPainted : 0) | (frameFlush ? af::kFrameFlush : 0));
  std::uint8_t answer[af::kResult];
  callCompiledHook(hook, request, sizeof request, answer, exactAnswer(kSizeText),
                   [](CompiledAnswerView a) -> std::string_view {
                     return a.u8(0) <= 1 && a.zero(1, af::kResult) ? std::string_view()
                                                                   : "invalid compiled accessibility flush";
                   });
  return answer[0] == 1;
}

// Records go in and out: undo and redo are read from them for the request, then the answer
// overwrites them. There must be no more records than semantic entries, since entry i is read for
// record i. A view without input state is a success that leaves the records alone.
PlatformError askAccessibilityNodes(ExtensionHook hook, RuntimeState& state, std::size_t viewIndex,
                                    AccessibilityNodeRecord* records, std::size_t count) noexcept {
  namespace an = accessibility_nodes;
  const InputViewState* input = inputViewState(state, viewIndex, false);
  if (input == nullptr) return PlatformError::Success;
  // Checked before the request length is computed from the count.
  if (input->semanticCount > an::kMaxEntries) return PlatformError::InvalidViewOptions;
  const std::size_t length = an::kHeader + input->semanticCount * an::kEntry;
  RuntimeBlock request(state.allocator, length);
  RuntimeBlock answerBlock(state.allocator, an::kAnswerCapacity);
  if (request.bytes() == nullptr || answerBlock.bytes() == nullptr) return PlatformError::OutOfMemory;
  // Clears the gaps between fields, which an application's allocator may have left filled.
  std::memset(request.bytes(), 0, length);
  writeNodesRequest(state, viewIndex, *input, records, count, request.bytes());
  // The answer has one record for each of the caller's, not for each entry sent, so its exact size
  // follows from count.
  const std::size_t expected = an::kAnswerHeader + count * an::kRecord;
  const std::span<std::uint8_t> answer(answerBlock.bytes(), expected);
  callCompiledHook(hook, request.bytes(), length, answer, exactAnswer(kSizeText),
                   [count](CompiledAnswerView a) -> std::string_view {
                     if (a.u32(an::kAnswerCountAt) != count || a.u32(an::kAnswerZeroAt) != 0)
                       return "invalid compiled accessibility node count";
                     // Every record is checked before the first is applied. Roles run to 21,
                     // states and actions use eleven bits (0x7FF), and the two field bits allow at
                     // most 3.
                     for (std::size_t i = 0; i < count; ++i) {
                       const std::size_t r = an::kAnswerHeader + i * an::kRecord;
                       if (a.u32(r + an::kRecordRoleAt) > 21) return "invalid compiled accessibility role";
                       if (a.u32(r + an::kRecordParentAt) > 1 || a.u32(r + an::kRecordStatesAt) > 0x7FF ||
                           a.u32(r + an::kRecordFieldsAt) > 3 || a.u32(r + an::kRecordActionsAt) > 0x7FF)
                         return "invalid compiled accessibility node flags";
                     }
                     return {};
                   });
  const CompiledAnswerView a{answer.data(), answer.size()};
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = an::kAnswerHeader + i * an::kRecord;
    AccessibilityNodeRecord& r = records[i];
    const SemanticNode& e = input->semantics[i];
    r.id = a.u64(at + an::kRecordIdAt);
    // The hook only says whether the parent is kept. The parent's id comes from the semantic tree,
    // under the same bounds test as in the request.
    const bool parent = a.u32(at + an::kRecordParentAt) == 1 && e.parentPresent != 0 && e.parent < input->semanticCount;
    r.parentPresent = parent ? 1 : 0;
    r.parentId = parent ? input->semantics[e.parent].id : 0;
    r.role = static_cast<std::int32_t>(a.u32(at + an::kRecordRoleAt));
    const std::uint32_t s = a.u32(at + an::kRecordStatesAt);
    // The order is the answer's bit order, so it must not be rearranged: 0x003 means enabled and
    // focused. Bit 0 says enabled here, whereas the request sends the opposite, disabled.
    std::uint8_t* states[] = {&r.enabled, &r.focused, &r.hovered, &r.pressed, &r.selected,  &r.expanded,
                              &r.required, &r.readOnly, &r.invalid, &r.canUndo, &r.canRedo};
    for (unsigned b = 0; b < 11; ++b) *states[b] = static_cast<std::uint8_t>((s >> b) & 1u);
    const std::uint32_t f = a.u32(at + an::kRecordFieldsAt);
    // Bit 0 is expandedPresent and bit 1 focusable, so a value of 2 sets focusable alone.
    r.expandedPresent = static_cast<std::uint8_t>(f & 1u);
    r.focusable = static_cast<std::uint8_t>((f >> 1) & 1u);
    const std::uint32_t actions = a.u32(at + an::kRecordActionsAt);
    for (unsigned b = 0; b < 11; ++b) r.actions[b] = static_cast<std::uint8_t>((actions >> b) & 1u);
  }
  return PlatformError::Success;
}

// Sends the new and the stored fingerprint side by side, with the two deferral facts as bits of
// one byte. The answer's first byte is returned as it stands, at most kPublish, and the bytes
// after it must be zero.
std::uint8_t askAccessibilityPublication(ExtensionHook hook, bool published, bool mayDefer, bool deferring,
                                         std::uint64_t fingerprint, std::uint64_t stored) noexcept {
  namespace ap = accessibility_publication;
  std::uint8_t request[ap::kRequest]{};
  put16(request + ap::kOperationAt, ap::kOperation);
  request[ap::kPublishedAt] = published ? 1 : 0;
  request[ap::kFlagsAt] = static_cast<std::uint8_t>((mayDefer ? ap::kMayDefer : 0) | (deferring ? ap::kDeferring : 0));
  put64(request + ap::kNewAt, fingerprint);
  put64(request + ap::kStoredAt, stored);
  std::uint8_t answer[ap::kResult];
  callCompiledHook(hook, request, sizeof request, answer, exactAnswer(kSizeText),
                   [](CompiledAnswerView a) -> std::string_view {
                     return a.u8(0) <= ap::kPublish && a.zero(1, ap::kResult)
                                ? std::string_view()
                                : "invalid compiled accessibility publication";
                   });
  return answer[0];
}

}  // namespace ui::input
