/*
 * Replaces one file in a folder through the IoOperations table, and finds and removes the
 * temporaries such a write can leave behind. The writer finishes with syncSkillStoreFile, and the
 * sweep filters a folder listing through isSkillStoreTemporaryName. The writer and that check each
 * spell out the temporary name's layout, so both must change together, and a new stem must join
 * the check's list.
 */
#include "app/skills/skill_store_file.h"

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "app/skills/skill_paths.h"

namespace app::skills {

bool syncSkillStoreFile(const SkillStoreFile& file) noexcept {
  const IoOperations* ops = file.io.operations;
  int fd = -1;
  if (ui::failed(ops->openAt(file.io.context, file.directory, Text(file.finalName), ui::kIoRead, &fd))) return false;
  const bool synced = !ui::failed(ops->fsync(file.io.context, fd));
  // Runs even after a failed fsync, so the descriptor is not leaked.
  const bool closed = !ui::failed(ops->close(file.io.context, fd));
  return synced && closed && !ui::failed(ops->fsync(file.io.context, file.directory));
}

std::expected<void, Error> writeSkillStoreFile(const SkillStoreFile& file, std::string_view text,
                                               std::size_t maxBytes) noexcept {
  if (text.empty() || text.size() > maxBytes) return std::unexpected(Error::WriteFailed);
  const IoOperations* ops = file.io.operations;
  void* ctx = file.io.context;
  std::uint8_t random[8];
  if (ui::failed(ops->randomBytes(ctx, random, sizeof random))) return std::unexpected(Error::WriteFailed);
  char hex[16];
  writeLowerHex(random, sizeof random, hex);
  char name[128];
  // 22 is two dots, 16 hex digits and ".tmp" (1 + 1 + 16 + 4): a 16-character stem gives 38 bytes,
  // and the longest stem that fits is 106.
  if (file.stem.size() + 22 > sizeof name) return std::unexpected(Error::WriteFailed);
  std::size_t n = 0;
  name[n++] = '.';
  for (char c : file.stem) name[n++] = c;
  name[n++] = '.';
  for (char c : hex) name[n++] = c;
  for (char c : std::string_view(".tmp")) name[n++] = c;
  const Text temp(name, n);

  int fd = -1;
  if (ui::failed(ops->openAt(ctx, file.directory, temp, ui::kIoWrite | ui::kIoCreate | ui::kIoExclusive, &fd))) {
    return std::unexpected(Error::WriteFailed);
  }
  // The bytes must reach the disk before the rename, or a crash could leave the final name on a
  // partly written file.
  const bool written = !ui::failed(writeAllAt(file.io, fd, Text(text), 0)) && !ui::failed(ops->fsync(ctx, fd));
  const bool closed = !ui::failed(ops->close(ctx, fd));
  if (!written || !closed) {
    (void)ops->deleteAt(ctx, file.directory, temp);
    return std::unexpected(Error::WriteFailed);
  }
  if (ui::failed(ops->renameAt(ctx, file.directory, temp, Text(file.finalName)))) {
    (void)ops->deleteAt(ctx, file.directory, temp);
    return std::unexpected(Error::WriteFailed);
  }
  if (!syncSkillStoreFile(file)) return std::unexpected(Error::PersistenceOutcomeUnknown);
  return {};
}

bool isSkillStoreTemporaryName(std::string_view name) noexcept {
  for (std::string_view stem : {"skill-management", "skill-enablement", "skill-sources"}) {
    // The exact length keeps name[0] and the later substr offsets in range; a substr past the end
    // would throw out of this noexcept function.
    if (name.size() != stem.size() + 22 || name[0] != '.' || name.substr(1, stem.size()) != stem) continue;
    std::string_view rest = name.substr(1 + stem.size());
    if (rest.front() != '.' || rest.substr(17) != ".tmp") continue;
    bool hex = true;
    for (char c : rest.substr(1, 16)) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (hex) return true;
  }
  return false;
}

void sweepSkillStoreTemporaries(IoInterface io, int directory) noexcept {
  try {
    // Names are collected first and deleted after the listing, so the folder does not change while
    // it is being read.
    std::vector<std::string> found;
    (void)io.operations->listAt(
        io.context, directory,
        [](void* user, Text name, EntryKind kind) {
          if (kind == EntryKind::file && isSkillStoreTemporaryName(name.view())) {
            static_cast<std::vector<std::string>*>(user)->emplace_back(name.view());
          }
        },
        &found);
    for (const std::string& name : found) (void)io.operations->deleteAt(io.context, directory, Text(name));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace app::skills
