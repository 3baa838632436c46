/*
 * Screens paths by their text against two fixed tables, one for writes and one for reads. The
 * public tests hand their table to matchesAny, directly for a plain path or through matchesTarget
 * for a call's target, which tries the spelled path and then the resolved one. Whole components
 * are compared, so a name that merely begins or ends like an entry does not match. The tables are
 * constant, so the tests can be called in any order.
 */
#include "engine/tools/permissions/sensitive_paths.h"

#include <span>

#include "engine/tools/permissions/permission_paths.h"

namespace engine::tools {
namespace {

// Decides which part of a path an entry is held against. Folder matches at any depth, so whatever
// lies below it counts too; File matches only the last component; FileInFolder must be the whole
// path or its tail.
enum class EntryClass { Folder, File, FileInFolder };

struct Entry {
  std::string_view name;  // without the trailing "/" of a folder
  EntryClass kind;
};

// In test order; the first entry that matches decides.
constexpr Entry kSensitiveEntries[] = {
    {".git", EntryClass::Folder},          {".gitignore", EntryClass::File},
    {".vscode", EntryClass::Folder},       {".idea", EntryClass::Folder},
    {".env", EntryClass::File},            {".env.local", EntryClass::File},
    {".env.production", EntryClass::File}, {".bashrc", EntryClass::File},
    {".bash_profile", EntryClass::File},   {".zshrc", EntryClass::File},
    {".zprofile", EntryClass::File},       {".profile", EntryClass::File},
    {".npmrc", EntryClass::File},          {".yarnrc", EntryClass::File},
    {".ssh", EntryClass::Folder},          {".aws", EntryClass::Folder},
    {".docker/config.json", EntryClass::FileInFolder},
    {".kube/config", EntryClass::FileInFolder},
    {".gnupg", EntryClass::Folder},        {".pypirc", EntryClass::File},
    // The engine's own state: its journals and the knowledge-graph daemon's settings.
    {".quarniks", EntryClass::Folder},
};

// The stores of the user's secrets, which a read asks for: keys, credentials, keyrings and the
// engine's own state folder (its journals and knowledge-graph settings).
constexpr Entry kSecretStoreEntries[] = {
    {".ssh", EntryClass::Folder},
    {".gnupg", EntryClass::Folder},
    {".aws", EntryClass::Folder},
    {".config/gcloud", EntryClass::Folder},
    {".netrc", EntryClass::File},
    {".docker/config.json", EntryClass::FileInFolder},
    {".local/share/keyrings", EntryClass::Folder},
    {".local/share/kwalletd", EntryClass::Folder},
    {".gnome2/keyrings", EntryClass::Folder},
    {".quarniks", EntryClass::Folder},
};

bool isSeparator(char c) noexcept { return c == '/' || c == '\\'; }

// Bytes outside A to Z pass through unchanged, so non-ASCII letters must agree byte for byte.
char foldAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Equal without regard to ASCII case, with "/" and "\" equal to each other.
bool equalsFolded(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (isSeparator(a[i]) && isSeparator(b[i])) continue;
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  }
  return true;
}

std::string_view lastComponent(std::string_view path) noexcept {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

// Tries each offset where a component can start and wants a separator or the path's end after the
// name. For ".git" in "a/.git/b", offset 2 follows "/" and offset 6 holds "/", so it matches; in
// "a/x.git/b" offset 3 follows "x" and is skipped.
bool hasPathComponent(std::string_view path, std::string_view name) noexcept {
  if (name.empty() || path.size() < name.size()) return false;
  for (std::size_t at = 0; at + name.size() <= path.size(); ++at) {
    if (at > 0 && !isSeparator(path[at - 1])) continue;
    const std::size_t end = at + name.size();
    if (end < path.size() && !isSeparator(path[end])) continue;
    if (equalsFolded(path.substr(at, name.size()), name)) return true;
  }
  return false;
}

namespace {

bool matchesAny(std::span<const Entry> entries, std::string_view path) noexcept {
  if (path.empty()) return false;
  const std::string_view last = lastComponent(path);
  for (const Entry& entry : entries) {
    switch (entry.kind) {
      case EntryClass::Folder:
        // The last component holds no separator, so a name of several components, such as
        // ".config/gcloud", can match only through hasPathComponent.
        if (equalsFolded(last, entry.name) || hasPathComponent(path, entry.name)) return true;
        break;
      case EntryClass::File:
        if (equalsFolded(last, entry.name)) return true;
        break;
      case EntryClass::FileInFolder:
        if (equalsFolded(path, entry.name)) return true;
        if (path.size() > entry.name.size()) {
          const std::size_t at = path.size() - entry.name.size();
          // The tail must start right after a separator, so "x.docker/config.json" does not match.
          // The strict size check above keeps at - 1 from wrapping below zero.
          if (isSeparator(path[at - 1]) && equalsFolded(path.substr(at), entry.name)) return true;
        }
        break;
    }
  }
  return false;
}

bool matchesTarget(std::span<const Entry> entries, const CallTarget& target) {
  if (target.spelled().empty()) return false;
  if (matchesAny(entries, target.spelled())) return true;
  // The resolved path is optional; without one the answer rests on the spelled path alone.
  const auto& resolved = target.resolved();
  return resolved && matchesAny(entries, *resolved);
}

}  // namespace

bool isSensitivePath(std::string_view path) noexcept { return matchesAny(kSensitiveEntries, path); }

bool isSensitiveTarget(const CallTarget& target) { return matchesTarget(kSensitiveEntries, target); }

bool isSecretStorePath(std::string_view path) noexcept {
  return matchesAny(kSecretStoreEntries, path);
}

bool isSecretStoreTarget(const CallTarget& target) {
  return matchesTarget(kSecretStoreEntries, target);
}

}  // namespace engine::tools
