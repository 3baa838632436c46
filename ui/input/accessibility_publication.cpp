#include "ui/input/accessibility_publication.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "platform/hash/wyhash.h"
#include "ui/input/accessibility_hooks.h"
#include "ui/input/widget_queries.h"
#include "ui/layout/virtual_window.h"
#include "ui/paint/scroll_observations.h"
#include "ui/runtime/frame_profile.h"
#include "ui/runtime/runtime_delivery.h"
#include "ui/runtime/snapshot_operation.h"

namespace ui::input {
namespace {

bool selectedByValue(SemanticRole r) noexcept {
  return r == SemanticRole::listitem || r == SemanticRole::gridcell || r == SemanticRole::tab ||
         r == SemanticRole::checkbox || r == SemanticRole::radio || r == SemanticRole::switch_;
}

// Texts longer than this enter the fingerprint as their length and their hash.
constexpr std::size_t kLongText = 8192;

// Appends the records' fields in record order into a buffer that is hashed in large pieces:
// optional fields as a presence byte followed by the value when present, texts as their length
// followed by their bytes, or, for a text longer than 8 KiB, by the Wyhash (seed 0) of its bytes,
// which the digest finds (a long field's text is the same text after every key but the last; the
// text editor keeps its hash, so it is not hashed again each time). The bytes hashed are the same
// whatever the buffer's size; a buffer that never had to be emptied before the end holds them all.
class RecordBytes {
 public:
  RecordBytes(platform::hash::WyhashState& h, const TextDigest& digest, unsigned char* bytes,
              std::size_t capacity) noexcept
      : h_(h), digest_(digest), bytes_(bytes), capacity_(capacity) {}
  template <typename T>
  void value(const T& v) noexcept {
    if (used_ + sizeof v > capacity_) flush();
    std::memcpy(bytes_ + used_, &v, sizeof v);
    used_ += sizeof v;
  }
  template <typename T>
  void optional(std::uint8_t present, const T& v) noexcept {
    value(present);
    if (present != 0) value(v);
  }
  // Room for n more bytes: the place to write them with put and putOptional (held by the caller,
  // so it stays in a register), handed back with commit.
  unsigned char* reserve(std::size_t n) noexcept {
    if (used_ + n > capacity_) flush();
    return bytes_ + used_;
  }
  void commit(const unsigned char* end) noexcept { used_ = static_cast<std::size_t>(end - bytes_); }
  // Where a place handed out by reserve stands in the buffer.
  std::size_t offsetOf(const unsigned char* at) const noexcept { return static_cast<std::size_t>(at - bytes_); }
  void text(Text t) noexcept {
    const std::uint64_t length = t.size;
    value(length);
    if (t.size == 0) return;
    if (t.size > kLongText) [[unlikely]] {
      longText(t);
      return;
    }
    if (used_ + t.size > capacity_) flush();
    std::memcpy(bytes_ + used_, t.data, t.size);
    used_ += t.size;
  }
  void flush() noexcept {
    if (used_ != 0) platform::hash::wyhashUpdate(h_, {reinterpret_cast<const char*>(bytes_), used_});
    used_ = 0;
    emptied_ = true;
  }
  // Hashes what is left; answers how many bytes the buffer holds, all of them from the first, or
  // 0 when it was emptied before the end.
  std::size_t finish() noexcept {
    const std::size_t whole = emptied_ ? 0 : used_;
    flush();
    return whole;
  }
  // Kept out of line, so that the short texts' path stays small enough to be inlined.
  [[gnu::noinline]] void longText(Text t) noexcept {
    value(digest_.hash != nullptr ? digest_.hash(digest_.context, t.data, t.size) : platform::hash::wyhash(t.view()));
  }

 private:
  platform::hash::WyhashState& h_;
  const TextDigest& digest_;
  unsigned char* bytes_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  bool emptied_ = false;
};

template <typename T>
unsigned char* put(unsigned char* o, const T& v) noexcept {
  std::memcpy(o, &v, sizeof v);
  return o + sizeof v;
}

// The value is written either way and counted only when present: no branch per field.
template <typename T>
unsigned char* putOptional(unsigned char* o, std::uint8_t present, const T& v) noexcept {
  *o = present;
  std::memcpy(o + 1, &v, sizeof v);
  return o + 1 + (present != 0 ? sizeof v : 0);
}

bool textInput(std::uint8_t kind) noexcept { return kind >= 35 && kind <= 39; }

// Every byte of a record zero, padding included, by plain stores written out one by one (the
// string instruction a memset or a loop of them becomes costs more than the rest of the record).
void clearRecord(AccessibilityNodeRecord& r) noexcept {
  static_assert(sizeof(AccessibilityNodeRecord) % 8 == 0);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&r);
  using Block = unsigned char __attribute__((vector_size(16)));
  const Block zero{};
  [&]<std::size_t... k>(std::index_sequence<k...>) {
    (std::memcpy(bytes + 16 * k, &zero, 16), ...);
  }(std::make_index_sequence<sizeof(AccessibilityNodeRecord) / 16>{});
  if constexpr (sizeof(AccessibilityNodeRecord) % 16 != 0)
    std::memcpy(bytes + sizeof(AccessibilityNodeRecord) - 8, &zero, 8);
}

}  // namespace

std::int32_t publishedRoleCode(SemanticRole role) noexcept {
  using R = SemanticRole;
  switch (role) {
    case R::group:
    case R::separator: return 1;
    case R::text: return 2;
    case R::image:
    case R::chart: return 3;
    case R::button:
    case R::link: return 4;
    case R::textbox: return 5;
    case R::tooltip: return 6;
    case R::dialog: return 7;
    case R::menu: return 8;
    case R::menuitem: return 9;
    case R::list:
    case R::tree: return 10;
    case R::listitem:
    case R::treeitem: return 11;
    case R::row: return 12;
    case R::grid: return 13;
    case R::gridcell: return 14;
    case R::tab: return 15;
    case R::checkbox: return 16;
    case R::switch_: return 17;
    case R::slider: return 18;
    case R::progressbar: return 19;
    case R::radio: return 20;
    case R::radiogroup: return 21;
    default: return 0;
  }
}

namespace {

// The records, and in reusable whether they follow from the semantic tree and the view's ids
// alone: a focused text input's undo and redo come from its editor and are asked anew each time.
std::size_t buildRecords(RuntimeState& state, std::size_t viewIndex, AccessibilityNodeRecord* records,
                         bool& reusable) noexcept {
  reusable = true;
  const ViewRecord& view = state.views[viewIndex];
  const InputViewState* input = inputViewState(state, viewIndex, false);
  if (input == nullptr) return 0;
  const std::size_t count = std::min<std::size_t>(input->semanticCount, kMaxPublishedNodes);
  const NodeSpan tree = viewTree(view);
  for (std::size_t i = 0; i < count; ++i) {
    const SemanticNode& e = input->semantics[i];
    AccessibilityNodeRecord& r = records[i];
    clearRecord(r);
    r.columnIndex = e.columnIndex, r.columnIndexPresent = e.columnIndexPresent;
    if (e.parentPresent != 0 && e.parent < input->semanticCount) {
      r.parentId = input->semantics[e.parent].id;
      r.parentPresent = 1;
    }
    r.id = e.id;
    r.name = Text(std::string_view(e.name.bytes, e.name.length));
    r.valueText = Text(std::string_view(e.valueText.bytes, e.valueText.length));
    r.secondaryText = Text(std::string_view(e.secondaryText.bytes, e.secondaryText.length));
    r.selectionStart = e.selectionStart, r.selectionEnd = e.selectionEnd, r.selectionPresent = e.selectionPresent;
    r.compositionStart = e.compositionStart, r.compositionEnd = e.compositionEnd;
    r.compositionPresent = e.compositionPresent;
    r.columnCount = e.columnCount, r.columnCountPresent = e.countsPresent;
    r.rowCount = e.rowCount, r.rowCountPresent = e.countsPresent;
    r.rowIndex = e.rowIndex, r.rowIndexPresent = e.rowIndexPresent;
    r.scrollOffset = e.scrollOffset, r.scrollOffsetPresent = e.scrollPresent;
    r.scrollViewport = e.scrollViewport, r.scrollViewportPresent = e.scrollPresent;
    r.scrollContent = e.scrollContent, r.scrollContentPresent = e.scrollPresent;
    r.x = e.x, r.y = e.y, r.width = e.width, r.height = e.height;
    r.value = e.value, r.valuePresent = e.valuePresent;
    r.listIndex = e.listIndex, r.listIndexPresent = e.listPresent;
    r.listCount = e.listCount, r.listCountPresent = e.listPresent;
    r.role = publishedRoleCode(e.role);
    r.enabled = e.disabled == 0 ? 1 : 0;
    const bool focused = e.focused != 0 || (view.windowFocused && e.id != 0 && e.id == input->focusedWidgetId);
    r.focused = focused ? 1 : 0;
    // The focused text input, enabled and not composing, says whether it can be undone and redone
    // (the text editor knows); every other entry says neither.
    r.canUndo = r.canRedo = 0;
    if (!focused) {
    } else if (const std::optional<std::uint64_t> at = findNodeById(tree, e.id); at && textInput(kindOf(tree.nodes[*at]))) {
      reusable = false;
      const LayerServices& ls = state.layerServices;
      if ((tree.nodes[*at].disabled & 1u) == 0 && tree.nodes[*at].composition.present == 0 &&
          ls.textHistoryAvailability != nullptr)
        ls.textHistoryAvailability(ls.context, &state, viewIndex, e.id, &r.canUndo, &r.canRedo);
    }
    r.hovered = e.hovered != 0 || (e.id != 0 && e.id == input->hoveredWidgetId) ? 1 : 0;
    r.pressed = e.pressed != 0 || (e.id != 0 && e.id == input->pointerTargetId) ? 1 : 0;
    r.selected = e.selected != 0 || (e.valuePresent != 0 && e.value >= 0.5f && selectedByValue(e.role)) ? 1 : 0;
    r.expanded = e.expanded, r.expandedPresent = e.expandedPresent;
    r.required = e.required, r.readOnly = e.readOnly, r.invalid = e.invalid;
    r.focusable = e.focusable;
    std::memcpy(r.actions, e.actions, sizeof r.actions);
  }
  return count;
}

}  // namespace

std::size_t buildAccessibilityRecords(RuntimeState& state, std::size_t viewIndex,
                                      AccessibilityNodeRecord* records) noexcept {
  bool reusable = false;
  return buildRecords(state, viewIndex, records, reusable);
}

std::uint64_t fingerprintAccessibilityRecords(const AccessibilityNodeRecord* records, std::size_t count) noexcept {
  return fingerprintAccessibilityRecords(records, count, TextDigest{});
}

namespace {

// The fingerprint of the records, hashed through the given buffer. Keeping, the buffer's bytes
// are the whole of what was hashed when kept (the count answered; 0: they did not fit) and
// stateAt[i] where record i's state bytes stand in them.
template <bool Keeping>
std::uint64_t fingerprintThrough(const AccessibilityNodeRecord* records, std::size_t count, const TextDigest& digest,
                                 unsigned char* bytes, std::size_t capacity, std::uint32_t* stateAt,
                                 std::size_t& kept) noexcept {
  platform::hash::WyhashState h(kPublicationSeed);
  RecordBytes b(h, digest, bytes, capacity);
  b.value(static_cast<std::uint64_t>(count));
  // The fields between the texts go in as two runs, each after one check for room (at most 26
  // and 160 bytes, values of absent optionals included).
  for (std::size_t i = 0; i < count; ++i) {
    const AccessibilityNodeRecord& r = records[i];
    unsigned char* o = b.reserve(32);
    o = putOptional(o, r.columnIndexPresent, r.columnIndex);
    o = putOptional(o, r.parentPresent, r.parentId);
    o = put(o, r.id);
    b.commit(o);
    b.text(r.name);
    b.text(r.valueText);
    b.text(r.secondaryText);
    o = b.reserve(160);
    const std::uint64_t selection[2] = {r.selectionStart, r.selectionEnd};
    o = putOptional(o, r.selectionPresent, selection);
    const std::uint64_t composition[2] = {r.compositionStart, r.compositionEnd};
    o = putOptional(o, r.compositionPresent, composition);
    o = putOptional(o, r.columnCountPresent, r.columnCount);
    o = putOptional(o, r.rowCountPresent, r.rowCount);
    o = putOptional(o, r.rowIndexPresent, r.rowIndex);
    o = putOptional(o, r.scrollOffsetPresent, r.scrollOffset);
    const float frame[4] = {r.x, r.y, r.width, r.height};
    o = put(o, frame);
    o = putOptional(o, r.valuePresent, r.value);
    o = putOptional(o, r.listIndexPresent, r.listIndex);
    o = putOptional(o, r.listCountPresent, r.listCount);
    o = put(o, r.role);
    o = putOptional(o, r.scrollViewportPresent, r.scrollViewport);
    o = putOptional(o, r.scrollContentPresent, r.scrollContent);
    const std::uint8_t states[] = {r.enabled, r.focused, r.hovered, r.pressed, r.selected, r.expandedPresent,
                                   r.expandedPresent != 0 ? r.expanded : std::uint8_t{0}, r.required, r.readOnly,
                                   r.invalid, r.canUndo, r.canRedo, r.focusable};
    if constexpr (Keeping) stateAt[i] = static_cast<std::uint32_t>(b.offsetOf(o));
    o = put(o, states);
    o = put(o, r.actions);
    b.commit(o);
  }
  kept = b.finish();
  return platform::hash::wyhashFinal(h);
}

}  // namespace

std::uint64_t fingerprintAccessibilityRecords(const AccessibilityNodeRecord* records, std::size_t count,
                                              const TextDigest& digest) noexcept {
  unsigned char bytes[kLongText];
  std::size_t kept = 0;
  return fingerprintThrough<false>(records, count, digest, bytes, sizeof bytes, nullptr, kept);
}

static_assert(sizeof(PublicationMemo::publishedIds) / sizeof(std::uint64_t) == kMaxPublishedNodes);
static_assert(sizeof(PublicationMemo::records) / sizeof(AccessibilityNodeRecord) == kMaxPublishedNodes);

namespace {

// Whether the records last built of the view still stand on the same semantic tree (array, size
// and generation; the interaction sync carries the generation over, as it writes states alone)
// and the same window focus.
bool memoStands(const ViewRecord& view, const InputViewState& input) noexcept {
  const PublicationMemo& m = input.publicationMemo;
  return m.entries != nullptr && m.entries == input.semantics && m.entryCount == input.semanticCount &&
         m.generation == input.semanticsGeneration && m.windowFocused == (view.windowFocused ? 1 : 0);
}

// Whether the records last built of the view would come out the same now: they stand, the sync
// wrote no published entry's states since, and every focused, hovered or pointer target id that
// changed since is held by none of the published entries, either before or now.
bool memoHolds(const ViewRecord& view, InputViewState& input) noexcept {
  PublicationMemo& m = input.publicationMemo;
  if (!memoStands(view, input) || m.statesWritten != 0) return false;
  const std::uint64_t now[3] = {input.focusedWidgetId, input.hoveredWidgetId, input.pointerTargetId};
  if (now[0] == m.ids[0] && now[1] == m.ids[1] && now[2] == m.ids[2]) return true;
  // Each id that changed, old and new, looked for among the published ones (an id of 0 is no
  // entry's); they are kept in ascending order, so an id outside their range is none of them
  // without a search.
  const std::uint64_t* const published = m.publishedIds;
  const std::uint64_t* const publishedEnd = published + m.publishedCount;
  const std::uint64_t lowest = m.publishedCount != 0 ? published[0] : 1;
  const std::uint64_t highest = m.publishedCount != 0 ? publishedEnd[-1] : 0;
  for (int k = 0; k < 3; ++k) {
    if (now[k] == m.ids[k]) continue;
    for (const std::uint64_t c : {now[k], m.ids[k]})
      if (c != 0 && c >= lowest && c <= highest && std::binary_search(published, publishedEnd, c)) return false;
  }
  for (int k = 0; k < 3; ++k) m.ids[k] = now[k];
  return true;
}

static_assert(sizeof(platform::hash::WyhashState) <= kPublicationHashStateBytes &&
              alignof(platform::hash::WyhashState) <= 8 &&
              std::is_trivially_copyable_v<platform::hash::WyhashState>);

// The fingerprint of the kept bytes, of which those before byte `from` are the ones last hashed:
// the hash resumes from the last kept state of a step that ends at or before that byte (a
// streamed Wyhash equals the one-shot hash whatever the split), and the states of the steps
// after it are kept anew.
std::uint64_t fingerprintOfKeptBytes(PublicationMemo& m, std::size_t from) noexcept {
  constexpr std::size_t step = kPublicationHashStep;
  const std::size_t standing = std::min<std::size_t>(m.hashStatesKept, from / step);
  platform::hash::WyhashState h(kPublicationSeed);
  if (standing > 0) std::memcpy(&h, m.hashStates[standing - 1], sizeof h);
  const char* const bytes = reinterpret_cast<const char*>(m.bytes);
  std::size_t at = standing * step;
  std::size_t kept = standing;
  for (; at + step <= m.keptBytes; at += step) {
    platform::hash::wyhashUpdate(h, {bytes + at, step});
    std::memcpy(m.hashStates[kept++], &h, sizeof h);
  }
  platform::hash::wyhashUpdate(h, {bytes + at, m.keptBytes - at});
  m.hashStatesKept = kept;
  return platform::hash::wyhashFinal(h);
}

// When the kept records stand but may differ in their focused, hovered and pressed states alone
// (an id of those moved onto or off a published entry), rewrites those states in the records and
// in the kept bytes as a build would give them now, and hashes the bytes again. Answers false,
// leaving nothing to reuse, when the records do not stand or a text input becomes focused (its
// record then asks its editor whether it can be undone): those are built anew.
bool restateKeptRecords(const ViewRecord& view, InputViewState& input) noexcept {
  PublicationMemo& m = input.publicationMemo;
  if (!memoStands(view, input) || m.keptBytes == 0) return false;
  const std::uint64_t focusedId = view.windowFocused ? input.focusedWidgetId : 0;
  const std::uint64_t hoveredId = input.hoveredWidgetId, pressedId = input.pointerTargetId;
  bool changed = false;
  std::size_t firstChanged = m.keptBytes;  // the first byte rewritten
  for (std::size_t i = 0; i < m.publishedCount; ++i) {
    const SemanticNode& e = input.semantics[i];
    AccessibilityNodeRecord& r = m.records[i];
    const bool live = e.id != 0;
    const std::uint8_t focused = e.focused != 0 || (live && e.id == focusedId) ? 1 : 0;
    const std::uint8_t hovered = e.hovered != 0 || (live && e.id == hoveredId) ? 1 : 0;
    const std::uint8_t pressed = e.pressed != 0 || (live && e.id == pressedId) ? 1 : 0;
    if (focused == r.focused && hovered == r.hovered && pressed == r.pressed) continue;
    if (focused != 0 && r.focused == 0) {
      const NodeSpan tree = viewTree(view);
      if (const std::optional<std::uint64_t> at = findNodeById(tree, e.id); at && textInput(kindOf(tree.nodes[*at]))) {
        m.entries = nullptr;
        return false;
      }
    }
    r.focused = focused, r.hovered = hovered, r.pressed = pressed;
    unsigned char* states = m.bytes + m.stateAt[i];
    states[1] = focused, states[2] = hovered, states[3] = pressed;
    firstChanged = std::min<std::size_t>(firstChanged, m.stateAt[i]);
    changed = true;
  }
  if (changed) m.fingerprint = fingerprintOfKeptBytes(m, firstChanged);
  m.ids[0] = input.focusedWidgetId, m.ids[1] = input.hoveredWidgetId, m.ids[2] = input.pointerTargetId;
  m.statesWritten = 0;
  return true;
}

// The view's long texts hashed through the text editor's service when it is installed.
struct ViewTextDigest {
  RuntimeState* state;
  std::size_t viewIndex;
  static std::uint64_t hash(const void* context, const char* text, std::uint64_t length) noexcept {
    const auto* d = static_cast<const ViewTextDigest*>(context);
    const LayerServices& ls = d->state->layerServices;
    return ls.viewTextHash(ls.context, d->state, d->viewIndex, text, length);
  }
};

PlatformError publishTree(RuntimeState& state, std::size_t viewIndex, bool mayDefer) noexcept {
  ViewRecord& view = state.views[viewIndex];
  InputViewState* input = inputViewState(state, viewIndex, true);
  if (input == nullptr) return PlatformError::Success;
  AccessibilityNodeRecord records[kMaxPublishedNodes];
  // What is handed over when published: the memo's records when they are the current ones.
  const AccessibilityNodeRecord* handed = nullptr;
  std::size_t count = 0;
  std::uint64_t fingerprint = 0;
  const ExtensionHook hook = accessibilityHookOf(view);
  PublicationMemo& memo = input->publicationMemo;
  if (hook == nullptr && (memoHolds(view, *input) || restateKeptRecords(view, *input))) {
    // The same records as last time, or those with a focus, hover or press moved among them:
    // their fingerprint is known.
    fingerprint = memo.fingerprint;
    handed = memo.records;
    count = memo.publishedCount;
  } else {
    // Without a hook the records are built into the memo, to be kept when they are reusable.
    AccessibilityNodeRecord* const target = hook == nullptr ? memo.records : records;
    memo.entries = nullptr;
    bool reusable = false;
    count = buildRecords(state, viewIndex, target, reusable);
    if (hook != nullptr) {
      if (PlatformError e = askAccessibilityNodes(hook, state, viewIndex, target, count); failed(e)) return e;
    }
    const ViewTextDigest texts{&state, viewIndex};
    const TextDigest digest{state.layerServices.viewTextHash != nullptr ? &ViewTextDigest::hash : nullptr, &texts};
    if (hook == nullptr) {
      std::size_t kept = 0;
      fingerprint = fingerprintThrough<true>(target, count, digest, memo.bytes, sizeof memo.bytes, memo.stateAt, kept);
      memo.keptBytes = kept;
      memo.hashStatesKept = 0;
    } else {
      fingerprint = fingerprintAccessibilityRecords(target, count, digest);
    }
    handed = target;
    if (hook == nullptr && reusable) {
      memo.entries = input->semantics;
      memo.entryCount = input->semanticCount;
      memo.generation = input->semanticsGeneration;
      memo.ids[0] = input->focusedWidgetId, memo.ids[1] = input->hoveredWidgetId, memo.ids[2] = input->pointerTargetId;
      memo.windowFocused = view.windowFocused ? 1 : 0;
      memo.statesWritten = 0;
      memo.fingerprint = fingerprint;
      memo.publishedCount = count;
      for (std::size_t i = 0; i < count; ++i) memo.publishedIds[i] = target[i].id;
      std::sort(memo.publishedIds, memo.publishedIds + count);
    }
  }
  const bool deferring = state.inputPools->deferralDepth != 0;
  std::uint8_t decision;
  if (hook != nullptr) {
    decision = askAccessibilityPublication(hook, input->published != 0, mayDefer, deferring, fingerprint,
                                           input->fingerprint);
  } else if (input->published != 0 && fingerprint == input->fingerprint) {
    decision = accessibility_publication::kKeep;
  } else {
    decision = mayDefer && deferring ? accessibility_publication::kMarkDirty : accessibility_publication::kPublish;
  }
  if (decision == accessibility_publication::kKeep) {
    input->accessibilityDirty = 0;
    return PlatformError::Success;
  }
  if (decision == accessibility_publication::kMarkDirty) {
    input->accessibilityDirty = 1;
    return PlatformError::Success;
  }
  input->accessibilityDirty = 0;
  if (view.labelLength == 0 || view.labelLength > 64) return PlatformError::InvalidViewOptions;
  const PlatformInterface& p = state.options.platform;
  if (p.slots.publishAccessibilityNodes != nullptr) {
    const AccessibilityPublication publication{view.windowId, Text(view.labelText()), handed, count};
    if (PlatformError e = p.slots.publishAccessibilityNodes(p.slots.servicesContext, &publication); failed(e)) return e;
  }
  input->published = 1;
  input->fingerprint = fingerprint;
  return PlatformError::Success;
}

}  // namespace

PlatformError publishAccessibilityTree(RuntimeState& state, std::size_t viewIndex, bool mayDefer) noexcept {
  if (viewIndex >= state.viewCount || state.inputPools == nullptr) return PlatformError::Success;
  if (!isCanvasView(state.views[viewIndex])) return PlatformError::Success;
  // Every outcome, errors included, is an "a11y" span of the frame profile while profiling.
  const bool profiling = (state.frameProfile.enabled & 1) != 0;
  const std::uint64_t start = profiling ? readMonotonicClock() : 0;
  const PlatformError e = publishTree(state, viewIndex, mayDefer);
  if (profiling)
    (void)recordProfileSpan(state.frameProfile, kSpanAccessibility, kProfileA11y, start, readMonotonicClock());
  return e;
}

namespace {

PlatformError flushDirty(RuntimeState& state, bool unpaintedOnly) noexcept {
  for (std::size_t v = 0; v < state.viewCount && v < kMaxRuntimeViews; ++v) {
    InputViewState* input = inputViewState(state, v, false);
    if (input == nullptr || !isCanvasView(state.views[v])) continue;
    if (const ExtensionHook hook = accessibilityHookOf(state.views[v]); hook != nullptr) {
      if (!askAccessibilityFlush(hook, input->accessibilityDirty != 0, input->painted != 0, !unpaintedOnly)) continue;
    } else if (input->accessibilityDirty == 0 || (unpaintedOnly && input->painted != 0)) {
      continue;
    }
    input->accessibilityDirty = 0;
    if (PlatformError e = publishAccessibilityTree(state, v, false); failed(e)) return e;
  }
  return PlatformError::Success;
}

}  // namespace

PlatformError flushAccessibility(RuntimeState& state) noexcept { return flushDirty(state, false); }

PlatformError flushDeferredAccessibility(RuntimeState& state) noexcept { return flushDirty(state, true); }

void openInputScope(RuntimeState& state) noexcept {
  if (state.inputPools == nullptr) return;
  ++state.inputPools->scopeDepth;
  ++state.inputPools->deferralDepth;
}

PlatformError repaintAndPublishView(RuntimeState& state) noexcept {
  if (state.inputPools == nullptr) return PlatformError::Success;
  InputPools& pools = *state.inputPools;
  if (pools.scopeDepth == 0) return PlatformError::Success;
  if (--pools.scopeDepth != 0) {
    if (pools.deferralDepth != 0) --pools.deferralDepth;
    return PlatformError::Success;
  }
  PlatformError result = PlatformError::Success;
  const std::size_t views = std::min<std::size_t>(state.viewCount, kDeferredViewCount);
  for (std::size_t v = 0; v < views && !failed(result); ++v) {
    if (pools.pendingRepaint[v] == 0) continue;
    const bool publish = pools.pendingPublication[v] != 0;
    pools.pendingRepaint[v] = 0;
    pools.pendingPublication[v] = 0;
    if (!isCanvasView(state.views[v])) continue;
    if (publish) result = publishAccessibilityTree(state, v, true);
    const InputViewState* input = inputViewState(state, v, false);
    if (!failed(result) && input != nullptr && input->repaintRequested != 0) result = paintView(state, v);
  }
  if (!failed(result)) result = flushDeferredAccessibility(state);
  if (pools.deferralDepth != 0) --pools.deferralDepth;
  std::memset(pools.pendingRepaint, 0, sizeof pools.pendingRepaint);
  std::memset(pools.pendingPublication, 0, sizeof pools.pendingPublication);
  return result;
}

PlatformError paintView(RuntimeState& state, std::size_t viewIndex) noexcept {
  InputViewState* input = inputViewState(state, viewIndex, false);
  if (input != nullptr) input->repaintRequested = 0;
  const LayerServices& ls = state.layerServices;
  if (ls.paintWalk == nullptr) return PlatformError::Success;
  const PlatformError e = ls.paintWalk(ls.context, &state, viewIndex);
  if (!failed(e) && input != nullptr) input->painted = 1;
  return e;
}

PlatformError flushPendingCanvasEvents(RuntimeState& state, const HostDescriptor& descriptor,
                                       std::size_t viewIndex) noexcept {
  if (viewIndex >= state.viewCount) return PlatformError::Success;
  const ViewRecord& view = state.views[viewIndex];
  InputViewState* input = inputViewState(state, viewIndex, false);
  if (!isCanvasView(view) || input == nullptr || input->pendingScrollCount == 0) return PlatformError::Success;
  std::uint64_t ids[kMaxPendingScrollEvents];
  const std::uint64_t count = std::min<std::uint64_t>(input->pendingScrollCount, kMaxPendingScrollEvents);
  std::memcpy(ids, input->pendingScroll, count * sizeof ids[0]);
  input->pendingScrollCount = 0;
  const NodeSpan tree = viewTree(view);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::optional<std::uint64_t> at = findNodeById(tree, ids[i]);
    if (!at || kindOf(tree.nodes[*at]) != 6) continue;
    const WidgetNode& n = tree.nodes[*at];
    const WidgetRect box = paint::widgetContentBox(n);
    if (!(box.width > 0) || !(box.height > 0)) continue;
    RuntimeEvent event = makeRuntimeEvent(RuntimeEventKind::canvas_widget_scroll);
    CanvasWidgetPayload& p = event.payload.canvasWidget;
    p.windowId = view.windowId;
    p.label = Text(view.labelText());
    p.widgetId = ids[i];
    p.x = n.scrollX;
    p.y = n.value;
    // A virtualised list's visible rows, as its layout places them at this offset: the first and
    // the last (none for content that is not virtual).
    if ((n.virtualized & 1u) != 0 && n.itemCount != 0 && n.rowExtent > 0.0f) {
      const layout::VirtualWindow w =
          layout::computeVirtualWindow({n.itemCount, n.overscan, n.rowExtent, n.spacing, box.height, n.value});
      p.first = w.firstVisible;
      p.last = w.lastVisible;
    }
    if (PlatformError e = emitRuntimeEvent(state, descriptor, event); failed(e)) return e;
  }
  return PlatformError::Success;
}

}  // namespace ui::input
