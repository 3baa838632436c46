/*
 * Lets an extension's compiled hook break paragraphs and rule on the paragraph store, by
 * exchanging byte packets with it. runCompiledParagraph sends the runs and settings, then answers
 * the hook's requests for widths round by round until it delivers a layout; checkParagraphAnswer
 * vets each answer before a field of it is used. The other three entry points each ask one
 * question, in the order measureParagraph needs them: may the store be used, may a found slot be
 * reused, and which slot takes a new layout. Both kinds of store packet that describe a slot share
 * putStoreHeader and putKeyRecord.
 */
#include "ui/layout/paragraph_hooks.h"

#include <bit>
#include <cstring>

#include "ui/text/text_hooks.h"
#include "ui/layout/internal/packet_buffer.h"
#include "ui/layout/layout_records.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::layout {
namespace {

using PacketBuffer = internal::PacketBuffer<paragraph_exchange::kLocalPacket>;

void put8(std::uint8_t* at, std::uint8_t v) noexcept { *at = v; }

// Where the sent runs lie in the packet's text.
struct SentRuns {
  // The runs are laid end to end, so offset[r] is the sum of the lengths before it: runs of 5 and
  // 3 bytes have offsets 0 and 5.
  std::uint64_t count = 0;
  std::uint32_t offset[kParagraphRunLimit] = {};
  std::uint32_t length[kParagraphRunLimit] = {};

  // The run that holds [start, start + length) whole, or count when none does.
  [[nodiscard]] std::uint64_t holding(std::uint64_t start, std::uint64_t len) const noexcept {
    // With those two runs, start 4 and length 2 crosses the border and gives count, while start 5
    // and length 3 gives run 1. The sums are taken in 64 bits so that a large start plus length
    // cannot wrap into range.
    for (std::uint64_t r = 0; r < count; ++r) {
      if (start >= offset[r] && start + len <= std::uint64_t{offset[r]} + length[r]) return r;
    }
    return count;
  }
};

// Returns an empty text for a good answer and otherwise the message to report. The code that reads
// the answer uses its run numbers, offsets and counts without testing them again, so a new field
// used as an index or a size needs its check here.
std::string_view checkParagraphAnswer(CompiledAnswerView a, const std::uint8_t* q, std::size_t textAt,
                                      std::size_t size, const SentRuns& sent, std::uint32_t capacity) noexcept {
  namespace pe = paragraph_exchange;
  constexpr std::string_view kBroken = "invalid paragraph continuation";
  const std::size_t runEnd = pe::kRunTableAt + sent.count * pe::kRunEntry;
  // The header, the run table and the text must come back exactly as they were sent; the hook may
  // write only to the parts between and around them, such as the status, the ranges and the items.
  if (std::memcmp(a.bytes, q, pe::kHeader) != 0 || std::memcmp(a.bytes + pe::kRunTableAt, q + pe::kRunTableAt,
                                                                runEnd - pe::kRunTableAt) != 0 ||
      std::memcmp(a.bytes + textAt, q + textAt, size - textAt) != 0) {
    return kBroken;
  }
  const std::uint32_t status = a.u32(pe::kStatusAt);
  const std::size_t rangesAt = runEnd;
  if (status == pe::kMeasure) {
    const std::uint32_t n = a.u32(pe::kRangeCountAt);
    // A request to measure must name at least one range; an empty one would use up a round without
    // giving the hook anything new.
    if (n == 0 || n > pe::kRanges) return kBroken;
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::size_t at = rangesAt + k * pe::kRangeEntry;
      if (!pe::rangeActionKnown(a.u32(at + pe::kRangeActionAt))) return "invalid paragraph measurement action";
      // A range must lie whole inside one run, because a width is measured in the style of a
      // single run.
      if (sent.holding(a.u32(at + pe::kRangeStartAt), a.u32(at + pe::kRangeLengthAt)) == sent.count) {
        return "invalid paragraph measurement range";
      }
    }
    return "";
  }
  if (status != pe::kDelivered) return kBroken;
  const std::uint32_t items = a.u32(pe::kItemCountAt);
  // Capacity is 0 when only the width is wanted, so an answer with even one item is then refused.
  // Otherwise this bound keeps the items within the caller's buffer.
  if (items > capacity || a.u32(pe::kTruncatedAt) > 1) return kBroken;
  const std::size_t itemsAt = rangesAt + pe::kRanges * pe::kRangeEntry;
  for (std::uint32_t k = 0; k < items; ++k) {
    const std::size_t at = itemsAt + k * pe::kItemEntry;
    const std::uint32_t run = a.u32(at + pe::kItemRunAt);
    // The run number is tested first, since it indexes sent.length in the second half. The offset
    // is relative to the run, not to the packet's text.
    if (run >= sent.count ||
        std::uint64_t{a.u32(at + pe::kItemOffsetAt)} + a.u32(at + pe::kItemLengthAt) > sent.length[run]) {
      return "invalid paragraph emitted run";
    }
  }
  return "";
}

// The same record describes the slot in question in the header and each slot in the store
// admission table. Callers pass zeroed memory, so bytes not written here are 0.
void putKeyRecord(std::uint8_t* at, const ParagraphStoreSlot& s) noexcept {
  namespace ps = paragraph_store;
  const ParagraphStoreKey& k = s.key;
  put64(at + ps::kKeyHashAt, k.runsHash);
  put64(at + ps::kKeyRunCountAt, k.runCount);
  put64(at + ps::kKeyTextFamilyAt, k.textFamily);
  put64(at + ps::kKeyMonoFamilyAt, k.monoFamily);
  put64(at + ps::kKeyContextAt, k.measurerContext);
  put64(at + ps::kKeyWidthEntryAt, k.measurerWidth);
  put64(at + ps::kKeyHookAt, k.measuredTextHook);
  put64(at + ps::kKeyGenerationAt, k.generation);
  put32(at + ps::kKeyFontSizeAt, k.fontSizeBits);
  put32(at + ps::kKeyLineHeightAt, k.lineHeightBits);
  put32(at + ps::kKeyMaxWidthAt, k.maxWidthBits);
  put8(at + ps::kKeyWrapAt, k.wrap);
  put8(at + ps::kKeyAlignAt, k.align);
  put8(at + ps::kKeyValidAt, s.valid);
  put8(at + ps::kKeyTruncatedAt, s.truncated);
  put64(at + ps::kKeyStampAt, s.stamp);
  put32(at + ps::kKeyItemCountAt, static_cast<std::uint32_t>(s.itemCount));
  // A line count beyond 32 bits is sent as the largest value instead of wrapping to a small one.
  put32(at + ps::kKeyLineCountAt, s.lineCount > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(s.lineCount));
}

void putStoreHeader(std::uint8_t* q, std::uint8_t kind, const ParagraphStoreSlot& s, std::uint32_t slot,
                    std::uint64_t clock) noexcept {
  namespace ps = paragraph_store;
  put16(q, ps::kOperation);
  q[ps::kKindAt] = kind;
  put32(q + ps::kEntryCountAt, ps::kSlots);
  // The key keeps the full run count, but the packet announces at most 32, matching the number of
  // run lengths a reuse request carries.
  const std::uint64_t runs = s.key.runCount < kParagraphRunLimit ? s.key.runCount : kParagraphRunLimit;
  put32(q + ps::kRunCountAt, static_cast<std::uint32_t>(runs));
  put32(q + ps::kItemCountAt, static_cast<std::uint32_t>(s.itemCount));
  put32(q + ps::kSlotAt, slot);
  put32(q + ps::kLineCountAt, s.lineCount > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(s.lineCount));
  put64(q + ps::kClockAt, clock);
  putKeyRecord(q + ps::kKeyAt, s);
}

}  // namespace

ParagraphLayout runCompiledParagraph(ExtensionHook hook, const TextRun* runs, std::uint64_t runCount,
                                     const TextLayoutParams& params, std::uint64_t firstLine, LineItem* items,
                                     bool widthOnly) noexcept {
  namespace pe = paragraph_exchange;
  SentRuns sent;
  sent.count = runCount < kParagraphRunLimit ? runCount : kParagraphRunLimit;
  std::uint64_t total = 0;
  for (std::uint64_t r = 0; r < sent.count; ++r) {
    // total is tested before it is narrowed to this run's offset; the sum after the last run is
    // tested once the loop is done.
    if (runs[r].length > UINT32_MAX || total > UINT32_MAX) frameworkPanic("paragraph wire range");
    if (runs[r].length > UINT64_MAX - total) frameworkPanic("paragraph text capacity");
    sent.offset[r] = static_cast<std::uint32_t>(total);
    sent.length[r] = static_cast<std::uint32_t>(runs[r].length);
    total += runs[r].length;
  }
  if (total > UINT32_MAX || firstLine > UINT32_MAX) frameworkPanic("paragraph wire range");
  // Without items the packet has no item section, so the text follows the ranges directly.
  const std::uint32_t capacity = widthOnly ? 0 : static_cast<std::uint32_t>(kParagraphItemCapacity);
  if (sent.count > (SIZE_MAX - pe::kRunTableAt) / pe::kRunEntry) frameworkPanic("paragraph span capacity");
  // The sections follow each other in this order: fixed fields, run table, ranges, items, text.
  // checkParagraphAnswer derives the same positions from the run count, so the two must change
  // together.
  const std::size_t rangesAt = pe::kRunTableAt + sent.count * pe::kRunEntry;
  const std::size_t itemsAt = rangesAt + pe::kRanges * pe::kRangeEntry;
  const std::size_t textAt = itemsAt + std::size_t{capacity} * pe::kItemEntry;
  if (total > SIZE_MAX - textAt) frameworkPanic("paragraph packet capacity");
  const std::size_t size = textAt + total;
  if (size >= (std::uint64_t{1} << 32)) frameworkPanic("paragraph packet range");

  // Request and answer have the same size and stay apart, because each answer is compared with the
  // request it belongs to.
  PacketBuffer request(size, "paragraph request allocation");
  PacketBuffer result(size, "paragraph result allocation");
  std::uint8_t* q = request.data();
  // Clearing stops at the text, which the copies below fill completely: the run lengths add up to
  // total.
  std::memset(q, 0, textAt);
  q[pe::kOperationAt] = pe::kOperation;
  q[pe::kWidthOnlyAt] = widthOnly ? 1 : 0;
  q[pe::kVersionAt] = pe::kVersion;
  q[pe::kWrapAt] = static_cast<std::uint8_t>(params.wrap & 3u);
  q[pe::kAlignAt] = static_cast<std::uint8_t>(params.align & 3u);
  // Only the first 32 runs are sent, and this flag is how the hook learns that more existed.
  q[pe::kManyRunsAt] = runCount > kParagraphRunLimit ? 1 : 0;
  put32(q + pe::kRunCountAt, static_cast<std::uint32_t>(sent.count));
  put32(q + pe::kCapacityAt, capacity);
  put32(q + pe::kFirstLineAt, static_cast<std::uint32_t>(firstLine));
  put32(q + pe::kTextAt, static_cast<std::uint32_t>(textAt));
  put32(q + pe::kTotalLengthAt, static_cast<std::uint32_t>(total));
  putF(q + pe::kLineHeightAt, params.lineHeight);
  putF(q + pe::kFontSizeAt, params.fontSize);
  putF(q + pe::kMaxWidthAt, params.maxWidth);
  put32(q + pe::kConstantAt, pe::kConstant);
  for (std::uint64_t r = 0; r < sent.count; ++r) {
    std::uint8_t* e = q + pe::kRunTableAt + r * pe::kRunEntry;
    put32(e + pe::kRunTextAt, sent.offset[r]);
    put32(e + pe::kRunLengthAt, sent.length[r]);
    putF(e + pe::kRunScaleAt, runs[r].scale);
    e[pe::kRunMonoAt] = static_cast<std::uint8_t>(runs[r].monospace & 1u);
    e[pe::kRunWeightAt] = static_cast<std::uint8_t>(runs[r].weight & 3u);
    e[pe::kRunItalicAt] = static_cast<std::uint8_t>(runs[r].italic & 1u);
    put64(e + pe::kRunFamilyAt, paragraphRunFamily(runs[r], params));
    // The same product as in runFontSize(), so the hook sees the size that the widths are measured
    // at.
    putF(e + pe::kRunFontSizeAt, runScale(runs[r]) * params.fontSize);
    // An empty run is skipped because memcpy needs valid pointers even for a length of 0.
    if (sent.length[r] != 0) std::memcpy(q + textAt + sent.offset[r], runs[r].text, sent.length[r]);
  }

  std::uint8_t* a = result.data();
  for (std::uint32_t round = 0;; ++round) {
    callCompiledHook(hook, q, size, std::span<std::uint8_t>(a, size), exactAnswer("invalid paragraph continuation"),
                     [&](CompiledAnswerView v) { return checkParagraphAnswer(v, q, textAt, size, sent, capacity); });
    if (get32(a + pe::kStatusAt) == pe::kDelivered) break;
    // Bounds the number of calls to the hook. If the limit were 3, the first two answers could ask
    // for widths, and a third that still did would end in the panic.
    if (round + 1 >= pe::kRoundLimit) frameworkPanic("paragraph continuation did not finish");
    // The next request is the answer with the asked widths written in.
    std::memcpy(q, a, size);
    const std::uint32_t n = get32(q + pe::kRangeCountAt);
    for (std::uint32_t k = 0; k < n; ++k) {
      std::uint8_t* e = q + rangesAt + k * pe::kRangeEntry;
      const std::uint32_t start = get32(e + pe::kRangeStartAt);
      const std::uint32_t length = get32(e + pe::kRangeLengthAt);
      // The check of the answer has already refused ranges that no run holds, so r is a real run
      // here.
      const std::uint64_t r = sent.holding(start, length);
      // The range start counts from the beginning of the packet's text: for a run at offset 5, a
      // start of 7 means 2 bytes into that run.
      putF(e + pe::kRangeWidthAt,
           measureSpanWidth(runs[r], runs[r].text + (start - sent.offset[r]), length, params));
    }
  }

  ParagraphLayout out{};
  out.items = items;
  out.itemCount = get32(a + pe::kItemCountAt);
  out.lineCount = get32(a + pe::kLineCountAt);
  out.lineHeight = getF(a + pe::kResultLineHeightAt);
  out.widestLine = getF(a + pe::kWidestAt);
  out.totalHeight = getF(a + pe::kTotalHeightAt);
  out.truncated = static_cast<std::uint8_t>(get32(a + pe::kTruncatedAt));
  out.status = PlatformError::Success;
  // The item text points into the caller's runs, not into the packet, whose buffers end with this
  // call. Family and font size are worked out here again, as the items in the answer do not supply
  // them.
  for (std::uint64_t k = 0; k < out.itemCount; ++k) {
    const std::uint8_t* e = a + itemsAt + k * pe::kItemEntry;
    const std::uint32_t r = get32(e + pe::kItemRunAt);
    const TextRun& run = runs[r];
    items[k] = LineItem{r,
                        run.text + get32(e + pe::kItemOffsetAt),
                        get32(e + pe::kItemLengthAt),
                        get32(e + pe::kItemLineAt),
                        paragraphRunFamily(run, params),
                        getF(e + pe::kItemXAt),
                        getF(e + pe::kItemWidthAt),
                        getF(e + pe::kItemBaselineAt),
                        runScale(run) * params.fontSize};
  }
  return out;
}

bool admitMeasuredParagraph(ExtensionHook hook, std::uint64_t runCount, bool hasMeasurer) noexcept {
  namespace ps = paragraph_store;
  alignas(8) std::uint8_t q[ps::kAdmissionRequest] = {};
  put16(q, ps::kOperation);
  q[ps::kKindAt] = ps::kAdmission;
  q[ps::kFlagsAt] = hasMeasurer ? 1 : 0;
  put32(q + ps::kCapacityAt, static_cast<std::uint32_t>(kParagraphItemCapacity));
  // A count beyond 32 bits is sent as the largest value, so a huge paragraph cannot look like a
  // small one.
  put32(q + ps::kRunsAt, runCount > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(runCount));
  const frame::MeasuredTextDecision d = frame::decideMeasuredText(hook, q, sizeof q);
  // Decision 6 admits the paragraph to the store; with another one the caller lays it out
  // directly.
  if (d.decision != 6) return false;
  // The store key reads the measurer's fields, so an admission without a measurer cannot be
  // honoured.
  requireCompiled(hasMeasurer, "invalid measured paragraph admission");
  return true;
}

// Shows the hook a slot whose key matched, with the lengths of the current runs and the stored
// items, and asks whether it may be reused. False is an ordinary answer and leads to a fresh
// layout.
bool approveStoredParagraph(ExtensionHook hook, const ParagraphStoreSlot& slot, std::uint32_t index,
                            const ParagraphStoredItem* items, const TextRun* runs, std::uint64_t runCount,
                            std::uint64_t clock) noexcept {
  namespace ps = paragraph_store;
  namespace pe = paragraph_exchange;
  // Sized for the largest number of items, so no allocation is needed; only the part in use is
  // sent.
  alignas(8) std::uint8_t q[ps::kStoredItemsAt + kParagraphItemCapacity * pe::kItemEntry] = {};
  const std::uint64_t count = slot.itemCount < kParagraphItemCapacity ? slot.itemCount : kParagraphItemCapacity;
  putStoreHeader(q, ps::kReuse, slot, index, clock);
  const std::uint64_t sentRuns = runCount < kParagraphRunLimit ? runCount : kParagraphRunLimit;
  for (std::uint64_t r = 0; r < sentRuns; ++r) {
    if (runs[r].length > UINT32_MAX) frameworkPanic("measured text wire overflow");
    // Each length takes 8 bytes although it must fit in 32 bits; run r lies at 8 x r, so run 3 is
    // at byte 24 of this section.
    put64(q + ps::kRunLengthsAt + 8 * r, runs[r].length);
  }
  for (std::uint64_t k = 0; k < count; ++k) {
    std::uint8_t* e = q + ps::kStoredItemsAt + k * pe::kItemEntry;
    put32(e + pe::kItemRunAt, items[k].run);
    put32(e + pe::kItemOffsetAt, items[k].offset);
    put32(e + pe::kItemLengthAt, items[k].length);
    put32(e + pe::kItemLineAt, items[k].line);
    putF(e + pe::kItemXAt, items[k].x);
    putF(e + pe::kItemWidthAt, items[k].width);
    putF(e + pe::kItemBaselineAt, items[k].baseline);
  }
  const frame::MeasuredTextDecision d =
      frame::decideMeasuredText(hook, q, ps::kStoredItemsAt + count * pe::kItemEntry);
  // Decision 2 means reuse; the slot it names is checked only in that case.
  if (d.decision != 2) return false;
  // A reuse names the slot it was asked about.
  requireCompiled(d.entry == index, "invalid measured text decision");
  return true;
}

// The caller must pass an array of at least kSlots slots, since the hook is shown the key record
// of each one to choose which to replace.
ParagraphStoreChoice admitStoredParagraph(ExtensionHook hook, const ParagraphStoreSlot& fresh,
                                          const ParagraphStoreSlot* slots, std::uint64_t clock) noexcept {
  namespace ps = paragraph_store;
  PacketBuffer request(ps::kStoreAdmissionRequest, "paragraph request allocation");
  std::uint8_t* q = request.data();
  std::memset(q, 0, ps::kStoreAdmissionRequest);
  // The new layout has no slot yet, so the slot field is filled with all ones.
  putStoreHeader(q, ps::kStoreAdmission, fresh, 0xFFFFFFFFu, clock);
  for (std::uint32_t s = 0; s < ps::kSlots; ++s) putKeyRecord(q + ps::kSlotKeysAt + s * ps::kKeyRecord, slots[s]);
  const frame::MeasuredTextDecision d = frame::decideMeasuredText(hook, q, ps::kStoreAdmissionRequest);
  // Refusal is not an option at this point: an answer other than decision 4 counts as an error,
  // not as a wish to leave the layout unstored.
  requireCompiled(d.decision == 4, "invalid measured paragraph store admission");
  // Bit 0 of the reason tells the caller to advance its clock before it stamps the slot.
  return ParagraphStoreChoice{d.entry, (d.reason & 1u) != 0};
}

}  // namespace ui::layout
