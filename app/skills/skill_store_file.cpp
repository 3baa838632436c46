#include "app/skills/skill_store_file.h"

#include <cstdint>
#include <string>

#include "app/skills/skill_paths.h"

namespace app::skills {

bool syncSkillStoreFile(const SkillStoreFile& file) noexcept {
  const IoOperations* ops = file.io.operations;
  int fd = -1;
  if (ui::failed(ops->openAt(file.io.context, file.directory, Text(file.finalName), ui::kIoRead, &fd))) return false;
  const bool synced = !ui::failed(ops->fsync(file.io.context, fd));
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

}  // namespace app::skills
