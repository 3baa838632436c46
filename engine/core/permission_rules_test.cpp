/*
 * Runs permission rules through each stage they pass on their way into a Session: parsing one
 * text, decoding a host record, compiling owned copies, and swapping the set or the mode in a live
 * Session. `HostRules` builds the record the way a host would, with pointers into strings it keeps
 * itself. `PolicySession` holds the fields and hooks that the apply functions work on, so a test
 * can set a budget, a core state or a generation first and look at the same fields afterwards. The
 * refusal tests note those fields before the call and expect them unchanged after it, whereas an
 * accepted change moves the generation and empties the grants.
 */
#include "engine/core/permission_rules.h"

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/filled_digest_test.h"
#include "engine/core/policy_records.h"
#include "tests/support/matchers.h"

namespace engine::core {
namespace {

using testing_digest::filled;
using testing_support::ErrorIs;
using tools::PathAnchor;
using tools::PermissionRuleKind;

// The result borrows the characters of `s` and adds no terminator, so the string behind it must
// stay in place, unchanged in size, for as long as a record uses it.
AbiText textOf(std::string_view s) {
  return AbiText{reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A host record over lists of texts the test keeps alive.
struct HostRules {
  // These strings own the bytes that the `AbiText` entries below point at. Adding to or
  // reassigning a text list after construction would leave those entries pointing at old memory.
  std::vector<std::string> allowTexts, askTexts, denyTexts;
  std::vector<AbiText> allow, ask, deny;
  PermissionRulesV1 record{};

  // Works in three steps whose order matters: the strings are moved into their final place, the
  // `AbiText` views are taken from there, and the record gets the list pointers last. Views taken
  // from the parameters could dangle, since a short string may keep its characters inside the
  // string object itself.
  HostRules(std::vector<std::string> a, std::vector<std::string> k, std::vector<std::string> d)
      : allowTexts(std::move(a)), askTexts(std::move(k)), denyTexts(std::move(d)) {
    for (auto& t : allowTexts) allow.push_back(textOf(t));
    for (auto& t : askTexts) ask.push_back(textOf(t));
    for (auto& t : denyTexts) deny.push_back(textOf(t));
    record.struct_size = sizeof(PermissionRulesV1);
    // Taken after the last `push_back`, because a growing vector moves its elements and would
    // leave an earlier pointer stale. For an empty list `data()` may or may not be null; the count
    // of 0 goes with it either way.
    record.allow = allow.data();
    record.allow_count = allow.size();
    record.ask = ask.data();
    record.ask_count = ask.size();
    record.deny = deny.data();
    record.deny_count = deny.size();
  }
};

// Numbers the rules from 0, so `rulesNamed(24, "Edit")` ends with "Edit(23)" and no two texts in
// one list are equal. The index also serves as the pattern, which keeps each rule parseable for a
// stem such as "Bash".
std::vector<std::string> rulesNamed(std::size_t count, std::string_view stem) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::string(stem) + "(" + std::to_string(i) + ")");
  return out;
}

// Copies the message by its length, then frees the buffer; the copy has to come first because the
// bytes belong to the buffer. For a refusal that quotes a rule, call it while the `refusalText`
// given to the apply call still exists.
std::string messageOf(const AbiOutcome& outcome) {
  AbiBuffer buffer{};
  outcome.write(&buffer);
  std::string text(reinterpret_cast<const char*>(buffer.bytes), buffer.length);
  freeAbiBuffer(&buffer);
  return text;
}

TEST(PermissionRuleParseTest, EachWrittenFormGivesItsKindToolSpecifierAndAnchor) {
  struct Case {
    std::string_view text;
    PermissionRuleKind kind;
    std::string_view tool;
    std::string_view specifier;
    std::uint64_t anchorOrPrefix;
  };
  const Case cases[] = {
      {"Bash", PermissionRuleKind::All, "Bash", "", 0},
      {"Bash()", PermissionRuleKind::All, "Bash", "", 0},
      {"Bash(*)", PermissionRuleKind::All, "Bash", "", 0},
      {"Bash( * )", PermissionRuleKind::All, "Bash", "", 0},
      {"Bash(git status:*)", PermissionRuleKind::BashPattern, "Bash", "git status:*", 0},
      {"PowerShell(Get-Item *)", PermissionRuleKind::PowershellPattern, "PowerShell", "Get-Item *", 0},
      {"  Read(//etc/passwd)\t", PermissionRuleKind::PathPattern, "Read", "etc/passwd", 0},
      {"Read(~/notes/*)", PermissionRuleKind::PathPattern, "Read", "notes/*", 1},
      {"Write(/build/**)", PermissionRuleKind::PathPattern, "Write", "build/**", 2},
      {"Edit(./src/a.cc)", PermissionRuleKind::PathPattern, "Edit", "src/a.cc", 3},
      {"Read(src/**)", PermissionRuleKind::PathPattern, "Read", "src/**", 3},
      {"WebFetch(domain:example.org)", PermissionRuleKind::WebDomain, "WebFetch", "example.org", 0},
      {"WebFetch(domain: )", PermissionRuleKind::WebDomain, "WebFetch", "", 0},
      {"Skill(review *)", PermissionRuleKind::SkillMatch, "Skill", "review", 1},
      {"Skill(review*)", PermissionRuleKind::SkillMatch, "Skill", "review*", 0},
      {"Skill(deploy)", PermissionRuleKind::SkillMatch, "Skill", "deploy", 0},
      {"Agent(planner)", PermissionRuleKind::AgentName, "Agent", "planner", 0},
      {"Task(planner)", PermissionRuleKind::BashPattern, "Task", "planner", 0},
      {"mcp__github", PermissionRuleKind::McpMatch, "mcp", "mcp__github", 0},
      {" mcp__github__create_issue(x) ", PermissionRuleKind::McpMatch, "mcp", "mcp__github__create_issue(x)", 0},
      {"mcp_github(x)", PermissionRuleKind::BashPattern, "mcp_github", "x", 0},
      {"Glob (src/*)", PermissionRuleKind::BashPattern, "Glob", "src/*", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The record's tool and specifier are views into `c.text`, which is a string literal here and
    // so outlives them.
    auto record = parseSessionPermissionRule(c.text);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->kind, c.kind);
    EXPECT_EQ(record->tool, c.tool);
    EXPECT_EQ(record->specifier, c.specifier);
    EXPECT_EQ(record->anchorOrPrefix, c.anchorOrPrefix);
    EXPECT_EQ(record->source, kHostRuleSource);
  }
}

TEST(PermissionRuleParseTest, MalformedTextsAreRefusedWithTheParsersError) {
  struct Case {
    std::string_view text;
    Error error;
  };
  // "Bash(ls) -la" has a closing parenthesis, but not as its last character, and so counts as
  // unterminated. "WebFetch(domain)" fails for lack of the colon, although "WebFetch(domain: )"
  // with an empty host is accepted by the test above.
  const Case cases[] = {
      {"", Error::EmptyRule},
      {" \t ", Error::EmptyRule},
      {"Bash(ls", Error::UnterminatedParen},
      {"Bash(ls) -la", Error::UnterminatedParen},
      {"WebFetch(x)", Error::InvalidWebFetchSpec},
      {"WebFetch(domain)", Error::InvalidWebFetchSpec},
      {"WebFetch(host:example.org)", Error::InvalidWebFetchSpec},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(parseSessionPermissionRule(c.text), ErrorIs(c.error));
  }
}

TEST(PermissionRuleDecodeTest, RefusalsOfTheHostRecord) {
  // One byte over the limit for a single rule, while `bigRule` is exactly at it. Sixteen of the
  // latter make 16 * 65,536 = 1,048,576 bytes, the whole allowance, so the extra "x" in the deny
  // list is the byte that exceeds it.
  const std::string longRule(kMaxPermissionRuleBytes + 1, 'a');
  const std::string bigRule(kMaxPermissionRuleBytes, 'a');
  struct Case {
    std::string_view name;
    HostRules rules;
    // Spoils one field of an otherwise valid record; cases whose texts are already wrong pass
    // `none`.
    std::function<void(PermissionRulesV1&)> change;
    Error error;
  };
  auto none = [](PermissionRulesV1&) {};
  // Several cases spread the offence over lists to show that the counts run across all three: 400
  // + 400 + 225 = 1,025 rules, though no list alone passes 1,024. The UTF-8 case ends a two-byte
  // sequence early, as the lead byte C3 is followed by ")". The tail case sets only the top byte
  // of the last reserved word, so a check of the low byte alone would miss it.
  Case cases[] = {
      {"struct_size 80", HostRules({"Bash"}, {}, {}), [](PermissionRulesV1& r) { r.struct_size = 80; },
       Error::InvalidArgument},
      {"reserved word", HostRules({"Bash"}, {}, {}), [](PermissionRulesV1& r) { r.reserved0 = 1; },
       Error::InvalidArgument},
      {"reserved tail byte", HostRules({"Bash"}, {}, {}), [](PermissionRulesV1& r) { r.reserved1[3] = 1u << 24; },
       Error::InvalidArgument},
      {"1,025 rules over three lists", HostRules(rulesNamed(400, "Bash"), rulesNamed(400, "Read"), rulesNamed(225, "Edit")),
       none, Error::ResourceLimit},
      {"a null list with a count", HostRules({}, {"Bash"}, {}), [](PermissionRulesV1& r) { r.ask = nullptr; },
       Error::InvalidArgument},
      {"a rule of 0 bytes", HostRules({"Bash", ""}, {}, {}), none, Error::InvalidRule},
      {"a rule of 65,537 bytes", HostRules({}, {}, {longRule}), none, Error::InvalidRule},
      {"1,048,577 bytes in all", HostRules(std::vector<std::string>(16, bigRule), {}, {"x"}), none,
       Error::ResourceLimit},
      {"a null text", HostRules({"Bash"}, {}, {}), [](PermissionRulesV1& r) { const_cast<AbiText*>(r.allow)->bytes = nullptr; },
       Error::InvalidArgument},
      {"not UTF-8", HostRules({}, {}, {"Read(\xC3)"}), none, Error::InvalidUtf8},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.rules.record.allow = c.rules.allow.data();
    c.rules.record.ask = c.rules.ask.data();
    c.rules.record.deny = c.rules.deny.data();
    // Must come after the list pointers are set, otherwise the case that nulls `ask` would have
    // its null overwritten and would test nothing.
    c.change(c.rules.record);
    EXPECT_THAT(decodePermissionRules(c.rules.record), ErrorIs(c.error));
  }
}

TEST(PermissionRuleDecodeTest, AFullRecordAndANullListWithoutRulesAreTaken) {
  const std::string bigRule(kMaxPermissionRuleBytes, 'a');
  // 1,000 + 24 rules is exactly the limit of 1,024, so this also guards against an off-by-one in
  // the running count.
  HostRules rules(rulesNamed(1000, "Bash"), {}, rulesNamed(24, "Edit"));
  // A null list pointer is accepted here because its count is 0; the refusal test above covers
  // null with a count of 1.
  rules.record.ask = nullptr;
  auto decoded = decodePermissionRules(rules.record);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->allow.size(), 1000u);
  EXPECT_EQ(decoded->deny[23], "Edit(23)");
  HostRules exact(std::vector<std::string>(16, bigRule), {}, {});
  EXPECT_TRUE(decodePermissionRules(exact.record).has_value());
}

TEST(PermissionRuleCompileTest, RulesAreCompiledFromOwnedCopiesAndABadRuleIsInvalidRule) {
  DecodedPermissionRules decoded{.allow = {"Bash(git status:*)", "Read(//etc/*)"}, .ask = {"mcp__github"},
                                 .deny = {"Skill(ops *)"}};
  auto set = compileSessionRules(decoded);
  ASSERT_TRUE(set.has_value());
  const tools::PermissionRuleSource& source = (*set)->source;
  ASSERT_EQ(source.allow.size(), 2u);
  EXPECT_EQ(source.allow[1].origin, "Read(//etc/*)");
  // Compares addresses, since the texts themselves are equal. The compiled set must not borrow
  // from `decoded`, which may be gone while the Session still uses the rules.
  EXPECT_NE(static_cast<const void*>(source.allow[1].origin.data()), static_cast<const void*>(decoded.allow[1].data()));
  EXPECT_EQ(source.allow[1].rule.specifier, "etc/*");
  // `flags` carries the parser's `anchorOrPrefix`, so its meaning depends on the rule's kind: the
  // anchor for the path rule here, the prefix flag for the Skill rule in the deny list.
  EXPECT_EQ(source.allow[1].rule.flags, static_cast<std::uint64_t>(PathAnchor::Root));
  EXPECT_EQ(source.ask[0].rule.kind, PermissionRuleKind::McpMatch);
  EXPECT_EQ(source.deny[0].rule.flags, tools::kSkillPrefixFlag);
  EXPECT_EQ((*set)->sourceKind, kHostRuleSource);
  EXPECT_FALSE(source.bypassDisabled);
  EXPECT_FALSE(source.autoDisabled);

  // The parser has a different error for each of these (EmptyRule, InvalidWebFetchSpec,
  // UnterminatedParen), and the compile turns them all into InvalidRule. The good "Bash" rule
  // ahead of the bad one does not rescue the set.
  for (std::string_view bad : {"  ", "WebFetch(x)", "Bash(ls"}) {
    SCOPED_TRACE(bad);
    DecodedPermissionRules one{.allow = {"Bash"}, .ask = {}, .deny = {std::string(bad)}};
    EXPECT_THAT(compileSessionRules(one), ErrorIs(Error::InvalidRule));
  }
  // These lists never went through `decodePermissionRules`, so the refusal comes from the
  // compile's own count.
  DecodedPermissionRules tooMany{.allow = rulesNamed(1025, "Bash"), .ask = {}, .deny = {}};
  EXPECT_THAT(compileSessionRules(tooMany), ErrorIs(Error::ResourceLimit));
}

TEST(PermissionRuleCompileTest, EveryOwnedTextIsOverwrittenBeforeTheSetIsFreed) {
  DecodedPermissionRules decoded{.allow = {"Bash(deploy --token abc)"}, .ask = {"Read(~/secrets/*)"},
                                 .deny = {"Skill(ops *)"}};
  auto set = compileSessionRules(decoded);
  ASSERT_TRUE(set.has_value());
  (*set)->extraTexts.push_back("extra");
  // Called directly rather than through the free, because the texts can be inspected only while
  // the set still exists. The wipe has to keep each string's length for the checks below to have
  // something to look at.
  wipeCompiledRuleTexts(**set);
  // True for an empty string as well, which is why the loop also requires `origin` to be
  // non-empty: a wipe that merely cleared the strings would otherwise pass.
  auto wiped = [](const std::string& text) { return text.find_first_not_of(kRuleWipeByte) == std::string::npos; };
  std::size_t texts = 0;
  for (const auto* list : {&(*set)->source.allow, &(*set)->source.ask, &(*set)->source.deny}) {
    for (const tools::ListedRule& entry : *list) {
      EXPECT_FALSE(entry.origin.empty());
      EXPECT_TRUE(wiped(entry.origin)) << entry.origin;
      EXPECT_TRUE(wiped(entry.rule.tool)) << entry.rule.tool;
      EXPECT_TRUE(wiped(entry.rule.specifier)) << entry.rule.specifier;
      ++texts;
    }
  }
  // Guards against the loop passing because the lists were empty: one rule in each of three lists
  // gives 3.
  EXPECT_EQ(texts, 3u);
  EXPECT_TRUE(wiped((*set)->extraTexts[0]));
  freeCompiledRules(*set);
  EXPECT_EQ(*set, nullptr);
}

// A Session's policy fields as the rule replacement sees them, with its checkpoint accounting.
struct PolicySession {
  std::mutex coreLock;
  std::unique_ptr<CompiledRuleSet> rules;
  const tools::PermissionRuleSource* ruleSource = nullptr;
  std::uint64_t generation = 1;
  Digest32 fingerprint = filled(0x11);
  // Starts at the same number as `generation`. The two are separate counters, and an accepted
  // change has to move both, from 1 to 2 the first time.
  SessionGrantSet grants{1};
  std::vector<std::string> toolNames = {"Bash", "Read", "Write"};
  // As the hooks below read it: 0 lets an update begin, 5 marks one in progress, 7 and 8 count as
  // ended, and any other value is busy.
  std::uint8_t coreState = 0;
  std::uint64_t estimate = 1000;
  std::uint64_t budgetLimit = 1'000'000;
  int commits = 0;

  // Holds pointers and a span into this session, so the result must not outlive it. `apply` builds
  // it anew on each call, which lets a test add to `toolNames` beforehand without leaving a stale
  // span.
  SessionPolicyFields fields() {
    return SessionPolicyFields{.modeCode = 0,
                               .identity = {.text = "/work/ws", .detail = "/home/u", .kind = 2},
                               .toolNames = toolNames,
                               .coreLock = &coreLock,
                               .rules = &rules,
                               .ruleSource = &ruleSource,
                               .policyGeneration = &generation,
                               .policyFingerprint = &fingerprint,
                               .grants = &grants};
  }
  SessionPolicyHooks hooks() {
    return SessionPolicyHooks{
        .checkBudget = [this](std::size_t removed, std::size_t added) -> std::expected<std::uint64_t, Error> {
          // Swaps the old record's bytes for the new one's: with an estimate of 1,000, removing
          // 300 and adding 200 gives 900. Nothing is stored here; `estimate` changes only in
          // `commit`, so a refusal after this check leaves it alone.
          const std::uint64_t next = estimate - removed + added;
          if (next > budgetLimit) return std::unexpected(Error::CheckpointBudgetRequired);
          return next;
        },
        .beginCoreUpdate = [this]() -> std::expected<void, Error> {
          // The hook takes the core lock itself. `std::mutex` is not recursive, so code that calls
          // `beginCoreUpdate` or `endCoreUpdate` must not already hold it.
          std::lock_guard lock(coreLock);
          // Tested before the general non-zero check, which would otherwise report an ended
          // Session as busy.
          if (coreState == 7 || coreState == 8) return std::unexpected(Error::InvalidSessionState);
          if (coreState != 0) return std::unexpected(Error::SessionBusy);
          coreState = 5;
          return {};
        },
        .endCoreUpdate = [this] {
          std::lock_guard lock(coreLock);
          coreState = 0;
        },
        .commit = [this](std::uint64_t next) {
          estimate = next;
          ++commits;
        }};
  }
  // A member rather than a local of `apply`, because the returned outcome may still refer to this
  // text when the test reads its message.
  std::string refusalText;
  AbiOutcome apply(HostRules& host) { return applyPermissionRules(fields(), hooks(), &host.record, &refusalText); }
  // Adds a grant under the current grant generation. Grants made with different `rule` values
  // differ in their rule id only, as the target digest is the same. It returns void because a
  // failing ASSERT leaves just this function, without a value.
  void grant(std::uint8_t rule) {
    GrantView view{.toolName = "Read", .ruleId = filled(rule), .targetDigest = filled(0x5C)};
    ASSERT_TRUE(addPermissionRule(grants, kDecisionAllowSession, view, grants.generation()).has_value());
  }
};

TEST(ApplyPermissionRulesTest, AnIdenticalSetStillAdvancesTheGenerationAndEmptiesTheGrants) {
  PolicySession session;
  HostRules host({"Bash(git status:*)"}, {"WebFetch(domain:example.org)"}, {"Read(~/.ssh/**)"});
  session.grant(1);
  session.grant(2);
  ASSERT_TRUE(session.apply(host).ok());
  EXPECT_EQ(session.generation, 2u);
  EXPECT_EQ(session.grants.generation(), 2u);
  EXPECT_EQ(session.grants.size(), 0u);
  ASSERT_NE(session.ruleSource, nullptr);
  EXPECT_EQ(session.ruleSource, &session.rules->source);
  EXPECT_EQ(session.ruleSource->ask[0].rule.specifier, "example.org");
  EXPECT_EQ(session.coreState, 0);
  const Digest32 first = session.fingerprint;
  const std::vector<std::string> deny = {"Read(~/.ssh/**)"}, ask = {"WebFetch(domain:example.org)"},
                                 allow = {"Bash(git status:*)"};
  const skills::PermissionRuleLists lists{.deny = deny, .ask = ask, .allow = allow};
  // The expected value is computed from the plain rule texts, with mode 0 as given by `fields()`,
  // so the stored fingerprint must depend on what the host wrote and not on the compiled form.
  EXPECT_EQ(first, *skills::computePolicyFingerprint(0, &lists, session.fields().identity, session.toolNames));

  session.grant(3);
  ASSERT_TRUE(session.apply(host).ok());
  EXPECT_EQ(session.generation, 3u);
  EXPECT_EQ(session.grants.generation(), 3u);
  EXPECT_EQ(session.grants.size(), 0u);
  // The same rules give the same fingerprint although the generation went from 2 to 3, so an equal
  // fingerprint does not mean that no replacement took place.
  EXPECT_EQ(session.fingerprint, first);
  EXPECT_EQ(session.commits, 2);
  // The permission record the next checkpoint carries has the new generation and no grants.
  auto record = encodePermissionRecord(0, session.grants, session.fingerprint);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->size(), kPermissionRecordHeaderBytes);
}

TEST(ApplyPermissionRulesTest, ThreeEmptyListsLeaveNoRuleSourceAndStillStartAGeneration) {
  PolicySession session;
  HostRules some({"Bash"}, {}, {});
  ASSERT_TRUE(session.apply(some).ok());
  ASSERT_NE(session.ruleSource, nullptr);
  session.grant(4);
  HostRules none({}, {}, {});
  // Makes the pointers null whatever `data()` returned for the empty vectors; with counts of 0 the
  // record is still valid.
  none.record.allow = none.record.ask = none.record.deny = nullptr;
  ASSERT_TRUE(session.apply(none).ok());
  // The pointer the permission decision reads must go null together with the set; left as it was,
  // it would point into freed rules. The generation is 3 because each of the two calls advanced it
  // by one.
  EXPECT_EQ(session.ruleSource, nullptr);
  EXPECT_EQ(session.rules, nullptr);
  EXPECT_EQ(session.generation, 3u);
  EXPECT_EQ(session.grants.size(), 0u);
}

TEST(ApplyPermissionRulesTest, RefusalsLeaveRulesGenerationFingerprintGrantsAndAccountingAsTheyWere) {
  struct Case {
    std::string_view name;
    HostRules rules;
    std::function<void(PolicySession&)> prepare;
    AbiStatus status;
    std::string_view message;
  };
  auto none = [](PolicySession&) {};
  // The budget, core state and generation cases use a valid rule, so the refusal can come only
  // from the prepared state. "WebFetch(x)" and the blank rule expect InvalidRule and not the
  // unknown-tool text, since that check passes over rules that do not parse.
  Case cases[] = {
      {"1,025 rules", HostRules(rulesNamed(1000, "Bash"), rulesNamed(20, "Read"), rulesNamed(5, "Edit")), none, 10,
       "resource limit: ResourceLimit"},
      {"WebFetch(x)", HostRules({"Bash"}, {"WebFetch(x)"}, {}), none, 1, "invalid argument: InvalidRule"},
      {"spaces only", HostRules({"   "}, {}, {}), none, 1, "invalid argument: InvalidRule"},
      {"an empty rule", HostRules({""}, {}, {}), none, 1, "invalid argument: InvalidRule"},
      {"struct_size 80", HostRules({"Bash"}, {}, {}), none, 1, "invalid argument: InvalidArgument"},
      {"over the budget", HostRules({"Bash"}, {}, {}), [](PolicySession& s) { s.budgetLimit = 100; }, 18,
       "checkpoint budget required: CheckpointBudgetRequired"},
      {"a Run in flight", HostRules({"Bash"}, {}, {}), [](PolicySession& s) { s.coreState = 1; }, 3,
       "busy: SessionBusy"},
      {"an ended Session", HostRules({"Bash"}, {}, {}), [](PolicySession& s) { s.coreState = 7; }, 6,
       "invalid state: InvalidSessionState"},
      {"a lower-case tool", HostRules({}, {}, {"bash(rm:*)"}), none, 1,
       "permission rule \"bash(rm:*)\" names no tool this engine knows: \"bash\""},
      {"no such tool", HostRules({"Read"}, {"NoSuchTool"}, {}), none, 1,
       "permission rule \"NoSuchTool\" names no tool this engine knows: \"NoSuchTool\""},
      {"the last generation", HostRules({"Bash"}, {}, {}),
       [](PolicySession& s) { s.generation = std::numeric_limits<std::uint64_t>::max(); }, 10,
       "resource limit: ResourceLimit"},
  };
  // Index 4 is the "struct_size 80" case. Inserting or moving a case above it means changing this
  // index too.
  cases[4].rules.record.struct_size = 80;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicySession session;
    // Installs a real set first, so that each refusal has rules, a grant and a fingerprint to
    // preserve. This brings the generation to 2 and `commits` to 1, the numbers expected below.
    HostRules first({"Agent(planner)"}, {}, {});
    ASSERT_TRUE(session.apply(first).ok());
    session.grant(9);
    // Runs after the first apply, which would itself be refused under a small budget, a busy core
    // or the last generation. The values to compare are then read after it, so they include what
    // it changed.
    c.prepare(session);
    const std::uint8_t stateBefore = session.coreState;
    const std::uint64_t generation = session.generation;
    const Digest32 fingerprint = session.fingerprint;
    const CompiledRuleSet* rules = session.rules.get();
    const std::uint64_t estimate = session.estimate;

    const AbiOutcome outcome = session.apply(c.rules);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(messageOf(outcome), c.message);
    EXPECT_EQ(session.generation, generation);
    // A literal 2 rather than `generation`, because the last-generation case changes the Session's
    // counter alone and leaves the grants at 2.
    EXPECT_EQ(session.grants.generation(), 2u);
    EXPECT_EQ(session.grants.size(), 1u);
    EXPECT_EQ(session.fingerprint, fingerprint);
    EXPECT_EQ(session.rules.get(), rules);
    EXPECT_EQ(session.ruleSource, &rules->source);
    EXPECT_EQ(session.estimate, estimate);
    // Also catches an update that was begun and not ended, which would leave 5 here and make every
    // later change busy.
    EXPECT_EQ(session.coreState, stateBefore);
    EXPECT_EQ(session.commits, 1);
  }
}

TEST(ApplyPermissionRulesTest, RulesForEveryToolACallCanCarryAreAccepted) {
  PolicySession session;
  // Has to precede `apply`, which takes its span of the tool names at the call. "Glob" needs no
  // such entry, and "github__create_issue" is accepted without the "mcp__" prefix.
  session.toolNames.push_back("host_lookup");
  HostRules host({"Glob", "Skill(review *)", "Agent(planner)", "Task", "host_lookup"},
                 {"github__create_issue", "mcp__github", "PowerShell(Get-*)"}, {"WebFetch(domain:example.org)"});
  const AbiOutcome outcome = session.apply(host);
  // The message is built only if the check fails, since GoogleTest does not evaluate the streamed
  // part otherwise.
  EXPECT_TRUE(outcome.ok()) << messageOf(outcome);
}

TEST(ApplyPermissionRulesTest, AnExactOneWordShellDenyOrAskRuleIsWarnedAbout) {
  DecodedPermissionRules rules;
  rules.allow = {"Bash(ls)", "Bash(rm)"};
  rules.ask = {"Bash(git)", "Bash(git status)", "Bash(npm:*)"};
  // Only the first and last of these earn a warning. The others have a star, no pattern at all, or
  // another tool. "Bash( rm )" counts as one word because the blanks around the pattern are
  // dropped, yet the warning quotes the rule as written.
  rules.deny = {"Bash(rm)", "Bash(rm *)", "Bash(rm:*)", "Bash", "Read(rm)", "PowerShell(rm)", "Bash( rm )"};
  const std::vector<std::string> expected = {
      "ask rule \"Bash(git)\" matches only the bare command \"git\", not \"git\" with arguments; \"Bash(git:*)\" covers both",
      "deny rule \"Bash(rm)\" matches only the bare command \"rm\", not \"rm\" with arguments; \"Bash(rm:*)\" covers both",
      "deny rule \"Bash( rm )\" matches only the bare command \"rm\", not \"rm\" with arguments; \"Bash(rm:*)\" covers both",
  };
  // Compares the order too: the ask list comes before the deny list, and rules keep their place
  // within a list. The allow rules "Bash(ls)" and "Bash(rm)" yield nothing.
  EXPECT_EQ(permissionRuleWarnings(rules), expected);
  // Still taken: the rule does what it says, only less than it seems to.
  PolicySession session;
  HostRules exact({}, {}, {"Bash(rm)"});
  EXPECT_TRUE(session.apply(exact).ok());
}

TEST(ApplyPermissionRulesTest, ANullRecordIsRequired) {
  PolicySession session;
  // Leaves out `refusalText`, so this message has to be available without a string from the
  // caller.
  const AbiOutcome outcome = applyPermissionRules(session.fields(), session.hooks(), nullptr);
  EXPECT_EQ(outcome.status, 1u);
  EXPECT_EQ(messageOf(outcome), "permission rules are required");
  EXPECT_EQ(session.generation, 1u);
}

// A Session's live mode next to its policy fields.
struct ModeSession : PolicySession {
  std::atomic<std::uint8_t> liveMode{0};
  std::vector<skills::PermissionModeSettings> records;

  AbiOutcome setMode(std::uint32_t hostValue) {
    SessionPolicyFields f = fields();
    // `fields()` gives mode 0 every time, so the live mode is put in here; without it, setting the
    // same mode twice would not be recognised as no change.
    f.modeCode = liveMode.load();
    return applyPermissionMode(f, hooks(), liveMode, hostValue, records);
  }
};

TEST(ApplyPermissionModeTest, DontAskIsStoredWithANewGenerationEmptiedGrantsAndItsFingerprint) {
  ModeSession session;
  HostRules host({"Bash(git *)"}, {}, {"Read(~/.ssh/**)"});
  ASSERT_TRUE(session.apply(host).ok());
  session.grant(5);
  ASSERT_TRUE(session.setMode(4).ok());
  EXPECT_EQ(session.liveMode.load(), 4);
  // The rule set took generation 1 to 2 and the mode takes it to 3, so both kinds of change draw
  // on the same counter.
  EXPECT_EQ(session.generation, 3u);
  EXPECT_EQ(session.grants.generation(), 3u);
  EXPECT_EQ(session.grants.size(), 0u);
  EXPECT_EQ(session.coreState, 0);
  const std::vector<std::string> deny = {"Read(~/.ssh/**)"}, allow = {"Bash(git *)"};
  const skills::PermissionRuleLists lists{.deny = deny, .ask = {}, .allow = allow};
  // Uses the new mode with the rules already in place, so a mode change has to read the texts back
  // from the compiled set.
  EXPECT_EQ(session.fingerprint, *skills::computePolicyFingerprint(4, &lists, session.fields().identity, session.toolNames));
  // Encodes and decodes the record to show that the mode and generation a checkpoint would carry
  // are the new ones.
  auto record = encodePermissionRecord(session.liveMode.load(), session.grants, session.fingerprint);
  ASSERT_TRUE(record.has_value());
  auto decoded = decodePermissionRecord(*record);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->modeCode, 4);
  EXPECT_EQ(decoded->generation, 3u);

  // The live mode again: nothing changes.
  ASSERT_TRUE(session.setMode(4).ok());
  EXPECT_EQ(session.generation, 3u);
  // One commit for the rules and one for the first mode change; the repeated mode adds none.
  EXPECT_EQ(session.commits, 2);
}

TEST(ApplyPermissionModeTest, RefusedModesLeaveTheModeAndTheGenerationAsTheyWere) {
  struct Case {
    std::string_view name;
    std::uint32_t hostValue;
    std::function<void(ModeSession&)> prepare;
    AbiStatus status;
    std::string_view message;
  };
  auto none = [](ModeSession&) {};
  // The host values 0 and 6 lie just outside the range 1 to 5. The other cases use values in
  // range, so each is refused because of what its `prepare` set up.
  const Case cases[] = {
      {"host value 0", 0, none, 1, "unknown permission mode"},
      {"host value 6", 6, none, 1, "unknown permission mode"},
      {"full access disabled", 5, [](ModeSession& s) { s.records.push_back({.fullAccessDisabled = true}); }, 1,
       "invalid argument: PermissionModeDisabled"},
      {"over the budget", 2, [](ModeSession& s) { s.budgetLimit = 100; }, 18,
       "checkpoint budget required: CheckpointBudgetRequired"},
      {"a Run in flight", 2, [](ModeSession& s) { s.coreState = 1; }, 3, "busy: SessionBusy"},
      {"the last generation", 2, [](ModeSession& s) { s.generation = std::numeric_limits<std::uint64_t>::max(); },
       10, "resource limit: ResourceLimit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModeSession session;
    session.grant(6);
    c.prepare(session);
    const std::uint64_t generation = session.generation;
    const Digest32 fingerprint = session.fingerprint;
    const AbiOutcome outcome = session.setMode(c.hostValue);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(messageOf(outcome), c.message);
    EXPECT_EQ(session.liveMode.load(), 0);
    EXPECT_EQ(session.generation, generation);
    // No rules are applied in this test, so the grants are still at their first generation, and
    // the one grant must survive each refusal.
    EXPECT_EQ(session.grants.generation(), 1u);
    EXPECT_EQ(session.grants.size(), 1u);
    EXPECT_EQ(session.fingerprint, fingerprint);
    EXPECT_EQ(session.commits, 0);
  }
}

}  // namespace
}  // namespace engine::core
