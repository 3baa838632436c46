// The tool observation journal of a Session: "tool-observations.jsonl" in the Session's journal
// directory, one JSON record per line, guarded by "tool-observations.lock".
//
// Guarantees:
// - One open journal per directory across processes: the lock file is created exclusively
//   (0600) and held with flock; a second opener gets JournalBusy while the holder lives. A
//   lock left by a dead holder is taken over in place.
// - Every line is whole, fsynced before the append returns, and carries a dense sequence; the
//   journal lock serialises appends from any thread.
// - The writer never writes a line its own reader would refuse: each line is checked against
//   a read state continued from the open's read-back; a refused line gives InvalidRecord and
//   nothing is written. A write that fails midway is cut back to the last whole line.
// - A journal left by an unclean end (unfinished Run, torn last line, no room under the 64 MiB
//   cap) or damaged (a line its reader refuses, a file that is not one plain file) is kept untouched as "tool-observations.<n>.jsonl", n one past the highest kept so far,
//   and a new journal is started. Kept journals are never removed.
//
// Calling order for one Run: open -> appends (under lockJournal) -> close -> deinit (or let
// the journal go out of scope).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/journal/journal_readback.h"
#include "engine/journal/run_events.h"
#include "engine/support/errors.h"
#include "engine/support/int128.h"

namespace engine::journal {

inline constexpr std::string_view kJournalFileName = "tool-observations.jsonl";
inline constexpr std::string_view kJournalLockFileName = "tool-observations.lock";
inline constexpr std::string_view kJournalSchemaV2 = "quarniks-tool-observation-journal-v2";
inline constexpr std::string_view kJournalSchemaV1 = "quarniks-tool-observation-journal-v1";
inline constexpr std::uint64_t kJournalSizeCap = 67108864;
// Paths are built in a buffer of this size that also holds the terminating NUL.
inline constexpr std::size_t kJournalPathBuffer = 98303;
inline constexpr std::size_t kPendingIntentLimit = 8192;

enum class JournalRecordKind : std::uint8_t {
  RunStarted = 0,
  ToolObservation = 1,
  ProviderAttempt = 2,
  RunFinished = 3,
};

// "run_started", "tool_observation", "provider_attempt", "run_finished".
[[nodiscard]] std::string_view journalRecordKindName(JournalRecordKind kind) noexcept;

// What an append takes: the kind and its body as compact JSON (written by the body writers of
// run_events.h or by the tool observation record writer).
struct JournalEvent {
  JournalRecordKind kind = JournalRecordKind::ToolObservation;
  std::string body;
};

struct JournalOpenOptions {
  // The replay checks and effect ledger of tool observations; nullptr adds none.
  JournalRulesFactory makeRules = nullptr;
  // Replaces write(2) for the journal file; a seam for tests of failed and torn writes.
  long (*writeForTesting)(int fd, const void* data, std::size_t size) = nullptr;
};

class ToolObservationJournal {
 public:
  ToolObservationJournal() = default;
  ToolObservationJournal(const ToolObservationJournal&) = delete;
  ToolObservationJournal& operator=(const ToolObservationJournal&) = delete;
  ~ToolObservationJournal();

  // The lock every append holds (the Run callbacks take it; the close takes it itself).
  [[nodiscard]] std::unique_lock<std::mutex> lockJournal() { return std::unique_lock(mutex_); }

  [[nodiscard]] const std::string& runId() const noexcept { return runId_; }
  [[nodiscard]] const std::string& sessionId() const noexcept { return sessionId_; }
  [[nodiscard]] const std::string& lockPath() const noexcept { return lockPath_; }
  [[nodiscard]] const std::string& journalPath() const noexcept { return journalPath_; }
  [[nodiscard]] std::uint64_t nextSequence() const noexcept { return nextSequence_; }
  [[nodiscard]] std::uint64_t byteSize() const noexcept { return byteSize_; }
  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] bool finished() const noexcept { return finished_; }
  [[nodiscard]] bool closed() const noexcept { return closed_; }
  [[nodiscard]] bool lockReleased() const noexcept { return lockReleased_; }
  // Marks the journal failed: it takes no more records (the Run callbacks use it).
  void markFailed() noexcept { failed_ = true; }

 // The state below belongs to the journal's operations (open, append, close, deinit); callers
 // use the accessors above.
  std::mutex mutex_;
  Int128 monotonicStart_ = 0;
  std::string lockPath_;
  std::string journalPath_;
  std::uint64_t nextSequence_ = 0;
  std::uint64_t byteSize_ = 0;
  JournalReadState state_;
  int journalFd_ = -1;
  int lockFd_ = -1;
  std::string sessionId_;
  std::string runId_;
  bool finished_ = false;
  bool failed_ = false;
  bool closed_ = false;
  bool lockReleased_ = false;
  long (*write_)(int, const void*, std::size_t) = nullptr;
};

// Creates or takes the lock, reads the file back (keeping an uncleanly ended journal aside),
// and writes the Run's run_started. Errors: NoSpaceLeft, JournalBusy, CloseOnExecFailed,
// SyncFailed, OpenFailed, SeekFailed, PromptRecordTooLarge, the read-back's errors, and the
// append's.
[[nodiscard]] std::expected<std::unique_ptr<ToolObservationJournal>, Error> openToolObservationJournal(
    std::string_view directory, std::string_view sessionId, const PromptManifest* manifest,
    const JournalOpenOptions& options = {});

// Appends one whole journal line, line feed included: the envelope (schema, sequence, elapsed
// nanoseconds, session and run ids) around the event's body.
void appendJournalLine(std::string& out, std::uint64_t sequence, std::uint64_t elapsedNs, std::string_view sessionId,
                       std::string_view runId, const JournalEvent& event);

// Writes one line. The caller holds lockJournal(). Errors: JournalFailed, InvalidRecord
// (nothing written, journal still usable), OutOfMemory, ArtifactTooLarge, WriteFailed and
// SyncFailed (the journal is failed from then on).
[[nodiscard]] std::expected<void, Error> appendJournalRecord(ToolObservationJournal& journal,
                                                             const JournalEvent& event);

// Writes run_finished with the stop reason and gives up the lock file. Errors: JournalFailed,
// RunAlreadyFinished, the append's, and the lock release's.
[[nodiscard]] std::expected<void, Error> closeToolObservationJournal(ToolObservationJournal& journal,
                                                                     std::string_view stopReason);

// Deletes the lock file (while the flock is still held).
[[nodiscard]] std::expected<void, Error> releaseJournalLock(ToolObservationJournal& journal);

// Closes both descriptors. A journal that was never closed leaves its lock file for the next
// opener to take over.
[[nodiscard]] std::expected<void, Error> deinitToolObservationJournal(ToolObservationJournal& journal);

}  // namespace engine::journal
