// The skill code's vocabulary of places: the source ids and the compatibility source table, the
// two scopes, the text rules for relative skill paths and entry names, the opening of a root
// folder that must be exactly the folder it names, the skills folder of a scope, the probe of
// one entry of it, and the hidden staging names of an asset.
//
// Paths are POSIX paths: absolute means a leading "/", and a folder's final path is the link
// of its descriptor in /proc/self/fd, compared byte for byte with the path it was opened by.
// The device-name and drive-prefix rules of portable skill paths stay text rules, so a skill
// copied from or to another system keeps the same names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/io.h"

namespace app::skills {

// The longest final path a root is compared in, in bytes.
inline constexpr std::size_t kSkillPathCapacity = 98302;
// The longest entry name of a skills folder.
inline constexpr std::size_t kMaxSkillEntryBytes = 128;

using InstallId = std::array<std::uint8_t, 16>;
using ContentHash = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kBuiltinSourceId = "orvane.builtin";
inline constexpr std::string_view kAgentsUserSourceId = "agents.user.default";
inline constexpr std::string_view kAgentsWorkspaceSourceId = "agents.workspace.default";
inline constexpr std::string_view kDirectoryProviderId = "agents.directory";

// One row of the compatibility source table; the row order is the order of the four enable
// flags, of "skill-sources.json" and of source resolution.
struct CompatSkillSource {
  std::string_view id;
  std::uint8_t index;
  std::uint8_t tool;  // 0 agents (not a row), 1 zoziri, 2 codex
  bool workspace;
};

inline constexpr std::array<CompatSkillSource, 4> kCompatSkillSources = {{
    {"compat.zoziri.user", 0, 1, false},
    {"compat.zoziri.workspace", 1, 1, true},
    {"compat.codex.user", 2, 2, false},
    {"compat.codex.workspace", 3, 2, true},
}};

// The four enable flags, one byte each in table order; only the low bit of a byte counts.
using CompatSourceFlags = std::array<std::uint8_t, 4>;

// The flags with the workspace rows (1 and 3) cleared unless isWorkspace.
[[nodiscard]] CompatSourceFlags maskCompatSourceFlags(CompatSourceFlags flags, bool isWorkspace) noexcept;

struct SkillSourceMatch {
  std::uint8_t tool = 0;
  bool project = false;
  bool found = false;
};

// How a catalog entry's source id classifies: workspaceCatalog is true for an entry of a
// workspace's catalog, workspaceScope is the scope flag the engine reported for it.
[[nodiscard]] SkillSourceMatch findSkillSourceById(bool workspaceCatalog, std::string_view id,
                                                   bool workspaceScope) noexcept;

// A scope: the personal key is all zero.
struct SkillScopeKey {
  std::uint64_t workspaceId = 0;
  std::uint64_t workspaceEpoch = 0;
  bool isWorkspace = false;

  friend bool operator==(const SkillScopeKey& a, const SkillScopeKey& b) noexcept {
    if (a.isWorkspace != b.isWorkspace) return false;
    return !a.isWorkspace || (a.workspaceId == b.workspaceId && a.workspaceEpoch == b.workspaceEpoch);
  }
};

// A relative path inside a skill: 1 to 512 bytes of UTF-8, "/" separated components of 1 to 128
// bytes, none "." or "..", none ending in a space or a dot, no device name before the first
// dot of a component, no drive prefix; InvalidPath otherwise.
[[nodiscard]] std::expected<void, Error> validateRelativeSkillPath(std::string_view path) noexcept;
// The same rules for a stored entry path, whose limit is 511 bytes.
[[nodiscard]] std::expected<void, Error> checkPortablePath(std::string_view path) noexcept;
// An entry name of a skills folder: 1 to 128 bytes, no "/" or "\", a valid relative path.
[[nodiscard]] bool isValidSkillEntryName(std::string_view name) noexcept;

// Opens the folder at path, which must be absolute, UTF-8 without NUL, and exactly its own final
// path (no link, no trailing "/", no "." component); InvalidBase otherwise, with nothing left open.
[[nodiscard]] std::expected<int, Error> openSkillRoot(IoInterface io, std::string_view path) noexcept;

// The open skills folder of one scope, with its final path. The caller closes it
// (closeSkillRoot).
struct SkillRoot {
  IoInterface io;
  int directory = -1;
  std::string canonicalPath;
  SkillScopeKey scope;
};

// base + "/.agents/skills", opened; RootUnavailable when the joined path is not absolute UTF-8,
// cannot be opened or its final path cannot be read, OutOfMemory when a block it needs (the
// joined path, the final-path buffer, the owned copy) is refused, with nothing left open.
[[nodiscard]] std::expected<SkillRoot, Error> openSkillsDirectory(IoInterface io, std::string_view base,
                                                                  SkillScopeKey scope) noexcept;
void closeSkillRoot(SkillRoot& root) noexcept;

struct SkillEntryProbe {
  bool exists = false;
};
// Whether one entry of the root exists as a folder: InvalidAsset for a name that is not a plain
// entry name (no file-system call), UnsupportedEntry for an entry that is not a folder (a link
// included), FileNotFound is no error.
[[nodiscard]] std::expected<SkillEntryProbe, Error> probeSkillTargetEntry(const SkillRoot& root,
                                                                          std::string_view name) noexcept;

// What an installed skill's folder holds now, looked at without following links: the folder
// base + "/.agents/skills/" + entry and its "SKILL.md". unknown when it cannot be told (no file
// system, a name that is not a plain entry name, an error other than a missing entry).
enum class InstalledSkillPresence : std::uint8_t {
  present,            // a folder holding a regular "SKILL.md"
  folderMissing,      // no entry of that name
  notAFolder,         // the entry is a file, a link or anything but a folder
  definitionMissing,  // the folder is there, its "SKILL.md" is not a regular file
  unknown,
};
[[nodiscard]] InstalledSkillPresence checkInstalledSkill(IoInterface io, std::string_view base,
                                                         std::string_view entry) noexcept;

// ".skill-candidate-" and ".skill-backup-" followed by the install id in lower-case hex.
struct StagingEntryNames {
  std::string candidate;
  std::string backup;
};
[[nodiscard]] StagingEntryNames stagingEntryName(const InstallId& id);

// Lower-case hexadecimal of the bytes into out (2 characters a byte).
void writeLowerHex(const std::uint8_t* bytes, std::size_t count, char* out) noexcept;
// Decodes exactly 2 * count hex digits of either case; false on any other character.
[[nodiscard]] bool readHex(std::string_view text, std::uint8_t* out, std::size_t count) noexcept;

// A plain platform error as the application's: FileNotFound stays FileNotFound, the rest is
// IoFailed.
[[nodiscard]] Error fromPlatformError(PlatformError e) noexcept;

}  // namespace app::skills
