/*
 * Asks a widget's compiled policy for carried-over state by packing a fixed-size request on the
 * stack, running the hook through callCompiledHook and decoding the answer buffer. The three ask
 * functions share that path and differ in layout and in the check on the answer, where an empty
 * text accepts and the failure text rejects. Nothing is kept between calls.
 */
#include "ui/layout/retained_state_policy.h"

#include <algorithm>
#include <cmath>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::layout {
namespace {

constexpr std::string_view kSizeFailure = "invalid size state policy result";
constexpr std::string_view kSliderFailure = "invalid slider state policy result";

ExtensionHook policyOf(const WidgetNode& w) noexcept {
  // reinterpret_cast may not drop const, so const_cast has to come first.
  return reinterpret_cast<ExtensionHook>(const_cast<void*>(w.policyHook));
}

}  // namespace

bool askCarriedToggle(const WidgetNode& w, std::uint8_t bits, std::string_view failure) noexcept {
  namespace ct = carried_toggle;
  // Filled by position, so the order here must match kPhaseAt 0 and kBitsAt 1.
  const std::uint8_t request[ct::kRequest] = {kCarryOverPhase, bits};
  std::uint8_t answer[ct::kResult];
  callCompiledHook(policyOf(w), request, sizeof request, answer, exactAnswer(failure),
                   [failure](CompiledAnswerView a) -> std::string_view { return a.u8(0) <= 1 ? "" : failure; });
  return answer[0] == 1;
}

float askCarriedSize(const WidgetNode& w, float declared, float live, float proposed) noexcept {
  namespace cs = carried_size;
  // The braces zero bytes 1 to 3, which no later line writes.
  std::uint8_t request[cs::kRequest]{};
  request[cs::kPhaseAt] = kCarryOverPhase;
  putF(request + cs::kDeclaredAt, declared);
  putF(request + cs::kLiveAt, live);
  putF(request + cs::kProposedAt, proposed);
  std::uint8_t answer[cs::kResult];
  callCompiledHook(policyOf(w), request, sizeof request, answer, exactAnswer(kSizeFailure),
                   [](CompiledAnswerView a) -> std::string_view {
                     const float v = a.f32(0);
                     // 48 itself passes and 47.5 fails; there is no upper bound.
                     return !std::isnan(v) && v >= cs::kMinimum ? "" : kSizeFailure;
                   });
  return getF(answer);
}

float askCarriedSlider(const WidgetNode& w, std::uint8_t flags, float declared, float live, float seen,
                       float proposed) noexcept {
  namespace cl = carried_slider;
  std::uint8_t request[cl::kRequest]{};
  request[cl::kPhaseAt] = kCarryOverPhase;
  request[cl::kFlagsAt] = flags;
  putF(request + cl::kDeclaredAt, declared);
  putF(request + cl::kLiveAt, live);
  putF(request + cl::kSeenAt, seen);
  putF(request + cl::kProposedAt, proposed);
  std::uint8_t answer[cl::kResult];
  callCompiledHook(policyOf(w), request, sizeof request, answer, exactAnswer(kSliderFailure),
                   [](CompiledAnswerView a) -> std::string_view { return std::isfinite(a.f32(0)) ? "" : kSliderFailure; });
  // The finite check has to run before this, since std::clamp would hand a NaN back unchanged.
  // Finite answers outside the range are accepted: 1.5 becomes 1 and -0.2 becomes 0.
  return std::clamp(getF(answer), 0.0f, 1.0f);
}

}  // namespace ui::layout
