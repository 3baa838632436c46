// runtimeRun: the application's part of a live run. It restores the main window's frame, opens
// the session recording file, makes the platform (the GTK host on Linux, or the caller's null
// platform), chooses the log, fills the runtime options and hands the whole run to the
// framework, then tears the platform down.
#pragma once

#include "app/shell/app_shell.h"
#include "ui/runtime/platform_error.h"

namespace app::shell {

ui::PlatformError runtimeRun(AppShellState& shell);

// The close-policy refusal written when "hide" is asked without a status item.
extern const std::string_view kHideWithoutTrayText;

}  // namespace app::shell
