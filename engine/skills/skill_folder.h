// The skill folder reader: a skill's whole folder read into memory (every subdirectory listed,
// every regular file read), so that its content is fixed when the catalog is built and later
// runs never touch the disk for it.
//
// The walk is depth-first in name order (unsigned bytes, a proper prefix first), and the first
// problem met ends it with that error:
//
// | limit                                                        | value      | error            |
// |--------------------------------------------------------------|------------|------------------|
// | depth of a directory below the skill folder (the folder is 0) | 64         | DirectoryTooDeep |
// | entries of one skill folder tree ("." and ".." not counted)   | 4,096      | TooManyEntries   |
// | entries of the whole query (the caller's counter)             | 65,536     | ResourceLimit    |
// | bytes of a relative path                                      | 4,096      | PathTooLong      |
// | bytes of one file                                             | 16,777,216 | FileTooLarge     |
// | regular files of one skill                                    | 1,024      | TooManyFiles     |
// | bytes of all files of one skill                               | 33,554,432 | SkillTooLarge    |
//
// A link anywhere inside the folder, a device, FIFO or socket, an empty name or one that is not
// UTF-8 is UnsupportedEntry; a call that fails is ResourceUnavailable; a directory whose kind,
// identity or times differ after its listing, or a file whose size or times differ after its
// read (or that grew past what its stat said), is ResourceChanged; OutOfMemory. Size limits are
// applied to the stat's size before any content is read. Concurrent change is detected, not
// prevented. Runs on the scanning thread; no locks.
//
//   std::uint64_t queryEntries = 0;  // shared by every folder of one query
//   auto folder = readSkillFolder(fs, folderFd.get(), queryEntries);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/skills/skill_file_system.h"
#include "engine/support/errors.h"

namespace engine::skills {

inline constexpr std::size_t kSkillMaxDepth = 64;
inline constexpr std::uint64_t kSkillMaxEntries = 4096;
inline constexpr std::uint64_t kQueryMaxEntries = 65536;
inline constexpr std::size_t kSkillMaxRelativePathBytes = 4096;
inline constexpr std::uint64_t kSkillMaxFileBytes = 16777216;
inline constexpr std::uint64_t kSkillMaxFiles = 1024;
inline constexpr std::uint64_t kSkillMaxBytes = 33554432;

// One skill's running counts; the scan resets it before each skill.
struct SkillFolderBudget {
  std::uint64_t entriesSeen = 0;
  std::uint64_t filesRead = 0;
  std::uint64_t bytesRead = 0;
};

// One regular file: its path from the skill folder ("SKILL.md", "docs/a.md": "/" between
// components, no leading separator) and its bytes. The flag is always false for files read
// here.
struct SkillFile {
  std::string relativePath;
  std::string content;
  bool flag = false;
};

struct SkillFolderContents {
  std::vector<std::string> subdirectories;  // relative paths, sorted bytewise
  std::vector<SkillFile> files;             // sorted by relative path
};

// Walks the open directory `dirFd` (whose relative path is `relativePath`, empty for the skill
// folder, at `depth`), appending to the two lists. Never closes `dirFd`.
[[nodiscard]] std::expected<void, Error> walkSkillFolder(SkillFileSystem& fs, int dirFd,
                                                         std::string_view relativePath, std::size_t depth,
                                                         std::uint64_t& queryEntries, SkillFolderBudget& budget,
                                                         std::vector<std::string>& subdirectories,
                                                         std::vector<SkillFile>& files);

// Reads the regular file `name` of the open directory and appends it as `relativePath`.
[[nodiscard]] std::expected<void, Error> readSkillFile(SkillFileSystem& fs, int dirFd, std::string_view name,
                                                       std::string relativePath, SkillFolderBudget& budget,
                                                       std::vector<SkillFile>& files);

// The whole open skill folder: a walk from depth 0 with a fresh budget, both lists sorted.
// Nothing is kept on failure.
[[nodiscard]] std::expected<SkillFolderContents, Error> readSkillFolder(SkillFileSystem& fs, int folderFd,
                                                                        std::uint64_t& queryEntries);

}  // namespace engine::skills
