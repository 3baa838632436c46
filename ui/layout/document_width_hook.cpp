/*
 * Runs the two exchanges by which a hook judges a cached document width and measures a new one.
 * The cache check is a single call; the measurement is a loop in which the hook names a text
 * range, the runtime writes its advances or width into the same request, and the hook is called
 * again until it reports a final width. The hook's progress travels in the packet between calls,
 * while the runtime itself tracks where the last range ended.
 */
#include "ui/layout/document_width_hook.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <span>

#include "ui/text/text_measure.h"
#include "ui/layout/layout_records.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/panic.h"
#include "ui/runtime/runtime_state.h"

namespace ui::layout {
namespace {

namespace dw = document_width;
constexpr std::string_view kInvalid = "invalid document width decision";
// Caps the advances handed over at once: 65,536 floats take 2^18 bytes.
constexpr std::uint64_t kWindow = 65536;

template <typename T>
void put(std::uint8_t* at, T v) noexcept {
  std::memcpy(at, &v, sizeof v);
}

// Clears the header before writing, so it must run ahead of the other puts; it also makes the
// hook's progress fields start at zero.
void header(std::uint8_t* q, std::uint8_t kind, std::uint32_t flags, std::uint32_t kindCode) noexcept {
  std::memset(q, 0, dw::kHeader);
  put<std::uint16_t>(q, dw::kOperation);
  q[dw::kKindAt] = kind;
  put<std::uint32_t>(q + dw::kFlagsAt, flags);
  put<std::uint32_t>(q + dw::kFloatMaskAt, floatSemanticsMask());
  put<std::uint32_t>(q + dw::kKindCodeAt, kindCode);
}

// Byte 3 is left out of the comparison because the answer puts its status there.
bool echoes(const std::uint8_t* q, CompiledAnswerView a) noexcept {
  return std::memcmp(a.bytes, q, 3) == 0 && std::memcmp(a.bytes + 4, q + 4, dw::kEchoEnd - 4) == 0 &&
         a.zero(dw::kZeroTailAt, dw::kHeader);
}

}  // namespace

bool exchangeDocumentWidthCache(ExtensionHook hook, const WidgetNode& w, std::uint64_t family,
                                float fontSize) noexcept {
  alignas(8) std::uint8_t q[dw::kHeader];
  header(q, dw::kCacheCheck, w.numberColumn, widgetKindWireCode(w.kind));
  put<std::uint64_t>(q + dw::kGenerationAt, textMeasurementGeneration());
  put<std::uint64_t>(q + dw::kCachedGenerationAt, w.cachedWidthGeneration);
  put<std::uint64_t>(q + dw::kCachedFamilyAt, w.documentWidthFamily);
  put<float>(q + dw::kCachedWidthAt, w.cachedDocumentWidth);
  // The cached font size is kept as raw float bits, so a hook can compare it bit for bit with the
  // asked size.
  put<std::uint32_t>(q + dw::kCachedSizeBitsAt, w.cachedWidthFontSize);
  put<std::uint64_t>(q + dw::kAskedFamilyAt, family);
  put<float>(q + dw::kAskedSizeAt, fontSize);
  alignas(8) std::uint8_t a[dw::kHeader];
  callCompiledHook(hook, q, sizeof q, a, exactAnswer(kInvalid), [&](CompiledAnswerView v) -> std::string_view {
    if (v.u8(dw::kStatusAt) != 2 || !echoes(q, v)) return kInvalid;
    // Everything after the decision word, the tail included, must be zero.
    if (v.u32(dw::kDecisionAt) > 1 || !v.zero(dw::kDecisionAt + 4, dw::kHeader)) return kInvalid;
    return "";
  });
  std::uint32_t decision;
  std::memcpy(&decision, a + dw::kDecisionAt, 4);
  return decision == 1;
}

float exchangeDocumentWidth(ExtensionHook hook, const TextMeasurer* m, std::uint64_t family, const char* text,
                            std::uint64_t length, float fontSize) noexcept {
  if (length >= (std::uint64_t{1} << 32)) frameworkPanic("document width integer range");
  const std::uint64_t n = length < kWindow ? length : kWindow;
  const std::uint64_t size = dw::kHeader + 4 * n + length;  // below 2^32 + 2^18: no overflow
  // Offsets in the packet are 32-bit. A length of 2^32 - 1 passes the first check but fails here
  // once the header and advance area are added.
  if (size >= (std::uint64_t{1} << 32)) frameworkPanic("document width packet range");
  alignas(8) std::uint8_t local[dw::kLocalRequest];
  std::uint8_t* q = local;
  // The stack buffer serves texts of up to 1612 bytes: 128 + 5 x 1612 = 8188, while 1613 bytes
  // need 8193.
  if (size > sizeof local) {
    q = static_cast<std::uint8_t*>(std::calloc(1, size));
    if (q == nullptr) frameworkPanic("document width allocation");
  }
  const bool hasMeasurer = m != nullptr && m->measureWidth != nullptr;
  const bool offersAdvances = hasMeasurer && m->measureAdvances != nullptr;
  header(q, dw::kDocumentWidth, (hasMeasurer ? 1u : 0u) | (offersAdvances ? 2u : 0u), 0);
  put<std::uint64_t>(q + dw::kLengthAt, length);
  put<std::uint32_t>(q + dw::kAdvanceAreaAt, static_cast<std::uint32_t>(dw::kHeader));
  put<std::uint32_t>(q + dw::kTextAt, static_cast<std::uint32_t>(dw::kHeader + 4 * n));
  put<std::uint32_t>(q + dw::kWindowAt, static_cast<std::uint32_t>(n));
  put<std::uint64_t>(q + dw::kFamilyAt, family);
  put<float>(q + dw::kFontSizeAt, fontSize);
  // header() clears just the first 128 bytes and the stack buffer starts uninitialised, so the
  // advance area is zeroed here.
  std::memset(q + dw::kHeader, 0, 4 * n);
  if (length != 0) std::memcpy(q + dw::kHeader + 4 * n, text, length);
  std::uint64_t lastEnd = 0;
  float width = 0.0f;
  bool finished = false;
  alignas(8) std::uint8_t a[dw::kHeader];
  // Empty width ranges are accepted, so a hook could ask without advancing; the bound stops that.
  // Five bytes of text allow 13 calls, an empty text 3.
  for (std::uint64_t call = 0; call < 2 * length + 3 && !finished; ++call) {
    callCompiledHook(hook, q, size, a, exactAnswer(kInvalid), [&](CompiledAnswerView v) -> std::string_view {
      const std::uint8_t status = v.u8(dw::kStatusAt);
      if ((status != 1 && status != 2) || !echoes(q, v)) return kInvalid;
      const std::uint64_t start = v.u64(dw::kRangeStartAt), end = v.u64(dw::kRangeEndAt);
      if (status == 2) return v.zero(dw::kRangeKindAt, dw::kFinalWidthAt) ? "" : kInvalid;
      // Ranges must follow on without gap or overlap: after [0, 3) the next one starts at 3.
      if (start != lastEnd || end < start || end > length) return kInvalid;
      // An advance range must be non-empty, fit the window and come from a measurer that offers
      // advances.
      if (v.u32(dw::kRangeKindAt) == 1 && (end == start || end - start > n || !offersAdvances)) return kInvalid;
      return "";
    });
    if (a[dw::kStatusAt] == 2) {
      std::memcpy(&width, a + dw::kFinalWidthAt, 4);
      finished = true;
      break;
    }
    // Hands the hook's own fields back to it. This has to precede the writes below, or the copy
    // would overwrite the runtime's reply.
    std::memcpy(q + dw::kDecisionAt, a + dw::kDecisionAt, dw::kZeroTailAt - dw::kDecisionAt);
    std::uint32_t kind;
    std::uint64_t start, end;
    std::memcpy(&kind, a + dw::kRangeKindAt, 4);
    std::memcpy(&start, a + dw::kRangeStartAt, 8);
    std::memcpy(&end, a + dw::kRangeEndAt, 8);
    lastEnd = end;
    if (kind == 1) {
      const frame::GlyphAdvances adv = frame::measureGlyphAdvancesCached(m, family, text + start, end - start, fontSize);
      const bool present = adv.advances != nullptr && adv.count == end - start;
      // The whole window is cleared so that a shorter range does not leave advances of the
      // previous one behind; if none are available, the hook sees zeros and a present word of 0.
      std::memset(q + dw::kHeader, 0, 4 * n);
      if (present) std::memcpy(q + dw::kHeader, adv.advances, 4 * (end - start));
      put<std::uint32_t>(q + dw::kPresentAt, present ? 1u : 0u);
    } else {
      put<float>(q + dw::kWidthAnswerAt, frame::hostMeasureTextWidth(m, family, text + start, end - start, fontSize));
    }
  }
  // Freed before the panic check, so both outcomes pass through the release.
  if (q != local) std::free(q);
  if (!finished) frameworkPanic("document width did not finish");
  return width;
}

}  // namespace ui::layout
