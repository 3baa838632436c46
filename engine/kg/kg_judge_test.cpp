/*
 * Drives the judge through a real client against a loopback HTTP server that replies with scripted
 * answers. Each case queues a response, calls the rig's judge, then compares the verdict with the
 * record the sink received and, in places, with the request body the server saw. The response must
 * be queued before judge is called, because that call blocks until the exchange ends. The journal
 * and the log line are checked through a child process, so that logger settings do not leak
 * between tests.
 */
#include "engine/kg/kg_judge.h"

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/context/side_judge.h"
#include "engine/journal/journal_file.h"
#include "engine/journal/observation_codec.h"
#include "engine/journal/run_callbacks.h"
#include "engine/support/digest.h"
#include "engine/support/log_capture_test.h"
#include "tests/support/http_server.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using ::testing::HasSubstr;
using journal::SystemOneDecisionRecord;
using journal::SystemOneOutcome;
using testing_support::HttpServer;
using testing_support::ScriptedResponse;

constexpr std::string_view kNewMemory = "Use pnpm for installs";

// One answer document: P(true) for each asked question id, in order.
std::string answerBody(const std::vector<std::pair<std::string, double>>& answers,
                       std::string_view tariff = "none") {
  // Doubled braces are literal braces to fmt. The pair same0 and 0.25 becomes
  // "same0":{"probabilities":{"true":0.25,"false":0.75}}, and a comma precedes each later member.
  std::string members;
  for (const auto& [id, p] : answers) {
    if (!members.empty()) members += ",";
    members += fmt::format(R"("{}":{{"probabilities":{{"true":{},"false":{}}}}})", id, p, 1.0 - p);
  }
  return fmt::format(R"({{"answers":{{{}}},"model":"judge-1","usage":{{"tariff":"{}"}}}})", members,
                     tariff);
}

// Only the id and snippet vary between cases; the judge reads no other field of a hit.
SearchHit hit(std::uint64_t id, std::string snippet) {
  SearchHit h;
  h.nodeId = id;
  h.kind = "decision";
  h.snippet = std::move(snippet);
  return h;
}

// The landed System-One client against a loopback server, and the records its sink received.
struct JudgeRig {
  // Wires handle and context to this object's own members. The sink captures `this`, so the rig
  // has to stay where it was built. Passing 0 as the mode flags selects shadow mode.
  explicit JudgeRig(std::uint8_t modeFlags = kSystemOneAdvisory) {
    auto made = context::SystemOneClient::create(
        executor, {.endpoint = server.url("/v1/judge"), .answerDeadlineMs = 60'000});
    EXPECT_TRUE(made.has_value());
    client = std::move(*made);
    handle.client = client.get();
    // This prefix is what the judge masks: a snippet naming /home/ana/app reaches the server as
    // ~/app.
    handle.maskingText = "/home/ana";
    handle.modeFlags = modeFlags;
    handle.decisionFlags = kSystemOneMemoryRelation;
    context.abortFlag = &abort;
    context.decisionRecordSink = [this](const journal::ToolObservationRecord& r) {
      // The lock guards `records` in case the sink is called from another thread. std::get throws
      // if the record holds another kind, so a wrong kind cannot pass unnoticed.
      std::lock_guard guard(lock);
      records.push_back(std::get<SystemOneDecisionRecord>(r.record));
    };
  }

  // Takes the hits by value, so the span handed to the judge stays valid for the whole blocking
  // call.
  std::expected<MemoryRelationVerdict, Error> judge(std::vector<SearchHit> hits,
                                                    std::uint64_t similarId = 0,
                                                    bool similar = false) {
    return judgeMemoryRelations(context, handle, kNewMemory, hits, similarId, similar);
  }

  // Declaration order matters: the client is built from the server's address and the executor, and
  // being declared after them it is destroyed before them.
  HttpServer server;
  context::IoExecutor executor;
  std::unique_ptr<context::SystemOneClient> client;
  SystemOneHandle handle;
  support::AbortFlag abort{0};
  ToolContext context;
  std::mutex lock;
  std::vector<SystemOneDecisionRecord> records;
};

// The expected body is built here from a hand-written state, so one equality covers the masking,
// the section layout and the question order. The recorded hash and byte count are checked against
// the same text.
TEST(MemoryRelationJudgeTest, OneHitAsksTwoQuestionsAboutOneExistingSection) {
  JudgeRig rig;
  rig.server.enqueue({.status = 200, .body = answerBody({{"same0", 0.1}, {"contradicts0", 0.2}})});
  ASSERT_THAT(rig.judge({hit(7, "Use npm in /home/ana/app")}), IsOk());

  const auto requests = rig.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string state = "new_memory: Use pnpm for installs\n\nexisting[0]: Use npm in ~/app";
  std::string document;
  context::writeSystemOneQuestionSet(document, state, memoryRelationQuestions().first(2));
  EXPECT_EQ(requests[0].body, document);
  EXPECT_THAT(requests[0].body, HasSubstr(R"("same0":{"type":"boolean","description":"Do new_memory )"
                                          R"(and existing[0] state the same fact, so that storing both )"
                                          R"(would be redundant?")"));
  // With one hit the prefix ends after contradicts0, so a second pair in the body would mean that
  // the count was wrong.
  EXPECT_THAT(requests[0].body, ::testing::Not(HasSubstr("same1")));

  ASSERT_EQ(rig.records.size(), 1u);
  const SystemOneDecisionRecord& r = rig.records[0];
  EXPECT_EQ(r.decision, journal::SystemOneDecisionKind::MemoryRelation);
  EXPECT_EQ(r.questionSet, "quarniks.jev.memory-relation.v1");
  EXPECT_EQ(r.questionCount, 2u);
  EXPECT_EQ(r.stateBytes, state.size());
  EXPECT_EQ(r.requestSha256, support::sha256Hex(document));
  EXPECT_EQ(r.model, "judge-1");
  EXPECT_EQ(r.judged, 2u);
}

// Walks the rounding and the threshold from both sides, then the rules for what counts as a
// change.
TEST(MemoryRelationJudgeTest, PercentsRoundHalfAwayFromZeroAndCountFromEighty) {
  struct Case {
    const char* name;
    double same, contradicts;
    // The similar id passed below is 9 in all the cases, the same as the hit's; this flag alone
    // decides whether it means anything.
    bool similarIsHit;
    std::vector<MemoryRelation> sameFact, contradict;
    std::uint32_t changed;
  };
  const Case cases[] = {
      {"0.795 is 80 and counts", 0.795, 0.0, false, {{9, 80}}, {}, 1},
      {"0.805 is 81", 0.805, 0.0, false, {{9, 81}}, {}, 1},
      {"0.794 is 79 and does not", 0.794, 0.0, false, {}, {}, 0},
      {"same and contradicting counts once", 0.90, 0.85, false, {{9, 90}}, {{9, 85}}, 1},
      {"the near-duplicate is listed, not counted", 0.95, 0.0, true, {{9, 95}}, {}, 0},
      {"a contradiction counts even for the near-duplicate", 0.0, 0.99, true, {}, {{9, 99}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case keeps the response queue and the records apart, so exactly one
    // record is expected.
    JudgeRig rig;
    rig.server.enqueue(
        {.status = 200, .body = answerBody({{"same0", c.same}, {"contradicts0", c.contradicts}})});
    auto verdict = rig.judge({hit(9, "Use pnpm for installs!")}, 9, c.similarIsHit);
    ASSERT_THAT(verdict, IsOk());
    EXPECT_EQ(std::vector(verdict->sameFactList().begin(), verdict->sameFactList().end()), c.sameFact);
    EXPECT_EQ(std::vector(verdict->contradictsList().begin(), verdict->contradictsList().end()),
              c.contradict);
    EXPECT_EQ(verdict->changed, c.changed);
    EXPECT_TRUE(verdict->advisory);
    ASSERT_EQ(rig.records.size(), 1u);
    // Relations are summed here, not hits: the row with 90 and 85 expects positive 2 while changed
    // is 1.
    EXPECT_EQ(rig.records[0].positive, c.sameFact.size() + c.contradict.size());
    EXPECT_EQ(rig.records[0].changed, c.changed);
    // The rig runs in advisory mode, so one change is enough to mark the decision as actuated.
    EXPECT_EQ(rig.records[0].actuated, c.changed >= 1);
  }
}

// The fourth hit must be dropped before the request is written. Answers map back by index: same1
// at 0.9 becomes node 2 with 90 percent, and contradicts2 at 0.8 becomes node 3 with 80, exactly
// on the limit.
TEST(MemoryRelationJudgeTest, AtMostThreeMemoriesAreJudged) {
  JudgeRig rig;
  rig.server.enqueue({.status = 200,
                      .body = answerBody({{"same0", 0}, {"contradicts0", 0}, {"same1", 0.9},
                                          {"contradicts1", 0}, {"same2", 0}, {"contradicts2", 0.8}})});
  auto verdict = rig.judge({hit(1, "a"), hit(2, "b"), hit(3, "c"), hit(4, "d")});
  ASSERT_THAT(verdict, IsOk());
  const auto requests = rig.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The state travels as a JSON string, so its newlines appear escaped. The quote straight after c
  // shows that the state ends with the third hit.
  EXPECT_THAT(requests[0].body, HasSubstr("\\n\\nexisting[2]: c\""));
  EXPECT_THAT(requests[0].body, ::testing::Not(HasSubstr("existing[3]")));
  EXPECT_EQ(std::vector(verdict->sameFactList().begin(), verdict->sameFactList().end()),
            (std::vector<MemoryRelation>{{2, 90}}));
  EXPECT_EQ(std::vector(verdict->contradictsList().begin(), verdict->contradictsList().end()),
            (std::vector<MemoryRelation>{{3, 80}}));
  // Nodes 2 and 3 each count once, one as the same fact and one as a contradiction.
  EXPECT_EQ(verdict->changed, 2u);
  EXPECT_EQ(rig.records.at(0).questionCount, 6u);
}

// A failing service is not an error to the caller: the call succeeds, the lists are empty and the
// record names the outcome.
TEST(MemoryRelationJudgeTest, ServiceFailuresAreOutcomesWithEmptyVerdicts) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    SystemOneOutcome outcome;
  };
  // The priced row carries probabilities of 0.99 on purpose; they would count if the answer were
  // used, so the empty verdict shows that it was discarded.
  const Case cases[] = {
      {"priced service",
       {.status = 200, .body = answerBody({{"same0", 0.99}, {"contradicts0", 0.99}}, "per_token")},
       SystemOneOutcome::PricedService},
      {"server error", {.status = 503, .body = "{}"}, SystemOneOutcome::Unavailable},
      {"not an answer", {.status = 200, .body = "[]"}, SystemOneOutcome::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JudgeRig rig;
    rig.server.enqueue(c.response);
    auto verdict = rig.judge({hit(5, "x")});
    ASSERT_THAT(verdict, IsOk());
    EXPECT_EQ(verdict->sameFactCount + verdict->contradictsCount, 0u);
    EXPECT_EQ(verdict->changed, 0u);
    ASSERT_EQ(rig.records.size(), 1u);
    EXPECT_EQ(rig.records[0].outcome, c.outcome);
    // Model and judged keep their empty values because they are filled in only from a usable
    // result.
    EXPECT_EQ(rig.records[0].model, "");
    EXPECT_EQ(rig.records[0].judged, 0u);
    EXPECT_FALSE(rig.records[0].actuated);
  }
}

TEST(MemoryRelationJudgeTest, AnAbortedRunEndsTheJudgeWithoutARecord) {
  JudgeRig rig;
  // The flag is raised before the call and no response is queued, so the result depends on the
  // abort alone.
  rig.abort.store(1);
  EXPECT_THAT(rig.judge({hit(5, "x")}), ErrorIs(Error::Aborted));
  EXPECT_TRUE(rig.records.empty());
}

// Shadow mode computes the same verdict as advisory mode, so changed is still 1; only the advisory
// flag and actuated differ.
TEST(MemoryRelationJudgeTest, ShadowModeRecordsButDoesNotActuate) {
  JudgeRig rig(0);
  rig.server.enqueue({.status = 200, .body = answerBody({{"same0", 0.9}, {"contradicts0", 0.9}})});
  auto verdict = rig.judge({hit(5, "x")});
  ASSERT_THAT(verdict, IsOk());
  EXPECT_FALSE(verdict->advisory);
  EXPECT_EQ(verdict->changed, 1u);
  ASSERT_EQ(rig.records.size(), 1u);
  EXPECT_EQ(rig.records[0].mode, journal::SystemOneMode::Shadow);
  EXPECT_FALSE(rig.records[0].actuated);
}

// The record reaches a real journal through the sink a run installs, and the log line is
// written; run in a child so the logger's configuration is the test's.
TEST(MemoryRelationJudgeLogChild, DISABLED_Run) {
  // The scenario is expected to be set by the parent test below; run directly without one, this
  // test stops here.
  ASSERT_NE(support::testing_logs::loggerScenario(), nullptr);
  testing_support::TempDir dir;
  auto journal = journal::openToolObservationJournal(dir.path(), "0123456789abcdef01234567", nullptr);
  ASSERT_TRUE(journal.has_value()) << errorName(journal.error());
  JudgeRig rig;
  journal::ToolObservationJournal* open = journal->get();
  // Replaces the rig's own sink, so rig.records stays empty in this test. The raw pointer remains
  // valid because the journal is declared before the rig and outlives it.
  rig.context.decisionRecordSink = [open](const journal::ToolObservationRecord& record) {
    EXPECT_TRUE(journal::journalToolObservation(*open, journal::toolObservationBody(record)));
  };
  rig.server.enqueue({.status = 200, .body = answerBody({{"same0", 0.795}, {"contradicts0", 0.1}})});
  ASSERT_THAT(rig.judge({hit(7, "Use npm")}), IsOk());
  // The file is read while the journal is still open, so the record must have reached it by the
  // time judge returns.
  std::ifstream in((*journal)->journalPath());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr(R"("system_one_decision":{)"));
  EXPECT_THAT(text.str(), HasSubstr(R"("question_count":2,)"));
  EXPECT_THAT(text.str(), HasSubstr(R"("decision":"memory_relation")"));
}

// Starts the disabled test by name in a child and reads its error stream. There 0.795 becomes 80
// and counts as the same fact, 0.1 does not count as a contradiction, and no near-duplicate is
// given, hence changed=1.
TEST(MemoryRelationJudgeTest, TheDecisionReachesTheJournalAndTheLineIsLogged) {
  const auto run = support::testing_logs::runLoggerScenario("MemoryRelationJudgeLogChild.DISABLED_Run",
                                                            "judge", {"QUARNIKS_LOG=kg:info"});
  EXPECT_THAT(run.err, HasSubstr(support::testing_logs::linePrefix(support::LogLevel::Info, "kg") +
                                 "kg_remember relation judge mode=advisory outcome=answered same=1 "
                                 "contradicts=0 changed=1\n"));
}

}  // namespace
}  // namespace engine::tools
