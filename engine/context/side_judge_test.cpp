#include "engine/context/side_judge.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/digest.h"
#include "engine/support/log_capture_test.h"
#include "tests/support/http_server.h"
#include "tests/support/matchers.h"

namespace engine::context {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using journal::SystemOneDecisionRecord;
using journal::SystemOneMode;
using journal::SystemOneOutcome;
using testing_support::HttpServer;
using testing_support::ScriptedResponse;
namespace testing_logs = support::testing_logs;

constexpr std::string_view kRequestText = "list every TODO";
constexpr std::string_view kDocument =
    R"({"state":"User request: list every TODO","questions":{"needs_enumeration":{"type":"boolean",)"
    R"("description":"Does answering this user request require collecting multiple matching items and )"
    R"(counting or listing them?","criteria":{"true":"The answer is a count (how many) or a complete list )"
    R"(of several matching items, occurrences or events.","false":"The answer is a single fact, a yes/no, )"
    R"(a date or name, or the request asks to perform an action or code change."}}}})";

std::string answerBody(std::string_view probabilities, std::string_view model = "judge-1",
                       std::string_view usage = R"({"tariff":"none"})") {
  std::string body = fmt::format(R"({{"answers":{{"needs_enumeration":{{"probabilities":{}}}}},"model":"{}")",
                                 probabilities, model);
  if (!usage.empty()) body += fmt::format(R"(,"usage":{})", usage);
  return body + "}";
}

std::string pTrue(double p) { return fmt::format(R"({{"true":{},"false":{}}})", p, 1.0 - p); }

ScriptedResponse ok(std::string body) { return ScriptedResponse{.status = 200, .body = std::move(body)}; }

// A judge against a loopback server, with the breaker on a clock the test sets.
struct Judge {
  explicit Judge(SystemOneClientOptions options = {}, IoExecutorOptions executorOptions = {})
      : executor(std::move(executorOptions)) {
    options.endpoint = server.url("/v1/judge");
    if (options.answerDeadlineMs == 0) options.answerDeadlineMs = 60'000;
    options.breakerClock = [this] { return breakerNow.load(); };
    auto made = SystemOneClient::create(executor, std::move(options));
    EXPECT_TRUE(made.has_value());
    client = std::move(*made);
    judge = SystemOneJudge{.client = client.get(),
                           .home = "/home/ana",
                           .mode = SystemOneMode::Advisory,
                           .enabledDecisions = kJudgeEnumerationIntent};
  }

  std::expected<bool, Error> ask(std::string_view text = kRequestText, const support::AbortFlag* abort = nullptr) {
    return askEnumerationIntent(judge, abort, sink, text);
  }

  std::vector<SystemOneDecisionRecord> decisions() {
    std::lock_guard guard(lock);
    return records;
  }

  HttpServer server;
  IoExecutor executor;
  std::atomic<std::int64_t> breakerNow{1'000'000};
  std::unique_ptr<SystemOneClient> client;
  SystemOneJudge judge;
  std::mutex lock;
  std::vector<SystemOneDecisionRecord> records;
  GateRecordSink sink = [this](const journal::ToolObservationRecord& r) {
    ASSERT_EQ(r.kind(), journal::ToolObservationKind::SystemOneDecision);
    // Every record handed over is one the journal writes and reads back unchanged.
    auto readBack = journal::decodeToolObservationText(journal::toolObservationBody(r));
    EXPECT_TRUE(readBack.has_value());
    if (readBack) {
      EXPECT_EQ(std::get<SystemOneDecisionRecord>(readBack->record), std::get<SystemOneDecisionRecord>(r.record));
    }
    std::lock_guard guard(lock);
    records.push_back(std::get<SystemOneDecisionRecord>(r.record));
  };
};

TEST(SystemOneJudgeTest, ThePostedBodyIsTheDocumentAndItsDigestIsRecorded) {
  Judge j;
  j.server.enqueue(ok(answerBody(pTrue(0.795))));
  support::AbortFlag abort{0};
  EXPECT_THAT(j.ask(kRequestText, &abort), IsOkAndHolds(true));
  EXPECT_EQ(j.executor.liveTasks(), 0u);  // the deadline and the abort watcher were ended

  const auto requests = j.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& posted = requests[0];
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.target, "/v1/judge");
  EXPECT_EQ(posted.body, kDocument);
  EXPECT_EQ(posted.header("content-type"), "application/json");
  EXPECT_EQ(posted.header("accept"), "application/json");
  EXPECT_EQ(posted.header("authorization"), std::nullopt);

  const auto records = j.decisions();
  ASSERT_EQ(records.size(), 1u);
  const SystemOneDecisionRecord& r = records[0];
  EXPECT_EQ(r.schemaVersion, "quarniks-system-one-decision-v1");
  EXPECT_EQ(r.decision, journal::SystemOneDecisionKind::EnumerationIntent);
  EXPECT_EQ(r.questionSet, "quarniks.jev.enumeration-intent.v1");
  EXPECT_EQ(r.mode, SystemOneMode::Advisory);
  EXPECT_EQ(r.outcome, SystemOneOutcome::Answered);
  EXPECT_TRUE(r.actuated);
  EXPECT_EQ(r.requestSha256, support::sha256Hex(posted.body));
  EXPECT_EQ(r.model, "judge-1");
  EXPECT_EQ(r.questionCount, 1u);
  EXPECT_EQ(r.stateBytes, std::string_view("User request: list every TODO").size());
  EXPECT_EQ(r.judged, 1u);
  EXPECT_EQ(r.positive, 1u);
  EXPECT_EQ(r.changed, 1u);
  EXPECT_EQ(j.client->breaker().openUntilMs, 0);
}

TEST(SystemOneJudgeTest, PercentEightyArmsOnlyInAdvisoryMode) {
  struct Case {
    const char* name;
    double p;
    SystemOneMode mode;
    bool armed;
    std::uint32_t positive;
  };
  const Case kCases[] = {
      {"0.795 advisory", 0.795, SystemOneMode::Advisory, true, 1},
      {"0.794 advisory", 0.794, SystemOneMode::Advisory, false, 0},
      {"1 advisory", 1.0, SystemOneMode::Advisory, true, 1},
      {"0.795 shadow", 0.795, SystemOneMode::Shadow, false, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Judge j;
    j.judge.mode = c.mode;
    j.server.enqueue(ok(answerBody(pTrue(c.p))));
    EXPECT_THAT(j.ask(), IsOkAndHolds(c.armed));
    const auto records = j.decisions();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].mode, c.mode);
    EXPECT_EQ(records[0].actuated, c.armed);
    EXPECT_EQ(records[0].judged, 1u);
    EXPECT_EQ(records[0].positive, c.positive);
    EXPECT_EQ(records[0].changed, c.positive);
  }
}

TEST(SystemOneJudgeTest, TheStateIsRedactedBeforeItIsSent) {
  Judge j;
  j.server.enqueue(ok(answerBody(pTrue(0.1))));
  EXPECT_THAT(j.ask("count files in /home/ana/src, key sk-ant-0123456789abcdef0123"), IsOkAndHolds(false));
  const auto requests = j.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].body, HasSubstr(R"("state":"User request: count files in ~/src, key [redacted]")"));
  ASSERT_EQ(j.decisions().size(), 1u);
  EXPECT_EQ(j.decisions()[0].stateBytes, std::string_view("User request: count files in ~/src, key [redacted]").size());
}

TEST(SystemOneJudgeTest, ABlankRequestAsksNothing) {
  Judge j;
  EXPECT_THAT(j.ask(" \t\r\n "), IsOkAndHolds(false));
  EXPECT_THAT(j.ask(""), IsOkAndHolds(false));
  EXPECT_EQ(j.server.requests().size(), 0u);
  EXPECT_TRUE(j.decisions().empty());
}

// One failure opens the breaker for 30 s, each further one doubles it up to 5 min; a call while
// it is open sends nothing, the first call after it is sent.
TEST(SystemOneJudgeTest, A503OpensTheBreakerWithDoublingCooldowns) {
  Judge j;
  j.server.setHandler([](const testing_support::RecordedRequest&) { return ScriptedResponse{.status = 503}; });
  EXPECT_THAT(j.ask(), IsOkAndHolds(false));
  ASSERT_EQ(j.server.requests().size(), 1u);
  std::size_t sent = 1;
  for (const std::int64_t cooldown : {30'000, 60'000, 120'000, 240'000, 300'000, 300'000}) {
    SCOPED_TRACE(cooldown);
    const std::int64_t openedAt = j.breakerNow.load();
    j.breakerNow = openedAt + cooldown - 1;
    EXPECT_THAT(j.ask(), IsOkAndHolds(false));
    EXPECT_EQ(j.server.requests().size(), sent);  // skipped
    j.breakerNow = openedAt + cooldown;
    EXPECT_THAT(j.ask(), IsOkAndHolds(false));
    EXPECT_EQ(j.server.requests().size(), ++sent);
  }
  const auto records = j.decisions();
  ASSERT_EQ(records.size(), 13u);
  for (const auto& r : records) {
    EXPECT_EQ(r.outcome, SystemOneOutcome::Unavailable);
    EXPECT_EQ(r.model, "");
    EXPECT_EQ(r.judged, 0u);
    EXPECT_FALSE(r.actuated);
  }

  // One accepted answer closes it and resets the cooldown: the next failure opens it for 30 s.
  j.breakerNow = j.breakerNow.load() + 300'000;
  j.server.setHandler([](const testing_support::RecordedRequest&) { return ok(answerBody(pTrue(0.5))); });
  EXPECT_THAT(j.ask(), IsOkAndHolds(false));
  EXPECT_EQ(j.client->breaker().openUntilMs, 0);
  EXPECT_EQ(j.client->breaker().cooldownMs, 0);
  j.server.setHandler([](const testing_support::RecordedRequest&) { return ScriptedResponse{.status = 500}; });
  EXPECT_THAT(j.ask(), IsOkAndHolds(false));
  EXPECT_EQ(j.client->breaker().openUntilMs, j.breakerNow.load() + 30'000);
}

TEST(SystemOneJudgeTest, EveryAnswerMapsToItsOutcomeAndBreaker) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    SystemOneOutcome outcome;
    bool trips;
    std::string pin = "";
  };
  const Case kCases[] = {
      {"429", ScriptedResponse{.status = 429, .body = "slow down"}, SystemOneOutcome::Rejected, false},
      {"404", ScriptedResponse{.status = 404}, SystemOneOutcome::Rejected, false},
      {"503", ScriptedResponse{.status = 503}, SystemOneOutcome::Unavailable, true},
      {"tariff free", ok(answerBody(pTrue(0.9), "judge-1", R"({"tariff":"free"})")), SystemOneOutcome::PricedService,
       true},
      {"no usage", ok(answerBody(pTrue(0.9), "judge-1", "")), SystemOneOutcome::PricedService, true},
      {"sum off by 0.02", ok(answerBody(R"({"true":0.6,"false":0.42})")), SystemOneOutcome::Malformed, true},
      {"not JSON", ok("<html>"), SystemOneOutcome::Malformed, true},
      {"service error key", ok(R"({"error":"bad set","answers":{}})"), SystemOneOutcome::Rejected, false},
      {"pinned model differs", ok(answerBody(pTrue(0.9), "judge-2")), SystemOneOutcome::ModelMismatch, true,
       "judge-1"},
      {"pinned model matches", ok(answerBody(pTrue(0.9), "judge-1")), SystemOneOutcome::Answered, false, "judge-1"},
      {"closed before the head",
       ScriptedResponse{.fault = ScriptedResponse::Fault::CloseBeforeHead}, SystemOneOutcome::Unavailable, true},
      {"reset in the body",
       ScriptedResponse{.status = 200, .body = answerBody(pTrue(0.9)), .fault = ScriptedResponse::Fault::ResetInBody,
                        .faultAfter = 10},
       SystemOneOutcome::Unavailable, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Judge j({.pinnedModel = c.pin});
    j.server.enqueue(c.response);
    EXPECT_THAT(j.ask(), IsOkAndHolds(c.outcome == SystemOneOutcome::Answered));
    const auto records = j.decisions();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, c.outcome);
    EXPECT_EQ(records[0].model, c.outcome == SystemOneOutcome::Answered ? "judge-1" : "");
    EXPECT_EQ(j.client->breaker().openUntilMs, c.trips ? j.breakerNow.load() + 30'000 : 0);
    // With the breaker closed the next call is sent at once; open, it sends nothing.
    j.server.enqueue(ok(answerBody(pTrue(0.9))));
    (void)j.ask();
    EXPECT_EQ(j.server.requests().size(), c.trips ? 1u : 2u);
  }
}

TEST(SystemOneJudgeTest, TheAnswerBodyIsReadUpTo64KiB) {
  for (const std::size_t size : {kMaxSystemOneAnswerBytes, kMaxSystemOneAnswerBytes + 1}) {
    SCOPED_TRACE(size);
    Judge j;
    std::string body = answerBody(pTrue(0.9));
    body.append(size - body.size(), ' ');  // JSON allows trailing whitespace
    j.server.enqueue(ok(std::move(body)));
    EXPECT_THAT(j.ask(), IsOkAndHolds(size == kMaxSystemOneAnswerBytes));
    ASSERT_EQ(j.decisions().size(), 1u);
    EXPECT_EQ(j.decisions()[0].outcome, size == kMaxSystemOneAnswerBytes ? SystemOneOutcome::Answered
                                                                         : SystemOneOutcome::Unavailable);
  }
}

TEST(SystemOneJudgeTest, AnInvalidSetContactsNothingAndLeavesTheBreaker) {
  Judge j;
  std::vector<SystemOneQuestion> questions(enumerationIntentQuestions().begin(), enumerationIntentQuestions().end());
  questions[0].id = "Needs";
  EXPECT_THAT(sendSystemOneQuestions(*j.client, nullptr, "User request: x", questions),
              ErrorIs(Error::InvalidRequest));
  questions[0].id = "needs";
  EXPECT_THAT(sendSystemOneQuestions(*j.client, nullptr, "", questions), ErrorIs(Error::InvalidRequest));
  EXPECT_EQ(j.server.requests().size(), 0u);
  EXPECT_EQ(j.client->breaker().openUntilMs, 0);
  EXPECT_EQ(j.client->breaker().cooldownMs, 0);

  // An open breaker is left as it was, too.
  j.client->tripSystemOneBreaker();
  const auto before = j.client->breaker();
  EXPECT_THAT(sendSystemOneQuestions(*j.client, nullptr, "", questions), ErrorIs(Error::InvalidRequest));
  EXPECT_EQ(j.client->breaker().openUntilMs, before.openUntilMs);
  EXPECT_EQ(j.client->breaker().cooldownMs, before.cooldownMs);
}

TEST(SystemOneJudgeTest, AChoiceSetComesBackInOptionOrder) {
  Judge j;
  const std::vector<SystemOneQuestion> questions = {SystemOneQuestion{
      .id = "relation",
      .description = "How does the new memory relate to memory 1?",
      .kind = SystemOneQuestionKind::Choice,
      .options = {{"repeats", "It says the same."}, {"contradicts", "It says the opposite."},
                  {"unrelated", "Neither."}}}};
  j.server.enqueue(ok(
      R"({"answers":{"relation":{"probabilities":{"unrelated":0.1,"repeats":0.7,"contradicts":0.2}}},)"
      R"("model":"judge-1","usage":{"tariff":"none"}})"));
  auto got = sendSystemOneQuestions(*j.client, nullptr, "New memory: x", questions);
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(got->answers[0].probabilities,
              ::testing::ElementsAre(::testing::DoubleEq(0.7), ::testing::DoubleEq(0.2), ::testing::DoubleEq(0.1)));
  EXPECT_EQ(got->model, "judge-1");
}

// A clock the test moves by hand; a sleep on it wakes at every move and when its task is
// cancelled, and records what it was asked to sleep.
class ManualClock {
 public:
  std::int64_t now() {
    std::lock_guard guard(lock_);
    return now_;
  }
  void advance(std::int64_t ms) {
    std::lock_guard guard(lock_);
    now_ += ms;
    ++moves_;
    changed_.notify_all();
  }
  bool sleep(IoTaskContext& task, std::int64_t ms) {
    bool cancelled = false;
    // The hook runs under the task's lock and takes ours: never call into the task under ours.
    auto hook = task.onCancel([&] {
      std::lock_guard guard(lock_);
      cancelled = true;
      changed_.notify_all();
    });
    std::unique_lock guard(lock_);
    sleeps_.push_back(ms);
    changed_.notify_all();
    const std::uint64_t moves = moves_;
    changed_.wait(guard, [&] { return cancelled || moves_ != moves; });
    return !cancelled;
  }
  // Waits until some sleep of `ms` has begun (the n-th such sleep).
  ::testing::AssertionResult waitForSleep(std::int64_t ms) {
    std::unique_lock guard(lock_);
    if (changed_.wait_for(guard, 10s, [&] { return std::find(sleeps_.begin(), sleeps_.end(), ms) != sleeps_.end(); })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no sleep of " << ms << " ms began; sleeps: "
                                         << ::testing::PrintToString(sleeps_);
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::int64_t now_ = 0;
  std::uint64_t moves_ = 0;
  std::vector<std::int64_t> sleeps_;
};

TEST(SystemOneJudgeTest, TheDeadlineRunsOnTheExecutorClockAndSleepsAgainAfterAnEarlyWake) {
  ManualClock clock;
  Judge j({.answerDeadlineMs = 1000},
          {.now = [&clock] { return clock.now(); },
           .sleep = [&clock](IoTaskContext& task, std::int64_t ms) { return clock.sleep(task, ms); }});
  j.server.enqueue({.fault = ScriptedResponse::Fault::HangBeforeHead});
  auto asked = std::async(std::launch::async, [&j] { return j.ask(); });
  ASSERT_TRUE(j.server.waitForRequests(1, 10s));
  ASSERT_TRUE(clock.waitForSleep(1000));
  clock.advance(999);  // an early wake-up: 1 ms is left
  ASSERT_TRUE(clock.waitForSleep(1));
  clock.advance(1);
  EXPECT_THAT(asked.get(), IsOkAndHolds(false));
  const auto records = j.decisions();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome, SystemOneOutcome::Unavailable);
  EXPECT_EQ(records[0].elapsedMs, 1000u);
  EXPECT_EQ(j.client->breaker().openUntilMs, j.breakerNow.load() + 30'000);
  EXPECT_EQ(j.executor.liveTasks(), 0u);
}

TEST(SystemOneJudgeTest, AnAbortDuringAHangingRequestCutsItAndReturnsWithoutARecord) {
  std::atomic<int> threads{0};
  Judge j({.answerDeadlineMs = 3'600'000},
          {.startThread = [&threads](std::function<void()> body) -> std::optional<std::thread> {
            ++threads;
            return std::thread(std::move(body));
          }});
  j.server.enqueue({.fault = ScriptedResponse::Fault::HangBeforeHead});
  support::AbortFlag abort{0};
  std::atomic<bool> raised{false};
  std::thread aborter([&] {
    if (j.server.waitForRequests(1, 10s)) {
      raised = true;
      abort.store(support::kAbortBit, std::memory_order_release);
    }
  });
  const auto armed = j.ask(kRequestText, &abort);
  aborter.join();
  EXPECT_THAT(armed, IsOkAndHolds(false));
  EXPECT_TRUE(raised.load());  // the call waited for the abort, not for its hour-long deadline
  EXPECT_TRUE(j.decisions().empty());
  // The server still withholds its answer, so the request task can only have ended by its cut.
  EXPECT_EQ(j.executor.liveTasks(), 0u);
  EXPECT_EQ(j.server.requests().size(), 1u);
  EXPECT_EQ(j.client->breaker().openUntilMs, 0);  // an abort is no failure of the service

  // An abort raised before the call starts nothing and sends nothing.
  EXPECT_EQ(threads.load(), 3);  // request, deadline, abort watcher
  EXPECT_THAT(j.ask(kRequestText, &abort), IsOkAndHolds(false));
  EXPECT_EQ(threads.load(), 3);
  EXPECT_EQ(j.server.requests().size(), 1u);
  EXPECT_TRUE(j.decisions().empty());
}

// ---- log lines, in a child process (the logger reads its configuration once) ----

void logScenario() {
  {
    Judge j;
    j.server.enqueue(ok(answerBody(pTrue(0.795))));
    j.server.enqueue(ok(answerBody(pTrue(0.794))));
    j.server.enqueue(ok(answerBody(R"({"true":0.6,"false":0.42})")));
    (void)j.ask();
    (void)j.ask();
    (void)j.ask();  // malformed: the breaker opens
    (void)j.ask();  // skipped
    (void)j.ask("   ");
  }
  {
    Judge j;
    j.judge.mode = SystemOneMode::Shadow;
    j.server.enqueue(ok(answerBody(pTrue(0.9), "judge-1", R"({"tariff":"free"})")));
    j.server.enqueue(ScriptedResponse{.status = 429});
    j.server.enqueue(ScriptedResponse{.status = 503});
    (void)j.ask();
    j.breakerNow = j.breakerNow.load() + 30'000;
    (void)j.ask();
    (void)j.ask();
  }
  {
    Judge j({.pinnedModel = "judge-1"});
    j.server.enqueue(ok(answerBody(pTrue(0.9), "judge-2")));
    j.server.enqueue({.fault = ScriptedResponse::Fault::HangBeforeHead});
    (void)j.ask();
    j.breakerNow = j.breakerNow.load() + 30'000;
    support::AbortFlag abort{0};
    std::thread aborter([&] {
      if (j.server.waitForRequests(2, 10s)) abort.store(support::kAbortBit, std::memory_order_release);
    });
    (void)j.ask(kRequestText, &abort);
    aborter.join();
  }
  fmt::print(stderr, "child done\n");
}

TEST(SystemOneJudgeChild, DISABLED_Logs) {
  ASSERT_NE(testing_logs::loggerScenario(), nullptr);
  logScenario();
}

TEST(SystemOneJudgeLogs, EachOutcomeLogsItsLine) {
  const auto run = testing_logs::runLoggerScenario("SystemOneJudgeChild.DISABLED_Logs", "judge",
                                                   {"QUARNIKS_LOG=jev:debug,agent:info"});
  EXPECT_THAT(run.err, HasSubstr("child done\n"));
  const std::string info = testing_logs::linePrefix(support::LogLevel::Info, "agent");
  const std::string jevInfo = testing_logs::linePrefix(support::LogLevel::Info, "jev");
  const std::string jevWarn = testing_logs::linePrefix(support::LogLevel::Warn, "jev");
  const std::string jevDebug = testing_logs::linePrefix(support::LogLevel::Debug, "jev");
  const std::string stateBytes = fmt::format("state_bytes={} in ", std::string_view("User request: ").size() + kRequestText.size());

  EXPECT_THAT(run.err, HasSubstr(jevInfo + "answered 1 question(s) " + stateBytes));
  EXPECT_THAT(run.err, HasSubstr("ms model=judge-1\n"));
  EXPECT_THAT(run.err, HasSubstr(info + "enumeration judge mode=advisory outcome=answered percent=80 armed=true\n"));
  EXPECT_THAT(run.err, HasSubstr(info + "enumeration judge mode=advisory outcome=answered percent=79 armed=false\n"));
  EXPECT_THAT(run.err, HasSubstr(jevWarn + "malformed answer: ProbabilityInvalid\n"));
  EXPECT_THAT(run.err, HasSubstr(info + "enumeration judge mode=advisory outcome=malformed percent=0 armed=false\n"));
  EXPECT_THAT(run.err, HasSubstr(jevDebug + "breaker open; skipping 1 question(s)\n"));
  EXPECT_THAT(run.err, HasSubstr(info + "enumeration judge mode=advisory outcome=unavailable percent=0 armed=false\n"));

  EXPECT_THAT(run.err, HasSubstr(jevWarn + "service tariff 'free' is not 'none'; System-One calls have no spend "
                                           "accounting\n"));
  EXPECT_THAT(run.err, HasSubstr(info + "enumeration judge mode=shadow outcome=priced_service percent=0 armed=false\n"));
  EXPECT_THAT(run.err, HasSubstr(jevWarn + "request refused status=429\n"));
  EXPECT_THAT(run.err, HasSubstr(info + "enumeration judge mode=shadow outcome=rejected percent=0 armed=false\n"));
  EXPECT_THAT(run.err, HasSubstr(jevWarn + "service error status=503 after "));

  EXPECT_THAT(run.err, HasSubstr(jevWarn + "answered by model 'judge-2', pinned 'judge-1'\n"));
  EXPECT_THAT(run.err, HasSubstr(info + "enumeration judge mode=advisory outcome=model_mismatch percent=0 armed=false\n"));
  EXPECT_THAT(run.err, HasSubstr(jevInfo + "aborted after "));

  // Blank and aborted requests log no decision line.
  EXPECT_EQ(testing_logs::countOccurrences(run.err, "enumeration judge mode="), 8);
}

}  // namespace
}  // namespace engine::context
