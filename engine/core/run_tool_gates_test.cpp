/*
 * Tests the checks a tool call passes on its way to a handler, and what becomes of its result.
 * Gate tests use probes that log each question, so they prove both the answer and who was asked:
 * registered gates first, the Run's own gate last, with a Skill's scope placed before the next
 * gate. The budget tests send calls through a BudgetedToolSource wrapped around a real
 * BuiltinToolSource, with one host tool and one engine tool behind it. The PayloadAccount is the
 * state that lasts between calls: it reserves room before a call, then charges the result to the
 * base or gives the room back.
 */
#include "engine/core/run_tool_gates.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/builtin_tool_source.h"
#include "engine/core/host_tool_test.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::core {
namespace {

using testing_support::ErrorIs;

// ---- Gates ----

struct GateProbe {
  bool allow = true;
  // Both callbacks write through this pointer without a null check, so a probe needs a log before
  // its gate is asked anything.
  std::vector<std::string>* log = nullptr;
  std::string tag;

  static bool visible(void* self, std::string_view name) {
    auto& p = *static_cast<GateProbe*>(self);
    p.log->push_back(p.tag + " visible " + std::string(name));
    return p.allow;
  }
  static bool call(void* self, std::string_view name, std::string_view) {
    auto& p = *static_cast<GateProbe*>(self);
    p.log->push_back(p.tag + " call " + std::string(name));
    return p.allow;
  }
  // The gate carries the probe's address, not a copy. The probe must therefore outlive it, and a
  // later change to allow takes effect in gates already composed, which the tests use to flip an
  // answer midway.
  ToolGate gate() { return {.context = this, .visible = &visible, .call = &call}; }
};

TEST(RunToolGateTest, RegisteredGatesRunInOrderAndARefusalEndsTheChain) {
  std::vector<std::string> log;
  GateProbe first{.allow = true, .log = &log, .tag = "first"};
  GateProbe second{.allow = false, .log = &log, .tag = "second"};
  GateProbe third{.allow = true, .log = &log, .tag = "third"};
  GateProbe run{.allow = true, .log = &log, .tag = "run"};
  // The refusing gate sits in the middle, so the log can show both that the one before it was
  // asked and that the one after it was not.
  const ToolGate registered[] = {first.gate(), second.gate(), third.gate()};

  // The storage belongs to the caller and stays in scope for as long as the returned gate is used.
  std::optional<RunToolGate> storage;
  tools::ExecutionPolicy* gate = composeRunToolGate(storage, registered, run.gate());
  ASSERT_NE(gate, nullptr);
  // first allows, second refuses, and neither third nor the Run's gate leaves a line in the log.
  // The visibility question takes the same path separately, which gives four entries in total.
  EXPECT_FALSE(gate->allowsToolCall("Write", "{}"));
  EXPECT_FALSE(gate->allowsToolName("Write"));
  EXPECT_THAT(log, testing::ElementsAre("first call Write", "second call Write", "first visible Write",
                                        "second visible Write"));

  // Once the chain allows, the Run's own gate decides.
  log.clear();
  second.allow = true;
  run.allow = false;
  EXPECT_FALSE(gate->allowsToolCall("Read", "{}"));
  EXPECT_EQ(log.back(), "run call Read");
}

TEST(RunToolGateTest, WithoutRegisteredGatesTheRunGateStandsAlone) {
  std::optional<RunToolGate> storage;
  // With no registered gates and an empty Run gate there is nothing to ask, and the result is null
  // rather than a gate that allows everything. Callers have to accept null as "no gate".
  EXPECT_EQ(composeRunToolGate(storage, {}, ToolGate{}), nullptr);
  // An empty chain allows, as an AND over no conditions is true.
  EXPECT_TRUE(andGateChain({}, "Read", "{}"));
  EXPECT_TRUE(andGateChainVisible({}, "Read"));

  std::vector<std::string> log;
  GateProbe run{.allow = false, .log = &log, .tag = "run"};
  tools::ExecutionPolicy* gate = composeRunToolGate(storage, {}, run.gate());
  ASSERT_NE(gate, nullptr);
  EXPECT_FALSE(gate->allowsToolName("Bash"));
  EXPECT_THAT(log, testing::ElementsAre("run visible Bash"));
}

TEST(RunToolGateTest, McpRestrictionPatterns) {
  struct Case {
    std::string_view pattern;
    McpToolNames tool;
    bool want;
  };
  // A pattern names a whole server, with or without "__*", or one exact tool. The tool part may
  // contain the separator itself: "mcp__srv__a__b" matches tool "a__b" and not "a". A trailing
  // "__" with no tool, an empty server name, a different letter case or another prefix matches
  // nothing.
  const Case cases[] = {
      {"mcp__srv", {"srv", "read"}, true},
      {"mcp__srv__*", {"srv", "read"}, true},
      {"mcp__srv__read", {"srv", "read"}, true},
      {"mcp__srv__read", {"srv", "write"}, false},
      {"mcp__srv__", {"srv", "read"}, false},
      {"mcp_", {"srv", "read"}, false},
      {"mcp__", {"", "read"}, false},
      {"mcp__srv__a__b", {"srv", "a__b"}, true},
      {"mcp__srv__a__b", {"srv", "a"}, false},
      {"mcp__Srv", {"srv", "read"}, false},
      {"mcp__other", {"srv", "read"}, false},
      {"xcp__srv", {"srv", "read"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const std::string_view patterns[] = {c.pattern};
    EXPECT_EQ(matchMcpToolPatterns(patterns, c.tool), c.want);
  }
  // One matching pattern is enough: "mcp__a" fails for this server and the second entry decides.
  // An empty list matches nothing.
  const std::string_view several[] = {"mcp__a", "mcp__srv__read"};
  EXPECT_TRUE(matchMcpToolPatterns(several, {"srv", "read"}));
  EXPECT_FALSE(matchMcpToolPatterns({}, {"srv", "read"}));
}

// ---- The budgeted source over a real built-in source with a host tool ----

class BudgetedToolSourceTest : public testing::Test {
 protected:
  BudgetedToolSourceTest() {
    binding_ = bufferedBinding(host);
    // The handler gets the address of nativeReply and reads it at call time, so a test sets the
    // reply just before it calls.
    native_ = EngineNativeBinding{.handlerContext = &nativeReply, .handler = &nativeHandler};
    entries_.push_back({.name = "Lookup", .binding = &binding_, .kind = ToolEntryKind::HostBuffered, .effect = 2});
    entries_.push_back({.name = "Engine", .binding = &native_, .kind = ToolEntryKind::EngineNative});
    // Addresses are taken only after the last push_back, because a growing vector may move its
    // entries and leave earlier pointers dangling.
    for (const ToolRegistryEntry& e : entries_) pointers_.push_back(&e);
    // Host tools need this identity; the test that clears it gets an error instead of an outcome.
    context.hostRunIdentity.present = true;
    context.artifactStoreRoot = temp.path();
  }

  static std::expected<tools::ToolOutcome, Error> nativeHandler(const void* reply, tools::ToolContext&,
                                                                std::string_view) {
    tools::ToolOutcome outcome;
    outcome.outputText = *static_cast<const std::string*>(reply);
    return outcome;
  }

  // Builds both sources anew for each call, so whatever a second call remembers of the first comes
  // from the account the test passes in. The mode defaults to a durable commit, which charges the
  // result to the account's base.
  std::expected<tools::ToolOutcome, Error> call(PayloadAccount& account, std::string_view name,
                                                std::string_view input,
                                                std::uint8_t mode = kCommitDurable) {
    BuiltinToolSource inner(pointers_);
    BudgetedToolSource budgeted(account, inner, mode);
    return budgeted.invokeTool(context, name, input);
  }

  testing_support::TempDir temp;
  TestHost host;
  std::string nativeReply;
  tools::ToolContext context;

 private:
  HostToolBinding binding_;
  EngineNativeBinding native_;
  std::vector<ToolRegistryEntry> entries_;
  std::vector<const ToolRegistryEntry*> pointers_;
};


// ---- The Skill layer's gates ----

tools::SkillToolPolicy scope(std::vector<std::string> names, const tools::SkillToolPolicy* parent = nullptr) {
  tools::SkillToolPolicy out;
  // The parent is borrowed and must outlive the child. Rules added to it later still count for the
  // child, which the Skill tool's test relies on.
  out.parent = parent;
  out.allowedTools = std::move(names);
  return out;
}

tools::PermissionRule rule(std::string tool, tools::PermissionRuleKind kind = tools::PermissionRuleKind::All,
                           std::string specifier = {}) {
  return tools::PermissionRule{.tool = std::move(tool), .specifier = std::move(specifier), .kind = kind};
}

TEST(SkillToolGateTest, AnInlineSkillsScopeDecidesCallsAndOffersOfTheRun) {
  // The Session's level lists every tool; the Skill narrows it to Read, and its parent's names
  // no longer count.
  tools::SkillToolPolicy session = scope({"Read", "Write", "Bash"});
  tools::SkillToolPolicy skill = scope({"Read", "Bash"}, &session);
  skill.allowRules.push_back(rule("Read"));
  // The pattern covers the bare command "git status" too, with nothing after it; any other
  // command, such as the rm below, finds no rule that admits it.
  skill.allowRules.push_back(rule("Bash", tools::PermissionRuleKind::BashPattern, "git status:*"));
  std::vector<std::string> log;
  GateProbe next{.allow = true, .log = &log, .tag = "next"};
  SkillGateContext gate{.restriction = &skill, .next = next.gate()};

  EXPECT_TRUE(skillToolGateA(&gate, "Read", R"({"file_path":"/ws/a"})"));
  EXPECT_FALSE(skillToolGateA(&gate, "Write", R"({"file_path":"/ws/a","content":"x"})"));
  EXPECT_TRUE(skillToolGateA(&gate, "Bash", R"({"command":"git status"})"));
  EXPECT_FALSE(skillToolGateA(&gate, "Bash", R"({"command":"rm -rf /"})"));
  EXPECT_TRUE(skillToolGateB(&gate, "Read"));
  EXPECT_FALSE(skillToolGateB(&gate, "Write"));
  // Only the calls and offers the scope let through reach the next gate.
  EXPECT_THAT(log, testing::ElementsAre("next call Read", "next call Bash", "next visible Read"));

  // A refusing next gate refuses what the scope allowed.
  log.clear();
  next.allow = false;
  EXPECT_FALSE(skillToolGateA(&gate, "Read", R"({"file_path":"/ws/a"})"));
  EXPECT_FALSE(skillToolGateB(&gate, "Read"));
}

TEST(SkillToolGateTest, TheSkillToolIsDecidedByItsOwnRulesAlone) {
  tools::SkillToolPolicy session = scope({"Read"});
  tools::SkillToolPolicy skill = scope({"Read"}, &session);
  skill.allowRules.push_back(rule("Read"));
  std::vector<std::string> log;
  // This gate would refuse, so a true answer for Skill together with an empty log proves it was
  // never asked.
  GateProbe next{.allow = false, .log = &log, .tag = "next"};
  SkillGateContext gate{.restriction = &skill, .next = next.gate()};

  // Allow rules about other tools leave Skill callable, and the next gate is not asked.
  EXPECT_TRUE(skillToolGateA(&gate, "Skill", R"({"name":"lint"})"));
  EXPECT_TRUE(skillToolGateB(&gate, "Skill"));
  EXPECT_TRUE(log.empty());

  // A Skill allow rule admits the named Skills only; a whole-tool deny rule hides the tool.
  skill.allowRules.push_back(rule("Skill", tools::PermissionRuleKind::SkillMatch, "lint"));
  EXPECT_TRUE(skillToolGateA(&gate, "Skill", R"({"name":"lint"})"));
  EXPECT_FALSE(skillToolGateA(&gate, "Skill", R"({"name":"notes"})"));
  // A rule that names particular Skills narrows calls but does not hide the tool, as an offer
  // carries no Skill name to test.
  EXPECT_TRUE(skillToolGateB(&gate, "Skill"));
  // The deny rule goes on the parent, yet it binds the child. A parent's allowed names stop
  // counting once the Skill has its own, but its deny rules do not, and they also beat the child's
  // allow rule for "lint".
  session.denyRules.push_back(rule("Skill"));
  EXPECT_FALSE(skillToolGateB(&gate, "Skill"));
  EXPECT_FALSE(skillToolGateA(&gate, "Skill", R"({"name":"lint"})"));

  // "Agent" deny rules never hide it.
  tools::SkillToolPolicy agentOnly = scope({"Read"});
  agentOnly.denyRules.push_back(rule("Agent"));
  EXPECT_TRUE(skillToolVisible(agentOnly));
}

TEST(SkillToolGateTest, BoundMcpToolsPassEveryMcpRestriction) {
  const McpGateBinding bindings[] = {{"mcp__srv__read", {"srv", "read"}}, {"mcp__srv__drop", {"srv", "drop"}}};
  // The tool has to pass both entries. The second sets no allow list and still admits "read", so a
  // missing allow list means no limit; "drop" passes the first entry and fails on the second's
  // deny list.
  std::vector<McpRestriction> restrictions(2);
  restrictions[0].allow = {"mcp__srv"};
  restrictions[1].deny = {"mcp__srv__drop"};
  // The Skill scope lists no MCP names: bound MCP tools are decided by their patterns alone.
  tools::SkillToolPolicy skill = scope({"Read"});
  // No next gate is set here, and the calls below are still allowed, so an absent one does not
  // refuse.
  SkillGateContext gate{.restriction = &skill, .mcpBindings = bindings, .mcpRestrictions = restrictions};

  EXPECT_TRUE(skillToolGateA(&gate, "mcp__srv__read", "{}"));
  EXPECT_TRUE(skillToolGateB(&gate, "mcp__srv__read"));
  EXPECT_FALSE(skillToolGateA(&gate, "mcp__srv__drop", "{}"));
  EXPECT_FALSE(skillToolGateB(&gate, "mcp__srv__drop"));
  // An allow list that matches nothing of the server refuses.
  restrictions[0].allow = {"mcp__other"};
  EXPECT_FALSE(skillToolGateA(&gate, "mcp__srv__read", "{}"));
  // An unbound name of that shape is an ordinary tool for the scope.
  EXPECT_FALSE(skillToolGateA(&gate, "mcp__srv__gone", "{}"));
}

TEST_F(BudgetedToolSourceTest, ACallPastTheLargestReservationNeverRuns) {
  PayloadBudget budget;
  budget.maxMessageBytes = 1000;
  PayloadAccount account(budget, 0);
  // The wrapper adds 14 bytes, so the input is 1,014 bytes against a limit of 1,000.
  const std::string input = R"({"content":")" + std::string(1000, 'x') + "\"}";
  auto result = call(account, "Lookup", input);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outputText, kToolBudgetExhaustedMarker);
  // The marker {"duvadavaz":"checkpoint_budget_exhausted"} has 43 characters. The refusal comes
  // back as a failed outcome that holds this text, not as an Error.
  EXPECT_EQ(result->outputText.size(), 43u);
  EXPECT_EQ(result->hostOutcome, tools::HostOutcome::HostFailed);
  EXPECT_EQ(host.calls, 0);
  EXPECT_EQ(account.state(), kAccountBudgetExhausted);
  // The state is sticky: a small call is refused as well.
  EXPECT_EQ(call(account, "Lookup", "{}")->outputText, kToolBudgetExhaustedMarker);
  EXPECT_EQ(host.calls, 0);
}

TEST_F(BudgetedToolSourceTest, ALargePlainResultMovesIntoAnArtifactAndASmallOneStaysInline) {
  PayloadAccount account(PayloadBudget{}, 0);
  nativeReply.assign(1 << 20, 'a');
  auto inline1 = call(account, "Engine", "{}");
  ASSERT_TRUE(inline1.has_value());
  EXPECT_EQ(inline1->kind, tools::OutcomeKind::PlainText);
  EXPECT_EQ(inline1->outputText.size(), std::size_t{1} << 20);
  // A copy by value, so it keeps the totals of the first call for the sum checked after the
  // second.
  const PayloadAccountView afterSmall = account.view();
  EXPECT_EQ(afterSmall.baseBytes, (1u << 20) + kToolResultCommitExtraBytes + PayloadBudget{}.reservationOverhead);
  EXPECT_EQ(afterSmall.inFlightBytes, 0u);

  // 3 MiB is too large to stay inline. The text moves to the first capture slot, and the base is
  // charged for the short projection the transcript will show, under 4,096 bytes, instead of
  // 3,145,728.
  nativeReply.assign(3 << 20, 'b');
  auto spilled = call(account, "Engine", "{}");
  ASSERT_TRUE(spilled.has_value());
  ASSERT_EQ(spilled->kind, tools::OutcomeKind::SealedCapture);
  EXPECT_TRUE(spilled->outputText.empty());
  EXPECT_EQ(spilled->captures.slots[0].spool.size, 3u << 20);
  EXPECT_EQ(spilled->captures.slots[0].mediaKind, tools::CaptureMediaKind::Text);
  const std::uint64_t projection = *transcriptTextBytes(*spilled);
  EXPECT_LT(projection, 4096u);
  EXPECT_EQ(account.view().baseBytes,
            afterSmall.baseBytes + projection + kToolResultCommitExtraBytes + PayloadBudget{}.reservationOverhead);
  EXPECT_EQ(account.state(), kAccountWithinBudget);
}

TEST_F(BudgetedToolSourceTest, AnImageIsCheckedAsSixThousandFourHundredBytesAndKeptInline) {
  PayloadBudget budget;
  budget.toolReserve = 7000;
  budget.engineToolReserve = 7000;
  PayloadAccount account(budget, 0);
  // The reply is 20,051 bytes, far over the 7,000 reserved, and passes because an image is checked
  // as 6,400. The base is still charged with its real length, so the size checked and the size
  // charged differ.
  nativeReply = R"({"type":"image","media_type":"image/png","data":")" + std::string(20000, 'A') + "\"}";
  auto result = call(account, "Engine", "{}");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->kind, tools::OutcomeKind::PlainText);
  EXPECT_EQ(result->outputText, nativeReply);
  EXPECT_EQ(account.view().baseBytes, nativeReply.size() + kToolResultCommitExtraBytes + budget.reservationOverhead);
}

TEST_F(BudgetedToolSourceTest, ATransientCommitLeavesTheBaseAlone) {
  // Starts from a base of 100 so that an untouched base can be told from one reset to zero.
  PayloadAccount account(PayloadBudget{}, 100);
  nativeReply = "small";
  auto result = call(account, "Engine", "{}", kCommitTransient);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outputText, "small");
  EXPECT_EQ(account.view().baseBytes, 100u);
  EXPECT_EQ(account.view().inFlightBytes, 0u);
}

TEST_F(BudgetedToolSourceTest, AResultThatCannotBeKeptBecomesThePayloadLimitMarker) {
  PayloadBudget budget;
  budget.toolReserve = 100;
  PayloadAccount account(budget, 0);
  host.status = 1;  // failed, with a text past the class reserve: never moved into an artifact
  host.reply.assign(200, 'e');
  auto result = call(account, "Lookup", "{}");
  ASSERT_TRUE(result.has_value());
  // The tool did run here, unlike a call refused by the budget: the host was called once, its
  // reply was released once, and only the text was replaced. The account records this as a payload
  // limit, a different state from an exhausted budget.
  EXPECT_EQ(result->outputText, kToolPayloadLimitMarker);
  EXPECT_EQ(result->outputText.size(), 79u);
  EXPECT_EQ(result->hostOutcome, tools::HostOutcome::HostFailed);
  EXPECT_EQ(host.calls, 1);
  EXPECT_EQ(host.releases, 1);
  EXPECT_EQ(account.state(), kAccountPayloadLimit);
}

TEST_F(BudgetedToolSourceTest, AFatalOutcomeOrAnErrorGivesTheReservationBack) {
  PayloadAccount account(PayloadBudget{}, 0);
  // This status is reported as fatal. No result is charged, so both the reserved bytes and the
  // base return to zero.
  host.status = 9;
  auto fatal = call(account, "Lookup", "{}");
  ASSERT_TRUE(fatal.has_value());
  EXPECT_EQ(fatal->hostOutcome, tools::HostOutcome::HostFatal);
  EXPECT_EQ(account.view().inFlightBytes, 0u);
  EXPECT_EQ(account.view().baseBytes, 0u);

  context.hostRunIdentity.present = false;
  EXPECT_THAT(call(account, "Lookup", "{}"), ErrorIs(Error::HostRunIdentityMissing));
  EXPECT_EQ(account.view().inFlightBytes, 0u);
  // An error from the inner source does not count against the account, so later calls can still be
  // taken.
  EXPECT_EQ(account.state(), kAccountWithinBudget);
}

TEST_F(BudgetedToolSourceTest, EngineToolsReserveInTheirOwnClass) {
  PayloadBudget budget;
  budget.toolReserve = 10;  // too small for the result, were it a host or built-in call
  PayloadAccount account(budget, 0);
  // 50 bytes would not fit the tool reserve of 10, but they fit the engine tools' reserve, which
  // keeps its default.
  nativeReply.assign(50, 'n');
  auto result = call(account, "Engine", "{}");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outputText, nativeReply);
  EXPECT_EQ(account.state(), kAccountWithinBudget);
}

TEST_F(BudgetedToolSourceTest, ASpilledOutputIsClassifiedByItsBytes) {
  struct Case {
    std::string_view name;
    std::string text;
    tools::CaptureMediaKind want;
  };
  // The whole text must be one JSON document to count as Json; trailing characters make it Text.
  // Tabs and line ends are fine in Text, while other control bytes or invalid UTF-8 give
  // OctetStream. The literal "a\x01" "b" is split because a hex escape would otherwise take the b
  // as another digit.
  const Case cases[] = {
      {"one JSON document", R"({"rows":[1,2,3]})", tools::CaptureMediaKind::Json},
      {"text with tabs and line ends", "a\tb\r\nc\n", tools::CaptureMediaKind::Text},
      {"a control byte", std::string("a\x01" "b"), tools::CaptureMediaKind::OctetStream},
      {"not UTF-8", std::string("\xFF\xFE", 2), tools::CaptureMediaKind::OctetStream},
      {"JSON followed by more", R"({"a":1} x)", tools::CaptureMediaKind::Text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools::ToolOutcome outcome;
    outcome.outputText = c.text;
    ASSERT_TRUE(sealOutputAsArtifact(outcome, temp.path()).has_value());
    EXPECT_EQ(outcome.kind, tools::OutcomeKind::SealedCapture);
    EXPECT_TRUE(outcome.outputText.empty());
    EXPECT_EQ(outcome.captures.slots[0].mediaKind, c.want);
    // The byte count still reports the original length although the text has moved out of the
    // outcome.
    EXPECT_EQ(toolOutcomeBytes(outcome), c.text.size());
    freeToolOutcome(outcome);
  }
}

TEST_F(BudgetedToolSourceTest, AnOutputThatCannotBeSpilledBecomesThePayloadLimitMarker) {
  PayloadAccount account(PayloadBudget{}, 0);
  context.artifactStoreRoot.clear();  // nowhere to spool it
  nativeReply.assign(3 << 20, 'c');
  auto result = call(account, "Engine", "{}");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outputText, kToolPayloadLimitMarker);
  EXPECT_EQ(account.state(), kAccountPayloadLimit);
  // The account keeps the size that found no room, 3,145,728 bytes, while the reservation itself
  // is given back.
  EXPECT_EQ(account.view().requiredBytes, 3u << 20);
  EXPECT_EQ(account.view().inFlightBytes, 0u);
}

}  // namespace
}  // namespace engine::core
