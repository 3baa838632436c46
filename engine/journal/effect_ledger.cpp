/*
 * Turns journal lines into ledger inputs and applies them to a RunEffectLedger, so that a run
 * starts once, each effect result matches a pending intent, and a run finishes only with nothing
 * pending. A line goes through ledgerInputsOf, which yields zero, one or two inputs; checkInput
 * then tests an input against the ledger without changing it, and applyChecked makes the change.
 * The check functions stop before that last step, while the apply functions go on to it.
 * LedgerRules keeps one ledger across lines and offers the same path through the JournalLineRules
 * interface.
 */
#include "engine/journal/effect_ledger.h"

#include <new>

#include "engine/journal/journal_file.h"
#include "engine/journal/json_access.h"
#include "engine/journal/observation_codec.h"
#include "engine/journal/run_events.h"

namespace engine::journal {

namespace {

// Decides from the current ledger state alone and changes nothing, so a refusal leaves the ledger
// as it was. The order of the tests fixes which error is reported when several apply: an intent
// with no active run gives NoActiveRun even if its key is also pending.
std::expected<void, Error> checkInput(const RunEffectLedger& ledger, const LedgerInput& input) {
  switch (input.tag) {
    case LedgerInputTag::RunStarted:
      if (ledger.active) return std::unexpected(Error::RunAlreadyActive);
      return {};
    case LedgerInputTag::ProviderAttemptIntent:
    case LedgerInputTag::DispatchIntent:
      if (!ledger.active) return std::unexpected(Error::NoActiveRun);
      if (ledger.closing) return std::unexpected(Error::RunHasPendingEffects);
      // Both kinds share one map, so a key pending as a provider attempt also blocks a dispatch
      // intent with that key. This also ensures that the later emplace inserts, which keeps
      // pendingCount in step with the map.
      if (ledger.pending.contains(input.key)) return std::unexpected(Error::DuplicateIntent);
      // The limit is inclusive: with pendingLimit 2, a second intent is accepted at count 1 and a
      // third is refused at count 2.
      if (ledger.pendingCount >= ledger.pendingLimit) return std::unexpected(Error::TooManyPendingEffects);
      return {};
    case LedgerInputTag::ProviderAttemptResult:
    case LedgerInputTag::DispatchResult: {
      if (!ledger.active) return std::unexpected(Error::NoActiveRun);
      // Closing is accepted only at a pending count of zero and blocks new intents, so no result
      // can have a match here.
      if (ledger.closing) return std::unexpected(Error::ResultWithoutIntent);
      const auto kind = input.tag == LedgerInputTag::DispatchResult ? PendingIntent::Dispatch
                                                                    : PendingIntent::ProviderAttempt;
      auto it = ledger.pending.find(input.key);
      // The kind must match as well as the key; a dispatch result cannot settle a provider
      // attempt, and the entry stays pending.
      if (it == ledger.pending.end() || it->second != kind) return std::unexpected(Error::ResultWithoutIntent);
      return {};
    }
    case LedgerInputTag::RunClosing:
      if (!ledger.active) return std::unexpected(Error::NoActiveRun);
      if (ledger.closing) return std::unexpected(Error::RunNotClosing);
      if (ledger.pendingCount != 0) return std::unexpected(Error::RunHasPendingEffects);
      return {};
    case LedgerInputTag::RunClosed:
      if (!ledger.active) return std::unexpected(Error::NoActiveRun);
      if (!ledger.closing) return std::unexpected(Error::RunNotClosing);
      return {};
  }
  // Reached only by a tag value outside the cases above, since each case returns.
  return std::unexpected(Error::InvalidRecord);
}

// Applies an input that checkInput accepted.
std::expected<void, Error> applyChecked(RunEffectLedger& ledger, const LedgerInput& input) {
  switch (input.tag) {
    case LedgerInputTag::RunStarted:
      // The pending map needs no clearing here: a run becomes inactive only through RunClosed,
      // which needs an earlier RunClosing, accepted only when nothing was pending.
      ledger.runKey = input.key;
      ledger.closing = false;
      ledger.active = true;
      break;
    case LedgerInputTag::ProviderAttemptIntent:
    case LedgerInputTag::DispatchIntent:
      try {
        ledger.pending.emplace(input.key, input.tag == LedgerInputTag::DispatchIntent
                                              ? PendingIntent::Dispatch
                                              : PendingIntent::ProviderAttempt);
      } catch (const std::bad_alloc&) {
        return std::unexpected(Error::OutOfMemory);
      }
      // Counted only after the insertion succeeded, so running out of memory leaves both the map
      // and the count unchanged.
      ++ledger.pendingCount;
      break;
    case LedgerInputTag::ProviderAttemptResult:
    case LedgerInputTag::DispatchResult:
      // The erase removes exactly one entry because checkInput found the key, so the decrement
      // cannot go below zero.
      ledger.pending.erase(input.key);
      --ledger.pendingCount;
      break;
    case LedgerInputTag::RunClosing:
      ledger.closing = true;
      break;
    case LedgerInputTag::RunClosed:
      ledger.runKey = {};
      ledger.closing = false;
      ledger.active = false;
      break;
  }
  return {};
}

// The "id" of a dispatch record's payload, in either text form.
template <class V>
std::optional<std::string> dispatchIdOf(const V& payload) {
  const auto id = payload.find("id");
  if (!id) return std::nullopt;
  return readJournalText(*id);
}

// Derives the input from a line's body when no typed record is attached. The body must hold a
// single union member, whose key selects intent or result: "started" and "finished" for provider
// attempts, "dispatch_started" and "dispatch_finished" for dispatches. An unknown provider attempt
// member is an error, whereas an unknown tool observation member yields a count of zero.
template <class V>
std::expected<LedgerInputs, Error> bodyInputsOf(JournalRecordKind kind, const V& body) {
  LedgerInputs out;
  const auto only = journalUnionMember(body);
  if (!only) return std::unexpected(Error::InvalidRecord);
  const auto& member = *only;
  LedgerInputTag tag;
  if (kind == JournalRecordKind::ProviderAttempt) {
    if (member.key == "started") {
      tag = LedgerInputTag::ProviderAttemptIntent;
    } else if (member.key == "finished") {
      tag = LedgerInputTag::ProviderAttemptResult;
    } else {
      return std::unexpected(Error::InvalidRecord);
    }
    const auto id = member.value.find("attempt_id");
    if (!id) return std::unexpected(Error::InvalidRecord);
    // Declared outside the read so that it outlives text, which may be a view into it when
    // attemptKey runs.
    std::string scratch;
    auto text = readJournalTextView(*id, scratch);
    if (!text) return std::unexpected(Error::InvalidRecord);
    auto key = attemptKey(*text);
    // An id that is readable but cannot form a key gets its own error, distinct from a missing or
    // unreadable id.
    if (!key) return std::unexpected(Error::InvalidEffectKey);
    out.inputs[0] = {tag, *key};
    out.count = 1;
    return out;
  }
  if (member.key == "dispatch_started") {
    tag = LedgerInputTag::DispatchIntent;
  } else if (member.key == "dispatch_finished") {
    tag = LedgerInputTag::DispatchResult;
  } else {
    return out;  // the gate kinds give no input
  }
  auto id = dispatchIdOf(member.value);
  if (!id) return std::unexpected(Error::InvalidRecord);
  out.inputs[0] = {tag, digestText(*id)};
  out.count = 1;
  return out;
}

class LedgerRules final : public JournalLineRules {
 public:
  // A line the ledger refuses is an invalid record to the journal: the writer refuses it
  // without failing, the read-back refuses the file.
  std::expected<void, Error> checkAndApply(const JournalLine& line) override {
    auto applied = applyRunEffect(ledger_, line);
    // OutOfMemory passes through unchanged because it says nothing about whether the line is
    // valid.
    if (!applied && applied.error() != Error::OutOfMemory) return std::unexpected(Error::InvalidRecord);
    return applied;
  }
  // True before the first run starts and again after each run_finished line is applied.
  bool idle() const noexcept override { return !ledger_.active; }

 private:
  // Carries state from line to line, so lines must be passed in journal order.
  RunEffectLedger ledger_;
};

}  // namespace

// Checks and applies a single input. Callers with a whole line use applyLedgerInputs, which
// handles the two inputs of run_finished together.
std::expected<void, Error> applyLedgerEvent(RunEffectLedger& ledger, const LedgerInput& input) {
  auto checked = checkInput(ledger, input);
  if (!checked) return checked;
  return applyChecked(ledger, input);
}

std::expected<void, Error> recordIntent(RunEffectLedger& ledger, PendingIntent kind, const JournalKey& key) {
  const auto tag = kind == PendingIntent::Dispatch ? LedgerInputTag::DispatchIntent
                                                   : LedgerInputTag::ProviderAttemptIntent;
  return applyLedgerEvent(ledger, LedgerInput{tag, key});
}

// Succeeds only if recordIntent, or an equivalent line, left the same key pending with the same
// kind. A second call with that key returns ResultWithoutIntent, as the first removed the entry.
std::expected<void, Error> resolveIntent(RunEffectLedger& ledger, PendingIntent kind, const JournalKey& key) {
  const auto tag = kind == PendingIntent::Dispatch ? LedgerInputTag::DispatchResult
                                                   : LedgerInputTag::ProviderAttemptResult;
  return applyLedgerEvent(ledger, LedgerInput{tag, key});
}

// Maps a line to inputs without consulting the ledger. Typed records are preferred when attached;
// otherwise the body is visited, and both routes must derive the same tag and key for the same
// event.
std::expected<LedgerInputs, Error> ledgerInputsOf(const JournalLine& line) {
  LedgerInputs out;
  switch (line.kind) {
    case JournalRecordKind::RunStarted:
      out.inputs[0] = {LedgerInputTag::RunStarted, runKey(line.runId)};
      out.count = 1;
      return out;
    case JournalRecordKind::RunFinished:
      // Order matters: RunClosed is refused unless RunClosing has already set the closing flag.
      // Neither input uses its key.
      out.inputs[0] = {LedgerInputTag::RunClosing, {}};
      out.inputs[1] = {LedgerInputTag::RunClosed, {}};
      out.count = 2;
      return out;
    case JournalRecordKind::ProviderAttempt:
      if (line.attempt != nullptr) {
        auto key = attemptKey(line.attempt->attemptId);
        if (!key) return std::unexpected(Error::InvalidEffectKey);
        // Any phase other than Started counts as a result.
        out.inputs[0] = {line.attempt->phase == ProviderAttemptPhase::Started ? LedgerInputTag::ProviderAttemptIntent
                                                                             : LedgerInputTag::ProviderAttemptResult,
                         *key};
        out.count = 1;
        return out;
      }
      [[fallthrough]];
    case JournalRecordKind::ToolObservation:
      // The kind is tested again because a provider attempt without a typed record falls through
      // to here and must go on to the body visit.
      if (line.observation != nullptr && line.kind == JournalRecordKind::ToolObservation) {
        const auto& r = line.observation->record;
        if (const auto* started = std::get_if<tools::DispatchStarted>(&r)) {
          out.inputs[0] = {LedgerInputTag::DispatchIntent, digestText(started->id)};
          out.count = 1;
        } else if (const auto* finished = std::get_if<tools::DispatchFinished>(&r)) {
          out.inputs[0] = {LedgerInputTag::DispatchResult, digestText(finished->id)};
          out.count = 1;
        }
        // Other record alternatives leave the count at zero, which the ledger accepts without any
        // change.
        return out;
      }
      return visitJournalBody(line, [&line](const auto& body) { return bodyInputsOf(line.kind, body); });
  }
  return std::unexpected(Error::InvalidRecord);
}

std::expected<void, Error> checkLedgerInputs(const RunEffectLedger& ledger, const LedgerInputs& inputs) {
  if (inputs.count == 0) return {};
  auto first = checkInput(ledger, inputs.inputs[0]);
  // The second input is not tested, since against this unmodified ledger RunClosed would fail with
  // RunNotClosing.
  if (!first || inputs.count == 1) return first;
  // run_finished: closing, then closed, which follows from an accepted closing.
  return {};
}

// Takes effect as a whole or not at all. One input either applies or is refused; for run_finished,
// a refused closing returns before any change, and an accepted one leaves the run active and
// closing, just what RunClosed requires.
std::expected<void, Error> applyLedgerInputs(RunEffectLedger& ledger, const LedgerInputs& inputs) {
  if (inputs.count == 0) return {};
  auto first = checkInput(ledger, inputs.inputs[0]);
  if (!first) return first;
  auto applied = applyChecked(ledger, inputs.inputs[0]);
  if (!applied) return applied;
  if (inputs.count == 2) {
    // Closed after an accepted closing cannot be refused.
    auto closed = applyLedgerEvent(ledger, inputs.inputs[1]);
    if (!closed) return closed;
  }
  return {};
}

// Answers whether applyRunEffect would accept the line now, apart from running out of memory while
// storing an intent. The answer holds only until the ledger next changes.
std::expected<void, Error> checkRunEffect(const RunEffectLedger& ledger, const JournalLine& line) {
  auto inputs = ledgerInputsOf(line);
  if (!inputs) return std::unexpected(inputs.error());
  return checkLedgerInputs(ledger, *inputs);
}

std::expected<void, Error> applyRunEffect(RunEffectLedger& ledger, const JournalLine& line) {
  auto inputs = ledgerInputsOf(line);
  if (!inputs) return std::unexpected(inputs.error());
  return applyLedgerInputs(ledger, *inputs);
}

std::unique_ptr<JournalLineRules> makeEffectLedgerRules() { return std::make_unique<LedgerRules>(); }

}  // namespace engine::journal
