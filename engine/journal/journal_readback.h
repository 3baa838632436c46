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
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/support/errors.h"
#include "platform/json/value.h"

namespace engine::journal {

enum class JournalRecordKind : std::uint8_t;

// One line that passed the envelope decoding. body is the value under the kind's name; text
// is the line without its "\n". Valid only during the call it is handed to.
struct JournalLine {
  std::string_view text;
  bool schemaV1 = false;
  std::uint64_t sequence = 0;
  std::uint64_t monotonicElapsedNs = 0;
  std::string_view sessionId;
  std::string_view runId;
  JournalRecordKind kind{};
  const platform::json::Value* body = nullptr;
};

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

struct Key32Hash {
  std::size_t operator()(const std::array<std::uint8_t, 32>& key) const noexcept;
};

struct JournalReadState {
  std::string sessionId;
  std::uint64_t expectedSequence = 0;
  bool runOpen = false;
  std::string runId;
  std::uint64_t baseline = 0;
  std::unordered_set<std::array<std::uint8_t, 32>, Key32Hash> startedAttempts;
  std::unordered_set<std::array<std::uint8_t, 32>, Key32Hash> pendingAttempts;
  std::unique_ptr<JournalLineRules> rules;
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
