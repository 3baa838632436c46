// The checker's verdict line: readFormalVerdict accepts one "quarniks-formal-verdict-v2" task
// audit body that repeats the binding of the request it answers and agrees with itself, or
// refuses it with the error that names why.
//
// Nothing in the line is trusted: malformed, mistyped, repeated, missing or extra members are
// InvalidJson; a well-formed answer to another request is SchemaMismatch, VersionMismatch or
// BindingMismatch (checked in that order); a verdict that contradicts itself is Inconsistent.
// Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"

namespace engine::tools::formal {

inline constexpr std::string_view kVerdictSchema = "quarniks-formal-verdict-v2";
inline constexpr std::string_view kKernelVersion = "quarniks-formal-kernel-v2";
inline constexpr std::size_t kReasonCodeCount = 27;

// What the verdict must repeat; the last four are 64 lower-case hex characters.
struct FormalVerdictBinding {
  std::string operation = "task_audit";
  std::string requestId;
  std::string proposalSha256;
  std::string snapshotSha256;
  std::string snapshotRevision;
};

struct TaskAuditChecks {
  bool countsConsistent = false;
  bool claimsOwned = false;
  bool hierarchyRecoverable = false;
  bool terminalEvidencePreserved = false;
  bool referencesValid = false;
  bool preservationObligations = false;
};

struct FormalVerdict {
  bool admitted = false;
  std::vector<std::uint8_t> reasonCodes;  // ReasonCode values in the order of the line
  TaskAuditChecks checks;
};

// The word of ReasonCode value `code` (0 to 26).
[[nodiscard]] std::string_view reasonCodeWord(std::uint8_t code) noexcept;
// The value of a ReasonCode word, exact and case-sensitive.
[[nodiscard]] std::optional<std::uint8_t> lookupReasonCode(std::string_view word) noexcept;
[[nodiscard]] bool allVerdictChecksPass(const TaskAuditChecks& checks) noexcept;

// Errors: InvalidJson, BindingMismatch, SchemaMismatch, VersionMismatch, Inconsistent,
// OutOfMemory. `line` is the framed line without its line end.
[[nodiscard]] std::expected<FormalVerdict, Error> readFormalVerdict(
    std::string_view line, const FormalVerdictBinding& binding);

}  // namespace engine::tools::formal
