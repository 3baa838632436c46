// Scroll-driver sync: a platform that scrolls GPU-surface content itself is told, after every
// frame of a canvas view, which scroll containers it may drive (at most 16, each marked driven so
// the runtime's own momentum leaves it alone) and which areas of the surface it must leave to the
// runtime (layers of their own and overlays, at most 8; a ninth collapses them to the whole
// view). A failed sync only writes a warning line.
#pragma once

#include <cstddef>

#include "ui/runtime/runtime_state.h"

namespace ui::frame {

void syncScrollDrivers(RuntimeState& state, std::size_t viewIndex) noexcept;

}  // namespace ui::frame
