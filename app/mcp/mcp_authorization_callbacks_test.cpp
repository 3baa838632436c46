// The callbacks' case tables: the phase machine, the scope merge, the operation writes, the
// catalog's refresh due time, the revision counter; the three callback tables (their order,
// what fills them, and that the runtime and the bridge call through them).
#include "app/mcp/mcp_authorization_callbacks.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "app/mcp/mcp_catalog.h"
#include "app/mcp/mcp_command_fixture_test.h"
#include "app/mcp/mcp_commands.h"
#include "app/mcp/mcp_oauth_transitions.h"
#include "app/mcp/mcp_refresh_callbacks.h"
#include "app/mcp/mcp_registry_compare.h"

namespace app::mcp {
namespace {

using testing::McpCommandTest;
using testing::Samples;
using P = McpAuthorizationPhase;

// Copies the description's scopes into plain strings so that EXPECT_EQ can compare them with a
// list written out in the test.
std::vector<std::string> scopesOf(const McpAttemptDescription& d) {
  return {d.requestedScopes.begin(), d.requestedScopes.end()};
}

// All 36 pairs of the six phases are tried, so a step that was let in by mistake fails as surely
// as one that is missing. Ten pairs are accepted: the five listed, and the step to ended from each
// of the other five phases.
TEST(McpAttemptPhases, OnlyTheListedStepsAreAccepted) {
  const std::pair<P, P> allowed[] = {{P::started, P::prepared},         {P::prepared, P::registering},
                                     {P::prepared, P::awaitingCallback}, {P::registering, P::awaitingCallback},
                                     {P::awaitingCallback, P::exchanging}};
  // The bounds are written as numbers, so a phase added to the enum is not covered until both
  // loops are widened.
  for (int from = 0; from < 6; ++from) {
    for (int to = 0; to < 6; ++to) {
      const P f = static_cast<P>(from), t = static_cast<P>(to);
      // Ended is final: no step leaves it, not even the one to itself.
      const bool want = (t == P::ended && f != P::ended) ||
                        std::find(std::begin(allowed), std::end(allowed), std::pair{f, t}) != std::end(allowed);
      EXPECT_EQ(isAllowedAttemptPhaseStep(f, t), want) << from << " -> " << to;
    }
  }
}

// Numbering starts at 1000 so that every name has four digits and sorts as text in the order it
// was made: numbered("s", 3) gives s1000, s1001, s1002. Names with different prefixes never
// coincide, which lets a test choose how many scopes are new.
std::vector<std::string> numbered(std::string_view prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::string(prefix) + std::to_string(1000 + i));
  return out;
}

// The bound applies to the merged list after duplicates are dropped. Against 128, 100 and 40
// different scopes make 140 and overflow, 100 and 28 make exactly 128 and fit, and the same 100
// given twice stay 100.
TEST(McpScopeMerge, KeepsTheFirstListAddsNewScopesAndSorts) {
  const std::vector<std::string_view> consent = {"b", "a"}, entry = {"a", "c"};
  // Written into the caller's list, whatever it held before.
  std::vector<std::string> out = {"left over"};
  ASSERT_TRUE(mergeScopes(consent, entry, 128, out).has_value());
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c"}));
  const auto hundred = numbered("s", 100), forty = numbered("t", 40), twentyEight = numbered("t", 28);
  // These lists are views into the strings made above, so hundred, forty and twentyEight have to
  // stay alive and unchanged until the last merge.
  const std::vector<std::string_view> h(hundred.begin(), hundred.end()), f(forty.begin(), forty.end()),
      t(twentyEight.begin(), twentyEight.end());
  auto over = mergeScopes(h, f, 128, out);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), Error::McpOauthScopeCapacity);
  // An overflow leaves an empty list and not a partial one; before this call it still held a, b
  // and c from the first merge.
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(mergeScopes(h, t, 128, out).has_value());
  EXPECT_EQ(out.size(), 128u);
  ASSERT_TRUE(mergeScopes(h, h, 128, out).has_value());  // nothing new
  EXPECT_EQ(out.size(), 100u);
}

// Most tests here use one OAuth server, "tracker", changed in memory after opening to reach the
// state they need. What a callback did is then read in three places: the document in memory, the
// text of the registry file, and the revision counter.
class McpCallbackTest : public McpCommandTest {
 protected:
  // An OAuth server waiting for its consent again, with consent scopes a and b.
  void openReauth(std::uint64_t epoch = 1) {
    McpServerRecord s = samples_.oauth("tracker", "tracker");
    McpOAuthState& o = *s.auth.oauth;
    o.status = kOAuthReauthRequired;
    // The sample server comes with a grant; one that must ask for consent again has none.
    o.grant.reset();
    o.consent->epoch = epoch;
    o.consent->scopes = {"a", "b"};
    o.consent->fingerprint = std::string_view(kZeros, 64);
    // The fingerprint is worked out from the server and its consent, so it comes last, after the
    // status, epoch and scopes are set. The result is a temporary, which is why it goes through
    // samples_.keep before the record takes it.
    o.consent->fingerprint = samples_.keep(*mcpOAuthConsentFingerprint(s, *o.consent));
    seed(testing::documentOf(1, {s}));
    openManagement();
  }
  static constexpr char kZeros[] = "0000000000000000000000000000000000000000000000000000000000000000";
  Samples samples_;
};

// A pending reauthorization widens the request only if it was made for the consent's present
// epoch. With the consent at 3, the entry for epoch 3 adds c to a and b; the later entry for epoch
// 2 holds the same scopes and adds nothing.
TEST_F(McpCallbackTest, TheRequestedScopesTakeTheReauthorizationEntryOfTheSameEpoch) {
  openReauth(3);
  management_->authority.pendingReauthorizations = {{"tracker", 3, {"a", "c"}}};
  McpAttemptBegin begun = beginAuthorizationAttempt(*management_, 1, "tracker");
  ASSERT_TRUE(begun.started);
  EXPECT_EQ(scopesOf(begun.description), (std::vector<std::string>{"a", "b", "c"}));
  // 25 characters are the 9 of "mcp-auth-" and 16 hexadecimal digits, that is, eight bytes.
  EXPECT_EQ(begun.description.operationId.size(), 25u);
  EXPECT_EQ(begun.description.operationId.substr(0, 9), "mcp-auth-");
  EXPECT_FALSE(beginAuthorizationAttempt(*management_, 1, "tracker").started);  // one at a time
  ASSERT_TRUE(abandonAuthorizationAttempt(*management_, begun.description.operationId));
  // The record went with the first call, so the same id no longer names an attempt.
  EXPECT_FALSE(abandonAuthorizationAttempt(*management_, begun.description.operationId));

  management_->authority.pendingReauthorizations = {{"tracker", 2, {"a", "c"}}};
  begun = beginAuthorizationAttempt(*management_, 1, "tracker");
  ASSERT_TRUE(begun.started);
  EXPECT_EQ(scopesOf(begun.description), (std::vector<std::string>{"a", "b"}));
  const std::string id(begun.description.operationId);
  // The attempt is still in started, and the step to awaitingCallback is open from prepared or
  // registering.
  EXPECT_FALSE(advanceAttemptPhase(*management_, id, P::awaitingCallback));
  EXPECT_TRUE(advanceAttemptPhase(*management_, id, P::prepared));
  // This id has the right form but belongs to no attempt. The step from prepared to registering
  // would be allowed, so the id alone is what refuses it.
  EXPECT_FALSE(advanceAttemptPhase(*management_, "mcp-auth-0000000000000000", P::registering));
  EXPECT_TRUE(advanceAttemptPhase(*management_, id, P::awaitingCallback));
  EXPECT_TRUE(advanceAttemptPhase(*management_, id, P::ended));
  EXPECT_FALSE(advanceAttemptPhase(*management_, id, P::ended));
  // An ended attempt still occupies the record and can be found by server and phase. Ending is a
  // phase change; removing the record is what abandoning does.
  const P phases[] = {P::ended};
  EXPECT_TRUE(attemptMatches(*management_, "tracker", phases));
}

TEST_F(McpCallbackTest, AHundredScopesAndFortyMoreOverflow) {
  // The consent's epoch 1 is the same as the entry's below, so the entry's forty scopes count
  // towards the bound.
  openReauth(1);
  const auto forty = numbered("t", 40);
  management_->authority.pendingReauthorizations = {{"tracker", 1, {forty.begin(), forty.end()}}};
  // Two consent scopes and forty new ones against a scope bound (bound 18) of 41.
  management_->registry.limits.values[17] = 41;
  // Two and forty make 42 different scopes, one more than fit. The overflow is found before the
  // record is filled, or is undone: no active authorization remains.
  McpAttemptBegin begun = beginAuthorizationAttempt(*management_, 1, "tracker");
  EXPECT_FALSE(begun.started);
  ASSERT_TRUE(begun.error);
  EXPECT_EQ(*begun.error, Error::McpOauthScopeCapacity);
  EXPECT_FALSE(management_->activeAuthorization.present);
}

// The scope lists an attempt's description is merged from are scratch of the registry's
// allocator (the runtime's): refused, the attempt does not start, answers OutOfMemory and
// leaves no active authorization and no block.
TEST_F(McpCallbackTest, AnAttemptsScopeScratchComesFromTheRegistrysAllocator) {
  openReauth(3);
  management_->authority.pendingReauthorizations = {{"tracker", 3, {"a", "c"}}};
  TestStateAllocator allocator;
  // The original allocator is put back at the end of the test, because the one set here is a local
  // and must not be used by the registry after the test body returns.
  const StateAllocator kept = management_->registry.allocator;
  management_->registry.allocator = allocator.allocator();
  // From the first request on, every allocation fails. refuseAllFrom(0) below lifts this again,
  // and the same begin then succeeds, so the failed call left nothing in its way.
  allocator.refuseAllFrom(1);
  McpAttemptBegin begun = beginAuthorizationAttempt(*management_, 1, "tracker");
  EXPECT_FALSE(begun.started);
  EXPECT_EQ(begun.error, Error::OutOfMemory);
  EXPECT_FALSE(management_->activeAuthorization.present);
  // At least one request shows that the scratch was really asked of this allocator; without it,
  // zero live blocks would prove nothing.
  EXPECT_GT(allocator.requests(), 0u);
  EXPECT_EQ(allocator.liveBlocks(), 0u);

  allocator.refuseAllFrom(0);
  begun = beginAuthorizationAttempt(*management_, 1, "tracker");
  ASSERT_TRUE(begun.started);
  EXPECT_EQ(scopesOf(begun.description), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(allocator.liveBlocks(), 0u);  // scratch only: given back
  EXPECT_TRUE(abandonAuthorizationAttempt(*management_, begun.description.operationId));
  management_->registry.allocator = kept;
}

// Both writes are given a foreign id first and must touch neither the file nor the operation. Then
// the reauthorization mark is made with the right id, which is a full commit: it drops the grant,
// moves the generation from 4 to 5 and deletes the stored tokens.
TEST_F(McpCallbackTest, OperationWritesNeedTheirOwnOperationId) {
  McpServerRecord s = samples_.oauth("tracker", "tracker");
  put("tracker/access", "at");
  put("tracker/refresh", "rt");
  put("tracker/client", "cs");
  seed(testing::documentOf(4, {s}));
  openManagement();
  const McpOAuthOperation op = samples_.refreshOf(s);
  management_->registry.document.oauth_operation = op;  // as a refresh would have written it
  const std::string before = registryText();
  // The id has the right form, "oauth-" and twenty hexadecimal digits, so it is refused for not
  // being the operation held and not for its spelling.
  EXPECT_EQ(clearOAuthOperation(*management_, "oauth-ffffffffffffffffffff"), McpMutationOutcome::rejected);
  EXPECT_EQ(markOperationReauthRequired(*management_, "oauth-ffffffffffffffffffff"), McpMutationOutcome::rejected);
  EXPECT_EQ(registryText(), before);
  EXPECT_TRUE(management_->registry.document.oauth_operation);

  EXPECT_EQ(markOperationReauthRequired(*management_, op.id), McpMutationOutcome::saved);
  EXPECT_EQ(management_->registry.document.generation, 5u);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  EXPECT_EQ(server(0)->auth.oauth->status, kOAuthReauthRequired);
  EXPECT_FALSE(server(0)->auth.oauth->grant);
  // The access and refresh credentials go with the grant. The client credential stays stored,
  // since the server's registration is not given up by a new consent.
  EXPECT_FALSE(stored("tracker/access"));
  EXPECT_FALSE(stored("tracker/refresh"));
  EXPECT_TRUE(stored("tracker/client"));
}

// Unlike the reauthorization mark, a clear changes no setting of a server. It is saved without a
// new generation, so work that was begun at generation 4 is not made stale by it.
TEST_F(McpCallbackTest, ClearingAnOperationLeavesTheGeneration) {
  McpServerRecord s = samples_.oauth("tracker", "tracker");
  seed(testing::documentOf(4, {s}));
  openManagement();
  const McpOAuthOperation op = samples_.refreshOf(s);
  management_->registry.document.oauth_operation = op;
  const std::uint64_t revision = revision_;
  EXPECT_EQ(clearOAuthOperation(*management_, op.id), McpMutationOutcome::saved);
  EXPECT_EQ(management_->registry.document.generation, 4u);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  // The search includes the opening brace, so a field that is written with a null value would not
  // be taken for an operation.
  EXPECT_EQ(registryText().find("oauth_operation\":{"), std::string::npos);
  // The saved clear is counted once in the revision, and the flag is folded before it returns.
  EXPECT_EQ(revision_, revision + 1);
  EXPECT_FALSE(management_->revisionBumpPending);
}

// A direct write of the OAuth operation is refused, with "registry.json" untouched, when the
// candidate was built from settings that are no longer the current ones.
TEST_F(McpCallbackTest, ADirectWriteRefusesACandidateOfOlderSettings) {
  McpServerRecord s = samples_.oauth("tracker", "tracker");
  seed(testing::documentOf(4, {s}));
  openManagement();
  management_->registry.document.oauth_operation = samples_.refreshOf(s);
  const std::string before = registryText();
  // The candidate is a copy of the current document, and base is the operation that copy held. The
  // write compares both with the settings of the moment, so they must be taken from the same
  // state, before the candidate is changed.
  McpSettingsDocument candidate = management_->registry.document;
  const std::optional<McpOAuthOperation> base = candidate.oauth_operation;
  candidate.oauth_operation.reset();

  management_->registry.document.generation = 5;  // a commit moved on since the candidate was built
  EXPECT_EQ(writeStagedRegistryDocument(*management_, candidate, base), McpMutationOutcome::rejected);
  management_->registry.document.generation = 4;
  management_->registry.document.servers[0].timeout_ms += 1;  // or changed a server
  EXPECT_EQ(writeStagedRegistryDocument(*management_, candidate, base), McpMutationOutcome::rejected);
  EXPECT_EQ(registryText(), before);
  EXPECT_TRUE(management_->registry.document.oauth_operation);

  // With the timeout back at the candidate's own value the very same write is saved, so the two
  // refusals came from the changed settings and from nothing in the candidate.
  management_->registry.document.servers[0].timeout_ms = candidate.servers[0].timeout_ms;
  EXPECT_EQ(writeStagedRegistryDocument(*management_, candidate, base), McpMutationOutcome::saved);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
}

// The operation a direct write changes is compared too: a candidate built from settings whose
// operation has since been written, cleared or replaced (the generation and servers unchanged)
// is refused and would otherwise overwrite that newer operation.
TEST_F(McpCallbackTest, ADirectWriteRefusesACandidateOfAnOlderOperation) {
  McpServerRecord s = samples_.oauth("tracker", "tracker");
  seed(testing::documentOf(4, {s}));
  openManagement();
  McpOAuthOperation older = samples_.refreshOf(s);
  McpOAuthOperation newer = older;
  // Same contents, other id: a replaced operation is told apart from the one the candidate was
  // built from.
  newer.id = "oauth-00000000000000000002";
  // A candidate that adds `older`, staged while the settings held no operation.
  McpSettingsDocument adding = management_->registry.document;
  adding.oauth_operation = older;
  // A candidate that clears `older`, built while the settings held it.
  McpSettingsDocument clearing = management_->registry.document;
  const std::optional<McpOAuthOperation> none;
  // The table below keeps pointers to these two, and the writes after the loop use them again, so
  // they are named variables and not temporaries.
  const std::optional<McpOAuthOperation> heldOlder = older;

  struct Case {
    const char* what;
    std::optional<McpOAuthOperation> current;
    const McpSettingsDocument* candidate;
    const std::optional<McpOAuthOperation>* base;
  };
  // In every row the current operation differs from the row's base: newer against none, none
  // against older, and newer against older. Generation and servers are equal throughout, which
  // leaves the operation as the one possible reason for a refusal.
  const Case cases[] = {
      {"an operation was written after the add was staged", newer, &adding, &none},
      {"the operation the clear was built from was cleared", std::nullopt, &clearing, &heldOlder},
      {"the operation the clear was built from was replaced", newer, &clearing, &heldOlder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    management_->registry.document.oauth_operation = c.current;
    const std::string before = registryText();
    EXPECT_EQ(writeStagedRegistryDocument(*management_, *c.candidate, *c.base), McpMutationOutcome::rejected);
    EXPECT_EQ(registryText(), before);
    // The operation that was current before the refused write is still there, so the candidate
    // replaced nothing.
    EXPECT_TRUE(mcpOAuthOperationEqual(management_->registry.document.oauth_operation, c.current));
  }

  // The order of the last two writes matters. The add needs settings without an operation; it
  // leaves `older` in place, and that is exactly the base the clear was built from.
  management_->registry.document.oauth_operation.reset();
  EXPECT_EQ(writeStagedRegistryDocument(*management_, adding, none), McpMutationOutcome::saved);
  ASSERT_TRUE(management_->registry.document.oauth_operation);
  EXPECT_EQ(management_->registry.document.oauth_operation->id, older.id);
  EXPECT_EQ(writeStagedRegistryDocument(*management_, clearing, heldOlder), McpMutationOutcome::saved);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
}

// An operation id is "oauth-" and the first ten drawn bytes as lowercase hexadecimal, high nibble
// first; without a source, or when it fails, there is none.
TEST(McpOperationId, SpellsTheFirstTenBytesInLowercaseHex) {
  McpRegistryState r;
  // A default registry state has no random source, so there is no id, and no fixed id is made up
  // in its place.
  EXPECT_FALSE(newOAuthOperationId(r));
  r.identifierRandom.fill = [](void*, std::span<std::uint8_t> out) noexcept {
    // Byte i is 0xA0 + i, so the ten bytes read a0 to a9. The text would show a swapped nibble (0a
    // for a0), a capital letter, or an eleventh byte, which would add aa.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xA0 + i);
    return true;
  };
  const auto id = newOAuthOperationId(r);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->view(), "oauth-a0a1a2a3a4a5a6a7a8a9");
  r.identifierRandom.fill = [](void*, std::span<std::uint8_t>) noexcept { return false; };
  EXPECT_FALSE(newOAuthOperationId(r));
}

// An operation is staged only on the settings it was meant for: at their generation, while they
// hold no operation, and only when the document with it still passes its check; the staged
// candidate keeps the generation.
TEST_F(McpCallbackTest, StagingAnOperationNeedsTheExpectedGenerationAndNoOperation) {
  McpServerRecord s = samples_.oauth("tracker", "tracker");
  seed(testing::documentOf(4, {s}));
  openManagement();
  const McpOAuthOperation op = samples_.refreshOf(s);
  // 3 and 5 lie on either side of the registry's 4: the generation must be equal, not just high
  // enough.
  EXPECT_FALSE(stageOAuthOperation(management_->registry, 3, op).ready);
  EXPECT_FALSE(stageOAuthOperation(management_->registry, 5, op).ready);
  McpOAuthOperation elsewhere = op;
  elsewhere.server_id = "mcp-ffffffffffffffffffff";  // no such server
  // The generation is right and no operation is held; what fails is the check of the document with
  // the operation in it, because the operation names a server the document does not have.
  EXPECT_FALSE(stageOAuthOperation(management_->registry, 4, elsewhere).ready);
  const McpOperationStage staged = stageOAuthOperation(management_->registry, 4, op);
  ASSERT_TRUE(staged.ready);
  EXPECT_EQ(staged.candidate.generation, 4u);
  ASSERT_TRUE(staged.candidate.oauth_operation);
  EXPECT_EQ(staged.candidate.oauth_operation->id, op.id);
  management_->registry.document.oauth_operation = op;
  // The second operation is the first with another id, at the right generation. It is refused
  // because one operation is already held, and it does not replace that one.
  McpOAuthOperation second = op;
  second.id = "oauth-00000000000000000002";
  EXPECT_FALSE(stageOAuthOperation(management_->registry, 4, second).ready);
}

// A direct write whose outcome is unknown leaves the registry awaiting recovery: the settings stay
// as they were and the next direct write is refused without reaching the file.
TEST_F(McpCallbackTest, ADirectWriteOfUnknownOutcomeRefusesTheNextUntilRecovery) {
  McpServerRecord s = samples_.oauth("tracker", "tracker");
  seed(testing::documentOf(4, {s}));
  openManagement();
  const McpOAuthOperation op = samples_.refreshOf(s);
  management_->registry.document.oauth_operation = op;
  McpSettingsDocument candidate = management_->registry.document;
  candidate.oauth_operation.reset();
  const std::optional<McpOAuthOperation> base = op;
  McpStoreFileCallbacks& files = management_->registry.files;
  const McpStoreFileCallbacks kept = files;
  // The replacement callback is a lambda turned into a plain function pointer, so it can capture
  // nothing and counts in a static. The static keeps its value between runs in one process, hence
  // the separate reset on the next line.
  static int writes = 0;
  writes = 0;
  // The comma expression counts the call and then answers 2, the result for a write whose outcome
  // is unknown.
  files.writeRegistry = [](void*, std::string_view) { return ++writes, 2; };
  EXPECT_EQ(writeStagedRegistryDocument(*management_, candidate, base), McpMutationOutcome::indeterminate);
  EXPECT_EQ(management_->registry.recovery, 2);
  EXPECT_TRUE(management_->registry.document.oauth_operation);
  // Recovery is now owed. Both a direct write and a clear are refused before they reach the
  // callback, so the count below is still 1 after three attempts.
  EXPECT_EQ(writeStagedRegistryDocument(*management_, candidate, base), McpMutationOutcome::rejected);
  EXPECT_EQ(clearOAuthOperation(*management_, op.id), McpMutationOutcome::rejected);
  EXPECT_EQ(writes, 1);
  // The real file callbacks go back in before the fixture is taken down.
  files = kept;
}

// Clearing needs a document whose operation still agrees with its server, and a serialisation
// buffer; without either nothing is written and the operation stays.
TEST_F(McpCallbackTest, ClearingRefusesAnOperationThatNoLongerAgreesAndReportsAMissingBuffer) {
  McpServerRecord s = samples_.oauth("tracker", "tracker");
  seed(testing::documentOf(4, {s}));
  openManagement();
  const McpOAuthOperation op = samples_.refreshOf(s);
  const std::string before = registryText();

  McpOAuthOperation stale = op;
  // The approval text is a named string so that it outlives the record that is given it. The
  // operation keeps its proper id, so the clear finds it by id and refuses it for the approval
  // that does not agree.
  const std::string otherApproval(64, '0');  // not the approval the server holds
  stale.connection_fingerprint = otherApproval;
  management_->registry.document.oauth_operation = stale;
  EXPECT_EQ(clearOAuthOperation(*management_, op.id), McpMutationOutcome::rejected);
  EXPECT_TRUE(management_->registry.document.oauth_operation);
  EXPECT_EQ(registryText(), before);

  management_->registry.document.oauth_operation = op;
  TestStateAllocator allocator;
  management_->registry.allocator = allocator.allocator();
  // Refuses the first request and no other. It is the serialisation buffer, so the failure comes
  // before anything is written; it is an error result, OutOfMemory, and not an outcome such as
  // rejected.
  allocator.refuseRequest(1);
  const auto refused = clearOAuthOperation(*management_, op.id);
  EXPECT_FALSE(refused.has_value());
  // error() may be read only when there is no value. If the clear should succeed by mistake, the
  // comparison gets Unexpected and fails cleanly instead of reading an error that is not there.
  EXPECT_EQ(refused ? Error::Unexpected : refused.error(), Error::OutOfMemory);
  EXPECT_TRUE(management_->registry.document.oauth_operation);
  EXPECT_EQ(registryText(), before);
  EXPECT_EQ(allocator.liveBlocks(), 0u);

  allocator.refuseRequest(0);
  EXPECT_EQ(clearOAuthOperation(*management_, op.id), McpMutationOutcome::saved);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  // The document installed is the registry's memory; once it goes, nothing is left.
  EXPECT_GT(allocator.liveBlocks(), 0u);
  // The installed document holds blocks of the local allocator. It is dropped while that allocator
  // is still alive, and only then does the registry get the system allocator back; the other order
  // would leave the document with memory whose allocator is gone.
  management_->registry.document = McpSettingsDocument{};
  management_->registry.loaded = false;
  EXPECT_EQ(allocator.liveBlocks(), 0u);
  management_->registry.allocator = systemStateAllocator();
}

// Neither operation write touches the registry while it is away or busy (shutting down, a
// transaction in flight, no settings, recovery owed): each answers "rejected", the operation and
// "registry.json" stay, and a change flag left set is still counted once in the revision.
// Before composition the callbacks answer "rejected" and leave the revision alone.
TEST_F(McpCallbackTest, OperationWritesRefuseABusyOrAbsentRegistryAndStillCountTheChangeFlag) {
  McpServerRecord s = samples_.oauth("tracker", "tracker");
  put("tracker/access", "at");
  put("tracker/refresh", "rt");
  seed(testing::documentOf(4, {s}));
  openManagement();
  const McpOAuthOperation op = samples_.refreshOf(s);
  management_->registry.document.oauth_operation = op;
  const std::string before = registryText();
  struct Case {
    const char* name;
    // Called with true before a write and with false after it, so each row puts one obstacle up
    // and takes the same one down again.
    void (*set)(McpManagementState&, bool);
  };
  const Case cases[] = {
      {"shutting down", [](McpManagementState& m, bool on) { m.shuttingDown = on; }},
      {"a commit pending", [](McpManagementState& m, bool on) { m.commitPending = on ? 1 : 0; }},
      {"no settings loaded", [](McpManagementState& m, bool on) { m.registry.loaded = !on; }},
      {"recovery required", [](McpManagementState& m, bool on) { m.registry.recovery = on ? 1 : 0; }},
  };
  using Write = std::expected<McpMutationOutcome, Error> (*)(McpManagementState&, std::string_view) noexcept;
  // Both writes have the same signature, so each of the four states is tried with each of them,
  // eight runs in all, and each run must leave everything as the next one expects it.
  const std::pair<const char*, Write> writes[] = {{"clear", &clearOAuthOperation},
                                                  {"reauth", &markOperationReauthRequired}};
  for (const Case& c : cases) {
    for (const auto& [what, write] : writes) {
      SCOPED_TRACE(std::string(c.name) + ", " + what);
      c.set(*management_, true);
      // Set before every run, since the write folds the flag into the revision and clears it. The
      // count of one comes from this earlier change, not from the refused write.
      management_->revisionBumpPending = true;
      const std::uint64_t revision = revision_;
      EXPECT_EQ(write(*management_, op.id), McpMutationOutcome::rejected);
      EXPECT_EQ(revision_, revision + 1);
      EXPECT_FALSE(management_->revisionBumpPending);
      // The obstacle is removed before the checks, which then look at the registry in its ordinary
      // state.
      c.set(*management_, false);
      EXPECT_EQ(registryText(), before);
      ASSERT_TRUE(management_->registry.document.oauth_operation);
      EXPECT_EQ(management_->registry.document.generation, 4u);
      EXPECT_TRUE(stored("tracker/access"));
    }
  }
  // Here the flag is set once for both writes: without composition it is not folded, so it is
  // still set for the second write and the revision stays the same after each. The test clears it
  // by hand afterwards.
  management_->present = false;
  management_->revisionBumpPending = true;
  const std::uint64_t revision = revision_;
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(std::string("not composed, ") + what);
    EXPECT_EQ(write(*management_, op.id), McpMutationOutcome::rejected);
    EXPECT_EQ(revision_, revision);
  }
  management_->present = true;
  management_->revisionBumpPending = false;
  EXPECT_EQ(registryText(), before);
  EXPECT_TRUE(management_->registry.document.oauth_operation);
}

// A clear whose write has an unknown outcome leaves the operation in memory, marks the registry
// for recovery, tells the running tasks that the write's outcome is unknown, and counts the
// change once in the revision.
TEST_F(McpCallbackTest, AClearOfUnknownOutcomeMarksTheAuthorityAndCountsTheChange) {
  McpServerRecord s = samples_.oauth("tracker", "tracker");
  seed(testing::documentOf(4, {s}));
  openManagement();
  const McpOAuthOperation op = samples_.refreshOf(s);
  management_->registry.document.oauth_operation = op;
  McpStoreFileCallbacks& files = management_->registry.files;
  const McpStoreFileCallbacks kept = files;
  // 2 is the file callback's answer for an outcome that is not known.
  files.writeRegistry = [](void*, std::string_view) { return 2; };
  const std::uint64_t revision = revision_;
  EXPECT_EQ(clearOAuthOperation(*management_, op.id), McpMutationOutcome::indeterminate);
  files = kept;
  EXPECT_EQ(management_->registry.recovery, 2);
  // Whether the file still holds the operation cannot be told, so memory keeps the last state that
  // is known and the registry waits for recovery.
  EXPECT_TRUE(management_->registry.document.oauth_operation);
  EXPECT_EQ(management_->authority.selection.tag, 1);
  EXPECT_EQ(management_->authority.selection.authorityClass, McpAuthorityClass::writeOutcomeUnknown);
  EXPECT_EQ(revision_, revision + 1);
  EXPECT_FALSE(management_->revisionBumpPending);
}

// The host's MCP wake, recording what each post found: the rebind state and whether the
// document held an OAuth operation.
struct PostedWakes {
  // The state that is looked at when a post arrives; it is not owned and must outlive the
  // recorder.
  const McpManagementState* m = nullptr;
  std::vector<std::pair<std::uint8_t, bool>> seen;
  // The notifier is a plain function with a context pointer, so the recorder passes itself as that
  // context. It reads the state during the call, because what matters is how things stood at the
  // moment of the post and not afterwards.
  static void post(void* context) noexcept {
    auto& self = *static_cast<PostedWakes*>(context);
    self.seen.emplace_back(self.m->runtimeRebindState, self.m->registry.document.oauth_operation.has_value());
  }
};

// The runtime commit notifier is posted before a rebind takes the registry, and after a direct
// write that recorded an OAuth operation.
TEST_F(McpCallbackTest, TheRuntimeCommitNotifierRunsBeforeARebindAndAfterAnOperationIsWritten) {
  McpServerRecord s = samples_.oauth("tracker", "tracker");
  seed(testing::documentOf(4, {s}));
  openManagement();
  PostedWakes posted{management_.get(), {}};
  McpWakeSet& wake = management_->authority.wake;
  // The wake set refers to `posted`, a local of this test, so the former set is put back before
  // the test ends.
  const McpWakeSet kept = wake;
  wake = McpWakeSet{&posted, nullptr, nullptr, &PostedWakes::post, true};

  const McpOAuthOperation op = samples_.refreshOf(s);
  // Staging prepares the candidate without touching the registry; applyOperationCommit then writes
  // it.
  McpOperationStage stage = stageOAuthOperation(management_->registry, 4, op);
  ASSERT_TRUE(stage.ready);
  const McpOperationAnswer written = applyOperationCommit(*management_, stage);
  EXPECT_EQ(written.code, 0);
  ASSERT_FALSE(posted.seen.empty());
  // The first post already found the operation in the document, with no rebind under way: the
  // write came first and the wake after it.
  EXPECT_EQ(posted.seen.front(), (std::pair<std::uint8_t, bool>{0, true}));
  // The operation has to go before the next part, because a registry that holds one refuses a
  // rebind with CatalogLoading.
  ASSERT_EQ(clearOAuthOperation(*management_, op.id), McpMutationOutcome::saved);

  posted.seen.clear();
  EXPECT_EQ(beginRuntimeRebind(*management_, 4), std::nullopt);
  ASSERT_FALSE(posted.seen.empty());
  // The post saw state 0 although the state is 1 once the call returns, so the notifier ran before
  // the rebind took the registry.
  EXPECT_EQ(posted.seen.front(), (std::pair<std::uint8_t, bool>{0, false}));
  EXPECT_EQ(management_->runtimeRebindState, 1);
  finishRuntimeRebind(*management_, 4);
  wake = kept;
}

// An operation is written only while the running configuration accepts the registry: not
// without a proof set, nor once the registry moved away from the proofs (a server they saw
// disabled is enabled, one they saw ready is disabled, an OAuth server they saw waiting is
// signed in). The steps of a sign-in change nothing a configuration runs, whether the server
// stays not ready or, seen ready, signs in again under a new consent: the operation is written.
TEST_F(McpCallbackTest, AnOperationIsWrittenOnlyWhileTheRunningConfigurationAcceptsTheRegistry) {
  // What the running configuration's proofs say of the server: those made when the registry was
  // opened, none at all, or proofs set by hand that saw it disabled, waiting for a sign-in, or
  // ready.
  enum class View { opened, none, sawDisabled, sawWaiting, sawReady };
  // Code 0 means the operation was written and 1 that it was refused. The flags describe the
  // server as the registry has it now and the view describes what the proofs saw earlier; a row is
  // refused when the two differ in what a configuration would run.
  const struct {
    const char* name;
    bool signedIn;  // the server is ready (a refresh is staged), else it awaits tokens (a code exchange)
    bool disabled;
    View view;
    int code;
  } cases[] = {
      {"the proofs of the opening", false, false, View::opened, 0},
      {"no proof set", false, false, View::none, 1},
      {"a server the proofs saw disabled", false, false, View::sawDisabled, 1},
      {"the sign-in steps of a server still waiting", false, false, View::sawWaiting, 0},
      {"a server the proofs saw waiting, signed in since", true, false, View::sawWaiting, 1},
      {"a new consent of a server the proofs saw ready", false, false, View::sawReady, 0},
      {"a server the proofs saw ready, disabled since", false, true, View::sawReady, 1},
  };
  for (const auto& c : cases) {
    McpServerRecord s = samples_.oauth("tracker", "tracker");
    if (!c.signedIn) {
      s.auth.oauth->status = kOAuthAwaitingTokens;
      s.auth.oauth->grant.reset();
    }
    s.enabled = !c.disabled;
    seed(testing::documentOf(4, {s}));
    openManagement();
    // The server as it was at an earlier step of the sign-in. Its absence proof must still hold
    // when the server has moved on to awaiting tokens, but no longer once the server is signed in.
    McpServerRecord waiting = s;
    waiting.auth.oauth->status = kOAuthClientRegistrationRequired;
    // The server as it was when it ran: enabled, and under another consent epoch. The proof made
    // from it is still accepted for an enabled server whose consent is newer, and refused when
    // that server has since been disabled.
    McpServerRecord ready = s;
    ready.enabled = true;
    ready.auth.oauth->consent->epoch = 5;  // the consent it was signed in under
    McpProofSet& proofs = management_->proofs;
    switch (c.view) {
      case View::opened: break;
      case View::none: proofs = McpProofSet{}; break;
      case View::sawDisabled: proofs.proofs = {McpServerProof{"tracker", 1, 0, 0, {}}}; break;
      case View::sawWaiting:
        proofs.proofs = {McpServerProof{"tracker", 1, 2, 0, mcpAuthenticationAbsenceProof(waiting)}};
        break;
      case View::sawReady:
        proofs.proofs = {McpServerProof{"tracker", 0, 0, 0, mcpRuntimeDescriptorFingerprint(ready)}};
        break;
    }
    // A signed-in server is staged with a refresh, one that awaits tokens with a code exchange.
    // Staging does not look at the proofs: it must succeed in all rows, and the refusal comes from
    // the commit.
    McpOperationStage stage = c.signedIn ? stageOAuthOperation(management_->registry, 4, samples_.refreshOf(s))
                                         : stageCodeExchange(*management_, 4, "tracker");
    ASSERT_TRUE(stage.ready) << c.name;
    const McpOperationAnswer written = applyOperationCommit(*management_, stage);
    EXPECT_FALSE(written.error) << c.name;
    EXPECT_EQ(static_cast<int>(written.code), c.code) << c.name;
    // The stage is used up whether the operation was written or refused, so a caller that wants to
    // try again has to stage anew.
    EXPECT_FALSE(stage.ready) << c.name << ": the stage is released";
    const bool recorded = c.code == 0;
    EXPECT_EQ(management_->registry.document.oauth_operation.has_value(), recorded) << c.name;
    EXPECT_EQ(registryText().find(R"("oauth_operation":{)") != std::string::npos, recorded) << c.name << registryText();
  }
}

TEST_F(McpCallbackTest, TheConnectionTestRecordAndTheRevisionCounter) {
  seed(testing::documentOf(1, {samples_.stdio("files", "files")}));
  openManagement();
  // An id of 65 characters, an empty one and one that names no server all get the same answer, and
  // none of them starts a test.
  EXPECT_EQ(beginConnectionTest(*management_, std::string(65, 'x')), Error::McpManagementUnavailable);
  EXPECT_EQ(beginConnectionTest(*management_, ""), Error::McpManagementUnavailable);
  EXPECT_EQ(beginConnectionTest(*management_, "nobody"), Error::McpManagementUnavailable);
  // The largest 64-bit value. The test still begins, and the counter stays where it is: a wrap to
  // 0 would make a newer state look older.
  revision_ = ~std::uint64_t{0};
  EXPECT_EQ(beginConnectionTest(*management_, "files"), std::nullopt);
  EXPECT_EQ(revision_, ~std::uint64_t{0});  // saturated, not wrapped
  EXPECT_EQ(beginConnectionTest(*management_, "files"), Error::CatalogLoading);
  // The counter is brought down from its limit so that the next change can be seen: the foreign
  // answer leaves it at 3, the right one moves it to 4.
  revision_ = 3;
  finishConnectionTest(*management_, "other", false, 5, 0);
  EXPECT_EQ(management_->connectionTest.state, 0);
  EXPECT_EQ(revision_, 3u);
  finishConnectionTest(*management_, "files", false, 5, 2);
  // A test that did not fail ends in state 1; a failed one ends in 2.
  EXPECT_EQ(management_->connectionTest.state, 1);
  EXPECT_EQ(management_->connectionTest.toolCount, 5u);
  EXPECT_EQ(management_->connectionTest.issueCount, 2u);
  EXPECT_EQ(revision_, 4u);
}

TEST(McpAuthorizationResults, OutcomesMapToTheirWords) {
  // Unchanged and rejected share the number 3, so a caller cannot tell them apart by it. The other
  // four outcomes have numbers of their own.
  EXPECT_EQ(toAuthorizationResult(McpMutationOutcome::unchanged), 3);
  EXPECT_EQ(toAuthorizationResult(McpMutationOutcome::saved), 0);
  EXPECT_EQ(toAuthorizationResult(McpMutationOutcome::savedRecoveryRequired), 1);
  EXPECT_EQ(toAuthorizationResult(McpMutationOutcome::staleGeneration), 2);
  EXPECT_EQ(toAuthorizationResult(McpMutationOutcome::rejected), 3);
  EXPECT_EQ(toAuthorizationResult(McpMutationOutcome::indeterminate), 4);
  // Words 5 and 7 belong to results that no mutation outcome maps to; the outcomes use 0 to 4.
  EXPECT_EQ(mcpAuthorizationResultWord(5), "cancelled");
  EXPECT_EQ(mcpAuthorizationResultWord(7), "capability_unavailable");
}

// ---- the three callback tables --------------------------------------------------------------

template <class T>
const char* at(const T& member) {
  // Gives members of different types one pointer type, so that their places within a record can be
  // put in one list and compared.
  return reinterpret_cast<const char*>(&member);
}

// Every address is compared with the one before it. Two equal addresses fail, and a list of one or
// none passes.
bool strictlyRising(const std::vector<const char*>& addresses) {
  for (std::size_t i = 1; i < addresses.size(); ++i) {
    if (!(addresses[i - 1] < addresses[i])) return false;
  }
  return true;
}

// The order check and the pointer checks complement each other. Several entries have the same
// signature, so two of them exchanged would still compile; comparing each with its function finds
// that. The order check finds a member that was moved within the record.
TEST(McpCallbackTables, TheFilledTablesHoldTheApplicationsFunctionsInTheirOrder) {
  McpManagementState m;
  McpAuthorizationRuntime r;
  fillMcpAuthorizationCallbacks(r, m);
  const McpAuthorizationCallbacks& t = r;
  EXPECT_EQ(static_cast<const void*>(&t), static_cast<const void*>(&r));  // the record's head
  EXPECT_EQ(t.context, &m);
  // The list is written in the order the members must have. The runtime's own currentAttempt
  // stands last, which puts the whole table in front of the runtime's other state that is checked
  // here.
  EXPECT_TRUE(strictlyRising(
      {at(t.allocator), at(t.io), at(t.context), at(t.readRegistryStatus), at(t.encodeRegistryAtGeneration), at(t.beginConnectionTest),
       at(t.finishConnectionTest), at(t.beginRuntimeRebind), at(t.installRuntimeBinding), at(t.finishRuntimeRebind),
       at(t.readAuthorizationAttempt), at(t.beginAuthorizationAttempt), at(t.advanceAttemptPhase),
       at(t.abandonAuthorizationAttempt), at(t.describeConnection), at(t.commitConnectionApproval),
       at(t.checkSecretTarget), at(t.captureConnectionSecret), at(t.captureClientSecret),
       at(t.beginDynamicRegistration), at(t.applyDynamicRegistration), at(t.beginCodeExchange),
       at(t.finishCodeExchange), at(t.enterAwaitingTokens), at(t.clearOAuthOperation),
       at(t.markOperationReauthRequired), at(t.credentialStore), at(t.leases), at(t.host), at(t.capabilities), at(t.config),
       at(r.currentAttempt)}));
  EXPECT_EQ(t.readRegistryStatus, &readRegistryStatus);
  EXPECT_EQ(t.encodeRegistryAtGeneration, &encodeRegistryAtGeneration);
  EXPECT_EQ(t.beginConnectionTest, &beginConnectionTest);
  EXPECT_EQ(t.finishConnectionTest, &finishConnectionTest);
  EXPECT_EQ(t.beginRuntimeRebind, &beginRuntimeRebind);
  EXPECT_EQ(t.installRuntimeBinding, &installRuntimeBinding);
  EXPECT_EQ(t.finishRuntimeRebind, &finishRuntimeRebind);
  EXPECT_EQ(t.readAuthorizationAttempt, &readAuthorizationAttempt);
  EXPECT_EQ(t.beginAuthorizationAttempt, &beginAuthorizationAttempt);
  EXPECT_EQ(t.advanceAttemptPhase, &advanceAttemptPhase);
  EXPECT_EQ(t.abandonAuthorizationAttempt, &abandonAuthorizationAttempt);
  EXPECT_EQ(t.describeConnection, &describeConnection);
  EXPECT_EQ(t.commitConnectionApproval, &commitConnectionApproval);
  EXPECT_EQ(t.checkSecretTarget, &checkSecretTarget);
  EXPECT_EQ(t.captureConnectionSecret, &captureConnectionSecret);
  EXPECT_EQ(t.captureClientSecret, &captureClientSecret);
  EXPECT_EQ(t.beginDynamicRegistration, &beginDynamicRegistration);
  EXPECT_EQ(t.applyDynamicRegistration, &applyDynamicRegistration);
  EXPECT_EQ(t.beginCodeExchange, &beginCodeExchange);
  EXPECT_EQ(t.finishCodeExchange, &finishCodeExchange);
  EXPECT_EQ(t.enterAwaitingTokens, &enterAwaitingTokens);
  EXPECT_EQ(t.clearOAuthOperation, &clearOAuthOperation);
  // The table points at the management state's own store, so m has to outlive the runtime that was
  // filled from it.
  EXPECT_EQ(t.credentialStore, &m.credentialStore);
  EXPECT_EQ(t.markOperationReauthRequired, &markOperationReauthRequired);

  // The commands table is bound to one runtime by address; each command gets that runtime as its
  // first argument.
  const McpAuthorizationCommands c = mcpAuthorizationCommandsFor(r);
  EXPECT_TRUE(strictlyRising({at(c.runtime), at(c.testMcpConnection), at(c.approveMcpConnection),
                              at(c.captureMcpSecret), at(c.authorizeMcpServer), at(c.cancelMcpAuthorization),
                              at(c.rebindMcpAuthorization), at(c.present)}));
  EXPECT_EQ(c.runtime, &r);
  EXPECT_EQ(c.testMcpConnection, &testMcpConnection);
  EXPECT_EQ(c.approveMcpConnection, &approveMcpConnection);
  EXPECT_EQ(c.captureMcpSecret, &captureMcpSecret);
  EXPECT_EQ(c.authorizeMcpServer, &authorizeMcpServer);
  EXPECT_EQ(c.cancelMcpAuthorization, &cancelMcpAuthorization);
  EXPECT_EQ(c.rebindMcpAuthorization, &rebindMcpAuthorization);
  EXPECT_TRUE(c.present);
  // A table that was never filled reports itself absent, so the present flag can be asked before
  // an entry is called.
  EXPECT_FALSE(McpAuthorizationCommands{}.present);

  const McpRefreshCallbacks f = mcpRefreshCallbacksFor(r, {});
  EXPECT_TRUE(strictlyRising({at(f.allocator), at(f.io), at(f.context), at(f.nextRefreshDeadline), at(f.beginDueRefresh),
                              at(f.applyRefreshResult), at(f.applyReauthorizationDemand), at(f.clearOAuthOperation),
                              at(f.markOperationReauthRequired), at(f.credentialStore), at(f.leases),
                              at(f.hostContext), at(f.readClock), at(f.armRefreshWake), at(f.cancelRefreshWake),
                              at(f.wakeMainLoop), at(f.present)}));
  // The refresh callbacks work on the management state and not on the runtime, so their context is
  // m, as in the table they are built from.
  EXPECT_EQ(f.context, &m);
  EXPECT_EQ(f.nextRefreshDeadline, &nextRefreshDeadline);
  EXPECT_EQ(f.beginDueRefresh, &beginDueRefresh);
  EXPECT_EQ(f.applyRefreshResult, &applyRefreshResult);
  EXPECT_EQ(f.applyReauthorizationDemand, &applyReauthorizationDemand);
  EXPECT_EQ(f.clearOAuthOperation, t.clearOAuthOperation);
  EXPECT_EQ(f.markOperationReauthRequired, t.markOperationReauthRequired);
  // The leases are shared by address, so the refresh side and the runtime see the same ones.
  EXPECT_EQ(f.leases, &r.leases);
}

// The refresh table takes the runtime's allocator, I/O interface and credential store, whatever they are.
TEST(McpCallbackTables, TheRefreshTableTakesTheRuntimesAllocatorIoAndCredentialStore) {
  McpManagementState m;
  McpAuthorizationRuntime r;
  fillMcpAuthorizationCallbacks(r, m);
  TestStateAllocator allocator;
  // A copy of the real operations: it has the same contents at another address, so the pointer
  // comparison below can tell it from the default.
  const IoOperations ops = *posixStoreIo().operations;
  int ioContext = 0;
  r.allocator = &allocator.allocator();
  r.io = {&ioContext, &ops};
  const McpCredentialStore store;
  r.credentialStore = &store;
  // The table is built after the runtime's members are exchanged, since it takes their values at
  // the time of the call.
  const McpRefreshCallbacks f = mcpRefreshCallbacksFor(r, {});
  EXPECT_EQ(f.credentialStore, &store);
  EXPECT_EQ(f.allocator, &allocator.allocator());
  EXPECT_EQ(f.io.context, &ioContext);
  EXPECT_EQ(f.io.operations, &ops);
}

// What the test's own table entries saw.
struct Seen {
  // The calls in the order they arrived, each as a name followed by the arguments that matter. One
  // comparison then checks which entries ran, in what order, and that none ran beside them.
  std::vector<std::string> calls;
  std::string message;
  std::string secret;
  std::uint64_t expected = 0;
  const McpAuthorizationRuntime* runtime = nullptr;
};
// The table entries are plain functions without a place for the test's own data, so they record
// into this one object. Each test that uses it sets it back to empty first.
Seen seen;

std::expected<McpMutationOutcome, Error> clearSeen(McpManagementState&, std::string_view id) noexcept {
  seen.calls.push_back("clear " + std::string(id));
  return McpMutationOutcome::saved;
}
std::expected<McpMutationOutcome, Error> markSeen(McpManagementState&, std::string_view id) noexcept {
  seen.calls.push_back("mark " + std::string(id));
  return McpMutationOutcome::saved;
}

TEST(McpCallbackTables, TheRefreshTableSharesTheRuntimesOperationWrites) {
  McpManagementState m;
  McpAuthorizationRuntime r;
  fillMcpAuthorizationCallbacks(r, m);
  // The entries are replaced before the refresh table is built. Finding the replacements in it
  // shows that the operation writes are taken from the runtime and not set to the application's
  // functions again.
  r.clearOAuthOperation = clearSeen;
  r.markOperationReauthRequired = markSeen;
  const McpRefreshCallbacks f = mcpRefreshCallbacksFor(r, {});
  EXPECT_EQ(f.clearOAuthOperation, &clearSeen);
  EXPECT_EQ(f.markOperationReauthRequired, &markSeen);
}

McpRegistryStatus statusAtSeven(McpManagementState&) noexcept {
  // Claims a registry at generation 7. The registry opened by the tests that use it is empty, so a
  // command that gets past its generation check must have asked this entry.
  McpRegistryStatus s;
  s.generation = 7;
  s.generationPresent = true;
  s.valid = true;
  return s;
}
std::expected<std::string_view, Error> describeSeen(McpManagementState&, std::uint64_t expected, std::string_view id,
                                                    std::span<char> buffer) noexcept {
  // The size of the buffer is logged along with the id, so the tests see how much room the command
  // provides. The returned view points into that buffer and not at the local text, which is gone
  // when the function returns.
  seen.calls.push_back("describe " + std::string(id) + " " + std::to_string(buffer.size()));
  seen.expected = expected;
  const std::string text = "the summary of " + std::string(id);
  std::copy(text.begin(), text.end(), buffer.begin());
  return std::string_view(buffer.data(), text.size());
}
std::uint8_t promptSeen(void*, std::string_view, std::string_view message, std::string_view) noexcept {
  // The message is copied, because its text lives in the command's buffer and that is given back
  // when the command ends. The answer 0 lets the approval go on: the approve entry runs after it.
  seen.message.assign(message);
  return 0;
}
std::expected<McpMutationOutcome, Error> approveSeen(McpManagementState&, std::uint64_t, std::string_view id) noexcept {
  // An unusual outcome on purpose: it becomes code 1, so a command that answered plain success
  // without asking this entry would be noticed.
  seen.calls.push_back("approve " + std::string(id));
  return McpMutationOutcome::savedRecoveryRequired;
}
std::optional<Error> targetSeen(McpManagementState&, std::uint64_t, std::string_view id,
                                const McpSecretTarget& target) noexcept {
  seen.calls.push_back("target " + std::string(id) + " " + std::to_string(target.kind));
  // No error means that the target may take a secret, so the command goes on to the capture.
  return std::nullopt;
}
std::expected<McpMutationOutcome, Error> connectionSecretSeen(McpManagementState&, std::uint64_t, std::string_view,
                                                              std::string_view name, std::span<char> secret) noexcept {
  seen.calls.push_back("connection secret " + std::string(name));
  // The secret is copied while the span is still valid, so the test can check the text after the
  // command has returned.
  seen.secret.assign(secret.data(), secret.size());
  return McpMutationOutcome::rejected;
}
std::expected<McpMutationOutcome, Error> clientSecretSeen(McpManagementState&, std::uint64_t, std::string_view,
                                                          std::span<char> secret) noexcept {
  seen.calls.push_back("client secret");
  seen.secret.assign(secret.data(), secret.size());
  return McpMutationOutcome::saved;
}
McpAttemptBegin notStarted(McpManagementState&, std::uint64_t, std::string_view id, std::pmr::memory_resource*) noexcept {
  seen.calls.push_back("attempt " + std::string(id));
  // Neither started nor carrying an error: the attempt was refused without a failure, which the
  // command reports as code 1.
  McpAttemptBegin none;
  return none;
}
McpAttemptBegin outOfScopes(McpManagementState&, std::uint64_t, std::string_view, std::pmr::memory_resource*) noexcept {
  McpAttemptBegin b;
  // An attempt that does carry an error; the command must pass on this same error instead of a
  // result code.
  b.error = Error::McpOauthScopeCapacity;
  return b;
}

TEST_F(McpCallbackTest, TheCommandsReachTheRegistryThroughTheRuntimesTable) {
  openManagement();  // an empty registry at generation 0: the real callbacks refuse generation 7
  McpAuthorizationRuntime& r = composeRuntime(false);
  seen = {};
  r.readRegistryStatus = statusAtSeven;
  r.describeConnection = describeSeen;
  r.host.showConfirmationPrompt = promptSeen;
  r.commitConnectionApproval = approveSeen;
  EXPECT_EQ(approveMcpConnection(r, 7, "files").code, 1);
  // The description comes before the approval, because the user is asked with that text. The
  // number is the size in bytes of the buffer it was written into.
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"describe files 1576960", "approve files"}));
  EXPECT_EQ(seen.expected, 7u);
  EXPECT_EQ(seen.message, "the summary of files");

  seen = {};
  r.checkSecretTarget = targetSeen;
  r.captureConnectionSecret = connectionSecretSeen;
  r.captureClientSecret = clientSecretSeen;
  // The kind of the target decides which entry gets the secret: kind 0, a named one, goes to the
  // connection secret and kind 2 to the client secret. Both are checked as targets first, as the
  // list of calls below shows.
  EXPECT_EQ(captureMcpSecret(r, 7, "files", {0, "TOKEN"}, "s3").code, 3);  // the table's "rejected"
  EXPECT_EQ(seen.secret, "s3");
  EXPECT_EQ(captureMcpSecret(r, 7, "files", {2, {}}, "cs").code, 0);
  EXPECT_EQ(seen.secret, "cs");
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"target files 0", "connection secret TOKEN", "target files 2",
                                                  "client secret"}));

  seen = {};
  r.beginAuthorizationAttempt = notStarted;
  EXPECT_EQ(authorizeMcpServer(r, 7, "docs").code, 1);
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"attempt docs"}));
  r.beginAuthorizationAttempt = outOfScopes;
  EXPECT_EQ(authorizeMcpServer(r, 7, "docs").error, Error::McpOauthScopeCapacity);
  // Neither refused attempt leaves the runtime with a current attempt.
  EXPECT_EQ(r.currentAttempt, nullptr);
}

McpCommandStatus testSeen(McpAuthorizationRuntime& r, std::uint64_t expected, std::string_view id) noexcept {
  seen.runtime = &r;
  seen.expected = expected;
  seen.calls.push_back("test " + std::string(id));
  return {std::nullopt, 3};
}
McpCommandStatus approveCommandSeen(McpAuthorizationRuntime&, std::uint64_t, std::string_view id) noexcept {
  seen.calls.push_back("approve " + std::string(id));
  return {std::nullopt, 5};
}
McpCommandStatus captureCommandSeen(McpAuthorizationRuntime&, std::uint64_t, std::string_view id,
                                    const McpSecretTarget& target, std::string_view secret) noexcept {
  seen.calls.push_back("capture " + std::string(id) + " " + std::string(target.name) + " " + std::string(secret));
  return {std::nullopt, 4};
}
McpAuthorizeAnswer authorizeCommandSeen(McpAuthorizationRuntime&, std::uint64_t, std::string_view id) noexcept {
  seen.calls.push_back("authorize " + std::string(id));
  McpAuthorizeAnswer answer{std::nullopt, 0, {}};
  // A fixed id in the form of a real one, which must appear unchanged in the bridge's reply.
  answer.operationId.assign("mcp-auth-0123456789abcdef");
  return answer;
}
McpAuthorizationResult cancelCommandSeen(McpAuthorizationRuntime&, std::string_view id) noexcept {
  seen.calls.push_back("cancel " + std::string(id));
  return 2;
}
McpCommandStatus rebindCommandSeen(McpAuthorizationRuntime&) noexcept {
  seen.calls.push_back("rebind");
  return {std::nullopt, 1};
}

std::expected<std::string_view, Error> encodeSeen(McpManagementState&, std::uint64_t expected,
                                                  std::span<char> buffer) noexcept {
  seen.calls.push_back("encode " + std::to_string(expected) + " " + std::to_string(buffer.size()));
  // The error stops each command right after its buffer was provided, so the tests need no runtime
  // built from a real registry text.
  return std::unexpected(Error::McpManagementUnavailable);
}
std::optional<Error> rebindSeen(McpManagementState&, std::uint64_t) noexcept {
  seen.calls.push_back("begin rebind");
  return std::nullopt;
}
void finishRebindSeen(McpManagementState&, std::uint64_t) noexcept { seen.calls.push_back("finish rebind"); }

// The registry text and the connection summary are written into buffers from the runtime's
// own allocator, one per command and given back; a refused buffer is the command's OutOfMemory
// answer and the callback is never reached.
TEST_F(McpCallbackTest, TheRuntimesBuffersComeFromItsTablesAllocator) {
  openManagement();
  McpAuthorizationRuntime& r = composeRuntime(false);
  seen = {};
  r.readRegistryStatus = statusAtSeven;
  r.describeConnection = describeSeen;
  r.encodeRegistryAtGeneration = encodeSeen;
  r.beginRuntimeRebind = rebindSeen;
  r.finishRuntimeRebind = finishRebindSeen;
  r.host.showConfirmationPrompt = promptSeen;
  r.commitConnectionApproval = approveSeen;
  TestStateAllocator allocator;
  r.allocator = &allocator.allocator();

  EXPECT_EQ(approveMcpConnection(r, 7, "files").code, 1);
  EXPECT_EQ(seen.message, "the summary of files");
  // The registry text could not be read, so the test ends with code 5. It is the second of the
  // three buffers; the approval's summary was the first and the service start asks for the third.
  EXPECT_EQ(testMcpConnection(r, 7, "files").code, 5);
  EXPECT_EQ(startMcpAuthorizationService(r).code, 3);
  EXPECT_EQ(allocator.requests(), 3u);
  EXPECT_EQ(allocator.liveBlocks(), 0u);
  // The rebind that the start began is finished even though the encoding failed; otherwise the
  // registry would stay busy. The summary buffer and the text buffers have their own fixed sizes.
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"describe files 1576960", "approve files", "encode 7 262144",
                                                  "begin rebind", "encode 7 262144", "finish rebind"}));

  seen = {};
  allocator.resetCounts();
  allocator.refuseAllFrom(1);
  EXPECT_EQ(approveMcpConnection(r, 7, "files").error, Error::OutOfMemory);
  EXPECT_EQ(testMcpConnection(r, 7, "files").error, Error::OutOfMemory);
  EXPECT_EQ(startMcpAuthorizationService(r).error, Error::OutOfMemory);
  // The approval and the connection test ask for their buffer before they call anything, so they
  // leave no trace here. The service start begins its rebind first, and the refused buffer does
  // not keep it from ending it.
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"begin rebind", "finish rebind"}));
  EXPECT_EQ(allocator.liveBlocks(), 0u);
  // The local allocator ends with the test, so the runtime is pointed away from it.
  r.allocator = &systemStateAllocator();
}

// The bridge is tested on its own: it parses the request, calls the entry in the context's
// commands table and turns the returned code into a word. All six entries are replaced, so no real
// command takes part.
TEST_F(McpCallbackTest, TheBridgeMethodsCallTheCommandsTable) {
  openReauth();
  McpAuthorizationRuntime& r = composeRuntime(false);
  seen = {};
  McpAuthorizationCommands& c = context_.commands;
  c.testMcpConnection = testSeen;
  c.approveMcpConnection = approveCommandSeen;
  c.captureMcpSecret = captureCommandSeen;
  c.authorizeMcpServer = authorizeCommandSeen;
  c.cancelMcpAuthorization = cancelCommandSeen;
  c.rebindMcpAuthorization = rebindCommandSeen;
  const std::string ref = R"({"serverId":"tracker","expectedDesiredGeneration":"1"})";
  // How a code is worded depends on the method: 3 from a connection test reads
  // "needs_authentication", although the mutation outcomes use 3 for rejected. The generation
  // arrives as the text "1" and reaches the command as a number.
  EXPECT_EQ(call("orvane.mcp.testConnection", ref), R"({"outcome":"needs_authentication"})");
  EXPECT_EQ(seen.runtime, &r);
  EXPECT_EQ(seen.expected, 1u);
  EXPECT_EQ(call("orvane.mcp.approveConnection", ref), R"({"outcome":"cancelled","desiredGeneration":"1"})");
  // The name inside the slot and the secret must both reach the command. Its code 4,
  // indeterminate, is answered with a null generation, whereas the cancelled approval above still
  // names generation 1.
  EXPECT_EQ(call("orvane.mcp.captureSecret",
                 R"({"serverId":"tracker","expectedDesiredGeneration":"1",)"
                 R"("slot":{"kind":"http_header","name":"X-Key"},"secret":"k"})"),
            R"({"outcome":"indeterminate","desiredGeneration":null})");
  EXPECT_EQ(call("orvane.mcp.authorizeOAuth", ref),
            R"({"outcome":"started","operationId":"mcp-auth-0123456789abcdef"})");
  EXPECT_EQ(call("orvane.mcp.cancelAuthorization", R"({"operationId":"mcp-auth-0123456789abcdef"})"),
            R"({"outcome":"stale_generation"})");
  EXPECT_EQ(call("orvane.mcp.applyConfiguration", "{}"), R"({"outcome":"busy"})");
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"test tracker", "approve tracker", "capture tracker X-Key k",
                                                  "authorize tracker", "cancel mcp-auth-0123456789abcdef",
                                                  "rebind"}));
  // With an empty table the same request is answered "unavailable" and no entry is called.
  context_.commands = {};
  EXPECT_EQ(call("orvane.mcp.testConnection", ref), R"({"outcome":"unavailable"})");
}

TEST_F(McpCallbackTest, TheActiveAuthorizationCanBeRead) {
  openReauth();
  EXPECT_FALSE(readAuthorizationAttempt(*management_).present);
  McpAttemptBegin begun = beginAuthorizationAttempt(*management_, 1, "tracker");
  ASSERT_TRUE(begun.started);
  McpAttemptView v = readAuthorizationAttempt(*management_);
  EXPECT_TRUE(v.present);
  EXPECT_EQ(v.serverId, "tracker");
  EXPECT_EQ(v.operationId, begun.description.operationId);
  EXPECT_EQ(v.phase, McpAuthorizationPhase::started);
  ASSERT_TRUE(advanceAttemptPhase(*management_, v.operationId, McpAuthorizationPhase::prepared));
  // The attempt is read again because the phase in v is the one it had when v was filled.
  EXPECT_EQ(readAuthorizationAttempt(*management_).phase, McpAuthorizationPhase::prepared);
  // A coordinator that is not composed shows no attempt, whatever its record holds.
  management_->present = false;
  EXPECT_FALSE(readAuthorizationAttempt(*management_).present);
  EXPECT_TRUE(readAuthorizationAttempt(*management_).operationId.empty());
  // The coordinator is composed again before the abandon; the record itself was kept all the while
  // and merely not shown.
  management_->present = true;
  ASSERT_TRUE(abandonAuthorizationAttempt(*management_, begun.description.operationId));
  EXPECT_FALSE(readAuthorizationAttempt(*management_).present);
}

// An attempt starts only at the generation the registry holds; beginning and abandoning it
// wake the MCP authority; while the coordinator stops, the attempt's phase stays where it is.
TEST_F(McpCallbackTest, AnAttemptKeepsToItsGenerationWakesTheAuthorityAndFreezesWhileStopping) {
  openReauth();
  // One generation below and one above the registry's 1. The start check and the begin are asked
  // separately, since both must refuse.
  for (const std::uint64_t stale : {0u, 2u}) {
    EXPECT_FALSE(canStartAuthorization(*management_, stale, "tracker")) << stale;
    EXPECT_FALSE(beginAuthorizationAttempt(*management_, stale, "tracker").started) << stale;
    EXPECT_FALSE(management_->activeAuthorization.present) << stale;
  }
  // Static for the sake of the captureless lambda below, and set to zero separately so that a
  // repeated run starts afresh.
  static int posts = 0;
  posts = 0;
  McpWakeSet& wake = management_->authority.wake;
  const McpWakeSet kept = wake;
  wake = McpWakeSet{nullptr, nullptr, nullptr, [](void*) noexcept { ++posts; }, true};
  // Each change of the record counts once in the workbench revision; a refusal does not.
  const std::uint64_t before = revision_;
  McpAttemptBegin begun = beginAuthorizationAttempt(*management_, 1, "tracker");
  ASSERT_TRUE(begun.started);
  EXPECT_GT(posts, 0);
  EXPECT_EQ(revision_, before + 1);
  const std::string id(begun.description.operationId);

  // While the coordinator stops, even the step to ended is refused, though it is otherwise open
  // from every phase but ended itself. Once the flag is taken back, the same first step succeeds.
  management_->shuttingDown = true;
  EXPECT_FALSE(advanceAttemptPhase(*management_, id, P::prepared));
  EXPECT_FALSE(advanceAttemptPhase(*management_, id, P::ended));
  EXPECT_EQ(management_->activeAuthorization.phase, P::started);
  EXPECT_EQ(revision_, before + 1);
  management_->shuttingDown = false;
  EXPECT_TRUE(advanceAttemptPhase(*management_, id, P::prepared));
  EXPECT_EQ(revision_, before + 2);

  posts = 0;
  EXPECT_TRUE(abandonAuthorizationAttempt(*management_, id));
  EXPECT_GT(posts, 0);
  // Begin, one accepted step and the abandon make three changes. The steps refused while stopping
  // added nothing.
  EXPECT_EQ(revision_, before + 3);
  wake = kept;
}

// An attempt's operation id is "mcp-auth-" and the first eight of sixteen drawn bytes in
// lowercase hexadecimal, high nibble first; the record and the description hold the same id.
TEST_F(McpCallbackTest, AnAttemptsOperationIdSpellsTheFirstEightOfSixteenDrawnBytes) {
  openReauth();
  // Records how many bytes were asked for, which the id alone cannot show, because half of them
  // are not used in it.
  static std::size_t drawn = 0;
  drawn = 0;
  management_->registry.identifierRandom.fill = [](void*, std::span<std::uint8_t> out) noexcept {
    drawn = out.size();
    // Steps of 17 raise both nibbles by one each time: a0, b1, c2, d3, e4, f5. Then the sum passes
    // 255 and the cast keeps the low byte, so 0x106 becomes 06 and 0x117 becomes 17. The leading
    // zero of 06 must be kept in the text.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xA0 + 17 * i);
    return true;
  };
  McpAttemptBegin begun = beginAuthorizationAttempt(*management_, 1, "tracker");
  ASSERT_TRUE(begun.started);
  EXPECT_EQ(drawn, 16u);
  EXPECT_EQ(begun.description.operationId, "mcp-auth-a0b1c2d3e4f50617");
  EXPECT_EQ(management_->activeAuthorization.operationId.view(), "mcp-auth-a0b1c2d3e4f50617");
  EXPECT_TRUE(abandonAuthorizationAttempt(*management_, begun.description.operationId));
  // A source that fails starts nothing.
  management_->registry.identifierRandom.fill = [](void*, std::span<std::uint8_t>) noexcept { return false; };
  EXPECT_FALSE(beginAuthorizationAttempt(*management_, 1, "tracker").started);
  EXPECT_FALSE(management_->activeAuthorization.present);
}

// The start check is made again once the id is drawn: a registry that turned busy while the
// random source ran starts nothing.
TEST_F(McpCallbackTest, ARegistryThatTurnsBusyWhileTheIdIsDrawnStartsNothing) {
  openReauth();
  McpRandomBytes& random = management_->registry.identifierRandom;
  const McpRandomBytes kept = random;
  // The source changes the registry while it runs and then reports success. The first start check
  // has passed by then and the bytes are good, so only a second check can stop the attempt.
  random = {management_.get(), [](void* m, std::span<std::uint8_t> out) noexcept {
              static_cast<McpManagementState*>(m)->commitPending = 1;
              std::fill(out.begin(), out.end(), std::uint8_t{7});
              return true;
            }};
  const std::uint64_t before = revision_;
  const McpAttemptBegin begun = beginAuthorizationAttempt(*management_, 1, "tracker");
  EXPECT_FALSE(begun.started);
  // A registry that turned busy is a refusal and not a failure, so there is no error to report, in
  // contrast to the scope overflow and the refused memory.
  EXPECT_FALSE(begun.error.has_value());
  EXPECT_TRUE(begun.description.operationId.empty());
  EXPECT_FALSE(management_->activeAuthorization.present);
  EXPECT_EQ(revision_, before);
  // The pending commit was set by the random source and would block whatever follows, so it is
  // taken back by hand.
  management_->commitPending = 0;
  random = kept;
}

// A wake put off while the attempt held the registry goes out when the attempt is abandoned,
// unless the coordinator is stopping; a notifier that does not take it leaves it owed.
TEST_F(McpCallbackTest, AbandoningAnAttemptSendsTheOwedWake) {
  openReauth();
  // Counts the calls and answers as the row wants: true when the wake is taken, false when it is
  // not. Without the answer a wake that went nowhere could not be told from one that was
  // delivered.
  struct Wakes {
    int count = 0;
    bool taken = true;
    static bool notify(void* c) noexcept {
      auto& w = *static_cast<Wakes*>(c);
      ++w.count;
      return w.taken;
    }
  } wakes;
  management_->authority.notifier = McpCompletionNotifier{&wakes, &Wakes::notify};
  struct Case {
    const char* name;
    bool stopping, taken;
    int sent;
    bool owedAfter;
  };
  // The owed flag is cleared only by a wake that was both sent and taken. A refused one was sent
  // once and stays owed; while stopping, nothing is sent and it stays owed too.
  const Case cases[] = {
      {"taken", false, true, 1, false},
      {"refused by the notifier", false, false, 1, true},
      {"while stopping", true, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const McpAttemptBegin begun = beginAuthorizationAttempt(*management_, 1, "tracker");
    ASSERT_TRUE(begun.started);
    // Set after the attempt has begun, as a wake that was put off during it would be. The stopping
    // flag also has to wait until here, since the begin needs a running coordinator.
    management_->wakePending = true;
    management_->shuttingDown = c.stopping;
    // Assigned in place, because the notifier holds the address of this object.
    wakes = {0, c.taken};
    EXPECT_TRUE(abandonAuthorizationAttempt(*management_, begun.description.operationId));
    EXPECT_EQ(wakes.count, c.sent);
    EXPECT_EQ(management_->wakePending, c.owedAfter);
    // The attempt is gone in every row: neither a refused wake nor the stop keeps it.
    EXPECT_FALSE(management_->activeAuthorization.present);
    management_->shuttingDown = false;
    management_->wakePending = false;
  }
}

// A client secret is captured only for a server that still classifies once the secret is in:
// a server whose connection approval no longer matches it keeps its record, and the secret is
// neither stored nor kept.
TEST_F(McpCallbackTest, AClientSecretForAServerThatDoesNotClassifyIsNotCaptured) {
  // One server twice, with and without a spoiled approval. The good one shows what a capture does,
  // so that the other's untouched record can be read as a refusal.
  struct Case {
    const char* what;
    bool spoiled;
    McpMutationOutcome outcome;
  };
  for (const Case& c : {Case{"an approved server", false, McpMutationOutcome::saved},
                        Case{"an approval that no longer matches", true, McpMutationOutcome::unchanged}}) {
    McpServerRecord s = samples_.oauth("tracker", "tracker");
    McpOAuthState& o = *s.auth.oauth;
    o.status = kOAuthReauthRequired;
    o.grant.reset();
    // The negotiation is changed before the consent's fingerprint is computed, so the consent fits
    // the changed server. Of the two, just the connection approval is out of date, and that is
    // what makes the classification fail.
    if (c.spoiled) s.negotiation = "modern_only";  // the approval was given to the old negotiation
    o.consent->fingerprint = samples_.keep(*mcpOAuthConsentFingerprint(s, *o.consent));
    seed(testing::documentOf(2, {s}));
    openManagement();
    ASSERT_TRUE(management_->registry.loaded) << c.what;
    // Makes sure the case is what it claims to be before the capture is tried; a spoiled server
    // that still classified would test nothing.
    ASSERT_EQ(classifyMcpServerConnection(*server(0), kMcpRegistryLimits).failed, c.spoiled) << c.what;
    const std::string before = registryText();
    std::string secret = "new-secret";
    auto outcome = captureClientSecret(*management_, 2, "tracker", std::span<char>(secret.data(), secret.size()));
    ASSERT_TRUE(outcome.has_value()) << c.what;
    EXPECT_EQ(*outcome, c.outcome) << c.what;
    // The capture gets a writable span because it overwrites the caller's text. "new-secret" has
    // ten characters, and all ten are zero afterwards, whether the secret was stored or not.
    EXPECT_EQ(secret, std::string(10, '\0')) << c.what;
    if (c.outcome == McpMutationOutcome::saved) {
      // A new client secret sends the server back to asking for consent, and the record now refers
      // to a credential that is really in the store.
      EXPECT_EQ(server(0)->auth.oauth->status, kOAuthConsentRequired) << c.what;
      ASSERT_TRUE(server(0)->auth.oauth->registration.client_secret_ref) << c.what;
      EXPECT_TRUE(stored(*server(0)->auth.oauth->registration.client_secret_ref)) << c.what;
    } else {
      // The refused capture leaves the file as it was, to the letter, and the server still asks
      // for reauthorization.
      EXPECT_EQ(registryText(), before) << c.what;
      EXPECT_EQ(server(0)->auth.oauth->status, kOAuthReauthRequired) << c.what;
    }
  }
}

}  // namespace
}  // namespace app::mcp
