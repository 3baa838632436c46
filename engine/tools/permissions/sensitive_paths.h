// The built-in list of paths that are never written without asking: version-control internals,
// editor configuration, environment files, shell start-up files, package-manager credentials
// and the user's key and cloud-credential folders. The list is fixed.
//
// The path is tested as the tool call names it (no resolution). Components are separated by
// "/" or "\" and compared without regard to ASCII case: the screen only ever widens what is
// asked, so it stays on the safe side of names that differ in case or separator. Pure.
#pragma once

#include <string_view>

namespace engine::tools {

[[nodiscard]] bool isSensitivePath(std::string_view path) noexcept;

// Whether `name` stands in the path as a whole component.
[[nodiscard]] bool hasPathComponent(std::string_view path, std::string_view name) noexcept;

}  // namespace engine::tools
