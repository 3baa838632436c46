// Summary compaction: the split rule, the savings rule, the prefix rendering, the preserved
// requests, the template files, the compare-and-swap commit, and whole compactions through the
// real messages-API client against the fake provider.
#include "engine/context/summary_compaction.h"

#include <sys/stat.h>

#include <cstdlib>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/context/estimate_render.h"
#include "engine/context/token_estimate.h"
#include "engine/providers/provider_client.h"
#include "tests/support/fake_provider.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"
#include "engine/context/context_test_support.h"
#include "tests/support/scoped_env.h"

namespace engine::context {
namespace {

using testing_support::IsOk;

using providers::ContentBlock;
using providers::Transcript;
using providers::TranscriptMessage;

using testing_messages::assistantText;
using testing_messages::userText;
std::string fixture(std::string_view name) { return testing_messages::compactionFixture(name); }
// The message holds a tool call and no text, so it never begins with a tool_result and the split
// walk stops on it.
TranscriptMessage assistantCall(std::string id) {
  TranscriptMessage m;
  m.assistant = true;
  m.blocks.push_back(ContentBlock::toolUse(id, "Read", R"({"file_path":"/a"})"));
  return m;
}
// The role stays at its default, user, because tool results travel in user messages. A user
// message that begins with such a block is what the split rule steps over, since keeping it would
// separate the result from its call.
TranscriptMessage userResult(std::string id, std::string content) {
  TranscriptMessage m;
  m.blocks.push_back(ContentBlock::toolResult(std::move(id), std::move(content)));
  return m;
}

using testing_support::ScopedEnv;

// ---- The split rule ----

TEST(SummaryCompactionSplit, KeepCountsAndToolResultWalk) {
  // With three messages the split is 3 - keep, so keep 2 gives index 1. Keep 0 and keep 1 both
  // give 2, because keep 0 is treated as count - 1.
  std::vector<TranscriptMessage> three{userText("a"), assistantText("b"), userText("c")};
  EXPECT_EQ(compactionSplitPoint(three, 0), 2u);  // keep 0: the last message stays active
  EXPECT_EQ(compactionSplitPoint(three, 1), 2u);
  EXPECT_EQ(compactionSplitPoint(three, 2), 1u);
  // Nothing is older than the kept part once keep reaches the count, so there is no split, rather
  // than a split at 0.
  EXPECT_EQ(compactionSplitPoint(three, 3), std::nullopt);
  EXPECT_EQ(compactionSplitPoint(three, 9), std::nullopt);
  // The count-against-keep test has to come before the keep 0 rule: for an empty transcript count
  // - 1 would wrap around in unsigned arithmetic.
  EXPECT_EQ(compactionSplitPoint({}, 0), std::nullopt);

  // A kept part never opens with orphaned tool results, and never passes the last message.
  std::vector<TranscriptMessage> calls{userText("go"), assistantCall("t1"), userResult("t1", "x"),
                                       assistantCall("t2"), userResult("t2", "y")};
  // 5 - 3 = 2 lands on the result of t1, whose call at index 1 would be summarised away. The walk
  // goes on to the assistant message at 3, so only two messages stay active although three were
  // asked for.
  EXPECT_EQ(compactionSplitPoint(calls, 3), 3u);  // 2 is a tool result: moves to 3
  EXPECT_EQ(compactionSplitPoint(calls, 1), 4u);  // the last one is a tool result: stays
  calls.push_back(TranscriptMessage{});  // a message without blocks ends the walk
  // 6 - 1 = 5 is the empty user message itself. It has no first block to look at, so the walk must
  // test for that before it reads the block's kind.
  EXPECT_EQ(compactionSplitPoint(calls, 1), 5u);
}

TEST(SummaryCompactionSavings, CeilingOfThePercent) {
  struct Case {
    std::uint64_t before, after, percent;
    bool want;
  };
  // The required saving is rounded up: 5 percent of 101 is 5.05, so 6 tokens must go and 95 passes
  // while 96 fails. Percent 0 accepts even a growth from 1000 to 1200, yet 0 to 0 fails at 5
  // percent although its ceiling is 0. In the UINT64_MAX rows the needed saving is exactly 2^63,
  // which before x percent in 64 bits could not yield without overflowing.
  const Case cases[] = {
      {1000, 950, 5, true},   {1000, 951, 5, false}, {101, 95, 5, true},  {101, 96, 5, false},
      {1000, 1000, 5, false}, {1000, 1200, 5, false}, {1000, 1200, 0, true}, {0, 0, 5, false},
      {UINT64_MAX, UINT64_MAX / 2, 50, true}, {UINT64_MAX, UINT64_MAX / 2 + 1, 50, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(savingsSufficient(c.before, c.after, c.percent), c.want)
        << c.before << " " << c.after << " " << c.percent;
  }
}

// ---- Rendering and preserved requests ----

TEST(SummaryCompactionRender, OneLinePerMessage) {
  std::vector<TranscriptMessage> prefix;
  TranscriptMessage mixed = assistantText("Looking.");
  mixed.blocks.push_back(ContentBlock::thinking("hidden"));
  mixed.blocks.push_back(ContentBlock::toolUse("t1", "Grep", "{}"));
  mixed.blocks.push_back(ContentBlock::reasoningItem("m", "{}"));
  prefix.push_back(userText("find it"));
  prefix.push_back(std::move(mixed));
  TranscriptMessage results;
  // The explicit length covers five bytes, two of which are not valid UTF-8. Each bad byte becomes
  // a U+FFFD of its own (EF BF BD), so the rendering is longer than the content.
  results.blocks.push_back(ContentBlock::toolResult("t1", std::string("ok\xFF\xFEz", 5)));
  // This is 100 bytes over the limit for a shown result. The cut leaves no mark in the rendering,
  // unlike the cut of a preserved request.
  results.blocks.push_back(ContentBlock::toolResult("t2", std::string(600, 'r')));
  results.blocks.push_back(ContentBlock::image("image/png", "AAAA"));
  prefix.push_back(std::move(results));

  // Blocks follow one another with nothing between them, and the thinking and reasoning blocks
  // leave no trace, not even a gap. The message of tool results is labelled "User: " because the
  // label comes from the role alone.
  EXPECT_EQ(renderCompactionPrefix(prefix),
            "User: find it\nAssistant: Looking.[tool Grep]\nUser: [result: ok\xEF\xBF\xBD\xEF\xBF\xBDz]"
            "[result: " + std::string(500, 'r') + "][image image/png]\n");
}

// A prefix whose estimate is large enough that the settings budget decides.
std::vector<TranscriptMessage> prefixWithRequests(std::vector<std::string> requests,
                                                  std::size_t fillerBytes) {
  // Every request is followed by an answer, so request k (from 0) sits at index 2k. The section
  // numbers messages from 1, which is why the expected labels are [1], [3], [5] and [7].
  std::vector<TranscriptMessage> prefix;
  for (std::string& request : requests) {
    prefix.push_back(userText(std::move(request)));
    prefix.push_back(assistantText("ok"));
  }
  // The filler is an assistant text, so it raises the prefix's estimate without becoming a
  // request. At four bytes per token 400000 bytes are about 100000 tokens, and a quarter of that,
  // 25000, stays above the largest budget used here, 20000.
  prefix.push_back(assistantText(std::string(fillerBytes, 'f')));
  return prefix;
}

TEST(SummaryCompactionPreserved, BudgetBoundaryAt64Tokens) {
  const auto prefix = prefixWithRequests({"build the parser"}, 400000);
  // The request is only 16 bytes, about 4 tokens, and would fit easily. It is the budget that is
  // too small: below 64 tokens no section is written at all.
  EXPECT_EQ(preservedRequestsSection(prefix, 63), "");
  EXPECT_EQ(preservedRequestsSection(prefix, 64),
            std::string(kPreservedRequestsHead) + "\n[1] build the parser\n");
  EXPECT_EQ(preservedRequestsSection(prefix, 0), "");
  // A quarter of the prefix's own estimate bounds the budget too.
  const auto small = prefixWithRequests({"x"}, 248);
  // The texts come to about 250 bytes, some 63 tokens, and a quarter of that is far below the 64
  // minimum, so the generous setting of 20000 does not help.
  EXPECT_EQ(preservedRequestsSection(small, 20000), "");
}

TEST(SummaryCompactionPreserved, LongFirstRequestCutTo12000Bytes) {
  // 20,000 ASCII bytes are 5,000 tokens; the first request is held to 4,000 tokens.
  const std::string first(20000, 'q');
  // The cut allows three bytes per token where the estimate counts four: 4000 tokens x 3 = 12000
  // bytes. The mark is added after the cut and is not part of the 12000.
  const auto prefix = prefixWithRequests({first}, 400000);
  const std::string section = preservedRequestsSection(prefix, 20000);
  EXPECT_EQ(section, std::string(kPreservedRequestsHead) + "\n[1] " + std::string(12000, 'q') +
                         " \xE2\x80\xA6[truncated]\n");
}

TEST(SummaryCompactionPreserved, NewestRequestsFillTheRestOfTheBudget) {
  // Budget 400: first 100 tokens, then the newest (150) and the next (150) fit whole and use
  // the budget up, so the walk stops.
  const auto prefix = prefixWithRequests(
      {std::string(400, 'a'), std::string(1000, 'b'), std::string(600, 'c'), std::string(600, 'd')},
      400000);
  // Requests are chosen first one first and then from the newest backwards, but written in
  // transcript order. Request [3] is left out without a mark, as 400 - 100 - 150 - 150 leaves
  // nothing for it.
  EXPECT_EQ(preservedRequestsSection(prefix, 400),
            std::string(kPreservedRequestsHead) + "\n[1] " + std::string(400, 'a') + "\n\n[5] " +
                std::string(600, 'c') + "\n\n[7] " + std::string(600, 'd') + "\n");
  // Budget 600: 500 left after the first; the newest two fit (200 left), the second (250) does
  // not and is cut to 600 bytes because at least 200 tokens remain.
  EXPECT_EQ(preservedRequestsSection(prefix, 600),
            std::string(kPreservedRequestsHead) + "\n[1] " + std::string(400, 'a') + "\n\n[3] " +
                std::string(600, 'b') + " \xE2\x80\xA6[truncated]\n\n[5] " + std::string(600, 'c') +
                "\n\n[7] " + std::string(600, 'd') + "\n");
}

TEST(SummaryCompactionPreserved, InjectedContextIsNotARequest) {
  // Each of these texts begins with a tag of injected context or is empty. The first one also
  // shows that leading blanks and newlines are skipped before the tag is looked for.
  std::vector<TranscriptMessage> prefix =
      prefixWithRequests({"  \n<system-reminder>be brief</system-reminder>", "<kg-recall>x", "",
                          "<context-note>y", "<teammate-message>z", "<task-notification>w"},
                         400000);
  // Without a single real request the result is the empty string, not a heading with nothing under
  // it, so callers can append it unconditionally.
  EXPECT_EQ(preservedRequestsSection(prefix, 20000), "");
  // The first text block counts, after blocks of other kinds; a later text does not.
  TranscriptMessage withResult = userResult("t", "out");
  withResult.blocks.push_back(ContentBlock::text("then fix it"));
  withResult.blocks.push_back(ContentBlock::text("and this is not taken"));
  // Inserted at index 1, the message is labelled [2]: the number is the position in the prefix,
  // not a running count of requests.
  prefix.insert(prefix.begin() + 1, std::move(withResult));
  EXPECT_EQ(preservedRequestsSection(prefix, 20000),
            std::string(kPreservedRequestsHead) + "\n[2] then fix it\n");
}

// ---- Templates ----

TEST(SummaryCompactionTemplates, EmbeddedTextsAndFiles) {
  EXPECT_EQ(kEmbeddedSummaryPrompt.size(), 862u);
  EXPECT_EQ(kEmbeddedSummaryPrefix.size(), 400u);
  testing_support::TempDir dir;
  const std::string good = dir.write("prompt.txt", "custom prompt");
  // One byte over the limit selects the embedded text, while the next file, exactly at the limit,
  // is still used. An oversized file is refused whole, not cut.
  const std::string big = dir.write("big.txt", std::string(kTemplateFileMaxBytes + 1, 'b'));
  const std::string exact = dir.write("exact.txt", std::string(kTemplateFileMaxBytes, 'e'));

  struct Case {
    // Null stands for an unset variable, as opposed to one set to the empty string. The pointers
    // for the three written files borrow from the strings above, which must outlive the loop.
    const char* value;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, std::string(kEmbeddedSummaryPrompt)},
      {"", std::string(kEmbeddedSummaryPrompt)},
      {good.c_str(), "custom prompt"},
      {exact.c_str(), std::string(kTemplateFileMaxBytes, 'e')},
      {big.c_str(), std::string(kEmbeddedSummaryPrompt)},
      {"/nonexistent/prompt.txt", std::string(kEmbeddedSummaryPrompt)},
      {dir.path().c_str(), std::string(kEmbeddedSummaryPrompt)},  // a directory cannot be read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    // The variable is set anew for each case, so the function has to read the environment on every
    // call; a value remembered from the first case would fail the later ones.
    ScopedEnv env("QUARNIKS_COMPACT_PROMPT_FILE", c.value);
    EXPECT_EQ(loadTemplateFile(kCompactPromptFileVariable, kEmbeddedSummaryPrompt), c.want);
  }
}

TEST(SummaryCompactionTemplates, PrefixIsTrimmedAndJoined) {
  // The embedded prefix is 400 bytes and its last one is trailing white space, hence 399. The trim
  // and the added "\n" give exactly one line break, however the template ends.
  EXPECT_EQ(prefixSummary("S"), std::string(kEmbeddedSummaryPrefix.substr(0, 399)) + "\nS");
  testing_support::TempDir dir;
  const std::string file = dir.write("prefix.txt", "Prior summary: \t\r\n\n");
  ScopedEnv env("QUARNIKS_COMPACT_SUMMARY_PREFIX_FILE", file.c_str());
  EXPECT_EQ(prefixSummary("S"), "Prior summary:\nS");
  EXPECT_EQ(summaryRequestText("User: x\n"), "Summarize this conversation for compaction:\n\nUser: x\n");
}

// ---- Snapshot and commit ----

void fill(Transcript& t, std::vector<TranscriptMessage> messages) {
  t.messages = std::move(messages);
  // A value other than 0 lets the tests tell the recorded live generation from the generation of
  // the private copy, which starts at 0.
  t.generation = 5;
}

TEST(SummaryCompactionCommit, MovesTheStartAndCarriesFlags) {
  Transcript live;
  fill(live, {userText("a"), assistantCall("t1"), userResult("t1", "r"), assistantText("d")});
  // Both flags are set on a message in the part to be summarised. It stays in the message list
  // after the commit, so losing its flags there would still be a change to the live transcript.
  live.messages[2].flag = true;
  live.messages[2].blocks[0].textOnly = true;
  live.summary = "old";
  live.usageAnchor = {100, 4, true};
  auto snapshot = snapshotTranscript(live, 1);
  ASSERT_THAT(snapshot, IsOk());
  CompactionSnapshot& snap = **snapshot;
  // 4 - 1 = 3 is an assistant text, so the walk does not move the split and the tail holds that
  // one message.
  EXPECT_EQ(snap.split, 3u);
  EXPECT_EQ(snap.tail.size(), 1u);
  EXPECT_EQ(snap.recordedGeneration, 5u);
  // The live summary "old" is not taken into the copy; the new summary replaces it rather than
  // being added to it.
  EXPECT_TRUE(snap.copy.summary.empty());
  // The test does by hand what the summary phase does between snapshot and commit. The commit
  // takes the start and the summary from the copy, so both must be set before it is called.
  snap.copy.startIndex = 3;
  snap.copy.summary = "new";
  ASSERT_TRUE(commitCompaction(live, snap));
  EXPECT_EQ(live.startIndex, 3u);
  EXPECT_EQ(live.summary, "new");
  EXPECT_EQ(live.generation, 6u);
  EXPECT_EQ(live.compactionCount, 1u);
  EXPECT_FALSE(live.usageAnchor.present);
  // Compaction shortens the active part only. All four messages are still there, the first three
  // now lying before the start index.
  EXPECT_EQ(live.messages.size(), 4u);
  EXPECT_TRUE(live.messages[2].flag);
  EXPECT_TRUE(live.messages[2].blocks[0].textOnly);
}

TEST(SummaryCompactionCommit, RefusedWhenTheLiveTranscriptChanged) {
  struct Case {
    const char* name;
    void (*change)(Transcript&);
  };
  // Each case makes one change. Three of them leave the generation at 5, so only the comparison of
  // the kept tail can refuse them: by its length, by a text, or by the error bit alone. The
  // remaining case leaves the messages as they were and relies on the generation.
  const Case cases[] = {
      {"appended", [](Transcript& t) { t.messages.push_back(userText("more")); }},
      {"generation", [](Transcript& t) { ++t.generation; }},
      {"tail rewritten", [](Transcript& t) { t.messages.back().blocks[0].first = "other"; }},
      {"tail error bit", [](Transcript& t) { t.messages.back().blocks[0].isError = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transcript live;
    // The last message is a tool result, but the split never passes the last message, so it stays
    // at 2. The two tail cases therefore change a message that the snapshot has recorded.
    fill(live, {userText("a"), assistantText("b"), userResult("t", "c")});
    auto snapshot = snapshotTranscript(live, 1);
    ASSERT_THAT(snapshot, IsOk());
    (*snapshot)->copy.startIndex = 2;
    (*snapshot)->copy.summary = "s";
    c.change(live);
    // Read after the change, so the check below shows that the refused commit itself did not
    // advance the generation, also in the case that raised it.
    const std::uint64_t generation = live.generation;
    EXPECT_FALSE(commitCompaction(live, **snapshot));
    EXPECT_EQ(live.startIndex, 0u);
    EXPECT_EQ(live.summary, "");
    EXPECT_EQ(live.generation, generation);
    EXPECT_EQ(live.compactionCount, 0u);
  }
  // Flags alone are not a change.
  TranscriptMessage a = userResult("t", "c"), b = userResult("t", "c");
  b.flag = true;
  b.blocks[0].textOnly = true;
  EXPECT_TRUE(messagesEqual(a, b));
  b.assistant = true;
  EXPECT_FALSE(messagesEqual(a, b));
}

// ---- Whole compactions through the provider client ----

class SummaryCompactionStream : public ::testing::Test {
 protected:
  void SetUp() override {
    auto handle = providers::makeProvider(0, "test-key", "zoziri-sonnet-4-5",
                                          std::string_view(url_), false,
                                          providers::builtinDialectLookup(), {});
    ASSERT_TRUE(handle.has_value());
    // The handle is moved into the fixture before the record is taken from it, so the record comes
    // from the handle that lives as long as the test.
    handle_ = std::move(*handle);
    record_ = handle_.record();
  }

  // A transcript of `n` alternating messages, the first user message the task.
  static void conversation(Transcript& t, std::size_t n, std::size_t bytesEach = 4000) {
    // Messages are added directly, without touching the generation. Even indices are user texts
    // and odd ones long assistant texts: five messages give the task, a long text, "next 2", a
    // long text and "next 4".
    t.messages.push_back(userText("Write a parser of the log format."));
    for (std::size_t i = 1; i < n; ++i) {
      t.messages.push_back(i % 2 == 1 ? assistantText(std::string(bytesEach, 'a'))
                                      : userText("next " + std::to_string(i)));
    }
  }

  testing_support::FakeProvider provider_;
  // Initialised from provider_, so it must stay declared after it. SetUp hands out a view of this
  // string, which is why it is a member and not a local.
  std::string url_ = provider_.url("/v1/messages");
  providers::ProviderHandle handle_;
  providers::ProviderRecord record_;
  support::AbortFlag abort_{0};
};

TEST_F(SummaryCompactionStream, CommitsThePrefixedModelSummary) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(fixture("summary.sse")));
  Transcript t;
  conversation(t, 3);
  CompactionSettings settings;
  settings.keepCount = 0;  // three messages, keep 0: the last one stays active
  settings.anchorText = std::string_view("\n\n## anchor");
  settings.minimumSavingsPercent = 5;
  // The prefix is about 4033 bytes, or 1008 tokens, so its quarter of roughly 252 tokens is the
  // real limit here. That is above the minimum of 64 and ample for the one short request.
  settings.preservedRequestsBudget = 20000;
  const CompactionReport report = summarizeForCompaction(t, record_, &abort_, settings);

  ASSERT_FALSE(report.error.has_value());
  EXPECT_EQ(report.outcome, SummaryOutcome::Compacted);
  EXPECT_EQ(report.summaryStatus, SummaryStatus::Success);
  EXPECT_TRUE(report.attempted);
  EXPECT_EQ(report.dropped, 2u);
  EXPECT_EQ(report.activeMessages, 1u);
  EXPECT_EQ(report.usage.inputTokens, 1200u);
  EXPECT_EQ(report.usage.cacheReadTokens, 300u);
  EXPECT_LT(report.afterTokens, report.beforeTokens);
  EXPECT_EQ(t.startIndex, 2u);
  EXPECT_EQ(t.compactionCount, 1u);
  // The order for a model summary is prefix, summary, anchor, preserved requests. In the fallback
  // the anchor comes last instead.
  EXPECT_EQ(t.summary, std::string(kEmbeddedSummaryPrefix.substr(0, 399)) +
                           "\n1. The user asked for a parser of the log format.\n2. The parser reads "
                           "headers; the body is next.\n\n## anchor" +
                           std::string(kPreservedRequestsHead) +
                           "\n[1] Write a parser of the log format.\n");

  // The request: one user message with the rendering, the embedded prompt as system.
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].body, ::testing::HasSubstr("Summarize this conversation for compaction:"
                                                     "\\n\\nUser: Write a parser of the log format.\\n"
                                                     "Assistant: aaaa"));
  EXPECT_THAT(requests[0].body, ::testing::HasSubstr("CONTEXT CHECKPOINT COMPACTION"));
  // The summary request offers no tools, so the model has nothing to call and can only answer with
  // text.
  EXPECT_THAT(requests[0].body, ::testing::Not(::testing::HasSubstr("\"tools\"")));
}

// A message appended while the model writes: the work is discarded with ConcurrentMutation and
// the live transcript keeps the new message and nothing of the compaction.
TEST_F(SummaryCompactionStream, AppendWhileTheSummaryStreamsIsAConcurrentMutation) {
  testing_support::ScriptedResponse slow = testing_support::sseResponse(fixture("summary.sse"));
  // The delay on every piece keeps the stream open long enough for the append to land before the
  // commit is checked.
  for (auto& piece : slow.pieces) piece.delay = std::chrono::milliseconds(100);
  provider_.enqueue("/v1/messages", slow);
  Transcript t;
  conversation(t, 5);
  CompactionSettings settings;
  settings.keepCount = 1;
  settings.minimumSavingsPercent = 5;

  std::thread appender([&] {
    // Once the request has arrived the snapshot has been taken, since it comes first. An append
    // made earlier would simply be part of the snapshot and no conflict would arise.
    ASSERT_TRUE(provider_.waitForRequests(1, std::chrono::seconds(20)));
    // This lock can be had while the summary streams because the compaction does not hold it
    // during the request.
    std::unique_lock lock(t.lock);
    t.messages.push_back(userText("one more thing"));
    ++t.generation;
  });
  const CompactionReport report = summarizeForCompaction(t, record_, &abort_, settings);
  // The join must come before the checks, because the other thread writes to the transcript they
  // read.
  appender.join();

  EXPECT_EQ(report.error, Error::ConcurrentMutation);
  EXPECT_EQ(t.messages.size(), 6u);
  EXPECT_EQ(t.startIndex, 0u);
  EXPECT_EQ(t.summary, "");
  EXPECT_EQ(t.compactionCount, 0u);
}

TEST_F(SummaryCompactionStream, FailedRequestWithOnlyInjectedTextsDropsTheSummary) {
  testing_support::ScriptedResponse failure;
  failure.status = 500;
  failure.body = R"({"type":"error","error":{"type":"api_error","message":"boom"}})";
  provider_.enqueue("/v1/messages", failure);
  Transcript t;
  // The only user text before the split is injected context, so the fallback has no request to
  // preserve.
  t.messages.push_back(userText("\n <system-reminder>rules</system-reminder>"));
  t.messages.push_back(assistantText(std::string(400000, 'a')));
  t.messages.push_back(userText("latest"));
  t.summary = "an older summary";
  CompactionSettings settings;
  settings.keepCount = 1;
  settings.preservedRequestsBudget = 20000;
  const CompactionReport report = summarizeForCompaction(t, record_, &abort_, settings);
  ASSERT_FALSE(report.error.has_value());
  EXPECT_EQ(report.outcome, SummaryOutcome::Degraded);
  EXPECT_EQ(report.summaryStatus, SummaryStatus::Degraded);
  // The start still moves to 3 - 1 = 2 although no summary exists. A failed request degrades the
  // compaction; it does not cancel it, and it is not reported as an error.
  EXPECT_EQ(t.startIndex, 2u);
  // With no requests the fallback heading is left out too, and the older summary does not survive.
  EXPECT_EQ(t.summary, "");
}

TEST_F(SummaryCompactionStream, EmptyModelTextFallsBackToTheUsersRequests) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(fixture("empty_summary.sse")));
  Transcript t;
  // Two assistant texts of 100000 bytes make the prefix about 50000 tokens, whose quarter, 12500,
  // leaves ample room for both short requests. "next 4" is the kept message and so does not appear
  // in the summary.
  conversation(t, 5, 100000);
  CompactionSettings settings;
  settings.keepCount = 1;
  settings.anchorText = std::string_view("\n\n## anchor");
  settings.preservedRequestsBudget = 20000;
  const CompactionReport report = summarizeForCompaction(t, record_, &abort_, settings);
  EXPECT_EQ(report.outcome, SummaryOutcome::Degraded);
  EXPECT_EQ(t.summary, std::string(kFallbackSummaryHead) + std::string(kPreservedRequestsHead) +
                           "\n[1] Write a parser of the log format.\n\n[3] next 2\n" + "\n\n## anchor");
  // Usage is taken from the stream's events as they come, so tokens spent on an answer without
  // text are still reported.
  EXPECT_EQ(report.usage.inputTokens, 900u);
}

// A summary stream whose body ends before message_stop is not a summary: the compaction falls
// back to the user's requests, and none of the cut text stands in for the dropped messages.
TEST_F(SummaryCompactionStream, ACutSummaryStreamFallsBackToTheUsersRequests) {
  std::string cut = fixture("summary.sse");
  // Everything from the closing event to the end goes, while the summary text before it arrives
  // complete. Should the fixture lack that event, erase throws std::out_of_range and the test
  // fails instead of passing on an uncut stream.
  cut.erase(cut.find("event: message_stop"));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(cut));
  Transcript t;
  conversation(t, 5, 100000);
  CompactionSettings settings;
  settings.keepCount = 1;
  settings.anchorText = std::string_view("\n\n## anchor");
  settings.preservedRequestsBudget = 20000;
  const CompactionReport report = summarizeForCompaction(t, record_, &abort_, settings);
  EXPECT_EQ(report.outcome, SummaryOutcome::Degraded);
  EXPECT_EQ(t.summary, std::string(kFallbackSummaryHead) + std::string(kPreservedRequestsHead) +
                           "\n[1] Write a parser of the log format.\n\n[3] next 2\n" + "\n\n## anchor");
  EXPECT_EQ(t.summary.find("The parser reads headers"), std::string::npos);
}

TEST_F(SummaryCompactionStream, SummaryThatSavesTooLittleChangesNothing) {
  // A summary much larger than the few bytes it replaces.
  std::string big = fixture("summary.sse");
  const std::string from = "The user asked for a parser of the log format.";
  // The replacement is about 7500 tokens against the 2000 of the 8000-byte answer it would stand
  // for, so the estimate rises and no saving is possible.
  big.replace(big.find(from), from.size(), std::string(30000, 's'));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(big));
  Transcript t;
  conversation(t, 3, 8000);
  const std::uint64_t generation = t.generation;
  CompactionSettings settings;
  settings.keepCount = 1;
  settings.minimumSavingsPercent = 5;
  const CompactionReport report = summarizeForCompaction(t, record_, &abort_, settings);
  EXPECT_EQ(report.outcome, SummaryOutcome::NoChange);
  // With no reserve set, the pre-check lets the request through; it is the second check, made with
  // the real summary, that turns the work down. The summary's size is reported even so.
  EXPECT_TRUE(report.attempted);
  EXPECT_EQ(report.afterTokens, report.beforeTokens);
  EXPECT_GT(report.summaryTokens, 7000u);
  EXPECT_EQ(t.startIndex, 0u);
  EXPECT_EQ(t.generation, generation);
  EXPECT_EQ(t.summary, "");
}

TEST_F(SummaryCompactionStream, PreCheckSkipsThePaidRequest) {
  Transcript t;
  conversation(t, 3, 100);
  CompactionSettings settings;
  settings.keepCount = 1;
  settings.minimumSavingsPercent = 5;
  // The reserve is added to the estimate of the compacted transcript, which then lies far above
  // the estimate before, so the savings check fails ahead of any request.
  settings.summaryReserve = 1000000;  // no summary could be small enough
  const CompactionReport report = summarizeForCompaction(t, record_, &abort_, settings);
  EXPECT_EQ(report.outcome, SummaryOutcome::NoChange);
  // This is what tells a skipped compaction from one that was paid for and then discarded, as both
  // report NoChange.
  EXPECT_FALSE(report.attempted);
  EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(SummaryCompactionStream, AbortAndRefusedApprovalLeaveTheTranscript) {
  Transcript t;
  conversation(t, 5);
  CompactionSettings settings;
  settings.keepCount = 1;
  abort_.store(support::kAbortBit);
  CompactionReport report = summarizeForCompaction(t, record_, &abort_, settings);
  EXPECT_EQ(report.outcome, SummaryOutcome::Aborted);
  EXPECT_FALSE(report.attempted);
  // The flag belongs to the fixture and stays raised until it is cleared. Otherwise the second
  // call would end on the abort and never show what a refusal does.
  abort_.store(0);
  settings.approval = ApprovalCallback{.context = nullptr, .function = [](void*) { return false; },
                                       .present = true};
  report = summarizeForCompaction(t, record_, &abort_, settings);
  // A refused approval is reported as Aborted, the same outcome as a raised flag, and like it
  // comes before any request is sent.
  EXPECT_EQ(report.outcome, SummaryOutcome::Aborted);
  EXPECT_TRUE(provider_.requests().empty());
  EXPECT_EQ(t.startIndex, 0u);
  EXPECT_EQ(t.compactionCount, 0u);
}

}  // namespace
}  // namespace engine::context
