// The check of an application's scene before anything of it is applied: up to 16 windows with
// up to 128 declared views each, and 0 or 2 to 5 commands. The first rule that fails is the
// answer; the check only reads the scene.
//
// Name rule (labels, titles, roles, parents, command ids): at least one byte, not "." or "..",
// no NUL, '/' or '\'.
#pragma once

#include "ui/runtime/platform_error.h"
#include "ui/runtime/scene_records.h"

namespace ui::bridge {

// Errors: InvalidLayout, InvalidName, InvalidDimension, DuplicateView, InvalidCommand,
// InvalidUrl, MissingRequiredField, InvalidViewKind, DuplicateWindow, DuplicateCommand.
[[nodiscard]] PlatformError checkAppScene(const AppScene& scene) noexcept;

}  // namespace ui::bridge
