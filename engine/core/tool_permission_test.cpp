/*
 * Runs tool calls through the permission hook on a test Session and checks the verdict together
 * with what the hook leaves behind: the provenance record, the pending ask and the callback
 * status. The fixture turns short inputs into argument texts, grants and MCP bindings, so a test
 * reads as open, begin a Run, evaluate, compare. State carries over between calls of one Session,
 * so the order of the expectations matters: the provenance read after a call describes the last
 * evaluated call. The two tests at the end need no Session and check grant shapes, rule identities
 * and invalid bindings directly.
 */
#include "engine/core/tool_permission.h"

#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/permission_session_test.h"
#include "tests/support/matchers.h"

namespace engine::core {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;

// Values for the hook's `reason` argument, which has to stay within 0 to 8. Under mode 4 the tests
// see 5 end as a denial from CoreSafety and 7 as an allow from ActiveSkill.
constexpr std::uint8_t kNoRule = 0;
constexpr std::uint8_t kSensitivePath = 5;
constexpr std::uint8_t kSkillAllows = 7;

class ToolPermission : public PermissionSessionFixture {
 protected:
  // Pastes path and content into the JSON text without escaping, so a quote or backslash in either
  // would change or break the object.
  std::string writeArgs(std::string_view path, std::string_view content = "x") const {
    return R"({"file_path":")" + std::string(path) + R"(","content":")" + std::string(content) + "\"}";
  }
  PermissionVerdict evaluate(std::string_view name, std::string_view args, std::uint8_t reason = kNoRule) {
    return evaluateToolPermission(*session, name, args, reason);
  }
  const PermissionProvenance& provenance() { return session->permission.provenance; }
  const PendingAsk& pending() { return session->permission.pendingAsk; }

  // Adds a grant the way an answer does.
  void grant(std::uint8_t response, std::string_view tool, const FileTarget& target) {
    // A built-in binding must carry the zero digest; the rule identity below hashes it, so the
    // same binding has to be used here and in the lookup.
    const ToolBinding binding{std::string(tool), kTargetBuiltin, {}};
    const GrantView view{.toolName = tool,
                         .targetKind = kTargetBuiltin,
                         .ruleId = permissionRuleIdentity(binding, 1, target.identity),
                         .fileTarget = 1,
                         .targetDigest = target.identity};
    // Passing the current generation makes the grant count for the calls that follow. ASSERT_TRUE
    // leaves only this helper on failure; the calling test goes on.
    ASSERT_TRUE(addPermissionRule(session->grants, response, view, session->grants.generation()));
  }
  // Binds the tool "search" of the server "docs" under the model-facing name given.
  const RunMcpToolBinding& bindDocsSearch(std::string modelName, std::uint64_t argumentByteLimit) {
    RunMcpToolBinding tool;
    tool.modelName = std::move(modelName);
    tool.serverName = "docs";
    tool.toolName = "search";
    tool.argumentByteLimit = argumentByteLimit;
    tool.jsonLimits = mcp::JsonLimits{.maxMembers = 8, .maxTokens = 64, .maxValues = 16, .maxDepth = 4};
    // One non-zero byte is enough: a binding in the MCP namespace with a zero digest would be
    // refused as InvalidIdentity.
    tool.serverBindingId[0] = 1;
    session->permission.mcpBindings.push_back(std::move(tool));
    // The reference points into the vector, so a further push_back may invalidate it. A test that
    // keeps the binding copies it.
    return session->permission.mcpBindings.back();
  }
  // Uses EXPECT_TRUE because the ASSERT macros need a void function. After a failure the caller
  // gets an empty target, not a dereferenced error.
  FileTarget targetOf(std::string_view tool, std::string_view args) {
    auto t = deriveFileTarget(ToolBinding{std::string(tool), kTargetBuiltin, {}}, args, permissionPathContext(*session));
    EXPECT_TRUE(t && t->present);
    return t ? *t : FileTarget{};
  }
};

// No opinion still leaves work behind. The record names BuiltinClassification as the source, while
// the pending ask keeps ModeFallback for the round trip that may follow.
TEST_F(ToolPermission, BuiltinToolWithoutRuleOrGrantIsLeftToTheEngine) {
  open();
  beginRun();
  EXPECT_EQ(evaluate("Write", writeArgs("notes.txt")), kVerdictNone);
  EXPECT_TRUE(provenance().valid);
  EXPECT_EQ(provenance().source, PermissionSource::BuiltinClassification);
  EXPECT_EQ(provenance().runId, 1u);
  EXPECT_EQ(provenance().binding, (ToolBinding{"Write", kTargetBuiltin, {}}));
  // The engine will ask: the round trip must find this very call.
  EXPECT_TRUE(pending().present);
  EXPECT_EQ(pending().source, PermissionSource::ModeFallback);
  EXPECT_THAT(canonicalArgumentsDigest(writeArgs("notes.txt")), IsOkAndHolds(pending().call.argumentsDigest));
}

TEST_F(ToolPermission, NoProvenanceOutsideARun) {
  open();
  EXPECT_EQ(evaluate("Write", writeArgs("notes.txt")), kVerdictNone);
  EXPECT_FALSE(provenance().valid);
}

// Mode 4 converts an ask into a denial whatever caused it, the mode itself or a sensitive path,
// and the source tells the two apart. No pending ask may remain, since no round trip will take it
// up.
TEST_F(ToolPermission, DontAskTurnsEveryAskIntoADenialWithoutPendingAsk) {
  open(4);
  beginRun();
  EXPECT_EQ(evaluate("Write", writeArgs("notes.txt")), kVerdictDeny);
  EXPECT_EQ(provenance().source, PermissionSource::ModeFallback);
  EXPECT_FALSE(pending().present);
  EXPECT_EQ(evaluate("Write", writeArgs(".env"), kSensitivePath), kVerdictDeny);
  EXPECT_EQ(provenance().source, PermissionSource::CoreSafety);
  EXPECT_FALSE(pending().present);
  // An allow that ends the decision stays an allow.
  EXPECT_EQ(evaluate("Write", writeArgs("notes.txt"), kSkillAllows), kVerdictAllow);
  EXPECT_EQ(provenance().source, PermissionSource::ActiveSkill);
}

// A host tool has no engine classification to fall back on, so the mode alone decides: 1 asks, 5
// allows, 4 denies.
TEST_F(ToolPermission, HostToolFallsBackToTheMode) {
  struct Case {
    std::uint32_t mode;
    PermissionVerdict want;
  };
  for (const Case c : {Case{1, kVerdictAsk}, Case{5, kVerdictAllow}, Case{4, kVerdictDeny}}) {
    SCOPED_TRACE(c.mode);
    open(c.mode);
    beginRun();
    EXPECT_EQ(evaluate("Lookup", R"({"q":1})"), c.want);
    EXPECT_EQ(provenance().source, PermissionSource::ModeFallback);
    EXPECT_EQ(provenance().binding.bindingNamespace, kTargetHost);
    // googletest calls TearDown once more after the body, so the round's pointers and slices are
    // cleared by hand here; the next open then starts from an empty fixture.
    TearDown();
    session = nullptr;
    runtime = nullptr;
    builtinSlices.clear();
    toolSlices.clear();
  }
}

TEST_F(ToolPermission, FileTargetAllowGrantCoversThatPathOnlyForThatToolAndGeneration) {
  open();
  beginRun();
  grant(kDecisionAllowSession, "Write", targetOf("Write", writeArgs("notes.txt")));

  // "./sub/../notes.txt" normalises to the same file as "notes.txt", so the target identity
  // matches. The content differs, so the arguments digest does not: only the file target can have
  // produced this allow.
  EXPECT_EQ(evaluate("Write", writeArgs("./sub/../notes.txt", "other content")), kVerdictAllow);
  EXPECT_EQ(provenance().source, PermissionSource::SessionAllow);
  EXPECT_TRUE(provenance().usedSessionGrant);
  EXPECT_TRUE(provenance().ruleIdPresent);
  EXPECT_FALSE(pending().present);

  EXPECT_EQ(evaluate("Write", writeArgs("other.txt")), kVerdictNone);
  // Same file, other tool: the tool name is part of the rule identity, so a Write grant does not
  // reach Edit.
  EXPECT_EQ(evaluate("Edit", R"({"file_path":"notes.txt","old_string":"a","new_string":"b"})"), kVerdictNone);

  // A grant of the previous generation, even one still in the set, covers nothing.
  const std::vector<SessionGrant> previous = session->grants.snapshot();
  // The old grants are put back after the generation has moved on. The call is thus refused cover
  // because of the grant's generation, not because the set is empty.
  startGrantGeneration(session->grants, session->grants.generation() + 1);
  session->grants.replaceForRestore(previous);
  EXPECT_EQ(evaluate("Write", writeArgs("notes.txt")), kVerdictNone);
}

// The arguments of open after the mode are the allow, ask and deny rules. Matching tries an
// explicit deny before any grant, so the session's allow is never reached.
TEST_F(ToolPermission, EngineDenyRuleBeatsAnAllowGrant) {
  open(1, {}, {}, {"Write"});
  beginRun();
  grant(kDecisionAllowSession, "Write", targetOf("Write", writeArgs("notes.txt")));
  EXPECT_EQ(evaluate("Write", writeArgs("notes.txt")), kVerdictDeny);
  EXPECT_EQ(provenance().source, PermissionSource::ExplicitDeny);
}

TEST_F(ToolPermission, DenyGrantBeatsAnEngineAllowRule) {
  open(1, {"Write"});
  beginRun();
  // Shows first that the allow rule works for a path without a grant; the denial further down can
  // then only come from the grant.
  EXPECT_EQ(evaluate("Write", writeArgs("a.txt")), kVerdictAllow);
  EXPECT_EQ(provenance().source, PermissionSource::ExplicitAllow);
  grant(kDecisionDenySession, "Write", targetOf("Write", writeArgs("notes.txt")));
  EXPECT_EQ(evaluate("Write", writeArgs("notes.txt")), kVerdictDeny);
  EXPECT_EQ(provenance().source, PermissionSource::SessionDeny);
}

// With an ask rule the hook itself answers ask, whereas the same call without a rule gets no
// opinion.
TEST_F(ToolPermission, ExplicitAskRuleAsksWithItsSource) {
  open(1, {}, {"Write"});
  beginRun();
  EXPECT_EQ(evaluate("Write", writeArgs("a.txt")), kVerdictAsk);
  EXPECT_EQ(pending().source, PermissionSource::ExplicitAsk);
}

TEST_F(ToolPermission, FileTargetOfEachArgumentShape) {
  open();
  struct Case {
    std::string_view name;
    std::string_view tool;
    std::string args;
    std::string path;  // empty: no target
  };
  const Case cases[] = {
      {"relative file_path", "Write", writeArgs("a/./b/../c.txt"), workspace + "/a/c.txt"},
      {"Write with only path", "Write", R"({"path":"p.txt","content":""})", workspace + "/p.txt"},
      {"Edit with only path", "Edit", R"({"path":"p.txt"})", ""},
      {"Write with two file_path members", "Write", R"({"file_path":"a.txt","file_path":"b.txt"})", ""},
      {"escaped key", "Write", R"({"file\u005fpath":"a.txt"})", ""},
      {"not a string", "Write", R"({"file_path":3})", ""},
      {"not an object", "Write", R"(["a.txt"])", ""},
      {"Read has none", "Read", R"({"file_path":"a.txt"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target =
        deriveFileTarget(ToolBinding{std::string(c.tool), kTargetBuiltin, {}}, c.args, permissionPathContext(*session));
    ASSERT_TRUE(target);
    EXPECT_EQ(target->present, !c.path.empty());
    EXPECT_EQ(target->path, c.path);
    if (target->present) {
      EXPECT_EQ(target->identity, fileTargetIdentity(c.path));
    }
  }
  // A host binding with a zero digest is invalid, which is an error even though a valid host
  // binding would merely have no target.
  EXPECT_THAT(deriveFileTarget(ToolBinding{"Lookup", kTargetHost, {}}, "{}", {}), ErrorIs(Error::InvalidIdentity));
}

TEST_F(ToolPermission, BindingsOfEachKind) {
  open();
  EXPECT_THAT(resolveToolBinding(*session, "Skill"), IsOkAndHolds(ToolBinding{"Skill", kTargetBuiltin, {}}));
  EXPECT_THAT(resolveToolBinding(*session, "Read"), IsOkAndHolds(ToolBinding{"Read", kTargetBuiltin, {}}));
  auto hostTool = resolveToolBinding(*session, "Lookup");
  ASSERT_TRUE(hostTool);
  EXPECT_EQ(hostTool->bindingNamespace, kTargetHost);
  EXPECT_FALSE(isZeroDigest(hostTool->digest));
  // "Bash" is among the facade built-ins, yet it resolves only if the Session offers it. Names
  // also compare case-sensitively, as "read" shows.
  EXPECT_THAT(resolveToolBinding(*session, "Bash"), ErrorIs(Error::InvalidIdentity));  // not a Session tool
  EXPECT_THAT(resolveToolBinding(*session, "read"), ErrorIs(Error::InvalidIdentity));
}

TEST_F(ToolPermission, UnknownToolAndArgumentsThatAreNotAnObjectAreDenied) {
  open();
  beginRun();
  EXPECT_EQ(evaluate("Nope", "{}"), kVerdictDeny);
  EXPECT_EQ(evaluate("Write", "[]"), kVerdictDeny);
  EXPECT_EQ(evaluate("Write", ""), kVerdictDeny);
}

TEST_F(ToolPermission, McpArgumentsOutsideTheServerLimitsAreDenied) {
  open();
  beginRun();
  const RunMcpToolBinding tool = bindDocsSearch("mcp__docs__search", 12);

  // Detail 2 means not an object. Such a refusal leaves the callback status at zero, unlike the
  // size refusal below; as the first status written stays, this has to be checked before that one.
  EXPECT_EQ(checkMcpCallArguments("[]", 12, tool.jsonLimits).detail, 2);
  EXPECT_EQ(evaluate("mcp__docs__search", "[]"), kVerdictDeny);
  EXPECT_EQ(provenance().source, PermissionSource::CoreSafety);
  EXPECT_EQ(callbackStatus(), 0u);

  // Exactly at the limit: two braces, three bytes of key, a colon and six bytes of value make 12,
  // which is accepted. One more letter gives 13 and is refused.
  const std::string atLimit = R"({"q":"abcd"})";
  ASSERT_EQ(atLimit.size(), 12u);
  EXPECT_EQ(evaluate("mcp__docs__search", atLimit), kVerdictAsk);  // the mode's fallback for MCP tools
  EXPECT_EQ(provenance().binding.name, "search");
  EXPECT_EQ(provenance().binding.bindingNamespace, kTargetMcp);

  EXPECT_EQ(evaluate("mcp__docs__search", R"({"q":"abcde"})"), kVerdictDeny);
  EXPECT_EQ(callbackStatus(), kCallbackResourceLimit);
  EXPECT_EQ(provenance().failureStatus, kCallbackResourceLimit);
}

TEST_F(ToolPermission, McpRulesNameTheServerAndTheToolsOwnName) {
  open(1, {"mcp__docs__search"});
  beginRun();
  // The model-facing name differs from the rule on purpose. The rule text is matched against
  // "mcp__", the server "docs", "__" and the tool's own name "search", so the name the model uses
  // does not matter.
  bindDocsSearch("docs_search", 1024);
  EXPECT_EQ(evaluate("docs_search", "{}"), kVerdictAllow);
  EXPECT_EQ(provenance().source, PermissionSource::ExplicitAllow);
}

TEST(PermissionIdentities, GrantShapesAndRuleIdentity) {
  const ToolBinding write{"Write", kTargetBuiltin, {}};
  const ToolBinding read{"Read", kTargetBuiltin, {}};
  Digest32 someDigest{};
  someDigest[0] = 7;
  const ToolBinding host{"Lookup", kTargetHost, someDigest};
  const ToolBinding mcpTool{"search", kTargetMcp, someDigest};
  // Scope 1 fits Write but not Read, scope 0 fits Read and MCP tools, and neither the host tool
  // nor Skill accepts an exact-arguments grant.
  EXPECT_TRUE(grantFitsBinding(write, 1));
  EXPECT_FALSE(grantFitsBinding(read, 1));
  EXPECT_TRUE(grantFitsBinding(read, 0));
  EXPECT_FALSE(grantFitsBinding(host, 0));
  EXPECT_TRUE(grantFitsBinding(mcpTool, 0));
  EXPECT_FALSE(grantFitsBinding(ToolBinding{"Skill", kTargetBuiltin, {}}, 0));

  // SHA-256 over the tag with its zero byte, namespace, name length and name, digest, scope, target.
  platform::crypto::Sha256 hash;
  // The length is given because a view made from the literal alone would stop before the zero
  // byte: 28 characters of tag plus the zero make 29.
  hash.update(std::string_view("duvadavaz-r6-permission-rule\0", 29));
  // Namespace 0 in one byte, then the name length 5 as eight bytes, lowest first. Changing the
  // width or byte order would change every rule identity.
  const std::uint8_t head[] = {0, 5, 0, 0, 0, 0, 0, 0, 0};
  hash.update(std::span<const std::uint8_t>(head));
  hash.update(std::string_view("Write"));
  hash.update(std::span<const std::uint8_t>(Digest32{}));
  const std::uint8_t scope = 1;
  hash.update(std::span<const std::uint8_t>(&scope, 1));
  hash.update(std::span<const std::uint8_t>(someDigest));
  EXPECT_EQ(permissionRuleIdentity(write, 1, someDigest), hash.digest());
  // The scope byte is hashed too, so an exact-arguments rule and a file rule with equal digests
  // stay distinct.
  EXPECT_NE(permissionRuleIdentity(write, 0, someDigest), hash.digest());
}

// An empty name, or a host binding with a zero digest, must give an error even though a fallback
// was supplied and the set is empty.
TEST(PermissionIdentities, GrantMatchingRefusesAnInvalidBinding) {
  SessionGrantSet grants;
  EXPECT_THAT(matchSessionGrants(grants, ToolBinding{"", kTargetBuiltin, {}}, {}, 0, PermissionDecision::Ask,
                                 PermissionSource::ModeFallback),
              ErrorIs(Error::InvalidIdentity));
  EXPECT_THAT(matchSessionGrants(grants, ToolBinding{"Lookup", kTargetHost, {}}, {}, 0, PermissionDecision::Ask,
                                 PermissionSource::ModeFallback),
              ErrorIs(Error::InvalidIdentity));
}

}  // namespace
}  // namespace engine::core
