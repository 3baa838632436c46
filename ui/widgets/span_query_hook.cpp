/*
 * Packs a text question into one packet, then calls the hook in a loop, serving the measurement an
 * answer asks for until a final answer arrives. Mode 0 has its own packet layout and loop, while
 * modes 1 and 2 share runParagraphQuery. In both, a sizing step fixes the section offsets before a
 * writing step fills the buffer. An answer is checked before its fields are used and then copied
 * over the first 512 bytes of the packet, which leaves the tables behind the header untouched. The
 * host's results go on top of that copy, in bytes the answer had to leave zero.
 */
#include "ui/widgets/span_query_hook.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "ui/paint/control_hooks.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::widgets {

namespace {

namespace w = span_query_wire;

// Narrows a value to its 32-bit packet field. A larger value ends the process instead of being cut
// to its low bits.
std::uint32_t wire(std::uint64_t v) noexcept {
  requireCompiled(v <= std::numeric_limits<std::uint32_t>::max(), "span query integer range");
  return static_cast<std::uint32_t>(v);
}

// Adds one section to a running offset. The builtin stores the sum in total and reports
// wraparound, which ends the process with the section's own text.
bool grow(std::size_t& total, std::uint64_t more, std::string_view text) noexcept {
  requireCompiled(!__builtin_add_overflow(total, more, &total), text);
  return true;
}

// Reads the length of a UTF-8 sequence from its lead byte, so 0xC3 gives 2. A continuation byte or
// an invalid lead counts as 1, which keeps the callers' loops advancing. The callers also clamp
// the result, since a run may end inside a sequence.
std::uint64_t sequenceBytes(unsigned char b) noexcept {
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

// The mode 0 packet: one source (the run's span), the run as record 0, an advance slot per byte.
struct Mode0 {
  // Byte offsets from the start of the packet, except size, which is the total.
  std::size_t sources, runs, slots, advances, text, sourceBytes, size;
};

// Lays the sections end to end. An 11-byte run in a 12-byte span puts sources at 512, runs at 528,
// slots at 5648, advances at 5659, text at 5703 and source bytes at 5714, for a size of 5726. The
// advances therefore need not start on a multiple of 4.
Mode0 sizeMode0(const layout::LineItem& run, const TextRun& span) noexcept {
  Mode0 m{};
  std::size_t size = w::kHeader;
  m.sources = size;
  grow(size, w::kSourceEntry, "span query source capacity");
  m.runs = size;
  grow(size, w::kRunRecord * w::kRunRecords, "span query clip capacity");
  m.slots = size;
  grow(size, run.length, "span query clip capacity");
  // Keeps 4 * run.length below from wrapping, which grow could not notice because it sees just the
  // product.
  requireCompiled(run.length < (1ull << 62), "span query advances capacity");
  m.advances = size;
  grow(size, 4 * run.length, "span query packet capacity");
  m.text = size;
  grow(size, run.length, "span query paragraph capacity");
  m.sourceBytes = size;
  grow(size, span.length, "span query source capacity");
  // No offset exceeds the total, so this one check lets all of them fit their 32-bit fields.
  requireCompiled(size <= 0xFFFFFFFFull, "span query packet range");
  m.size = size;
  return m;
}

void writeMode0(std::uint8_t* p, const Mode0& m, const layout::TextLayoutParams& style, const layout::LineItem& run,
                const TextRun& span, float from, float to) noexcept {
  // The buffer may be raw stack memory. Zeroing it also clears the status, the served flag and the
  // 159 run records that mode 0 leaves unused.
  std::memset(p, 0, m.size);
  put16(p, w::kTag);
  p[w::kModeAt] = 0;
  // Mode 0 has no rectangles to hand back; with a capacity of 0, checkAnswer refuses any output
  // count above 0.
  put32(p + w::kCapacityAt, 0);
  put32(p + w::kPacketSizeAt, wire(m.size));
  put32(p + w::kTextOffsetAt, wire(m.text));
  put32(p + w::kTextLengthAt, wire(run.length));
  put32(p + w::kAnswerSizeAt, w::kAnswerSize);
  put32(p + w::kSourceCountAt, 1);
  put32(p + w::kRunTableAt, wire(m.runs));
  put32(p + w::kAdvanceTableAt, wire(m.advances));
  put32(p + w::kAdvanceCountAt, wire(run.length));
  putF(p + w::kPairsAt, from);
  putF(p + w::kPairsAt + 4, to);
  putF(p + w::kPairsAt + 8, run.width);
  putF(p + w::kPairsAt + 12, run.fontSize);
  putF(p + w::kWrapWidthAt, style.maxWidth);
  // A run may hold text that is not part of its span's bytes. Its source offset is then 0 and the
  // inside flags stay 0.
  const bool inside = span.text != nullptr && run.text >= span.text && run.text + run.length <= span.text + span.length;
  const std::uint64_t inSource = inside ? static_cast<std::uint64_t>(run.text - span.text) : 0;
  std::uint8_t* source = p + m.sources;
  put32(source, wire(m.sourceBytes));
  put32(source + 4, wire(span.length));
  put32(source + 8, 0);
  put32(source + 12, inside ? 1 : 0);
  std::uint8_t* record = p + m.runs;
  put32(record, 0);
  // Inside the span, the record points into the copied source bytes; otherwise it points at the
  // copy of the run's own text. Either way the offset leads to the run's bytes.
  put32(record + 4, wire(inside ? m.sourceBytes + inSource : m.text));
  put32(record + 8, wire(run.length));
  put32(record + 12, wire(run.line));
  putF(record + 16, run.x);
  putF(record + 20, run.width);
  put32(record + 24, wire(inSource));
  put32(record + 28, inside ? 1 : 0);
  // An empty run or span may carry a null pointer, which memcpy must not receive even for zero
  // bytes.
  if (run.length != 0) std::memcpy(p + m.text, run.text, run.length);
  if (span.length != 0) std::memcpy(p + m.sourceBytes, span.text, span.length);
}

// The service a continuation code names in mode 0: 2 advances, 3 run prefix width, 0 none.
std::uint32_t mode0Service(std::uint32_t code) noexcept {
  if (code == 1) return 2;
  if (code == 10 || code == 12 || code == 15 || code == 16 || code == 19 || code == 20) return 3;
  return 0;
}

struct Check {
  // The live packet, not a copy, so the run lengths read through it are those of the latest
  // layout.
  const std::uint8_t* packet;
  std::uint64_t textLength, runLength;
  std::uint64_t capacity = 0;
  std::uint64_t rows = 0, runs = 0;  // mode 2: of the last layout
};

// Decides whether an answer may be used: an empty result accepts it, and other text is the message
// for refusing it. It runs before the answer is copied into the packet, so the comparison is still
// against what the hook was given.
std::string_view checkAnswer(CompiledAnswerView a, const Check& c) noexcept {
  constexpr std::string_view bad = "invalid span query continuation";
  // The status byte is left out of the echo because it belongs to the answer: the packet holds 0
  // there on the first call and the previous asking status later.
  for (std::size_t i = 0; i < w::kEchoedEnd; ++i)
    if (i != w::kStatusAt && a.u8(i) != c.packet[i]) return bad;
  const std::uint8_t status = a.u8(w::kStatusAt);
  // The bytes from kAnswerReservedAt on must be zero because they become the host's result fields
  // once the answer is copied into the packet. A leftover value there would look like a served
  // result.
  if ((status != w::kAsks && status != w::kFinal) || a.u32(w::kZeroFlagAt) != 0 || a.u32(w::kValidAt) > 1 ||
      a.u32(w::kRangeFlagAt) > 1 || a.u32(w::kCountAAt) > w::kRunRecords || a.u32(w::kCountBAt) > w::kRunRecords ||
      a.u32(w::kOutputCountAt) > c.capacity || !a.zero(w::kAnswerReservedAt, w::kAnswerSize))
    return bad;
  const std::uint32_t step = a.u32(w::kStepAt), p = a.u32(w::kPAt), q = a.u32(w::kQAt), r = a.u32(w::kRAt);
  if (status == w::kFinal) {
    // Without the range flag the end counts as the text length, so the start alone still has to
    // lie within the text.
    const std::uint64_t start = a.u32(w::kStartAt), end = a.u32(w::kRangeFlagAt) != 0 ? a.u32(w::kEndAt) : c.textLength;
    return step == 0 && start <= end && end <= c.textLength ? "" : bad;
  }
  // The code and the step must name the same service: code 1 goes with step 2, and code 10 with
  // step 3.
  const std::uint32_t service = mode0Service(a.u32(w::kServiceAt));
  if (service == 0 || service != step) return bad;
  // Advances are served for the whole run or not at all, so R has to be exactly the run length.
  if (service == 2) return p == 0 && q == 0 && r == c.runLength ? "" : bad;
  return p == 0 && q == 0 && r <= c.runLength ? "" : bad;  // one run: P below the run count 1
}

// Per-byte advances of the run as the built-in clipping measures it: the measured advances inside
// the span, else each character's estimated width on its first byte.
void serveAdvances(std::uint8_t* p, const layout::TextLayoutParams& style, const layout::LineItem& run,
                   const TextRun& span) noexcept {
  // The header has no field for the slot bytes; they start right behind the run table, 160 * 32 =
  // 5120 bytes after it.
  const std::uint64_t slots = get32(p + w::kRunTableAt) + w::kRunRecord * w::kRunRecords;
  const std::uint64_t table = get32(p + w::kAdvanceTableAt);
  const float* measured = spanRunAdvances(style, run, span);
  for (std::uint64_t i = 0; i < run.length;) {
    // The clamp keeps a sequence cut off by the end of the run from reading or writing past it.
    const std::uint64_t n = std::min(sequenceBytes(static_cast<unsigned char>(run.text[i])), run.length - i);
    for (std::uint64_t k = 0; k < n; ++k) {
      // With estimated widths, a two-byte character of width 8 gives 8 and 0, so the sum over its
      // bytes is still its width.
      const float v = measured != nullptr ? measured[i + k] : (k == 0 ? runCharacterWidth(style, run, span, i, n) : 0.0f);
      putF(p + table + 4 * (i + k), v);
      p[slots + i + k] = 1;
    }
    i += n;
  }
  // The flag goes back to 0 with the next copied answer, so it tells that the step just served
  // wrote the advances.
  put32(p + w::kAdvancesWrittenAt, 1);
}


// --- Modes 1 and 2: queries over the node's span paragraph ---------------------------------------

struct ParagraphPacket {
  std::size_t sources, runs, text, sourceBytes, size;
};

// Lays out the packet for modes 1 and 2, which has no slots and no advances, so the query text
// follows the run table directly.
ParagraphPacket sizeParagraphPacket(const WidgetNode& n) noexcept {
  ParagraphPacket m{};
  // Keeps the 16 bytes per source entry from wrapping in the multiplication below.
  requireCompiled(n.spanCount < (1ull << 60), "span query span capacity");
  std::size_t size = w::kHeader;
  m.sources = size;
  grow(size, w::kSourceEntry * n.spanCount, "span query source capacity");
  m.runs = size;
  grow(size, w::kRunRecord * w::kRunRecords, "span query clip capacity");
  m.text = size;
  grow(size, n.labelLength, "span query paragraph capacity");
  m.sourceBytes = size;
  for (std::uint64_t i = 0; i < n.spanCount; ++i) grow(size, n.spans[i].length, "span query source capacity");
  requireCompiled(size <= 0xFFFFFFFFull, "span query packet range");
  m.size = size;
  return m;
}

// Tells whether a byte range lies in the node's label, which is what gives it an offset in the
// query text. A null label or text is never inside.
bool insideLabel(const WidgetNode& n, const char* text, std::uint64_t length) noexcept {
  return n.label != nullptr && text != nullptr && text >= n.label && text + length <= n.label + n.labelLength;
}

// Clamps where wire would end the process, so a selection bound may be larger than 32 bits. The
// packet limit keeps the text shorter than the clamped value, so a clamped bound still lies past
// its end.
std::uint32_t saturated(std::uint64_t v) noexcept {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
}

// What a paragraph query asks besides the text: its mode, the caller's output capacity, the two
// integers, the two coordinate pairs and the scalar of the header.
struct ParagraphRequest {
  std::uint8_t mode;
  std::uint64_t capacity;
  std::uint64_t a, b;
  float pairs[4];
  float scalar;
};

// Writes everything but the run records, which stay zero until the hook asks for a layout. The
// source bytes are placed in the order in which sizeParagraphPacket added them up.
void writeParagraphPacket(std::uint8_t* p, const ParagraphPacket& m, const WidgetNode& n,
                          const layout::TextLayoutParams& style, const ParagraphRequest& q) noexcept {
  std::memset(p, 0, m.size);
  put16(p, w::kTag);
  p[w::kModeAt] = q.mode;
  put32(p + w::kCapacityAt, wire(q.capacity));
  put32(p + w::kPacketSizeAt, wire(m.size));
  put32(p + w::kTextOffsetAt, wire(m.text));
  put32(p + w::kTextLengthAt, wire(n.labelLength));
  put32(p + w::kAnswerSizeAt, w::kAnswerSize);
  put32(p + w::kSourceCountAt, wire(n.spanCount));
  put32(p + w::kRunTableAt, wire(m.runs));
  // With an advance count of 0 this table is empty, and its offset equals that of the query text.
  put32(p + w::kAdvanceTableAt, wire(m.runs + w::kRunRecord * w::kRunRecords));
  put32(p + w::kAdvanceCountAt, 0);
  put32(p + w::kRequestAAt, saturated(q.a));
  put32(p + w::kRequestBAt, saturated(q.b));
  for (std::size_t i = 0; i < 4; ++i) putF(p + w::kPairsAt + 4 * i, q.pairs[i]);
  putF(p + w::kScalarAt, q.scalar);
  putF(p + w::kWrapWidthAt, style.maxWidth);
  if (n.labelLength != 0) std::memcpy(p + m.text, n.label, n.labelLength);
  std::size_t bytes = m.sourceBytes;
  for (std::uint64_t i = 0; i < n.spanCount; ++i) {
    const TextRun& span = n.spans[i];
    const bool inside = insideLabel(n, span.text, span.length);
    std::uint8_t* e = p + m.sources + w::kSourceEntry * i;
    put32(e, wire(bytes));
    put32(e + 4, wire(span.length));
    // The offset is 0 both for a span at the start of the label and for one outside it; the inside
    // flag below tells them apart.
    put32(e + 8, inside ? wire(static_cast<std::uint64_t>(span.text - n.label)) : 0);
    put32(e + 12, inside ? 1 : 0);
    if (span.length != 0) std::memcpy(p + bytes, span.text, span.length);
    bytes += span.length;
  }
}

// Writes run record index for item; its bytes must lie in its source span.
void writeSpanQueryRun(std::uint8_t* p, const ParagraphPacket& m, const WidgetNode& n, const layout::LineItem& it,
                       std::uint64_t index) noexcept {
  // The index is checked first because the span is read through it on the next line.
  requireCompiled(it.run < n.spanCount, "span query source run index");
  const TextRun& span = n.spans[it.run];
  requireCompiled(span.text != nullptr && it.text >= span.text && it.text + it.length <= span.text + span.length,
                  "span query run source alias");
  const std::uint64_t inSource = static_cast<std::uint64_t>(it.text - span.text);
  const std::uint8_t* e = p + m.sources + w::kSourceEntry * it.run;
  std::uint8_t* r = p + m.runs + w::kRunRecord * index;
  put32(r, wire(it.run));
  // Adds the run's place in its span to the span's place in the packet: a span copied to 6000 with
  // a run 6 bytes in gives 6006.
  put32(r + 4, wire(get32(e) + inSource));
  put32(r + 8, wire(it.length));
  put32(r + 12, wire(it.line));
  putF(r + 16, it.x);
  putF(r + 20, it.width);
  put32(r + 24, wire(inSource));
  put32(r + 28, insideLabel(n, it.text, it.length) ? 1 : 0);
}

// The service a continuation code names: in mode 1, 1 rows, 3 run prefix width, 4 source bytes
// width; in mode 2, 1 rows, 3 run prefix width, 5 rectangle; 0 none (a code of another mode).
std::uint32_t paragraphService(std::uint8_t mode, std::uint32_t code) noexcept {
  if (mode == w::kPointerMode) {
    if (code == 21 || code == 22) return 1;
    if (code == 25) return 3;
    if (code == 28) return 4;
    return 0;
  }
  if (code == 31 || code == 33 || code == 35 || code == 37 || code == 39) return 1;
  if (code == 41 || code == 42) return 3;
  if (code == 43 || code == 45) return 5;
  return 0;
}

// Applies the rules of checkAnswer to modes 1 and 2, where the bounds of P, Q and R depend on the
// service and on the latest layout.
std::string_view checkParagraphAnswer(CompiledAnswerView a, const Check& c) noexcept {
  constexpr std::string_view bad = "invalid span query continuation";
  for (std::size_t i = 0; i < w::kEchoedEnd; ++i)
    if (i != w::kStatusAt && a.u8(i) != c.packet[i]) return bad;
  const std::uint8_t status = a.u8(w::kStatusAt);
  if ((status != w::kAsks && status != w::kFinal) || a.u32(w::kZeroFlagAt) != 0 || a.u32(w::kValidAt) > 1 ||
      a.u32(w::kRangeFlagAt) > 1 || a.u32(w::kCountAAt) > w::kRunRecords || a.u32(w::kCountBAt) > w::kRunRecords ||
      a.u32(w::kOutputCountAt) > c.capacity || !a.zero(w::kAnswerReservedAt, w::kAnswerSize))
    return bad;
  const std::uint32_t step = a.u32(w::kStepAt), p = a.u32(w::kPAt), q = a.u32(w::kQAt), r = a.u32(w::kRAt);
  if (status == w::kFinal) {
    const std::uint64_t start = a.u32(w::kStartAt), end = a.u32(w::kRangeFlagAt) != 0 ? a.u32(w::kEndAt) : c.textLength;
    return step == 0 && start <= end && end <= c.textLength ? "" : bad;
  }
  const std::uint32_t service = paragraphService(c.packet[w::kModeAt], a.u32(w::kServiceAt));
  if (service == 0 || service != step) return bad;
  switch (service) {
    // A layout may start no further than the last known row count. That count is 0 before the
    // first layout, so the first one has to start at row 0.
    case 1: return q == 0 && r == 0 && p <= c.rows ? "" : bad;
    case 3: {
      if (p >= w::kRunRecords || q != 0) return bad;
      if (p >= c.runs) return "";  // an unwritten run: refused when served
      // R is a byte count within run P, so it is held against the length field at offset 8 of that
      // run's record.
      return r <= get32(c.packet + get32(c.packet + w::kRunTableAt) + w::kRunRecord * p + 8) ? "" : bad;
    }
    case 4: {
      if (p >= get32(c.packet + w::kSourceCountAt)) return bad;
      // Q and R bound a byte range within source P, compared with the length at offset 4 of its
      // entry.
      return q <= r && r <= get32(c.packet + w::kHeader + w::kSourceEntry * p + 4) ? "" : bad;
    }
    // Service 5 writes to out[P], so P must be below the caller's capacity and already included in
    // the answer's output count.
    default: return p < c.capacity && p < a.u32(w::kOutputCountAt) && q == 0 && r == 0 ? "" : bad;
  }
}

// Runs a paragraph query to its final answer (copied to final): lays out rows, measures run
// prefixes and source bytes, and writes the rectangles of service 5 to out.
void runParagraphQuery(const void* hookSlot, const WidgetNode& n, const layout::TextLayoutParams& style,
                       const ParagraphRequest& request, RenderRect* out, std::uint8_t* final) noexcept {
  const auto hook = reinterpret_cast<ExtensionHook>(const_cast<void*>(hookSlot));
  // The size decides where the packet lives, so it has to be known before either buffer is chosen.
  const ParagraphPacket m = sizeParagraphPacket(n);
  std::uint8_t stack[w::kStackPacket];
  const bool large = m.size > w::kStackPacket;
  paint::PagePacket packet(large ? m.size : 0);
  if (large) requireCompiled(packet.bytes() != nullptr, "span query allocation");
  std::uint8_t* p = large ? packet.bytes() : stack;
  writeParagraphPacket(p, m, n, style, request);
  layout::LineItem items[layout::kParagraphItemCapacity];
  std::uint64_t itemCount = 0, rows = 0;
  float rowHeight = 0;
  // Every round answers into the caller's buffer, so the last answer is already in place when the
  // loop returns.
  std::uint8_t* answer = final;
  // Bounds a hook that keeps asking. The smallest packet, 512 + 5120 bytes, allows 360448 rounds.
  const std::uint64_t limit = 64 * static_cast<std::uint64_t>(m.size);
  for (std::uint64_t round = 0;; ++round) {
    requireCompiled(round < limit, "span query did not finish");
    // Built anew each round because a layout step changes the row and run counts that the next
    // answer is checked against.
    const Check check{p, n.labelLength, 0, request.capacity, rows, itemCount};
    callCompiledHook(hook, p, m.size, std::span<std::uint8_t>(answer, w::kAnswerSize),
                     exactAnswer("invalid span query continuation"),
                     [&check](CompiledAnswerView a) { return checkParagraphAnswer(a, check); });
    if (answer[w::kStatusAt] == w::kFinal) return;
    // Hands the hook's own fields back to it in the next call. The copy also zeroes the host's
    // result fields, because the check required those bytes to be zero.
    std::memcpy(p, answer, w::kAnswerSize);
    const std::uint32_t argP = get32(answer + w::kPAt), argQ = get32(answer + w::kQAt), argR = get32(answer + w::kRAt);
    switch (get32(answer + w::kStepAt)) {
      case 1: {
        const layout::ParagraphLayout l = argP == 0 ? layout::measureParagraph(n.spans, n.spanCount, style, items)
                                                    : layout::shapeTextLines(n.spans, n.spanCount, style, argP, items);
        // The table has 160 records, so further runs are dropped. Records left by a longer earlier
        // layout are not cleared; the run count marks where the current ones end.
        itemCount = std::min<std::uint64_t>(l.itemCount, w::kRunRecords);
        for (std::uint64_t i = 0; i < itemCount; ++i) writeSpanQueryRun(p, m, n, items[i], i);
        rows = l.lineCount;
        rowHeight = l.lineHeight;
        break;
      }
      case 3: {
        // The check lets a run index between the run count and 160 through, and it is stopped here
        // with its own text before items is read.
        requireCompiled(argP < itemCount, "span query unwritten run capability");
        const layout::LineItem& it = items[argP];
        putF(p + w::kMeasuredWidthAt, layout::measureSpanWidth(n.spans[it.run], it.text, argR, style));
        break;
      }
      case 4: {
        const TextRun& span = n.spans[argP];
        putF(p + w::kMeasuredWidthAt, layout::measureSpanWidth(span, span.text + argQ, argR - argQ, style));
        break;
      }
      default: {
        const std::uint8_t* at = answer + w::kRectangleAt;
        // Mode 1 passes a null out but cannot get here, since none of its codes names service 5.
        out[argP] = {getF(at), getF(at + 4), getF(at + 8), getF(at + 12)};
        break;
      }
    }
    // The answer replaced the host's fields: the last layout's stay readable.
    put32(p + w::kRowCountAt, wire(rows));
    putF(p + w::kRowHeightAt, rowHeight);
    put32(p + w::kRunCountAt, wire(itemCount));
    // Tells the hook that this call continues a query; a new packet holds 0 here.
    put32(p + w::kServedAt, 1);
  }
}

}  // namespace

ClippedRun clipRunThroughSpanQuery(const void* hookSlot, const layout::TextLayoutParams& style,
                                   const layout::LineItem& run, const TextRun& span, float from, float to) noexcept {
  // The slot carries a function as a const void pointer. reinterpret_cast cannot drop const, hence
  // the inner const_cast.
  const auto hook = reinterpret_cast<ExtensionHook>(const_cast<void*>(hookSlot));
  const Mode0 m = sizeMode0(run, span);
  std::uint8_t stack[w::kStackPacket];
  const bool large = m.size > w::kStackPacket;
  paint::PagePacket packet(large ? m.size : 0);
  if (large) requireCompiled(packet.bytes() != nullptr, "span query allocation");
  std::uint8_t* p = large ? packet.bytes() : stack;
  writeMode0(p, m, style, run, span, from, to);
  // The whole query text is this one run, so both lengths are the run's, and the capacity stays 0.
  const Check check{p, run.length, run.length};
  std::uint8_t answer[w::kAnswerSize];
  const std::uint64_t limit = 64 * static_cast<std::uint64_t>(m.size);
  for (std::uint64_t round = 0;; ++round) {
    requireCompiled(round < limit, "span query did not finish");
    callCompiledHook(hook, p, m.size, answer, exactAnswer("invalid span query continuation"),
                     [&check](CompiledAnswerView a) { return checkAnswer(a, check); });
    if (answer[w::kStatusAt] == w::kFinal) {
      const std::uint64_t start = get32(answer + w::kStartAt);
      const std::uint64_t end = get32(answer + w::kRangeFlagAt) != 0 ? get32(answer + w::kEndAt) : run.length;
      // The result points into the caller's run and not into the packet, whose memory ends with
      // this call.
      return {run.text + start, end - start, getF(answer + w::kXOffsetAt), get32(answer + w::kValidAt) == 1};
    }
    std::memcpy(p, answer, w::kAnswerSize);
    if (get32(answer + w::kStepAt) == 2) {
      serveAdvances(p, style, run, span);
    } else {
      const std::uint64_t r = get32(answer + w::kRAt);
      float width = 0;
      // Adds up the widths of the characters in the first R bytes. A prefix that ends inside a
      // character passes just the bytes it includes.
      for (std::uint64_t i = 0; i < r;) {
        const std::uint64_t n = std::min(sequenceBytes(static_cast<unsigned char>(run.text[i])), r - i);
        width += runCharacterWidth(style, run, span, i, n);
        i += n;
      }
      putF(p + w::kMeasuredWidthAt, width);
    }
    put32(p + w::kServedAt, 1);
  }
}

}  // namespace ui::widgets

namespace ui::widgets {

// The rectangles reach out while the steps are served; the final answer adds their count, which
// the check holds to the capacity.
std::uint64_t selectSpanRangeThroughSpanQuery(const void* hookSlot, const WidgetNode& n,
                                              const layout::TextLayoutParams& style, std::uint64_t lo, std::uint64_t hi,
                                              RenderRect* out, std::uint64_t capacity) noexcept {
  std::uint8_t answer[w::kAnswerSize];
  runParagraphQuery(hookSlot, n, style, {w::kSelectionMode, capacity, lo, hi, {}, 0}, out, answer);
  return get32(answer + w::kOutputCountAt);
}

SpanPointerAnswer pointAtSpanTextThroughSpanQuery(const void* hookSlot, const WidgetNode& n,
                                                  const layout::TextLayoutParams& style, float x, float y,
                                                  RenderRect content, std::optional<std::uint64_t> anchor) noexcept {
  std::uint8_t answer[w::kAnswerSize];
  // Request B tells an anchor at offset 0 from no anchor, as both send 0 in request A.
  const ParagraphRequest request{
      w::kPointerMode, 1, anchor.value_or(0), anchor ? 1u : 0u, {x, y, content.width, content.height}, style.fontSize};
  runParagraphQuery(hookSlot, n, style, request, nullptr, answer);
  const std::uint64_t start = get32(answer + w::kStartAt);
  const bool ranged = get32(answer + w::kRangeFlagAt) != 0;
  // Without the range flag the end repeats the start, giving an empty range, whereas mode 0 takes
  // the end of the run.
  return {start, ranged ? get32(answer + w::kEndAt) : start, getF(answer + w::kXOffsetAt), ranged,
          get32(answer + w::kValidAt) == 1};
}

}  // namespace ui::widgets
