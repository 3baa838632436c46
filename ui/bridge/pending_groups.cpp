// Groups whose commands are not built yet answer as a platform without the service would.
#include "ui/bridge/bridge_router.h"

namespace ui::bridge {

std::string_view handleCommandCommands(BuiltinRequest& r) noexcept {
  return writeBridgePlatformError(r.reply, r.request.id, PlatformError::UnsupportedService);
}

}  // namespace ui::bridge
