// Internal to the skill asset commands: what the import, install and asset handlers share.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/errors.h"
#include "app/skills/skill_commands.h"
#include "app/skills/skill_reasons.h"
#include "app/skills/skill_recovery.h"
#include "app/skills/skill_state.h"
#include "platform/json/parse.h"

namespace app::skills::commands_internal {

inline constexpr Error kOk = static_cast<Error>(0);
inline constexpr std::size_t kMaxPayloadBytes = 4096;

inline SkillHandlerResult fail(Error e) { return std::unexpected(errorName(e)); }

// Exactly the given members, each once: InvalidBridgePayload otherwise.
std::expected<platform::json::Value, Error> readPayload(std::string_view payload,
                                                        std::initializer_list<std::string_view> keys);

// Sets skillOperationBusy for the life of a command.
struct BusyScope {
  SkillManagementState* state;
  explicit BusyScope(SkillManagementState* s) : state(s) {
    if (state != nullptr) state->skillOperationBusy = true;
  }
  ~BusyScope() {
    if (state != nullptr) state->skillOperationBusy = false;
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
};

void runPump(SkillManagementState& state);
void scheduleWake(SkillManagementState& state);
bool shuttingDown(const SkillManagementState& state);
std::optional<std::uint64_t> wallClock(const SkillManagementState& state);
Error resolveTarget(SkillManagementState& state, const SkillScopeKey& scope);

// The open dialog: the first chosen path (empty optional when cancelled). The failure is the
// name the call fails with: a dialog error is the dialog's own error, passed on as it is;
// several paths or a path of 0 or more than 16,384 bytes: InvalidBridgePayload.
struct DialogRequest {
  std::string_view title;
  bool folders = false;
  bool packageFilter = false;
};
std::expected<std::optional<std::string>, std::string_view> showDialog(SkillManagementState* state,
                                                                       const DialogRequest& r);

// An absolute path ("/" first) of valid UTF-8 without NUL.
bool isAbsoluteUtf8Path(std::string_view path) noexcept;

// "true"/"false" are not digits: canonical decimal text that fits 64 bits.
std::optional<std::uint64_t> canonicalDecimal(std::string_view text) noexcept;

// The 32 hexadecimal characters of an install id, either case.
std::optional<InstallId> parseInstallIdText(std::string_view text) noexcept;

// {"installId": string} of at most 4,096 bytes: the text, or InvalidBridgePayload.
std::expected<std::string, Error> parseInstallIdArgument(std::string_view payload);

// The operation reply of a refusal with a word, or the call failing with the error.
SkillHandlerResult refuseOperation(char* buffer, std::size_t capacity, Error error);
SkillHandlerResult acceptOperation(char* buffer, std::size_t capacity, const InstallId& id, bool pending);
SkillHandlerResult operationReplyWord(char* buffer, std::size_t capacity, std::string_view word);

// The scope's root path: a project's root from the coordinator's record, or the home.
std::expected<std::string, Error> scopeRootPath(SkillManagementState& state, const SkillScopeKey& scope);

// The catalog and store checks before an asset changes (closing, store, pending verification,
// workspace record, running or due catalog).
Error coordinatorChecks(SkillManagementState& state, const SkillScopeKey& scope);

// Runs body on the skill folder of a source: a package is inspected, unpacked into a fresh
// "<prefix><32 hex>" folder of the staging root (deleted afterwards whatever happens) and its
// root folder opened; a folder is opened as it is. Failures as the import commands map them; with
// namePackageRule a package that breaks a rule of its own fails with that rule's error (the
// preview names it), else with InvalidAsset.
std::expected<void, Error> withSkillSource(SkillManagementState& state, const SkillImportPreview& preview,
                                           std::string_view stagingPrefix, bool packageErrorsAsInvalid,
                                           const std::function<std::expected<void, Error>(int folder)>& body,
                                           bool namePackageRule = false);

// The end of install and reimport: a refresh requested (the pending verification dropped when
// it fails), the change flag and revision, the wake, the reply.
SkillHandlerResult finishMutation(SkillManagementState& state, char* buffer, std::size_t capacity,
                                  const std::expected<InstallId, Error>& result, const SkillScopeKey& scope,
                                  SkillStoreHealth healthBefore);

}  // namespace app::skills::commands_internal
