// Strict read-back of a tool observation journal, and the per-line check that the writer shares
// with it so that the journal never writes a line its own reader would refuse.
//
// JournalReadState carries what one pass has learnt: the expected sequence, the open Run (its
// id and monotonic baseline) and the Run's provider attempts. The checks of tool observations
// (their replay) and of the run effect ledger plug in as JournalLineRules: checkJournalLine
// runs the run-level checks first, then the rules, and changes the state only when the whole
// line passes, so a refused line leaves the state as it was.
//
// readToolObservationJournal reads a whole file (at most 64 MiB, one regular file with one
// link, ending in "\n") and never changes it. Not thread-safe: a state belongs to one reader or
// to one open journal, whose lock guards it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/journal/key_table.h"
#include "engine/support/errors.h"
#include "platform/json/document.h"
#include "platform/json/value.h"

namespace engine::journal {

enum class JournalRecordKind : std::uint8_t;
struct ProviderAttemptView;
struct ToolObservationRecord;

// One line that passed the envelope decoding. The body is the value under the kind's name,
// either as a value tree (body) or as a node of the reader's document (bodyNode); text is the
// line without its "\n". Valid only during the call it is handed to.
struct JournalLine {
  std::string_view text;
  bool schemaV1 = false;
  std::uint64_t sequence = 0;
  std::uint64_t monotonicElapsedNs = 0;
  std::string_view sessionId;
  std::string_view runId;
  JournalRecordKind kind{};
  const platform::json::Value* body = nullptr;
  std::optional<platform::json::Node> bodyNode;
  // A provider attempt's body as the reader already decoded it (the rules need not read the
  // body again); nullptr when not given.
  const ProviderAttemptView* attempt = nullptr;
  // The SHA-256 of a dispatch_started or dispatch_finished line's id when the caller already
  // worked it out (the ledger does), so that the replay does not hash the id again; nullptr
  // when not given.
  const std::array<std::uint8_t, 32>* dispatchKey = nullptr;
  // A tool observation's body as the reader already decoded it (a dispatch line read without a
  // document); nullptr when not given.
  const ToolObservationRecord* observation = nullptr;
};

// Calls f with the line's body in whichever form it came; InvalidRecord when it has none.
template <class F>
auto visitJournalBody(const JournalLine& line, F&& f) -> decltype(f(*line.body)) {
  if (line.bodyNode) return f(*line.bodyNode);
  if (line.body != nullptr) return f(*line.body);
  return std::unexpected(Error::InvalidRecord);
}

// The checks that the tool observation replay and the run effect ledger add to each line. A
// line reaches checkAndApply only after it passed the run-level checks; a refusal must leave
// the rules' state unchanged. At a run_finished the rules also check that their per-Run state is
// closed, and clear it when the line is accepted.
class JournalLineRules {
 public:
  virtual ~JournalLineRules() = default;
  [[nodiscard]] virtual std::expected<void, Error> checkAndApply(const JournalLine& line) = 0;
  // True when no Run is open in the rules' ledger.
  [[nodiscard]] virtual bool idle() const noexcept = 0;
};

// Makes a fresh set of rules for one read-back or one open journal; nullptr rules add nothing.
using JournalRulesFactory = std::unique_ptr<JournalLineRules> (*)();

// The provider attempts of the open Run, by the 32 bytes of their ids: each started one, and
// whether its finished phase is still to come. One open-addressed table (a Run records up to
// hundreds of thousands), emptied when the Run finishes.
class AttemptTable {
 public:
  enum class Seen : std::uint8_t { Never, Pending, Finished };
  [[nodiscard]] Seen find(const std::array<std::uint8_t, 32>& key) const noexcept {
    const auto* entry = table_.find(key);
    return entry != nullptr ? entry->second : Seen::Never;
  }
  // Adds a started attempt (never seen before) as pending.
  void addPending(const std::array<std::uint8_t, 32>& key) {
    table_.emplace(key, Seen::Pending);
    ++pending_;
  }
  // Marks a pending attempt finished.
  void finish(const std::array<std::uint8_t, 32>& key) noexcept {
    auto* entry = table_.find(key);
    if (entry == nullptr || entry->second != Seen::Pending) return;
    entry->second = Seen::Finished;
    --pending_;
  }
  [[nodiscard]] std::size_t pending() const noexcept { return pending_; }
  void clear() {
    table_.clear();
    pending_ = 0;
  }

 private:
  KeyTable<Seen> table_;
  std::size_t pending_ = 0;
};

struct JournalReadState {
  std::string sessionId;
  std::uint64_t expectedSequence = 0;
  bool runOpen = false;
  std::string runId;
  std::uint64_t baseline = 0;
  AttemptTable attempts;
  std::unique_ptr<JournalLineRules> rules;
  // Each line is parsed into this one document, reusing its buffers from line to line.
  platform::json::Document document;
};

// Checks one line (without "\n") and applies it to the state. InvalidRecord for any fault of
// the line, or the error of the rules.
[[nodiscard]] std::expected<void, Error> checkJournalLine(JournalReadState& state, std::string_view line);

struct JournalReadback {
  std::uint64_t records = 0;
  std::uint64_t byteSize = 0;
  // True when the last Run in the file has its run_finished (or there is none).
  bool noRunOpen = true;
};

struct ReadbackOptions {
  JournalRulesFactory makeRules = nullptr;
};

// Reads the whole journal behind fd from its start. Errors: StatFailed, NotRegularFile,
// ArtifactTooLarge, SeekFailed, OutOfMemory, ReadFailed, PartialRecord, InvalidRecord, and the
// errors of the rules. When `state` is given it is left as the pass ended, so that a writer
// can continue it.
[[nodiscard]] std::expected<JournalReadback, Error> readToolObservationJournal(
    int fd, std::string_view sessionId, const ReadbackOptions& options = {},
    JournalReadState* state = nullptr);

}  // namespace engine::journal
