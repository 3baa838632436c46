/*
 * Copies bytes into a newly created temporary, flushes and closes it, renames it to the backup
 * name, then flushes once more through that name and the folder. Each step runs only if the one
 * before succeeded, and a failure at any of them comes back as WriteFailed. File access goes
 * through the operations table of the IoInterface, relative to the folder descriptor.
 */
#include "app/base/store_aside.h"

namespace app {
namespace {

// Writes two digits per random byte, high half first, so 0xA7 becomes "a7". There is no
// terminating zero, so the caller must pass the length 16 itself.
bool drawHex(IoInterface io, char out[16]) noexcept {
  std::uint8_t raw[8];
  if (ui::failed(io.operations->randomBytes(io.context, raw, sizeof raw))) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = kHex[raw[i] >> 4];
    out[2 * i + 1] = kHex[raw[i] & 0xF];
  }
  return true;
}

bool flushByName(IoInterface io, int folder, const std::string& name) noexcept {
  int fd = -1;
  if (ui::failed(io.operations->openAt(io.context, folder, Text(name), ui::kIoRead, &fd))) return false;
  // The result is kept rather than returned at once, so the descriptor is closed on failure too.
  const bool synced = !ui::failed(io.operations->fsync(io.context, fd));
  (void)io.operations->close(io.context, fd);
  return synced && !ui::failed(io.operations->fsync(io.context, folder));
}

}  // namespace

std::expected<std::string, Error> keepStoreFileAside(IoInterface io, int folder, std::string_view stem,
                                                     std::string_view bytes) noexcept {
  try {
    char digits[16];
    char tmpDigits[16];
    if (bytes.empty() || !drawHex(io, digits) || !drawHex(io, tmpDigits)) return std::unexpected(Error::WriteFailed);
    const std::string bak = "." + std::string(stem) + ".recovery." + std::string(digits, 16) + ".bak";
    const std::string tmp = "." + std::string(stem) + "." + std::string(tmpDigits, 16) + ".tmp";
    int fd = -1;
    if (ui::failed(io.operations->openAt(io.context, folder, Text(tmp), ui::kIoWrite | ui::kIoCreate | ui::kIoExclusive,
                                         &fd))) {
      return std::unexpected(Error::WriteFailed);
    }
    // The flush comes before the rename, so the backup name is not given to data that is still
    // unwritten.
    const bool written = !ui::failed(writeAllAt(io, fd, Text(bytes), 0)) && !ui::failed(io.operations->fsync(io.context, fd));
    const bool closed = !ui::failed(io.operations->close(io.context, fd));
    if (!written || !closed ||
        ui::failed(io.operations->renameAt(io.context, folder, Text(tmp), Text(bak)))) {
      (void)io.operations->deleteAt(io.context, folder, Text(tmp));
      return std::unexpected(Error::WriteFailed);
    }
    if (!flushByName(io, folder, bak)) return std::unexpected(Error::WriteFailed);
    return bak;
  } catch (...) {
    return std::unexpected(Error::WriteFailed);
  }
}

}  // namespace app
