// Task outcome records: nodes of schema type "task_outcome" whose text reports one attempt at
// one task (" task=<hint> ", " tests=P/T ", " prov=<value>", " reward=<number>" and the code
// after "best-attempt artifact"). This system only reads them: before every recall KgRecall
// asks findBestAttemptNames for the names the current task's best attempt defines, and withdraws
// the hits that mention them.
//
// The task is named by QUARNIKS_TASK_HINT, read by the caller on every call; nothing is cached.
// A lookup costs two searches of up to 98 hits and one node read per matching hit whose snippet
// was cut. It never fails: an error of a search, a node read or an allocation gives fewer or no
// names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kg/kg_transport.h"

namespace engine::tools {

inline constexpr std::string_view kTaskHintVariable = "QUARNIKS_TASK_HINT";
inline constexpr std::size_t kMaxBestAttemptNames = 4;

// At most 4 distinct names of 4 to 64 ASCII letters, digits and underscores, in the order found.
using BestAttemptNames = std::vector<std::string>;

// The names the task's best attempt defines; empty for a hint shorter than 1 or longer than 200
// bytes.
[[nodiscard]] BestAttemptNames findBestAttemptNames(KgTransport& transport, std::string_view taskHint);

// The value of QUARNIKS_TASK_HINT now, or empty when unset.
[[nodiscard]] std::string readTaskHint();

// " task=" + hint + " ".
[[nodiscard]] std::string taskOutcomeMarker(std::string_view taskHint);
// T is not 0 and P equals T, the total followed by a space.
[[nodiscard]] bool outcomeTestsAllPassed(std::string_view text) noexcept;
// "self_claim" 0, "host_run_tainted" 1, "host_run" 2, "external_oracle" 3, "user" 4; absent or
// any other value 3.
[[nodiscard]] int outcomeProvenanceRank(std::string_view text) noexcept;
// The digits and dots after " reward=" as a number; -1 when absent or unreadable.
[[nodiscard]] double outcomeReward(std::string_view text) noexcept;
// The names defined in the artifact region (from "best-attempt artifact" to the end).
[[nodiscard]] BestAttemptNames artifactDefinedNames(std::string_view region);

}  // namespace engine::tools
