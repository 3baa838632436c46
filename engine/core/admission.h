// The gate in front of every entry: a counted hold on the Runtime, so that it cannot be torn down
// while an entry uses it; a per-Session call state, so that one facade call at a time works on a
// Session; and a per-Session poisoned flag, which refuses further work on a Session whose
// admitted Run or compaction left it unreliable.
//
// The Runtime's admission block is its skill catalog registry's (one lock): holds are the
// registry's active calls, leases its live catalog references (a host's catalog box counts as
// one, so the Runtime cannot outlive it), leased bytes its charged bytes, and its catalog scope
// key is the Runtime's instance key.
//
// Locks: the Runtime lock and the session lock are each held only for a few instructions, never
// together: the hold is taken and the Runtime lock released before the session lock is taken.
// The poisoned flag is read and written without a lock (acquire and release).
//
//   auto call = admitSessionCall(session ? &session->admission : nullptr, owner, kStartRunAdmission);
//   if (!call) return call.error().write(out_error);
//   ... the Run; the call state and the hold are given back when `call` goes out of scope.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string_view>

#include "engine/core/abi_status.h"
#include "engine/skills/skill_catalog_registry.h"
#include "engine/support/errors.h"

namespace engine::core {

using RuntimeAdmission = skills::RuntimeAdmission;
using RuntimeHold = skills::RuntimeGuard;

// Under the Runtime lock: RuntimeUnavailable once the Runtime is closing or closed,
// ResourceLimit when the hold count is at its maximum; otherwise one more hold.
[[nodiscard]] std::expected<RuntimeHold, Error> acquireRuntimeHold(RuntimeAdmission& admission) noexcept;
// Gives the hold back (idempotent); a hold count already at 0 stops the process.
void releaseRuntimeHold(RuntimeHold& hold) noexcept;

// The first step of tearing a Runtime down: RuntimeUnavailable when it is not open, RuntimeBusy
// while any entry holds it or any catalog reference (a host's box, a Session's binding) lives;
// otherwise it is closing from now on and every new hold is refused.
[[nodiscard]] std::expected<void, Error> beginRuntimeClose(skills::SkillCatalogRegistry& registry) noexcept;
// Returns a closing Runtime to open, when a later step of its teardown refused.
void abandonRuntimeClose(skills::SkillCatalogRegistry& registry) noexcept;
// The last step: requires a closing Runtime with no holds, references or charged bytes (anything
// else stops the process), marks it closed and wipes the instance key.
void finishRuntimeClose(skills::SkillCatalogRegistry& registry) noexcept;

// What a Session is doing, as far as admission knows.
enum class SessionCallState : std::uint8_t {
  Idle = 0,
  RunAdmitted = 1,
  Compaction = 2,
  SettingsCall = 3,
  Snapshot = 4,
  Closing = 5,
};

// The admission fields of a Session.
struct SessionAdmission {
  std::mutex lock;
  std::uint8_t callState = 0;  // a SessionCallState; guarded by lock
  std::atomic<std::uint8_t> poisoned{0};
};

// Sets the poisoned flag (release); nothing clears it.
void markSessionPoisoned(SessionAdmission& session) noexcept;
// Reads the poisoned flag (acquire).
[[nodiscard]] bool sessionPoisoned(const SessionAdmission& session) noexcept;

// Where an entry checks the poisoned flag.
enum class PoisonedCheck : std::uint8_t {
  None,
  BeforeOwner,  // before the owner check and the hold
  BeforeGate,   // after the hold, before the gate
  AfterGate,    // after the gate; a refusal gives the call state back first
};

// How an entry words its admission refusals.
enum class RefusalFamily : std::uint8_t {
  FixedText,      // "Session has an active facade call", ...
  StatusMessage,  // "busy: SessionBusy", ...
};

// One Session entry's admission: whether it holds the owning Runtime, the call state it takes
// (Idle: not gated), where it checks the poisoned flag and how it words refusals.
struct EntryAdmission {
  std::string_view entry;
  bool holdsRuntime = true;
  SessionCallState gate = SessionCallState::Idle;
  PoisonedCheck poisoned = PoisonedCheck::None;
  RefusalFamily family = RefusalFamily::FixedText;
};

inline constexpr EntryAdmission kStartRunAdmission{"startRun", true, SessionCallState::RunAdmitted,
                                                   PoisonedCheck::AfterGate, RefusalFamily::FixedText};
inline constexpr EntryAdmission kAbortRunAdmission{"abortRun", true, SessionCallState::Idle,
                                                   PoisonedCheck::BeforeGate, RefusalFamily::FixedText};
inline constexpr EntryAdmission kCompactSessionAdmission{"compactSession", true, SessionCallState::Compaction,
                                                         PoisonedCheck::AfterGate, RefusalFamily::FixedText};
inline constexpr EntryAdmission kAbortCompactAdmission{"abortCompact", true, SessionCallState::Idle,
                                                       PoisonedCheck::BeforeGate, RefusalFamily::FixedText};
inline constexpr EntryAdmission kDestroySessionAdmission{"destroySession", true, SessionCallState::Closing,
                                                         PoisonedCheck::None, RefusalFamily::FixedText};
// setSessionModel, setPermissionRules, setPromptProfile and setPermissionMode.
inline constexpr EntryAdmission kSessionSettingsAdmission{"settings", false, SessionCallState::SettingsCall,
                                                          PoisonedCheck::AfterGate, RefusalFamily::FixedText};
inline constexpr EntryAdmission kBindSkillCatalogAdmission{"bindSkillCatalog", true, SessionCallState::SettingsCall,
                                                           PoisonedCheck::AfterGate, RefusalFamily::FixedText};
// The selection record is checked and copied before admission.
inline constexpr EntryAdmission kSetMcpSelectionAdmission{"setMcpSelection", true, SessionCallState::SettingsCall,
                                                          PoisonedCheck::BeforeGate, RefusalFamily::StatusMessage};
// Not refused when poisoned: the description reports it.
inline constexpr EntryAdmission kDescribeSessionAdmission{"describeSession", true, SessionCallState::Snapshot,
                                                          PoisonedCheck::None, RefusalFamily::StatusMessage};
// Its argument checks come first.
inline constexpr EntryAdmission kExportCheckpointAdmission{"exportCheckpoint", true, SessionCallState::Snapshot,
                                                           PoisonedCheck::BeforeOwner, RefusalFamily::StatusMessage};

inline constexpr std::string_view kSessionRequiredText = "session is required";
inline constexpr std::string_view kNoOwningRuntimeText = "Session has no owning Runtime";
inline constexpr std::string_view kActiveFacadeCallText = "Session has an active facade call";
inline constexpr std::string_view kPoisonedSessionText = "Session is poisoned by a previous admitted Run failure";

// An admitted call: its Runtime hold and the call state it set. Ending it (or letting it go out
// of scope) gives the call state back to idle, then the hold. Move-only.
class AdmittedCall {
 public:
  AdmittedCall() noexcept = default;
  AdmittedCall(SessionAdmission* session, SessionCallState gate, RuntimeHold hold) noexcept;
  AdmittedCall(AdmittedCall&& other) noexcept;
  AdmittedCall& operator=(AdmittedCall&& other) noexcept;
  AdmittedCall(const AdmittedCall&) = delete;
  AdmittedCall& operator=(const AdmittedCall&) = delete;
  ~AdmittedCall();

  // Gives the call state and the hold back now; idempotent.
  void end() noexcept;
  [[nodiscard]] bool holdsRuntime() const noexcept { return hold_.held(); }
  [[nodiscard]] SessionCallState gate() const noexcept { return gate_; }

 private:
  RuntimeHold hold_;  // declared first, so that it is given back after the call state
  SessionAdmission* session_ = nullptr;
  SessionCallState gate_ = SessionCallState::Idle;
};

// The admission sequence of a Session entry: the Session check ("session is required"), the
// owner check, the Runtime hold on `owner` (the Session's owning Runtime, null when it has none),
// the gate and the poisoned check, each where `rule` puts it. A refusal leaves the Runtime and
// the Session as they were and says what out_error receives.
[[nodiscard]] std::expected<AdmittedCall, AbiOutcome> admitSessionCall(SessionAdmission* session,
                                                                       RuntimeAdmission* owner,
                                                                       const EntryAdmission& rule) noexcept;

// Ends a settings call: the call state must be SettingsCall (anything else stops the process)
// and becomes idle.
void endFacadeCall(SessionAdmission& session) noexcept;

}  // namespace engine::core
