/*
 * Builds the JSON text that a failed tool call answers with, from an error name and a detail.
 * Functions that work from an error name assemble a detail and hand it to classified, which looks
 * up the code, category and retry flag and passes them through toolErrorJson to
 * writeToolErrorEnvelope. The two project-rule functions bypass that path: they start from a
 * ready-made prefix with code and category already spelled out, then add the escaped detail and
 * their own ending. Details stay plain text until the single escaping step at the end. The enum
 * values, the text arrays and the name table are tied together by position and spelling, so they
 * have to change together.
 */
#include "engine/tools/core/error_envelope.h"

#include <array>

#include "engine/support/json_escape.h"
#include "engine/support/text.h"

namespace engine::tools {
namespace {

using C = ToolErrorCode;
using K = ToolErrorCategory;

struct NamedClass {
  std::string_view name;
  ToolErrorClass cls;
};

// Looked up in this order; the first exact match wins.
constexpr std::array<NamedClass, 35> kErrorClasses{{
    {"NotRead", {C::NotRead, K::UserError, true}},
    {"StaleFile", {C::StaleFile, K::UserError, true}},
    {"Timeout", {C::Timeout, K::SystemError, true}},
    {"Aborted", {C::Aborted, K::Interrupted, true}},
    {"SpawnError", {C::SpawnFailed, K::SystemError, true}},
    {"WorkingDirectoryUnavailable", {C::WorkingDirUnavailable, K::SystemError, false}},
    {"ChildChdirFailed", {C::WorkingDirUnavailable, K::SystemError, false}},
    {"ChildExecFailed", {C::SpawnFailed, K::SystemError, false}},
    {"ArtifactPublishFailed", {C::IoError, K::SystemError, true}},
    {"PathTraversal", {C::PathTraversal, K::Safety, false}},
    {"DangerousCommand", {C::DangerousCommand, K::Safety, false}},
    {"PermissionDenied", {C::PermissionDenied, K::Safety, false}},
    {"ToolPolicyDenied", {C::PermissionDenied, K::Safety, false}},
    {"PreToolUseBlocked", {C::PermissionDenied, K::Safety, false}},
    {"ProjectRuleBlocked", {C::ProjectRuleBlocked, K::Safety, false}},
    {"ProjectRulesRequireSynchronousExecution", {C::ProjectRuleBlocked, K::Safety, false}},
    {"ProjectRulesRequireSynchronousAgent", {C::ProjectRuleBlocked, K::Safety, false}},
    {"ProjectExactEditNotAuthorized", {C::ProjectRuleBlocked, K::Safety, false}},
    {"ProjectExactEditNativeUnavailable", {C::ProjectRuleBlocked, K::Safety, false}},
    {"ExactRecoverySourceChanged", {C::StaleFile, K::UserError, true}},
    {"ExactRecoveryTargetUnavailable", {C::FileNotFound, K::UserError, true}},
    {"ExactRecoveryReplaceAllForbidden", {C::InvalidArgs, K::UserError, true}},
    {"UnknownTool", {C::UnknownTool, K::UserError, true}},
    {"NoToolMatch", {C::UnknownTool, K::UserError, true}},
    {"FileNotFound", {C::FileNotFound, K::UserError, true}},
    {"MultipleMatches", {C::MultipleMatches, K::UserError, true}},
    {"StringNotFound", {C::StringNotFound, K::UserError, true}},
    {"ContextNotFound", {C::StringNotFound, K::UserError, true}},
    {"OldLinesNotFound", {C::StringNotFound, K::UserError, true}},
    {"NoOpEdit", {C::NoOpEdit, K::UserError, true}},
    {"RequiredFirstPending", {C::RequiredFirstPending, K::UserError, true}},
    {"ImageInputUnsupported", {C::CapabilityUnsupported, K::SystemError, true}},
    {"ImageTooLarge", {C::InvalidArgs, K::UserError, true}},
    {"NoMcpSessions", {C::CapabilityUnsupported, K::SystemError, false}},
    {"McpServerNotFound", {C::InvalidArgs, K::UserError, true}},
}};

// Indexed by the numeric value of ToolErrorCode: InvalidArgs is 10 and index 10 holds
// invalid_args. A new code needs its text at the same index. "other" has to stay last, because
// toolErrorCodeText answers out-of-range values with the last entry.
constexpr std::array<std::string_view, 20> kCodeTexts{
    "not_read",         "stale_file",         "permission_denied",
    "dangerous_command", "project_rule_blocked", "timeout",
    "aborted",          "spawn_failed",       "working_dir_unavailable",
    "path_traversal",   "invalid_args",       "unknown_tool",
    "io_error",         "file_not_found",     "multiple_matches",
    "string_not_found", "no_op_edit",         "required_first_pending",
    "capability_unsupported", "other"};

// Indexed by the value of ToolErrorCategory. The size of four also matches the mask in
// toolErrorCategoryText, so a fifth category means changing both.
constexpr std::array<std::string_view, 4> kCategoryTexts{"user_error", "system_error", "safety",
                                                         "interrupted"};

// Repeats by hand the texts for ProjectRuleBlocked and Safety, so renaming either in the arrays
// above means changing it here too. It stops right before the detail value; the caller must append
// a JSON string, the rest of the error object and the closing braces.
constexpr std::string_view kBlockedPrefix =
    "{\"error\":{\"code\":\"project_rule_blocked\",\"category\":\"safety\",\"detail\":";

// The leading space separates the hint from the period that ends blockedDetail. The three hex
// escapes are one em dash in UTF-8, and they count as three bytes in the length the test expects.
constexpr std::string_view kNotRegularHint =
    " The target path exists but is not a regular file \xE2\x80\x94 it is likely a symlink or a "
    "directory. Check with `ls -la <path>`; if it is a symlink, read and edit the resolved real "
    "path directly instead of retrying this call.";
constexpr std::string_view kUnobservedHint =
    " The target path could not be observed (ambiguous filesystem state); verify the path "
    "exists and is accessible before retrying a different approach.";

// Written in this order into the requirements array. Entries are plain text here and are escaped
// when projectRuleRecoveryEnvelope writes them.
constexpr std::array<std::string_view, 4> kRecoveryRequirements{
    "Use Edit on the existing regular file; this is not permission to retry Write.",
    "For whole-file replacement, old_string must match the current file exactly, including "
    "whether it ends with a newline.",
    "Reuse the blocked Write content as new_string exactly; do not add or remove a terminal "
    "newline.",
    "Read or otherwise reobserve the final file before reporting completion."};

// The error name serves only for the lookup and does not reach the output by itself. A caller that
// wants the model to see it must put it in the detail, as failedWith does.
std::string classified(std::string_view errorName, std::string detail) {
  const ToolErrorClass cls = classifyToolError(errorName);
  return toolErrorJson({std::move(detail), cls.code, cls.category, cls.recoverable});
}

std::string failedWith(std::string_view toolName, std::string_view errorName) {
  std::string detail;
  // 13 is the length of " failed with " including both outer spaces, so the reservation is exact:
  // "Bash" and "Timeout" need 4 + 7 + 13 = 24 bytes.
  detail.reserve(toolName.size() + errorName.size() + 13);
  detail.append(toolName).append(" failed with ").append(errorName);
  return detail;
}

std::string blockedDetail(std::string_view toolName) {
  std::string detail = "Project formal rule blocked tool '";
  detail.append(toolName).append("' before dispatch.");
  return detail;
}

}  // namespace

std::string_view toolErrorCodeText(ToolErrorCode code) noexcept {
  // A value cast from outside the enum gives "other" instead of an index past the end.
  const auto i = static_cast<std::size_t>(code);
  return i < kCodeTexts.size() ? kCodeTexts[i] : kCodeTexts.back();
}

std::string_view toolErrorCategoryText(ToolErrorCategory category) noexcept {
  // The mask keeps the index within 0 to 3, so a value outside the enum wraps round: 5 gives index
  // 1, "system_error".
  return kCategoryTexts[static_cast<std::size_t>(category) & 3U];
}

ToolErrorClass classifyToolError(std::string_view errorName) noexcept {
  // The table goes first, so an entry added with a name such as "InvalidX" would take precedence
  // over the prefix rule below.
  for (const NamedClass& entry : kErrorClasses) {
    if (entry.name == errorName) return entry.cls;
  }
  constexpr ToolErrorClass kArgumentError{C::InvalidArgs, K::UserError, true};
  // "Missing" and "Invalid" are 7 bytes long, so shorter names can only match "Empty". "Emptyx"
  // has 6 bytes and takes the second branch, while "Missin" matches nothing and ends up as Other.
  if (errorName.size() >= 7) {
    if (errorName.starts_with("Missing") || errorName.starts_with("Empty") ||
        errorName.starts_with("Invalid")) {
      return kArgumentError;
    }
  } else if (errorName.size() >= 5 && errorName.starts_with("Empty")) {
    return kArgumentError;
  }
  return {C::Other, K::SystemError, true};
}

// Appends without clearing out, so the object can be placed after text that is already there. Code
// and category come from the arrays above and need no escaping; the detail is the one free text,
// and its writer adds the surrounding quotes.
void writeToolErrorEnvelope(std::string& out, const ToolErrorEnvelope& envelope) {
  out.append("{\"error\":{\"code\":\"");
  out.append(toolErrorCodeText(envelope.code));
  out.append("\",\"category\":\"");
  out.append(toolErrorCategoryText(envelope.category));
  out.append("\",\"detail\":");
  support::writeJsonStringShortEscapes(out, envelope.detail);
  out.append(",\"recoverable\":");
  out.append(envelope.recoverable ? "true" : "false");
  out.append("}}");
}

std::string toolErrorJson(const ToolErrorEnvelope& envelope) {
  std::string out;
  // A sizing hint, not a limit. The bytes around the detail come to 83 for other, system_error and
  // true, but to 102 for working_dir_unavailable, system_error and false, and escapes lengthen the
  // detail further.
  out.reserve(envelope.detail.size() + 96);
  writeToolErrorEnvelope(out, envelope);
  return out;
}

std::string toolErrorText(std::string_view toolName, std::string_view errorName) {
  return classified(errorName, failedWith(toolName, errorName));
}

std::string toolErrorText(std::string_view toolName, Error error) {
  // Classification depends on errorName returning the same spelling that the table and the prefix
  // rules use.
  return toolErrorText(toolName, errorName(error));
}

std::string toolErrorFromDetail(std::string_view errorName, std::string_view detail) {
  return classified(errorName, std::string(detail));
}

std::string unknownToolWithSuggestion(std::string_view givenName, std::string_view suggestion,
                                      std::string_view list) {
  std::string detail = "Tool '";
  detail.append(givenName)
      .append("' does not exist. Did you mean '")
      .append(suggestion)
      .append("'? Available tools: ")
      .append(list);
  return classified("UnknownTool", std::move(detail));
}

std::string unknownToolPlain(std::string_view givenName, std::string_view list) {
  std::string detail = "Tool '";
  detail.append(givenName).append("' does not exist. Available tools: ").append(list);
  return classified("UnknownTool", std::move(detail));
}

std::string executionPolicyDeniedEnvelope(std::string_view givenName) {
  std::string detail = "Tool '";
  detail.append(givenName).append("' is outside the current execution policy");
  return classified("ToolPolicyDenied", std::move(detail));
}

std::string hostFailureText(std::string_view errorName, std::string_view toolName,
                            std::string_view hostText) {
  // The escaping writer leaves bytes above the control range unchanged, so invalid UTF-8 would go
  // straight into the JSON. Such a text is dropped as a whole, not repaired.
  if (!hostText.empty() && support::isValidUtf8(hostText)) {
    std::string envelope = toolErrorFromDetail(errorName, hostText);
    // The limit applies to the finished envelope, after escaping. A host text of 600,000 quotes is
    // below the limit itself but doubles to 1,200,000 bytes and is replaced.
    if (envelope.size() <= kMaxHostEnvelopeBytes) return envelope;
  }
  // The fallback uses the same error name, so code, category and retry flag stay the same and only
  // the detail changes.
  return toolErrorText(toolName, errorName);
}

std::string projectRuleBlockedEnvelope(std::string_view toolName, std::uint8_t targetState) {
  std::string detail = blockedDetail(toolName);
  // The hints are added before escaping so that they become part of the one detail string.
  if (targetState == 3) detail.append(kNotRegularHint);
  if (targetState == 4) detail.append(kUnobservedHint);
  std::string out(kBlockedPrefix);
  support::writeJsonStringShortEscapes(out, detail);
  out.append(",\"recoverable\":false}}");
  return out;
}

std::string projectRuleRecoveryEnvelope(std::string_view toolName) {
  std::string detail = blockedDetail(toolName);
  detail.append(" Do not retry the blocked tool; follow the recovery contract.");
  std::string out(kBlockedPrefix);
  support::writeJsonStringShortEscapes(out, detail);
  // recoverable is false for the blocked call, while task_recoverable inside the recovery object
  // is true: the same call must not be repeated, but the task can go on through Edit.
  out.append(",\"recoverable\":false,\"recovery\":{\"schema_version\":\"");
  out.append("quarniks-project-rule-recovery-v1");
  out.append(
      "\",\"task_recoverable\":true,\"action\":\"edit_existing_file_exact\",\"requirements\":[");
  for (std::size_t i = 0; i < kRecoveryRequirements.size(); ++i) {
    if (i != 0) out.push_back(',');
    support::writeJsonStringShortEscapes(out, kRecoveryRequirements[i]);
  }
  // Closes, in order, the requirements array, the recovery object, the error object and the outer
  // object. The recovery object sits inside error, not beside it.
  out.append("]}}}");
  return out;
}

}  // namespace engine::tools
