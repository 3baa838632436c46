// What a skill folder holds: scanSkillDirectory walks the tree below an open folder, drops
// version-control and archive clutter (".git" and "__MACOSX" components, ".DS_Store" and
// "thumbs.db" files), enforces the limits of a skill, checks every relative path, and answers
// the files in byte order of their "/" separated paths with a SHA-256 over, per file, the
// path's length (u64 little endian), the path and the file's bytes. Two folders with the same
// files hash the same wherever they lie; empty folders leave no trace.
//
// Files are opened O_NOFOLLOW | O_NONBLOCK relative to their folder, so a link or a FIFO swapped
// in after the listing is refused (UnsupportedEntry), never followed or waited on. A file whose
// size changes between the walk and the hash is ReadFailed. Bytes stream through one 8 KiB
// buffer; nothing is written, and every handle the scan opens is closed on every path (the
// caller's folder stays open).
//
// readSkillFrontMatter scans the folder and reads the "name" and "description" of its root
// "SKILL.md" (at most 256 KiB) between two lines of three hyphens.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/skills/skill_paths.h"

namespace app::skills {

inline constexpr std::size_t kMaxSkillFiles = 512;
inline constexpr std::uint64_t kMaxSkillFileBytes = 16'777'216;
inline constexpr std::uint64_t kMaxSkillTotalBytes = 67'108'864;
inline constexpr std::uint64_t kMaxSkillDefinitionBytes = 262'144;
// The most the engine's catalog reads of one skill's files: a larger skill is flagged there, so an
// install of it would be rolled back by the very catalog that was to confirm it.
inline constexpr std::uint64_t kMaxCatalogSkillBytes = 33'554'432;
// The catalog also walks a skill's folders at most 64 below the skill folder, and reads at most
// 4,096 entries of one skill, its folders counted with its files.
inline constexpr std::uint64_t kMaxCatalogSkillDepth = 64;
inline constexpr std::uint64_t kMaxCatalogSkillEntries = 4'096;

struct SkillFileEntry {
  std::string path;  // relative, "/" separated
  std::uint64_t size = 0;
};

struct SkillDirectoryScan {
  std::vector<SkillFileEntry> files;  // ascending byte order of path
  std::uint64_t totalBytes = 0;
  ContentHash contentHash{};
};

// Errors: SourceUnavailable, UnsupportedEntry, FileLimitExceeded, FileTooLarge,
// TotalSizeExceeded, SkillDefinitionMissing, ReadFailed, InvalidPath, OutOfMemory.
[[nodiscard]] std::expected<SkillDirectoryScan, Error> scanSkillDirectory(IoInterface io, int rootDirectory) noexcept;

// Frees a scan's file list: every entry's path, then the list itself.
void releaseSkillFileList(std::vector<SkillFileEntry>& files) noexcept;

struct SkillFrontMatter {
  std::string text;  // the whole "SKILL.md"
  std::string invocationName;  // the "name" value
  std::string displayName;     // the "name" value too: a skill has no other title
  std::string description;     // empty when absent
  std::uint64_t fileCount = 0;
  std::uint64_t totalBytes = 0;
  // The folders the files lie in (the skill folder not counted), as an install makes them, and
  // the deepest of them (1 for a folder of the skill folder).
  std::uint64_t folderCount = 0;
  std::uint64_t folderDepth = 0;
  ContentHash contentHash{};
};

// Errors: those of the scan, DefinitionTooLarge, InvalidDefinition, SourceUnavailable,
// ReadFailed, OutOfMemory.
[[nodiscard]] std::expected<SkillFrontMatter, Error> readSkillFrontMatter(IoInterface io, int folder) noexcept;

// The front matter rules on a "SKILL.md" text already read (InvalidDefinition on any fault).
[[nodiscard]] std::expected<void, Error> parseSkillFrontMatter(SkillFrontMatter& out) noexcept;

}  // namespace app::skills
