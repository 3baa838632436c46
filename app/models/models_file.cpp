/*
 * Keeps the models document in one file inside a folder and replaces it as a whole, so the
 * document's name never refers to a half-written text. A commit encodes the new document, writes
 * it to a temporary with a random name, flushes that, renames it over the real file, and flushes
 * file and folder. Only after that does the document in memory change. All file access goes
 * through the operation table in the store's io, and the outcome of the write decides whether the
 * state stays usable.
 */
#include "app/models/models_file.h"

#include <cstring>
#include <new>

#include "app/models/models_open.h"

namespace app::models {
namespace {

using ui::failed;

constexpr std::string_view kTempPrefix = ".models.";
constexpr std::string_view kTempSuffix = ".tmp";

void closeQuietly(const ModelsFileStore& s, int fd) noexcept { (void)s.io.operations->close(s.io.context, fd); }

void deleteQuietly(const ModelsFileStore& s, std::string_view name) noexcept {
  (void)s.io.operations->deleteAt(s.io.context, s.folder, Text(name));
}

// Creates the temporary exclusively, writes it whole and flushes it; on a failure after the
// creation it is closed and deleted again.
bool createFlushed(const ModelsFileStore& s, std::string_view name, std::string_view bytes) noexcept {
  int fd = -1;
  if (failed(s.io.operations->openAt(s.io.context, s.folder, Text(name), ui::kIoWrite | ui::kIoCreate | ui::kIoExclusive,
                                     &fd))) {
    // Nothing is deleted here: with an exclusive create, a file already under this name belongs to
    // someone else.
    return false;
  }
  if (failed(writeAllAt(s.io, fd, Text(bytes), 0)) || failed(s.io.operations->fsync(s.io.context, fd))) {
    closeQuietly(s, fd);
    deleteQuietly(s, name);
    return false;
  }
  closeQuietly(s, fd);
  return true;
}

}  // namespace

// A missing file is a normal result, an empty optional, which callers can tell apart from a file
// that exists but can't be read.
std::expected<std::optional<std::string>, Error> readModelsStoreFile(const ModelsFileStore& s) noexcept {
  int fd = -1;
  const PlatformError opened = s.io.operations->openAt(s.io.context, s.folder, Text(kModelsFileName), ui::kIoRead, &fd);
  if (opened == PlatformError::FileNotFound) return std::optional<std::string>{};
  if (failed(opened)) return std::unexpected(Error::ReadFailed);
  std::uint64_t size = 0;
  // The size is checked before it is used for the allocation. An empty file counts as a read
  // failure, matching the writer, which refuses empty documents.
  if (failed(s.io.operations->size(s.io.context, fd, &size)) || size == 0 || size > kMaxModelsDocumentBytes) {
    closeQuietly(s, fd);
    return std::unexpected(Error::ReadFailed);
  }
  std::string bytes;
  // The function is noexcept, so an escaping bad_alloc would end the process; the descriptor must
  // also be closed first.
  try {
    bytes.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    closeQuietly(s, fd);
    return std::unexpected(Error::OutOfMemory);
  }
  if (failed(readAllAt(s.io, fd, bytes.data(), bytes.size(), 0))) {
    closeQuietly(s, fd);
    return std::unexpected(Error::ReadFailed);
  }
  closeQuietly(s, fd);
  return std::optional<std::string>(std::move(bytes));
}

bool syncModelsStoreFile(const ModelsFileStore& s) noexcept {
  int fd = -1;
  if (failed(s.io.operations->openAt(s.io.context, s.folder, Text(kModelsFileName), ui::kIoWrite, &fd))) return false;
  const bool flushed = !failed(s.io.operations->fsync(s.io.context, fd));
  closeQuietly(s, fd);
  // A rename is durable on Linux only once the folder that holds it is flushed.
  return flushed && !failed(s.io.operations->fsync(s.io.context, s.folder));
}

// The result "failed" means the new document was not put in place; "unknown" is possible only
// after the rename has succeeded.
ModelsFileWrite writeModelsStoreFile(const ModelsFileStore& s, std::string_view bytes) noexcept {
  if (bytes.empty() || bytes.size() > kMaxModelsDocumentBytes) return ModelsFileWrite::failed;
  std::uint8_t raw[8];
  if (failed(s.io.operations->randomBytes(s.io.context, raw, sizeof raw))) return ModelsFileWrite::failed;
  static constexpr char kHex[] = "0123456789abcdef";
  // The name takes 8 + 16 + 4 = 28 of the 32 characters and has no terminator, so its length
  // travels in the string_view.
  char name[32];
  std::memcpy(name, kTempPrefix.data(), kTempPrefix.size());
  for (std::size_t i = 0; i < 8; ++i) {
    // Each byte gives two digits, high half first: 0xA7 becomes "a7".
    name[kTempPrefix.size() + 2 * i] = kHex[raw[i] >> 4];
    name[kTempPrefix.size() + 2 * i + 1] = kHex[raw[i] & 0xF];
  }
  std::memcpy(name + kTempPrefix.size() + 16, kTempSuffix.data(), kTempSuffix.size());
  const std::string_view temp(name, kTempPrefix.size() + 16 + kTempSuffix.size());
  if (!createFlushed(s, temp, bytes)) return ModelsFileWrite::failed;
  if (failed(s.io.operations->renameAt(s.io.context, s.folder, Text(temp), Text(kModelsFileName)))) {
    deleteQuietly(s, temp);
    return ModelsFileWrite::failed;
  }
  if (syncModelsStoreFile(s)) return ModelsFileWrite::written;
  // The flush failed: the file may hold either document. Identical bytes on disk settle it.
  auto back = readModelsStoreFile(s);
  if (back && back->has_value() && **back == bytes) return ModelsFileWrite::written;
  return ModelsFileWrite::unknown;
}

CommitOutcome commitModelsStore(ModelsStoreState& state, ModelsStore& next, bool drainPendingDeletions) noexcept {
  auto bytes = encodeModelsDocument(next);
  if (!bytes) {
    return {false, bytes.error() == Error::OutOfMemory ? kReasonLocalResourceExhausted : kReasonCustomProviderInvalid};
  }
  if (!state.folderOpen) return {false, kReasonPersistenceUnavailable};
  switch (writeModelsStoreFile(state.file, *bytes)) {
    case ModelsFileWrite::written:
      break;
    case ModelsFileWrite::unknown:
      // Memory and file may now disagree; no further work until the store is opened again.
      state.usable = false;
      if (state.hooks.documentChanged != nullptr) state.hooks.documentChanged(state.hooks.context);
      return {false, kReasonPersistenceUnavailable};
    case ModelsFileWrite::failed:
      return {false, kReasonPersistenceUnavailable};
  }
  // After a successful commit, next holds the former document.
  std::swap(state.document, next);
  (void)customProviderView(state.document);  // capacity for the views is the only allocation
  // The hook runs after the swap, so it finds the new document in the state.
  if (state.hooks.documentChanged != nullptr) state.hooks.documentChanged(state.hooks.context);
  if (drainPendingDeletions) drainPendingCredentialDeletions(state);
  return {true, 0};
}

std::expected<std::uint64_t, Error> drawChangeToken(IoInterface io, std::uint64_t previous) noexcept {
  // Draws again on zero or on the previous token, so a returned token is nonzero and differs from
  // the one before it. Older tokens are not compared.
  for (;;) {
    std::uint8_t raw[8];
    if (failed(io.operations->randomBytes(io.context, raw, sizeof raw))) return std::unexpected(Error::Unexpected);
    std::uint64_t value = 0;
    // The first byte ends up highest: six zero bytes followed by 1 and 2 give 0x0102, or 258.
    for (std::uint8_t b : raw) value = (value << 8) | b;
    if (value != 0 && value != previous) return value;
  }
}

}  // namespace app::models
