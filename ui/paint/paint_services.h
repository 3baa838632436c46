// The paint library's entries in a runtime's layer services: the layer of a widget and the part
// of a rectangle its ancestors let through, read from the view's laid-out tree.
#pragma once

#include "ui/runtime/runtime_state.h"

namespace ui::paint {

void installPaintServices(LayerServices& services) noexcept;

}  // namespace ui::paint
