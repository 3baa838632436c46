// The built-in list of paths that are never written without asking: version-control internals,
// editor configuration, environment files, shell start-up files, package-manager credentials,
// the user's key and cloud-credential folders and the engine's own state folder ".quarniks".
// The list is fixed.
//
// A second fixed list names the stores of the user's secrets, which are not read without asking
// either: ".ssh", ".gnupg", ".aws", ".config/gcloud", ".netrc", ".docker/config.json", the
// keyring folders (".local/share/keyrings", ".local/share/kwalletd", ".gnome2/keyrings") and
// ".quarniks".
//
// isSensitivePath tests a path as text (no resolution); isSensitiveTarget tests a call's target
// both as spelled and as the file tool reaches it through links, so that "notes.txt" linked to
// "~/.bashrc" is asked like "~/.bashrc" itself. Components are separated by "/" or "\" and
// compared without regard to ASCII case: the screen only ever widens what is asked, so it stays
// on the safe side of names that differ in case or separator. isSensitivePath is pure.
#pragma once

#include <string_view>

namespace engine::tools {

class CallTarget;

[[nodiscard]] bool isSensitivePath(std::string_view path) noexcept;

// The target is sensitive as spelled or as resolved through links. False without a path.
[[nodiscard]] bool isSensitiveTarget(const CallTarget& target);

// The same tests against the list of secret stores.
[[nodiscard]] bool isSecretStorePath(std::string_view path) noexcept;
[[nodiscard]] bool isSecretStoreTarget(const CallTarget& target);

// Whether `name` stands in the path as a whole component.
[[nodiscard]] bool hasPathComponent(std::string_view path, std::string_view name) noexcept;

}  // namespace engine::tools
