/*
 * Drives restoreSession through the ABI tables: a test opens a Session, exports its image,
 * destroys it, restores the image under the same or altered host settings, and compares the report
 * and the new Session's state. The base fixture supplies the image source and the restore call,
 * and two derived fixtures add Skill catalogs and a scripted MCP server. The source Session must
 * normally be destroyed before a restore, since an identity can be open only once in a Runtime.
 * Host records hold pointers into fixture members and test locals, which have to live until the
 * call that reads them.
 */
#include "engine/core/session_restore.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/abi_text_test.h"
#include "engine/core/checkpoint_feed_test.h"
#include "engine/core/grants.h"
#include "engine/core/mcp_peer_script_test.h"
#include "engine/core/policy_records.h"
#include "engine/core/run_fixture_test.h"
#include "engine/core/runtime.h"
#include "engine/core/session.h"
#include "engine/core/session_ground_test.h"
#include "engine/skills/skill_catalog_registry.h"
#include "tests/support/mcp_connector.h"
#include "engine/support/digest.h"
#include "platform/crypto/sha256.h"

namespace engine::core {
namespace {

using testing_run::Reply;
using testing_run::RunAnswer;

using testing_image::Bytes;
using testing_image::Feed;
using testing_image::imageLimits;

// Renders a digest as the lowercase text used in the reports, two characters per byte.
std::string hex(const Digest32& digest) {
  std::array<char, support::kHexDigestLength> out{};
  support::hexDigest(digest, out);
  return std::string(out.data(), out.size());
}

// A message as comparable text: role, then each block's kind, texts and error flag.
std::vector<std::string> describeMessages(const std::vector<providers::TranscriptMessage>& messages) {
  std::vector<std::string> out;
  // The role and each block become one line, so a failed comparison prints the differing message
  // in readable form.
  for (const providers::TranscriptMessage& m : messages) {
    std::string line = m.assistant ? "assistant" : "user";
    for (const providers::ContentBlock& b : m.blocks) {
      line += " [" + std::to_string(static_cast<int>(b.kind)) + "|" + b.first + "|" + b.second + "|" + b.third + "|" +
              (b.isError ? "error" : "ok") + "]";
    }
    out.push_back(line);
  }
  return out;
}

// What one restore call gave back, with both ABI buffers already turned into strings. The Session
// pointer is not owned: a test destroys it or stores it in the fixture's `session`.
struct Restored {
  AbiStatus status = 0;
  std::string error;
  Session* session = nullptr;
  std::string report;
};

// Starts each test with an open Session, so that a test can export an image at once. Tests that
// need other host settings destroy this Session first and open their own.
class SessionRestoreTest : public testing_run::RunFixture {
 public:
  void SetUp() override {
    // A fatal assertion inside a helper only returns from that helper; this wrapper makes SetUp
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(RunFixture::SetUp());
    ASSERT_NO_FATAL_FAILURE(openSession());
  }

  Bytes exportImage(Session* from) { return testing_image::exportImage(*abi, from); }

  // Takes the pointer by reference and clears it, so neither a test nor the fixture keeps a
  // pointer to a destroyed Session.
  void destroy(Session*& target) {
    AbiBuffer error{};
    EXPECT_EQ(abi->session->destroySession(target, &error), 0u) << takeText(error);
    target = nullptr;
  }

  // The source record that reads `feed`.
  static CheckpointSourceV1 sourceOf(Feed& feed) {
    CheckpointSourceV1 source{};
    // The size must equal kCheckpointSourceSize, or the restore is refused before it reads
    // anything. The record keeps only the address of the feed, which therefore has to outlive the
    // call.
    source.struct_size = 56;
    source.user_data = &feed;
    source.read = &Feed::read;
    return source;
  }

  // A well-formed restore config for this fixture's host over `source` and `limits`.
  RestoreConfigV1 configOf(const CheckpointSourceV1& source, const CheckpointLimitsV1& limits) {
    // Stores the addresses of `source` and `limits`, so callers pass named locals; a temporary
    // would be gone before the restore reads it.
    RestoreConfigV1 config{};
    config.struct_size = 64;
    config.host = &host;
    config.source = &source;
    config.limits = &limits;
    return config;
  }

  Restored restore(Feed& feed) {
    // Limits, source and config are locals of this function, which is enough because the restore
    // has finished with them when it returns.
    const CheckpointLimitsV1 limits = imageLimits();
    const CheckpointSourceV1 source = sourceOf(feed);
    RestoreConfigV1 config = configOf(source, limits);
    Restored r;
    AbiBuffer report{};
    AbiBuffer error{};
    r.status = abi->settings->restoreSession(runtime, &config, &callbacks, &r.session, &report, &error);
    // Both buffers are taken whether the call succeeded or not, so a test can also assert that a
    // refused restore wrote no report.
    r.error = takeText(error);
    r.report = takeText(report);
    return r;
  }
  Restored restore(const Bytes& image, std::uint64_t perRead = 0) {
    // A `perRead` of 0 hands the image over without splitting it; any other value caps the bytes
    // given per read.
    Feed feed{&image, perRead};
    return restore(feed);
  }

  std::string describe(Session* target) {
    AbiBuffer json{};
    AbiBuffer error{};
    EXPECT_EQ(abi->settings->describeSession(target, &json, &error), 0u) << takeText(error);
    return takeText(json);
  }

  // The exact report of an undamaged first export with nothing bound. Comparing the whole text
  // pins the key order as well as the values; only the permission counts can be replaced.
  static std::string completeReport(const std::string& id, std::string_view permission = R"({"restored_rules":0,"invalidated_rules":0})") {
    return R"({"schema":"duvadavaz.restore-report/v1","health":"complete","session_id":")" + id +
           R"(","checkpoint_generation":1,"policy_generation":1,"catalog_generation":0,)"
           R"("skill":{"disposition":"not_bound","checkpoint_enabled":0,"restored_enabled":0,"invalidated":0},)"
           R"("permission":)" + std::string(permission) +
           R"(,"mcp":{"restored_bindings":0,"invalidated_bindings":0},"issues":[]})";
  }
};

// Restores the same image twice, with different read sizes, and then a third time to carry the
// conversation on.
TEST_F(SessionRestoreTest, ASessionExportedAfterARunComesBackWithItsTranscriptAndAFullReport) {
  enqueue(Reply().text("Hello from the model."));
  const RunAnswer first = startText(1, "say hello");
  ASSERT_EQ(first.status, 0u) << first.error;
  const std::string id = session->core->identity;
  const std::vector<std::string> transcript = describeMessages(session->core->transcript.messages);
  // One run leaves two messages: the request and the model's answer.
  ASSERT_EQ(transcript.size(), 2u);
  const Bytes image = exportImage(session);
  // Frees the identity; with this Session open each restore below would be refused as already
  // open.
  destroy(session);

  // Read one byte per call and whole: the same Session and report either way.
  for (std::uint64_t perRead : {std::uint64_t{1}, std::uint64_t{0}}) {
    SCOPED_TRACE(perRead);
    // A new feed for each pass, so the position and the read count start over.
    Feed feed{&image, perRead};
    Restored r = restore(feed);
    ASSERT_EQ(r.status, 0u) << r.error;
    session = r.session;
    EXPECT_EQ(r.report, completeReport(id));
    if (perRead == 1) {
      // An image of N bytes takes N one-byte reads and one more that reports the end. That last
      // read is how the decoder learns that nothing follows the image.
      EXPECT_EQ(feed.reads, image.size() + 1);  // every byte, then the end
    }
    EXPECT_EQ(session->core->identity, id);
    EXPECT_EQ(describeMessages(session->core->transcript.messages), transcript);
    // The run id comes back with the image, which is what makes the repeated id 1 below stale.
    EXPECT_EQ(session->core->lastRunId, 1u);
    const std::string description = describe(session);
    EXPECT_NE(description.find(R"("origin":"restored","lifecycle":"idle")"), std::string::npos) << description;
    EXPECT_NE(description.find(R"("checkpoint_generation":1,)"), std::string::npos) << description;
    // A Run must take a run id past the image's last one.
    const RunAnswer stale = startText(1, "again");
    EXPECT_EQ(stale.status, 4u);
    EXPECT_EQ(stale.error, "stale run: StaleRun");
    // Destroyed inside the loop so that the next pass, and the restore after it, find the identity
    // free.
    destroy(session);
  }

  // The restored Session goes on with the conversation, and its next export is generation 2.
  Restored r = restore(image);
  ASSERT_EQ(r.status, 0u) << r.error;
  session = r.session;
  enqueue(Reply().text("Hello again."));
  // Run id 2 is accepted where 1 was stale.
  const RunAnswer next = startText(2, "once more");
  ASSERT_EQ(next.status, 0u) << next.error;
  const std::vector<std::string> bodies = this->bodies();
  ASSERT_FALSE(bodies.empty());
  // The last request sent to the model contains the answer from before the export, so the restored
  // transcript really feeds the next run.
  EXPECT_NE(bodies.back().find("Hello from the model."), std::string::npos) << bodies.back();
  const Bytes second = exportImage(session);
  // Makes sure the eight bytes at offset 32 exist before they are copied out.
  ASSERT_GE(second.size(), 40u);
  std::uint64_t generation = 0;
  std::memcpy(&generation, second.data() + 32, 8);
  // The restored Session holds generation 1 from its image and counts on from there instead of
  // starting again at 1.
  EXPECT_EQ(generation, 2u);
}

TEST_F(SessionRestoreTest, ACompactedSessionComesBackWithItsSummaryAndItsCompactionId) {
  // Six long turns, then a compaction that keeps the last ten messages.
  for (std::uint64_t run = 1; run <= 6; ++run) {
    // Each text is over 1500 characters, so the six runs leave twelve long messages and the
    // compaction has something older than the last ten to summarize.
    enqueue(Reply().text("answer " + std::to_string(run) + " " + std::string(1500, 'x')));
    const RunAnswer a = startText(run, "request " + std::to_string(run) + " " + std::string(1500, 'y'));
    ASSERT_EQ(a.status, 0u) << a.error;
  }
  // This reply answers the compaction's own request to the model and becomes the summary.
  enqueue(Reply().text("The user asked for six things; all were answered."));
  CompactResultV1 result{};
  ASSERT_EQ(answerOf([&](AbiBuffer* e) { return abi->settings->compactSession(session, 7, &result, e); }),
            (EntryAnswer{0, ""}));
  const std::string summary = session->core->transcript.summary;
  ASSERT_FALSE(summary.empty());
  // Only the messages from startIndex on are still part of the conversation; the earlier ones are
  // covered by the summary.
  const std::vector<providers::TranscriptMessage> active(
      session->core->transcript.messages.begin() + static_cast<std::ptrdiff_t>(session->core->transcript.startIndex),
      session->core->transcript.messages.end());
  const Bytes image = exportImage(session);
  destroy(session);

  // Three bytes per read makes fields of the image straddle reads.
  Restored r = restore(image, 3);
  ASSERT_EQ(r.status, 0u) << r.error;
  session = r.session;
  EXPECT_EQ(session->core->transcript.summary, summary);
  // The restored Session has no summarized messages in front, so its conversation starts at index
  // 0 and its message list equals the active part taken above.
  EXPECT_EQ(session->core->transcript.startIndex, 0u);
  EXPECT_EQ(describeMessages(session->core->transcript.messages), describeMessages(active));
  EXPECT_EQ(session->core->lastCompactId, 7u);
  // A compaction must take an id past the image's, and the next image is still settled by it.
  EXPECT_EQ(answerOf([&](AbiBuffer* e) { return abi->settings->compactSession(session, 7, &result, e); }),
            (EntryAnswer{17, "stale compact operation: StaleCompact"}));
  const Bytes next = exportImage(session);
  // Equal sizes are needed before the byte comparison at the end, which walks both images with the
  // same offsets.
  ASSERT_EQ(next.size(), image.size());
  std::uint32_t summaryPresent = 0;
  std::uint32_t settledBy = 0;
  std::uint64_t settledById = 0;
  // Three header fields are read at their byte offsets: the summary flag at 24, the settling
  // operation's kind at 160 and its id at 56.
  std::memcpy(&summaryPresent, next.data() + 24, 4);
  std::memcpy(&settledBy, next.data() + 160, 4);
  std::memcpy(&settledById, next.data() + 56, 8);
  EXPECT_EQ(summaryPresent, 1u);
  // The settle record survives the round trip: the refused second compaction did not replace it,
  // and id 7 is still the one recorded.
  EXPECT_EQ(settledBy, 2u);
  EXPECT_EQ(settledById, 7u);
  // Apart from its generation and digest, the next image is the one restored.
  EXPECT_TRUE(std::equal(next.begin() + 40, next.end() - 32, image.begin() + 40));
}

// Unlike most tests here, the source Session is left open, so its identity is still registered
// when the image is restored.
TEST_F(SessionRestoreTest, AnIdentityStillOpenIsALogicalConflictAndLeavesNothingBehind) {
  const Bytes image = exportImage(session);
  Restored r = restore(image);
  EXPECT_EQ(r.status, 23u);
  EXPECT_EQ(r.error, "logical Session conflict: SessionAlreadyOpen");
  EXPECT_EQ(r.session, nullptr);
  EXPECT_EQ(r.report, "");
  // The refused restore registered nothing: once the source Session is gone the identity is free.
  destroy(session);
  // Would give 23 again if the refused attempt had registered the identity on its own account.
  r = restore(image);
  ASSERT_EQ(r.status, 0u) << r.error;
  session = r.session;
}

// Each case spoils one thing. The status tells the caller which kind of failure it is: 19 for
// damaged content, 21 for an image of another revision and 22 for a source that could not deliver.
TEST_F(SessionRestoreTest, DamagedImagesAndFailingSourcesAreToldApart) {
  const Bytes image = exportImage(session);
  destroy(session);
  struct Case {
    std::string_view name;
    Bytes bytes;
    // Makes the feed's read fail; the bytes themselves are good in that case.
    bool fail;
    AbiStatus status;
    std::string_view error;
  };
  Bytes flipped = image;
  // One bit is changed without renewing the digest, so the image no longer verifies.
  flipped[200] ^= 0x01;  // the model name, inside the digest
  Bytes truncated(image.begin(), image.end() - 1);
  Bytes longer = image;
  // A byte past the end is refused like a missing one: the image has to fill the source exactly.
  longer.push_back(0);
  Bytes revision = image;
  // The digest no longer matches here either, yet the expected error is IncompatibleAbi, so the
  // revision must be judged before the digest.
  revision[20] = 3;  // the revision word
  const Case cases[] = {
      {"a flipped body byte", flipped, false, 19, "checkpoint corrupt: Corrupt"},
      {"one byte short", truncated, false, 19, "checkpoint corrupt: Corrupt"},
      {"one byte more", longer, false, 19, "checkpoint corrupt: Corrupt"},
      {"another revision", revision, false, 21, "checkpoint incompatible: IncompatibleAbi"},
      {"a failing source", image, true, 22, "checkpoint I/O failed: SourceFailed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seven bytes per read, so the errors also have to be found across split reads.
    Feed feed{&c.bytes, 7, c.fail};
    const Restored r = restore(feed);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.session, nullptr);
    EXPECT_EQ(r.report, "");
  }
  // None of them left the identity registered.
  Restored r = restore(image);
  // Fails with 23 if one of the five refused attempts had kept the identity.
  ASSERT_EQ(r.status, 0u) << r.error;
  session = r.session;
}

TEST_F(SessionRestoreTest, AHostRuleNamingNoToolRefusesTheRestoreWithTheRuleNamed) {
  const Bytes image = exportImage(session);
  const std::string id = session->core->identity;
  destroy(session);
  // The two rules differ only in the case of the tool name; the refusal of the second shows that
  // names are matched exactly.
  std::vector<AbiText> denyTexts{text("Bash(rm:*)"), text("bash(rm:*)")};
  PermissionRulesV1 rules{};
  rules.struct_size = 88;
  rules.deny = denyTexts.data();
  rules.deny_count = denyTexts.size();
  // The host record points at this local, so a later change to `rules` is seen by the next restore
  // without setting the pointer again.
  host.permission_rules = &rules;
  const Restored refused = restore(image);
  EXPECT_EQ(refused.status, 1u);
  // The message quotes both the rule and the unknown name, so the host can tell which of several
  // rules to correct.
  EXPECT_EQ(refused.error, "permission rule \"bash(rm:*)\" names no tool this engine knows: \"bash\"");
  EXPECT_EQ(refused.session, nullptr);
  // The refusal left the identity free: the same image restores with the good rule alone.
  rules.deny_count = 1;
  Restored r = restore(image);
  ASSERT_EQ(r.status, 0u) << r.error;
  EXPECT_EQ(r.session->core->identity, id);
  session = r.session;
}

TEST_F(SessionRestoreTest, AnAllowSessionGrantSurvivesTheSameRulesAndIsDroppedWhenARuleChanges) {
  // The Session from SetUp was opened without rules. The image has to record a policy that
  // includes the allow rule, so a new Session is opened once the rule is in place.
  destroy(session);
  const std::vector<std::string> allow{"Read(./a.txt)"};
  // The ABI text points at the characters of the string in `allow`, which therefore stays alive
  // and unmodified through the first restore.
  std::vector<AbiText> allowTexts{text(allow[0])};
  PermissionRulesV1 rules{};
  rules.struct_size = 88;
  rules.allow = allowTexts.data();
  rules.allow_count = allowTexts.size();
  host.permission_rules = &rules;
  openSession();
  Digest32 ruleId{};
  // Fill bytes make the rule id and the target easy to tell apart in a failed comparison.
  ruleId.fill(0x11);
  Digest32 target{};
  target.fill(0x22);
  const GrantView grant{.toolName = "Write", .ruleId = ruleId, .fileTarget = 1, .targetDigest = target};
  // The grant is added under the generation the Session has at this moment, as an answer given
  // during a run would be.
  ASSERT_TRUE(addPermissionRule(session->grants, kDecisionAllowSession, grant, session->grants.generation()));
  const std::string id = session->core->identity;
  const Bytes image = exportImage(session);
  destroy(session);

  Restored same = restore(image);
  ASSERT_EQ(same.status, 0u) << same.error;
  // Same rules, mode and tools give the image's fingerprint, so the grant is kept and the report
  // is complete.
  EXPECT_EQ(same.report, completeReport(id, R"({"restored_rules":1,"invalidated_rules":0})"));
  ASSERT_EQ(same.session->grants.size(), 1u);
  EXPECT_EQ(same.session->grants.snapshot()[0].ruleId, ruleId);
  // An unchanged policy keeps the generation of the image.
  EXPECT_EQ(same.session->grants.generation(), 1u);
  // The second restore uses the same image and identity, so the first result has to be closed.
  destroy(same.session);

  const std::string changedRule = "Read(./b.txt)";
  // Swaps the rule text in place; `host` still leads to it through `rules`. One other file name in
  // an allow rule is enough to change the fingerprint.
  allowTexts[0] = text(changedRule);
  Restored changed = restore(image);
  ASSERT_EQ(changed.status, 0u) << changed.error;
  session = changed.session;
  // The issue expected for the grant: subsystem 1 is permission and reason 3 is a changed policy.
  AuthorityIssue issue{.subsystem = 1, .reason = 3, .permissionRuleId = ruleId, .canonicalName = "Write"};
  // The id is derived from the issue's content, so the test can compute the expected one without
  // asking the Session.
  auto issueId = deriveAuthorityIssueId(issue);
  ASSERT_TRUE(issueId);
  const std::string issues = R"([{"issue_id":")" + hex(*issueId) +
                             R"(","subsystem":"permission","reason":"policy_changed","skill_id":null,)"
                             R"("permission_rule_id":")" + hex(ruleId) +
                             R"(","server_binding_identity":null,"authority_binding":null,"canonical_name":"Write"}])";
  EXPECT_EQ(changed.report,
            R"({"schema":"duvadavaz.restore-report/v1","health":"degraded","session_id":")" + id +
                R"(","checkpoint_generation":1,"policy_generation":2,"catalog_generation":0,)"
                R"("skill":{"disposition":"not_bound","checkpoint_enabled":0,"restored_enabled":0,"invalidated":0},)"
                R"("permission":{"restored_rules":0,"invalidated_rules":1},)"
                R"("mcp":{"restored_bindings":0,"invalidated_bindings":0},"issues":)" + issues + "}");
  EXPECT_EQ(session->grants.size(), 0u);
  // The image's generation 1 plus one, because the policy changed.
  EXPECT_EQ(session->grants.generation(), 2u);
  const std::string description = describe(session);
  // The description must carry the same issue array as the report, since the Session keeps the
  // issues after the restore call.
  EXPECT_NE(description.find(R"("restore":{"health":"degraded","invalidated_skill_authority":0,)"
                             R"("invalidated_permission_rules":1,"invalidated_mcp_bindings":0,"issues":)" + issues + "}"),
            std::string::npos)
      << description;
  EXPECT_NE(description.find(R"("policy_generation":2,)"), std::string::npos) << description;
}

// Another permission mode changes the policy: the restored Session is degraded even when the
// image held no grant to drop, with nothing counted and no issue, and the grant set is one
// generation on.
TEST_F(SessionRestoreTest, APolicyChangeWithNoGrantToDropRestoresDegraded) {
  const Bytes image = exportImage(session);
  const std::string id = session->core->identity;
  destroy(session);
  // The mode is part of the policy, so this one setting moves the generation from 1 to 2 with
  // rules and tools left alone.
  host.permission_mode = 2;
  Restored r = restore(image);
  ASSERT_EQ(r.status, 0u) << r.error;
  session = r.session;
  EXPECT_EQ(r.report,
            R"({"schema":"duvadavaz.restore-report/v1","health":"degraded","session_id":")" + id +
                R"(","checkpoint_generation":1,"policy_generation":2,"catalog_generation":0,)"
                R"("skill":{"disposition":"not_bound","checkpoint_enabled":0,"restored_enabled":0,"invalidated":0},)"
                R"("permission":{"restored_rules":0,"invalidated_rules":0},)"
                R"("mcp":{"restored_bindings":0,"invalidated_bindings":0},"issues":[]})");
  const std::string description = describe(session);
  EXPECT_NE(description.find(R"("restore":{"health":"degraded","invalidated_skill_authority":0,)"
                             R"("invalidated_permission_rules":0,"invalidated_mcp_bindings":0,"issues":[]})"),
            std::string::npos)
      << description;
}

// Mode, rules and tools stay as they were, so each grant is judged by its own tool and a loss is
// reported as "unavailable", not as a changed policy.
TEST_F(SessionRestoreTest, UnderAnUnchangedPolicyOnlyGrantsWhoseToolIsStillThereAreKept) {
  struct Grant {
    std::string_view tool;
    std::uint8_t kind;
    std::uint8_t binding;  // fill byte of the binding identity, 0 for none
    std::uint8_t rule;
  };
  // "Write" as a built-in is kept; "Bash" is no tool of this Session, and no host tool "Write"
  // has that binding: both are gone, with the policy unchanged.
  const Grant grants[] = {{"Write", kTargetBuiltin, 0, 1}, {"Bash", kTargetBuiltin, 0, 2}, {"Write", kTargetHost, 0x66, 3}};
  // Added in array order, which is also the order in which the image and the issues list them.
  for (const Grant& g : grants) {
    GrantView view{.toolName = g.tool, .targetKind = g.kind};
    // A fill byte of 0 leaves an all-zero binding identity, which the report shows as null.
    view.targetBindingId.fill(g.binding);
    view.ruleId.fill(g.rule);
    ASSERT_TRUE(addPermissionRule(session->grants, kDecisionAllowSession, view, session->grants.generation()));
  }
  const Bytes image = exportImage(session);
  const std::string id = session->core->identity;
  destroy(session);
  Restored r = restore(image);
  ASSERT_EQ(r.status, 0u) << r.error;
  session = r.session;
  std::string issues;
  // The two grants that are dropped, in image order; the first in the array is the one kept.
  for (const Grant& g : {grants[1], grants[2]}) {
    AuthorityIssue issue{.subsystem = 1, .reason = 0, .canonicalName = g.tool};
    issue.permissionRuleId.fill(g.rule);
    issue.authorityBinding.fill(g.binding);
    // The id depends on the rule and binding filled in just above, so it has to be derived after
    // them.
    auto issueId = deriveAuthorityIssueId(issue);
    ASSERT_TRUE(issueId);
    issues += std::string(issues.empty() ? "" : ",") + R"({"issue_id":")" + hex(*issueId) +
              R"(","subsystem":"permission","reason":"unavailable","skill_id":null,"permission_rule_id":")" +
              hex(issue.permissionRuleId) + R"(","server_binding_identity":null,"authority_binding":)" +
              (g.binding == 0 ? std::string("null") : "\"" + hex(issue.authorityBinding) + "\"") +
              R"(,"canonical_name":")" + std::string(g.tool) + "\"}";
  }
  EXPECT_EQ(r.report,
            R"({"schema":"duvadavaz.restore-report/v1","health":"degraded","session_id":")" + id +
                R"(","checkpoint_generation":1,"policy_generation":1,"catalog_generation":0,)"
                R"("skill":{"disposition":"not_bound","checkpoint_enabled":0,"restored_enabled":0,"invalidated":0},)"
                R"("permission":{"restored_rules":1,"invalidated_rules":2},)"
                R"("mcp":{"restored_bindings":0,"invalidated_bindings":0},"issues":[)" + issues + "]}");
  const std::vector<SessionGrant> kept = session->grants.snapshot();
  // One of three is left, matching the counts 1 and 2 in the report.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].toolName, "Write");
  // Both "Write" grants share a name, so the kind is what proves that the built-in one survived
  // and the host one did not.
  EXPECT_EQ(kept[0].targetKind, kTargetBuiltin);
}

// "Read" is still offered after the change. Its grant goes because removing another tool alters
// the fingerprint, and a changed policy drops all grants together.
TEST_F(SessionRestoreTest, ARestoredGrantForAToolTheSessionNoLongerOffersIsDropped) {
  Digest32 ruleId{};
  ruleId.fill(0x33);
  const GrantView grant{.toolName = "Read", .ruleId = ruleId};
  ASSERT_TRUE(addPermissionRule(session->grants, kDecisionAllowSession, grant, session->grants.generation()));
  const Bytes image = exportImage(session);
  destroy(session);
  // Without "Write" the visible tools differ, and so does the policy: the grant goes with it.
  setTools({"Read"});
  Restored r = restore(image);
  ASSERT_EQ(r.status, 0u) << r.error;
  session = r.session;
  EXPECT_NE(r.report.find(R"("policy_generation":2,)"), std::string::npos) << r.report;
  EXPECT_NE(r.report.find(R"("permission":{"restored_rules":0,"invalidated_rules":1})"), std::string::npos) << r.report;
  EXPECT_NE(r.report.find(R"("reason":"policy_changed")"), std::string::npos) << r.report;
}

void writeSkill(const std::string& root, const std::string& name) {
  // Makes one folder per skill with a SKILL.md that holds a name, a description and a one-line
  // body. The temporary stream is closed at the end of its statement, so a query made right
  // afterwards sees the full file.
  std::filesystem::create_directories(root + "/" + name);
  std::ofstream(root + "/" + name + "/SKILL.md") << "---\nname: " << name << "\ndescription: " << name
                                                 << ".\n---\nBody.\n";
}

// A Skill catalog queried from the workspace's skill folder, and a policy over its skill ids.
class SkillRestoreTest : public SessionRestoreTest {
 public:
  void SetUp() override {
    // Calls the run fixture directly and skips the Session that the base class opens: these tests
    // have to offer a catalog before they open one.
    ASSERT_NO_FATAL_FAILURE(RunFixture::SetUp());
    // The folder is filled before any query, so the first catalog lists three skills.
    skillRoot = workspace + "/.agents/skills";
    for (const char* name : {"alpha", "beta", "gamma"}) writeSkill(skillRoot, name);
  }
  // Releases the host's catalog references while the Runtime still exists; the base TearDown comes
  // after. A test that releases a catalog itself must clear `catalogs`, or it would be released
  // twice.
  void TearDown() override {
    for (DuvadAvazSkillCatalog* c : catalogs) {
      AbiBuffer error{};
      EXPECT_EQ(abi->skill->releaseSkillCatalog(c, &error), 0u) << takeText(error);
    }
    SessionRestoreTest::TearDown();
  }

  DuvadAvazSkillCatalog* query() {
    DuvadAvazSkillCatalog* catalog = querySkillCatalogAt(workspace);
    // Recorded so that TearDown can release it even when the test stops at a failed assertion.
    catalogs.push_back(catalog);
    return catalog;
  }
  static const skills::SkillCatalog& catalogOf(DuvadAvazSkillCatalog* catalog) {
    // Looks behind the opaque ABI handle to reach the skill list. The reference is good only while
    // the catalog is held.
    return *reinterpret_cast<skills::SkillCatalogBox*>(catalog)->handle->catalog;
  }
  // Binds `catalog` in the host record with the skills at `enabled` (catalog order).
  void offer(DuvadAvazSkillCatalog* catalog, std::vector<std::size_t> enabled) {
    const skills::SkillCatalog& c = catalogOf(catalog);
    // The old ids are dropped first; each entry is a view of an id stored in the catalog, not a
    // copy.
    policyIds.clear();
    for (std::size_t i : enabled) policyIds.push_back(text(c.skills[i].skillId));
    policy = SkillPolicyV1{};
    policy.struct_size = SKILL_POLICY_V1_SIZE;
    policy.entries = policyIds.data();
    policy.entry_count = policyIds.size();
    // The host record now points at fixture members, so the offer stays valid across calls until
    // the next offer or offerNothing.
    host.skill_catalog = catalog;
    host.skill_policy = &policy;
  }
  void offerNothing() {
    // Both pointers are cleared together, which leaves the host with neither a catalog nor a
    // policy.
    host.skill_catalog = nullptr;
    host.skill_policy = nullptr;
  }
  // An image of a Session bound to `catalog` with the skills at `enabled`.
  Bytes imageWith(DuvadAvazSkillCatalog* catalog, std::vector<std::size_t> enabled) {
    // Leaves no Session open but the offer still in the host record, so a test has to set the
    // offer it wants before restoring.
    offer(catalog, std::move(enabled));
    openSession();
    Bytes image = exportImage(session);
    destroy(session);
    return image;
  }

  static std::string skillIssue(std::string_view skillId, std::uint8_t reason) {
    // Builds the expected JSON of one Skill issue. The reason number is used both for deriving the
    // id and as an index into the names below, so those have to stay in code order.
    AuthorityIssue issue;
    issue.reason = reason;
    // Skill ids are 64 characters of text and are copied without a terminator.
    std::memcpy(issue.skillId.data(), skillId.data(), 64);
    auto id = deriveAuthorityIssueId(issue);
    static constexpr std::string_view kReasons[] = {"unavailable", "identity_changed", "schema_changed",
                                                    "policy_changed", "authority_narrowed"};
    return R"({"issue_id":")" + (id ? hex(*id) : std::string()) + R"(","subsystem":"skill","reason":")" +
           std::string(kReasons[reason]) + R"(","skill_id":")" + std::string(skillId) +
           R"(","permission_rule_id":null,"server_binding_identity":null,"authority_binding":null,)"
           R"("canonical_name":null})";
  }
  // Reads restoredId, which a test has to set from the restored Session before calling this.
  std::string report(std::string_view health, std::string_view skill, const std::vector<std::string>& issues) {
    std::string list;
    for (const std::string& i : issues) list += (list.empty() ? "" : ",") + i;
    return R"({"schema":"duvadavaz.restore-report/v1","health":")" + std::string(health) + R"(","session_id":")" +
           restoredId + R"(","checkpoint_generation":1,"policy_generation":1,"catalog_generation":0,"skill":)" +
           std::string(skill) +
           R"(,"permission":{"restored_rules":0,"invalidated_rules":0},)"
           R"("mcp":{"restored_bindings":0,"invalidated_bindings":0},"issues":[)" + list + "]}";
  }

  std::string skillRoot;
  std::vector<DuvadAvazSkillCatalog*> catalogs;
  std::vector<AbiText> policyIds;
  SkillPolicyV1 policy{};
  std::string restoredId;
};

// Walks one catalog through four offers: a narrower policy, a wider one, none at all and a grown
// catalog.
TEST_F(SkillRestoreTest, EnabledSkillsStayEnabledOnlyWhereTheOfferedCatalogAndPolicyStillEnableThem) {
  DuvadAvazSkillCatalog* catalog = query();
  const skills::SkillCatalog& c = catalogOf(catalog);
  ASSERT_EQ(c.skills.size(), 3u);
  const std::string k0 = c.skills[0].skillId, k1 = c.skills[1].skillId, k2 = c.skills[2].skillId;
  const Bytes allThree = imageWith(catalog, {0, 1, 2});

  // The same catalog with a policy that enables two of the three: narrowed.
  offer(catalog, {0, 2});
  Restored r = restore(allThree);
  ASSERT_EQ(r.status, 0u) << r.error;
  restoredId = r.session->core->identity;
  // Three enabled in the image and two still enabled by the offer leave one issue, for the middle
  // skill, with reason 4 for narrowed authority.
  EXPECT_EQ(r.report, report("degraded",
                             R"({"disposition":"narrowed","checkpoint_enabled":3,"restored_enabled":2,"invalidated":1})",
                             {skillIssue(k1, 4)}));
  EXPECT_TRUE(r.session->skills.bound);
  // The flags are the intersection of image and offer, in catalog order.
  EXPECT_EQ(r.session->skills.policy.enabled, (std::vector<std::uint8_t>{1, 0, 1}));
  EXPECT_NE(describe(r.session).find(R"("invalidated_skill_authority":1,)"), std::string::npos);
  destroy(r.session);

  // A skill the offer enables but the image did not stays disabled.
  const Bytes firstOnly = imageWith(catalog, {0});
  offer(catalog, {0, 1, 2});
  r = restore(firstOnly);
  ASSERT_EQ(r.status, 0u) << r.error;
  restoredId = r.session->core->identity;
  // Nothing the image had was lost, so the report is complete although the host's wider offer was
  // cut back.
  EXPECT_EQ(r.report, report("complete",
                             R"({"disposition":"restored","checkpoint_enabled":1,"restored_enabled":1,"invalidated":0})",
                             {}));
  EXPECT_EQ(r.session->skills.policy.enabled, (std::vector<std::uint8_t>{1, 0, 0}));
  destroy(r.session);

  // No binding offered: every enabled skill is unavailable.
  offerNothing();
  r = restore(allThree);
  ASSERT_EQ(r.status, 0u) << r.error;
  restoredId = r.session->core->identity;
  // Without a binding there is no catalog to compare, so all three skills are listed with reason
  // 0, in catalog order.
  EXPECT_EQ(r.report,
            report("degraded",
                   R"({"disposition":"unavailable","checkpoint_enabled":3,"restored_enabled":0,"invalidated":3})",
                   {skillIssue(k0, 0), skillIssue(k1, 0), skillIssue(k2, 0)}));
  EXPECT_FALSE(r.session->skills.bound);
  destroy(r.session);

  // A catalog whose identity changed (one more skill): nothing is bound.
  writeSkill(skillRoot, "delta");
  DuvadAvazSkillCatalog* grown = query();
  ASSERT_EQ(catalogOf(grown).skills.size(), 4u);
  // All four skills are enabled by the offer, which shows that a changed catalog restores none of
  // them, not even the three the image knows.
  offer(grown, {0, 1, 2, 3});
  r = restore(allThree);
  ASSERT_EQ(r.status, 0u) << r.error;
  restoredId = r.session->core->identity;
  EXPECT_EQ(r.report,
            report("degraded", R"({"disposition":"changed","checkpoint_enabled":3,"restored_enabled":0,"invalidated":3})",
                   {skillIssue(k0, 1), skillIssue(k1, 1), skillIssue(k2, 1)}));
  EXPECT_FALSE(r.session->skills.bound);
  destroy(r.session);
}

// A Skill binding that does not come back degrades the restored Session even when the image
// enabled no skill: nothing is counted and no issue is listed, and the disposition says why
// (no binding offered: unavailable; another catalog offered: changed).
TEST_F(SkillRestoreTest, ABindingThatEnabledNoSkillRestoresDegradedWhenItDoesNotComeBack) {
  DuvadAvazSkillCatalog* catalog = query();
  // A binding with an empty policy still writes a Skill record into the image, which sets this
  // case apart from an image that never had a binding.
  const Bytes noneEnabled = imageWith(catalog, {});
  offerNothing();
  Restored r = restore(noneEnabled);
  ASSERT_EQ(r.status, 0u) << r.error;
  restoredId = r.session->core->identity;
  EXPECT_EQ(r.report, report("degraded",
                             R"({"disposition":"unavailable","checkpoint_enabled":0,"restored_enabled":0,"invalidated":0})",
                             {}));
  EXPECT_NE(describe(r.session).find(R"("restore":{"health":"degraded","invalidated_skill_authority":0,)"),
            std::string::npos);
  destroy(r.session);

  writeSkill(skillRoot, "delta");
  // The new catalog has four skills and differs from the image's, so even with none enabled in the
  // image the disposition is "changed".
  offer(query(), {0});
  r = restore(noneEnabled);
  ASSERT_EQ(r.status, 0u) << r.error;
  // restoredId is still right here, because both restores come from the same image and so carry
  // the same identity.
  EXPECT_EQ(r.report, report("degraded",
                             R"({"disposition":"changed","checkpoint_enabled":0,"restored_enabled":0,"invalidated":0})",
                             {}));
  EXPECT_FALSE(r.session->skills.bound);
  destroy(r.session);
}

// The image was exported without a Skill catalog, so a restore must not start using one just
// because the host now offers it.
TEST_F(SkillRestoreTest, AnImageWithoutABindingReleasesTheOfferedOne) {
  offerNothing();
  openSession();
  const Bytes image = exportImage(session);
  restoredId = session->core->identity;
  destroy(session);
  DuvadAvazSkillCatalog* catalog = query();
  offer(catalog, {0});
  Restored r = restore(image);
  ASSERT_EQ(r.status, 0u) << r.error;
  session = r.session;
  EXPECT_EQ(r.report, report("complete", R"({"disposition":"not_bound","checkpoint_enabled":0,"restored_enabled":0,"invalidated":0})", {}));
  // Not bound although the host record named a catalog and enabled a skill.
  EXPECT_FALSE(session->skills.bound);
  // The offered reference is gone: the host's release is the catalog's last.
  AbiBuffer error{};
  ASSERT_EQ(abi->skill->releaseSkillCatalog(catalog, &error), 0u) << takeText(error);
  // The catalog was released just above, so TearDown must not do it again.
  catalogs.clear();
  // Reaches zero only if the restored Session kept no reference of its own.
  EXPECT_EQ(runtime->catalogs.referenceTotal, 0u);
}

std::string toolJson(std::string_view name, std::string_view property) {
  // A tool with a single string property. Changing the property name gives another schema under
  // the same tool name, which is how the MCP test makes a schema change.
  return R"({"name":")" + std::string(name) + R"(","inputSchema":{"type":"object","properties":{")" +
         std::string(property) + R"(":{"type":"string"}}}})";
}

// The Runtime's MCP catalog served by the scripted peer over stdio, one server "docs" whose
// binding identity is 0x33 bytes; each configuration revision starts a peer with its own tools.
class McpRestoreTest : public SessionRestoreTest {
 public:
  void TearDown() override {
    SessionRestoreTest::TearDown();  // the peers go after the Runtime that talks to them
    peers.clear();
  }

  // Starts a new peer and makes it the Runtime's MCP server. The revision also names the script
  // file, so an earlier peer's script is not overwritten.
  void serve(std::uint64_t revision, const std::string& tools) {
    const std::string script = temp.path() + "/peer" + std::to_string(revision) + ".json";
    std::ofstream(script) << peerScript(tools);
    peers.push_back(std::make_unique<tests::McpTestConnector>(tests::McpTestConnectorOptions{
        .transport = 1, .argv = {ORVANE_MCP_PEER_PROGRAM, "--script", script, "--log", script + ".log"}, .env = {}, .url = {}}));
    const DocsServerConfiguration docs(peers.back()->table(), revision, static_cast<int>(revision));
    McpApplyReportV1 report{};
    ASSERT_EQ(answerOf([&](AbiBuffer* e) { return abi->mcp->applyMcpConfiguration(runtime, &docs.configuration, &report, e); }),
              (EntryAnswer{0, ""}));
    // The refresh follows the applied configuration and stores the new catalog's generation in the
    // fixture, replacing the previous value. It uses fatal assertions, so callers wrap this
    // helper.
    ASSERT_EQ(answerOf([&](AbiBuffer* e) { return abi->mcp->refreshMcpCatalog(runtime, &generation, e); }),
              (EntryAnswer{0, ""}));
  }

  // The host's selection of these tools of the server.
  const McpSelectionV1* select(std::vector<std::string> tools) {
    // The names are moved into the fixture before the entries are built, because each entry points
    // at the characters of its name.
    names = std::move(tools);
    entries.clear();
    for (const std::string& name : names) {
      McpSelectionEntryV1 e{};
      e.struct_size = MCP_SELECTION_ENTRY_V1_SIZE;
      // The same 32 bytes that the configured server has as its identity; other bytes would select
      // tools of an unknown server.
      std::memset(e.server_binding_id, 0x33, 32);
      e.tool_name = text(name);
      entries.push_back(e);
    }
    selection = McpSelectionV1{};
    selection.struct_size = MCP_SELECTION_V1_SIZE;
    selection.entries = entries.data();
    selection.entry_count = entries.size();
    // Replaces the host's earlier selection, whose entries were overwritten above.
    host.mcp_selection = &selection;
    return &selection;
  }

  // Builds the expected JSON of one MCP issue. The server identity is 32 bytes of 0x33, which
  // prints as the digit 3 repeated 64 times.
  static std::string mcpIssue(std::string_view tool, std::uint8_t reason) {
    AuthorityIssue issue{.subsystem = 2, .reason = reason, .canonicalName = tool};
    issue.serverBindingId.fill(0x33);
    auto id = deriveAuthorityIssueId(issue);
    static constexpr std::string_view kReasons[] = {"unavailable", "identity_changed", "schema_changed",
                                                    "policy_changed", "authority_narrowed"};
    return R"({"issue_id":")" + (id ? hex(*id) : std::string()) + R"(","subsystem":"mcp","reason":")" +
           std::string(kReasons[reason]) + R"(","skill_id":null,"permission_rule_id":null,"server_binding_identity":")" +
           std::string(64, '3') + R"(","authority_binding":null,"canonical_name":")" + std::string(tool) + "\"}";
  }

  // Earlier peers are kept when a new one is served, and all of them go in TearDown.
  std::vector<std::unique_ptr<tests::McpTestConnector>> peers;
  // Generation of the catalog from the latest refresh; the tests compare it with the one in the
  // report.
  std::uint64_t generation = 0;
  std::vector<std::string> names;
  std::vector<McpSelectionEntryV1> entries;
  McpSelectionV1 selection{};
};

TEST_F(McpRestoreTest, AToolStaysSelectedOnlyWhileItIsOfferedAndTheCatalogStillHoldsItsSchema) {
  // The Session from SetUp has no MCP tools, and the image needs some, so a new one is opened
  // after the catalog is served.
  destroy(session);
  ASSERT_NO_FATAL_FAILURE(serve(1, toolJson("search", "q") + "," + toolJson("fetch", "url") + "," + toolJson("list", "dir")));
  // Copied now because the second serve overwrites `generation`.
  const std::uint64_t exported = generation;
  select({"search", "fetch", "list"});
  openSession();
  ASSERT_TRUE(session->mcpSelection.has_value());
  ASSERT_EQ(session->mcpSelection->tools.size(), 3u);
  // An MCP grant for "search", as an "allow_session" answer leaves it.
  const mcp::SessionMcpTool search = session->mcpSelection->tools[0];
  GrantView grant{.toolName = "search", .targetKind = kTargetMcp};
  // The binding identity covers name, server and schema together, so a grant for an MCP tool is
  // tied to the schema it was given for.
  grant.targetBindingId = deriveMcpToolBindingId(
      {.toolName = search.toolName, .serverBindingId = search.serverBindingId, .schemaFingerprint = search.schemaFingerprint});
  grant.ruleId.fill(0x44);
  grant.targetDigest.fill(0x55);
  ASSERT_TRUE(addPermissionRule(session->grants, kDecisionAllowSession, grant, session->grants.generation()));
  const std::string id = session->core->identity;
  const Bytes image = exportImage(session);
  destroy(session);

  // Everything offered again against the same catalog: all of it holds.
  Restored same = restore(image);
  ASSERT_EQ(same.status, 0u) << same.error;
  // The grant survives as well: with all three tools back, the visible names and with them the
  // fingerprint are the image's.
  EXPECT_EQ(same.report,
            R"({"schema":"duvadavaz.restore-report/v1","health":"complete","session_id":")" + id +
                R"(","checkpoint_generation":1,"policy_generation":1,"catalog_generation":)" + std::to_string(exported) +
                R"(,"skill":{"disposition":"not_bound","checkpoint_enabled":0,"restored_enabled":0,"invalidated":0},)"
                R"("permission":{"restored_rules":1,"invalidated_rules":0},)"
                R"("mcp":{"restored_bindings":3,"invalidated_bindings":0},"issues":[]})");
  ASSERT_TRUE(same.session->mcpSelection.has_value());
  EXPECT_EQ(same.session->mcpSelection->tools.size(), 3u);
  EXPECT_EQ(same.session->grants.size(), 1u);
  destroy(same.session);

  // "fetch" changed its schema and "list" is no longer offered: only "search" is left, and with
  // the visible tools the policy changed, so the grant goes too.
  ASSERT_NO_FATAL_FAILURE(serve(2, toolJson("search", "q") + "," + toolJson("fetch", "href") + "," + toolJson("list", "dir")));
  // Makes sure the refresh really produced another catalog; otherwise the generation in the second
  // report would prove nothing.
  ASSERT_NE(generation, exported);
  select({"search", "fetch"});
  Restored narrowed = restore(image);
  ASSERT_EQ(narrowed.status, 0u) << narrowed.error;
  session = narrowed.session;
  // The grant was for "search", which is restored, yet it is lost with reason 3 because two other
  // tools left the visible list.
  AuthorityIssue grantIssue{.subsystem = 1, .reason = 3, .permissionRuleId = grant.ruleId,
                            .authorityBinding = grant.targetBindingId, .canonicalName = "search"};
  auto grantIssueId = deriveAuthorityIssueId(grantIssue);
  ASSERT_TRUE(grantIssueId);
  // The permission issue comes first, then the MCP issues in image order: "fetch" with reason 2
  // for its schema, "list" with reason 4 because the host left it out although the catalog still
  // has it.
  const std::string issues =
      R"({"issue_id":")" + hex(*grantIssueId) +
      R"(","subsystem":"permission","reason":"policy_changed","skill_id":null,"permission_rule_id":")" +
      hex(grant.ruleId) + R"(","server_binding_identity":null,"authority_binding":")" + hex(grant.targetBindingId) +
      R"(","canonical_name":"search"},)" + mcpIssue("fetch", 2) + "," + mcpIssue("list", 4);
  // One restored and two invalidated add up to the image's three tools, so the skipped "fetch" is
  // counted once.
  EXPECT_EQ(narrowed.report,
            R"({"schema":"duvadavaz.restore-report/v1","health":"degraded","session_id":")" + id +
                R"(","checkpoint_generation":1,"policy_generation":2,"catalog_generation":)" + std::to_string(generation) +
                R"(,"skill":{"disposition":"not_bound","checkpoint_enabled":0,"restored_enabled":0,"invalidated":0},)"
                R"("permission":{"restored_rules":0,"invalidated_rules":1},)"
                R"("mcp":{"restored_bindings":1,"invalidated_bindings":2},"issues":[)" + issues + "]}");
  ASSERT_TRUE(session->mcpSelection.has_value());
  ASSERT_EQ(session->mcpSelection->tools.size(), 1u);
  EXPECT_EQ(session->mcpSelection->tools[0].toolName, "search");
  // MCP tools stand after the Session's own tools in the visible list, under the name the model
  // sees.
  EXPECT_EQ(session->visibleToolNames.back(), session->mcpSelection->tools[0].modelFacingName);
  EXPECT_NE(describe(session).find(R"("invalidated_mcp_bindings":2,)"), std::string::npos);
}

// The offered catalog is taken up while the host config is prepared, before the image is read, so
// a decode failure has a reference to give back.
TEST_F(SkillRestoreTest, AFailedRestoreGivesTheOfferedCatalogReferenceBack) {
  DuvadAvazSkillCatalog* catalog = query();
  Bytes image = imageWith(catalog, {0});
  // Breaks the digest, as the flipped byte in the damage test does.
  image[200] ^= 0x01;
  offer(catalog, {0});
  const Restored r = restore(image);
  EXPECT_EQ(r.status, 19u);
  EXPECT_EQ(r.error, "checkpoint corrupt: Corrupt");
  AbiBuffer error{};
  ASSERT_EQ(abi->skill->releaseSkillCatalog(catalog, &error), 0u) << takeText(error);
  catalogs.clear();
  // Zero after the host's own release shows that the failed call left no reference behind.
  EXPECT_EQ(runtime->catalogs.referenceTotal, 0u);
}

// The image's Session id rewritten and the trailer digest made to agree again.
Bytes withSessionId(Bytes image, std::string_view id) {
  // The id takes 24 bytes at offset 136. The digest is then computed over everything but the last
  // 32 bytes, where it is stored; without this the decoder would refuse the image as corrupt
  // before the id mattered.
  std::memcpy(image.data() + 136, id.data(), 24);
  const auto digest = platform::crypto::sha256(std::span<const std::uint8_t>(image.data(), image.size() - 32));
  std::memcpy(image.data() + image.size() - 32, digest.data(), 32);
  return image;
}

TEST_F(SessionRestoreTest, AnAllZeroIdentityPassesTheImageChecksButNotTheBuild) {
  // The source Session stays open, but the rewritten image carries another identity, so the
  // refusal is not an identity conflict.
  const Bytes image = withSessionId(exportImage(session), std::string(24, '0'));
  const Restored r = restore(image);
  // The error has no status of its own in the restore mapping and gets the default 7.
  EXPECT_EQ(r.status, 7u);
  EXPECT_EQ(r.error, "DuvadAvaz error: InvalidRestoredState");
  EXPECT_EQ(r.session, nullptr);
}

TEST_F(SessionRestoreTest, AnImageLargerThanTheNewBudgetIsRefused) {
  // The 8000-character answer alone is longer than the whole budget of 4096 set below.
  enqueue(Reply().text(std::string(8000, 'a')));
  const RunAnswer first = startText(1, "a long answer");
  ASSERT_EQ(first.status, 0u) << first.error;
  const Bytes image = exportImage(session);
  destroy(session);
  CheckpointBudgetV1 budget{};
  // The host's new budget is well formed; it is merely too small for the conversation in the
  // image, so the refusal is ResourceLimit and not an argument error.
  budget.struct_size = 112;
  budget.budget_total = 4096;
  budget.budget_threshold = 2048;
  budget.max_message_bytes = 1024;
  budget.max_turn_bytes = 1024;
  budget.turn_reserve = 1024;
  budget.tool_reserve = 1024;
  budget.engine_tool_reserve = 1024;
  budget.reservation_overhead = 512;
  budget.final_reserve = 128;
  host.checkpoint_budget = &budget;
  const Restored r = restore(image);
  EXPECT_EQ(r.status, 10u);
  EXPECT_EQ(r.error, "resource limit: ResourceLimit");
  EXPECT_EQ(r.session, nullptr);
}

// Each case starts from a config that would pass these checks and spoils a single item, so the
// text that comes back belongs to that item.
TEST_F(SessionRestoreTest, ArgumentsAndRecordsAreCheckedInOrderWithTheirTexts) {
  const Bytes image = exportImage(session);
  Feed feed{&image};
  const CheckpointLimitsV1 limits = imageLimits();
  const CheckpointSourceV1 source = sourceOf(feed);
  const RestoreConfigV1 good = configOf(source, limits);
  struct Case {
    std::string_view name;
    RestoreConfigV1 config;
    // The flags say which arguments are passed; a false one becomes a null pointer in the call
    // below.
    bool config_given = true;
    bool callbacks_given = true;
    bool out_session_given = true;
    bool report_given = true;
    std::string_view error;
  };
  RestoreConfigV1 noHost = good;
  noHost.host = nullptr;
  RestoreConfigV1 noSource = good;
  noSource.source = nullptr;
  RestoreConfigV1 noLimits = good;
  noLimits.limits = nullptr;
  RestoreConfigV1 badSize = good;
  // The required size is 64, so a shorter record is refused before its contents are trusted.
  badSize.struct_size = 56;
  RestoreConfigV1 reserved = good;
  // Sets the last word that this test touches in the reserved array, so checking just the first
  // word would not be enough.
  reserved.reserved1[3] = 1;
  CheckpointSourceV1 noRead = source;
  // The config's own source pointer is valid; the missing callback inside the record is what has
  // to be noticed.
  noRead.read = nullptr;
  RestoreConfigV1 sourceWithoutRead = good;
  sourceWithoutRead.source = &noRead;
  CheckpointSourceV1 sourceReserved = source;
  sourceReserved.reserved0 = 1;
  RestoreConfigV1 sourceWithReserved = good;
  sourceWithReserved.source = &sourceReserved;
  const Case cases[] = {
      {"no config", good, false, true, true, true, "restore config is required"},
      {"no host", noHost, true, true, true, true, "Session Host config is required"},
      {"no callbacks", good, true, false, true, true, "Session callbacks are required"},
      {"no source", noSource, true, true, true, true, "checkpoint source is required"},
      {"no limits", noLimits, true, true, true, true, "checkpoint limits are required"},
      {"no out_session", good, true, true, false, true, "out_session is required"},
      {"no report", good, true, true, true, false, "out_restore_report_json is required"},
      {"a wrong size", badSize, true, true, true, true, "invalid restore, Host, callback, or source config"},
      {"a reserved word", reserved, true, true, true, true, "invalid restore, Host, callback, or source config"},
      {"no read callback", sourceWithoutRead, true, true, true, true,
       "invalid restore, Host, callback, or source config"},
      {"a source reserved word", sourceWithReserved, true, true, true, true,
       "invalid restore, Host, callback, or source config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a real Session pointer, so the null check below proves that the call cleared it
    // and did not simply leave it alone.
    Session* out = session;
    AbiBuffer report{};
    AbiBuffer error{};
    const AbiStatus status =
        abi->settings->restoreSession(runtime, c.config_given ? &c.config : nullptr, c.callbacks_given ? &callbacks : nullptr,
                                      c.out_session_given ? &out : nullptr, c.report_given ? &report : nullptr, &error);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(takeText(error), c.error);
    if (c.out_session_given) {
      // Holds in the refused calls too, because the outputs are cleared ahead of the argument
      // checks.
      EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(report.length, 0u);
  }
  EXPECT_EQ(feed.reads, 0u);  // no check read the source
  // The Host config is checked as createSession checks it, its model excepted.
  host.api_key = AbiText{};
  Restored r = restore(image);
  // The fixture's Session still holds this identity, yet the answer is 1 and not 23: the host
  // config is refused before the image is decoded.
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.error, "api_key and workspace_root are required");
}

}  // namespace
}  // namespace engine::core
