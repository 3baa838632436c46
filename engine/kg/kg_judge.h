// The memory-relation judge: before KgRemember stores a memory, the run's System-One side model
// is asked, for each of up to three existing memories the lexical search found, whether the new
// memory states the same fact and whether it contradicts it.
//
// judgeMemoryRelations writes the state ("new_memory: " + text, then "\n\nexisting[i]: " +
// snippet for each hit, every text redacted with the handle's masking text), asks the first
// 2 x n questions of memoryRelationQuestions() (same0, contradicts0, same1, ...), turns each
// probability into a percent (clamped to 0..1, times 100, halves rounded away from zero: 0.795
// is 80) and keeps the relations of at least 80 percent. A hit that both states the same fact
// and contradicts counts once in `changed`; a same-fact hit that is KgRemember's own
// near-duplicate does not count at all.
//
// Whatever the service answers, the judge answers: an unavailable, rejecting, malformed, priced
// or mismatched service gives an empty verdict with that outcome. It hands the context's
// decision-record sink one system_one_decision record and logs one line (module "kg", INFO):
//   "kg_remember relation judge mode=advisory outcome=answered same=1 contradicts=0 changed=1"
// Only OutOfMemory and Aborted (the run's abort flag) are errors; they write no record and no
// line, and KgRemember then stores nothing.
//
// Runs on the calling thread and blocks while the service answers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "engine/context/side_judge_documents.h"
#include "engine/kg/kg_search.h"
#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"

namespace engine::tools {

inline constexpr std::string_view kMemoryRelationQuestionSet = "quarniks.jev.memory-relation.v1";
// At most this many existing memories are judged.
inline constexpr std::size_t kMaxJudgedMemories = 3;
// A relation counts from this percent up.
inline constexpr std::uint8_t kRelationPercent = 80;

struct MemoryRelation {
  std::uint64_t nodeId = 0;
  std::uint8_t percent = 0;

  friend bool operator==(const MemoryRelation&, const MemoryRelation&) = default;
};

struct MemoryRelationVerdict {
  std::array<MemoryRelation, kMaxJudgedMemories> sameFact{};
  std::size_t sameFactCount = 0;
  std::array<MemoryRelation, kMaxJudgedMemories> contradicts{};
  std::size_t contradictsCount = 0;
  std::uint32_t changed = 0;
  // The handle's advisory switch: the verdict may be shown to the model.
  bool advisory = false;

  [[nodiscard]] std::span<const MemoryRelation> sameFactList() const noexcept {
    return {sameFact.data(), sameFactCount};
  }
  [[nodiscard]] std::span<const MemoryRelation> contradictsList() const noexcept {
    return {contradicts.data(), contradictsCount};
  }
};

// The six questions, in the order they are asked.
[[nodiscard]] std::span<const context::SystemOneQuestion> memoryRelationQuestions();

// See above. The handle's client must be set. `similarNodeId` is meaningful only when
// `similarFound` is set. Errors: OutOfMemory, Aborted.
[[nodiscard]] std::expected<MemoryRelationVerdict, Error> judgeMemoryRelations(
    const ToolContext& context, const SystemOneHandle& handle, std::string_view newText,
    std::span<const SearchHit> hits, std::uint64_t similarNodeId, bool similarFound);

}  // namespace engine::tools
