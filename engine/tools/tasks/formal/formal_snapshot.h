// The task-graph snapshot a formal audit judges: the side tool's "vexlin-task-snapshot-v1"
// document as read, the checks that accept or refuse it as a whole, its canonical byte form and
// the facts counted from it.
//
// A snapshot either passes every check or is refused with the engine error that names the first
// failure; nothing is repaired or dropped. The canonical form has no white space, a fixed member
// order and the engine's one JSON string rule, so one snapshot always gives the same bytes (and
// the same SHA-256), whatever white space, member order or escapes the side tool wrote.
//
//   auto read = readFormalTaskSnapshot(bytes);               // InvalidJson, ResourceLimit
//   auto accepted = checkFormalTaskSnapshot(std::move(*read), rootId);  // RootMismatch, ...
//   std::string canonical = writeCanonicalSnapshot(*accepted);
//
// Cost: one parse, then one pass per array; the task and evidence indexes are hash maps and the
// hierarchy check is linear in tasks plus edges. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/support/errors.h"

namespace engine::tools::formal {

inline constexpr std::string_view kSnapshotSchema = "vexlin-task-snapshot-v1";
inline constexpr std::size_t kMaxSnapshotBytes = std::size_t{8} << 20;
inline constexpr std::uint64_t kMaxSnapshotTasks = 4096;
inline constexpr std::uint64_t kMaxSnapshotEdges = 8192;
inline constexpr std::uint64_t kMaxSnapshotChars = 524288;
inline constexpr std::size_t kMaxClaimOwnerBytes = 1024;

enum class TaskLifecycle : std::uint8_t { Open = 0, Claimed = 1, Completed = 2, Failed = 3 };
// The numeric order is the sort order of dependencies.
enum class DependencyRelation : std::uint8_t { DependsOn = 0, Blocks = 1, Precedes = 2 };

[[nodiscard]] std::string_view lifecycleWord(TaskLifecycle lifecycle) noexcept;
[[nodiscard]] std::string_view relationWord(DependencyRelation relation) noexcept;

// The document as read: every member present once, of its JSON type; nothing checked yet.
struct SnapshotTask {
  std::uint64_t id = 0;
  std::string status;
  std::optional<std::string> claimedBy;  // null in the document: nullopt
  std::string text;
};
struct HierarchyEdge {
  std::uint64_t src = 0;  // parent
  std::uint64_t dst = 0;  // child
};
struct DependencyEdge {
  std::uint64_t src = 0;
  std::string relation;
  std::uint64_t dst = 0;
};
struct EvidenceItem {
  std::uint64_t id = 0;
  std::string kind;
  std::string text;
};
struct VerifiedByEdge {
  std::uint64_t src = 0;  // task
  std::string rel;
  std::uint64_t dst = 0;  // evidence id
};
struct SnapshotSummary {
  std::uint64_t taskCount = 0;
  std::uint64_t hierarchyEdgeCount = 0;
  std::uint64_t dependencyEdgeCount = 0;
  std::uint64_t evidenceCount = 0;
  std::uint64_t verifiedByEdgeCount = 0;
  std::uint64_t usedTextBytes = 0;
  bool truncated = false;
  std::optional<std::string> truncateReason;
  std::uint64_t maxTasks = 0;
  std::uint64_t maxEdges = 0;
  std::uint64_t maxChars = 0;
};
struct FormalTaskSnapshot {
  std::string schemaVersion;
  std::uint64_t rootId = 0;
  std::string revision;
  std::vector<SnapshotTask> tasks;
  std::vector<HierarchyEdge> hierarchy;
  std::vector<DependencyEdge> dependencies;
  std::vector<EvidenceItem> evidence;
  std::vector<VerifiedByEdge> verifiedBy;
  SnapshotSummary summary;
};

// The snapshot kept for the rest of the audit, every array strictly ascending.
struct AcceptedTask {
  std::uint64_t id = 0;
  TaskLifecycle lifecycle = TaskLifecycle::Open;
  std::string claimedBy;  // claimed tasks only
  std::string text;
};
struct AcceptedDependency {
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
  DependencyRelation relation = DependencyRelation::DependsOn;
};
using IdPair = std::pair<std::uint64_t, std::uint64_t>;
struct AcceptedSnapshot {
  std::uint64_t rootId = 0;
  std::string revision;
  std::vector<AcceptedTask> tasks;
  std::vector<IdPair> hierarchy;
  std::vector<AcceptedDependency> dependencies;
  std::vector<EvidenceItem> evidence;
  std::vector<IdPair> verifiedBy;
  SnapshotSummary summary;
};

// Counted from an accepted snapshot for the checker request and the receipt.
struct SnapshotFacts {
  std::uint64_t taskCount = 0;
  std::uint64_t openCount = 0;
  std::uint64_t claimedCount = 0;
  std::uint64_t completedCount = 0;
  std::uint64_t failedCount = 0;
  std::uint64_t claimedWithOwnerCount = 0;
  std::uint64_t reachableTaskCount = 0;
  std::uint64_t terminalWithEvidenceCount = 0;
  std::uint64_t invalidReferenceCount = 0;
  bool schemaSupported = true;
  bool snapshotBounded = true;
  bool truncated = false;
  bool proposalBound = true;
  bool preservesTasks = true;
  bool preservesEvidence = true;
  bool preservesRecovery = true;
  bool preservesSchema = true;
  bool contradictionSafe = true;
  bool reversible = true;
};

// Reads the document: 1 to 8 MiB of valid UTF-8 holding one object with exactly the listed
// members. Errors: ResourceLimit (size), InvalidJson (anything malformed, unknown, repeated,
// missing or mistyped), OutOfMemory. A number with a fraction or an exponent is taken when its
// value is a whole number that fits 64 bits.
[[nodiscard]] std::expected<FormalTaskSnapshot, Error> readFormalTaskSnapshot(std::string_view bytes);

// Runs the contract's checks in order and stops at the first failure: UnsupportedSchema,
// RootMismatch, InvalidRevision, TruncatedSnapshot, InvalidSummary, ResourceLimit, InvalidText
// (also a zero task or evidence id), DuplicateId, NonCanonicalOrder, InvalidLifecycle,
// MissingRoot, ReferentialIntegrity, DuplicateEdge, HierarchyCycle, DisconnectedTask,
// OutOfMemory.
[[nodiscard]] std::expected<AcceptedSnapshot, Error> checkFormalTaskSnapshot(
    FormalTaskSnapshot snapshot, std::uint64_t requestedRootId);

// The summary's counts against the arrays and its bounds: InvalidSummary or ResourceLimit.
[[nodiscard]] std::expected<void, Error> checkSnapshotSummary(const FormalTaskSnapshot& snapshot);

// "claimed" needs an owner of 1 to 1,024 bytes of UTF-8; "open", "completed" and "failed" need
// none. Anything else: InvalidLifecycle.
[[nodiscard]] std::expected<TaskLifecycle, Error> parseTaskLifecycle(
    std::string_view status, const std::optional<std::string>& claimedBy);
[[nodiscard]] std::optional<DependencyRelation> parseDependencyRelation(std::string_view word) noexcept;
// 1 to 64 bytes of ASCII letters, digits, "#", "-" and "_".
[[nodiscard]] bool isEvidenceKind(std::string_view word) noexcept;

// Negative, zero or positive, comparing first then second members (unsigned).
[[nodiscard]] int compareIdPairs(const IdPair& a, const IdPair& b) noexcept;
// src, then the relation's numeric value, then dst.
[[nodiscard]] int compareDependencyEdges(const AcceptedDependency& a,
                                         const AcceptedDependency& b) noexcept;

// The hierarchy must be acyclic (Kahn's order covers every task) and reach every task from the
// root; a task may have several parents. Errors: HierarchyCycle, DisconnectedTask,
// ReferentialIntegrity (an end outside the task index), ResourceLimit, OutOfMemory.
[[nodiscard]] std::expected<void, Error> checkHierarchyShape(
    const std::vector<AcceptedTask>& tasks, std::size_t rootPosition,
    const std::vector<IdPair>& hierarchy);

// The canonical document of an accepted snapshot. Throws std::bad_alloc only.
void writeCanonicalSnapshot(std::string& out, const AcceptedSnapshot& snapshot);
[[nodiscard]] std::string writeCanonicalSnapshot(const AcceptedSnapshot& snapshot);

[[nodiscard]] SnapshotFacts countSnapshotFacts(const AcceptedSnapshot& snapshot);

}  // namespace engine::tools::formal
