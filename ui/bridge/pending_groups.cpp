// Groups whose commands are not built yet answer as a platform without the service would.
#include "ui/bridge/bridge_router.h"

namespace ui::bridge {
namespace {
std::string_view unsupported(BuiltinRequest& r) noexcept {
  return writeBridgePlatformError(r.reply, r.request.id, PlatformError::UnsupportedService);
}
}  // namespace

std::string_view handleOsCommands(BuiltinRequest& r) noexcept { return unsupported(r); }
std::string_view handleClipboardCommands(BuiltinRequest& r) noexcept { return unsupported(r); }
std::string_view handleCredentialCommands(BuiltinRequest& r) noexcept { return unsupported(r); }
std::string_view handleDialogCommands(BuiltinRequest& r) noexcept { return unsupported(r); }
std::string_view handleCommandCommands(BuiltinRequest& r) noexcept { return unsupported(r); }

}  // namespace ui::bridge
