/*
 * Asks the side model, in one blocking exchange, how a new memory relates to the search hits, and
 * turns the answers into a verdict. The question table is built once, and a call takes the prefix
 * that matches its hit count. Answers are read back by position, so the table's order, the hit
 * index and the arithmetic in classify must stay in step. One redacted state string feeds both the
 * request and the recorded hash. The decision record is filled in along the way and leaves through
 * the sink before the log line is written.
 */
#include "engine/kg/kg_judge.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine/context/side_judge.h"
#include "engine/journal/gate_records.h"
#include "engine/journal/observation_codec.h"
#include "engine/support/digest.h"
#include "engine/support/logger.h"

namespace engine::tools {
namespace {

using journal::SystemOneOutcome;
using support::LogLevel;

// The model name comes from the service's answer, so its length is bounded here, in bytes, before
// it enters the record.
constexpr std::size_t kMaxRecordedModelBytes = 64;

constexpr std::string_view kSameTrue =
    "Both describe the same specific fact, decision or event; one adds no essential new detail.";
constexpr std::string_view kSameFalse =
    "They describe different facts, or new_memory adds an essential detail the existing one "
    "lacks.";
constexpr std::string_view kContradictsTrue =
    "The two accounts conflict on the same subject, such as a changed value, a reversed "
    "decision or an updated fact.";
constexpr std::string_view kContradictsFalse =
    "They are compatible, unrelated, or one merely adds detail to the other.";

// Hit i owns entries 2i (same) and 2i+1 (contradicts). A prefix of 2n entries therefore covers
// exactly the first n hits, and classify relies on this layout.
std::vector<context::SystemOneQuestion> makeQuestions() {
  std::vector<context::SystemOneQuestion> out;
  for (std::size_t i = 0; i < kMaxJudgedMemories; ++i) {
    const std::string index = std::to_string(i);
    out.push_back({.id = "same" + index,
                   .description = "Do new_memory and existing[" + index +
                                  "] state the same fact, so that storing both would be "
                                  "redundant?",
                   .kind = context::SystemOneQuestionKind::Boolean,
                   .trueCriterion = std::string(kSameTrue),
                   .falseCriterion = std::string(kSameFalse)});
    out.push_back({.id = "contradicts" + index,
                   .description = "Does new_memory contradict existing[" + index +
                                  "], so that both cannot be currently true?",
                   .kind = context::SystemOneQuestionKind::Boolean,
                   .trueCriterion = std::string(kContradictsTrue),
                   .falseCriterion = std::string(kContradictsFalse)});
  }
  return out;
}

// Clamped to 0..1, times 100, halves away from zero (std::round).
std::uint8_t percentOf(double p) {
  // std::clamp would let a NaN through, and converting that to an integer is undefined, so it
  // becomes 0 first.
  if (std::isnan(p)) p = 0;
  return static_cast<std::uint8_t>(std::round(std::clamp(p, 0.0, 1.0) * 100.0));
}

// P(true) of a boolean answer; 0 when the answer holds none.
double pTrue(const context::SystemOneResult& result, std::size_t k) {
  // A short answer list or an empty probability list yields 0, which is below the threshold, so a
  // missing answer cannot create a relation.
  if (k >= result.answers.size() || result.answers[k].probabilities.empty()) return 0;
  return result.answers[k].probabilities[0];
}

// Sorts each hit into the two lists. With same 0.90 and contradicts 0.85 the hit enters both, as
// 90 and 85, but `changed` rises by one, because the second increment sits in the else branch.
void classify(MemoryRelationVerdict& verdict, const context::SystemOneResult& result,
              std::span<const SearchHit> hits, std::size_t n, std::uint64_t similarNodeId,
              bool similarFound) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t same = percentOf(pTrue(result, 2 * i));
    const std::uint8_t contradicts = percentOf(pTrue(result, 2 * i + 1));
    const std::uint64_t id = hits[i].nodeId;
    // The write stays inside the array because n is at most kMaxJudgedMemories and a hit adds at
    // most one entry to each list.
    if (same >= kRelationPercent) verdict.sameFact[verdict.sameFactCount++] = {id, same};
    if (contradicts >= kRelationPercent) {
      verdict.contradicts[verdict.contradictsCount++] = {id, contradicts};
      ++verdict.changed;
    } else if (same >= kRelationPercent && !(similarFound && similarNodeId == id)) {
      // KgRemember's own near-duplicate note already names that node.
      ++verdict.changed;
    }
  }
}

}  // namespace

std::span<const context::SystemOneQuestion> memoryRelationQuestions() {
  // The static is initialised once, even under concurrent first calls, and the returned span
  // points into it, so callers need not copy the questions.
  static const std::vector<context::SystemOneQuestion> questions = makeQuestions();
  return questions;
}

std::expected<MemoryRelationVerdict, Error> judgeMemoryRelations(
    const ToolContext& context, const SystemOneHandle& handle, std::string_view newText,
    std::span<const SearchHit> hits, std::uint64_t similarNodeId, bool similarFound) {
  try {
    const std::size_t n = std::min(hits.size(), kMaxJudgedMemories);
    const bool advisory = (handle.modeFlags & kSystemOneAdvisory) != 0;

    std::string state = "new_memory: ";
    // Redaction happens while the state is built, so the hash, the byte count and the request all
    // see the masked text.
    context::redactSecretsInText(state, newText, handle.maskingText);
    for (std::size_t i = 0; i < n; ++i) {
      state += "\n\nexisting[" + std::to_string(i) + "]: ";
      context::redactSecretsInText(state, hits[i].snippet, handle.maskingText);
    }
    // Two hits give the first four entries: same0, contradicts0, same1, contradicts1.
    const auto questions = memoryRelationQuestions().first(2 * n);
    std::string document;
    // This document is used only for the hash; the send below takes the state and questions, so
    // both calls must be given the same two values.
    context::writeSystemOneQuestionSet(document, state, questions);

    journal::SystemOneDecisionRecord record;
    record.decision = journal::SystemOneDecisionKind::MemoryRelation;
    record.questionSet = std::string(kMemoryRelationQuestionSet);
    record.mode = advisory ? journal::SystemOneMode::Advisory : journal::SystemOneMode::Shadow;
    record.requestSha256 = support::sha256Hex(document);
    record.questionCount = static_cast<std::uint32_t>(questions.size());
    record.stateBytes = static_cast<std::uint32_t>(state.size());

    context::IoExecutor& executor = handle.client->executor();
    const std::int64_t start = executor.now();
    auto result = context::sendSystemOneQuestions(*handle.client, context.abortFlag, state, questions);
    // A negative difference would wrap to a huge unsigned number, hence the floor of 0.
    record.elapsedMs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, executor.now() - start));

    const auto outcome = context::systemOneOutcomeOf(result);
    // No outcome means the run itself failed, not the service. Returning here, before the sink, is
    // what keeps such a run out of the records.
    if (!outcome) {
      return std::unexpected(result.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::Aborted);
    }
    record.outcome = *outcome;

    MemoryRelationVerdict verdict;
    verdict.advisory = advisory;
    // When the service failed, this block is skipped: the verdict stays empty, yet the record
    // below is still delivered with its outcome.
    if (result) {
      record.model = result->model.substr(0, kMaxRecordedModelBytes);
      record.judged = record.questionCount;
      classify(verdict, *result, hits, n, similarNodeId, similarFound);
    }
    // `positive` counts relations while `changed` counts hits, so one hit that is both same and
    // contradicting gives 2 and 1.
    record.positive = static_cast<std::uint32_t>(verdict.sameFactCount + verdict.contradictsCount);
    record.changed = verdict.changed;
    record.actuated = advisory && verdict.changed >= 1;
    // The record is moved away here, so the log line reads the verdict and the outcome instead.
    if (context.decisionRecordSink) context.decisionRecordSink(journal::ToolObservationRecord{std::move(record)});

    support::logCallSite("kg", LogLevel::Info,
                         "kg_remember relation judge mode={} outcome={} same={} contradicts={} changed={}",
                         advisory ? "advisory" : "shadow",
                         journal::gate_words::kSystemOneOutcome[static_cast<std::size_t>(*outcome)],
                         verdict.sameFactCount, verdict.contradictsCount, verdict.changed);
    return verdict;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
