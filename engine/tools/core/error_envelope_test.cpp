/*
 * Checks the error envelope functions against results written out by hand: classification by name,
 * the texts of the enums, the exact bytes of the builders, escaping, and the size limit for host
 * texts. Case arrays are walked in a loop, with the row's name attached to a failure. Because the
 * expected JSON is spelled out and not built from the implementation's constants, a change to a
 * wording, a field order or a table entry covered here makes a test fail. The tests share no state
 * and can run in any order.
 */
#include "engine/tools/core/error_envelope.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/json/parse.h"

namespace engine::tools {
namespace {

using C = ToolErrorCode;
using K = ToolErrorCategory;

// ToolErrorClass has a defaulted equality operator, so one comparison per row covers the code, the
// category and the retry flag.
struct ClassCase {
  std::string_view name;
  ToolErrorClass want;
};

TEST(ClassifyToolError, FollowsTheTableThenThePrefixes) {
  // The prefix rows sit on the length limits: "Invalid" has exactly 7 bytes and "Empty" exactly 5,
  // both of which match. "Missin" is one byte short, and "Emp" and the empty name are too short
  // for either branch, so they give Other.
  const ClassCase cases[] = {
      {"NotRead", {C::NotRead, K::UserError, true}},
      {"Timeout", {C::Timeout, K::SystemError, true}},
      {"Aborted", {C::Aborted, K::Interrupted, true}},
      {"WorkingDirectoryUnavailable", {C::WorkingDirUnavailable, K::SystemError, false}},
      {"ChildExecFailed", {C::SpawnFailed, K::SystemError, false}},
      {"ArtifactPublishFailed", {C::IoError, K::SystemError, true}},
      {"PathTraversal", {C::PathTraversal, K::Safety, false}},
      {"ToolPolicyDenied", {C::PermissionDenied, K::Safety, false}},
      {"PreToolUseBlocked", {C::PermissionDenied, K::Safety, false}},
      {"ProjectExactEditNativeUnavailable", {C::ProjectRuleBlocked, K::Safety, false}},
      {"ExactRecoveryReplaceAllForbidden", {C::InvalidArgs, K::UserError, true}},
      {"UnknownTool", {C::UnknownTool, K::UserError, true}},
      {"OldLinesNotFound", {C::StringNotFound, K::UserError, true}},
      {"RequiredFirstPending", {C::RequiredFirstPending, K::UserError, true}},
      {"ImageInputUnsupported", {C::CapabilityUnsupported, K::SystemError, true}},
      {"NoMcpSessions", {C::CapabilityUnsupported, K::SystemError, false}},
      // Prefix rules.
      {"MissingFilePath", {C::InvalidArgs, K::UserError, true}},
      {"EmptyPatch", {C::InvalidArgs, K::UserError, true}},
      {"InvalidFieldType", {C::InvalidArgs, K::UserError, true}},
      {"Invalid", {C::InvalidArgs, K::UserError, true}},
      {"Empty", {C::InvalidArgs, K::UserError, true}},
      {"Emptyx", {C::InvalidArgs, K::UserError, true}},
      {"Missin", {C::Other, K::SystemError, true}},
      {"Emp", {C::Other, K::SystemError, true}},
      {"HostToolFailed", {C::Other, K::SystemError, true}},
      {"NotImplemented", {C::Other, K::SystemError, true}},
      {"", {C::Other, K::SystemError, true}},
      // Exact names only: case matters.
      {"notread", {C::Other, K::SystemError, true}},
  };
  for (const ClassCase& c : cases) {
    // Puts the row's name into the failure message. EXPECT_EQ does not stop the loop, so one run
    // reports every row that is wrong.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyToolError(c.name), c.want);
  }
}

TEST(ToolErrorEnvelope, CodeAndCategoryTextsInValueOrder) {
  // The position in this list is the numeric value of the code. Reordering the enumerators or the
  // implementation's array without the other therefore shows up as a mismatch.
  const std::string_view codes[] = {
      "not_read",         "stale_file",          "permission_denied", "dangerous_command",
      "project_rule_blocked", "timeout",         "aborted",           "spawn_failed",
      "working_dir_unavailable", "path_traversal", "invalid_args",    "unknown_tool",
      "io_error",         "file_not_found",      "multiple_matches",  "string_not_found",
      "no_op_edit",       "required_first_pending", "capability_unsupported", "other"};
  for (std::size_t i = 0; i < std::size(codes); ++i) {
    EXPECT_EQ(toolErrorCodeText(static_cast<ToolErrorCode>(i)), codes[i]);
  }
  // Categories are checked through their enumerators and not through numbers, so a swap of two
  // texts in the array is caught here as well.
  EXPECT_EQ(toolErrorCategoryText(K::UserError), "user_error");
  EXPECT_EQ(toolErrorCategoryText(K::SystemError), "system_error");
  EXPECT_EQ(toolErrorCategoryText(K::Safety), "safety");
  EXPECT_EQ(toolErrorCategoryText(K::Interrupted), "interrupted");
}

// got owns its bytes because the builders return new strings. The other two members are views of
// literals, which last for the whole run.
struct TextCase {
  std::string_view name;
  std::string got;
  std::string_view want;
};

TEST(ToolErrorEnvelope, BuildersGiveTheExactBytes) {
  // The J delimiter is needed because the "(unavailable)" row contains a closing parenthesis
  // followed by a quote, which would end a plain raw string. The row for state 3 uses ordinary
  // literals since raw strings do not process the hex escapes of the em dash. In the row with bad
  // UTF-8, the byte C3 must be followed by a byte from 80 to BF, and 28 is not one. States 2 and 0
  // both show that other target states add no hint.
  const TextCase cases[] = {
      {"argument error", toolErrorText("Write", Error::MissingFilePath),
       R"J({"error":{"code":"invalid_args","category":"user_error","detail":"Write failed with MissingFilePath","recoverable":true}})J"},
      {"handler error by name", toolErrorText("Bash", "Timeout"),
       R"J({"error":{"code":"timeout","category":"system_error","detail":"Bash failed with Timeout","recoverable":true}})J"},
      {"interrupted", toolErrorText("Bash", "Aborted"),
       R"J({"error":{"code":"aborted","category":"interrupted","detail":"Bash failed with Aborted","recoverable":true}})J"},
      {"unclassified", toolErrorText("Read", Error::NotImplemented),
       R"J({"error":{"code":"other","category":"system_error","detail":"Read failed with NotImplemented","recoverable":true}})J"},
      {"detail from the handler", toolErrorFromDetail("StringNotFound", "old_string not found"),
       R"J({"error":{"code":"string_not_found","category":"user_error","detail":"old_string not found","recoverable":true}})J"},
      {"unknown tool with suggestion", unknownToolWithSuggestion("Reed", "Read", "Read, Write"),
       R"J({"error":{"code":"unknown_tool","category":"user_error","detail":"Tool 'Reed' does not exist. Did you mean 'Read'? Available tools: Read, Write","recoverable":true}})J"},
      {"unknown tool plain", unknownToolPlain("Rd", kUnavailableToolList),
       R"J({"error":{"code":"unknown_tool","category":"user_error","detail":"Tool 'Rd' does not exist. Available tools: (unavailable)","recoverable":true}})J"},
      {"policy denial", executionPolicyDeniedEnvelope("Bash"),
       R"J({"error":{"code":"permission_denied","category":"safety","detail":"Tool 'Bash' is outside the current execution policy","recoverable":false}})J"},
      {"hook block", toolErrorFromDetail("PreToolUseBlocked", "blocked"),
       R"J({"error":{"code":"permission_denied","category":"safety","detail":"blocked","recoverable":false}})J"},
      {"host text", hostFailureText("HostToolFailed", "Lookup", "backend down"),
       R"J({"error":{"code":"other","category":"system_error","detail":"backend down","recoverable":true}})J"},
      {"host text empty", hostFailureText("HostToolRejected", "Lookup", ""),
       R"J({"error":{"code":"other","category":"system_error","detail":"Lookup failed with HostToolRejected","recoverable":true}})J"},
      {"host text not UTF-8", hostFailureText("HostToolFailed", "Lookup", "bad \xC3\x28 text"),
       R"J({"error":{"code":"other","category":"system_error","detail":"Lookup failed with HostToolFailed","recoverable":true}})J"},
      {"blocked, regular file", projectRuleBlockedEnvelope("Write", 2),
       R"J({"error":{"code":"project_rule_blocked","category":"safety","detail":"Project formal rule blocked tool 'Write' before dispatch.","recoverable":false}})J"},
      {"blocked, not a regular file", projectRuleBlockedEnvelope("Edit", 3),
       "{\"error\":{\"code\":\"project_rule_blocked\",\"category\":\"safety\",\"detail\":"
       "\"Project formal rule blocked tool 'Edit' before dispatch. The target path exists but "
       "is not a regular file \xE2\x80\x94 it is likely a symlink or a directory. Check with "
       "`ls -la <path>`; if it is a symlink, read and edit the resolved real path directly "
       "instead of retrying this call.\",\"recoverable\":false}}"},
      {"blocked, unobservable", projectRuleBlockedEnvelope("Edit", 4),
       R"J({"error":{"code":"project_rule_blocked","category":"safety","detail":"Project formal rule blocked tool 'Edit' before dispatch. The target path could not be observed (ambiguous filesystem state); verify the path exists and is accessible before retrying a different approach.","recoverable":false}})J"},
      {"blocked, no target", projectRuleBlockedEnvelope("Bash", 0),
       R"J({"error":{"code":"project_rule_blocked","category":"safety","detail":"Project formal rule blocked tool 'Bash' before dispatch.","recoverable":false}})J"},
      {"recovery contract", projectRuleRecoveryEnvelope("Write"),
       R"J({"error":{"code":"project_rule_blocked","category":"safety","detail":"Project formal rule blocked tool 'Write' before dispatch. Do not retry the blocked tool; follow the recovery contract.","recoverable":false,"recovery":{"schema_version":"quarniks-project-rule-recovery-v1","task_recoverable":true,"action":"edit_existing_file_exact","requirements":["Use Edit on the existing regular file; this is not permission to retry Write.","For whole-file replacement, old_string must match the current file exactly, including whether it ends with a newline.","Reuse the blocked Write content as new_string exactly; do not add or remove a terminal newline.","Read or otherwise reobserve the final file before reporting completion."]}}})J"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
    // The byte comparison alone would accept a missing brace if the expected text had the same
    // mistake. Parsing checks independently that the result is JSON.
    EXPECT_TRUE(platform::json::parse(c.got).has_value());
  }
}

TEST(ToolErrorEnvelope, NotRegularFileHintIs217Bytes) {
  // Both envelopes use the same tool name, so everything except the hint cancels out in the
  // subtraction. The hint holds nothing that needs escaping, so the difference is its own length,
  // with the em dash counted as three bytes.
  const std::string base = projectRuleBlockedEnvelope("Edit", 2);
  const std::string hinted = projectRuleBlockedEnvelope("Edit", 3);
  EXPECT_EQ(hinted.size() - base.size(), 217U);
}

TEST(ToolErrorEnvelope, DetailIsEscapedAndStaysValidJson) {
  // The zero byte is appended as a separate one-character string, because a std::string built from
  // a literal pointer ends at the first zero. The two bytes C3 A9 are one valid UTF-8 character.
  const std::string detail = std::string("say \"hi\" \\ tab\t nl\n bell\x07 bs\b ff\f del\x7F ") +
                             "\xC3\xA9" + std::string(1, '\0');
  const std::string got = toolErrorFromDetail("NotRead", detail);
  EXPECT_EQ(got,
            "{\"error\":{\"code\":\"not_read\",\"category\":\"user_error\",\"detail\":"
            "\"say \\\"hi\\\" \\\\ tab\\t nl\\n bell\\u0007 bs\\b ff\\f del\x7F \xC3\xA9\\u0000\","
            "\"recoverable\":true}}");
  auto parsed = platform::json::parse(got);
  ASSERT_TRUE(parsed.has_value());
  const auto* error = parsed->find("error");
  // These have to be ASSERT checks: the last line goes through both pointers, and an EXPECT would
  // carry on and use a null one.
  ASSERT_NE(error, nullptr);
  ASSERT_NE(error->find("detail"), nullptr);
  // The round trip shows that the escapes decode back to the very bytes that went in, the trailing
  // zero byte included.
  EXPECT_EQ(error->find("detail")->asString(), detail);
}

TEST(ToolErrorEnvelope, HostTextThatWouldPassTheSizeCapFallsBack) {
  // The envelope around a host text adds 89 bytes; find the largest text that still fits.
  const std::string shortForm = hostFailureText("HostToolFailed", "Lookup", "");
  // Measured with toolErrorFromDetail because an empty host text would make hostFailureText take
  // its fallback. Measuring also keeps the test valid if the fixed part of the envelope changes
  // length.
  const std::size_t overhead = toolErrorFromDetail("HostToolFailed", "").size();
  // The letter a needs no escape, so each byte of text adds one byte to the envelope. This text
  // lands exactly on the limit and the next one is a single byte over.
  const std::string fits(kMaxHostEnvelopeBytes - overhead, 'a');
  const std::string tooBig(kMaxHostEnvelopeBytes - overhead + 1, 'a');
  const std::string kept = hostFailureText("HostToolFailed", "Lookup", fits);
  // A size equal to the limit is still accepted.
  EXPECT_EQ(kept.size(), kMaxHostEnvelopeBytes);
  EXPECT_NE(kept.find(fits), std::string::npos);
  EXPECT_EQ(hostFailureText("HostToolFailed", "Lookup", tooBig), shortForm);
  // Escaping counts: quotes double in size inside the envelope.
  const std::string quotes((kMaxHostEnvelopeBytes - overhead) / 2 + 1, '"');
  // Half the room plus one is enough to overflow: with 11 bytes left, 11 / 2 + 1 gives 6 quotes,
  // which take 12 bytes once escaped. The raw text alone would have fitted easily.
  EXPECT_EQ(hostFailureText("HostToolFailed", "Lookup", quotes), shortForm);
}

TEST(ToolErrorEnvelope, NamesAreNeverTruncated) {
  const std::string longName(5000, 'n');
  // The search below looks for the whole 5000-byte name joined to the rest of the detail, so a cut
  // anywhere in the name would make it fail.
  const std::string got = toolErrorText(longName, "Timeout");
  EXPECT_NE(got.find(longName + " failed with Timeout"), std::string::npos);
}

}  // namespace
}  // namespace engine::tools
