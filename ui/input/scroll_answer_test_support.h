// Pieces of the tests' stand-in semantic programs that answer one widget's scroll question: the
// content box the question asks about and the one-entry answer the view decodes (test code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ui/input/scroll_semantics_hooks.h"
#include "ui/input/semantic_program.h"
#include "ui/paint/scroll_observations.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input::scroll_answer_testing {

inline void putObservation(std::uint8_t* at, const ScrollObservation& o) {
  put32(at, o.present);
  putF(at + 4, o.offset), putF(at + 8, o.viewport), putF(at + 12, o.content);
}

// The box the single question `q` asks about for widget `target` (`node`): the box its record
// carries, else the widget's own content box.
inline WidgetRect askedBox(const std::uint8_t* q, std::uint32_t target, const WidgetNode& node) {
  namespace sq = semantic_request;
  const std::uint8_t* record = q + sq::kHead + sq::kRecord * target;
  if ((get32(record + sq::kStructureAt) & sq::kStructureBox) == 0) return paint::widgetContentBox(node);
  return {getF(record + sq::kBoxAt), getF(record + sq::kBoxAt + 4), getF(record + sq::kBoxAt + 8),
          getF(record + sq::kBoxAt + 12)};
}

// Writes the answer to a single scroll question into `answer` (`capacity` bytes, cleared first):
// one entry for `target` with its chosen semantics, both axes' observations and the horizontal
// content extent. Returns the answer's size.
inline std::size_t putScrollAnswer(void* answer, std::size_t capacity, std::uint32_t target,
                                   const ScrollSemantics& chosen, const ScrollObservation& vertical,
                                   const ScrollObservation& horizontal, float horizontalExtent) {
  namespace sa = semantic_answer;
  namespace ss = semantic_scroll;
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, capacity);
  put32(a + sa::kCountAt, 1);
  std::uint8_t* e = a + sa::kHead;
  put32(e + sa::kWidgetAt, target);
  put32(e + sa::kParentAt, 0xFFFFFFFF);
  putObservation(e + ss::kChosenAt, chosen.observation);
  putF(e + ss::kChosenAt + 16, chosen.hasFraction != 0 ? chosen.fraction : 0.0f);
  put32(e + ss::kScrollableAt, chosen.scrollable);
  putObservation(e + ss::kVerticalAt, vertical);
  putObservation(e + ss::kHorizontalAt, horizontal);
  putF(e + ss::kHorizontalAt + 12, horizontalExtent);
  return ss::kAnswer;
}

}  // namespace ui::input::scroll_answer_testing
