#include "ui/widgets/span_query_hook.h"

#include <cstring>
#include <limits>

#include "ui/paint/control_hooks.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::widgets {

namespace {

namespace w = span_query_wire;

std::uint32_t wire(std::uint64_t v) noexcept {
  requireCompiled(v <= std::numeric_limits<std::uint32_t>::max(), "span query integer range");
  return static_cast<std::uint32_t>(v);
}

bool grow(std::size_t& total, std::uint64_t more, std::string_view text) noexcept {
  requireCompiled(!__builtin_add_overflow(total, more, &total), text);
  return true;
}

std::uint64_t sequenceBytes(unsigned char b) noexcept {
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

// The mode 0 packet: one source (the run's span), the run as record 0, an advance slot per byte.
struct Mode0 {
  std::size_t sources, runs, slots, advances, text, sourceBytes, size;
};

Mode0 sizeMode0(const layout::LineItem& run, const TextRun& span) noexcept {
  Mode0 m{};
  std::size_t size = w::kHeader;
  m.sources = size;
  grow(size, w::kSourceEntry, "span query source capacity");
  m.runs = size;
  grow(size, w::kRunRecord * w::kRunRecords, "span query clip capacity");
  m.slots = size;
  grow(size, run.length, "span query clip capacity");
  requireCompiled(run.length < (1ull << 62), "span query advances capacity");
  m.advances = size;
  grow(size, 4 * run.length, "span query packet capacity");
  m.text = size;
  grow(size, run.length, "span query paragraph capacity");
  m.sourceBytes = size;
  grow(size, span.length, "span query source capacity");
  requireCompiled(size <= 0xFFFFFFFFull, "span query packet range");
  m.size = size;
  return m;
}

void writeMode0(std::uint8_t* p, const Mode0& m, const layout::TextLayoutParams& style, const layout::LineItem& run,
                const TextRun& span, float from, float to) noexcept {
  std::memset(p, 0, m.size);
  put16(p, w::kTag);
  p[w::kModeAt] = 0;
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
  const bool inside = span.text != nullptr && run.text >= span.text && run.text + run.length <= span.text + span.length;
  const std::uint64_t inSource = inside ? static_cast<std::uint64_t>(run.text - span.text) : 0;
  std::uint8_t* source = p + m.sources;
  put32(source, wire(m.sourceBytes));
  put32(source + 4, wire(span.length));
  put32(source + 8, 0);
  put32(source + 12, inside ? 1 : 0);
  std::uint8_t* record = p + m.runs;
  put32(record, 0);
  put32(record + 4, wire(inside ? m.sourceBytes + inSource : m.text));
  put32(record + 8, wire(run.length));
  put32(record + 12, wire(run.line));
  putF(record + 16, run.x);
  putF(record + 20, run.width);
  put32(record + 24, wire(inSource));
  put32(record + 28, inside ? 1 : 0);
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
  const std::uint8_t* packet;
  std::uint64_t textLength, runLength;
};

std::string_view checkAnswer(CompiledAnswerView a, const Check& c) noexcept {
  constexpr std::string_view bad = "invalid span query continuation";
  for (std::size_t i = 0; i < w::kEchoedEnd; ++i)
    if (i != w::kStatusAt && a.u8(i) != c.packet[i]) return bad;
  const std::uint8_t status = a.u8(w::kStatusAt);
  if ((status != w::kAsks && status != w::kFinal) || a.u32(w::kZeroFlagAt) != 0 || a.u32(w::kValidAt) > 1 ||
      a.u32(w::kRangeFlagAt) > 1 || a.u32(w::kCountAAt) > w::kRunRecords || a.u32(w::kCountBAt) > w::kRunRecords ||
      a.u32(w::kOutputCountAt) > 0 || !a.zero(w::kAnswerReservedAt, w::kAnswerSize))
    return bad;
  const std::uint32_t step = a.u32(w::kStepAt), p = a.u32(w::kPAt), q = a.u32(w::kQAt), r = a.u32(w::kRAt);
  if (status == w::kFinal) {
    const std::uint64_t start = a.u32(w::kStartAt), end = a.u32(w::kRangeFlagAt) != 0 ? a.u32(w::kEndAt) : c.textLength;
    return step == 0 && start <= end && end <= c.textLength ? "" : bad;
  }
  const std::uint32_t service = mode0Service(a.u32(w::kServiceAt));
  if (service == 0 || service != step) return bad;
  if (service == 2) return p == 0 && q == 0 && r == c.runLength ? "" : bad;
  return p == 0 && q == 0 && r <= c.runLength ? "" : bad;  // one run: P below the run count 1
}

// Per-byte advances of the run as the built-in clipping measures it: the measured advances inside
// the span, else each character's estimated width on its first byte.
void serveAdvances(std::uint8_t* p, const layout::TextLayoutParams& style, const layout::LineItem& run,
                   const TextRun& span) noexcept {
  const std::uint64_t slots = get32(p + w::kRunTableAt) + w::kRunRecord * w::kRunRecords;
  const std::uint64_t table = get32(p + w::kAdvanceTableAt);
  const float* measured = spanRunAdvances(style, run, span);
  for (std::uint64_t i = 0; i < run.length;) {
    const std::uint64_t n = std::min(sequenceBytes(static_cast<unsigned char>(run.text[i])), run.length - i);
    for (std::uint64_t k = 0; k < n; ++k) {
      const float v = measured != nullptr ? measured[i + k] : (k == 0 ? runCharacterWidth(style, run, span, i, n) : 0.0f);
      putF(p + table + 4 * (i + k), v);
      p[slots + i + k] = 1;
    }
    i += n;
  }
  put32(p + w::kAdvancesWrittenAt, 1);
}

}  // namespace

ClippedRun clipRunThroughSpanQuery(const void* hookSlot, const layout::TextLayoutParams& style,
                                   const layout::LineItem& run, const TextRun& span, float from, float to) noexcept {
  const auto hook = reinterpret_cast<ExtensionHook>(const_cast<void*>(hookSlot));
  const Mode0 m = sizeMode0(run, span);
  std::uint8_t stack[w::kStackPacket];
  const bool large = m.size > w::kStackPacket;
  paint::PagePacket packet(large ? m.size : 0);
  if (large) requireCompiled(packet.bytes() != nullptr, "span query allocation");
  std::uint8_t* p = large ? packet.bytes() : stack;
  writeMode0(p, m, style, run, span, from, to);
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
      return {run.text + start, end - start, getF(answer + w::kXOffsetAt), get32(answer + w::kValidAt) == 1};
    }
    std::memcpy(p, answer, w::kAnswerSize);
    if (get32(answer + w::kStepAt) == 2) {
      serveAdvances(p, style, run, span);
    } else {
      const std::uint64_t r = get32(answer + w::kRAt);
      float width = 0;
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
