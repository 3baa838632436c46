/*
 * Remembers the modification time, size and content hash a file had when it was read, and later
 * decides whether the file on disk still matches. The map's methods take lock_ around every use of
 * entries_, so threads can share one map. The free functions of the same names accept a null map,
 * which means reads are not tracked: recording does nothing and the freshness check passes.
 */
#include "engine/tools/file_tools/read_state.h"

#include <unistd.h>

#include <cerrno>

#include "engine/support/clock.h"
#include "engine/support/file_io.h"
#include "platform/hash/wyhash.h"

namespace engine::tools {

namespace {

constexpr std::size_t kHashPieceBytes = 16 * 1024;
// Paths this long are never opened by the file tools.
constexpr std::size_t kMaxToolPathBytes = 98303;

}  // namespace

// A repeated read overwrites the four values but leaves hintShown alone, so a hint already shown
// stays marked.
void ReadStateMap::recordFileRead(std::string_view path, Int128 mtimeNs, std::uint64_t size,
                                  std::uint64_t contentHash) {
  const Int128 now = support::monotonicNanos();
  std::lock_guard guard(lock_);
  auto found = entries_.find(path);
  if (found == entries_.end()) {
    // The key string is built only for a new path; the lookup itself works on the view.
    found = entries_.emplace(std::string(path), FileReadRecord{}).first;
  }
  FileReadRecord& record = found->second;
  record.mtimeNs = mtimeNs;
  record.size = size;
  record.contentHash = contentHash;
  record.recordedAtNs = now;
}

// Returns a copy, which stays valid once the lock is released and the entry changes.
std::optional<FileReadRecord> ReadStateMap::lookupFileReadRecord(std::string_view path) const {
  std::lock_guard guard(lock_);
  auto found = entries_.find(path);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

bool ReadStateMap::largeFileHintShown(std::string_view path) const {
  std::lock_guard guard(lock_);
  auto found = entries_.find(path);
  return found != entries_.end() && found->second.hintShown;
}

// A path without a record is ignored and gets no entry, so the read must be recorded first.
void ReadStateMap::markLargeFileHintShown(std::string_view path) {
  std::lock_guard guard(lock_);
  auto found = entries_.find(path);
  if (found != entries_.end()) found->second.hintShown = true;
}

std::size_t ReadStateMap::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

void recordFileRead(ReadStateMap* map, std::string_view path, Int128 mtimeNs, std::uint64_t size,
                    std::uint64_t contentHash) {
  if (map != nullptr) map->recordFileRead(path, mtimeNs, size, contentHash);
}

std::optional<FileReadRecord> lookupFileReadRecord(const ReadStateMap* map,
                                                   std::string_view path) {
  if (map == nullptr) return std::nullopt;
  return map->lookupFileReadRecord(path);
}

bool largeFileHintShown(const ReadStateMap* map, std::string_view path) {
  return map != nullptr && map->largeFileHintShown(path);
}

void markLargeFileHintShown(ReadStateMap* map, std::string_view path) {
  if (map != nullptr) map->markLargeFileHintShown(path);
}

// Zero stands for "no hash": the path is too long or the file cannot be opened.
std::uint64_t hashFileContent(std::string_view path) {
  if (path.size() >= kMaxToolPathBytes) return 0;
  const std::string terminated(path);
  support::UniqueFd fd(support::openPosix(terminated.c_str(), support::OpenFlags{}));
  if (!fd.valid()) return 0;
  platform::hash::WyhashState state;
  char piece[kHashPieceBytes];
  for (;;) {
    const ssize_t got = ::read(fd.get(), piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    platform::hash::wyhashUpdate(state, std::string_view(piece, static_cast<std::size_t>(got)));
  }
  return platform::hash::wyhashFinal(state);
}

Int128 wholeSecondMtimeNs(std::int64_t seconds) noexcept {
  // Widening before the multiplication keeps large values from overflowing 64 bits; 5 seconds
  // become 5000000000.
  return static_cast<Int128>(seconds) * 1000000000;
}

std::expected<void, Error> checkFileFreshness(const ReadStateMap* map, std::string_view path,
                                              MissingFile whenMissing) {
  if (map == nullptr) return {};
  auto status = support::statPath(path);
  if (!status) {
    // Only StatFailed is treated as a missing file, for which the caller chooses the outcome;
    // other errors are passed on.
    if (status.error() != Error::StatFailed) return std::unexpected(status.error());
    if (whenMissing == MissingFile::Passes) return {};
    return std::unexpected(Error::FileNotFound);
  }
  const auto record = map->lookupFileReadRecord(path);
  if (!record) return std::unexpected(Error::NotRead);
  if (status->mtimeNs == record->mtimeNs) return {};
  // Reached only when the times differ, so unchanged files are not hashed. A file touched without
  // new content passes. The zero test keeps a record without a hash from matching a failed hash.
  if (record->contentHash != 0 && record->contentHash == hashFileContent(path)) return {};
  return std::unexpected(Error::StaleFile);
}

}  // namespace engine::tools
