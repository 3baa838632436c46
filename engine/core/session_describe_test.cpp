/*
 * Checks describeSession through the ABI table on real Sessions, with a scripted provider behind
 * the Runs. The describe helper makes the call and takes both buffers, so each test compares a
 * status, the JSON text and the error text. A test reaches the state it needs either by running
 * turns or by writing Session, core or Runtime fields directly. Where a forced state would stop
 * the fixture from closing the Session, the test puts it back before it ends.
 */
#include "engine/core/session_describe.h"

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/run_fixture_test.h"
#include "engine/core/run_prompt.h"
#include "engine/core/runtime.h"
#include "engine/support/digest.h"
#include "tests/support/scoped_env.h"

namespace engine::core {
namespace {

using testing::HasSubstr;
using testing_run::Reply;
using testing_run::RunAnswer;
using testing_run::RunFixture;

struct Description {
  AbiStatus status = 0;
  std::string json;
  std::string error;
};

// The text is built from pointer and size, so no terminating zero is needed. 32 bytes give 64
// characters.
std::string hex(const std::array<std::uint8_t, 32>& digest) {
  std::array<char, support::kHexDigestLength> out{};
  support::hexDigest(digest, out);
  return std::string(out.data(), out.size());
}

class DescribeSessionTest : public RunFixture {
 public:
  // Both buffers are taken whatever the status is, so a test can also assert that a refused call
  // left no JSON behind.
  Description describe(Session* target) {
    Description d;
    AbiBuffer json{};
    AbiBuffer error{};
    d.status = abi->settings->describeSession(target, &json, &error);
    d.json = takeText(json);
    d.error = takeText(error);
    return d;
  }
  Description describe() { return describe(session); }
};

// Compares the whole document, so a key that is added, dropped, renamed or moved fails here. Only
// the identity and the estimate come from the live Session; available_bytes must be hard_bytes
// less that estimate.
TEST_F(DescribeSessionTest, ANewSessionIsFreshIdleWithoutSelectionOrManifest) {
  openSession();
  Description d = describe();
  ASSERT_EQ(d.status, 0u) << d.error;
  const SessionCheckpoint& c = session->checkpoint;
  const std::string expected =
      R"({"schema":"duvadavaz.session-description/v1","session_id":")" + session->core->identity +
      R"(","origin":"fresh","lifecycle":"idle","registered":true,"last_run_id":0,"last_compact_id":0,)"
      R"("checkpoint_generation":0,"policy_generation":1,"permission_mode":"full_access","catalog_generation":0,)"
      R"("model":"zoziri-sonnet-4-5","conversation":{"message_count":0,"compact_boundary":0},)"
      R"("skill":{"catalog_revision":null},"mcp":{"selection_fingerprint":")" + std::string(64, '0') +
      R"(","tools":[]},"budget":{"hard_bytes":67108864,"soft_bytes":50331648,"durable_usage_bytes":)" +
      std::to_string(c.estimate) + R"(,"available_bytes":)" + std::to_string(67108864 - c.estimate) +
      R"(,"compaction_recommended":false,"last_outcome":"none","required_bytes":0},)"
      R"("restore":{"health":"complete","invalidated_skill_authority":0,"invalidated_permission_rules":0,)"
      R"("invalidated_mcp_bindings":0,"issues":[]},"prompt":{"profile":[],"manifest":null},"last_provider_error":null})";
  EXPECT_EQ(d.json, expected);
  EXPECT_EQ(d.error, "");
  // The description holds both the call state and the core state while it copies. Both must be
  // back at 0, or the next call on this Session would be refused.
  EXPECT_EQ(session->admission.callState, 0u);
  EXPECT_EQ(session->core->state, 0u);
}

TEST_F(DescribeSessionTest, TheLastProviderErrorNamesWhyTheLastRunStoppedWithApiErrorAndGoesAfterAGoodRun) {
  // One attempt is allowed, so the single queued 401 settles the Run.
  testing_support::ScopedEnv retries("ZOZIRI_CODE_MAX_RETRIES", "1");
  openSession();
  testing_support::ScriptedResponse refused;
  refused.status = 401;
  refused.headers = {{"content-type", "application/json"}};
  refused.body = R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";
  provider.enqueue("/v1/messages", refused);
  RunAnswer failed = startText(1, "hello");
  // A provider failure is not an entry failure: the call answers 0, and the failure shows in
  // stop_reason and in the error text.
  ASSERT_EQ(failed.status, 0u) << failed.error;
  ASSERT_EQ(failed.result.stop_reason, static_cast<std::uint32_t>(RUN_STOP_API_ERROR));
  // The host is told why with the result, in the provider's own words.
  EXPECT_EQ(failed.error, "The provider answered 401: invalid x-api-key");
  Description d = describe();
  ASSERT_EQ(d.status, 0u) << d.error;
  EXPECT_THAT(d.json, HasSubstr(R"(,"last_provider_error":"The provider answered 401: invalid x-api-key")"));

  // A good Run must clear the stored error. EndsWith also pins the key as the last of the
  // document.
  enqueue(Reply().text("fine"));
  ASSERT_EQ(startText(2, "again").status, 0u);
  d = describe();
  EXPECT_THAT(d.json, testing::EndsWith(R"(,"last_provider_error":null})"));
}

// Each way a provider fails a Run reaches the host as words: the status with the provider's
// message (or the status's phrase), the attempt count when the request was retried, a stream
// cut in the middle of the answer.
TEST_F(DescribeSessionTest, AFailedRunSaysWhyTheProviderFailedIt) {
  // Two attempts are allowed, which is why the 500 case queues two responses and expects "attempt
  // 2 of 2".
  testing_support::ScopedEnv retries("ZOZIRI_CODE_MAX_RETRIES", "2");
  openSession();
  const std::string serverError = R"({"type":"error","error":{"type":"api_error","message":"Internal server error"}})";
  struct Case {
    const char* name;
    std::vector<testing_support::ScriptedResponse> responses;
    const char* words;
  };
  // The content type says JSON for every body, even the plain and the empty one, so the words
  // cannot depend on that header alone.
  auto status = [](int code, std::string body) {
    testing_support::ScriptedResponse r;
    r.status = code;
    r.headers = {{"content-type", "application/json"}};
    r.body = std::move(body);
    return r;
  };
  // Apart from the fault this is an ordinary answer. The connection closes inside its body, so
  // there is no error body to take the words from.
  testing_support::ScriptedResponse cut = Reply().text("Here is the start of an answer").response();
  testing_support::setBodyFault(cut, testing_support::ScriptedResponse::Fault::CloseInBody, 3);
  // The three escaped bytes are an em dash in UTF-8. The space after them matters: a hex escape
  // takes in every hex digit that follows, so an "a" directly behind it would become part of the
  // last escape.
  const Case cases[] = {
      {"a 500 twice", {status(500, serverError), status(500, serverError)},
       "The provider answered 500: Internal server error \xE2\x80\x94 attempt 2 of 2"},
      {"a 400 with a plain body", {status(400, "the body is not JSON\n")}, "The provider answered 400: the body is not JSON"},
      {"a 404 without a body", {status(404, "")}, "The provider answered 404: Not found"},
      {"a stream cut in the middle", {cut}, "The connection closed in the middle of the answer"},
  };
  // All cases share one Session under the rising ids 1 to 4, so each failed Run must also leave
  // the Session able to start the next.
  std::uint64_t runId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& r : c.responses) provider.enqueue("/v1/messages", r);
    RunAnswer failed = startText(++runId, "hello");
    ASSERT_EQ(failed.status, 0u) << failed.error;
    EXPECT_EQ(failed.result.stop_reason, static_cast<std::uint32_t>(RUN_STOP_API_ERROR));
    // Only the start is compared, which leaves room for further detail after the words.
    EXPECT_THAT(failed.error, testing::StartsWith(c.words));
  }
}

TEST_F(DescribeSessionTest, AfterARunTheManifestHoldsThePromptDigestAndItsSections) {
  openSession();
  enqueue(Reply().text("done"));
  // The first Run uses id 7, so last_run_id must repeat the host's id and cannot be a count of
  // Runs. The two messages are the host's text and the answer.
  RunAnswer run = startText(7, "hello");
  ASSERT_EQ(run.status, 0u) << run.error;
  Description d = describe();
  ASSERT_EQ(d.status, 0u) << d.error;
  EXPECT_THAT(d.json, HasSubstr(R"("last_run_id":7,)"));
  EXPECT_THAT(d.json, HasSubstr(R"("conversation":{"message_count":2,"compact_boundary":0})"));
  // The copied shared_ptr keeps this prompt alive for the comparisons, whatever the core publishes
  // later.
  const std::shared_ptr<const RunPrompt> prompt = session->core->lastPrompt;
  ASSERT_NE(prompt, nullptr);
  // The digest is the prompt text's own.
  EXPECT_EQ(hex(prompt->digest), support::sha256Hex(prompt->text));
  // Rebuilds the expected sections from the published manifest, in its own order, so the test need
  // not change when a prompt section is added.
  std::string sections;
  for (const PromptManifestEntry& s : prompt->manifest) {
    if (!sections.empty()) sections += ",";
    sections += R"({"id":")" + std::string(s.id) + R"(","order":)" + std::to_string(s.order) + R"(,"origin":")" +
                (s.origin == PromptSectionOrigin::host ? "host" : "kernel") + R"(","class":")";
    // The enum's numeric value is the index, so these names must stay in the enum's order. A fifth
    // class needs a fifth name here, as an index past 3 is undefined behaviour.
    sections += std::array<const char*, 4>{"locked", "replaceable", "removable", "generated"}
        [static_cast<int>(s.sectionClass)];
    sections += R"(","sha256":")" + hex(s.digest) + R"("})";
  }
  ASSERT_FALSE(prompt->manifest.empty());
  // The closing brackets end the sections, the manifest and the prompt object. The null behind
  // them shows that a good Run leaves no provider error.
  EXPECT_THAT(d.json, HasSubstr(R"("manifest":{"sha256":")" + support::sha256Hex(prompt->text) +
                                R"(","sections":[)" + sections + R"(]}},"last_provider_error":null})"));
  EXPECT_THAT(d.json, HasSubstr(R"("id":"quarniks:env","order":9000,"origin":"kernel","class":"generated")"));
}

TEST_F(DescribeSessionTest, APoisonedIdleSessionIsDescribedAndAFailedCoreIsRefused) {
  openSession();
  markSessionPoisoned(session->admission);
  Description d = describe();
  ASSERT_EQ(d.status, 0u) << d.error;
  EXPECT_THAT(d.json, HasSubstr(R"("lifecycle":"poisoned")"));
  {
    // The core's state is written under the core's own lock, as other threads may read it.
    std::lock_guard guard(session->core->lock);
    session->core->state = static_cast<std::uint8_t>(CoreState::Failed);
  }
  Description failed = describe();
  EXPECT_EQ(failed.status, 6u);
  EXPECT_EQ(failed.error, "invalid state: InvalidSessionState");
  EXPECT_EQ(failed.json, "");
  // The refusal comes after admission, so the call state must be given back on this path too.
  EXPECT_EQ(session->admission.callState, 0u);
  {
    std::lock_guard guard(session->core->lock);
    session->core->state = 0;  // so the fixture can tear the Session down
  }
}

TEST_F(DescribeSessionTest, DuringARunTheDescriptionIsBusy) {
  openSession();
  Reply slow = Reply().text("first part").text("second part");
  testing_support::ScriptedResponse response = slow.response();
  // Sends the answer in frames 100 ms apart, so the Run is still open when the other thread sees
  // the first text.
  response.pieces = testing_support::sseFrames(slow.sse(), std::chrono::milliseconds(100));
  provider.enqueue("/v1/messages", response);
  Description during;
  // Polls every 5 ms for the first text_chunk, for at least 10 seconds (2000 rounds). After that
  // it describes anyway, so a Run without text fails an expectation and does not hang the test.
  std::thread caller([&] {
    for (int i = 0; i < 2000 && log.ofKind("text_chunk").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    during = describe();
  });
  RunAnswer run = startText(1, "stream slowly");
  // The join must come before the assertions. It makes the write to during visible here, and a
  // failed ASSERT would otherwise return with a joinable thread, whose destructor ends the
  // process.
  caller.join();
  ASSERT_EQ(run.status, 0u) << run.error;
  EXPECT_EQ(during.status, 3u);
  EXPECT_EQ(during.error, "busy: SessionBusy");
  EXPECT_EQ(during.json, "");
}

TEST_F(DescribeSessionTest, IssuesCarryAllEightKeysWithAbsentOnesAsNull) {
  openSession();
  // Only two of the identities and the name are set. The fields left alone must come out as null,
  // not as rows of zeros or an empty string.
  SessionAuthorityIssue issue;
  issue.subsystem = 1;
  issue.reason = 3;
  issue.permissionRuleId.fill(0xab);
  issue.issueId.fill(0x01);
  issue.canonicalName = "Write";
  session->authorityIssues.push_back(issue);
  Description d = describe();
  ASSERT_EQ(d.status, 0u) << d.error;
  const std::string object = R"({"issue_id":")" + hex(issue.issueId) +
                             R"(","subsystem":"permission","reason":"policy_changed","skill_id":null,)"
                             R"("permission_rule_id":")" + hex(issue.permissionRuleId) +
                             R"(","server_binding_identity":null,"authority_binding":null,"canonical_name":"Write"})";
  EXPECT_THAT(d.json, HasSubstr(R"("issues":[)" + object + "]"));
  // The same issue through the shared function: it appends the bare array with its brackets, and
  // the "issues" key is the caller's to write.
  std::string alone;
  appendSessionIssuesJson(alone, session->authorityIssues);
  EXPECT_EQ(alone, "[" + object + "]");
}

TEST_F(DescribeSessionTest, AnEstimateAtTheThresholdRecommendsCompaction) {
  openSession();
  {
    std::lock_guard guard(session->admission.lock);
    // An estimate equal to the threshold already counts, so the comparison must be "at least" and
    // not "more than".
    session->checkpoint.estimate = session->checkpoint.budget.budgetThreshold;
  }
  Description d = describe();
  ASSERT_EQ(d.status, 0u) << d.error;
  EXPECT_THAT(d.json, HasSubstr(R"(,"compaction_recommended":true,)"));
}

// Marks the Runtime as closing while the Session itself stays healthy, so the answer must be 7 and
// not the 6 of a failed core.
TEST_F(DescribeSessionTest, AClosingRuntimeIsAnEngineFailureNotAnInvalidState) {
  openSession();
  RuntimeAdmission& admission = session->runtime->catalogs.admission;
  {
    std::lock_guard guard(admission.lock);
    admission.stateBits = 1;
  }
  Description closing = describe();
  {
    std::lock_guard guard(admission.lock);
    admission.stateBits = 0;  // so the fixture can tear the Session and its Runtime down
  }
  EXPECT_EQ(closing.status, 7u);
  EXPECT_EQ(closing.error, "DuvadAvaz error: RuntimeUnavailable");
  EXPECT_EQ(closing.json, "");
  // A call refused by the Runtime may leave neither the Session's call state taken nor the
  // Runtime's count of active calls raised; either would get in the way of a later close.
  EXPECT_EQ(session->admission.callState, 0u);
  EXPECT_EQ(admission.activeCalls, 0u);
}

TEST_F(DescribeSessionTest, TheRequiredArgumentsComeFirst) {
  openSession();
  Description none = describe(nullptr);
  EXPECT_EQ(none.status, 1u);
  EXPECT_EQ(none.error, "session is required");
  AbiBuffer error{};
  // Called directly, because the helper always passes a JSON buffer.
  EXPECT_EQ(abi->settings->describeSession(session, nullptr, &error), 1u);
  EXPECT_EQ(takeText(error), "out_description_json is required");
}

}  // namespace
}  // namespace engine::core
