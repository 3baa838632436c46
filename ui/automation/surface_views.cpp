#include "ui/automation/surface_views.h"

#include "ui/runtime/view_lookup.h"

namespace ui::automation {

std::expected<std::size_t, PlatformError> resolveSurfaceViewByLabel(const RuntimeState& state,
                                                                    std::string_view label) noexcept {
  const auto index = findViewByLabel(state, 1, label);
  if (!index || (state.views[*index].kind & 0x1F) != 17) return std::unexpected(PlatformError::ViewNotFound);
  return *index;
}

}  // namespace ui::automation
