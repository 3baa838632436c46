/*
 * Checks experience packets end to end, running the real reader code against a fake command-line
 * graph store and then reading both the returned JSON and the log of commands that were run. The
 * fixture builds a project scope and prior tasks through the same transport the code under test
 * uses, so setup commands share that log. Packet tests claim a task, parse the enriched result and
 * compare history and counters with the graph just built. Qualification, insertion and writing are
 * tested as plain functions without a store, and a last test goes through the tool executor with
 * its process-wide enricher hook.
 */
#include "engine/kg/kg_experience.h"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_fake_cli_test.h"
#include "engine/tools/core/executor.h"
#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "platform/json/write.h"
#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

namespace json = platform::json;
using ::testing::HasSubstr;

// Doubled braces are fmt escapes, so task 12 gives
// {"taskId":"kg-12","claimed":true,"task_packet":{"id":12}}. There is no description in it, which
// forces the query text to come from a node read.
std::string claimOutput(std::uint64_t task) {
  return fmt::format(R"({{"taskId":"kg-{}","claimed":true,"task_packet":{{"id":{}}}}})", task, task);
}
std::string claimInput(std::uint64_t task) { return fmt::format(R"({{"taskId":"kg-{}","status":"in_progress"}})", task); }

// Returns a default Value when parsing fails: gtest's ASSERT macros need a void function, so the
// failure is recorded with EXPECT and the test goes on.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// A command-line store with a project scope and graph tasks under it.
class ExperiencePacketTest : public FakeVexlinCliTest {
 protected:
  // The base constructor has already run "init", so the store exists when the scope is made.
  // task() needs scope_ as the parent of its nodes.
  ExperiencePacketTest() {
    scope_ = ensureProjectScope();
  }
  void set(std::uint64_t node, std::string_view key, std::string_view value) {
    EXPECT_TRUE(run({"set-property", store(), std::to_string(node), std::string(key), std::string(value)}).has_value());
  }
  std::uint64_t edge(std::uint64_t from, std::string_view rel, std::uint64_t to) {
    auto got = run({"add-edge", store(), std::to_string(from), std::string(rel), std::to_string(to)});
    EXPECT_TRUE(got.has_value());
    // The id begins at offset 5 of the command's output; stoull stops at the first character after
    // the digits, so a trailing newline does no harm.
    return got ? std::stoull(got->standardOutput.substr(5)) : 0;
  }
  // A task node in the project scope.
  std::uint64_t task(std::string_view text, std::string_view status = "open") {
    // Creation order matters to the tests, as hits with equal scores come back in store order.
    const std::uint64_t id = addNode("task", text);
    EXPECT_TRUE(run({"govern-node", store(), std::to_string(id), "--parent", std::to_string(scope_),
                     "--schema-type", "task"})
                    .has_value());
    set(id, "status", status);
    return id;
  }
  // A completed prior task verified by one verification node and acting on one confirmed
  // concept.
  std::uint64_t priorTask(std::string_view text, bool verified = true) {
    const std::uint64_t id = task(text, "completed");
    // The verification node is an argument, so it is created before the edge that points to it.
    // Its text carries the task's id, which lets a test tell whose evidence it got.
    if (verified) edge(id, "verified_by", addNode("verification", fmt::format("tests pass for {}", id)));
    // Each prior task gets a concept node of its own, though the labels are equal. The edge id is
    // kept because the state is set on the edge, not on the concept.
    const std::uint64_t e = edge(id, "acts_on", addNode("concept", "auth/login.cpp"));
    EXPECT_TRUE(run({"set-edge-property", store(), std::to_string(e), "state", "confirmed"}).has_value());
    return id;
  }
  std::string store() { return *transport_.storePath; }

  std::uint64_t scope_ = 0;
};

// Covers the limit of two, the order of the history, the skipping of the claimed task itself and
// the agreement of the counters with the commands run.
TEST_F(ExperiencePacketTest, AClaimGainsAtMostTwoVerifiedPriorTasks) {
  // The query task is found first (equal scores keep the store's order).
  const std::uint64_t query = task("Fix login timeout");
  const std::uint64_t first = priorTask("Fix login timeout in auth service");
  const std::uint64_t second = priorTask("Fix login timeout on mobile");
  priorTask("Fix login timeout for admins");

  // The blanks around the output must be gone from the result, which the starts_with check below
  // relies on.
  auto out = attachExperiencePacket(&transport_, "TaskUpdate", claimInput(query), "  " + claimOutput(query) + "\n");
  ASSERT_THAT(out, IsOk());
  ASSERT_TRUE(out->has_value());
  const std::string& text = **out;
  EXPECT_TRUE(text.starts_with(fmt::format(R"({{"taskId":"kg-{}","claimed":true,"task_packet":{{"id":{}}},"experience_packet":{{)",
                                           query, query)));
  const json::Value result = parsed(text);
  const json::Value* packet = result.find("experience_packet");
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->find("schema_version")->asString(), "quarniks-experience-packet-v1");
  EXPECT_EQ(packet->find("status")->asString(), "available");
  EXPECT_EQ(packet->find("query_task_id")->asUint64(), query);
  const auto& history = *packet->find("history")->asArray();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].find("task_id")->asUint64(), first);
  EXPECT_EQ(history[1].find("task_id")->asUint64(), second);
  EXPECT_EQ(history[0].find("task_excerpt")->asString(), "Fix login timeout in auth service");
  EXPECT_EQ(history[0].find("verified_evidence")->asArray()->at(0).find("text")->asString(),
            fmt::format("tests pass for {}", first));
  // Nodes and edges draw ids from one sequence: with first = 10, the verification node is 11, its
  // edge 12 and the concept 13.
  EXPECT_EQ(json::write(*history[0].find("associations")),
            fmt::format(R"([{{"relation":"acts_on","target_node_id":{},"state":"confirmed","label":"auth/login.cpp"}}])",
                        first + 3));  // after the verification node and its edge
  EXPECT_THAT(text, HasSubstr(R"(,"score":3.0000,)"));
  const json::Value& metrics = *packet->find("metrics");
  // The claimed task matches its own text, so the hits are that task plus three prior ones; it is
  // then dropped under rejected_current.
  EXPECT_EQ(metrics.find("search_hits")->asUint64(), 4u);
  EXPECT_EQ(metrics.find("rejected_current")->asUint64(), 1u);
  EXPECT_EQ(metrics.find("accepted_tasks")->asUint64(), 2u);
  EXPECT_EQ(metrics.find("accepted_confirmed")->asUint64(), 2u);
  EXPECT_EQ(metrics.find("query_reused_from_tool_result")->asBool(), false);
  // The node read, the search, then per accepted task its packet, neighbourhood, one label and
  // one evidence read.
  EXPECT_EQ(metrics.find("subprocess_calls_lower_bound")->asUint64(), 10u);
  EXPECT_EQ(metrics.find("subprocess_calls_upper_bound")->asUint64(), 39u);
  // packet_bytes: ten digits, the length of the packet's own text.
  const std::size_t at = text.find(R"("experience_packet":)") + std::string_view(R"("experience_packet":)").size();
  // Takes the text from just after the key to just before the outer object's closing brace, hence
  // the final - 1.
  const std::string packetText = text.substr(at, text.size() - at - 1);
  // The value is a string because a JSON number may not have leading zeros.
  EXPECT_EQ(metrics.find("packet_bytes")->asString(), fmt::format("{:010}", packetText.size()));
  // The third acceptable task was counted as a candidate but never read.
  EXPECT_EQ(metrics.find("task_candidates")->asUint64(), 4u);
  // The this-> is needed: the local variable hides the member function of the same name within its
  // own initializer.
  const auto verbs = this->verbs();
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "task-packet"), 2);
}

// An empty history still has status "available"; "unavailable" is kept for packets that could not
// be looked up at all.
TEST_F(ExperiencePacketTest, RejectedPriorTasksAreCountedAndLeftOut) {
  task("Fix login timeout in auth service", "open");
  priorTask("Fix login timeout on mobile", false);
  const std::uint64_t query = task("Fix login timeout");
  auto out = attachExperiencePacket(&transport_, "TaskUpdate", claimInput(query), claimOutput(query));
  ASSERT_THAT(out, IsOk());
  ASSERT_TRUE(out->has_value());
  const json::Value result = parsed(**out);
  const json::Value& packet = *result.find("experience_packet");
  EXPECT_EQ(packet.find("status")->asString(), "available");
  EXPECT_EQ(packet.find("history")->size(), 0u);
  // The open task has no verification either, yet it counts once, as not completed; the unverified
  // counter holds just the completed task.
  EXPECT_EQ(packet.find("metrics")->find("rejected_not_completed")->asUint64(), 1u);
  EXPECT_EQ(packet.find("metrics")->find("rejected_unverified")->asUint64(), 1u);
}

// The stored text, "something unrelated", shares no word with the prior task, so the accepted
// match can only come from the description "login timeout".
TEST_F(ExperiencePacketTest, ATaskGetDescriptionIsTheQueryWithoutANodeRead) {
  priorTask("Fix login timeout in auth service");
  const std::uint64_t query = task("something unrelated");
  const std::string output = fmt::format(
      R"({{"id":"kg-{}","kg_status":"claimed","description":"login timeout","task_packet":{{}}}})", query);
  auto out = attachExperiencePacket(&transport_, "TaskGet", fmt::format(R"({{"taskId":"kg-{}"}})", query), output);
  ASSERT_THAT(out, IsOk());
  ASSERT_TRUE(out->has_value());
  const json::Value result = parsed(**out);
  const json::Value& metrics = *result.find("experience_packet")->find("metrics");
  EXPECT_EQ(metrics.find("query_reused_from_tool_result")->asBool(), true);
  EXPECT_EQ(metrics.find("accepted_tasks")->asUint64(), 1u);
  const auto verbs = this->verbs();
  // A read of the query node would make this 3.
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "get"), 2);  // the label and the evidence only
}

// Node 12 is never created; no command may run, so its absence cannot show.
TEST_F(ExperiencePacketTest, WithoutAReadyStoreThePacketIsUnavailable) {
  struct Case {
    const char* name;
    bool withTransport;
    const char* reason;
  };
  const Case cases[] = {{"not ready", true, "kg_client_not_ready"}, {"no transport", false, "kg_client_missing"}};
  // Changed only after the fixture has built the store, since setup needs a ready transport.
  transport_.storeReady = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log already holds the setup commands, so the check is that it does not grow.
    const std::size_t before = argvLines().size();
    auto out = attachExperiencePacket(c.withTransport ? &transport_ : nullptr, "TaskUpdate", claimInput(12),
                                      claimOutput(12));
    ASSERT_THAT(out, IsOk());
    ASSERT_TRUE(out->has_value());
    EXPECT_THAT(**out, HasSubstr(fmt::format(R"("query_task_id":12,"unavailable_reason":"{}","history":[],)", c.reason)));
    EXPECT_THAT(**out, HasSubstr(R"("search_hits":0,)"));
    EXPECT_THAT(**out, HasSubstr(R"("subprocess_calls_lower_bound":0,"subprocess_calls_upper_bound":0,)"));
    EXPECT_EQ(argvLines().size(), before);
  }
}

// A call that does not qualify, malformed output included, gives an empty optional and not an
// error, so the tool's result can stay as it was.
TEST(ExperiencePacketQualificationTest, OnlyAClaimedGraphTaskWithAPacketQualifies) {
  struct Case {
    const char* name;
    std::string_view tool, input, output;
    std::optional<std::uint64_t> task;
  };
  // Each rejected row differs from a qualifying call in one respect, such as a zero id, a missing
  // "kg-" prefix or a packet that is already there.
  const Case cases[] = {
      {"update claim", "TaskUpdate", R"({"taskId":"kg-12"})", R"({"claimed":true,"task_packet":{}})", 12},
      {"get claim", "TaskGet", R"({"taskId":"kg-7"})", R"({"kg_status":"claimed","task_packet":{}})", 7},
      {"get without packet", "TaskGet", R"({"taskId":"kg-7"})", R"({"kg_status":"claimed"})", std::nullopt},
      {"packet not an object", "TaskGet", R"({"taskId":"kg-7"})", R"({"kg_status":"claimed","task_packet":[]})",
       std::nullopt},
      {"not claimed", "TaskUpdate", R"({"taskId":"kg-12"})", R"({"claimed":false,"task_packet":{}})", std::nullopt},
      {"kg-0", "TaskUpdate", R"({"taskId":"kg-0"})", R"({"claimed":true,"task_packet":{}})", std::nullopt},
      {"kg- alone", "TaskUpdate", R"({"taskId":"kg-"})", R"({"claimed":true,"task_packet":{}})", std::nullopt},
      {"in-session id", "TaskUpdate", R"({"taskId":"12"})", R"({"claimed":true,"task_packet":{}})", std::nullopt},
      {"already enriched", "TaskUpdate", R"({"taskId":"kg-12"})",
       R"({"claimed":true,"task_packet":{},"experience_packet":{}})", std::nullopt},
      {"another tool", "TaskList", R"({"taskId":"kg-12"})", R"({"claimed":true,"task_packet":{}})", std::nullopt},
      {"not JSON", "TaskUpdate", R"({"taskId":"kg-12"})", R"(claimed)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(experiencePacketTaskId(c.tool, c.input, c.output), IsOkAndHolds(c.task));
  }
}

TEST(ExperiencePacketInsertTest, ThePacketBecomesTheLastMemberOfTheTrimmedObject) {
  EXPECT_THAT(insertExperiencePacket(" \n{\"a\":1}\r\n", "{}"), IsOkAndHolds(std::string(R"({"a":1,"experience_packet":{}})")));
  // An object without members gets no comma before the new key, and the blank inside it is kept.
  EXPECT_THAT(insertExperiencePacket("{ }", "{}"), IsOkAndHolds(std::string(R"({ "experience_packet":{}})")));
  EXPECT_THAT(insertExperiencePacket("[1]", "{}"), ErrorIs(Error::InvalidResultEnvelope));
  // A lone "{" opens an object but has no closing brace to insert before.
  EXPECT_THAT(insertExperiencePacket("{", "{}"), ErrorIs(Error::InvalidResultEnvelope));
}

TEST(ExperiencePacketWriteTest, PacketBytesCountsTheWholePacket) {
  ExperienceMetrics m;
  ExperienceCandidate c;
  c.taskId = 5;
  c.score = 3.14159;
  c.taskExcerpt = "t";
  const std::string packet = writeExperiencePacket(9, "available", std::nullopt, {&c, 1}, m);
  EXPECT_THAT(packet, HasSubstr(R"("score":3.1416,)"));
  // The count includes its own digits. The fixed width of ten makes that possible, since the
  // packet's length does not change with the number written. The two braces after it close the
  // metrics and the packet.
  EXPECT_TRUE(packet.ends_with(fmt::format(R"("packet_bytes":"{:010}"}}}})", packet.size())));
  EXPECT_TRUE(parsed(packet).isObject());
}

// The executor adds the packet to a successful TaskUpdate of the run's host.
class ClaimingHost : public ToolSource {
 public:
  // Ignores its arguments and reports task 12 as claimed, so the caller must claim kg-12 for input
  // and output to agree.
  std::expected<ToolOutcome, Error> invokeTool(ToolContext&, std::string_view, std::string_view) override {
    ToolOutcome outcome;
    outcome.outputText = claimOutput(12);
    return outcome;
  }
  ToolDescription describeTool(std::string_view name) override {
    return {.provenance = 2, .effect = 1, .found = name == "TaskUpdate"};
  }
  // Lists one tool at index 0; an empty optional marks the end.
  std::optional<std::string> toolNameAt(std::size_t index) override {
    return index == 0 ? std::optional<std::string>("TaskUpdate") : std::nullopt;
  }
};

// With the store not ready, the packet is "unavailable", which is enough to show that the executor
// called the enricher and kept its text.
TEST_F(ExperiencePacketTest, TheExecutorAttachesThePacketToTheResult) {
  installExperiencePacketEnricher();
  transport_.storeReady = false;
  ClaimingHost host;
  ToolContext context;
  context.toolSource = &host;
  context.kgTransport = &transport_;
  auto result = executeTool(context, "TaskUpdate", claimInput(12), "call-1", "req-00000001");
  // Clears the hook before the first ASSERT, which would return from the test on failure and leave
  // the enricher installed for later tests.
  installToolResultEnricher({});
  ASSERT_THAT(result, IsOk());
  // The result is a variant; a null pointer here means the call ended in some state other than
  // completed.
  const auto* completed = std::get_if<CompletedCall>(&*result);
  ASSERT_NE(completed, nullptr);
  EXPECT_FALSE(completed->isError);
  EXPECT_THAT(completed->outputText, HasSubstr(R"(,"experience_packet":{"schema_version":"quarniks-experience-packet-v1",)"
                                            R"("status":"unavailable",)"));
  EXPECT_THAT(completed->outputText, HasSubstr(R"("unavailable_reason":"kg_client_not_ready")"));
}

}  // namespace
}  // namespace engine::tools
