/*
 * Checks that a hook applying the built-in line breaking rule gives the same layouts as having no
 * hook, and that each kind of broken answer tested ends the process with its fixed text. A single
 * function, builtInRule, is installed as the hook and sends each request to a paragraph,
 * measured-text or width program by its operation number. The hook receives no context pointer, so
 * the programs keep their state in globals: the plan in force, call counters, and the widths
 * gathered so far. A paragraph takes several rounds: the program lays it out, asks for the widths
 * it lacked, gets them in the next request, and delivers once none is missing. The fixture resets
 * the plan and the counters before each test, while the widths are cleared by the opening round of
 * each exchange.
 */
#include "ui/layout/paragraph_hooks.h"

#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ui/text/text_hooks.h"
#include "ui/layout/layout_program.h"
#include "ui/runtime/packet_fields.h"

namespace ui::layout {
namespace {

namespace pe = paragraph_exchange;
namespace ps = paragraph_store;
namespace st = frame::scalar_text;
namespace mt = frame::measured_text;

// The host measurer of these tests: 0.5 em per byte, so widths are exact in binary and a sum of
// advances equals the width of the whole piece.
float widthOf(void*, std::uint64_t, const char*, std::uint64_t length, float size) {
  // At size 10 a byte is 5 wide, so the 11 bytes of "hello world" measure 55. Bytes are counted,
  // not characters: a three-byte character is 15 wide.
  return 0.5f * size * static_cast<float>(length);
}
bool advancesOf(void*, std::uint64_t, const char*, std::uint64_t length, float* out, std::uint64_t, float size) {
  for (std::uint64_t i = 0; i < length; ++i) out[i] = 0.5f * size;
  return true;
}
const TextMeasurer kMeasurer{nullptr, widthOf, advancesOf, nullptr};
// The same widths without per-byte advances, so the tests also cover a measurer that can only give
// the width of a whole piece.
const TextMeasurer kWidthOnly{nullptr, widthOf, nullptr, nullptr};

// The one deviation the programs make from correct answers. BuiltIn makes none; RefuseStore,
// ReuseAnotherSlot and RefuseReuse act in measuredProgram, the others in paragraphProgram.
enum class Plan {
  BuiltIn,
  ChangedHeader,
  StatusThree,
  UnknownAction,
  RangeAcrossRuns,
  EmittedRunPastRuns,
  AskForever,
  RefuseStore,
  ReuseAnotherSlot,
  RefuseReuse,
  TooManyItems
};
Plan gPlan = Plan::BuiltIn;
// gParagraphCalls counts rounds, not paragraphs: one layout that has to ask for widths adds two or
// more.
int gParagraphCalls = 0, gReuses = 0, gStoreChoices = 0;
// Kept across the rounds of one exchange, because a request brings back just the ranges of the
// last answer. Neither font nor size is in the key, so entries hold for a single paragraph.
std::map<std::pair<std::uint32_t, std::uint32_t>, float> gWidths;  // (start, length) -> width
// The ranges the current pass lacked, in the order met. The set beside it keeps a range that is
// measured twice from being asked twice.
std::vector<std::pair<std::uint32_t, std::uint32_t>> gMissing;
std::set<std::pair<std::uint32_t, std::uint32_t>> gMissingSet;
// Start of the text in the request being answered. It must be set before any layout pass, since
// knownWidth subtracts it.
const std::uint8_t* gText = nullptr;

// The program's own measurer: a width the runtime measured, or a note that it must be asked.
float knownWidth(void*, std::uint64_t, const char* text, std::uint64_t length, float) {
  // The key is an offset, not an address, so it stays valid if the next round's packet lies
  // elsewhere. With runs "two " and "runs", the word "runs" has key (4, 4).
  const auto key = std::make_pair(static_cast<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(text) - gText),
                                  static_cast<std::uint32_t>(length));
  const auto found = gWidths.find(key);
  if (found != gWidths.end()) return found->second;
  if (gMissingSet.insert(key).second) gMissing.push_back(key);
  // The zero lets the pass run on and note further missing ranges. Lines built on it may be wrong,
  // but they are never delivered, because a non-empty gMissing makes the program ask again.
  return 0.0f;
}
const TextMeasurer kKnown{nullptr, knownWidth, nullptr, nullptr};

// The paragraph exchange answered by the built-in rule: the program lays the paragraph out with
// the widths the runtime has measured so far, asks for the ones it still lacks, and delivers the
// lines once none is missing.
std::size_t paragraphProgram(const std::uint8_t* q, std::size_t size, std::uint8_t* a) {
  ++gParagraphCalls;
  // Copying the whole request first echoes the header, run table and text, which the answer must
  // repeat. The writes below then touch the answer block, ranges and items alone.
  std::memcpy(a, q, size);
  const std::uint32_t n = get32(q + pe::kRunCountAt);
  // The areas after the run table move with the run count. Two runs put the ranges at 80 + 2 * 32
  // = 144 and the items at 144 + 32 * 16 = 656.
  const std::size_t rangesAt = pe::kRunTableAt + n * pe::kRunEntry;
  const std::size_t itemsAt = rangesAt + pe::kRanges * pe::kRangeEntry;
  gText = q + get32(q + pe::kTextAt);
  // Status 0 marks the opening round. Widths from an earlier paragraph must go, as the same
  // offsets now name other text.
  if (get32(q + pe::kStatusAt) == 0) gWidths.clear();
  // The request carries the hook's last answer with the widths filled in. They are added to those
  // already known, so a paragraph may need more than 32 ranges in total.
  if (get32(q + pe::kStatusAt) == pe::kMeasure) {
    for (std::uint32_t k = 0; k < get32(q + pe::kRangeCountAt); ++k) {
      const std::uint8_t* e = q + rangesAt + k * pe::kRangeEntry;
      gWidths[{get32(e + pe::kRangeStartAt), get32(e + pe::kRangeLengthAt)}] = getF(e + pe::kRangeWidthAt);
    }
  }
  // The runs are rebuilt with pointers into the packet's text, which is what lets knownWidth turn
  // a pointer back into an offset.
  std::vector<TextRun> runs(n);
  for (std::uint32_t r = 0; r < n; ++r) {
    const std::uint8_t* e = q + pe::kRunTableAt + r * pe::kRunEntry;
    runs[r] = TextRun{};
    runs[r].text = reinterpret_cast<const char*>(gText + get32(e + pe::kRunTextAt));
    runs[r].length = get32(e + pe::kRunLengthAt);
    runs[r].scale = getF(e + pe::kRunScaleAt);
    runs[r].monospace = e[pe::kRunMonoAt];
    runs[r].weight = e[pe::kRunWeightAt];
    runs[r].italic = e[pe::kRunItalicAt];
  }
  // No hook is set on these params, so the calls below use the built-in breaker and do not come
  // back into this program.
  TextLayoutParams p;
  p.measurer = &kKnown;
  p.fontSize = getF(q + pe::kFontSizeAt);
  p.lineHeight = getF(q + pe::kLineHeightAt);
  p.maxWidth = getF(q + pe::kMaxWidthAt);
  p.wrap = q[pe::kWrapAt];
  p.align = q[pe::kAlignAt];
  gMissing.clear();
  gMissingSet.clear();
  LineItem items[kParagraphItemCapacity];
  ParagraphLayout laid{};
  // In width-only mode the rest of the layout stays zero, so no items are written; the request has
  // no item table then.
  if (q[pe::kWidthOnlyAt] != 0) laid.widestLine = measureRunsWidth(runs.data(), n, p);
  else laid = shapeTextLines(runs.data(), n, p, get32(q + pe::kFirstLineAt), items);
  // The three plans named here ask even when every width is known; the other plans reach delivery.
  if (!gMissing.empty() || gPlan == Plan::AskForever || gPlan == Plan::UnknownAction ||
      gPlan == Plan::RangeAcrossRuns) {
    // A request to measure must name at least one range, so an empty range at 0 stands in when
    // nothing is missing. Under AskForever this repeats until the round limit is hit.
    if (gMissing.empty()) gMissing.emplace_back(0, 0);
    // One answer holds at most 32 ranges. With 40 missing, 32 are asked now, and those still
    // needed are noted again by the next pass.
    const std::size_t asked = gMissing.size() < pe::kRanges ? gMissing.size() : pe::kRanges;
    put32(a + pe::kStatusAt, pe::kMeasure);
    put32(a + pe::kRangeCountAt, static_cast<std::uint32_t>(asked));
    for (std::size_t k = 0; k < asked; ++k) {
      std::uint8_t* e = a + rangesAt + k * pe::kRangeEntry;
      // Action 8 serves for every range, since the text offsets alone identify a width here.
      // Action 2 is not among the known ones (1, 3, 6, 8).
      put32(e + pe::kRangeActionAt, gPlan == Plan::UnknownAction ? 2 : 8);
      put32(e + pe::kRangeStartAt, gMissing[k].first);
      // The length of the whole text is longer than any single run when two or more runs have
      // text, so the range must leave its run.
      put32(e + pe::kRangeLengthAt, gPlan == Plan::RangeAcrossRuns ? get32(q + pe::kTotalLengthAt) : gMissing[k].second);
      putF(e + pe::kRangeWidthAt, 0.0f);
    }
    return size;
  }
  put32(a + pe::kStatusAt, gPlan == Plan::StatusThree ? 3 : pe::kDelivered);
  put32(a + pe::kItemCountAt, static_cast<std::uint32_t>(laid.itemCount));
  put32(a + pe::kLineCountAt, static_cast<std::uint32_t>(laid.lineCount));
  putF(a + pe::kResultLineHeightAt, laid.lineHeight);
  putF(a + pe::kWidestAt, laid.widestLine);
  putF(a + pe::kTotalHeightAt, laid.totalHeight);
  // At most 32 runs are sent, so the pass cannot see that a 33rd exists; the header flag has to
  // mark the result truncated. Width-only answers report 0.
  put32(a + pe::kTruncatedAt, (laid.truncated != 0 || q[pe::kManyRunsAt] != 0) && q[pe::kWidthOnlyAt] == 0 ? 1 : 0);
  for (std::uint64_t k = 0; k < laid.itemCount; ++k) {
    std::uint8_t* e = a + itemsAt + k * pe::kItemEntry;
    put32(e + pe::kItemRunAt, static_cast<std::uint32_t>(items[k].run));
    // Items name their text by offset within the run, not by pointer: "world" in the run "hello
    // world" gives 6.
    put32(e + pe::kItemOffsetAt, static_cast<std::uint32_t>(items[k].text - runs[items[k].run].text));
    put32(e + pe::kItemLengthAt, static_cast<std::uint32_t>(items[k].length));
    put32(e + pe::kItemLineAt, static_cast<std::uint32_t>(items[k].line));
    putF(e + pe::kItemXAt, items[k].x);
    putF(e + pe::kItemWidthAt, items[k].width);
    putF(e + pe::kItemBaselineAt, items[k].baseline);
    put32(e + 28, 0);
  }
  // The deliberate damage comes last, on an otherwise complete answer, so that each plan breaks
  // one rule. Flipping the low bit changes the echoed wrap mode whatever its value.
  if (gPlan == Plan::ChangedHeader) a[pe::kWrapAt] ^= 1;
  // Valid run indexes are 0 to n - 1, so n is the first one out of range. There must be an item to
  // damage.
  if (gPlan == Plan::EmittedRunPastRuns && laid.itemCount > 0) put32(a + itemsAt + pe::kItemRunAt, n);
  if (gPlan == Plan::TooManyItems) put32(a + pe::kItemCountAt, get32(q + pe::kCapacityAt) + 1);
  return size;
}

// Fills the 16-byte decision: what was decided, the slot it names (or kNoEntry), a reason, and a
// zero word.
void decide(std::uint8_t* a, std::uint32_t decision, std::uint32_t entry, std::uint32_t reason) {
  put32(a, decision);
  put32(a + 4, entry);
  put32(a + 8, reason);
  put32(a + 12, 0);
}

// The measured-text requests by the built-in rule: the advance cache is left to the runtime's
// fallback (refused), paragraphs go through the store, stored layouts are reused, and a new layout
// takes the least recently used slot.
std::size_t measuredProgram(const std::uint8_t* q, std::uint8_t* a) {
  switch (q[mt::kKindAt]) {
    case ps::kAdmission:
      // Admission is granted without looking at the measurer flag.
      // BrokenStoreDecisionsEndTheProcess relies on this to admit a paragraph that has no
      // measurer.
      decide(a, 6, mt::kNoEntry, 0);
      break;
    case ps::kReuse:
      ++gReuses;
      // A reuse must name the slot the request found. The exclusive-or with 1 names its neighbour
      // instead, for example 1 for 0 or 6 for 7.
      if (gPlan == Plan::RefuseReuse) decide(a, 0, mt::kNoEntry, 8);
      else decide(a, 2, get32(q + ps::kSlotAt) ^ (gPlan == Plan::ReuseAnotherSlot ? 1u : 0u), 3);
      break;
    case ps::kStoreAdmission: {
      ++gStoreChoices;
      // An invalid slot counts as stamp 0 and so goes before used ones; the strict comparison
      // keeps the lowest index on a tie. Stamps 7, invalid, 3 choose slot 1.
      std::uint32_t victim = 0;
      std::uint64_t oldest = UINT64_MAX;
      for (std::uint32_t s = 0; s < ps::kSlots; ++s) {
        const std::uint8_t* k = q + ps::kSlotKeysAt + s * ps::kKeyRecord;
        std::uint64_t stamp = 0;
        if (k[ps::kKeyValidAt] != 0) std::memcpy(&stamp, k + ps::kKeyStampAt, 8);
        if (stamp < oldest) {
          oldest = stamp;
          victim = s;
        }
      }
      if (gPlan == Plan::RefuseStore) decide(a, 0, mt::kNoEntry, 0);
      else decide(a, 4, victim, 1);
      break;
    }
    default:
      decide(a, 0, mt::kNoEntry, 0);
  }
  return mt::kDecision;
}

// The width exchange by the built-in rule: the measurer's width.
std::size_t scalarProgram(const std::uint8_t* q, std::uint8_t* a) {
  std::memset(a, 0, st::kHeader);
  std::memcpy(a, q, 32);
  // Text with a measurer takes two rounds: state 0 asks, then the next request brings the width,
  // which is returned as the result. Empty text or no measurer finishes at once with width 0.
  if (q[st::kStateAt] == 0 && get32(q + st::kMeasurerAt) == 1 && get32(q + st::kLengthAt) != 0) {
    a[st::kStateAt] = st::kAsks;
    put32(a + st::kNeedAt, 2);
  } else {
    a[st::kStateAt] = st::kDone;
    putF(a + st::kWidthAt, q[st::kStateAt] == 0 ? 0.0f : getF(q + st::kWidthAt));
  }
  return st::kHeader;
}

std::size_t builtInRule(const void* request, std::size_t size, void* answer, std::size_t) {
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  // The paragraph operation is one byte and the next byte is its width-only flag, so it has to be
  // tested before the 16-bit read. On a little-endian machine 314 begins with byte 58, so the two
  // cannot be confused.
  if (q[0] == pe::kOperation) return paragraphProgram(q, size, a);
  std::uint16_t op;
  std::memcpy(&op, q, 2);
  if (op == mt::kOperation) return measuredProgram(q, a);
  return scalarProgram(q, a);
}

// The run borrows the text: whoever passes it must keep the bytes alive for as long as the run is
// used.
TextRun run(std::string_view text, bool mono = false, float scale = 1.0f, std::uint8_t weight = 0) {
  TextRun r{};
  r.text = text.data();
  r.length = text.size();
  r.scale = scale;
  r.monospace = mono ? 1 : 0;
  r.weight = weight;
  return r;
}

// Writes out each item's text address too, so equal strings mean that both layouts point into the
// caller's text and not into a packet. Family and font size are included although the item table
// does not carry them.
std::string describe(const ParagraphLayout& l) {
  std::string out = std::to_string(l.itemCount) + " " + std::to_string(l.lineCount) + " " +
                    std::to_string(l.lineHeight) + " " + std::to_string(l.widestLine) + " " +
                    std::to_string(l.totalHeight) + " " + std::to_string(l.truncated) + "\n";
  for (std::uint64_t k = 0; k < l.itemCount; ++k) {
    const LineItem& i = l.items[k];
    out += std::to_string(i.run) + " " + std::to_string(reinterpret_cast<std::uintptr_t>(i.text)) + " " +
           std::to_string(i.length) + " " + std::to_string(i.line) + " " + std::to_string(i.family) + " " +
           std::to_string(i.x) + " " + std::to_string(i.width) + " " + std::to_string(i.baseline) + " " +
           std::to_string(i.fontSize) + "\n";
  }
  return out;
}

// Size 10 makes an unscaled byte 5 wide, so a maxWidth of 40 holds 8 bytes.
TextLayoutParams params(const TextMeasurer* m, float maxWidth, std::uint8_t wrap, std::uint8_t align) {
  TextLayoutParams p;
  p.measurer = m;
  p.fontSize = 10;
  p.maxWidth = maxWidth;
  p.wrap = wrap;
  p.align = align;
  return p;
}

class ParagraphHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child process runs the test binary again from the start of the test, so
    // globals set before a death assertion have the same values there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gPlan = Plan::BuiltIn;
    gParagraphCalls = gReuses = gStoreChoices = 0;
  }
  // Works on a copy, so the plain and the hooked params differ in the hook alone.
  static TextLayoutParams hooked(TextLayoutParams p) {
    p.measuredTextHook = frame::textHookSlot(builtInRule);
    return p;
  }
};

TEST_F(ParagraphHooks, TheLayoutsArePinned) {
  static_assert(pe::kOperation == 53 && pe::kVersion == 1 && pe::kConstant == 10 && pe::kLocalPacket == 8192);
  static_assert(pe::kOperationAt == 0 && pe::kWidthOnlyAt == 1 && pe::kVersionAt == 2 && pe::kWrapAt == 3 &&
                pe::kAlignAt == 4 && pe::kManyRunsAt == 5 && pe::kRunCountAt == 8 && pe::kCapacityAt == 12 &&
                pe::kFirstLineAt == 16 && pe::kTextAt == 20 && pe::kTotalLengthAt == 24 && pe::kLineHeightAt == 28 &&
                pe::kFontSizeAt == 32 && pe::kMaxWidthAt == 36 && pe::kConstantAt == 40 && pe::kHeader == 48);
  static_assert(pe::kStatusAt == 48 && pe::kRangeCountAt == 52 && pe::kItemCountAt == 56 && pe::kLineCountAt == 60 &&
                pe::kResultLineHeightAt == 64 && pe::kWidestAt == 68 && pe::kTotalHeightAt == 72 &&
                pe::kTruncatedAt == 76 && pe::kRunTableAt == 80);
  static_assert(pe::kRunEntry == 32 && pe::kRunTextAt == 0 && pe::kRunLengthAt == 4 && pe::kRunScaleAt == 8 &&
                pe::kRunMonoAt == 12 && pe::kRunWeightAt == 13 && pe::kRunItalicAt == 14 && pe::kRunFamilyAt == 16 &&
                pe::kRunFontSizeAt == 24);
  static_assert(pe::kRanges == 32 && pe::kRangeEntry == 16 && pe::kRangeActionAt == 0 && pe::kRangeStartAt == 4 &&
                pe::kRangeLengthAt == 8 && pe::kRangeWidthAt == 12);
  static_assert(pe::kItemEntry == 32 && pe::kItemRunAt == 0 && pe::kItemOffsetAt == 4 && pe::kItemLengthAt == 8 &&
                pe::kItemLineAt == 12 && pe::kItemXAt == 16 && pe::kItemWidthAt == 20 && pe::kItemBaselineAt == 24);
  static_assert(ps::kOperation == 314 && ps::kAdmission == 3 && ps::kReuse == 4 && ps::kStoreAdmission == 5 &&
                ps::kSlots == 256 && ps::kAdmissionRequest == 32 && ps::kKindAt == 2 && ps::kFlagsAt == 3 &&
                ps::kCapacityAt == 4 && ps::kRunsAt == 8);
  // Derived sizes: the stored items begin after 32 run lengths, 128 + 32 * 8 = 384, and a store
  // admission takes 128 + 256 * 96 = 24,704 bytes.
  static_assert(ps::kEntryCountAt == 4 && ps::kRunCountAt == 8 && ps::kItemCountAt == 12 && ps::kSlotAt == 16 &&
                ps::kLineCountAt == 20 && ps::kClockAt == 24 && ps::kKeyAt == 32 && ps::kHeader == 128 &&
                ps::kRunLengthsAt == 128 && ps::kStoredItemsAt == 384 && ps::kSlotKeysAt == 128 &&
                ps::kStoreAdmissionRequest == 24704);
  static_assert(ps::kKeyRecord == 96 && ps::kKeyHashAt == 0 && ps::kKeyRunCountAt == 8 && ps::kKeyTextFamilyAt == 16 &&
                ps::kKeyMonoFamilyAt == 24 && ps::kKeyContextAt == 32 && ps::kKeyWidthEntryAt == 40 &&
                ps::kKeyHookAt == 48 && ps::kKeyGenerationAt == 56 && ps::kKeyFontSizeAt == 64 &&
                ps::kKeyLineHeightAt == 68 && ps::kKeyMaxWidthAt == 72 && ps::kKeyWrapAt == 76 &&
                ps::kKeyAlignAt == 77 && ps::kKeyValidAt == 78 && ps::kKeyTruncatedAt == 79 && ps::kKeyStampAt == 80 &&
                ps::kKeyItemCountAt == 88 && ps::kKeyLineCountAt == 92);
}

struct Paragraph {
  const char* name;
  std::vector<TextRun> runs;
  float maxWidth;
  std::uint8_t wrap, align;
  std::uint64_t firstLine;
};

std::vector<Paragraph> paragraphs() {
  // The strings are static because the returned runs hold pointers into them and outlive this
  // call.
  static const std::string many = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "ab ";
    return s;
  }();
  static const std::string lines = [] {
    std::string s;
    for (int i = 0; i < 140; ++i) s += "w\n";
    return s;
  }();
  // 820 * 11 = 9,020 bytes of text, more than the 8,192 of a local packet.
  static const std::string long_text = [] {  // the packet comes from the page allocator
    std::string s;
    for (int i = 0; i < 820; ++i) s += "abcdefghij ";
    return s;
  }();
  // One run more than the 32 a packet carries, which sets the many-runs flag.
  std::vector<TextRun> thirtyThree(33, run("a"));
  return {
      {"empty", {}, 0, 0, 0, 0},
      {"two words wrap at words", {run("hello world")}, 40, 1, 0, 0},
      {"two words wrap at characters", {run("hello world")}, 40, 2, 0, 0},
      {"hard breaks and a carriage return", {run("one\n\ntwo\rthree\n")}, 0, 0, 0, 0},
      {"monospace blanks stay", {run("  ab  cd", true)}, 30, 1, 0, 0},
      {"styled runs, centre and end", {run("Big ", false, 1.5f, 2), run("small"), run(" tail", false, 1.0f, 1)}, 80, 1, 1,
       0},
      {"end aligned", {run("a b c d e f g")}, 33, 1, 2, 0},
      {"word across runs", {run("con"), run("tinued word")}, 35, 1, 0, 0},
      {"multi-byte breaking", {run("\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xc3\xa9\xc3\xa9")}, 12, 2, 0, 0},
      {"thirty-three runs", thirtyThree, 0, 0, 0, 0},
      {"more items than the buffer", {run(many)}, 100, 1, 0, 0},
      {"a later page of lines", {run(lines)}, 0, 0, 0, 128},
      {"a text past the stack packet", {run(long_text)}, 0, 0, 0, 0},
  };
}

TEST_F(ParagraphHooks, ABuiltInRuleProgramShapesAsTheBuiltInBreaker) {
  for (const TextMeasurer* m : {&kMeasurer, &kWidthOnly}) {
    for (const Paragraph& c : paragraphs()) {
      SCOPED_TRACE(c.name);
      const TextLayoutParams plain = params(m, c.maxWidth, c.wrap, c.align);
      // Two buffers are needed: a layout refers to its items, and both are described after both
      // calls have run.
      LineItem a[kParagraphItemCapacity], b[kParagraphItemCapacity];
      const ParagraphLayout builtIn = shapeTextLines(c.runs.data(), c.runs.size(), plain, c.firstLine, a);
      const ParagraphLayout viaHook = shapeTextLines(c.runs.data(), c.runs.size(), hooked(plain), c.firstLine, b);
      EXPECT_EQ(describe(viaHook), describe(builtIn));
      EXPECT_EQ(measureRunsWidth(c.runs.data(), c.runs.size(), hooked(plain)),
                measureRunsWidth(c.runs.data(), c.runs.size(), plain));
    }
  }
  // Equal results would also appear if the hook were never called. Thirteen paragraphs under two
  // measurers make 26 layouts, besides the width queries.
  EXPECT_GT(gParagraphCalls, 20);
}

TEST_F(ParagraphHooks, TheStoreKeepsAndReusesTheHooksLayouts) {
  const std::vector<TextRun> runs = {run("a stored paragraph of words")};
  const TextLayoutParams plain = params(&kMeasurer, 60, 1, 0);
  LineItem a[kParagraphItemCapacity], b[kParagraphItemCapacity];
  // The hook is part of the store's key, so this layout without one cannot serve the hooked calls
  // below. The first of those must miss, which the counts of one store choice and no reuse
  // confirm.
  const std::string builtIn = describe(measureParagraph(runs.data(), runs.size(), plain, a));
  const ParagraphStoreCounts before = paragraphStoreCountsForTesting();
  EXPECT_EQ(describe(measureParagraph(runs.data(), runs.size(), hooked(plain), b)), builtIn);
  EXPECT_EQ(gStoreChoices, 1);
  EXPECT_EQ(gReuses, 0);
  const int exchanges = gParagraphCalls;
  // The second layout is a store hit the hook lets through: no paragraph exchange.
  EXPECT_EQ(describe(measureParagraph(runs.data(), runs.size(), hooked(plain), b)), builtIn);
  EXPECT_EQ(gReuses, 1);
  EXPECT_EQ(gParagraphCalls, exchanges);
  EXPECT_EQ(paragraphStoreCountsForTesting().hits, before.hits + 1);
  // Refused reuse lays the paragraph out anew and stores it again.
  gPlan = Plan::RefuseReuse;
  EXPECT_EQ(describe(measureParagraph(runs.data(), runs.size(), hooked(plain), b)), builtIn);
  EXPECT_GT(gParagraphCalls, exchanges);
  // The refusal left the paragraph without a layout to reuse, so the new one went through slot
  // choice a second time.
  EXPECT_EQ(gStoreChoices, 2);
}

TEST_F(ParagraphHooks, BuiltInRuleProgramsLayTextTreesOutToTheSameFrames) {
  static const char kLong[] = "A paragraph long enough to wrap over several lines of a narrow column";
  static const char kShort[] = "Short label";
  const std::vector<TextRun> longRuns = {run(kLong), run(" and bold", false, 1.0f, 2)};
  const std::vector<TextRun> shortRuns = {run(kShort, false, 1.25f)};
  // The node borrows the run vector's storage, so the vectors above must live until the last
  // layout is done.
  auto text = [](const std::vector<TextRun>& r, std::uint8_t kind) {
    WidgetNode w{};
    w.kind = kind;
    w.spans = r.data();
    w.spanCount = r.size();
    return w;
  };
  const std::vector<WidgetNode> kids = {text(longRuns, 26), text(shortRuns, 26), text(longRuns, 44), text(shortRuns, 44)};
  WidgetNode column{};
  column.kind = 2;
  column.children = kids.data();
  column.childCount = kids.size();
  LayoutContext plain = defaultLayoutContext();
  plain.hostTextMeasurer = &kMeasurer;
  LayoutContext withHook = plain;
  withHook.measuredTextHook = frame::textHookSlot(builtInRule);
  // Each call lays the tree out into fresh nodes; 16 leave room for the column and its four
  // children. The status opens the string, so a differing status shows up even when no frames were
  // written.
  auto frames = [&](const LayoutContext& c) {
    std::vector<WidgetNode> nodes(16);
    std::uint64_t count = 0;
    const LayoutResult r =
        layoutWidget(column, {0, 0, 120, 400}, ParentLink{0, 0}, 0, NodeArray{nodes.data(), 16, &count}, c);
    std::string out = std::to_string(static_cast<int>(r.status)) + "\n";
    for (std::uint64_t i = 0; i < count; ++i) {
      const WidgetRect f = nodes[i].layoutFrame;
      out += std::to_string(f.x) + " " + std::to_string(f.y) + " " + std::to_string(f.width) + " " +
             std::to_string(f.height) + "\n";
    }
    return out;
  };
  EXPECT_EQ(frames(withHook), frames(plain));
  EXPECT_GT(gParagraphCalls, 0);
}

TEST_F(ParagraphHooks, BrokenAnswersEndTheProcess) {
  struct Case {
    Plan plan;
    const char* text;
  };
  // The leading ^ requires the fixed text to be the first thing the dying process prints.
  const Case cases[] = {{Plan::ChangedHeader, "^invalid paragraph continuation\n"},
                        {Plan::StatusThree, "^invalid paragraph continuation\n"},
                        {Plan::TooManyItems, "^invalid paragraph continuation\n"},
                        {Plan::UnknownAction, "^invalid paragraph measurement action\n"},
                        {Plan::RangeAcrossRuns, "^invalid paragraph measurement range\n"},
                        {Plan::EmittedRunPastRuns, "^invalid paragraph emitted run\n"},
                        {Plan::AskForever, "^paragraph continuation did not finish\n"}};
  // Two runs of 4 bytes make a text of 8, so the RangeAcrossRuns length of 8 fits in neither.
  const std::vector<TextRun> runs = {run("two "), run("runs")};
  for (const Case& c : cases) {
    gPlan = c.plan;
    EXPECT_DEATH(
        {
          LineItem items[kParagraphItemCapacity];
          (void)shapeTextLines(runs.data(), runs.size(), hooked(params(&kWidthOnly, 50, 1, 0)), 0, items);
        },
        c.text);
  }
}

TEST_F(ParagraphHooks, BrokenStoreDecisionsEndTheProcess) {
  const std::vector<TextRun> runs = {run("stored text")};
  // The reuse request needs an earlier layout in the store: the first call stores one and the
  // second finds it. The other two cases already end in the first call.
  auto layTwice = [&](const TextMeasurer* m) {
    LineItem items[kParagraphItemCapacity];
    (void)measureParagraph(runs.data(), runs.size(), hooked(params(m, 0, 0, 0)), items);
    (void)measureParagraph(runs.data(), runs.size(), hooked(params(m, 0, 0, 0)), items);
  };
  // With no measurer the program still answers 6, a decision that is valid only with one.
  EXPECT_DEATH(layTwice(nullptr), "^invalid measured paragraph admission\n");
  gPlan = Plan::RefuseStore;
  EXPECT_DEATH(layTwice(&kMeasurer), "^invalid measured paragraph store admission\n");
  gPlan = Plan::ReuseAnotherSlot;
  EXPECT_DEATH(layTwice(&kMeasurer), "^invalid measured text decision\n");
}

}  // namespace
}  // namespace ui::layout
