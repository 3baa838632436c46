#include "engine/core/session_restore.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/abi_text_test.h"
#include "engine/core/grants.h"
#include "engine/core/policy_records.h"
#include "engine/core/run_fixture_test.h"
#include "engine/core/session.h"
#include "engine/core/session_ground_test.h"
#include "engine/support/digest.h"
#include "platform/crypto/sha256.h"

namespace engine::core {
namespace {

using testing_run::Reply;
using testing_run::RunAnswer;

using Bytes = std::vector<std::uint8_t>;

int captureWrite(void* user, const std::uint8_t* data, std::uint64_t length) {
  auto* bytes = static_cast<Bytes*>(user);
  bytes->insert(bytes->end(), data, data + length);
  return 0;
}

// Gives the image `perRead` bytes at a time (0: as much as asked); fails every read when `fail`.
struct Feed {
  const Bytes* bytes = nullptr;
  std::uint64_t perRead = 0;
  bool fail = false;
  std::uint64_t at = 0;
  std::uint64_t reads = 0;
  static int read(void* user, std::uint8_t* buffer, std::uint64_t capacity, std::uint64_t* out) {
    auto* self = static_cast<Feed*>(user);
    ++self->reads;
    if (self->fail) return 5;
    std::uint64_t n = std::min(capacity, self->bytes->size() - self->at);
    if (self->perRead != 0) n = std::min(n, self->perRead);
    std::memcpy(buffer, self->bytes->data() + self->at, n);
    self->at += n;
    *out = n;
    return 0;
  }
};

CheckpointLimitsV1 imageLimits() {
  CheckpointLimitsV1 limits{};
  limits.struct_size = 88;
  limits.total_bytes = 1 << 24;
  limits.transcript_bytes = 1 << 24;
  limits.text_bytes = 1 << 20;
  limits.max_items = 1000;
  limits.max_blocks = 100;
  limits.chunk_bytes = 1 << 16;
  return limits;
}

std::string hex(const Digest32& digest) {
  std::array<char, support::kHexDigestLength> out{};
  support::hexDigest(digest, out);
  return std::string(out.data(), out.size());
}

// A message as comparable text: role, then each block's kind, texts and error flag.
std::vector<std::string> describeMessages(const std::vector<providers::TranscriptMessage>& messages) {
  std::vector<std::string> out;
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

struct Restored {
  AbiStatus status = 0;
  std::string error;
  Session* session = nullptr;
  std::string report;
};

class SessionRestoreTest : public testing_run::RunFixture {
 public:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RunFixture::SetUp());
    ASSERT_NO_FATAL_FAILURE(openSession());
  }

  Bytes exportImage(Session* from) {
    Bytes bytes;
    const CheckpointLimitsV1 limits = imageLimits();
    CheckpointSinkV1 sink{};
    sink.struct_size = 56;
    sink.user_data = &bytes;
    sink.write = &captureWrite;
    CheckpointExportConfigV1 config{};
    config.struct_size = 56;
    config.limits = &limits;
    config.sink = &sink;
    CheckpointExportResultV1 result{};
    AbiBuffer error{};
    EXPECT_EQ(abi->settings->exportCheckpoint(from, &config, &result, &error), 0u) << takeText(error);
    return bytes;
  }

  void destroy(Session*& target) {
    AbiBuffer error{};
    EXPECT_EQ(abi->session->destroySession(target, &error), 0u) << takeText(error);
    target = nullptr;
  }

  Restored restore(Feed& feed) {
    const CheckpointLimitsV1 limits = imageLimits();
    CheckpointSourceV1 source{};
    source.struct_size = 56;
    source.user_data = &feed;
    source.read = &Feed::read;
    RestoreConfigV1 config{};
    config.struct_size = 64;
    config.host = &host;
    config.source = &source;
    config.limits = &limits;
    Restored r;
    AbiBuffer report{};
    AbiBuffer error{};
    r.status = abi->settings->restoreSession(runtime, &config, &callbacks, &r.session, &report, &error);
    r.error = takeText(error);
    r.report = takeText(report);
    return r;
  }
  Restored restore(const Bytes& image, std::uint64_t perRead = 0) {
    Feed feed{&image, perRead};
    return restore(feed);
  }

  std::string describe(Session* target) {
    AbiBuffer json{};
    AbiBuffer error{};
    EXPECT_EQ(abi->settings->describeSession(target, &json, &error), 0u) << takeText(error);
    return takeText(json);
  }

  static std::string completeReport(const std::string& id, std::string_view permission = R"({"restored_rules":0,"invalidated_rules":0})") {
    return R"({"schema":"duvadavaz.restore-report/v1","health":"complete","session_id":")" + id +
           R"(","checkpoint_generation":1,"policy_generation":1,"catalog_generation":0,)"
           R"("skill":{"disposition":"not_bound","checkpoint_enabled":0,"restored_enabled":0,"invalidated":0},)"
           R"("permission":)" + std::string(permission) +
           R"(,"mcp":{"restored_bindings":0,"invalidated_bindings":0},"issues":[]})";
  }
};

TEST_F(SessionRestoreTest, ASessionExportedAfterARunComesBackWithItsTranscriptAndAFullReport) {
  enqueue(Reply().text("Hello from the model."));
  const RunAnswer first = startText(1, "say hello");
  ASSERT_EQ(first.status, 0u) << first.error;
  const std::string id = session->core->identity;
  const std::vector<std::string> transcript = describeMessages(session->core->transcript.messages);
  ASSERT_EQ(transcript.size(), 2u);
  const Bytes image = exportImage(session);
  destroy(session);

  // Read one byte per call and whole: the same Session and report either way.
  for (std::uint64_t perRead : {std::uint64_t{1}, std::uint64_t{0}}) {
    SCOPED_TRACE(perRead);
    Feed feed{&image, perRead};
    Restored r = restore(feed);
    ASSERT_EQ(r.status, 0u) << r.error;
    session = r.session;
    EXPECT_EQ(r.report, completeReport(id));
    if (perRead == 1) {
      EXPECT_EQ(feed.reads, image.size() + 1);  // every byte, then the end
    }
    EXPECT_EQ(session->core->identity, id);
    EXPECT_EQ(describeMessages(session->core->transcript.messages), transcript);
    EXPECT_EQ(session->core->lastRunId, 1u);
    const std::string description = describe(session);
    EXPECT_NE(description.find(R"("origin":"restored","lifecycle":"idle")"), std::string::npos) << description;
    EXPECT_NE(description.find(R"("checkpoint_generation":1,)"), std::string::npos) << description;
    // A Run must take a run id past the image's last one.
    const RunAnswer stale = startText(1, "again");
    EXPECT_EQ(stale.status, 4u);
    EXPECT_EQ(stale.error, "stale run: StaleRun");
    destroy(session);
  }

  // The restored Session goes on with the conversation, and its next export is generation 2.
  Restored r = restore(image);
  ASSERT_EQ(r.status, 0u) << r.error;
  session = r.session;
  enqueue(Reply().text("Hello again."));
  const RunAnswer next = startText(2, "once more");
  ASSERT_EQ(next.status, 0u) << next.error;
  const std::vector<std::string> bodies = this->bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_NE(bodies.back().find("Hello from the model."), std::string::npos) << bodies.back();
  const Bytes second = exportImage(session);
  ASSERT_GE(second.size(), 40u);
  std::uint64_t generation = 0;
  std::memcpy(&generation, second.data() + 32, 8);
  EXPECT_EQ(generation, 2u);
}

TEST_F(SessionRestoreTest, AnIdentityStillOpenIsALogicalConflictAndLeavesNothingBehind) {
  const Bytes image = exportImage(session);
  Restored r = restore(image);
  EXPECT_EQ(r.status, 23u);
  EXPECT_EQ(r.error, "logical Session conflict: SessionAlreadyOpen");
  EXPECT_EQ(r.session, nullptr);
  EXPECT_EQ(r.report, "");
  // The refused restore registered nothing: once the source Session is gone the identity is free.
  destroy(session);
  r = restore(image);
  ASSERT_EQ(r.status, 0u) << r.error;
  session = r.session;
}

TEST_F(SessionRestoreTest, DamagedImagesAndFailingSourcesAreToldApart) {
  const Bytes image = exportImage(session);
  destroy(session);
  struct Case {
    std::string_view name;
    Bytes bytes;
    bool fail;
    AbiStatus status;
    std::string_view error;
  };
  Bytes flipped = image;
  flipped[200] ^= 0x01;  // the model name, inside the digest
  Bytes truncated(image.begin(), image.end() - 1);
  Bytes longer = image;
  longer.push_back(0);
  Bytes revision = image;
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
    Feed feed{&c.bytes, 7, c.fail};
    const Restored r = restore(feed);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.session, nullptr);
    EXPECT_EQ(r.report, "");
  }
  // None of them left the identity registered.
  Restored r = restore(image);
  ASSERT_EQ(r.status, 0u) << r.error;
  session = r.session;
}

TEST_F(SessionRestoreTest, AnAllowSessionGrantSurvivesTheSameRulesAndIsDroppedWhenARuleChanges) {
  destroy(session);
  const std::vector<std::string> allow{"Read(./a.txt)"};
  std::vector<AbiText> allowTexts{text(allow[0])};
  PermissionRulesV1 rules{};
  rules.struct_size = 88;
  rules.allow = allowTexts.data();
  rules.allow_count = allowTexts.size();
  host.permission_rules = &rules;
  openSession();
  Digest32 ruleId{};
  ruleId.fill(0x11);
  Digest32 target{};
  target.fill(0x22);
  const GrantView grant{.toolName = "Write", .ruleId = ruleId, .fileTarget = 1, .targetDigest = target};
  ASSERT_TRUE(addPermissionRule(session->grants, kDecisionAllowSession, grant, session->grants.generation()));
  const std::string id = session->core->identity;
  const Bytes image = exportImage(session);
  destroy(session);

  Restored same = restore(image);
  ASSERT_EQ(same.status, 0u) << same.error;
  EXPECT_EQ(same.report, completeReport(id, R"({"restored_rules":1,"invalidated_rules":0})"));
  ASSERT_EQ(same.session->grants.size(), 1u);
  EXPECT_EQ(same.session->grants.snapshot()[0].ruleId, ruleId);
  EXPECT_EQ(same.session->grants.generation(), 1u);
  destroy(same.session);

  const std::string changedRule = "Read(./b.txt)";
  allowTexts[0] = text(changedRule);
  Restored changed = restore(image);
  ASSERT_EQ(changed.status, 0u) << changed.error;
  session = changed.session;
  AuthorityIssue issue{.subsystem = 1, .reason = 3, .permissionRuleId = ruleId, .canonicalName = "Write"};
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
  EXPECT_EQ(session->grants.generation(), 2u);
  const std::string description = describe(session);
  EXPECT_NE(description.find(R"("restore":{"health":"degraded","invalidated_skill_authority":0,)"
                             R"("invalidated_permission_rules":1,"invalidated_mcp_bindings":0,"issues":)" + issues + "}"),
            std::string::npos)
      << description;
  EXPECT_NE(description.find(R"("policy_generation":2,)"), std::string::npos) << description;
}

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

// The image's Session id rewritten and the trailer digest made to agree again.
Bytes withSessionId(Bytes image, std::string_view id) {
  std::memcpy(image.data() + 136, id.data(), 24);
  const auto digest = platform::crypto::sha256(std::span<const std::uint8_t>(image.data(), image.size() - 32));
  std::memcpy(image.data() + image.size() - 32, digest.data(), 32);
  return image;
}

TEST_F(SessionRestoreTest, AnAllZeroIdentityPassesTheImageChecksButNotTheBuild) {
  const Bytes image = withSessionId(exportImage(session), std::string(24, '0'));
  const Restored r = restore(image);
  EXPECT_EQ(r.status, 7u);
  EXPECT_EQ(r.error, "DuvadAvaz error: InvalidRestoredState");
  EXPECT_EQ(r.session, nullptr);
}

TEST_F(SessionRestoreTest, AnImageLargerThanTheNewBudgetIsRefused) {
  enqueue(Reply().text(std::string(8000, 'a')));
  const RunAnswer first = startText(1, "a long answer");
  ASSERT_EQ(first.status, 0u) << first.error;
  const Bytes image = exportImage(session);
  destroy(session);
  CheckpointBudgetV1 budget{};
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

TEST_F(SessionRestoreTest, ArgumentsAndRecordsAreCheckedInOrderWithTheirTexts) {
  const Bytes image = exportImage(session);
  Feed feed{&image};
  const CheckpointLimitsV1 limits = imageLimits();
  CheckpointSourceV1 source{};
  source.struct_size = 56;
  source.user_data = &feed;
  source.read = &Feed::read;
  RestoreConfigV1 good{};
  good.struct_size = 64;
  good.host = &host;
  good.source = &source;
  good.limits = &limits;
  struct Case {
    std::string_view name;
    RestoreConfigV1 config;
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
  badSize.struct_size = 56;
  RestoreConfigV1 reserved = good;
  reserved.reserved1[3] = 1;
  CheckpointSourceV1 noRead = source;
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
    Session* out = session;
    AbiBuffer report{};
    AbiBuffer error{};
    const AbiStatus status =
        abi->settings->restoreSession(runtime, c.config_given ? &c.config : nullptr, c.callbacks_given ? &callbacks : nullptr,
                                      c.out_session_given ? &out : nullptr, c.report_given ? &report : nullptr, &error);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(takeText(error), c.error);
    if (c.out_session_given) {
      EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(report.length, 0u);
  }
  EXPECT_EQ(feed.reads, 0u);  // no check read the source
  // The Host config is checked as createSession checks it, its model excepted.
  host.api_key = AbiText{};
  Restored r = restore(image);
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.error, "api_key and workspace_root are required");
}

}  // namespace
}  // namespace engine::core
