// restoreSession (settings group slot 0): a new Session rebuilt from a checkpoint image, and the
// "duvadavaz.restore-report/v1" document that says what of the image still holds.
//
// The host gives a Host config as for createSession (the model and the prompt profile come from
// the image), the Session callbacks, a source the image is read from (any number of bytes per
// read, even one) and the limits it is read within. The image is read and verified whole
// (checkpoint_image.h), then reconciled with what the host offers now, so that a restore never
// widens authority:
//   - a Skill enabled in the image stays enabled only when the offered catalog is the image's
//     (same revision, same skills in the same order) and the offered policy enables it too;
//   - the Session's grants survive only when the permission mode, the rules and the visible tools
//     give the image's policy fingerprint, and each only while the tool it names is still there;
//     a changed policy drops them all and starts the next grant generation;
//   - an MCP tool stays selected only when the host offers it again and the current catalog
//     still holds it with the image's schema (resolved leniently: what does not hold is skipped).
// Whatever is dropped becomes an authority issue (Skill issues first, then permission, then MCP,
// each in image order), kept by the Session for describeSession too. The Session keeps the
// image's identity (one open Session per identity in a Runtime: SessionAlreadyOpen otherwise),
// transcript, generations, last Run and compaction ids and settle record.
//
// A restore that fails leaves nothing behind: no Session, no registered identity, no catalog
// reference, no Runtime hold. Runs on the caller's thread; the source is called from it only.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "engine/core/duvadavaz_abi.h"
#include "engine/core/session.h"
#include "engine/support/errors.h"

namespace engine::core {

inline constexpr std::uint32_t kRestoreConfigSize = 64;
inline constexpr std::uint32_t kCheckpointSourceSize = 56;
inline constexpr std::uint64_t kRestoreReportMaxBytes = 0x1000000;

// What the reconciliation decided, as the report tells it.
struct RestoreOutcome {
  std::uint8_t skillDisposition = 0;  // 0 not_bound, 1 restored, 2 narrowed, 3 unavailable, 4 changed
  std::uint32_t checkpointEnabled = 0;
  std::uint32_t restoredEnabled = 0;
  std::uint32_t invalidatedSkills = 0;
  std::uint32_t restoredRules = 0;
  std::uint32_t invalidatedRules = 0;
};

// The report of a restored Session: its identity, generations, health and issues come from the
// Session, the Skill and permission counts from `outcome`, the MCP counts from the Session's
// selection and its invalidated bindings. ResourceLimit past 16 MiB; OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> writeRestoreReport(const ::Session& session,
                                                                   const RestoreOutcome& outcome) noexcept;

// The status of a failed decode, reconciliation or build: OutOfMemory 2, ResourceLimit 10,
// RuntimeUnavailable 6, UnsupportedSchema, PermissionStateUnsupported and McpStateUnsupported 20,
// Corrupt and InvalidState 19, InvalidBudget and InvalidProfile 1, IncompatibleAbi 21,
// SourceFailed 22, SessionAlreadyOpen 23, any other 7.
[[nodiscard]] AbiStatus mapRestoreErrorToAbiStatus(Error error) noexcept;

// Settings group slot 0.
AbiStatus restoreSession(Runtime* runtime, const RestoreConfigV1* config, const SessionCallbacks* callbacks,
                         Session** out_session, AbiBuffer* out_restore_report_json, AbiBuffer* out_error) noexcept;

}  // namespace engine::core
