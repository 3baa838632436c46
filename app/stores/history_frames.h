// The frame container of "workbench-history.store": the file is a plain run of frames, each a
// 36-byte little-endian header and one JSON object as its payload, with no file header, padding
// or trailer. Every frame carries a CRC-32 of its header and of its payload, so a reader can find
// the next frame by its magic "QZTF" and read past damage.
//
//   offset 0 magic "QZTF" | 4 reserved 0 (a frame with another value is skipped) | 5 kind
//   6 u16 reserved | 8 u64 entity id | 16 u64 recent order | 24 u32 payload length
//   28 u32 CRC of bytes 0..27 | 32 u32 CRC of the payload (0 for an empty one) | 36 payload
//
// encodeWorkbenchHistory writes a whole image into one caller buffer, never growing it: each
// payload goes straight after the 36 bytes reserved for its header, which is filled afterwards.
// Groups come in a fixed order (header, workspaces, kept workspace frames, tasks, kept task
// frames, removed tasks); within a group the order of the image. Retained task payloads and
// kept frames are copied as bytes, never decoded.
//
// scanHistoryFrames is the first phase of every read: it walks the frames, applies the fault
// rules, and hands each intact payload to the visitor; what the payloads mean is the loader's
// (history_load.h). Both run on the UI thread and keep no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/stores/history_invariants.h"
#include "app/stores/history_json_writer.h"
#include "app/stores/history_records.h"

namespace app {

inline constexpr std::size_t kHistoryFrameHeaderBytes = 36;
inline constexpr std::size_t kHistoryPayloadLimit = 16'777'216;
inline constexpr std::size_t kHistoryFileLimit = 16'777'216;
inline constexpr std::size_t kRemovedTaskLimit = 1'024;
inline constexpr std::string_view kHistoryFrameMagic = "QZTF";

enum class HistoryFrameKind : std::uint8_t { header = 1, workspace = 2, task = 3, removedTask = 4 };

// Fills the 36 header bytes at frameStart for the payload given (which lies, or will be copied,
// at frameStart + 36).
void writeHistoryFrameHeader(char* frameStart, std::uint8_t kind, std::uint64_t entityId, std::uint64_t recentOrder,
                             const char* payload, std::uint32_t payloadLength) noexcept;

// Each task's record as the last encode that was given the cache wrote it, with the record's
// tokens (history_record_writer.h) and the limits it was checked under. An encode copies a
// task's cached record, and skips that record's own invariants, only when the task writes
// exactly the same tokens under the same limits, which it cannot for any other content, so a change on any road
// (a Run appended, an event projected, a rename, a model change, a fold, a rewind, a masking)
// makes the task's record be written again; there is no change marker to keep in step. The
// encodes that use it run on one thread at a time (the UI thread); the cache belongs to the
// history store (history_file_store.h). Records of tasks the image no longer holds are dropped
// at the end of each encode that succeeded.
struct HistoryFrameCache {
  struct Entry {
    std::uint64_t taskId = 0;
    std::string tokens;
    std::string payload;
    std::uint32_t payloadCrc = 0;
    // The limits its record's invariants were checked under.
    HistoryLimits limits;
    // The SHA-256 of the payload, once a retained record's digest was compared with it.
    std::uint8_t digest[32] = {};
    bool hasDigest = false;
    bool used = false;
  };
  std::vector<Entry> entries;
  std::uint64_t reused = 0;   // task records copied from the cache
  std::uint64_t written = 0;  // task records encoded (and cached)
};

// Whether an encode given the cache also encodes the image without it and stops the program
// when the two differ in any byte or in their outcome. On in the ci configuration, which every
// test runs in, off in release; the benches turn it off to measure the cache itself.
void setHistoryFrameCacheCheck(bool on) noexcept;
[[nodiscard]] bool historyFrameCacheCheck() noexcept;

struct EncodedHistory {
  const char* bytes = nullptr;  // the start of the output buffer
  std::size_t length = 0;
};

// The image's frames, its retained task payloads (taken instead of encoding the task again) and
// kept frames, into out. TaskStoreEncodeFailed when the invariants refuse the image (logged),
// the capacity is 0, a JSON writer fails (room included) or a removed-task record is malformed;
// TaskStoreTooLarge when a header does not fit, a payload or the whole exceeds 16 MiB, or more
// than 1,024 removed-task records are given.
// With a cache, unchanged tasks' records are copied from it and the others are cached as they
// are written; the bytes are the same as without it.
[[nodiscard]] std::expected<EncodedHistory, Error> encodeWorkbenchHistory(const WorkbenchImage& image, char* out,
                                                                          std::size_t capacity,
                                                                          const HistoryLimits& limits,
                                                                          HistoryFrameCache* cache = nullptr) noexcept;

// The header, workspace and removed-task records, every key in its fixed order.
[[nodiscard]] std::expected<void, Error> writeHistoryHeaderJson(HistoryJsonWriter& writer,
                                                                const WorkbenchImage& image) noexcept;
[[nodiscard]] std::expected<void, Error> writeWorkspaceRecordJson(HistoryJsonWriter& writer,
                                                                  const HistoryWorkspaceRecord& workspace) noexcept;
[[nodiscard]] std::expected<void, Error> writeRemovedTaskJson(HistoryJsonWriter& writer,
                                                              const RemovedTaskRecord& removed) noexcept;

// What the scan hands over. Payloads point into the input.
class HistoryFrameVisitor {
 public:
  virtual ~HistoryFrameVisitor() = default;
  // An intact frame of any kind 1 to 4. Errors end the scan (OutOfMemory, say).
  [[nodiscard]] virtual std::expected<void, Error> onFrame(HistoryFrameKind kind, std::uint64_t entityId,
                                                           std::uint64_t recentOrder, std::string_view payload) noexcept = 0;
  // A frame whose header is sound but whose payload checksum is not.
  [[nodiscard]] virtual std::expected<void, Error> onDamagedPayload(std::uint8_t kind, std::uint64_t entityId,
                                                                    std::uint64_t recentOrder) noexcept = 0;
  // The same frame's payload bytes, handed over just before onDamagedPayload, for a reader that
  // wants to say what the frame held.
  virtual void onDamagedPayloadBytes(std::uint8_t kind, std::uint64_t entityId, std::string_view payload) noexcept {
    (void)kind;
    (void)entityId;
    (void)payload;
  }
};

struct HistoryScanResult {
  bool damaged = false;
  // Stretches the scan could not walk as frames: a cut or garbled frame, a bad frame header, a
  // kind this version does not know (frames whose payload checksum fails are not counted).
  std::uint64_t unreadableStretches = 0;
  std::uint64_t maxWorkspaceId = 0;
  std::uint64_t maxWorkspaceRecentOrder = 0;
  std::uint64_t maxTaskId = 0;
  std::uint64_t maxTaskRecentOrder = 0;
};

// The frame walk: TaskStoreEmpty for no bytes, TaskStoreTooLarge over 16 MiB (before any frame
// is looked at), TaskStoreCorrupt when no frame at all can be found. The maxima of workspace
// and task frame headers count every trusted header, also of frames dropped later.
[[nodiscard]] std::expected<HistoryScanResult, Error> scanHistoryFrames(std::string_view input,
                                                                        HistoryFrameVisitor& visitor) noexcept;

}  // namespace app
