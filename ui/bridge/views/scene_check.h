// The check of an application's scene before anything of it is applied: up to 16 windows with
// up to 128 declared views each, and 0 or 2 to 5 commands. The first rule that fails is the
// answer; the check only reads the scene.
//
// Name rule (labels, titles, roles, parents, command ids): at least one byte, not "." or "..",
// no NUL, '/' or '\'.
#pragma once

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_error.h"
#include "ui/runtime/scene_records.h"

namespace ui::bridge {

// Errors: InvalidLayout, InvalidName, InvalidDimension, DuplicateView, InvalidCommand,
// InvalidUrl, MissingRequiredField, InvalidViewKind, DuplicateWindow, DuplicateCommand.
[[nodiscard]] PlatformError checkAppScene(const AppScene& scene) noexcept;

// The same decision taken by the shell-admission hook (not null): the scene goes to it piece by
// piece, and the first nonzero outcome, through the outcome table, is the answer. Requests of
// operation 341 (64 bytes, zero where not listed), in this order:
//   family 4, the scene: u32 window count at 4, u32 command count at 8, u8 1 at 12 when the
//     primary command is present;
//   per window, family 1: u32 window index at 4, u32 declaration count at 8, u8 1 at 12 when it
//     has a title, f32 width at 16, f32 height at 20, u64 label length at 24, u64 title length
//     at 32; then its label and its title (when present) as text streams;
//   per declaration, family 3: u8 kind at 3, u32 window index at 4, u32 declaration index at 8,
//     u32 present bits at 12 (bit 0 parent, 1 role, 2 accessibility label, 3 text, 4 command,
//     5 url, 6 any GPU setting, 7 the reserved bit), u8 size bits at 16 (bit 0 width, then
//     height, minWidth, minHeight, maxWidth, maxHeight), the six sizes as f32 from 20 (0 when
//     absent); then its label and each present text in that order as text streams;
//   per command, then the primary command, family 6: u32 command index at 4 (all bits set for
//     the primary); then its id, title and reference as text streams.
// Text stream families: 0 labels, parents, roles, command ids; 5 titles and texts; 7 urls; 8
// accessibility labels and references.
[[nodiscard]] PlatformError admitSceneByHook(ExtensionHook hook, const AppScene& scene) noexcept;

}  // namespace ui::bridge
