/*
 * Runs Skills end to end against a fake model: most tests write a skill into the workspace, open a
 * Session over it, queue the model's replies, start the Run and then compare the transcript, the
 * request bodies, the host's events and the temp root. The order counts: skills and host settings
 * come before openWithSkills, and a reply is queued before the Run that consumes it. Run ids are
 * chosen by each test and must rise within a Session. The last test needs no Session; it drives
 * the payload account directly.
 */
#include "engine/core/skill_runs.h"

#include <atomic>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/payload_account.h"
#include "engine/core/skill_run_fixture_test.h"
#include "engine/journal/journal_file.h"
#include "engine/tools/agents/task_tool.h"
#include "tests/support/fake_provider.h"
#include "tests/support/matchers.h"

namespace engine::core {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing_run::Reply;
using testing_run::SkillRunFixture;
using testing_support::ErrorIs;

// Adds a look at the disk from inside a Run. The activation directory is gone once startSkill
// returns, so the event callback is where the tests can still see it.
class SkillRunTest : public SkillRunFixture {
 public:
  // Records events like the fixture's log and, at the first one after the Run's start, what the
  // temp root holds: the activation directories and the files staged in them.
  static std::uint8_t watchEvent(void* user, const RunEventHeaderV1* header, const std::uint8_t* json,
                                 std::uint64_t length) {
    // The cast holds because watch() stored this fixture in user_data together with this callback.
    auto* self = static_cast<SkillRunTest*>(user);
    // An event that arrives before the activation finds no directory and leaves the list empty, so
    // the next event looks again; once a directory was seen, later events change nothing.
    if (self->during.empty()) {
      for (const std::string& dir : self->activationDirectories()) {
        self->during.push_back(dir);
        // The path is that of the resource the inline test gives its skill; another test that
        // watches has to stage the same file to see true here.
        self->stagedDuring = std::filesystem::exists(dir + "/notes/a.txt");
      }
    }
    // The fixture's log still gets the event and its answer goes back to the Run, so watching
    // changes neither the record nor the Run's course.
    return testing_run::EventLog::onEvent(&self->log, header, json, length);
  }

  // Both fields are replaced together: watchEvent takes user_data for a SkillRunTest, while the
  // fixture's own callback expects an EventLog there.
  void watch() {
    callbacks.user_data = this;
    callbacks.on_event = &watchEvent;
  }

  // Stays empty until an event finds an activation directory, then keeps that one listing for the
  // rest of the test.
  std::vector<std::string> during;
  bool stagedDuring = false;
};

// A subagent of a Session preloads the Session's enabled skills its definition names, rendered
// as the Session renders a skill: its own folder, the workspace and the Session's id filled in.
TEST_F(SkillRunTest, ASubagentPreloadsTheSessionsSkillRenderedUnderTheSessionsId) {
  writeSkill("notes", "", "Session ${ZOZIRI_SESSION_ID} works in ${ZOZIRI_PROJECT_DIR}.\n");
  ASSERT_NO_FATAL_FAILURE(openWithSkills());
  SessionCore& core = *session->core;
  tools::SubagentServices& services = *core.subagents;
  EXPECT_EQ(services.sessionId, core.identity);
  tools::AgentDefinition noter;
  noter.name = "noter";
  noter.skills = {"notes"};
  // The definition joins the Session's own list, where the handler looks up the subagent_type
  // "noter" given in the call below.
  services.agentDefinitions->push_back(noter);
  tools::ToolContext context = core.toolContext;
  // Kept in a local because the context stores its address; it has to outlive the handler call.
  const providers::ProviderRecord record = core.provider.record();
  context.runProvider = &record;
  context.workingDirectory = workspace;
  enqueue(Reply().text("noted"));
  // The handler is called directly, without a Run of the Session around it, so the one request
  // body counted below is the subagent's own.
  auto answer = tools::agents::taskToolHandler(context, R"({"prompt":"p","subagent_type":"noter"})");
  ASSERT_TRUE(answer.has_value()) << errorName(answer.error());
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_THAT(bodies()[0], HasSubstr("# Skill preload: notes"));
  EXPECT_THAT(bodies()[0], HasSubstr("Session " + core.identity + " works in " + workspace + "."));
}

TEST_F(SkillRunTest, AnInlineSkillAppendsItsRecordAndItsInstructionsAsTwoUserMessages) {
  writeSkill("greet", "", "Greet the user warmly.\n", {{"notes/a.txt", "staged"}});
  watch();
  ASSERT_NO_FATAL_FAILURE(openWithSkills());
  const skills::SkillEntry& entry = entryNamed("greet");
  std::uint64_t usersBefore = 0;
  std::uint64_t reservedBefore = 0;
  {
    // The lock is held just for the two reads and given back at the end of the block, before the
    // Run starts to use the same temp root.
    std::lock_guard guard(tempRoot().lock);
    usersBefore = tempRoot().users;
    reservedBefore = tempRoot().reservedBytes;
  }
  enqueue(Reply().text("Hello there."));

  const testing_run::RunAnswer a = startSkill(1, "greet", R"({"values":["a"]})");
  ASSERT_EQ(a.status, 0u) << a.error;
  EXPECT_EQ(a.result.stop_reason, RUN_STOP_END_TURN);

  // The record is compared as exact text, so the order of its keys is part of the check, and so is
  // the arguments object written without spaces.
  const std::string record = R"({"type":"sorvik.skill-invocation/v1","catalog_revision":")" +
                             boundCatalog().catalogRevision + R"(","skill_id":")" + entry.skillId +
                             R"(","invocation_name":"greet","arguments":{"values":["a"]}})";
  // The flag of each pair is true for an assistant message and false for a user message. The body
  // names no argument, and the value "a" comes out as an "ARGUMENTS: a" line after it.
  const std::vector<std::pair<bool, std::string>> want = {
      {false, record}, {false, "# Skill: greet\n\nGreet the user warmly.\nARGUMENTS: a\n"}, {true, "Hello there."}};
  EXPECT_EQ(transcriptTexts(), want);
  // The model saw both messages.
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_THAT(bodies()[0], HasSubstr("sorvik.skill-invocation/v1"));
  // The request body is JSON, so the newlines after the heading appear as the two characters
  // backslash and n.
  EXPECT_THAT(bodies()[0], HasSubstr("# Skill: greet\\n\\nGreet the user warmly."));

  // While the Run ran, one activation directory held the staged resources; now it is gone and
  // the temp root's counts are back.
  ASSERT_EQ(during.size(), 1u);
  const std::string name = std::filesystem::path(during[0]).filename().string();
  // "activation-" has 11 characters and 32 lowercase hex digits follow, 43 in all; the search
  // below starts at 11 to skip the prefix.
  ASSERT_EQ(name.size(), 11u + 32u) << name;
  EXPECT_TRUE(name.starts_with("activation-"));
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 11), std::string::npos) << name;
  EXPECT_TRUE(stagedDuring);
  EXPECT_FALSE(std::filesystem::exists(during[0]));
  EXPECT_TRUE(activationDirectories().empty());
  std::lock_guard guard(tempRoot().lock);
  EXPECT_EQ(tempRoot().users, usersBefore);
  EXPECT_EQ(tempRoot().reservedBytes, reservedBefore);
}

TEST_F(SkillRunTest, ArgumentValuesAreWrittenAsJsonStringsOnOneLine) {
  writeSkill("greet", "", "Greet.\n");
  ASSERT_NO_FATAL_FAILURE(openWithSkills());
  enqueue(Reply().text("ok"));
  // In this raw string \n is a JSON escape: parsing turns it into a real newline, which the record
  // has to escape again.
  ASSERT_EQ(startSkill(1, "greet", R"({"values":["say \"hi\"\nnow","b"]})").status, 0u);
  const std::string record = transcriptTexts().at(0).second;
  EXPECT_THAT(record, HasSubstr(R"("arguments":{"values":["say \"hi\"\nnow","b"]}})"));
  // The escaped form holds a backslash and an n, so a real newline here would mean that a value
  // was copied in unescaped.
  EXPECT_EQ(record.find('\n'), std::string::npos);
}

TEST_F(SkillRunTest, RefusedRequestsLeaveTheTranscriptAlone) {
  writeSkill("greet", "", "Greet.\n");
  writeSkill("shell", "", "Today:\n```!\ndate\n```\n");
  writeSkill("own", "context: fork\nmodel: another-model\n", "Mine.\n");
  host.shell_policy = 1;  // no shell
  ASSERT_NO_FATAL_FAILURE(openWithSkills());
  std::string stale = boundCatalog().catalogRevision;
  // Swaps the first character for a different one, '0' for '1' and anything else for '0', so the
  // revision keeps its length and yet cannot equal the bound one.
  stale[0] = stale[0] == '0' ? '1' : '0';

  struct Case {
    std::string_view name;
    std::string_view skill;
    std::string_view arguments;
    std::string revision;
    testing_run::RunAnswer want;
  };
  const Case cases[] = {
      {"stale revision", "greet", "", stale, {12, "stale Skill catalog: StaleCatalog", {}}},
      {"shell block without shell", "shell", "", "", {15, "Skill policy violation: PolicyViolation", {}}},
      {"arguments beside values", "greet", R"({"values":[],"x":1})", "",
       {14, "invalid Skill arguments: InvalidArguments", {}}},
      {"a forked Skill with its own model", "own", "", "", {16, "Skill unavailable: ModelOverrideUnavailable", {}}},
  };
  std::uint64_t runId = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes a fresh run id, so that none of them can fail as a stale Run in place of the
    // expected error.
    const testing_run::RunAnswer a = startSkill(runId++, c.skill, c.arguments, c.revision);
    EXPECT_EQ(a.status, c.want.status);
    EXPECT_EQ(a.error, c.want.error);
    EXPECT_TRUE(transcriptTexts().empty());
    EXPECT_TRUE(activationDirectories().empty());
  }
  // No reply was queued either: each request has to fail before the model is asked.
  EXPECT_TRUE(bodies().empty());
}

TEST_F(SkillRunTest, AnAbortDuringTheActivationEndsTheRunWithoutAnOutcome) {
  // The body's shell block holds the activation until the host's abort arrives.
  writeSkill("slow", "", "Wait:\n```!\nsleep 2\n```\n");
  ASSERT_NO_FATAL_FAILURE(openWithSkills());
  std::atomic<bool> aborted{false};
  // Waits for the first activation directory and then aborts Run 1, which places the abort inside
  // the activation. The stop token covers a Run that ends without making a directory: the loop
  // would otherwise spin on and join would hang.
  std::jthread aborter([&](std::stop_token stop) {
    while (!stop.stop_requested() && activationDirectories().empty()) std::this_thread::yield();
    AbiBuffer error{};
    aborted = abi->session->abortRun(session, 1, 1, &error) == 0;
    freeAbiBuffer(&error);
  });
  const testing_run::RunAnswer a = startSkill(1, "slow", "");
  aborter.request_stop();
  aborter.join();
  ASSERT_TRUE(aborted.load());
  // An abort is an ending and not an error, so the status is 0 and the stop reason carries the
  // news.
  EXPECT_EQ(a.status, 0u) << a.error;
  EXPECT_EQ(a.result.stop_reason, RUN_STOP_ABORTED);
  EXPECT_TRUE(transcriptTexts().empty());
  EXPECT_TRUE(bodies().empty());
  EXPECT_TRUE(activationDirectories().empty());
  EXPECT_THAT(log.ofKind("run_state").back(), HasSubstr(R"("phase":"aborted")"));
}

TEST_F(SkillRunTest, TheActivationsOverlayHoldsTheWholeRun) {
  writeSkill("reader", "allowed-tools: Read\n", "Only read.\n");
  // Gives the allowed Read something to return; finding "seen" in the second request shows that
  // the tool really ran.
  std::ofstream(workspace + "/seen.txt") << "seen\n";
  ASSERT_NO_FATAL_FAILURE(openWithSkills());
  const std::string target = workspace + "/out.txt";
  enqueue(Reply().tool("call_read", "Read", R"({"file_path":")" + workspace + R"(/seen.txt"})"));
  enqueue(Reply().tool("call_write", "Write", R"({"file_path":")" + target + R"(","content":"x"})"));
  enqueue(Reply().text("done"));
  const testing_run::RunAnswer a = startSkill(1, "reader", "");
  ASSERT_EQ(a.status, 0u) << a.error;
  ASSERT_EQ(bodies().size(), 3u);
  // Read runs; Write is neither offered nor run.
  EXPECT_THAT(bodies()[1], HasSubstr("seen"));
  EXPECT_THAT(bodies()[1], Not(HasSubstr(R"({"name":"Write")")));
  // The refusal goes back to the model as the result of its call, so the Run continues and the
  // third reply ends it normally.
  EXPECT_THAT(bodies()[2], HasSubstr("Tool 'Write' is outside the current execution policy"));
  EXPECT_FALSE(std::filesystem::exists(target));
}

// The test above lets an allowed Read go first. Here the model's first reply is already the
// forbidden call, so an overlay put in place only after the first response would be noticed.
TEST_F(SkillRunTest, TheOverlayHoldsTheRunsFirstRequestAndItsFirstCall) {
  writeSkill("reader", "allowed-tools: Read\n", "Only read.\n");
  ASSERT_NO_FATAL_FAILURE(openWithSkills());
  const std::string target = workspace + "/first.txt";
  enqueue(Reply().tool("call_write", "Write", R"({"file_path":")" + target + R"(","content":"x"})"));
  enqueue(Reply().text("done"));
  const testing_run::RunAnswer a = startSkill(1, "reader", "");
  ASSERT_EQ(a.status, 0u) << a.error;
  ASSERT_EQ(bodies().size(), 2u);
  // The very first request offers Read and not Write; the Write the model sends anyway is refused.
  EXPECT_THAT(bodies()[0], HasSubstr(R"({"name":"Read")"));
  EXPECT_THAT(bodies()[0], Not(HasSubstr(R"({"name":"Write")")));
  EXPECT_THAT(bodies()[1], HasSubstr("Tool 'Write' is outside the current execution policy"));
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(SkillRunTest, ASkillRunWithAnOldRunIdIsStale) {
  writeSkill("greet", "", "Greet.\n");
  ASSERT_NO_FATAL_FAILURE(openWithSkills());
  enqueue(Reply().text("ok"));
  ASSERT_EQ(startSkill(5, "greet", "").status, 0u);
  // The id equals the last one and is not lower: a new Run needs a strictly higher id.
  const testing_run::RunAnswer a = startSkill(5, "greet", "");
  EXPECT_EQ(a.status, 4u);
  EXPECT_EQ(a.error, "stale run: StaleRun");
  // The three texts are the record, the instructions and the answer of the first Run; the stale
  // one adds nothing.
  EXPECT_EQ(transcriptTexts().size(), 3u);
}

// A journal another opener holds cannot be opened: the Run ends with RunJournalFailed, but the
// Session is not poisoned; once the journal is free, the next Runs start and end normally.
TEST_F(SkillRunTest, AForkedSkillWhoseJournalCannotBeOpenedFailsTheRunButNotTheSession) {
  writeSkill("probe", "context: fork\n", "Child task body.\n");
  ASSERT_NO_FATAL_FAILURE(openWithSkills());
  {
    // Takes the Session's own journal first. It stays taken until the end of this block, so the
    // Run below cannot open it.
    auto holder = journal::openToolObservationJournal(session->core->runJournalDirectory, "000000000000000000000000",
                                                      nullptr);
    ASSERT_TRUE(holder.has_value()) << errorName(holder.error());
    // No reply is queued, as the journal is opened before the child's first request.
    const testing_run::RunAnswer busy = startSkill(1, "probe", "");
    EXPECT_EQ(busy.status, 7u);
    // RunJournalFailed has no status of its own in the mapping and falls to the general 7; the
    // error text is what names it.
    EXPECT_EQ(busy.error, "DuvadAvaz error: RunJournalFailed");
    // Idle is the state from which the next Run can be admitted, which the two Runs after this
    // block confirm.
    EXPECT_EQ(session->core->state, static_cast<std::uint8_t>(CoreState::Idle));
    (void)journal::closeToolObservationJournal(**holder, "end_turn");
  }
  enqueue(Reply().text("child answer"));
  const testing_run::RunAnswer again = startSkill(2, "probe", "");
  ASSERT_EQ(again.status, 0u) << again.error;
  EXPECT_EQ(again.result.stop_reason, RUN_STOP_END_TURN);
  enqueue(Reply().text("plain answer"));
  EXPECT_EQ(startText(3, "and a plain Run").status, 0u);
}

TEST_F(SkillRunTest, AForkedSkillRunsItsBodyAsAChildWhoseAnswerEndsTheTranscript) {
  writeSkill("probe", "context: fork\n", "Child task body.\n");
  std::filesystem::create_directories(workspace);
  std::ofstream(workspace + "/seen.txt") << "seen\n";
  ASSERT_NO_FATAL_FAILURE(openWithSkills());
  // An earlier Run leaves a conversation the child must not see.
  enqueue(Reply().text("first answer"));
  ASSERT_EQ(startText(1, "an earlier question").status, 0u);
  // Drops the events of the first Run, so that the notices looked for below can only come from the
  // Skill Run.
  log.clear();

  enqueue(Reply().tool("child_read", "Read", R"({"file_path":")" + workspace + R"(/seen.txt"})"));
  enqueue(Reply().text("child answer"));
  const testing_run::RunAnswer a = startSkill(2, "probe", "");
  ASSERT_EQ(a.status, 0u) << a.error;
  EXPECT_EQ(a.result.stop_reason, RUN_STOP_END_TURN);

  // The child's first request holds its body as the one user message, under the subagent prompt.
  ASSERT_EQ(bodies().size(), 3u);
  // Index 0 is the earlier text Run. The child made two requests, 1 with its task and 2 with the
  // result of its Read.
  const std::string childBody = bodies()[1];
  EXPECT_THAT(childBody, HasSubstr("Child task body."));
  EXPECT_THAT(childBody, HasSubstr("You are a subagent. Complete the task and return a concise final answer."));
  EXPECT_THAT(childBody, Not(HasSubstr("an earlier question")));
  EXPECT_THAT(childBody, Not(HasSubstr("sorvik.skill-invocation/v1")));

  // The transcript gains the record and the child's answer.
  const auto texts = transcriptTexts();
  // Question and answer of the first Run, then the record and the child's answer; the child's Read
  // call leaves no message of its own.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_FALSE(texts[2].first);
  EXPECT_THAT(texts[2].second, HasSubstr("sorvik.skill-invocation/v1"));
  EXPECT_EQ(texts[3], (std::pair<bool, std::string>{true, "child answer"}));

  // Every notice of the child reached the host, its tool calls among them.
  bool sawChildTool = false;
  for (const std::string& e : log.ofKind("tool_start")) sawChildTool = sawChildTool || e.find("child_read") != std::string::npos;
  EXPECT_TRUE(sawChildTool);
  bool sawChildText = false;
  for (const std::string& e : log.ofKind("text_chunk")) sawChildText = sawChildText || e.find("child answer") != std::string::npos;
  EXPECT_TRUE(sawChildText);
  EXPECT_TRUE(activationDirectories().empty());

  // The child is journaled under its own prompt: the subagent section's manifest, its
  // provider attempts, its stop reason; the host was shown that manifest.
  auto journal = testing_support::readTextFile(session->core->runJournalDirectory + "/tool-observations.jsonl");
  ASSERT_TRUE(journal.has_value()) << journal.error();
  // The journal serves the whole Session, so the search runs from the end: the last run_started is
  // the child's, and what was written before it would spoil the check that the identity section is
  // absent.
  const std::size_t childStart = journal->rfind(R"("run_started")");
  ASSERT_NE(childStart, std::string::npos);
  const std::string child = journal->substr(childStart);
  EXPECT_THAT(child, HasSubstr(R"("quarniks:subagent")"));
  EXPECT_THAT(child, Not(HasSubstr(R"("quarniks:identity")")));
  EXPECT_THAT(child, HasSubstr(R"("provider_attempt")"));
  EXPECT_THAT(child, HasSubstr(R"("run_finished")"));
  EXPECT_THAT(child, HasSubstr(R"("end_turn")"));
  ASSERT_FALSE(log.ofKind("prompt_manifest").empty());
  EXPECT_THAT(log.ofKind("prompt_manifest").back(), HasSubstr("quarniks:subagent"));
}

TEST(ChargeSkillMessagesTest, EachTextCostsItsLengthAndFourteenBytes) {
  PayloadBudget budget;
  budget.maxMessageBytes = 100;
  {
    PayloadAccount account(budget, 0);
    ASSERT_TRUE(chargeSkillMessages(account, {"abc", "de"}).has_value());
    // The two texts cost 17 and 16 bytes, 33 together, and the account adds its reservation
    // overhead once.
    EXPECT_EQ(account.view().baseBytes, 3u + 14u + 2u + 14u + budget.reservationOverhead);
    EXPECT_EQ(account.state(), kAccountWithinBudget);
  }
  {
    // Over the per-part limit: the payload limit is recorded.
    PayloadAccount account(budget, 0);
    // 87 + 14 is 101, one byte above the limit of 100; a text of 86 bytes would just reach it.
    EXPECT_THAT(chargeSkillMessages(account, {std::string(87, 'x')}), ErrorIs(Error::ResourceLimit));
    EXPECT_EQ(account.state(), kAccountPayloadLimit);
  }
  {
    PayloadAccount account(budget, 0);
    // The byte 0xFF cannot occur in UTF-8, so this short text is refused for its encoding and not
    // for its length.
    EXPECT_THAT(chargeSkillMessages(account, {"\xff"}), ErrorIs(Error::ResourceLimit));
    EXPECT_EQ(account.state(), kAccountPayloadLimit);
  }
  {
    // Past the account's room: exhausted.
    PayloadBudget small = budget;
    small.budgetTotal = 2000;
    // The account starts with 1990 of its 2000 bytes used; the text's 17 would make 2007, although
    // the message itself is well below the limit of 100.
    PayloadAccount account(small, 1990);
    EXPECT_THAT(chargeSkillMessages(account, {"abc"}), ErrorIs(Error::BudgetExhausted));
    EXPECT_EQ(account.state(), kAccountBudgetExhausted);
  }
}

}  // namespace
}  // namespace engine::core
