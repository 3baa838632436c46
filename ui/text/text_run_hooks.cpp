/*
 * Lays out text and answers text queries through a compiled hook by exchanging flat byte packets.
 * The text, its glyphs and the options are encoded into one packet, and the hook replies with a
 * header that is either final (state 2) or a request for one service (state 1). Each reply is
 * checked against the packet that was sent before its contents are used. A request is served on
 * this side, the reply's header is copied back into the packet so that progress carries over, and
 * the hook is called again. Runs and queries share the run header layout, with a query embedding a
 * run at a fixed offset, and both loops have a call limit that ends in a panic.
 */
#include "ui/text/text_run_hooks.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>

#include "ui/text/text_hooks.h"
#include "ui/text/text_measure.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/panic.h"

namespace ui::frame {
namespace {

namespace tr = text_run;
namespace tq = text_query;

constexpr const char* kEllipsis = "\xE2\x80\xA6";  // "…"


// Narrows a 64-bit count or offset to the packet's 32-bit fields, panicking with the given text
// rather than truncating: 4294967295 passes, 4294967296 does not.
std::uint32_t fit32(std::uint64_t v, const char* text) noexcept {
  if (v > 0xFFFFFFFFu) frameworkPanic(text);
  return static_cast<std::uint32_t>(v);
}

// The layout's measurer wins when the source has a layout that carries one; otherwise the source's
// own is used. The result can still be null, so callers must allow for that.
const TextMeasurer* sourceMeasurer(const TextSource& s) noexcept {
  return s.hasLayout != 0 && s.layout.measurer != nullptr ? s.layout.measurer : s.measurer;
}

// The service a step code implies for a request kind; 0: the step has none.
std::uint32_t serviceOf(std::uint8_t kind, std::uint32_t step, std::uint8_t measurers) noexcept {
  // The codes returned here must agree with the switch in serveTextMeasureStep: 1 measures the
  // width of a byte range, 2 takes a width without any measurer, 3 and 4 fetch advances for the
  // whole text from the options' or the source's measurer, 5 is the ellipsis width, 6 the ink of a
  // range and 7 the ink of the ellipsis.
  switch (kind) {
    case tr::kNextLine:
      switch (step) {
        case 1: case 12: return 3;
        case 3: case 14: case 17: case 22: case 32: return 1;
        case 11: case 15: case 24: return 5;
        case 19: case 21: return 2;
        case 31: return 4;
        default: return 0;
      }
    case tr::kLineEnd: return step == 1 ? 3 : step == 3 ? 4 : 0;
    case tr::kRunWidth: return step == 40 ? 1 : 0;
    case tr::kFieldLayout:
      // Bit 2 of the measurers byte means that the source has a measurer. With measurers = 3 the
      // step implies service 1, a measured width; with measurers = 1 it implies service 2.
      if (step == 42) return (measurers & 2u) != 0 ? 1 : 2;
      return step == 43 ? 1 : 0;
    case tr::kRangeBox: return step == 31 ? 4 : step == 32 ? 1 : 0;
    case 5: return step == 50 ? 1 : 0;
    case 6: return step == 60 ? 6 : step == 61 ? 7 : 0;
    case 8: return step == 50 ? 1 : step == 62 ? 6 : 0;
    default: return 0;
  }
}

// Covers the half-open range from..to, so an empty range counts as zero.
bool zeroBytes(const std::uint8_t* p, std::size_t from, std::size_t to) noexcept {
  for (std::size_t i = from; i < to; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Whether a run result (512 bytes) keeps the rules of the run header it answers. base is where
// the run header sits in its packet (its size fields count from the packet's start); embedded
// runs may change their kind.
bool runResultHolds(const std::uint8_t* q, const std::uint8_t* a, std::size_t base, bool embedded) noexcept {
  const std::uint8_t state = a[tr::kStateAt];
  if (state != 1 && state != 2) return false;
  // Everything up to kEchoEnd except byte 3 must come back as sent, so the hook can't alter the
  // lengths, options or arguments it was given. An embedded run compares only the operation's two
  // bytes here, which leaves the kind byte free.
  if (std::memcmp(a, q, embedded ? 2 : 3) != 0 || std::memcmp(a + 4, q + 4, tr::kEchoEnd - 4) != 0) return false;
  const std::uint64_t n = get32(a + tr::kTextLengthAt);
  const std::uint64_t g = get32(a + tr::kGlyphCountAt);
  // The offsets are recomputed in 64 bits from the echoed counts instead of being taken from the
  // reply. The order is header, glyph entries, four advance bytes per text byte, then the text
  // itself.
  const std::uint64_t textAt = base + tr::kHeader + 4 * n + tr::kGlyphEntry * g;
  if (get32(a + tr::kTextOffsetAt) != textAt || get32(a + tr::kPacketSizeAt) != textAt + n) return false;
  // Both stretches must be zero; the eight bytes from 488 to 495 are not covered by this test.
  if (!zeroBytes(a, 376, 488) || !zeroBytes(a, 496, 512)) return false;
  // These words act as flags, so a value above 1 is refused.
  for (std::size_t at : {std::size_t{296}, std::size_t{300}, std::size_t{356}, std::size_t{364}})
    if (get32(a + at) > 1) return false;
  const std::uint8_t kind = a[tr::kKindAt];
  // For these two kinds the line must return byte for byte as it was sent.
  if ((kind == tr::kRunWidth || kind == tr::kFieldLayout) &&
      std::memcmp(a + tr::kLineAt, q + tr::kLineAt, tr::kLineBytes) != 0)
    return false;
  const std::uint32_t step = get32(a + tr::kStepAt), service = get32(a + tr::kServiceAt);
  const std::uint32_t start = get32(a + tr::kRangeStartAt), end = get32(a + tr::kRangeEndAt);
  if (state == 1) {
    // A request must arrive unanswered, and its range must lie within the text.
    // serveTextMeasureStep relies on this when it computes s.text + start and end - start.
    if (get32(a + tr::kAnsweredAt) != 0 || start > end || end > n) return false;
    // The service is derived again from kind and step, and the reply's own service number must
    // match it. A step that implies no service is rejected, as serving it would change nothing but
    // the answered mark.
    const std::uint32_t implied = serviceOf(kind, step, a[tr::kMeasurersAt]);
    if (implied == 0 || implied != service) return false;
    // Advances are fetched for the whole text, so the range must be 0..n; the ellipsis services
    // read no source text, so theirs must be 0..0.
    if ((service == 3 || service == 4) && (start != 0 || end != n)) return false;
    if ((service == 5 || service == 7) && (start != 0 || end != 0)) return false;
    return true;
  }
  // A finished result may not leave a step, a service or an answered mark behind.
  if (step != 0 || service != 0 || get32(a + tr::kAnsweredAt) != 0) return false;
  if (kind == tr::kNextLine) {
    // Positions count glyphs when the run has any and text bytes otherwise, hence the two limits.
    if (get32(a + tr::kNextAt) > (g != 0 ? g : n)) return false;
    const bool present = get32(a + tr::kLinePresentAt) == 1;
    // Argument b holds the number of lines before this call, so a produced line must raise it by
    // exactly one: b = 4 gives 5 with a line and 4 without.
    if (get32(a + tr::kLinesAt) != get32(q + tr::kArgBAt) + (present ? 1u : 0u)) return false;
    if (present) {
      const std::uint8_t* l = a + tr::kLineAt;
      const std::uint64_t bs = get32(l + tr::kLByteStart), bl = get32(l + tr::kLByteLength);
      const std::uint64_t gs = get32(l + tr::kLGlyphStart), gc = get32(l + tr::kLGlyphCount);
      // The start is tested first so that n - bs can't wrap. With n = 10 and bs = 8, a length of 2
      // is accepted and 3 is refused.
      if (bs > n || bl > n - bs) return false;
      if (g != 0 ? (gs > g || gc > g - gs) : (gs > n || gc > n - gs)) return false;
    }
  }
  if ((kind == tr::kLineEnd || kind == tr::kFieldLayout) && get32(a + tr::kEndAt) > n) return false;
  return true;
}

// Packet measurements kept in 64 bits, so that they can be range-checked before being narrowed to
// the packet's 32-bit fields.
struct RunSize {
  std::uint64_t glyphs;
  std::uint64_t length;
  std::uint64_t textAt;  // from the run header
  std::uint64_t size;    // the run's bytes
};

// Adds up the packet layout one part at a time, panicking with a separate text for each part that
// would overflow. The first two limits keep the products wrap-free: n below 2^62 is what makes 4 *
// n fit in 64 bits.
RunSize runSize(const TextSource& s, const char* glyphText, const char* advanceText, const char* packetText,
                const char* textText) noexcept {
  const std::uint64_t g = s.glyphCount, n = s.textLength;
  if (g >= (std::uint64_t{1} << 59)) frameworkPanic(glyphText);
  if (n >= (std::uint64_t{1} << 62)) frameworkPanic(advanceText);
  const std::uint64_t fixed = tr::kHeader + tr::kGlyphEntry * g;
  if (fixed < tr::kHeader || 4 * n > UINT64_MAX - fixed) frameworkPanic(packetText);
  const std::uint64_t textAt = fixed + 4 * n;
  if (n > UINT64_MAX - textAt) frameworkPanic(textText);
  return RunSize{g, n, textAt, textAt + n};
}

// Writes a run of kind 0.. at packet + base (sizes counting from packet).
void encodeRun(std::uint8_t* packet, std::size_t base, std::uint8_t kind, const TextSource& s,
               const TextLayoutOptions& o, const TextRunArguments& args, const TextLine* line,
               const char* rangeText) noexcept {
  std::uint8_t* h = packet + base;
  const std::uint64_t n = s.textLength, g = s.glyphCount;
  std::memset(h, 0, tr::kHeader);
  const std::uint16_t op = tr::kOperation;
  std::memcpy(h, &op, 2);
  h[tr::kKindAt] = kind;
  h[tr::kWrapAt] = o.wrap & 3u;
  h[tr::kAlignAt] = o.align & 3u;
  h[tr::kOverflowAt] = o.overflow & 1u;
  // Bit 1 records a measurer in the options and bit 2 one on the source side. Only their presence
  // crosses to the hook; the pointers stay here and are used when a step is served.
  h[tr::kMeasurersAt] = static_cast<std::uint8_t>((o.measurer != nullptr ? 1u : 0u) |
                                                  (sourceMeasurer(s) != nullptr ? 2u : 0u));
  const std::uint64_t textAt = base + tr::kHeader + tr::kGlyphEntry * g + 4 * n;
  put32(h + tr::kTextOffsetAt, fit32(textAt, rangeText));
  put32(h + tr::kPacketSizeAt, fit32(textAt + n, rangeText));
  putF(h + tr::kSizeAt, s.size);
  putF(h + tr::kOriginXAt, s.originX);
  putF(h + tr::kOriginYAt, s.originY);
  putF(h + tr::kMaxWidthAt, o.maxWidth);
  putF(h + tr::kLineHeightAt, o.lineHeight);
  put32(h + tr::kTextLengthAt, fit32(n, rangeText));
  put32(h + tr::kGlyphCountAt, fit32(g, rangeText));
  put32(h + tr::kArgAAt, args.a);
  put32(h + tr::kArgBAt, args.b);
  put32(h + tr::kFlagAt, args.flag & 1u);
  // Values too large for the field saturate instead of panicking, so 5000000000 is sent as
  // 4294967295.
  put32(h + tr::kArgCAt, args.c > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(args.c));
  putF(h + tr::kArgFAt, args.f);
  std::memcpy(h + tr::kFaceAt, &s.face, 8);
  if (line != nullptr) encodeWireLine(h + tr::kLineAt, *line);
  std::uint8_t* glyph = h + tr::kHeader;
  for (std::uint64_t i = 0; i < g; ++i, glyph += tr::kGlyphEntry) {
    const PositionedGlyph& pg = s.glyphs[i];
    // The entry is cleared first because the five fields fill just its first 20 bytes.
    std::memset(glyph, 0, tr::kGlyphEntry);
    putF(glyph, pg.offsetX);
    putF(glyph + 4, pg.offsetY);
    putF(glyph + 8, pg.advance);
    put32(glyph + 12, fit32(pg.byteStart, "text run integer range"));
    put32(glyph + 16, fit32(pg.byteLength, "text run integer range"));
  }
  // After the loop, glyph points just past the last entry, where the advances begin. They start at
  // zero and are filled in by services 3 and 4.
  std::memset(glyph, 0, 4 * n);
  // The guard keeps memcpy away from s.text when the text is empty, since the pointer may then be
  // null.
  if (n != 0) std::memcpy(packet + textAt, s.text, n);
}

// Expects a header that has already passed runResultHolds, as it checks nothing itself. The line
// is decoded even when linePresent is false, so read that flag first.
TextRunAnswer decodeRunAnswer(const std::uint8_t* a) noexcept {
  TextRunAnswer r{};
  r.linePresent = get32(a + tr::kLinePresentAt) == 1;
  r.line = decodeWireLine(a + tr::kLineAt);
  r.next = get32(a + tr::kNextAt);
  r.lines = get32(a + tr::kLinesAt);
  r.end = get32(a + tr::kEndAt);
  r.extra = get32(a + tr::kExtraAt);
  r.done = static_cast<std::uint8_t>(get32(a + tr::kDoneAt));
  return r;
}

// Uses the caller's stack array when the packet fits and a heap block otherwise. Heap memory
// starts zeroed but the stack array does not, so the encoders must clear what they don't write.
// The local array has to outlive this object, and copying is disabled because two owners would
// free the same block.
struct PacketBuffer {
  std::uint8_t* bytes;
  bool owned;
  PacketBuffer(std::uint8_t* local, std::size_t localSize, std::uint64_t size, const char* failure) noexcept
      : bytes(local), owned(size > localSize) {
    if (owned) {
      bytes = static_cast<std::uint8_t*>(std::calloc(1, size));
      if (bytes == nullptr) frameworkPanic(failure);
    }
  }
  ~PacketBuffer() {
    if (owned) std::free(bytes);
  }
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;
};

// Takes the measurer's order {minX, maxX, minY, maxY}, so it must run before the values are
// reordered for the packet. Infinities, NaN and inverted boxes are refused, while a box of zero
// width or height passes.
bool inkAccepted(const float* ink) noexcept {
  for (int i = 0; i < 4; ++i)
    if (!std::isfinite(ink[i])) return false;
  return ink[0] <= ink[1] && ink[2] <= ink[3];
}

}  // namespace

// Writes one line in wire form, panicking if an offset or count exceeds 32 bits. The visible
// counts are sent as 0 unless their truncation flag is set, so a leftover visibleBytes of 7 on an
// untruncated line does not survive the trip.
void encodeWireLine(std::uint8_t* at, const TextLine& l) noexcept {
  std::memset(at, 0, tr::kLineBytes);
  constexpr const char* range = "text run integer range";
  put32(at + tr::kLByteStart, fit32(l.byteStart, range));
  put32(at + tr::kLByteLength, fit32(l.byteLength, range));
  put32(at + tr::kLGlyphStart, fit32(l.glyphStart, range));
  put32(at + tr::kLGlyphCount, fit32(l.glyphCount, range));
  putF(at + tr::kLX, l.x);
  putF(at + tr::kLTop, l.top);
  putF(at + tr::kLWidth, l.width);
  putF(at + tr::kLHeight, l.height);
  putF(at + tr::kLBaseline, l.baseline);
  put32(at + tr::kLBytesTruncated, l.bytesTruncated != 0 ? 1u : 0u);
  put32(at + tr::kLVisibleBytes, l.bytesTruncated != 0 ? fit32(l.visibleBytes, range) : 0u);
  put32(at + tr::kLGlyphsTruncated, l.glyphsTruncated != 0 ? 1u : 0u);
  put32(at + tr::kLVisibleGlyphs, l.glyphsTruncated != 0 ? fit32(l.visibleGlyphs, range) : 0u);
  putF(at + tr::kLEllipsisWidth, l.ellipsisWidth);
}

// Reads the fields at the offsets encodeWireLine uses, without range checks. Lines from a hook are
// checked against the text and glyph counts before they get here.
TextLine decodeWireLine(const std::uint8_t* at) noexcept {
  TextLine l{};
  l.byteStart = get32(at + tr::kLByteStart);
  l.byteLength = get32(at + tr::kLByteLength);
  l.glyphStart = get32(at + tr::kLGlyphStart);
  l.glyphCount = get32(at + tr::kLGlyphCount);
  l.x = getF(at + tr::kLX);
  l.top = getF(at + tr::kLTop);
  l.width = getF(at + tr::kLWidth);
  l.height = getF(at + tr::kLHeight);
  l.baseline = getF(at + tr::kLBaseline);
  l.bytesTruncated = static_cast<std::uint8_t>(get32(at + tr::kLBytesTruncated));
  l.visibleBytes = get32(at + tr::kLVisibleBytes);
  l.glyphsTruncated = static_cast<std::uint8_t>(get32(at + tr::kLGlyphsTruncated));
  l.visibleGlyphs = get32(at + tr::kLVisibleGlyphs);
  l.ellipsisWidth = getF(at + tr::kLEllipsisWidth);
  return l;
}

// Answers the single request held in the run header at headerAt and writes the answer into the
// same packet. s must be the source the packet was encoded from, since its glyph count locates the
// advances. A null hook is allowed and selects the direct measuring functions.
void serveTextMeasureStep(std::uint8_t* packet, std::size_t headerAt, const TextSource& s,
                          const TextLayoutOptions& o, ExtensionHook hook) noexcept {
  std::uint8_t* h = packet + headerAt;
  const std::uint32_t step = get32(h + tr::kStepAt);
  const std::uint32_t service = get32(h + tr::kServiceAt);
  const std::uint64_t start = get32(h + tr::kRangeStartAt), end = get32(h + tr::kRangeEndAt);
  const std::uint64_t n = s.textLength;
  const TextHook slot = textHookSlot(hook);
  // Service 1 alone doesn't tell which measurer to use, so the step decides: these steps measure
  // with the source's measurer, the others with the one from the options.
  const bool sourceSide = step == 32 || step == 40 || step == 42 || step == 43 || step == 50;
  const TextMeasurer* optionsMeasurer = o.measurer;
  const TextMeasurer* ownMeasurer = sourceMeasurer(s);
  std::uint8_t* advanceArea = h + tr::kHeader + tr::kGlyphEntry * s.glyphCount;
  switch (service) {
    case 1:
      putF(h + tr::kWidthAnswerAt, measureTextWidth(sourceSide ? ownMeasurer : optionsMeasurer, slot, s.face,
                                                    s.text + start, end - start, s.size));
      break;
    case 2:
      putF(h + tr::kWidthAnswerAt, hook != nullptr
                                       ? encodeScalarText(hook, s.face, s.text + start, end - start, true, s.size)
                                       : estimateTextAdvance(s.face, s.text + start, end - start, s.size));
      break;
    case 3:
    case 4: {
      const TextMeasurer* m = service == 3 ? optionsMeasurer : ownMeasurer;
      const GlyphAdvances adv =
          hook != nullptr ? measureTextBlock(m, hook, s.face, s.text, n, service == 3, s.size)
          : service == 3  ? measureGlyphAdvancesCached(m, s.face, s.text, n, s.size)
                          : peekGlyphAdvances(m, s.face, s.text, n, s.size);
      // The table is used only when it has exactly one advance per text byte. Otherwise nothing is
      // copied and the present flag tells the hook to do without it.
      const bool present = adv.advances != nullptr && adv.count == n;
      if (present && n != 0) std::memcpy(advanceArea, adv.advances, 4 * n);
      put32(h + tr::kPresentAt, present ? 1u : 0u);
      break;
    }
    case 5:
      // 3 is the length of the ellipsis in UTF-8 bytes, not characters.
      putF(h + tr::kWidthAnswerAt, measureTextWidth(optionsMeasurer, slot, s.face, kEllipsis, 3, s.size));
      break;
    case 6:
    case 7: {
      const char* text = service == 6 ? s.text + start : kEllipsis;
      const std::uint64_t length = service == 6 ? end - start : 3;
      float ink[4] = {0, 0, 0, 0};
      bool present = false;
      if (hook != nullptr) {
        const TextInk got = exchangeTextInk(ownMeasurer, hook, s.face, text, length, s.size);
        present = got.present;
        ink[0] = got.minX, ink[1] = got.minY, ink[2] = got.maxX, ink[3] = got.maxY;
      } else if (ownMeasurer != nullptr && ownMeasurer->measureInk != nullptr) {
        // The measurer answers {minX, maxX, minY, maxY}; the packet carries {minX, minY, maxX, maxY}.
        float answer[4] = {0, 0, 0, 0};
        present = ownMeasurer->measureInk(ownMeasurer->context, s.face, text, length, answer, s.size) &&
                  inkAccepted(answer);
        // An answer of {1, 5, -2, 3} is therefore stored as {1, -2, 5, 3}.
        ink[0] = answer[0], ink[1] = answer[2], ink[2] = answer[1], ink[3] = answer[3];
      }
      put32(h + tr::kPresentAt, present ? 1u : 0u);
      // Missing ink is sent as four zeros, so rejected values never reach the packet. The
      // temporary array lives until the end of this statement, long enough for the copy.
      std::memcpy(h + tr::kInkAt, present ? ink : std::array<float, 4>{}.data(), 16);
      break;
    }
    default:
      break;
  }
  // Marks the request as served. The hook must clear this again in its reply, because
  // runResultHolds refuses a result in which it is still set.
  put32(h + tr::kAnsweredAt, 1);
}

// Drives one run to its end: encode once, then call, check and serve until the hook reports state
// 2. Source, options and text must stay unchanged throughout, as the packet is not encoded again
// between calls.
TextRunAnswer buildTextRuns(ExtensionHook hook, std::uint8_t kind, const TextSource& s, const TextLayoutOptions& o,
                            const TextRunArguments& args, const TextLine* requestLine) noexcept {
  const RunSize size = runSize(s, "text run glyph capacity", "text run advance capacity", "text run packet capacity",
                               "text run text capacity");
  // Offsets and sizes are 32-bit in the packet, so 4 GiB or more can't be described.
  if (size.size >= (std::uint64_t{1} << 32)) frameworkPanic("text run packet range");
  alignas(8) std::uint8_t local[tr::kLocalPacket];
  PacketBuffer packet(local, sizeof local, size.size, "text run request allocation");
  encodeRun(packet.bytes, 0, kind, s, o, args, requestLine, "text run integer range");
  if (size.size >= (std::uint64_t{1} << 61)) frameworkPanic("text run continuation range");
  alignas(8) std::uint8_t result[tr::kHeader];
  // Bounds a hook that keeps asking without finishing. The limit grows with the input: an empty
  // text without glyphs makes a 512-byte packet and allows 4096 calls. The size is below 2^32
  // here, so the product can't overflow.
  const std::uint64_t calls = 8 * size.size;
  for (std::uint64_t call = 0; call < calls; ++call) {
    callCompiledHook(hook, packet.bytes, size.size, result, exactAnswer("invalid text run continuation"),
                     [&](CompiledAnswerView a) -> std::string_view {
                       return runResultHolds(packet.bytes, a.bytes, 0, false) ? "" : "invalid text run continuation";
                     });
    if (result[tr::kStateAt] == 2) return decodeRunAnswer(result);
    // Only the header is replaced; glyphs, advances and text stay, so advances served earlier are
    // still there on later calls. The copy must come before serving, which reads the request from
    // the packet and writes its answer there.
    std::memcpy(packet.bytes, result, tr::kHeader);
    serveTextMeasureStep(packet.bytes, 0, s, o, hook);
  }
  frameworkPanic("text run continuation did not finish");
}

TextQueryAnswer runTextQuery(ExtensionHook hook, const TextSource& s, const TextLayoutOptions& o,
                             const TextQuery& query) noexcept {
  const std::uint64_t g = s.glyphCount, n = s.textLength;
  if (g >= (std::uint64_t{1} << 59)) frameworkPanic("text query glyph capacity");
  if (n > UINT64_MAX / 5) frameworkPanic("text query byte capacity");
  // Per text byte the packet needs five bytes, four for the advance and one for the text. Each sum
  // is tested by subtracting from the maximum, so the test itself can't wrap.
  if (32 * g > UINT64_MAX - 1024 || 5 * n > UINT64_MAX - 1024 - 32 * g) frameworkPanic("text query source capacity");
  // Kind 1 ignores the caller's capacity and gets a fixed number of slots, which serve as working
  // space inside the packet.
  const std::uint64_t capacity = query.kind == 1 ? tq::kBoundsSlots : query.capacity;
  if (capacity > UINT64_MAX / tq::kSlot) frameworkPanic("text query line capacity");
  // With 2 glyphs and 3 text bytes the text starts at 1024 + 64 + 12 = 1100 and the slots at 1103.
  const std::uint64_t slotsAt = 1024 + 32 * g + 5 * n;
  if (tq::kSlot * capacity > UINT64_MAX - slotsAt) frameworkPanic("text query packet capacity");
  const std::uint64_t total = slotsAt + tq::kSlot * capacity;
  if (total >= (std::uint64_t{1} << 32)) frameworkPanic("text query packet range");
  alignas(8) std::uint8_t local[tq::kLocalPacket];
  PacketBuffer packet(local, sizeof local, total, "text query allocation");
  std::uint8_t* q = packet.bytes;
  std::memset(q, 0, tq::kHeader);
  const std::uint16_t op = tq::kOperation;
  std::memcpy(q, &op, 2);
  q[tq::kKindAt] = query.kind;
  q[tq::kHasLayoutAt] = s.hasLayout != 0 ? 1 : 0;
  q[tq::kHighKindAt] = query.kind > 4 ? 1 : 0;
  put32(q + tq::kCapacityAt, fit32(capacity, "text query integer range"));
  put32(q + tq::kPacketSizeAt, static_cast<std::uint32_t>(total));
  put32(q + tq::kPositionAt, query.position > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(query.position));
  put32(q + tq::kThirdAt, query.third > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(query.third));
  put32(q + tq::kFlagAt, query.flag & 1u);
  putF(q + tq::kPointAt, query.pointX);
  putF(q + tq::kPointAt + 4, query.pointY);
  put32(q + tq::kSlotsAt, static_cast<std::uint32_t>(slotsAt));
  put32(q + tq::kSlotCapacityAt, static_cast<std::uint32_t>(capacity));
  encodeRun(q, tq::kRunAt, tr::kNextLine, s, o, TextRunArguments{}, nullptr, "text query integer range");
  std::memset(q + slotsAt, 0, tq::kSlot * capacity);
  if (query.kind == 0 && query.lines != nullptr) {
    // Lines beyond the slot capacity are left out, so a lineCount of 9 with a capacity of 4 sends
    // the first four.
    const std::uint64_t sent = query.lineCount < capacity ? query.lineCount : capacity;
    for (std::uint64_t i = 0; i < sent; ++i) encodeWireLine(q + slotsAt + tq::kSlot * i, query.lines[i]);
  }
  alignas(8) std::uint8_t result[tq::kResult];
  const std::uint64_t textAt = 1024 + 32 * g + 4 * n;
  // Applies the same bounds as runResultHolds: bytes within the text, and glyph positions within
  // the glyph count, or within the text length when there are no glyphs.
  const auto lineInside = [&](const std::uint8_t* l) {
    const std::uint64_t bs = get32(l + tr::kLByteStart), bl = get32(l + tr::kLByteLength);
    const std::uint64_t gs = get32(l + tr::kLGlyphStart), gc = get32(l + tr::kLGlyphCount);
    const std::uint64_t glyphLimit = g != 0 ? g : n;
    return bs <= n && bl <= n - bs && gs <= glyphLimit && gc <= glyphLimit - gs;
  };
  const std::uint64_t calls = 32 * total;
  for (std::uint64_t call = 0; call < calls; ++call) {
    callCompiledHook(hook, q, total, result, exactAnswer("invalid text query continuation"),
                     [&](CompiledAnswerView a) -> std::string_view {
                       constexpr std::string_view bad = "invalid text query continuation";
                       const std::uint8_t state = a.u8(tq::kStateAt);
                       if (state != 1 && state != 2) return bad;
                       if (std::memcmp(a.bytes, q, 3) != 0 || std::memcmp(a.bytes + 4, q + 4, tq::kEchoEnd - 4) != 0)
                         return bad;
                       // The slot table must end exactly where the packet does.
                       if (a.u32(tq::kSlotsAt) + tq::kSlot * std::uint64_t{a.u32(tq::kSlotCapacityAt)} !=
                           a.u32(tq::kPacketSizeAt))
                         return bad;
                       // The embedded run's offsets count from the start of the query packet, so
                       // they are compared with textAt, which includes the leading 1024 bytes.
                       if (a.u32(tq::kRunAt + tr::kTextOffsetAt) != textAt ||
                           a.u32(tq::kRunAt + tr::kPacketSizeAt) != textAt + n)
                         return bad;
                       const std::uint32_t service = a.u32(tq::kServiceAt), index = a.u32(tq::kIndexAt);
                       const std::uint32_t count = a.u32(tq::kLineCountAt);
                       if (state == 2) {
                         if (service != 0 || index != 0 || a.u32(tq::kServedAt) != 0 || a.u32(tq::kReserved100At) != 0)
                           return bad;
                         return a.u32(tq::kAnswerIndexAt) <= n ? "" : bad;
                       }
                       switch (service) {
                         case 1:
                           // The embedded run must itself be asking for something; a run already
                           // in state 2 has no service to perform.
                           return runResultHolds(q + tq::kRunAt, a.bytes + tq::kRunAt, tq::kRunAt, true) &&
                                          a.u8(tq::kRunAt + tr::kStateAt) == 1
                                      ? ""
                                      : bad;
                         case 2:
                           // These conditions guard the later write to query.lines[index]: the
                           // kind must be 0, the array must exist and the index must lie within
                           // its capacity. The count has to be index + 1, so storing entry 2
                           // reports 3 lines.
                           if (query.kind != 0 || query.lines == nullptr || index >= capacity || count != std::uint64_t{index} + 1) return bad;
                           return lineInside(a.bytes + tq::kLineAt) ? "" : bad;
                         case 3:
                           if (query.kind != 1 || index >= tq::kBoundsSlots || count != std::uint64_t{index} + 1) return bad;
                           return lineInside(a.bytes + tq::kLineAt) ? "" : bad;
                         case 4:
                           // Likewise guards the write into query.offsets, which is used by kinds
                           // 3 and 6 only.
                           if ((query.kind != 3 && query.kind != 6) || query.offsets == nullptr || index >= capacity ||
                               count != std::uint64_t{index} + 1)
                             return bad;
                           return "";
                         default:
                           return bad;
                       }
                     });
    if (result[tq::kStateAt] == 2) {
      TextQueryAnswer r{};
      r.index = get32(result + tq::kAnswerIndexAt);
      r.indexFlag = static_cast<std::uint8_t>(get32(result + tq::kAnswerFlagAt) & 1u);
      r.boundsPresent = result[tq::kBoundsPresentAt] != 0 ? 1 : 0;
      // One byte of the result serves both flags; it says that an index is present only for kinds
      // 4 and 7.
      r.indexPresent = (query.kind == 4 || query.kind == 7) && r.boundsPresent != 0 ? 1 : 0;
      r.lineCount = get32(result + tq::kLineCountAt);
      r.bounds = TextBox{getF(result + tq::kBoundsAt), getF(result + tq::kBoundsAt + 4),
                         getF(result + tq::kBoundsAt + 8), getF(result + tq::kBoundsAt + 12)};
      r.linesExceeded = result[tq::kLinesExceededAt] != 0 ? 1 : 0;
      return r;
    }
    const std::uint32_t service = get32(result + tq::kServiceAt), index = get32(result + tq::kIndexAt);
    switch (service) {
      case 1:
        std::memcpy(q + tq::kRunAt, result + tq::kRunAt, tr::kHeader);
        // Measurements are answered in the embedded run's header, so that header must be copied
        // into q first.
        serveTextMeasureStep(q, tq::kRunAt, s, o, hook);
        break;
      case 2:
        query.lines[index] = decodeWireLine(result + tq::kLineAt);
        break;
      case 3:
        // Kept in the packet rather than given to the caller, so the hook can read the line again
        // on its next call.
        std::memcpy(q + slotsAt + tq::kSlot * index, result + tq::kLineAt, tr::kLineBytes);
        break;
      case 4:
        // Entries are 32 bytes apart but carry 24 bytes of data; the tail is zeroed so the caller
        // never sees stale bytes there.
        std::memcpy(query.offsets + 32 * std::size_t{index}, result + tq::kOffsetEntryAt, 24);
        std::memset(query.offsets + 32 * std::size_t{index} + 24, 0, 8);
        break;
      default:
        break;
    }
    std::memcpy(q, result, tq::kHeader);
    // Has to follow the copy, which brings in the reply's own value for this field.
    put32(q + tq::kServedAt, 1);
  }
  frameworkPanic("text query did not finish");
}

}  // namespace ui::frame
