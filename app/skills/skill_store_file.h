// The durable write every skill store file shares: a temporary sibling "." + stem + "." + 16
// lower-case hex digits of 8 random bytes + ".tmp" is created exclusively in the store folder,
// written whole, fsynced and closed, then renamed over the final name; last the final file is
// reopened and fsynced and the folder fsynced, so the rename itself is on disk.
//
// WriteFailed: nothing was replaced (the temporary is deleted; a failing delete is not
// reported). PersistenceOutcomeUnknown: the new bytes are in place under the final name, but the
// last step failed, so whether they survive a crash is unknown.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/io.h"

namespace app::skills {

struct SkillStoreFile {
  IoInterface io;
  int directory = -1;
  std::string_view stem;       // "skill-management"
  std::string_view finalName;  // "skill-management.json"
};

// A text of 0 bytes or over maxBytes is WriteFailed before anything touches the disk.
[[nodiscard]] std::expected<void, Error> writeSkillStoreFile(const SkillStoreFile& file, std::string_view text,
                                                             std::size_t maxBytes) noexcept;

// The last step alone: reopen and fsync the final file, fsync the folder.
[[nodiscard]] bool syncSkillStoreFile(const SkillStoreFile& file) noexcept;

// Deletes the temporaries an interrupted write of a skill store file left in the folder: names
// "." + one of the three stems + "." + 16 lower-case hex digits + ".tmp", nothing else. Runs at
// start-up, before any write; a failing list or delete is ignored (the next start tries again).
void sweepSkillStoreTemporaries(IoInterface io, int directory) noexcept;

[[nodiscard]] bool isSkillStoreTemporaryName(std::string_view name) noexcept;

}  // namespace app::skills
