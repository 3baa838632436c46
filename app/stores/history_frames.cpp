/*
 * Turns a workbench image into a run of checksummed frames and walks such a run back frame by
 * frame. An encode validates the image, then FrameOut lays each record into the caller's buffer,
 * advancing its length only once a frame is complete. With a cache, tasks whose tokens and limits
 * match are found before validation; taskFrame later copies their records and encodes and stores
 * the others, and stale entries go last. The scan shares the byte helpers and layout constants
 * with the encode and reports through a visitor and a result of counts and maxima.
 */
#include "app/stores/history_frames.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "app/base/app_log.h"
#include "app/stores/history_record_writer.h"
#include "app/stores/history_vocabulary.h"
#include "platform/codec/crc32.h"
#include "platform/crypto/sha256.h"

namespace app {
namespace {

// Shifting byte by byte fixes the stored order whatever the host's byte order, and needs no
// alignment: 0x0102 is stored as 02 01.
void putU16(char* at, std::uint16_t v) noexcept {
  for (int i = 0; i < 2; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void putU32(char* at, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void putU64(char* at, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint32_t getU32(const char* at) noexcept {
  std::uint32_t v = 0;
  // The cast to unsigned char matters where char is signed: a byte 0xFF would otherwise widen to
  // 0xFFFFFFFF and overwrite the higher bytes already gathered in v.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(at[i]);
  return v;
}
std::uint64_t getU64(const char* at) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(at[i]);
  return v;
}

// Takes the payload's CRC ready made, so a cached record need not be summed again. The caller
// guarantees that it belongs to the payload and that 36 bytes are writable at frameStart.
void writeFrameHeaderWithCrc(char* frameStart, std::uint8_t kind, std::uint64_t entityId, std::uint64_t recentOrder,
                             std::uint32_t payloadLength, std::uint32_t payloadCrc) noexcept {
  std::memcpy(frameStart, kHistoryFrameMagic.data(), 4);
  frameStart[4] = 0;
  frameStart[5] = static_cast<char>(kind);
  putU16(frameStart + 6, 0);
  putU64(frameStart + 8, entityId);
  putU64(frameStart + 16, recentOrder);
  putU32(frameStart + 24, payloadLength);
  // Has to come after the fields in bytes 0 to 27 are filled, since it sums them. The payload CRC
  // at offset 32 lies outside this sum, so damage to it shows as a payload mismatch and leaves the
  // header readable.
  putU32(frameStart + 28, platform::codec::crc32(frameStart, 28));
  putU32(frameStart + 32, payloadCrc);
}

// Lays frames one after another into the caller's buffer.
class FrameOut {
 public:
  FrameOut(char* out, std::size_t capacity) noexcept : out_(out), cap_(capacity) {}
  [[nodiscard]] std::size_t room() const noexcept { return cap_ - len_; }
  [[nodiscard]] std::size_t length() const noexcept { return len_; }
  // Drops the frames written from `length` on.
  void rewind(std::size_t length) noexcept { len_ = length; }

  // A frame whose payload a record writer encodes straight after the reserved header bytes.
  template <typename WriteFn>
  [[nodiscard]] std::expected<void, Error> encoded(HistoryFrameKind kind, std::uint64_t id, std::uint64_t order,
                                                   WriteFn&& write) noexcept {
    // Without this check the subtraction for the writer's room below would wrap to a huge size
    // when fewer than 36 bytes are left.
    if (room() < kHistoryFrameHeaderBytes) return std::unexpected(Error::TaskStoreTooLarge);
    char* frame = out_ + len_;
    HistoryJsonWriter writer(frame + kHistoryFrameHeaderBytes, room() - kHistoryFrameHeaderBytes);
    // On failure len_ stays where it was, so the partly written bytes are not part of the output
    // and the next frame would overwrite them.
    if (!write(writer)) return std::unexpected(Error::TaskStoreEncodeFailed);
    auto size = writer.finish();
    if (!size) return std::unexpected(Error::TaskStoreEncodeFailed);
    return finishFrame(kind, id, order, *size);
  }

  // A frame whose payload is copied unchanged.
  [[nodiscard]] std::expected<void, Error> copied(HistoryFrameKind kind, std::uint64_t id, std::uint64_t order,
                                                  const ByteText& payload) noexcept {
    // The limit is tested first, so the sum on the right is formed only for sizes up to 16,777,216
    // and cannot overflow.
    if (payload.size > kHistoryPayloadLimit || room() < kHistoryFrameHeaderBytes + payload.size) {
      return std::unexpected(Error::TaskStoreTooLarge);
    }
    char* frame = out_ + len_;
    // An empty payload may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (payload.size != 0) std::memcpy(frame + kHistoryFrameHeaderBytes, payload.data, payload.size);
    return finishFrame(kind, id, order, static_cast<std::size_t>(payload.size));
  }

  // A frame whose payload, already checked against its CRC, is copied unchanged.
  [[nodiscard]] std::expected<void, Error> copiedKnown(HistoryFrameKind kind, std::uint64_t id, std::uint64_t order,
                                                       std::string_view payload, std::uint32_t payloadCrc) noexcept {
    if (payload.size() > kHistoryPayloadLimit || room() < kHistoryFrameHeaderBytes + payload.size()) {
      return std::unexpected(Error::TaskStoreTooLarge);
    }
    char* frame = out_ + len_;
    if (!payload.empty()) std::memcpy(frame + kHistoryFrameHeaderBytes, payload.data(), payload.size());
    writeFrameHeaderWithCrc(frame, static_cast<std::uint8_t>(kind), id, order,
                            static_cast<std::uint32_t>(payload.size()), payloadCrc);
    len_ += kHistoryFrameHeaderBytes + payload.size();
    return {};
  }
  [[nodiscard]] const char* at(std::size_t offset) const noexcept { return out_ + offset; }

 private:
  // Completes a frame whose payload already lies 36 bytes past the current end. The header can
  // only be written now because it needs the payload's final size and CRC.
  std::expected<void, Error> finishFrame(HistoryFrameKind kind, std::uint64_t id, std::uint64_t order,
                                         std::size_t size) noexcept {
    // Also keeps the narrowing to 32 bits below lossless.
    if (size > kHistoryPayloadLimit) return std::unexpected(Error::TaskStoreTooLarge);
    char* frame = out_ + len_;
    writeHistoryFrameHeader(frame, static_cast<std::uint8_t>(kind), id, order, frame + kHistoryFrameHeaderBytes,
                            static_cast<std::uint32_t>(size));
    len_ += kHistoryFrameHeaderBytes + size;
    return {};
  }

  char* out_;
  std::size_t cap_;
  // Never exceeds cap_: every append checks the room before moving it and rewind is given an
  // earlier length, so room() cannot wrap below zero.
  std::size_t len_ = 0;
};

// The bounds count bytes, not characters: 128 two-byte characters just fit in 256. A null pointer
// is refused before the text is looked at.
bool validReason(const ByteText& reason) noexcept {
  return reason.data != nullptr && reason.size >= 1 && reason.size <= 256 && isValidUtf8(reason.view());
}

// The first match wins if an id occurs twice. The pointer leads into the image, so it holds only
// while the image's list is left unchanged.
const RetainedTaskPayload* findRetained(const WorkbenchImage& image, std::uint64_t taskId) noexcept {
  for (const RetainedTaskPayload& r : image.retainedPayloads) {
    if (r.taskId == taskId) return &r;
  }
  return nullptr;
}

// Runs once for each kind, so that kept workspace frames and kept task frames land in their own
// groups. The first frame that does not fit ends it with that error.
std::expected<void, Error> writeKept(FrameOut& out, const WorkbenchImage& image, bool workspaces) noexcept {
  for (const KeptHistoryFrame& k : image.keptFrames) {
    if ((k.isWorkspace != 0) != workspaces) continue;
    auto ok = out.copied(workspaces ? HistoryFrameKind::workspace : HistoryFrameKind::task, k.entityId, k.recentOrder,
                         k.payload);
    if (!ok) return ok;
  }
  return {};
}

// Callers pass one past the position that failed, so the walk moves forward by at least a byte
// each time and must end.
std::size_t findMagic(std::string_view input, std::size_t from) noexcept {
  if (from >= input.size()) return std::string_view::npos;
  return input.find(kHistoryFrameMagic, from);
}

// The full second encode of every save through the cache (history_frames.h).
#if defined(ORVANE_HISTORY_CACHE_CHECK)
std::atomic<bool> gCacheCheck{true};
#else
std::atomic<bool> gCacheCheck{false};
#endif

constexpr std::size_t kNoEntry = SIZE_MAX;

std::size_t findCached(const HistoryFrameCache& cache, std::uint64_t taskId) noexcept {
  for (std::size_t i = 0; i < cache.entries.size(); ++i)
    if (cache.entries[i].taskId == taskId) return i;
  return kNoEntry;
}

bool sameLimits(const HistoryLimits& a, const HistoryLimits& b) noexcept {
  // Padding bytes have no defined value and could make equal limits compare as different. A field
  // that changes the size stops the build here until the count is updated.
  static_assert(sizeof(HistoryLimits) == 40 * sizeof(std::uint64_t), "limits of plain words, no padding");
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// What the cache holds for one encode: per task of the image, the entry whose tokens the task
// writes exactly under the same limits (kNoEntry: none), found before the invariants run.
struct CacheUse {
  HistoryFrameCache* cache = nullptr;
  const HistoryLimits* limits = nullptr;
  std::vector<std::size_t> hit;
  std::vector<std::uint8_t> checked;
};

// Keeps the record just written at `start` as the task's (in entry `index`, or a new one); a
// cache that cannot take it gives the entry up (id 0 is no task's), so the task is written
// again next time.
void keepRecord(CacheUse& use, std::size_t index, const TaskImage& task, const FrameOut& frames,
                std::size_t start) noexcept {
  HistoryFrameCache& cache = *use.cache;
  const char* frame = frames.at(start);
  // The record must be the last frame written, as its size is taken from the current end: with
  // start 100 and length 186 the payload is 186 - 100 - 36 = 50 bytes.
  const std::string_view payload(frame + kHistoryFrameHeaderBytes, frames.length() - start - kHistoryFrameHeaderBytes);
  try {
    if (index == kNoEntry) {
      cache.entries.emplace_back();
      index = cache.entries.size() - 1;
    }
    // Taken only after the possible emplace_back, which may move the entries and leave an earlier
    // reference dangling.
    HistoryFrameCache::Entry& entry = cache.entries[index];
    // Cleared before anything else changes and set again only once payload, limits and tokens are
    // all stored. If an allocation throws in between, the half-filled entry matches no task and a
    // successful encode erases it; the frame already in the buffer is unaffected.
    entry.taskId = 0;
    entry.used = true;
    // The digest belonged to the previous payload; leaving it marked as present would make
    // isRetainedRecord compare the wrong record.
    entry.hasDigest = false;
    entry.tokens.clear();
    entry.payload.assign(payload);
    // Read back from the header just written, which saves summing the payload a second time.
    entry.payloadCrc = getU32(frame + 32);
    entry.limits = *use.limits;
    if (recordTaskTokens(task, entry.tokens)) {
      entry.taskId = task.id;
      ++cache.written;
      return;
    }
    entry.tokens.clear();
    entry.payload.clear();
  } catch (...) {
  }
}

// The task's record frame: copied from the cache when the task writes exactly the cached
// tokens and the frame fits (the JSON writer fills the room exactly, so a record that does not
// fit is written through it for the same error), else encoded. The entry that holds the record
// afterwards, or kNoEntry.
std::expected<void, Error> taskFrame(FrameOut& frames, const TaskImage& task, std::size_t position, CacheUse* use,
                                     std::size_t* holder) noexcept {
  *holder = kNoEntry;
  std::size_t index = kNoEntry;
  if (use != nullptr) {
    // Hits are indexed by the task's position in the image, so position must be the same one
    // encodeThroughCache used.
    const std::size_t hit = use->hit[position];
    if (hit != kNoEntry) {
      HistoryFrameCache::Entry& entry = use->cache->entries[hit];
      if (frames.room() >= kHistoryFrameHeaderBytes + entry.payload.size()) {
        entry.used = true;
        ++use->cache->reused;
        *holder = hit;
        return frames.copiedKnown(HistoryFrameKind::task, task.id, task.recentOrder, entry.payload, entry.payloadCrc);
      }
    }
    // A task can have an entry without being a hit, because its tokens or limits differ. Its index
    // is passed on so that keepRecord overwrites that entry instead of adding a second one for the
    // same task.
    index = findCached(*use->cache, task.id);
  }
  const std::size_t start = frames.length();
  auto ok = frames.encoded(HistoryFrameKind::task, task.id, task.recentOrder,
                           [&](HistoryJsonWriter& w) { return writeTaskRecordJson(w, task).has_value(); });
  if (!ok) return ok;
  if (use != nullptr) {
    // keepRecord reports no failure, so the entry is looked up again: if the cache gave it up, the
    // holder becomes kNoEntry while the encode still succeeds.
    keepRecord(*use, index, task, frames, start);
    *holder = findCached(*use->cache, task.id);
  }
  return {};
}

// Whether the record at `start` is the one a retained payload was loaded as (its SHA-256 is the
// payload's record digest); the digest of a cached record is kept with it.
bool isRetainedRecord(const FrameOut& frames, std::size_t start, const RetainedTaskPayload& kept,
                      HistoryFrameCache::Entry* entry) noexcept {
  // A kept digest saves hashing the record on later encodes. It always matches the entry's
  // payload, since keepRecord clears the flag whenever it replaces the payload.
  if (entry != nullptr && entry->hasDigest) return std::memcmp(entry->digest, kept.recordDigest, 32) == 0;
  const std::string_view record(frames.at(start) + kHistoryFrameHeaderBytes,
                                frames.length() - start - kHistoryFrameHeaderBytes);
  const platform::crypto::Sha256Digest digest = platform::crypto::sha256(record);
  if (entry != nullptr) {
    std::memcpy(entry->digest, digest.data(), 32);
    entry->hasDigest = true;
  }
  return std::memcmp(digest.data(), kept.recordDigest, 32) == 0;
}

std::expected<EncodedHistory, Error> encodeFrames(const WorkbenchImage& image, char* out, std::size_t capacity,
                                                  CacheUse* use) noexcept {
  // A capacity of 0 and one of 1 to 35 give different errors; both return before the cache's marks
  // are touched.
  if (capacity == 0) return std::unexpected(Error::TaskStoreEncodeFailed);
  if (capacity < kHistoryFrameHeaderBytes) return std::unexpected(Error::TaskStoreTooLarge);
  // Marks left from the previous encode would keep entries of tasks that are gone; after this
  // reset, only entries copied or rewritten now count as used.
  if (use != nullptr)
    for (HistoryFrameCache::Entry& e : use->cache->entries) e.used = false;

  FrameOut frames(out, capacity);
  auto ok = frames.encoded(HistoryFrameKind::header, 0, 0,
                           [&](HistoryJsonWriter& w) { return writeHistoryHeaderJson(w, image).has_value(); });
  if (!ok) return std::unexpected(ok.error());
  for (const HistoryWorkspaceRecord& ws : image.workspaces) {
    ok = frames.encoded(HistoryFrameKind::workspace, ws.id, ws.recentOrder,
                        [&](HistoryJsonWriter& w) { return writeWorkspaceRecordJson(w, ws).has_value(); });
    if (!ok) return std::unexpected(ok.error());
  }
  ok = writeKept(frames, image, true);
  if (!ok) return std::unexpected(ok.error());
  for (std::uint64_t position = 0; position < image.tasks.count; ++position) {
    const TaskImage& task = image.tasks[position];
    const RetainedTaskPayload* kept = findRetained(image, task.id);
    std::size_t holder = kNoEntry;
    // With a record digest the task is encoded first and compared; without one there is nothing to
    // compare, and the retained bytes are taken as they are.
    if (kept != nullptr && kept->hasRecordDigest != 0) {
      // The stored bytes stand for the task only while it still encodes to the record it was
      // loaded as; once it changed, its new record is written.
      const std::size_t start = frames.length();
      // The new record needs room in the buffer even if the retained bytes then replace it, so a
      // record that does not fit ends the encode here.
      ok = taskFrame(frames, task, static_cast<std::size_t>(position), use, &holder);
      if (!ok) return std::unexpected(ok.error());
      // The pointer is formed after taskFrame because keepRecord may have grown the vector and
      // moved its entries.
      HistoryFrameCache::Entry* entry = holder != kNoEntry ? &use->cache->entries[holder] : nullptr;
      if (isRetainedRecord(frames, start, *kept, entry)) {
        // The copy goes over the frame just written: from start 1000, a 500-byte record moved the
        // end to 1536, and this sets it back to 1000. The retained frame carries its own recent
        // order, not the task's. The cache entry stays, so the next encode can reuse it.
        frames.rewind(start);
        ok = frames.copied(HistoryFrameKind::task, task.id, kept->recentOrder, kept->payload);
      }
    } else if (kept != nullptr) {
      ok = frames.copied(HistoryFrameKind::task, task.id, kept->recentOrder, kept->payload);
    } else {
      ok = taskFrame(frames, task, static_cast<std::size_t>(position), use, &holder);
    }
    if (!ok) return std::unexpected(ok.error());
  }
  ok = writeKept(frames, image, false);
  if (!ok) return std::unexpected(ok.error());
  // Checked before any of these records is written; exactly 1,024 are accepted.
  if (image.removedTasks.count > kRemovedTaskLimit) return std::unexpected(Error::TaskStoreTooLarge);
  for (const RemovedTaskRecord& removed : image.removedTasks) {
    if (removed.taskId == 0 || removed.recentOrder == 0 || !validReason(removed.reason)) {
      return std::unexpected(Error::TaskStoreEncodeFailed);
    }
    ok = frames.encoded(HistoryFrameKind::removedTask, removed.taskId, removed.recentOrder,
                        [&](HistoryJsonWriter& w) { return writeRemovedTaskJson(w, removed).has_value(); });
    if (!ok) return std::unexpected(ok.error());
  }
  // The buffer may be larger than a file is allowed to be, so room checks alone do not enforce
  // this. A single payload at its limit of 16,777,216 bytes already exceeds it with its 36-byte
  // header.
  if (frames.length() > kHistoryFileLimit) return std::unexpected(Error::TaskStoreTooLarge);
  if (use != nullptr) {
    // Erasing shifts the indexes held in use.hit, so it must wait until no task is left to write.
    // An encode that fails returns earlier and leaves the entries in place.
    std::erase_if(use->cache->entries, [](const HistoryFrameCache::Entry& e) { return !e.used || e.taskId == 0; });
  }
  return EncodedHistory{out, frames.length()};
}

// The encode without the cache: every invariant, every record written.
std::expected<EncodedHistory, Error> encodeInFull(const WorkbenchImage& image, char* out, std::size_t capacity,
                                                  const HistoryLimits& limits, bool logRejection) noexcept {
  // Runs before a byte is written, so an image that is refused leaves the buffer untouched.
  const InvariantResult check = validateWorkbenchImage(image, limits);
  if (check.rejected != 0) {
    if (logRejection) logInvariantRejection(check);
    return std::unexpected(Error::TaskStoreEncodeFailed);
  }
  return encodeFrames(image, out, capacity, nullptr);
}

// The encode through the cache: the tasks whose tokens are cached under the same limits are
// found first; their own invariants were checked when their records were cached, so only the
// rules between records run for them, and their records are copied.
std::expected<EncodedHistory, Error> encodeThroughCache(const WorkbenchImage& image, char* out, std::size_t capacity,
                                                        const HistoryLimits& limits, HistoryFrameCache& cache) noexcept {
  CacheUse use;
  use.cache = &cache;
  use.limits = &limits;
  try {
    // These allocations can throw inside a noexcept function. The fallback encodes in full, which
    // gives the same bytes and leaves the cache unchanged.
    use.hit.assign(static_cast<std::size_t>(image.tasks.count), kNoEntry);
    use.checked.assign(static_cast<std::size_t>(image.tasks.count), 0);
  } catch (...) {
    return encodeInFull(image, out, capacity, limits, true);
  }
  for (std::uint64_t i = 0; i < image.tasks.count; ++i) {
    const TaskImage& task = image.tasks[i];
    const std::size_t index = findCached(cache, task.id);
    if (index == kNoEntry) continue;
    const HistoryFrameCache::Entry& entry = cache.entries[index];
    // The limits are part of the match because a record accepted under looser limits may break
    // stricter ones; its skipped invariants would then hide that. They are compared first, so the
    // token comparison is spared when they differ.
    if (!sameLimits(entry.limits, limits) || !taskMatchesTokens(task, entry.tokens)) continue;
    // Stored as an index, since keepRecord may append entries while the frames are written.
    // Appending moves the entries in memory but keeps their positions.
    use.hit[static_cast<std::size_t>(i)] = index;
    use.checked[static_cast<std::size_t>(i)] = 1;
  }
  const InvariantResult check = validateWorkbenchImage(image, limits, use.checked.data());
  if (check.rejected != 0) {
    logInvariantRejection(check);
    return std::unexpected(Error::TaskStoreEncodeFailed);
  }
  return encodeFrames(image, out, capacity, &use);
}

// The check of an encode through the cache: the image encoded again without it must give the
// same outcome and the same bytes.
void checkCachedEncode(const WorkbenchImage& image, std::size_t capacity, const HistoryLimits& limits,
                       const std::expected<EncodedHistory, Error>& cached) noexcept {
  // malloc(0) may return null, which would look like exhausted memory; asking for one byte keeps
  // the two apart.
  char* scratch = static_cast<char*>(std::malloc(capacity == 0 ? 1 : capacity));
  // Without scratch memory the comparison is skipped and the encode's result stands.
  if (scratch == nullptr) return;
  // Uses the same capacity, so that running out of room gives the same error in both encodes.
  // Logging is off because the encode through the cache has already logged a rejection.
  const auto full = encodeInFull(image, scratch, capacity, limits, false);
  // The lengths are compared before the bytes, so memcmp never reads past the shorter output. Two
  // failures agree only if their error codes are equal.
  const bool same = full.has_value() == cached.has_value() &&
                    (full ? full->length == cached->length && std::memcmp(full->bytes, cached->bytes, full->length) == 0
                          : full.error() == cached.error());
  // full->bytes points into scratch, so the comparison has to be finished by now.
  std::free(scratch);
  if (same) return;
  appLog(LogLevel::Error, "Workbench history: an encode through the frame cache differs from the full encode");
  std::abort();
}

}  // namespace

// For a non-empty payload the bytes must already be final, since their CRC is taken here. With
// length 0 the pointer is not read and the CRC is 0, the one value the scan accepts for an empty
// payload.
void writeHistoryFrameHeader(char* frameStart, std::uint8_t kind, std::uint64_t entityId, std::uint64_t recentOrder,
                             const char* payload, std::uint32_t payloadLength) noexcept {
  writeFrameHeaderWithCrc(frameStart, kind, entityId, recentOrder, payloadLength,
                          payloadLength == 0 ? 0 : platform::codec::crc32(payload, payloadLength));
}

// The single writes are not checked one by one; failed() is asked once at the end. encodeFrames
// looks only at success, so NoSpaceLeft reaches its caller as TaskStoreEncodeFailed.
std::expected<void, Error> writeHistoryHeaderJson(HistoryJsonWriter& w, const WorkbenchImage& image) noexcept {
  w.beginObject();
  w.key("default_permission_profile");
  w.text(image.defaultPermissionProfile);
  w.key("default_approval_mode");
  w.text(image.defaultApprovalMode);
  w.key("next_workspace_id");
  w.u64(image.nextWorkspaceId);
  w.key("next_workspace_recent_order");
  w.u64(image.nextWorkspaceRecentOrder);
  w.key("next_task_id");
  w.u64(image.nextTaskId);
  w.key("next_task_recent_order");
  w.u64(image.nextTaskRecentOrder);
  w.endObject();
  if (w.failed()) return std::unexpected(Error::NoSpaceLeft);
  return {};
}

std::expected<void, Error> writeWorkspaceRecordJson(HistoryJsonWriter& w, const HistoryWorkspaceRecord& ws) noexcept {
  w.beginObject();
  w.key("id");
  w.u64(ws.id);
  w.key("epoch");
  w.u64(ws.epoch);
  w.key("kind");
  w.text(ws.kind);
  w.key("canonical_root");
  w.text(ws.canonicalRoot);
  w.key("display_name");
  w.text(ws.displayName);
  w.key("visible");
  // Any nonzero value becomes true, so the number itself is not kept.
  w.boolean(ws.visible != 0);
  w.key("recent_order");
  // The id and recent order also stand in the frame header; encodeFrames fills both places from
  // the same record, so they agree.
  w.u64(ws.recentOrder);
  w.endObject();
  if (w.failed()) return std::unexpected(Error::NoSpaceLeft);
  return {};
}

std::expected<void, Error> writeRemovedTaskJson(HistoryJsonWriter& w, const RemovedTaskRecord& removed) noexcept {
  w.beginObject();
  w.key("task_id");
  w.u64(removed.taskId);
  w.key("recent_order");
  w.u64(removed.recentOrder);
  w.key("reason");
  w.text(removed.reason);
  w.endObject();
  if (w.failed()) return std::unexpected(Error::NoSpaceLeft);
  return {};
}

// Relaxed order is enough because the flag stands alone: no other data is published through it.
void setHistoryFrameCacheCheck(bool on) noexcept { gCacheCheck.store(on, std::memory_order_relaxed); }
bool historyFrameCacheCheck() noexcept { return gCacheCheck.load(std::memory_order_relaxed); }

std::expected<EncodedHistory, Error> encodeWorkbenchHistory(const WorkbenchImage& image, char* out,
                                                            std::size_t capacity, const HistoryLimits& limits,
                                                            HistoryFrameCache* cache) noexcept {
  if (cache == nullptr) return encodeInFull(image, out, capacity, limits, true);
  auto encoded = encodeThroughCache(image, out, capacity, limits, *cache);
  // Runs after the cached encode, whose bytes in out are the ones compared, and does not alter
  // them or the cache.
  if (historyFrameCacheCheck()) checkCachedEncode(image, capacity, limits, encoded);
  return encoded;
}

std::expected<HistoryScanResult, Error> scanHistoryFrames(std::string_view input, HistoryFrameVisitor& visitor) noexcept {
  if (input.empty()) return std::unexpected(Error::TaskStoreEmpty);
  if (input.size() > kHistoryFileLimit) return std::unexpected(Error::TaskStoreTooLarge);

  HistoryScanResult result;
  // Becomes true once the walk has got past a frame or a found magic. Input without any magic,
  // such as "abc", gives TaskStoreCorrupt, while a lone frame with a bad header gives a result
  // marked damaged.
  bool consumed = false;
  std::size_t p = 0;
  const std::size_t n = input.size();
  while (p < n) {
    // One stretch is counted for each jump, not each byte: ten stray bytes before a frame add 1
    // and move p straight to 10.
    if (n - p < 4 || input.compare(p, 4, kHistoryFrameMagic) != 0) {
      result.damaged = true;
      ++result.unreadableStretches;
      const std::size_t next = findMagic(input, p + 1);
      if (next == std::string_view::npos) {
        if (!consumed) return std::unexpected(Error::TaskStoreCorrupt);
        return result;
      }
      p = next;
      continue;
    }
    // No search is needed here: fewer than 36 bytes remain, so no whole header can follow.
    if (n - p < kHistoryFrameHeaderBytes) {
      result.damaged = true;
      ++result.unreadableStretches;
      return result;
    }
    const char* h = input.data() + p;
    // Checked before any field is used. The length cannot be relied on if this fails, so the walk
    // searches for the next magic instead of skipping ahead. A magic that merely occurs inside a
    // payload must pass this same check to be taken as a frame.
    if (platform::codec::crc32(h, 28) != getU32(h + 28)) {
      result.damaged = true;
      ++result.unreadableStretches;
      const std::size_t next = findMagic(input, p + 1);
      if (next == std::string_view::npos) return result;
      consumed = true;
      p = next;
      continue;
    }
    // The header is trusted from here: its ids count even if the frame is dropped later, so
    // they are never handed out again.
    const std::uint8_t kind = static_cast<std::uint8_t>(h[5]);
    const std::uint64_t id = getU64(h + 8);
    const std::uint64_t order = getU64(h + 16);
    const std::uint32_t length = getU32(h + 24);
    if (kind == static_cast<std::uint8_t>(HistoryFrameKind::workspace)) {
      if (id > result.maxWorkspaceId) result.maxWorkspaceId = id;
      if (order > result.maxWorkspaceRecentOrder) result.maxWorkspaceRecentOrder = order;
    } else if (kind == static_cast<std::uint8_t>(HistoryFrameKind::task)) {
      if (id > result.maxTaskId) result.maxTaskId = id;
      if (order > result.maxTaskRecentOrder) result.maxTaskRecentOrder = order;
    }
    // Added in 64 bits because the length can be as large as 4,294,967,295; in 32 bits, 36 plus
    // that would wrap to 35 and appear to lie inside the input.
    const std::uint64_t end = static_cast<std::uint64_t>(p) + kHistoryFrameHeaderBytes + length;
    if (h[4] != 0 || length > kHistoryPayloadLimit || end > n) {
      result.damaged = true;
      ++result.unreadableStretches;
      // A frame the file ends inside: what is left of its payload still says what it was.
      if (h[4] == 0 && end > n) visitor.onDamagedPayloadBytes(kind, id, input.substr(p + kHistoryFrameHeaderBytes));
      // Only a frame with a nonzero reserved byte gets here with its end inside the input: the
      // input is at most 16 MiB, so a length over the limit always ends past it. The header's CRC
      // held, so its length can be used to step over it.
      if (end <= n) {
        consumed = true;
        p = static_cast<std::size_t>(end);
        continue;
      }
      const std::size_t next = findMagic(input, p + 1);
      if (next == std::string_view::npos) return result;
      consumed = true;
      p = next;
      continue;
    }
    const std::string_view payload = input.substr(p + kHistoryFrameHeaderBytes, length);
    const std::uint32_t stored = getU32(h + 32);
    const bool intact = length == 0 ? stored == 0 : platform::codec::crc32(payload) == stored;
    consumed = true;
    // Moved on before the checks below, so that each of their branches continues at the next
    // frame.
    p = static_cast<std::size_t>(end);
    if (!intact) {
      result.damaged = true;
      visitor.onDamagedPayloadBytes(kind, id, payload);
      // An error from the visitor ends the scan and the counts gathered so far are lost; damage
      // alone does not end it.
      auto ok = visitor.onDamagedPayload(kind, id, order);
      if (!ok) return std::unexpected(ok.error());
      continue;
    }
    // Keeps unknown numbers out of the enum cast below. It comes after the payload check, so a
    // damaged frame of unknown kind is reported through the visitor with its raw number.
    if (kind < 1 || kind > 4) {
      result.damaged = true;
      ++result.unreadableStretches;
      continue;
    }
    auto ok = visitor.onFrame(static_cast<HistoryFrameKind>(kind), id, order, payload);
    if (!ok) return std::unexpected(ok.error());
  }
  if (!consumed) return std::unexpected(Error::TaskStoreCorrupt);
  return result;
}

}  // namespace app
