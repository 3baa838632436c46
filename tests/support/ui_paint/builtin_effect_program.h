// A container effect plan owner (operation 52) that answers by the built-in rules from the
// request alone: backgrounds and their state colours, backdrop blurs and clip shapes. Test code
// only, standing in for an application's compiled extension.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ui/paint/effect_plans.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint::testing_programs {

namespace e = effect_plan_wire;

inline void effectStep(std::uint8_t* r, std::uint32_t& n, std::uint64_t id, std::uint32_t kind, const std::uint8_t* rect,
          float radius, const std::uint8_t* color) {
  std::uint8_t* s = r + e::kStepsAt + e::kStep * n++;
  put64(s, id);
  put32(s + 8, kind);
  std::memcpy(s + 12, rect, 16);
  putF(s + 28, radius);
  if (color != nullptr) std::memcpy(s + 32, color, 16);
}

// The effect plan the built-in rules give for request q, written to r; askAgain answers every
// state-colour question with the status that asks for the colour again.
inline std::size_t builtinEffectAnswer(const std::uint8_t* q, std::uint8_t* r, bool askAgain = false) {
  std::memset(r, 0, e::kResultSize);
  put32(r, 1);
  const std::uint32_t state = get32(q + e::kStateAt);
  std::uint64_t id;
  std::memcpy(&id, q + e::kDrawingIdAt, 8);
  const std::uint32_t kind = get32(q + e::kKindAt);
  std::uint32_t n = 0;
  const std::uint8_t* frame = q + e::kFrameAt;
  switch (q[e::kQuestionAt]) {
    case e::kBackground: {
      const float radius = (state & e::kHasRadius) != 0 ? std::max(getF(q + e::kRadiusAt), 0.0f) : 0.0f;
      const bool interactive = (state & (e::kPressAction | e::kToggleAction | e::kDragAction)) != 0;
      const bool background = (state & e::kHasBackground) != 0;
      if (id == 0 || (state & e::kDisabled) != 0 || !interactive) {
        if (background && getF(q + e::kBackgroundAt + 12) > 0)
          effectStep(r, n, id == 0 ? 0 : id * 16 + 1, 0, frame, radius, q + e::kBackgroundAt);
        break;
      }
      const bool hovered = (state & e::kHovered) != 0 && (state & e::kHoverSuppressed) == 0;
      if (!background && (state & (e::kSelected | e::kPressed)) == 0 && !hovered) break;
      const bool answered = getF(q + e::kStateColorAt + 12) != 0 || get32(q + e::kStateColorAt) != 0;
      if (!answered || askAgain) {
        put32(r + e::kStatusAt, 1);
        break;
      }
      if (getF(q + e::kStateColorAt + 12) > 0) effectStep(r, n, id * 16 + 1, 0, frame, radius, q + e::kStateColorAt);
      break;
    }
    case e::kBackdrop: {
      float radius = getF(q + e::kBlurAt);
      if (!(radius > 0)) radius = (state & e::kThemeBlur) != 0 ? std::max(getF(q + e::kThemeBlurAt), 0.0f) : 0;
      if (radius > 0) putF(r + e::kWordAt, radius);
      if (radius > 0 && getF(frame + 8) != 0 && getF(frame + 12) != 0)
        effectStep(r, n, id == 0 ? 0 : id * 16 + 12, 1, frame, radius, nullptr);
      break;
    }
    default: {
      std::uint32_t source = 0;
      if ((state & e::kClipsChildren) != 0) {
        if (kind == 15) source = 1;
        else if (kind == 16 || kind == 17 || kind == 18 || kind == 21 || kind == 22 || kind == 24 || kind == 25) source = 2;
        else if (kind == 19 || kind == 20 || kind == 23) source = 3;
        else if (kind == 40) source = 4;
      }
      put32(r + e::kWordAt, source);
    }
  }
  put32(r + e::kCountAt, n);
  return e::kResultSize;
}

}  // namespace ui::paint::testing_programs
