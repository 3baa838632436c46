// The dispatch observation record: what the tool executor tells the tool observation journal
// (and the project formal gate) about each call it dispatches.
//
// Two kinds describe a call: dispatch_started (tag 14), handed over before the tool runs, and
// dispatch_finished (tag 15), handed over once when the call has ended. Both carry the schema
// "quarniks-tool-observation-v2" and the same dispatch id, names, origin and agent depth. The
// fields and their order are the journal's (its writer turns them into JSON with the words of
// the vocabularies below; the numbers are only the in-memory tags).
//
// Besides the journal fields a record carries what the executor's other receivers read: the
// read-only flag, the gate's admission flags, the target state and inside flag, the target
// observation (for the gate's finish) and the boundary outcome class (for the boundary
// observer). Data only: nothing here writes or checks a record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine::tools {

struct TargetObservation;

inline constexpr std::string_view kToolObservationSchema = "quarniks-tool-observation-v2";
// The digest that stands for "no bytes to hash" (no output, an unreadable target).
inline constexpr std::string_view kZeroDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";

enum class ObservationKind : std::uint8_t { DispatchStarted = 14, DispatchFinished = 15 };

// "authoritative", "speculative_prefetch".
enum class DispatchOrigin : std::uint8_t { Authoritative = 0, SpeculativePrefetch = 1 };

// "unobserved", "missing", "regular_existing", "other_existing", "unavailable"; the same
// numbers as the executor's target state.
enum class FileTargetState : std::uint8_t {
  Unobserved = 0,
  Missing = 1,
  RegularExisting = 2,
  OtherExisting = 3,
  Unavailable = 4,
};

// "succeeded", "tool_error", "pending", "host_failed", "host_rejected", "host_fatal". The
// executor's finish kind 5 (a call that was aborted, withdrawn or unwound) is this value 5, and
// the journal writes it as "host_fatal".
enum class DispatchOutcome : std::uint8_t {
  Succeeded = 0,
  ToolError = 1,
  Pending = 2,
  HostFailed = 3,
  HostRejected = 4,
  HostFatal = 5,
};

// "never", "read_only", "idempotent", "reobservable".
enum class ReplayKind : std::uint8_t { Never = 0, ReadOnly = 1, Idempotent = 2, Reobservable = 3 };
// "file_target", "host_resource".
enum class ReobservableKind : std::uint8_t { FileTarget = 0, HostResource = 1 };

// How a call's effect may be replayed. The digest is used by idempotent (the bytes digest) and
// reobservable (the receipt digest) only.
struct ReplayClass {
  ReplayKind kind = ReplayKind::Never;
  ReobservableKind reobservableKind = ReobservableKind::FileTarget;
  std::string digest;
};

// "missing", "known", "unknown".
enum class BeforeState : std::uint8_t { Missing = 0, Known = 1, Unknown = 2 };
// "changed", "unchanged", "unknown".
enum class MutationChange : std::uint8_t { Changed = 0, Unchanged = 1, Unknown = 2 };
// "matched", "mismatched", "unavailable".
enum class ReobservationState : std::uint8_t { Matched = 0, Mismatched = 1, Unavailable = 2 };

// A file mutation a call made, in the journal's in-memory order.
struct FileMutation {
  std::uint64_t beforeBytes = 0;
  std::uint64_t afterBytes = 0;
  std::string pathSha256;
  BeforeState beforeState = BeforeState::Unknown;
  std::string beforeSha256;
  std::string afterSha256;
  MutationChange change = MutationChange::Unknown;
};

struct Reobservation {
  ReobservationState state = ReobservationState::Unavailable;
  std::string observedSha256;
  std::uint64_t observedBytes = 0;
};

// Version 1 ("file_mutation_v1") carries the mutation; version 2 ("file_mutation_v2") adds the
// re-observation.
struct FileMutationEffect {
  std::uint8_t version = 1;
  FileMutation mutation;
  Reobservation reobservation;
};

struct DispatchStarted {
  std::string schemaVersion{kToolObservationSchema};
  std::string id;
  std::string requestedName;
  std::string dispatchedName;
  DispatchOrigin origin = DispatchOrigin::Authoritative;
  std::uint8_t agentDepth = 0;
  std::uint64_t inputBytes = 0;
  std::string inputSha256;
  ReplayClass replay;
  FileTargetState fileTargetState = FileTargetState::Unobserved;
  bool withinRoot = true;
};

struct DispatchFinished {
  std::string schemaVersion{kToolObservationSchema};
  std::string id;
  std::string requestedName;
  std::string dispatchedName;
  DispatchOrigin origin = DispatchOrigin::Authoritative;
  std::uint8_t agentDepth = 0;
  DispatchOutcome outcome = DispatchOutcome::Succeeded;
  // The error name; none on success.
  std::optional<std::string> errorCode;
  std::uint64_t elapsedMs = 0;
  bool resultPresent = false;
  std::uint64_t resultBytes = 0;
  // SHA-256 of the output text, kZeroDigest when there is none.
  std::string resultSha256{kZeroDigest};
  std::optional<FileMutationEffect> effect;
  bool effectValid = false;
};

// The boundary observer's view of a finish: 0 for success, 2 for pending, 1 for everything else.
enum class BoundaryOutcomeClass : std::uint8_t { Succeeded = 0, Failed = 1, Pending = 2 };

// One record as the executor hands it to an observer or to the gate. `started` is meaningful
// for kind 14, `finished` for kind 15; the identity fields are the same in both.
struct ObservationRecord {
  ObservationKind kind = ObservationKind::DispatchStarted;
  DispatchStarted started;
  DispatchFinished finished;

  // The tool's observation class is 1 (it only reads).
  bool readOnly = false;
  // The gate's admission flags for this call.
  bool admittedNewFileWrite = false;
  bool exactEditAdmitted = false;
  // Set in the gate's finish record and the boundary observer's finish record.
  BoundaryOutcomeClass boundaryOutcome = BoundaryOutcomeClass::Succeeded;
  // The call's target observation (pre- and post-state); set in finish records, null in start
  // records. Borrowed for the duration of the receiver's call.
  const TargetObservation* target = nullptr;
};

}  // namespace engine::tools
