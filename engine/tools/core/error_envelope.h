// The tool error envelope: the one JSON object a failed tool call answers the model with.
//
//   {"error":{"code":"<code>","category":"<category>","detail":"<detail>","recoverable":<bool>}}
//
// The code comes from a closed list of 20, the category from four; both, and whether the model
// may usefully retry, follow from the engine error's name (classifyToolError). The builders
// below give the fixed texts the executor uses: handler and argument failures, unknown tools,
// execution-policy denials, host-tool failures, and the project formal gate's refusals with
// their recovery contract.
//
// Details are written with the short JSON escapes (quote, backslash, \b \t \n \f \r, \u00XX for
// other control bytes; every other byte unchanged), so the envelope is valid JSON for any valid
// UTF-8 detail. Builders never truncate a name or a detail; the only exception is a host text
// that would push the envelope past 1,048,576 bytes. They keep no state; they throw
// std::bad_alloc only (the executor turns that into OutOfMemory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::tools {

enum class ToolErrorCode : std::uint8_t {
  NotRead = 0,
  StaleFile = 1,
  PermissionDenied = 2,
  DangerousCommand = 3,
  ProjectRuleBlocked = 4,
  Timeout = 5,
  Aborted = 6,
  SpawnFailed = 7,
  WorkingDirUnavailable = 8,
  PathTraversal = 9,
  InvalidArgs = 10,
  UnknownTool = 11,
  IoError = 12,
  FileNotFound = 13,
  MultipleMatches = 14,
  StringNotFound = 15,
  NoOpEdit = 16,
  RequiredFirstPending = 17,
  CapabilityUnsupported = 18,
  Other = 19,
};

enum class ToolErrorCategory : std::uint8_t {
  UserError = 0,
  SystemError = 1,
  Safety = 2,
  Interrupted = 3,
};

// "not_read" ... "other".
[[nodiscard]] std::string_view toolErrorCodeText(ToolErrorCode code) noexcept;
// "user_error", "system_error", "safety", "interrupted".
[[nodiscard]] std::string_view toolErrorCategoryText(ToolErrorCategory category) noexcept;

struct ToolErrorClass {
  ToolErrorCode code = ToolErrorCode::Other;
  ToolErrorCategory category = ToolErrorCategory::SystemError;
  bool recoverable = true;

  friend bool operator==(const ToolErrorClass&, const ToolErrorClass&) = default;
};

struct ToolErrorEnvelope {
  std::string detail;
  ToolErrorCode code = ToolErrorCode::Other;
  ToolErrorCategory category = ToolErrorCategory::SystemError;
  bool recoverable = true;
};

// The envelope fields of an engine error name: an exact match in the fixed table; else a name
// of at least 7 bytes beginning "Missing", "Empty" or "Invalid", or of 5 or 6 bytes beginning
// "Empty", is an argument error (invalid_args, user_error, recoverable); else other,
// system_error, recoverable.
[[nodiscard]] ToolErrorClass classifyToolError(std::string_view errorName) noexcept;

// The largest envelope a host text may produce before it is replaced by the short detail.
inline constexpr std::size_t kMaxHostEnvelopeBytes = 1048576;

// Appends the JSON form.
void writeToolErrorEnvelope(std::string& out, const ToolErrorEnvelope& envelope);
// The JSON form as a new text.
[[nodiscard]] std::string toolErrorJson(const ToolErrorEnvelope& envelope);

// Detail "<tool> failed with <error>", classified by the error name.
[[nodiscard]] std::string toolErrorText(std::string_view toolName, std::string_view errorName);
[[nodiscard]] std::string toolErrorText(std::string_view toolName, Error error);
// The given detail, classified by the error name.
[[nodiscard]] std::string toolErrorFromDetail(std::string_view errorName, std::string_view detail);

// "Tool '<given>' does not exist. Did you mean '<suggestion>'? Available tools: <list>",
// classified as UnknownTool.
[[nodiscard]] std::string unknownToolWithSuggestion(std::string_view givenName,
                                                    std::string_view suggestion,
                                                    std::string_view list);
// "Tool '<given>' does not exist. Available tools: <list>", classified as UnknownTool.
[[nodiscard]] std::string unknownToolPlain(std::string_view givenName, std::string_view list);
// The list of available tools when the visible names cannot be joined.
inline constexpr std::string_view kUnavailableToolList = "(unavailable)";

// "Tool '<given>' is outside the current execution policy", classified as ToolPolicyDenied
// (permission_denied, safety, not recoverable).
[[nodiscard]] std::string executionPolicyDeniedEnvelope(std::string_view givenName);

// A host tool's failure: the host's text as the detail when it is non-empty, valid UTF-8 and
// keeps the envelope within kMaxHostEnvelopeBytes; otherwise "<tool> failed with <error>".
// `errorName` is "HostToolFailed" or "HostToolRejected".
[[nodiscard]] std::string hostFailureText(std::string_view errorName, std::string_view toolName,
                                          std::string_view hostText);

// The project formal gate's plain refusal, with the hint for the TargetState (3: exists but is
// not a regular file; 4: could not be observed; no hint otherwise). Not recoverable.
[[nodiscard]] std::string projectRuleBlockedEnvelope(std::string_view toolName,
                                                     std::uint8_t targetState);

// The refusal that tells the model to recover with an exact Edit of the existing file
// (schema "quarniks-project-rule-recovery-v1").
[[nodiscard]] std::string projectRuleRecoveryEnvelope(std::string_view toolName);

}  // namespace engine::tools
