// Runs whose behaviour depends on the environment, the journal, the ledger, compaction and the
// post-tool checks: each against the loopback fake provider with real files and real Bash.
// Scenarios whose proof is a log line run in a child process (the logger reads its
// configuration once per process).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/journal/journal_file.h"
#include "engine/journal/replay_state.h"
#include "engine/journal/run_callbacks.h"
#include "engine/loop/loop_fixture_test.h"
#include "engine/support/file_io.h"
#include "engine/support/log_capture_test.h"
#include "engine/tools/hooks/hook_runner.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"

namespace engine::loop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using support::testing_logs::loggerScenario;
using support::testing_logs::runLoggerScenario;
using testing_loop::Reply;
using testing_support::ScopedEnv;
using testing_support::ScriptedResponse;
using testing_support::TempDir;

// Fixture for these scenarios. A test scripts the provider's replies with enqueue, sets options_,
// permissions_ and the transcript, then calls run(). Replies are consumed in the order they were
// queued, so the script must also hold a reply for requests the loop makes by itself, such as a
// compaction's summary.
class RunScenario : public testing_loop::ToolLoopRun {
 protected:
  // Stores a pointer to the fixture's own byte, not a value, so the mode stays readable for as
  // long as the fixture lives. Call it before run().
  void bypassPermissions() { permissions_.mode = &bypass_; }

  // A reply whose body resets the connection after its text arrived.
  static ScriptedResponse resetAfterText(std::string_view text) {
    ScriptedResponse r = testing_support::sseResponse(Reply().text(std::string(text)).head());
    // The fault position equals the number of pieces, so it lies behind the last one: with three
    // pieces the reset comes at index 3, after all of them were sent.
    testing_support::setBodyFault(r, ScriptedResponse::Fault::ResetInBody, r.pieces.size());
    return r;
  }

  // A refusal as the provider sends it: a JSON body instead of an event stream. The caller passes
  // the complete error envelope, because the tests check what the run makes of its status and
  // message.
  static ScriptedResponse plainError(int status, std::string body) {
    ScriptedResponse r;
    r.status = status;
    r.headers = {{"content-type", "application/json"}};
    r.body = std::move(body);
    return r;
  }

  std::atomic<std::uint8_t> bypass_{static_cast<std::uint8_t>(tools::PermissionMode::BypassPermissions)};
};

// Splits a file at its newlines. A final newline adds no empty line and an unterminated last line
// is kept: "a\nb\n" and "a\nb" both give a, b. Blank lines inside the file come back as empty
// strings; an empty file gives no lines.
std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> lines;
  const std::string text = TempDir::read(path);
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t nl = text.find('\n', from);
    // Without a further newline nl is npos; the length is then larger than what remains and substr
    // cuts it to the rest of the text.
    lines.push_back(text.substr(from, nl - from));
    // Must come before the step below: npos + 1 wraps to 0 and the loop would read the file from
    // its start again without end.
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return lines;
}

// Reads one string member of a JSON line. Failures come back as marker texts, so a comparison in a
// test shows what went wrong. A member that exists but is no string, such as a number, also counts
// as missing.
std::string memberText(std::string_view line, std::string_view key) {
  auto doc = platform::json::parse(line);
  if (!doc) return "<unparsed>";
  const auto* v = doc->find(key);
  if (v == nullptr || !v->asString()) return "<missing>";
  // Copies the text out, since the parsed document is local and ends with this call.
  return std::string(*v->asString());
}

// ---- Attempt budget and execution effects ----

TEST_F(RunScenario, ZeroRetriesEndsWithApiErrorBeforeAnyRequest) {
  // The variable limits attempts, the first one included: 0 allows none, 1 allows a single request
  // without a repeat, and 3 is journalled as attempts 1/3, 2/3 and so on. No reply is scripted
  // because no request may arrive.
  ScopedEnv retries("ZOZIRI_CODE_MAX_RETRIES", "0");
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, run::StopReason::ApiError);
  EXPECT_EQ(outcome->turns, 0u);
  EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(RunScenario, RetriedAttemptsAreJournalledAndTheJournalReadsBack) {
  ScopedEnv retries("ZOZIRI_CODE_MAX_RETRIES", "3");
  TempDir journalDir;
  // The same session id opens the journal and is given to the read-back below.
  const std::string session = "0123456789abcdef01234567";
  auto opened = journal::openToolObservationJournal(journalDir.path(), session, nullptr);
  ASSERT_TRUE(opened.has_value()) << errorName(opened.error());
  // The callback below captures this reference, so `opened` has to stay alive until the run is
  // over.
  journal::ToolObservationJournal& j = **opened;
  options_.executionEffectsEnabled = true;
  options_.executionEffect = [&j](const journal::ProviderAttemptRecord& record) {
    return journal::journalProviderAttempt(j, journal::ProviderAttemptNotice{.record = record});
  };
  // A rate limit is worth another attempt, so this reply uses up attempt 1 of 3 and the next one
  // answers attempt 2. The usage numbers are input, output, cache read and cache creation tokens,
  // in the order in which they are compared below.
  enqueue(plainError(429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})"));
  enqueue(Reply().text("answer").usage(120, 0, 30, 5));

  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  EXPECT_EQ(provider_.requests().size(), 2u);
  // The journal is closed with its stop reason, then released, and only after that are its lines
  // read; the last expectation relies on the close to find no run left open.
  ASSERT_THAT(journal::closeToolObservationJournal(j, "end_turn"), IsOk());
  ASSERT_THAT(journal::deinitToolObservationJournal(j), IsOk());

  std::vector<std::string> attempts;
  for (const std::string& line : fileLines(j.journalPath())) {
    // The journal also holds other records; a plain text search passes over them before anything
    // is parsed.
    if (line.find("\"provider_attempt\"") == std::string::npos) continue;
    auto doc = platform::json::parse(line);
    ASSERT_TRUE(doc.has_value()) << line;
    const auto* phase = doc->find("event")->find("provider_attempt");
    ASSERT_NE(phase, nullptr) << line;
    if (const auto* started = phase->find("started")) {
      attempts.push_back(fmt::format("started {}/{}", started->find("physical_attempt")->asNumber()->text(),
                                     started->find("max_attempts")->asNumber()->text()));
    } else {
      const auto* finished = phase->find("finished");
      ASSERT_NE(finished, nullptr) << line;
      // The refused attempt has no known usage, so the member is absent and its counts stay
      // "unknown"; the answered one yields 120/0/30/5.
      const auto* metering = finished->find("metering")->find("known");
      std::string counts = "unknown";
      if (metering != nullptr) {
        counts = fmt::format("{}/{}/{}/{}", metering->find("input_tokens")->asNumber()->text(),
                             metering->find("output_tokens")->asNumber()->text(),
                             metering->find("cache_read_input_tokens")->asNumber()->text(),
                             metering->find("cache_creation_input_tokens")->asNumber()->text());
      }
      attempts.push_back(fmt::format("finished {} {}", *finished->find("outcome")->asString(), counts));
    }
  }
  // The order matters as much as the content: an attempt's finished record has to be written
  // before the next attempt's started record.
  EXPECT_THAT(attempts, ElementsAre("started 1/3", "finished api_error unknown", "started 2/3",
                                    "finished succeeded 120/0/30/5"));

  // The lines were checked as plain JSON above; this second pass reads the same file through the
  // journal's own reader and its rules.
  support::UniqueFd fd(::open(j.journalPath().c_str(), O_RDONLY | O_CLOEXEC));
  auto back = journal::readToolObservationJournal(fd.get(), session,
                                                  journal::ReadbackOptions{journal::makeJournalRules});
  ASSERT_TRUE(back.has_value()) << errorName(back.error());
  EXPECT_TRUE(back->noRunOpen);
}

TEST_F(RunScenario, RefusedEffectEndsTheRunBeforeAnythingIsSent) {
  options_.executionEffectsEnabled = true;
  // Refuses the first record it is given. As that is the started record, written ahead of the
  // request, the provider must see nothing.
  options_.executionEffect = [](const journal::ProviderAttemptRecord&) { return false; };
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, run::StopReason::ApiError);
  EXPECT_TRUE(provider_.requests().empty());
}

// ---- Streams that end without saying why ----

// A 200 whose body holds no event of the family and no stop reason is no answer at all: the run
// stops with ApiError and says so, whatever the body was; the transcript keeps no empty reply.
TEST_F(RunScenario, AStreamEndingWithoutAStopReasonOrAnyEventIsAStreamError) {
  struct Case {
    std::string_view name;
    std::string contentType;
    std::string body;
  };
  const Case cases[] = {
      {"an empty 200", "text/event-stream", ""},
      {"an HTML login page", "text/html", "<!doctype html><html><body><form>Sign in</form></body></html>\n"},
      {"another family's stream", "text/event-stream",
       "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\ndata: [DONE]\n\n"},
  };
  // The cases share one fixture, so transcript and queue carry over from case to case. That is why
  // the message count is taken anew for each case and the newest event of kind 28 is the one
  // compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponse r;
    r.headers = {{"content-type", c.contentType}};
    r.body = c.body;
    enqueue(r);
    const std::size_t messagesBefore = transcript_.messages.size();
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
    EXPECT_EQ(outcome->stopReason, run::StopReason::ApiError);
    EXPECT_EQ(outcome->providerError, "the stream ended without a stop reason");
    EXPECT_EQ(transcript_.messages.size(), messagesBefore);
    EXPECT_THAT(queue_.ofKind(28).back().text, "stream_error");
  }
  // A reply that says why it stopped is an answer even when it is empty.
  enqueue(Reply());
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  EXPECT_EQ(outcome->providerError, "");
}

// The words an ApiError stop hands on name what failed: the HTTP status of a refused request
// with the provider's own message.
TEST_F(RunScenario, AnApiErrorStopNamesTheProvidersFailure) {
  // One attempt is enough: the single scripted refusal is then also the final one, and its words
  // reach the outcome.
  ScopedEnv retries("ZOZIRI_CODE_MAX_RETRIES", "1");
  enqueue(plainError(401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::ApiError);
  // Built from the HTTP status and the message inside the error envelope; the envelope's error
  // type does not appear in it.
  EXPECT_EQ(outcome->providerError, "The provider answered 401: invalid x-api-key");
}

// ---- Context window ----

TEST_F(RunScenario, OpenRefusedForItsSizeIsRecoveredWithinTheTurn) {
  TempDir ledger;
  ScopedEnv dir("QUARNIKS_LEDGER_DIR", ledger.path().c_str());
  options_.ledgerProtocol = "messages";
  // The callback fills this vector by reference, so it is declared here, where it outlives the
  // run.
  std::vector<journal::ProviderAttemptRecord> effects;
  options_.executionEffectsEnabled = true;
  options_.executionEffect = [&effects](const journal::ProviderAttemptRecord& record) {
    effects.push_back(record);
    return true;
  };
  // Six long messages, alternating from the assistant's side, give the recovery an older part of
  // the conversation to summarise.
  for (int i = 0; i < 6; ++i) {
    transcript_.messages.push_back(providers::TranscriptMessage{
        .blocks = {providers::ContentBlock::text(std::string(2000, 'a'))}, .assistant = i % 2 == 0});
  }
  transcript_.messages.push_back(providers::TranscriptMessage{
      .blocks = {providers::ContentBlock::text("now answer")}, .assistant = false});
  // The status alone is that of an ordinary bad request. The words about the prompt's length make
  // the run treat it as a context-window refusal, which it can recover from.
  enqueue(plainError(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210345 tokens > 200000 maximum"}})"));
  // The recovery compacts once through the provider, then the turn's request goes again.
  enqueue(Reply().text("1. earlier work summarised").usage(900));
  enqueue(Reply().text("answered"));

  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  // Refusal, summary and repeated request all count as one turn.
  EXPECT_EQ(outcome->turns, 1u);
  const auto lines = fileLines(ledger.file("sorvik.ndjson"));
  // Three replies are scripted but two lines expected: the refused request and its repeat. The
  // summary request adds no ledger line, and likewise no event of kind 28 below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(memberText(lines[0], "outcome"), "failed");
  EXPECT_EQ(memberText(lines[1], "outcome"), "completed");
  // Checked before indexing. Records 0 and 1 are the start and finish of the refused attempt;
  // record 2 is the first one after the compaction and so carries context generation 1 already.
  ASSERT_GE(effects.size(), 4u);
  EXPECT_EQ(effects[1].phase, journal::ProviderAttemptPhase::Finished);
  EXPECT_EQ(effects[1].outcome, journal::ProviderAttemptOutcome::ContextWindowExceeded);
  EXPECT_EQ(effects[2].contextGeneration, 1u);
  const auto outcomes = queue_.ofKind(28);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].text, "context_window_exceeded");
  EXPECT_EQ(outcomes[1].text, "success");
}

TEST_F(RunScenario, ForcedCompactionRunsBeforeTheRequest) {
  // Brings on a compaction without any refusal from the provider. The first scripted reply
  // therefore answers the summary request and the second one the turn.
  ScopedEnv at("QUARNIKS_FORCE_COMPACT_AT", "1");
  // Eight messages are added to the fixture's first one. With the newest two held back, older ones
  // are left to summarise.
  options_.compactionKeep = 2;
  for (int i = 0; i < 8; ++i) {
    transcript_.messages.push_back(providers::TranscriptMessage{
        .blocks = {providers::ContentBlock::text("message " + std::to_string(i) + std::string(3000, 'm'))},
        .assistant = i % 2 == 0});
  }
  enqueue(Reply().text("1. The user asked for notes.").usage(300));
  enqueue(Reply().text("done"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  const auto kinds = queue_.kinds();
  const auto at30 = std::find(kinds.begin(), kinds.end(), 30);
  const auto at31 = std::find(kinds.begin(), kinds.end(), 31);
  const auto at2 = std::find(kinds.begin(), kinds.end(), 2);
  ASSERT_NE(at30, kinds.end());
  ASSERT_NE(at31, kinds.end());
  // find returns the first event of a kind, so these two comparisons say that 30 and then 31 were
  // queued before the first event of kind 2.
  EXPECT_LT(at30, at31);
  EXPECT_LT(at31, at2);
  EXPECT_GT(transcript_.startIndex, 0u);
}

// ---- The ledger ----

TEST_F(RunScenario, EmptyLedgerDirectoryWithoutAStateDirectoryWritesNothing) {
  ScopedEnv dir("QUARNIKS_LEDGER_DIR", "");
  options_.ledgerProtocol = "messages";
  enqueue(Reply().text("ok"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  // Looks in the root directory, where the file would land if a slash and its name were appended
  // to a missing directory.
  EXPECT_FALSE(std::filesystem::exists("/sorvik.ndjson"));
}

// ---- Post-tool checks ----

// A host tool that fails as the environment would: a non-recoverable system error.
std::expected<std::string, Error> failingProbe(tools::ToolContext&, std::string_view, void*) {
  return std::unexpected(Error::WorkingDirectoryUnavailable);
}

TEST_F(RunScenario, ThirdEnvironmentFaultStopsTheRunAsAToolLoop) {
  bypassPermissions();
  // The options keep a pointer to this vector, so it must live until run() returns.
  std::vector<tools::DynamicToolEntry> dynamic(1);
  dynamic[0].name = "Probe";
  dynamic[0].text = failingProbe;
  options_.toolContext.dynamicTools = &dynamic;
  for (int i = 0; i < 3; ++i) enqueue(Reply().tool(fmt::format("toolu_{}", i), "Probe", "{}"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::ToolLoop);
  // Each turn adds the assistant's call and a message with its result. Together with the fixture's
  // first message that makes 1 + 3 * 2 = 7, the transcript size expected at the end.
  EXPECT_EQ(outcome->turns, 3u);
  const auto faults = queue_.ofKind(19);
  ASSERT_EQ(faults.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    // The event's first number is the running count of faults, the second the limit: 1 of 3, 2 of
    // 3, 3 of 3. The third reaches the limit and stops the run.
    EXPECT_EQ(faults[i].a, i + 1);
    EXPECT_EQ(faults[i].b, 3u);
    EXPECT_EQ(faults[i].text, "Probe");
  }
  const auto kinds = queue_.kinds();
  // Guards the iterator arithmetic below, which steps back three events from the end.
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_THAT(std::vector<std::uint8_t>(kinds.end() - 3, kinds.end()), ElementsAre(33, 27, 37));
  // The third batch's results are in the transcript before the stop.
  EXPECT_EQ(transcript_.messages.size(), 7u);
}

TEST_F(RunScenario, ObligationIsMetOnlyByASuccessfulBashResult) {
  bypassPermissions();
  // The loop writes its findings into this table through the pointer in the options, and the test
  // reads them after the run.
  run::TaskObligationTable table;
  // A needle is looked for in the Bash command. The commands below carry it in a shell comment, so
  // it marks the call without changing what is executed.
  table.obligations.push_back(run::TaskObligation{.rule = "fake", .needle = "QZ_FAKE"});
  table.obligations.push_back(run::TaskObligation{.rule = "real", .needle = "QZ_REAL"});
  options_.taskObligations = &table;
  // Prints text that resembles the record of a successful exit and then exits with 1. An
  // obligation judged by searching the result's text would wrongly be met here.
  enqueue(Reply().tool("toolu_fake", "Bash",
                       R"({"command":"printf '\"exit_code\":0}'; exit 1 # QZ_FAKE"})"));
  enqueue(Reply().tool("toolu_real", "Bash", R"({"command":"true # QZ_REAL"})"));
  // The unmet obligation is nudged once at the first finish; the second finish passes.
  enqueue(Reply().text("done"));
  enqueue(Reply().text("done"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  // The printed text is inside the result, but the command failed.
  ASSERT_GE(transcript_.messages.size(), 3u);
  // Message 0 is the fixture's, 1 the assistant's first call and 2 its result. Finding the printed
  // text there proves that the deceptive output did reach the result.
  EXPECT_THAT(testing_loop::blockLines(transcript_.messages[2])[0], HasSubstr("exit_code"));
  EXPECT_FALSE(table.obligations[0].satisfied);
  // A failed command still counts as an attempt, and no call may remain pending once its result
  // has arrived.
  EXPECT_TRUE(table.obligations[0].attempted);
  EXPECT_TRUE(table.obligations[0].pendingCallId.empty());
  EXPECT_TRUE(table.obligations[1].satisfied);
}

TEST_F(RunScenario, PostToolUseHookGetsReadsTextAsAJsonString) {
  const std::string notes = work_.write("notes.txt", "hook sees this line\n");
  const std::string seen = work_.file("payload.json");
  tools::HookConfig hooks;
  // The hook command copies its standard input to a file, which lets the test inspect the payload
  // exactly as a hook receives it.
  hooks.postToolUse.push_back(tools::HookGroup{.matcher = "Read", .commands = {"cat > " + seen},
                                               .timeouts = {}});
  permissions_.hooks = &hooks;
  // The doubled braces are fmt's escape for literal ones; only the inner pair takes the path.
  enqueue(Reply().tool("toolu_read", "Read", fmt::format("{{\"file_path\":\"{}\"}}", notes)));
  enqueue(Reply().text("done"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  auto payload = platform::json::parse(TempDir::read(seen));
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->find("hook_event_name")->asString(), std::optional<std::string_view>("PostToolUse"));
  const auto* response = payload->find("tool_response");
  ASSERT_NE(response, nullptr);
  // The response must be a JSON string, not an object or array. Its text is then compared by
  // substring, as the tool may put more around the file's line.
  ASSERT_TRUE(response->asString().has_value());
  EXPECT_THAT(std::string(*response->asString()), HasSubstr("hook sees this line"));
}

// ---- Scenarios proven by their log lines ----

class RunScenarioChild : public RunScenario {};

// GoogleTest skips tests with the DISABLED_ prefix in a normal run; the RunScenarioLogs tests
// start this one by name in a child process. The scenario names here and there have to agree.
TEST_F(RunScenarioChild, DISABLED_Run) {
  // Must come first, because building a std::string from a null pointer is undefined.
  ASSERT_NE(loggerScenario(), nullptr);
  const std::string scenario = loggerScenario();
  if (scenario == "queued") {
    // Six bytes with the surrounding blanks and newline, two once trimmed; the parent test expects
    // the log to say bytes=2.
    queue_.pushMessage("  hi \n");
    enqueue(Reply().text("ok"));
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  } else if (scenario == "budget") {
    options_.hasCostBudget = true;
    options_.costBudgetDollars = 0.001;
    // The reply calls a tool, so the run would go on to another turn if the budget did not stop
    // it. Its 1000 input tokens are logged as $0.0030, above the limit of $0.0010.
    enqueue(Reply().tool("toolu_1", "Glob", "{\"pattern\":\"*.none\"}").usage(1000));
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->stopReason, run::StopReason::Budget);
  } else if (scenario == "ledger") {
    options_.ledgerProtocol = "messages";
    // Allows exactly the one retry that the reset reply needs; the complete reply then ends the
    // same turn, so turns stays 1.
    options_.sameTurnRetryLimit = 1;
    enqueue(resetAfterText("partial"));
    enqueue(Reply().text("complete answer").usage(10, 5));
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
    EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
    EXPECT_EQ(outcome->turns, 1u);
  } else if (scenario == "retries spent") {
    options_.sameTurnRetryLimit = 0;
    enqueue(resetAfterText("partial"));
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->stopReason, run::StopReason::ApiError);
  } else if (scenario == "continuation") {
    // Three truncated replies with text use up the three continuations. The fourth is cut off as
    // well and has no text, which ends the run instead of asking for more.
    for (int i = 0; i < 3; ++i) enqueue(Reply().text("cut").stop("max_tokens"));
    enqueue(Reply().stop("max_tokens"));
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->stopReason, run::StopReason::MaxTokensExhausted);
  } else if (scenario == "refused") {
    sink_.install(options_);
    // Makes turnCheckpoint refuse the reply before it is committed, which the run reports as
    // Budget although no spending limit is set.
    sink_.refuseCheckpoint = true;
    enqueue(Reply().text("no"));
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->stopReason, run::StopReason::Budget);
  } else {
    FAIL() << "unknown scenario " << scenario;
  }
}

TEST(RunScenarioLogs, QueuedMessageLineCountsTheTrimmedBytes) {
  // The log level is handed to the child in its environment, since the logger reads it once per
  // process; these lines need info. The expected msgs=2 is the fixture's message plus the queued
  // one.
  const auto child = runLoggerScenario("RunScenarioChild.DISABLED_Run", "queued", {"QUARNIKS_LOG=info"});
  EXPECT_THAT(child.err, HasSubstr("queued user message consumed at turn 1 boundary bytes=2"));
  EXPECT_THAT(child.err, HasSubstr("turn 1/8 starting (msgs=2)"));
  EXPECT_THAT(child.err, HasSubstr("stream opened, reading events"));
}

TEST(RunScenarioLogs, CostBudgetLineHasFourDigits) {
  const auto child = runLoggerScenario("RunScenarioChild.DISABLED_Run", "budget", {"QUARNIKS_LOG=warn"});
  EXPECT_THAT(child.err, HasSubstr("cost budget reached: $0.0030 >= $0.0010"));
}

TEST(RunScenarioLogs, MidStreamResetIsRetriedInTheTurnAndLedgered) {
  TempDir ledger;
  // The two extra slashes must make no difference: the file is looked up below under the plain
  // directory path.
  const std::string dir = ledger.path() + "//";
  const auto child = runLoggerScenario("RunScenarioChild.DISABLED_Run", "ledger",
                                       {"QUARNIKS_LOG=warn", "QUARNIKS_LEDGER_DIR=" + dir});
  // The escapes are the UTF-8 bytes of a right arrow. The space behind them also ends the last
  // escape, which would otherwise take in following hex digits.
  EXPECT_THAT(child.err, HasSubstr("mid-stream failure \xE2\x86\x92 same-turn retry 1/1"));
  const std::string path = ledger.file("sorvik.ndjson");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto lines = fileLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(memberText(lines[0], "outcome"), "failed");
  EXPECT_EQ(memberText(lines[1], "outcome"), "completed");
  for (const std::string& line : lines) {
    auto doc = platform::json::parse(line);
    ASSERT_TRUE(doc.has_value()) << line;
    std::vector<std::string> keys;
    // Keys are gathered in the order they are written, so an added, dropped or moved member fails
    // the comparison. The failed attempt's line must have the same members as the completed one's.
    for (const auto& m : *doc->asObject()) keys.emplace_back(m.key);
    EXPECT_THAT(keys, ElementsAre("schema_version", "ts", "session_id", "provider_id", "protocol",
                                  "model", "local_request_id", "server_request_id", "http_status",
                                  "outcome", "retry_attempt", "input_tokens", "output_tokens",
                                  "cache_read_tokens", "cache_creation_tokens", "wall_elapsed_ms"));
  }
  EXPECT_THAT(lines[1], HasSubstr("\"input_tokens\":10,\"output_tokens\":5"));
}

TEST(RunScenarioLogs, ContinuationsAndTheirExhaustionAreLoggedWithTheRequestId) {
  const auto child = runLoggerScenario("RunScenarioChild.DISABLED_Run", "continuation",
                                       {"QUARNIKS_LOG=info"});
  for (int n = 1; n <= 3; ++n) {
    // Expects one line for each continuation, from 1/3 to 3/3.
    EXPECT_THAT(child.err, HasSubstr(fmt::format("max_tokens truncation \xE2\x86\x92 continuation {}/3", n)));
  }
  EXPECT_THAT(child.err, HasSubstr("max_tokens continuation budget exhausted without actionable output"));
  // The id itself differs between runs, so just its label is checked.
  EXPECT_THAT(child.err, HasSubstr(" req="));
}

TEST(RunScenarioLogs, RefusedCommitIsLogged) {
  const auto child = runLoggerScenario("RunScenarioChild.DISABLED_Run", "refused", {"QUARNIKS_LOG=warn"});
  EXPECT_THAT(child.err, HasSubstr("assembled candidate refused at commit, turn 1"));
}

TEST(RunScenarioLogs, WithoutRetriesLeftAMidStreamFailureEndsTheRun) {
  const auto child = runLoggerScenario("RunScenarioChild.DISABLED_Run", "retries spent",
                                       {"QUARNIKS_LOG=warn"});
  // The child checks that the run ends with ApiError; here the log must show that no retry was
  // announced on the way.
  EXPECT_THAT(child.err, Not(HasSubstr("same-turn retry")));
}

}  // namespace
}  // namespace engine::loop
