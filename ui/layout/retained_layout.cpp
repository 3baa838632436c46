/*
 * Turns a declared widget tree that has already been laid out into the view's retained tree,
 * keeping live state such as toggles, texts and scroll offsets. applyViewWidgetTree flattens the
 * declaration into per-thread scratch, and runRetainedLayoutPass matches it to the previous tree
 * by id and kind. The pass first counts all content, then allocates one block and copies into it,
 * so counting and copying must see the same reconciled nodes. Retained nodes are overwritten in
 * place, so everything needed from the old tree is moved to scratch first. Scroll clamping,
 * anchored placement and text offsets run afterwards on the committed tree.
 */
#include "ui/layout/retained_layout.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ui/layout/layout_program.h"
#include "ui/layout/layout_hooks.h"
#include "ui/layout/scroll_content.h"
#include "ui/layout/retained_state_policy.h"
#include "ui/layout/retained_strata_hook.h"
#include "ui/layout/text_field.h"
#include "ui/layout/text_reconcile.h"
#include "ui/layout/widget_metrics.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/panic.h"
#include "ui/runtime/runtime_commands.h"
#include "ui/text/text_measure.h"

// Divisions: the per-thread scratch and its identity indexes; admission (counting content);
// commit (copying content into the new store); live-state carry-over; scroll clamping; anchored
// strata; the pass itself.

namespace ui::layout {
namespace {

// The kind is the low six bits; the top two are ignored, so 78 (64 + 14) is handled as kind 14.
constexpr std::uint8_t kindOf(std::uint8_t kind) noexcept { return static_cast<std::uint8_t>(kind & 63u); }
// Clamping a scroll container leaves these kinds where they are, and the built-in strata loop does
// not place them.
bool isOverlayKind(std::uint8_t kind) noexcept { return kindOf(kind) >= 19 && kindOf(kind) <= 21; }
bool isTextInputKind(std::uint8_t kind) noexcept { return kindOf(kind) >= 35 && kindOf(kind) <= 39; }
// The interactive kinds whose state is on or off. Kinds 16 and 51 are interactive too but carry a
// number, so they must stay out of this list.
bool isOnOffKind(std::uint8_t kind) noexcept {
  switch (kindOf(kind)) {
    case 14: case 32: case 41: case 42: case 44: case 46: case 47: case 48: case 49: case 50: return true;
    default: return false;
  }
}

// --- Scratch and identity indexes ---

struct InteractiveRecord {
  std::uint64_t id;
  // For kind 16 this is the height of the previous frame, not the node's value.
  float value;
  std::uint8_t kind;
  // Bit 0 of expanded alone; carryLiveState also treats a value of 0.5 or more as on.
  std::uint8_t on;
  // 1 when the widget was the view's activeWidget as the tables were built.
  std::uint8_t active;
};

// Finds where a widget stood in the previous tree, so that its scroll state follows it to a new
// position.
struct OldNodeRecord {
  std::uint64_t id;
  std::uint8_t kind;
  // Position in the old tree and in Scratch::oldScroll. It can differ from the record's own
  // position in oldNodes, because nodes without an id get no record.
  std::uint32_t index;
};

// One slot above the limit lets a tree that is one node too large be laid out in full and then
// refused by its count; a larger one fills the list, which applyViewWidgetTree maps to the same
// error.
constexpr std::uint64_t kFlatCapacity = kRetainedWidgetLimit + 1;

// Working memory of one pass, reused by the next pass on the same thread. No constructor runs on
// it, so anything not written in the current pass is left over from an earlier one, and each count
// must be reset before use.
struct Scratch {
  InteractiveRecord interactive[kRetainedWidgetLimit];
  // Bucket arrays hold an entry's position plus one; 0 marks a free bucket.
  std::uint32_t interactiveBuckets[kRetainedIndexBuckets];
  std::uint64_t interactiveCount;
  // Indexes view.declaredStates, which lives in the view and not in this scratch.
  std::uint32_t declaredBuckets[kRetainedIndexBuckets];
  RetainedTextState texts[kRetainedWidgetLimit];
  std::uint32_t textBuckets[kRetainedIndexBuckets];
  std::uint64_t textCount;
  OldNodeRecord oldNodes[kRetainedWidgetLimit];
  std::uint32_t oldNodeBuckets[kRetainedIndexBuckets];
  std::uint64_t oldNodeCount;
  // A copy indexed by old position, needed because the commit overwrites view.scroll while it
  // still looks up old offsets.
  ScrollState oldScroll[kRetainedWidgetLimit];
  // Collected here during the commit, since carryLiveState still reads the previous declarations
  // from the view.
  DeclaredWidgetState newDeclared[kRetainedWidgetLimit];
  std::uint8_t inert[kFlatCapacity];  // the node or an ancestor is inert
  WidgetNode flat[kFlatCapacity];     // a declared tree laid out for the pass
  WidgetNode anchored[kFlatCapacity]; // one anchored subtree laid out again
};

// Owns the mapping and releases it when the thread ends. Copying is deleted so that two owners
// cannot unmap the same block.
struct ScratchRegion {
  Scratch* scratch = nullptr;
  ScratchRegion() = default;
  ScratchRegion(const ScratchRegion&) = delete;
  ScratchRegion& operator=(const ScratchRegion&) = delete;
  ~ScratchRegion() {
    if (scratch != nullptr) munmap(scratch, sizeof(Scratch));
  }
};

thread_local ScratchRegion tScratch;

// This thread's scratch, or null when its pages cannot be had; the pass then answers
// OutOfMemory with the view unchanged, and the next pass tries again.
Scratch* threadScratch() noexcept {
  if (tScratch.scratch == nullptr) {
    // Anonymous pages arrive zeroed and are normally backed by memory only once touched, so arrays
    // sized for the full limit cost little for small trees.
    void* block = mmap(nullptr, sizeof(Scratch), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    tScratch.scratch = static_cast<Scratch*>(block);
  }
  return tScratch.scratch;
}

// Spreads ids over all bits. The index keeps only the low bits of the result, so ids that differ
// only in their high bits would otherwise share a bucket.
std::uint64_t splitMix64(std::uint64_t x) noexcept {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Under 64 entries a linear scan is used and the buckets are not written, so they may hold an
// older pass's positions. Building, lookup and the text table must all decide through this one
// function.
bool indexed(std::uint64_t count) noexcept { return count >= 64 && count <= kRetainedWidgetLimit; }

// Open addressing with linear probing. Entries go in by position, so among entries with equal id
// and kind the first is met first, just as in the linear scan. The mask needs a bucket count that
// is a power of two, and the probe loop needs at least one free bucket.
template <class Entry>
void buildIndex(const Entry* entries, std::uint64_t count, std::uint32_t* buckets) noexcept {
  if (!indexed(count)) return;
  std::memset(buckets, 0, kRetainedIndexBuckets * sizeof(std::uint32_t));
  for (std::uint64_t i = 0; i < count; ++i) {
    // Id 0 means no identity; such entries can never be found.
    if (entries[i].id == 0) continue;
    std::uint64_t b = splitMix64(entries[i].id) & (kRetainedIndexBuckets - 1);
    while (buckets[b] != 0) b = (b + 1) & (kRetainedIndexBuckets - 1);
    buckets[b] = static_cast<std::uint32_t>(i + 1);
  }
}

// Both id and kind must match, so a widget that keeps its id but changes kind starts without its
// old state. The count must be the one given to buildIndex, because it decides between buckets and
// scan.
template <class Entry>
const Entry* findEntry(const Entry* entries, std::uint64_t count, const std::uint32_t* buckets, std::uint64_t id,
                       std::uint8_t kind) noexcept {
  if (id == 0) return nullptr;
  const std::uint8_t k = kindOf(kind);
  if (indexed(count)) {
    std::uint64_t b = splitMix64(id) & (kRetainedIndexBuckets - 1);
    // An empty bucket ends the search; the probe count ends it even when no bucket is free.
    for (std::uint64_t probes = 0; probes < kRetainedIndexBuckets && buckets[b] != 0; ++probes) {
      const Entry& e = entries[buckets[b] - 1];
      if (e.id == id && kindOf(e.kind) == k) return &e;
      b = (b + 1) & (kRetainedIndexBuckets - 1);
    }
    return nullptr;
  }
  for (std::uint64_t i = 0; i < count; ++i)
    if (entries[i].id == id && kindOf(entries[i].kind) == k) return &entries[i];
  return nullptr;
}

// Either representation is enough: bit 0 of expanded, or a value of at least 0.5. A NaN value
// counts as off.
bool declaredOn(const WidgetNode& w) noexcept { return (w.expanded & 1u) != 0 || w.value >= 0.5f; }

// The previous tree as lookup tables: interactive records, text states and node positions.
void buildPreviousTables(const RetainedLayout& view, Scratch& s) noexcept {
  s.interactiveCount = s.textCount = s.oldNodeCount = 0;
  // A view without storage has no previous tree; all three tables then end up empty and nothing is
  // carried over.
  const std::uint64_t n = view.storage != nullptr ? std::min(view.count, kRetainedWidgetLimit) : 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const WidgetNode& node = view.nodes[i];
    // Copied before the id check, so oldScroll keeps the numbering of the old tree.
    s.oldScroll[i] = view.scroll[i];
    if (node.id == 0) continue;
    s.oldNodes[s.oldNodeCount++] = {node.id, kindOf(node.kind), static_cast<std::uint32_t>(i)};
    if (isInteractiveKind(node.kind)) {
      const float value = kindOf(node.kind) == 16 ? node.frame.height : node.value;
      s.interactive[s.interactiveCount++] = {node.id, value, kindOf(node.kind),
                                             static_cast<std::uint8_t>(node.expanded & 1u),
                                             static_cast<std::uint8_t>(node.id == view.activeWidget ? 1 : 0)};
    }
    if (kindOf(node.kind) == 26 || isTextInputKind(node.kind)) {
      // Reads declaredBuckets, so the index over view.declaredStates has to be built before this
      // function runs.
      const DeclaredWidgetState* seen =
          findEntry(view.declaredStates, view.declaredStateCount, s.declaredBuckets, node.id, node.kind);
      RetainedTextState& t = s.texts[s.textCount++];
      t = RetainedTextState{};
      t.id = node.id;
      t.kind = kindOf(node.kind);
      // Points into the old content block, which therefore has to outlive the commit.
      t.liveText = node.label;
      t.liveLength = node.labelLength;
      // Length and hash describe the text last declared, as opposed to the live text. Without a
      // record the live text stands in for it.
      t.declaredLength = seen != nullptr ? seen->textLength : node.labelLength;
      t.declaredHash = seen != nullptr ? seen->textHash : declaredTextHash(node.label, node.labelLength);
      t.textRevision = node.textRevision;
      t.selection = node.selection;
      t.composition = node.composition;
      t.scrollX = node.textScrollX;
      t.scrollY = node.textScrollY;
      t.focusVisible = node.focusVisible;
      t.paintedFrame = node.paintedFrame;
      t.paintedFramePresent = node.paintedFramePresent;
    }
  }
  buildIndex(s.interactive, s.interactiveCount, s.interactiveBuckets);
  buildIndex(s.texts, s.textCount, s.textBuckets);
  buildIndex(s.oldNodes, s.oldNodeCount, s.oldNodeBuckets);
}

// Marks every node that is inert itself or below an inert ancestor.
void markInert(const WidgetNode* nodes, std::uint64_t count, std::uint8_t* inert) noexcept {
  // One forward sweep is enough because parents come before their children; a parent link that
  // does not point backwards is ignored.
  for (std::uint64_t i = 0; i < count; ++i) {
    const WidgetNode& n = nodes[i];
    const bool parentInert = n.hasParent != 0 && n.parentIndex < i && inert[n.parentIndex] != 0;
    inert[i] = static_cast<std::uint8_t>(parentInert || (n.inert & 1u) != 0);
  }
}

// Called twice for each node, once to count and once to commit. Both calls must give the same
// content, as the block is sized from the first; the text table in scratch and the old content
// stay unchanged in between.
WidgetNode reconciled(const WidgetNode& declared, bool inert, const TextReconcileContext& texts,
                      std::uint64_t index) noexcept {
  if (inert) return declared;
  return reconcileWidgetText(declared, texts, index);
}

// --- Admission ---

struct ContentTotals {
  std::uint64_t bytes, spans, menuItems, series, points, labels;
  std::uint64_t textStates, textStateBytes;
};

// Tells whether a span is a slice of the widget's own label. With a 10-byte label, a span at
// offset 6 with length 4 is inside, and one with length 5 is not. Comparing against the remaining
// length avoids an address sum that could wrap.
bool spanInsideLabel(const WidgetNode& w, const TextRun& run) noexcept {
  if (w.label == nullptr || run.text == nullptr) return false;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(w.label);
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(run.text);
  return at >= start && at - start <= w.labelLength && run.length <= w.labelLength - (at - start);
}

// Must count exactly what commitContent copies. An 11-byte label with two spans that slice it
// needs 11 bytes; if one 5-byte span points elsewhere, it needs 16.
void countContent(const WidgetNode& w, ContentTotals& t) noexcept {
  t.bytes += w.labelLength;
  for (std::uint64_t r = 0; r < w.spanCount; ++r)
    if (!spanInsideLabel(w, w.spans[r])) t.bytes += w.spans[r].length;
  t.spans += w.spanCount;
  for (std::uint64_t m = 0; m < w.menuItemCount; ++m) t.bytes += w.menuItems[m].labelLength + w.menuItems[m].commandLength;
  t.menuItems += w.menuItemCount;
  for (std::uint64_t c = 0; c < w.chartSeriesCount; ++c) {
    t.bytes += w.chartSeries[c].nameLength;
    t.points += w.chartSeries[c].valueCount + w.chartSeries[c].upperCount;
  }
  t.series += w.chartSeriesCount;
  for (std::uint64_t l = 0; l < w.chartLabelCount; ++l) t.bytes += w.chartLabels[l].length;
  t.labels += w.chartLabelCount;
  // The same condition guards the copy in commitContent, so a composition without text takes no
  // room in either place.
  if (w.composition.present != 0 && w.composition.text != nullptr) t.bytes += w.composition.length;
}

// Totals equal to a limit are accepted. When several limits are exceeded, the order of the tests
// decides which error the caller sees.
PlatformError checkTotals(const ContentTotals& t) noexcept {
  if (t.spans > kRetainedSpanLimit) return PlatformError::WidgetSpanLimitReached;
  if (t.menuItems > kRetainedMenuItemLimit) return PlatformError::WidgetContextMenuLimitReached;
  if (t.series > kRetainedChartSeriesLimit) return PlatformError::WidgetChartSeriesLimitReached;
  if (t.points > kRetainedChartPointLimit) return PlatformError::WidgetChartPointsLimitReached;
  if (t.labels > kRetainedChartLabelLimit) return PlatformError::WidgetChartLabelsLimitReached;
  if (t.bytes > kRetainedContentByteLimit) return PlatformError::WidgetTextTooLarge;
  if (t.textStates > kRetainedWidgetLimit || t.textStateBytes > kRetainedContentByteLimit) {
    return PlatformError::WidgetTextTooLarge;
  }
  return PlatformError::Success;
}

// --- Commit ---

std::uint64_t alignUp(std::uint64_t n) noexcept { return (n + 7u) & ~std::uint64_t{7}; }

// One block holding every array of the new content store, sized by the admission totals.
bool allocateContent(const ContentTotals& t, WidgetContentStore& store, void*& block) noexcept {
  const std::uint64_t spans = alignUp(t.spans * sizeof(TextRun));
  const std::uint64_t menus = alignUp(t.menuItems * sizeof(WidgetMenuItem));
  const std::uint64_t labels = alignUp(t.labels * sizeof(ChartLabel));
  const std::uint64_t series = alignUp(t.series * sizeof(ChartSeries));
  // Every section is rounded up to 8 bytes so that the next one starts aligned: three floats take
  // 12 bytes and occupy 16. The character bytes come last because they need no alignment.
  const std::uint64_t points = alignUp(t.points * sizeof(float));
  const std::uint64_t bytes = alignUp(t.bytes);
  // malloc(0) may return null, which would look like a failed allocation, so a tree without any
  // content still asks for 8 bytes.
  block = std::malloc(std::max<std::uint64_t>(spans + menus + labels + series + points + bytes, 8));
  if (block == nullptr) return false;
  auto* base = static_cast<unsigned char*>(block);
  // Resetting the store sets its counts to zero; they serve as write positions during the commit.
  store = WidgetContentStore{};
  store.spans = reinterpret_cast<TextRun*>(base);
  store.menuItems = reinterpret_cast<WidgetMenuItem*>(base + spans);
  store.labels = reinterpret_cast<ChartLabel*>(base + spans + menus);
  store.series = reinterpret_cast<ChartSeries*>(base + spans + menus + labels);
  store.points = reinterpret_cast<float*>(base + spans + menus + labels + series);
  store.bytes = reinterpret_cast<char*>(base + spans + menus + labels + series + points);
  return true;
}

// Appends without a terminator, so the length must travel with the pointer. The room was reserved
// by countContent. An empty text also gets a non-null pointer, possibly the same one as the text
// stored after it; its source may be null because memcpy is skipped.
const char* storeText(WidgetContentStore& store, const char* text, std::uint64_t length) noexcept {
  char* at = store.bytes + store.byteCount;
  if (length > 0) std::memcpy(at, text, length);
  store.byteCount += length;
  return at;
}

// Same scheme as storeText, counted in floats; an empty series may pass null values.
const float* storePoints(WidgetContentStore& store, const float* values, std::uint64_t count) noexcept {
  float* at = store.points + store.pointCount;
  if (count > 0) std::memcpy(at, values, count * sizeof(float));
  store.pointCount += count;
  return at;
}

// Copies the widget's content into the store and points the widget at the copies. Command ids of
// menu items are checked first, so a refused widget adds nothing.
PlatformError commitContent(WidgetNode& w, WidgetContentStore& store) noexcept {
  for (std::uint64_t m = 0; m < w.menuItemCount; ++m) {
    const WidgetMenuItem& item = w.menuItems[m];
    // An item without a command is allowed and has nothing to validate.
    if (item.commandLength == 0) continue;
    if (const PlatformError e = validateCommandSegment({item.command, item.commandLength}); failed(e)) return e;
  }
  // The widget keeps its old pointers until the end of the function: spanInsideLabel compares
  // against w.label, and the offset of a span is measured from the old label.
  const char* oldLabel = w.label;
  const char* label = storeText(store, w.label, w.labelLength);
  TextRun* spans = store.spans + store.spanCount;
  for (std::uint64_t r = 0; r < w.spanCount; ++r) {
    TextRun run = w.spans[r];
    // A slice of the label stays a slice: a span that began 6 bytes into the old label begins 6
    // bytes into the copy. Other spans get a copy of their own.
    run.text = spanInsideLabel(w, run) ? label + (run.text - oldLabel) : storeText(store, run.text, run.length);
    spans[r] = run;
  }
  store.spanCount += w.spanCount;
  WidgetMenuItem* items = store.menuItems + store.menuItemCount;
  for (std::uint64_t m = 0; m < w.menuItemCount; ++m) {
    WidgetMenuItem item = w.menuItems[m];
    item.label = storeText(store, item.label, item.labelLength);
    item.command = storeText(store, item.command, item.commandLength);
    items[m] = item;
  }
  store.menuItemCount += w.menuItemCount;
  ChartSeries* series = store.series + store.seriesCount;
  for (std::uint64_t c = 0; c < w.chartSeriesCount; ++c) {
    ChartSeries one = w.chartSeries[c];
    one.name = storeText(store, one.name, one.nameLength);
    one.values = storePoints(store, one.values, one.valueCount);
    one.upperValues = storePoints(store, one.upperValues, one.upperCount);
    series[c] = one;
  }
  store.seriesCount += w.chartSeriesCount;
  ChartLabel* labels = store.labels + store.labelCount;
  for (std::uint64_t l = 0; l < w.chartLabelCount; ++l) {
    labels[l] = {storeText(store, w.chartLabels[l].text, w.chartLabels[l].length), w.chartLabels[l].length};
  }
  store.labelCount += w.chartLabelCount;
  if (w.composition.present != 0 && w.composition.text != nullptr) {
    w.composition.text = storeText(store, w.composition.text, w.composition.length);
  }
  w.label = label;
  // Empty lists become null; the computed address would otherwise be the place where the next
  // widget's entries go.
  w.spans = w.spanCount > 0 ? spans : nullptr;
  w.menuItems = w.menuItemCount > 0 ? items : nullptr;
  w.chartSeries = w.chartSeriesCount > 0 ? series : nullptr;
  w.chartLabels = w.chartLabelCount > 0 ? labels : nullptr;
  return PlatformError::Success;
}

// --- Live state ---

void setOnState(WidgetNode& w, bool on) noexcept {
  // Changes only bit 0 and leaves the other bits of expanded alone. The value is set along with it
  // because readers accept either one as on.
  w.expanded = static_cast<std::uint8_t>((w.expanded & ~1u) | (on ? 1u : 0u));
  w.value = on ? 1.0f : 0.0f;
}

constexpr std::string_view kTogglePolicyFailure = "invalid toggle state policy result";

// Chooses between the declared state and the one the user left, with a rule for each kind. The
// caller passes only enabled, non-inert interactive widgets with an id. It relies on
// view.declaredStates still holding the previous pass's declarations.
void carryLiveState(WidgetNode& w, const Scratch& s, const RetainedLayout& view) noexcept {
  const std::uint8_t kind = kindOf(w.kind);
  const InteractiveRecord* prev = findEntry(s.interactive, s.interactiveCount, s.interactiveBuckets, w.id, kind);
  const bool isDeclaredOn = declaredOn(w);
  if (prev == nullptr) {
    // A widget without a predecessor takes the declared state, written to both fields; other kinds
    // keep their declared value as it is.
    if (isOnOffKind(kind)) setOnState(w, isDeclaredOn);
    return;
  }
  const DeclaredWidgetState* seen =
      findEntry(view.declaredStates, view.declaredStateCount, s.declaredBuckets, w.id, kind);
  const bool liveOn = prev->on != 0 || prev->value >= 0.5f;
  const bool policy = w.policyHook != nullptr;
  namespace ct = carried_toggle;
  // Packs the declared and the live state for a policy; the policy is asked only when the widget
  // has a hook.
  const auto bits = static_cast<std::uint8_t>((isDeclaredOn ? ct::kDeclaredOn : 0u) | (liveOn ? ct::kLiveOn : 0u));
  switch (kind) {
    case 14:
      if (policy) {
        // The accordion policy also sees the state the last pass saw declared.
        const auto seenBits =
            static_cast<std::uint8_t>(seen == nullptr ? 0u : seen->on != 0 ? ct::kSeen | ct::kSeenOn : ct::kSeen);
        setOnState(w, askCarriedToggle(w, bits | seenBits, "invalid accordion state policy result"));
        return;
      }
      // Without a policy, kind 14 follows the same rule as the kinds below.
      [[fallthrough]];
    case 41:
    case 42:
    case 44:
    case 46:
    case 48: {
      // Only a declaration the last pass saw otherwise wins; without one the live state stays.
      const bool declarationChanged = seen != nullptr && (seen->on != 0) != isDeclaredOn;
      // Declared off in both passes and switched on by the user: it stays on. Declared on before
      // and off now: it goes off, whatever the live state.
      setOnState(w, declarationChanged ? isDeclaredOn : liveOn);
      return;
    }
    case 32: {
      if (policy) {
        setOnState(w, askCarriedToggle(w, bits, kTogglePolicyFailure));
        return;
      }
      // Stronger than the rule above: if the widget is declared on now or was in the last pass,
      // the declaration decides, so a live "off" does not survive a declared "on". The live state
      // is kept only when neither pass declares it on.
      const bool followDeclaration = (seen != nullptr && seen->on != 0) || isDeclaredOn;
      setOnState(w, followDeclaration ? isDeclaredOn : liveOn);
      return;
    }
    // Without a policy these kinds use the declaration only on first appearance; after that the
    // live state stays even when the declaration changes.
    case 47:
    case 49:
    case 50:
      // A policy's "off" falls back to the previous value alone.
      setOnState(w, policy ? askCarriedToggle(w, bits, kTogglePolicyFailure) || prev->value >= 0.5f
                           : liveOn);
      return;
    case 16: {
      // Takes the largest of the minimum, the height laid out now and the previous frame's height:
      // 80 now after 120 before gives 120, if the minimum is not larger. A policy receives this
      // result as its last argument.
      const float grown = std::max({carried_size::kMinimum, w.frame.height, prev->value});
      w.value = policy ? askCarriedSize(w, w.frame.height, prev->value, grown) : grown;
      return;
    }
    case 51: {
      // The live value stays while the widget is active or its declaration is unchanged. Declared
      // 0.3 twice and moved to 0.7, it remains 0.7; declaring 0.5 then sets 0.5, unless it is
      // active.
      const bool keep = prev->active != 0 || (seen != nullptr && seen->value == w.value);
      const float v = keep ? prev->value : w.value;
      // NaN is replaced first because std::clamp would return it unchanged.
      const float kept = std::clamp(std::isnan(v) ? 0.0f : v, 0.0f, 1.0f);
      if (!policy) {
        w.value = kept;
        return;
      }
      namespace cl = carried_slider;
      const auto flags = static_cast<std::uint8_t>((prev->active != 0 ? cl::kFlagActive : 0u) |
                                                   (seen != nullptr ? cl::kFlagSeen : 0u));
      // Without an earlier declaration the policy gets 0 in its place; kFlagSeen tells that apart
      // from a declared 0.
      w.value = askCarriedSlider(w, flags, w.value, prev->value, seen != nullptr ? seen->value : 0.0f, kept);
      return;
    }
    default: return;
  }
}

// --- Scroll containers ---

std::uint64_t subtreeEnd(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index) noexcept {
  // Descendants directly follow their ancestor and have a greater depth, so the first node that is
  // not deeper ends the subtree. For depths 0, 1, 2, 1 the subtree of index 1 ends at 3. The
  // result is one past the last node.
  std::uint64_t e = index + 1;
  while (e < count && nodes[e].depth > nodes[index].depth) ++e;
  return e;
}

// Both frames move together, so the difference between them is kept.
void moveFrame(WidgetNode& n, float dx, float dy) noexcept {
  n.frame.x += dx;
  n.frame.y += dy;
  n.layoutFrame.x += dx;
  n.layoutFrame.y += dy;
}

// Keeps each scrolling axis's offset between 0 and what the content allows; an axis that does
// not scroll gets 0. Content moves opposite to the change, overlays and surfaces anchored to the
// container stay.
void clampScrollContainer(WidgetNode* nodes, std::uint64_t count, std::uint64_t index) noexcept {
  WidgetNode& c = nodes[index];
  const unsigned axes = c.scrollAxes & 3u;
  const float contentWidth = measureContentWidth(nodes, count, index, c.frame);
  const float contentHeight = measureContentHeight(nodes, count, index, c.frame);
  auto clampAxis = [](bool scrolls, float offset, float content, float viewport) {
    // A NaN offset becomes 0, and content smaller than the viewport allows only 0. With content
    // 500, viewport 200 and offset 400, the result is 300.
    if (!scrolls || std::isnan(offset)) return 0.0f;
    return std::clamp(offset, 0.0f, std::max(0.0f, content - viewport));
  };
  // Axes 0 scrolls vertically only, 1 horizontally only, and 2 or 3 both ways. The horizontal
  // offset lives in scrollX, the vertical one in value.
  const float x = clampAxis(axes != 0, c.scrollX, contentWidth, c.frame.width);
  const float y = clampAxis(axes != 1, c.value, contentHeight, c.frame.height);
  // Old offset minus new one: going from 400 to 300 moves the content by +100. A NaN offset counts
  // as 0 here, so it cannot reach the frames.
  const float dx = (std::isnan(c.scrollX) ? 0.0f : c.scrollX) - x;
  const float dy = (std::isnan(c.value) ? 0.0f : c.value) - y;
  c.scrollX = x;
  c.value = y;
  if (dx == 0.0f && dy == 0.0f) return;
  const std::uint64_t end = subtreeEnd(nodes, count, index);
  for (std::uint64_t j = index + 1; j < end;) {
    const WidgetNode& n = nodes[j];
    const bool stays = isOverlayKind(n.kind) || (n.anchored != 0 && n.hasParent != 0 && n.parentIndex == index);
    if (stays) {
      // Jumps over the whole subtree, so what lies inside an overlay or anchored surface stays
      // with it.
      j = subtreeEnd(nodes, count, j);
      continue;
    }
    moveFrame(nodes[j], dx, dy);
    ++j;
  }
}

// --- Anchored strata ---

PlatformError placeAnchored(WidgetNode* nodes, std::uint64_t count, std::uint64_t index, WidgetRect surface,
                            const LayoutContext& context, Scratch& s) noexcept {
  WidgetNode& a = nodes[index];
  // The target is the parent's layoutFrame, so a surface inside another one must be placed after
  // it. Without a valid parent the whole surface is the target.
  const WidgetRect target = a.hasParent != 0 && a.parentIndex < count ? nodes[a.parentIndex].layoutFrame : surface;
  const WidgetRect frame = avoidCaptionFrame(computeAnchorFrame(a, target, surface, context), a.captionAvoidance, context);
  std::uint64_t placed = 0;
  // Laid out into scratch because only the frames are wanted; the committed nodes keep their
  // content and carried state.
  const LayoutResult r = layoutWidget(a, frame, ParentLink{0, 0}, a.depth, NodeArray{s.anchored, kFlatCapacity, &placed},
                                      context);
  if (failed(r.status)) return r.status;
  const std::uint64_t end = subtreeEnd(nodes, count, index);
  // With equal node counts, the frames are taken over position by position.
  if (placed == end - index) {
    for (std::uint64_t j = 0; j < placed; ++j) {
      nodes[index + j].frame = s.anchored[j].frame;
      nodes[index + j].layoutFrame = s.anchored[j].layoutFrame;
    }
    return PlatformError::Success;
  }
  // The laid-out subtree differs from the declared one (a virtual list placed other rows): the
  // widgets that are in both take their new frames by identity.
  a.frame = a.layoutFrame = frame;
  // Starts at 1 because entry 0 is the surface itself, whose frame is already set.
  for (std::uint64_t j = 1; j < placed; ++j) {
    if (s.anchored[j].id == 0) continue;
    for (std::uint64_t k = index + 1; k < end; ++k) {
      if (nodes[k].id != s.anchored[j].id) continue;
      nodes[k].frame = s.anchored[j].frame;
      nodes[k].layoutFrame = s.anchored[j].layoutFrame;
      // The first node with the id takes the frame. Nodes without a counterpart in the new layout
      // keep the frame they had.
      break;
    }
  }
  return PlatformError::Success;
}

// The arguments of placeAnchored, bundled to pass through the hook's void pointer. It lives on the
// stack of layoutStrata and is valid only during that call.
struct StrataWalk {
  WidgetNode* nodes;
  std::uint64_t count;
  WidgetRect surface;
  const LayoutContext& context;
  Scratch& scratch;
};

PlatformError placeChosenSurface(void* walk, std::uint64_t index) noexcept {
  StrataWalk& w = *static_cast<StrataWalk*>(walk);
  return placeAnchored(w.nodes, w.count, index, w.surface, w.context, w.scratch);
}

// With a hook, the hook chooses the surfaces and calls back for their placement. Otherwise they
// are placed by stratum, so each surface finds its container in its final position. The first
// failure stops the walk, and surfaces already placed keep their new frames.
PlatformError layoutStrata(WidgetNode* nodes, std::uint64_t count, WidgetRect surface, const LayoutContext& context,
                           Scratch& s) noexcept {
  if (context.retainedLayoutHook != nullptr) {
    StrataWalk walk{nodes, count, surface, context, s};
    return layoutCompiledStrata(layoutHookFunction(context.retainedLayoutHook), nodes, count, placeChosenSurface,
                                &walk);
  }
  std::uint64_t strata = 0;
  // Finds the deepest nesting plus one. Without anchored nodes it stays 0 and the placement loop
  // does not run.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (nodes[i].anchored != 0) strata = std::max(strata, anchoredStratum(nodes, count, i) + 1);
  }
  for (std::uint64_t k = 0; k < strata; ++k) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const WidgetNode& n = nodes[i];
      // A surface anchored in the page has stratum 0, and one nested inside it has stratum 1, so
      // it waits for the second round.
      if (n.anchored == 0 || isOverlayKind(n.kind) || anchoredStratum(nodes, count, i) != k) continue;
      if (const PlatformError e = placeAnchored(nodes, count, i, surface, context, s); failed(e)) return e;
    }
  }
  return PlatformError::Success;
}

void storeSurface(RetainedLayout& view, const RetainedPassRequest& request) noexcept {
  view.surface = request.surface;
  view.surfaceValue = request.surfaceValue;
  // 0 means the request brings no context value, so the earlier one stays.
  if (request.contextValue != 0) view.contextValue = request.contextValue;
  ++view.layoutGeneration;
}

// Allocates room for the full widget limit once; later passes reuse the block. The node array
// therefore does not move, and the pass can recognise the view's own tree by its pointer.
bool ensureStorage(RetainedLayout& view) noexcept {
  if (view.storage != nullptr) return true;
  const std::size_t nodes = kRetainedWidgetLimit * sizeof(WidgetNode);
  const std::size_t scroll = kRetainedWidgetLimit * sizeof(ScrollState);
  const std::size_t states = kRetainedWidgetLimit * sizeof(DeclaredWidgetState);
  void* block = std::calloc(1, nodes + scroll + states);
  if (block == nullptr) return false;
  auto* base = static_cast<unsigned char*>(block);
  view.storage = block;
  view.nodes = reinterpret_cast<WidgetNode*>(base);
  view.scroll = reinterpret_cast<ScrollState*>(base + nodes);
  view.declaredStates = reinterpret_cast<DeclaredWidgetState*>(base + nodes + scroll);
  view.count = view.declaredStateCount = 0;
  return true;
}

}  // namespace

// Used both for recording old nodes and for deciding which new ones call carryLiveState, so a kind
// missing here loses its live state at every pass.
bool isInteractiveKind(std::uint8_t kind) noexcept {
  switch (kindOf(kind)) {
    case 14: case 16: case 32: case 41: case 42: case 44: case 46: case 47: case 48: case 49: case 50: case 51:
      return true;
    default: return false;
  }
}

// Counts the anchored ancestors of a node, not the node itself. The index must be below count.
std::uint64_t anchoredStratum(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index) noexcept {
  std::uint64_t above = 0;
  std::uint64_t at = index;
  // Parent links point to earlier nodes, so the walk ends; the bound guards a broken array.
  for (std::uint64_t steps = 0; steps < count && nodes[at].hasParent != 0 && nodes[at].parentIndex < at; ++steps) {
    at = nodes[at].parentIndex;
    if (nodes[at].anchored != 0) ++above;
  }
  return above;
}

// The nodes must be in tree order with parents before children, and their frames already computed.
// Errors returned before the content is swapped leave the old tree in place. Errors after that are
// returned with the new tree, or the part of it committed so far, already in the view.
PlatformError runRetainedLayoutPass(RetainedLayout& view, const RetainedPassRequest& request,
                                    const LayoutContext& context) noexcept {
  // 1. The tree's size budgets.
  if (request.count > kRetainedWidgetLimit) return PlatformError::WidgetNodeLimitReached;
  std::uint64_t anchoredCount = 0;
  for (std::uint64_t i = 0; i < request.count; ++i) anchoredCount += request.nodes[i].anchored != 0 ? 1 : 0;
  if (anchoredCount > kRetainedAnchoredLimit) return PlatformError::WidgetAnchoredSurfaceLimitReached;
  // 2. The view's own tree again: only the surface changes.
  if (view.storage != nullptr && request.nodes == view.nodes) {
    ++view.generation;
    storeSurface(view, request);
    return PlatformError::Success;
  }
  // 3. The declared tree's semantics are built first (input's builder): a tree they cannot be
  // built for is refused with the view unchanged.
  const LayerServices* services = request.state != nullptr ? &request.state->layerServices : nullptr;
  if (services != nullptr && services->buildDeclaredSemanticTree != nullptr)
    if (const PlatformError e = services->buildDeclaredSemanticTree(services->context, request.state,
                                                                    request.viewIndex, request.nodes, request.count);
        failed(e))
      return e;
  // 4. The previous tree becomes lookup tables.
  Scratch* scratch = threadScratch();
  if (scratch == nullptr) return PlatformError::OutOfMemory;
  Scratch& s = *scratch;
  // Has to precede buildPreviousTables, which looks up declared states through these buckets.
  if (view.storage != nullptr) buildIndex(view.declaredStates, view.declaredStateCount, s.declaredBuckets);
  buildPreviousTables(view, s);
  // The buckets are handed over only if they were built in this pass; null stands for a table too
  // small to have them.
  const RetainedTextTable textTable{s.texts, s.textCount, indexed(s.textCount) ? s.textBuckets : nullptr};
  const TextReconcileContext texts{textTable, layoutHookFunction(context.textReconcileHook)};
  markInert(request.nodes, request.count, s.inert);

  // 5. Admission: nothing changes when the content does not fit.
  ContentTotals totals{};
  for (std::uint64_t i = 0; i < request.count; ++i) {
    const WidgetNode& d = request.nodes[i];
    // A trial run of the commit: the reconciled copy is counted and dropped.
    const WidgetNode w = reconciled(d, s.inert[i] != 0, texts, i);
    countContent(w, totals);
    if (isTextInputKind(d.kind) && s.inert[i] == 0 && (d.disabled & 1u) == 0) {
      if (const RetainedTextState* e = findRetainedEntry(textTable, d.id, d.kind); e != nullptr) {
        // Retained texts of enabled inputs are held to limits of their own; they add nothing to
        // the size of the content block.
        ++totals.textStates;
        totals.textStateBytes += e->liveLength;
      }
    }
  }
  if (const PlatformError e = checkTotals(totals); failed(e)) return e;
  WidgetContentStore content{};
  void* contentBlock = nullptr;
  // Both allocations come before the first change to the tree. If only the second fails, new
  // storage stays with a count of 0, and the next pass uses it.
  if (!ensureStorage(view) || !allocateContent(totals, content, contentBlock)) return PlatformError::OutOfMemory;

  // 6. The focused widget's focus-return target is resolved on the old tree and kept.
  if (services != nullptr && services->focusReturnTarget != nullptr)
    (void)services->focusReturnTarget(services->context, request.state, request.viewIndex, UINT64_MAX, nullptr);
  // The old tree goes; its content stays readable until the new tree is committed, because
  // carried-over texts are read from it.
  void* oldContent = view.contentStorage;
  view.contentStorage = contentBlock;
  // The commit advances the counts in view.content, not those in the local copy.
  view.content = content;
  ++view.generation;

  // 7. and 8. Commit with the live state carried over.
  PlatformError status = PlatformError::Success;
  std::uint64_t committed = 0;
  std::uint64_t declaredCount = 0;
  for (; committed < request.count; ++committed) {
    const WidgetNode& d = request.nodes[committed];
    const bool inert = s.inert[committed] != 0;
    WidgetNode w = reconciled(d, inert, texts, committed);
    // Copies the reconciled text, which may still point into the old content, into the new block.
    if (status = commitContent(w, view.content); failed(status)) break;
    // Inert and disabled widgets skip this and show their declared state.
    if (w.id != 0 && !inert && (w.disabled & 1u) == 0 && isInteractiveKind(w.kind)) carryLiveState(w, s, view);
    // Position and frames come from this declaration, whatever the steps above returned in the
    // node.
    w.depth = d.depth;
    w.parentIndex = d.parentIndex;
    w.hasParent = d.hasParent;
    w.frame = d.frame;
    w.layoutFrame = d.layoutFrame;
    // Replaces an old node that later lookups may still ask for; they are answered from the
    // scratch tables.
    view.nodes[committed] = w;
    // Matched by identity: a container that moved from position 5 to 2 keeps its offsets, while a
    // new one starts at zero state.
    const OldNodeRecord* old = findEntry(s.oldNodes, s.oldNodeCount, s.oldNodeBuckets, w.id, w.kind);
    view.scroll[committed] = old != nullptr ? s.oldScroll[old->index] : ScrollState{};
    if (d.id != 0) {
      // Records the declaration d and not the committed w. With the carried state in it, the next
      // pass would take a user's change for a change of the declaration.
      s.newDeclared[declaredCount++] = {d.id, kindOf(d.kind), static_cast<std::uint8_t>(declaredOn(d) ? 1 : 0), d.value,
                                        d.labelLength, declaredTextHash(d.label, d.labelLength)};
    }
  }
  // After a refused widget the view holds just the nodes before it, with matching declared states,
  // and the pass returns before clamping and anchoring.
  view.count = committed;
  std::free(oldContent);
  // The old records could not be replaced earlier, because carryLiveState compares against them
  // throughout the loop.
  std::memcpy(view.declaredStates, s.newDeclared, declaredCount * sizeof(DeclaredWidgetState));
  view.declaredStateCount = declaredCount;
  if (failed(status)) return status;

  // 9. Scroll containers keep offsets their content allows.
  for (std::uint64_t i = 0; i < view.count; ++i)
    if (kindOf(view.nodes[i].kind) == 6) clampScrollContainer(view.nodes, view.count, i);
  // 10. Anchored surfaces, container before content.
  status = layoutStrata(view.nodes, view.count, request.surface, context, s);
  // 11. Text inputs keep scroll offsets their text allows (the text editor measures them when it
  // is there; otherwise they only lose negative offsets).
  for (std::uint64_t i = 0; i < view.count; ++i) {
    WidgetNode& n = view.nodes[i];
    if (!isTextInputKind(n.kind)) continue;
    n.textScrollX = std::max(n.textScrollX, 0.0f);
    n.textScrollY = std::max(n.textScrollY, 0.0f);
    // Kind 39 is the multi-line input; the other text inputs have one line. A field with a
    // selection skips this limit and loses only a negative offset.
    if (kindOf(n.kind) != 39 && n.selection.present == 0) {
      // A one-line field without a caret scrolls no further than its text is wide.
      const float size = fontSizeBySizeClass(context.fontSize, n.sizeClass);
      const float width = frame::measureTextWidth(context.hostTextMeasurer, context.scalarTextHook,
                                                  textFieldFamily(n, context), n.label, n.labelLength, size);
      // An offset of 300 over a text 120 wide becomes 120. A width that is not finite leaves the
      // offset as it was.
      if (std::isfinite(width)) n.textScrollX = std::min(n.textScrollX, std::max(width, 0.0f));
      continue;
    }
    if (services == nullptr || kindOf(n.kind) != 39) continue;
    if (services->measureTextInputLayout != nullptr) services->measureTextInputLayout(services->context, &n, &context);
    if (services->maxTextScrollOffset != nullptr)
      n.textScrollY = std::min(n.textScrollY, services->maxTextScrollOffset(services->context, &n, &context));
    // Only unwrapped monospace text is limited sideways, and a negative cached width leaves the
    // offset alone.
    if ((n.monospace & 1u) != 0 && (n.noWrap & 1u) != 0 && n.cachedDocumentWidth >= 0.0f)
      n.textScrollX = std::min(n.textScrollX, n.cachedDocumentWidth);
    // Painting scrolls a text area by its value and a code view sideways by its scrollX.
    n.value = n.textScrollY;
    if ((n.monospace & 1u) != 0) n.scrollX = n.textScrollX;
  }
  // 12. and 13. Tooltips still bound, tooltip visibility, and the interaction targets pruned
  // against the new tree; the semantic tree is rebuilt on it through the input layer (without
  // one it stays empty); the surface and generations are stored.
  if (services != nullptr && services->refreshPointerHover != nullptr)
    if (const PlatformError e = services->refreshPointerHover(services->context, request.state, request.viewIndex);
        failed(e) && !failed(status))
      status = e;
  view.semanticsCount = 0;
  if (services != nullptr && services->buildSemanticTree != nullptr)
    if (const PlatformError e = services->buildSemanticTree(services->context, request.state, request.viewIndex);
        failed(e) && !failed(status))
      status = e;
  // Reached even when anchoring, hover or semantics failed: those steps do not undo the tree, and
  // the first of their errors is returned.
  ++view.revision;
  storeSurface(view, request);
  return status;
}

// Lays out the declared tree and passes the flat result on. Without a declaration it succeeds at
// once and the retained tree stays as it was.
PlatformError applyViewWidgetTree(ViewRecord& view, WidgetRect surface, RuntimeState* state,
                                  std::size_t viewIndex) noexcept {
  if (view.declaredTree == nullptr || view.declaredCount == 0) return PlatformError::Success;
  Scratch* scratch = threadScratch();
  if (scratch == nullptr) return PlatformError::OutOfMemory;
  Scratch& s = *scratch;
  std::uint64_t count = 0;
  // The pass works in this same scratch but writes only its other arrays, so the flat nodes stay
  // intact while it reads them.
  const LayoutResult r = layoutWidget(*view.declaredTree, surface, ParentLink{0, 0}, 0,
                                      NodeArray{s.flat, kFlatCapacity, &count}, view.layoutContext);
  // A full list means more nodes than the limit, so the caller gets the same error as from the
  // count check in the pass.
  if (r.status == PlatformError::WidgetLayoutListFull) return PlatformError::WidgetNodeLimitReached;
  if (failed(r.status)) return r.status;
  return runRetainedLayoutPass(view.retained, RetainedPassRequest{s.flat, count, surface, 0, 0, state, viewIndex},
                               view.layoutContext);
}

// Only the pointer is kept, so the root must stay alive while the view uses it. The count of 1
// just marks a tree as present; null clears the declaration.
void setDeclaredTreeForTesting(ViewRecord& view, const WidgetNode* root) noexcept {
  view.declaredTree = root;
  view.declaredCount = root != nullptr ? 1 : 0;
}

}  // namespace ui::layout
