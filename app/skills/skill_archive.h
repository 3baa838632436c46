// Skill packages: ZIP archives with the extension "zip" or "skill".
//
// inspectSkillPackage reads an archive's end records and central directory and says whether it
// is a skill (names, entry types, methods, counts, sizes, the one "SKILL.md" and the root
// folder), writing nothing. extractSkillPackage then unpacks it into a fresh, empty folder: it
// works only relative to that folder's handle (each folder made with mkdirat and opened
// O_NOFOLLOW|O_DIRECTORY, each file created O_CREAT|O_EXCL|O_NOFOLLOW), makes no link of any
// kind, and checks every entry's data: the stored or inflated bytes must end exactly at the
// declared size and carry the central directory's CRC-32, else ArchiveCorrupt.
//
// writeSkillPackage writes a skill folder's scanned files as a package: stored entries in the
// scan's order, no folders, no timestamps, no data descriptors, through an 8 KiB buffer.
//
// UI thread (or any single thread); nothing is shared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/skills/skill_scan.h"

namespace app::skills {

inline constexpr std::uint64_t kMaxSkillPackageBytes = 33'554'432;
inline constexpr std::size_t kMaxArchiveNameBytes = 513;

struct SkillPackageInspection {
  std::uint64_t fileCount = 0;
  std::uint64_t totalBytes = 0;
  std::string rootFolder;  // empty unless hasRootFolder
  bool hasRootFolder = false;
};

// True when the last component of the path (trailing "/" and "\" stripped) has the extension
// "zip" or "skill", letters compared without case; a component whose only dot is its first
// character has none.
[[nodiscard]] bool isSkillPackageFileName(std::string_view path) noexcept;

// Errors: ReadFailed, ArchiveCorrupt, ArchiveTooLarge, InvalidPath, UnsupportedEntry,
// UnsupportedCompression, DuplicatePath, FileLimitExceeded, FileTooLarge, TotalSizeExceeded,
// MultipleSkillDefinitions, SkillDefinitionMissing, InvalidArchiveRoot, OutOfMemory.
[[nodiscard]] std::expected<SkillPackageInspection, Error> inspectSkillPackage(IoInterface io, int file) noexcept;

// Unpacks every entry into the empty folder; any fault is ArchiveCorrupt.
[[nodiscard]] std::expected<void, Error> extractSkillPackage(IoInterface io, int file, int folder) noexcept;

// A file written from offset 0 through an 8,192-byte buffer; the first failed write sticks.
class BufferedFileWriter {
 public:
  static constexpr std::size_t kBufferBytes = 8192;
  BufferedFileWriter(IoInterface io, int fd) noexcept : io_(io), fd_(fd) {}
  [[nodiscard]] bool write(const void* bytes, std::size_t length) noexcept;
  [[nodiscard]] bool flush() noexcept;
  [[nodiscard]] std::uint64_t offset() const noexcept { return offset_ + used_; }

 private:
  IoInterface io_;
  int fd_;
  std::uint64_t offset_ = 0;
  std::size_t used_ = 0;
  bool failed_ = false;
  std::array<unsigned char, kBufferBytes> buffer_{};
};

// The files of a scan of `folder` as a package. Errors: FileLimitExceeded, FileTooLarge,
// SourceUnavailable, OutOfMemory, ReadFailed, ArchiveTooLarge, WriteFailed.
[[nodiscard]] std::expected<void, Error> writeSkillPackage(BufferedFileWriter& out, IoInterface io, int folder,
                                                           const std::vector<SkillFileEntry>& files) noexcept;

}  // namespace app::skills
