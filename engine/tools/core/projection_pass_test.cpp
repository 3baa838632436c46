/*
 * Checks how a batch of tool results is held to byte budgets: large results move to an artifact
 * store and leave a JSON projection with a preview behind. The ProjectionPassTest cases build
 * owned Result records, point at them with refsOf, run projectToolResult, and then read both the
 * returned counters and the texts rewritten in place. Their fixture supplies a store directory and
 * a reset usage count, so exact byte totals can be expected. The other tests cover the budget
 * arithmetic, the image bytes of a transcript, the log line written by a child process, and totals
 * shared by threads.
 */
#include "engine/tools/core/projection_pass.h"

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/providers/transcript.h"
#include "engine/support/log_capture_test.h"
#include "engine/tools/artifacts/artifact_store.h"
#include "engine/tools/artifacts/publish_test.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using ::testing::HasSubstr;
using testing_support::TempDir;
namespace testing_logs = engine::support::testing_logs;

// Must stay equal to the suite and test name of the disabled test further down, or the logging
// test has no child to run.
constexpr std::string_view kLogChild = "ProjectionPassLogChild.DISABLED_Run";

// The edge-case limits: P = 25,000, T = 204,800, no override (B = 24,360).
ProjectionLimits limitsFor(std::string_view root) {
  return ProjectionLimits{.storeRoot = root,
                          .perResultLimit = 25000,
                          .turnBudget = 204800,
                          .imageBudgetRemaining = kRunImageBudgetBytes};
}

// Owns the text that a BatchResultRef points to, so a test can look at the rewritten text after
// the pass.
struct Result {
  std::string tool;
  std::string text;
  bool isError = false;
};

// The refs hold the address of each element's text, so the vector must not grow, shrink or be
// destroyed while they are in use. Build all the results first, then call this.
std::vector<BatchResultRef> refsOf(std::vector<Result>& results) {
  std::vector<BatchResultRef> refs;
  for (Result& r : results) refs.push_back({.toolName = r.tool, .text = &r.text, .isError = r.isError});
  return refs;
}

platform::json::Value parsed(const std::string& text) {
  // A parse failure is recorded without stopping the test: the caller goes on with a default
  // value. The message shows at most 200 bytes, since these texts can be very long.
  auto value = platform::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text.substr(0, 200);
  return value ? std::move(*value) : platform::json::Value();
}

// Gives the largest 64-bit value when the member is absent or is not an unsigned integer. No test
// expects that number, so a missing field fails the comparison instead of being dereferenced or
// passing as 0.
std::uint64_t member(const platform::json::Value& v, std::string_view key) {
  const platform::json::Value* m = v.find(key);
  return m == nullptr ? ~std::uint64_t{0} : m->asUint64().value_or(~std::uint64_t{0});
}

// The two marker strings tell an absent member from one of another type in a failed comparison.
std::string stringMember(const platform::json::Value& v, std::string_view key) {
  const platform::json::Value* m = v.find(key);
  return m == nullptr ? "<absent>" : std::string(m->asString().value_or("<not a string>"));
}

// A tool-made projection of a stored capture with an inline preview of the given budget.
std::string toolProjection(const PublishedArtifact& artifact, std::string_view bytes, std::uint64_t previewBudget,
                           bool complete) {
  // The three writers append to one string in this order: the head opens the object, the preview
  // adds its fields, and the last call closes it. Leaving one out or swapping them would not give
  // a whole JSON object.
  std::string out;
  writeProjectionHead(out, artifact.artifactId, kMediaTypeText, bytes.size(), artifact.digest, complete);
  writeInlinePreview(out, bytes, previewBudget);
  writeReadObjectAndClose(out);
  return out;
}

std::string imageResult(std::size_t dataBytes) {
  // The doubled braces are fmt escapes for single ones. The text is 51 bytes longer than dataBytes
  // because of the JSON around the data.
  return fmt::format(R"({{"type":"image","media_type":"image/png","data":"{}"}})", std::string(dataBytes, 'A'));
}

TEST(ResultBudgets, FromTheContextWindow) {
  struct Case {
    std::uint64_t window, perResult, turn;
  };
  // The per-result values fit an eighth of the window held between 8,192 and 65,536: 100,000 / 8 =
  // 12,500, while 10,000 / 8 = 1,250 is raised to the floor and 1,000,000 / 8 = 125,000 is cut to
  // the ceiling. The largest 64-bit window must give the ceilings too, which a wrapped
  // multiplication would miss.
  const Case cases[] = {{0, 8192, 16384},          {10000, 8192, 16384},      {100000, 12500, 120000},
                        {200000, 25000, 204800},   {1000000, 65536, 204800},  {~std::uint64_t{0}, 65536, 204800}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    EXPECT_EQ(perResultBudget(c.window), c.perResult);
    EXPECT_EQ(turnResultBudget(c.window), c.turn);
  }
  EXPECT_EQ(imageBudgetRemaining(0), 16777216U);
  EXPECT_EQ(imageBudgetRemaining(16777215), 1U);
  // Use beyond the budget gives 0; a plain unsigned subtraction would wrap to a huge allowance.
  EXPECT_EQ(imageBudgetRemaining(20000000), 0U);
}

TEST(SearchResultCap, Table) {
  struct Case {
    std::string_view name;
    std::vector<std::uint64_t> sizes;
    std::vector<char> exempt;
    std::uint64_t base, budget, perResult, preview, want;
  };
  // The cap is the size each result that isn't exempt may keep. Ten results of 30,000 bytes would
  // cost 250,000 at P, so they share the turn: 204,800 / 10 = 20,480. In the last row the base
  // leaves 300 bytes, too few for any projection, so the cap is 0. With no results at all, the
  // base alone decides between P and 0.
  const std::vector<Case> cases = {
      {"fits at P", {30000}, {0}, 0, 204800, 25000, 24360, 25000},
      {"ten results", std::vector<std::uint64_t>(10, 30000), std::vector<char>(10, 0), 0, 204800, 25000, 24360, 20480},
      {"exempt sizes are not costed", {1000000}, {1}, 0, 204800, 25000, 24360, 25000},
      {"an exempt base over budget", {1000000, 30000}, {1, 0}, 1000000, 204800, 25000, 24360, 0},
      {"no results within budget", {}, {}, 100, 200, 25000, 24360, 25000},
      {"no results over budget", {}, {}, 300, 200, 25000, 24360, 0},
      {"P of zero", {30000}, {0}, 0, 100, 0, 0, 0},
      {"nothing fits", {30000}, {0}, 204500, 204800, 25000, 24360, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // std::vector<bool> packs its bits and cannot back a span of bool, so the flags are copied to
    // a plain array. The extra element keeps the array non-empty for the rows without results.
    std::unique_ptr<bool[]> flags = std::make_unique<bool[]>(c.exempt.size() + 1);
    for (std::size_t i = 0; i < c.exempt.size(); ++i) flags[i] = c.exempt[i] != 0;
    EXPECT_EQ(searchResultCap(c.sizes, std::span<const bool>(flags.get(), c.exempt.size()), c.base, c.budget,
                              c.perResult, c.preview),
              c.want);
  }
}

// The usage count is reset before each test because sessionArtifactBytes is compared with exact
// totals. The member order matters: root is initialised from dir, so dir has to come first.
struct ProjectionPassTest : ::testing::Test {
  ProjectionPassTest() { resetStoreUsageForTesting(); }
  TempDir dir;
  std::string root = dir.path();
};

TEST_F(ProjectionPassTest, OneLargeResultIsSpilledAtTheFullPreviewBudget) {
  // Only the first text is over P = 25,000. At P the two cost at most 25,000 + 24,000 = 49,000
  // bytes, far below the turn budget, so the cap stays at P and the spill is not counted as a turn
  // spill.
  std::vector<Result> results = {{"Grep", std::string(30000, 'g')}, {"Read", std::string(24000, 'r')}};
  auto refs = refsOf(results);
  auto stats = projectToolResult(refs, limitsFor(root));
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->spills, 1U);
  EXPECT_EQ(stats->turnSpills, 0U);
  EXPECT_EQ(stats->fallback, 0U);
  EXPECT_EQ(stats->raw, 54000U);
  EXPECT_EQ(stats->artifactBytes, 30000U);
  // The projected size is measured after the rewrite, so it includes the JSON around the preview.
  EXPECT_EQ(stats->projected, results[0].text.size() + 24000);
  EXPECT_FALSE(stats->budgetExhausted);
  EXPECT_EQ(stats->sessionArtifactBytes, 30000U);

  ASSERT_TRUE(results[0].text.starts_with(kArtifactProjectionPrefix));
  const auto projection = parsed(results[0].text);
  // The head gets three quarters, divided first: 24,360 / 4 * 3 = 18,270. The tail gets the
  // remaining 6,090, so the two add up to the whole budget.
  EXPECT_EQ(member(projection, "preview_head_bytes"), 24360U / 4 * 3);
  EXPECT_EQ(member(projection, "preview_tail_bytes"), 24360U - 24360U / 4 * 3);
  EXPECT_EQ(stringMember(projection, "media_type"), kMediaTypeText);
  // Asks for more than the 30,000 stored bytes; the read ends at the end of the blob instead of
  // failing.
  auto blob = readArtifactRange(root, stringMember(projection, "artifact_id"), 0, 32768);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->data, std::string(30000, 'g'));

  EXPECT_EQ(results[1].text, std::string(24000, 'r'));  // at most the threshold: kept
}

TEST_F(ProjectionPassTest, TenLargeResultsAreSpilledAtTheTurnLimitedCap) {
  std::vector<Result> results;
  // A different letter for each result lets the read below prove that each projection names its
  // own artifact.
  for (int i = 0; i < 10; ++i) results.push_back({"Bash", std::string(30000, static_cast<char>('a' + i))});
  auto refs = refsOf(results);
  auto stats = projectToolResult(refs, limitsFor(root));
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->spills, 10U);
  // Each text is over P as well, but the cap in force, 20,480, is below P, so all ten count as
  // turn spills.
  EXPECT_EQ(stats->turnSpills, 10U);
  EXPECT_EQ(stats->artifactBytes, 300000U);
  EXPECT_EQ(stats->sessionArtifactBytes, 300000U);
  EXPECT_FALSE(stats->budgetExhausted);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const auto projection = parsed(results[static_cast<std::size_t>(i)].text);
    // C = 20,480, so b = 19,840: 14,880 head bytes and 4,960 tail bytes of plain text.
    EXPECT_EQ(member(projection, "preview_head_bytes"), 14880U);
    EXPECT_EQ(member(projection, "preview_tail_bytes"), 4960U);
    EXPECT_EQ(member(projection, "omitted_bytes"), 30000U - 19840U);
    // Reads the last stored byte, at offset 29,999, which shows that the blob was not cut short.
    auto blob = readArtifactRange(root, stringMember(projection, "artifact_id"), 29999, 1);
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(blob->data, std::string(1, static_cast<char>('a' + i)));
  }
  EXPECT_LE(stats->projected, 204800U);
}

TEST_F(ProjectionPassTest, ErrorsReadArtifactAndProjectionsAreNeverSpilled) {
  const std::string bigError = std::string(1000000, 'e');
  // The third field marks the first result as an error, which exempts it whatever its size.
  // ReadArtifact output is exempt by tool name, although 40,000 bytes is over P.
  std::vector<Result> results = {{"Bash", bigError, true},
                                 {"ReadArtifact", std::string(40000, 'x')},
                                 {"Grep", std::string(30000, 'g')}};
  auto refs = refsOf(results);
  auto stats = projectToolResult(refs, limitsFor(root));
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(results[0].text, bigError);
  EXPECT_EQ(results[1].text, std::string(40000, 'x'));
  // The error alone is over the budget, so nothing fits: the cap is 0 and the other result is
  // spilled with an empty preview.
  const auto projection = parsed(results[2].text);
  EXPECT_EQ(member(projection, "preview_head_bytes"), 0U);
  EXPECT_EQ(member(projection, "preview_tail_bytes"), 0U);
  EXPECT_EQ(stats->spills, 1U);
  EXPECT_EQ(stats->turnSpills, 1U);
  // Exempt text can't be reduced, so the batch stays over budget even after the spill.
  EXPECT_TRUE(stats->budgetExhausted);
}

TEST_F(ProjectionPassTest, WithoutAStoreRootSpillsEndAsFallbacks) {
  // The text is one valid JSON object over P, so it counts both as a JSON result and as a JSON
  // fallback, and the fallback names its media type as JSON.
  std::vector<Result> results = {{"Grep", R"({"matches":")" + std::string(30000, 'm') + R"("})"}};
  auto refs = refsOf(results);
  auto stats = projectToolResult(refs, limitsFor(""));
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->fallback, 1U);
  // A fallback stores nothing, so it adds neither to the spills nor to the session's artifact
  // bytes.
  EXPECT_EQ(stats->spills, 0U);
  EXPECT_EQ(stats->jsonResults, 1U);
  EXPECT_EQ(stats->jsonFallbacks, 1U);
  EXPECT_EQ(stats->sessionArtifactBytes, 0U);
  EXPECT_THAT(results[0].text, HasSubstr(R"("projection":"fallback","artifact_id":null)"));
  EXPECT_THAT(results[0].text, HasSubstr(R"("media_type":"application/json")"));
  EXPECT_THAT(results[0].text, HasSubstr(R"("recoverable":false,"storage_error":"artifact_store_unavailable")"));
  EXPECT_TRUE(projectionStatsNotable(*stats));
}

TEST_F(ProjectionPassTest, LargestImageIsSpilledWhenTheImageBudgetIsExceeded) {
  // Two images of equal size with room for one: the first is spilled with an empty preview.
  std::vector<Result> results = {{"Read", imageResult(4000000)}, {"Read", imageResult(4000000)}};
  // Copied before the pass, because the refs let it rewrite the texts in place.
  const std::string second = results[1].text;
  auto refs = refsOf(results);
  ProjectionLimits limits = limitsFor(root);
  // Two images come to about 8,000,000 bytes, over this limit; once one is spilled, the other
  // 4,000,000 fit. On a tie the earlier image goes.
  limits.imageBudgetRemaining = 6000000;
  auto stats = projectToolResult(refs, limits);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->imageSpills, 1U);
  // Image spills are counted apart from turn spills, so the budget that forced a spill can be told
  // from the stats.
  EXPECT_EQ(stats->turnSpills, 0U);
  EXPECT_EQ(stats->imageExempt, 1U);  // the kept image is longer than P, and stays inline
  ASSERT_TRUE(results[0].text.starts_with(kArtifactProjectionPrefix));
  const auto projection = parsed(results[0].text);
  EXPECT_EQ(stringMember(projection, "media_type"), kMediaTypeJson);
  EXPECT_EQ(member(projection, "preview_head_bytes"), 0U);
  EXPECT_EQ(member(projection, "preview_tail_bytes"), 0U);
  EXPECT_EQ(results[1].text, second);
  EXPECT_FALSE(stats->budgetExhausted);  // an inline image counts 6,400 bytes
}

TEST_F(ProjectionPassTest, ImagesWithinTheirBudgetPassThroughUnprojected) {
  // Sixteen times P, yet kept: an image is measured against the image budget, not the per-result
  // limit.
  std::vector<Result> results = {{"Read", imageResult(400000)}};
  const std::string image = results[0].text;
  auto refs = refsOf(results);
  auto stats = projectToolResult(refs, limitsFor(root));
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(results[0].text, image);
  EXPECT_EQ(stats->imageSpills, 0U);
  EXPECT_EQ(stats->imageExempt, 1U);
  EXPECT_EQ(stats->spills, 0U);
  EXPECT_FALSE(projectionStatsNotable(*stats));
}

TEST_F(ProjectionPassTest, CompleteToolProjectionThatFitsIsRestoredInFull) {
  std::string bytes;
  // Whole lines are added until 20,000 bytes are reached, and the last one is then cut so the size
  // is exact.
  for (int i = 0; bytes.size() < 20000; ++i) bytes += fmt::format("line {}\n", i);
  bytes.resize(20000);
  const PublishedArtifact artifact = testing_artifacts::publishBytes(root, bytes);
  // The tool kept a 3,000-byte preview, but the whole capture is 20,000 bytes and fits under P =
  // 25,000, so the pass can read it back and put it in place of the projection.
  std::vector<Result> results = {{"Bash", toolProjection(artifact, bytes, 3000, true)}};
  auto refs = refsOf(results);
  auto stats = projectToolResult(refs, limitsFor(root));
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(results[0].text, bytes);
  EXPECT_EQ(stats->regrown, 1U);
  EXPECT_EQ(stats->reinlined, 1U);
  EXPECT_EQ(stats->spills, 0U);
  // Raw counts the capture behind the projection, not the shorter text that was passed in.
  EXPECT_EQ(stats->raw, 20000U);
}

TEST_F(ProjectionPassTest, LargeOrIncompleteToolProjectionGetsALargerPreview) {
  // Two different halves make the windows checkable: the last 6,090 bytes must all be 't'.
  const std::string bytes = std::string(50000, 'h') + std::string(50000, 't');
  const PublishedArtifact artifact = testing_artifacts::publishBytes(root, bytes);
  struct Case {
    std::string_view name;
    std::string_view body;
    bool complete;
  };
  // Both cases hold 100,000 bytes, more than P, so neither can be put back in full. They differ in
  // the completeness flag, which must survive the rewrite unchanged.
  for (const Case c : {Case{"too large", bytes, true}, Case{"incomplete", bytes, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<Result> results = {{"Bash", toolProjection(artifact, c.body, 3000, c.complete)}};
    auto refs = refsOf(results);
    auto stats = projectToolResult(refs, limitsFor(root));
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->regrown, 1U);
    EXPECT_EQ(stats->reinlined, 0U);
    EXPECT_EQ(stats->spills, 1U);  // an artifact projection counts as held
    EXPECT_EQ(stats->artifactBytes, 100000U);
    const auto projection = parsed(results[0].text);
    // b = 24,360: windows of 18,270 and 6,090 bytes.
    EXPECT_EQ(member(projection, "preview_head_bytes"), 18270U);
    EXPECT_EQ(member(projection, "preview_tail_bytes"), 6090U);
    EXPECT_EQ(member(projection, "omitted_bytes"), 100000U - 24360U);
    EXPECT_EQ(stringMember(projection, "preview_tail"), std::string(6090, 't'));
    // The projection still names the tool's own artifact: a larger preview does not publish a
    // second one.
    EXPECT_EQ(stringMember(projection, "artifact_id"), artifact.artifactId);
    EXPECT_EQ(projection.find("capture_complete")->asBool(), c.complete);
  }
}

TEST_F(ProjectionPassTest, ProjectionOfAMissingArtifactIsKept) {
  const std::string bytes(20000, 'z');
  // A second store holds the blob, so the id in the projection is well formed but leads to nothing
  // under root.
  TempDir other;
  const PublishedArtifact artifact = testing_artifacts::publishBytes(other.path(), bytes);  // stored elsewhere
  std::vector<Result> results = {{"Bash", toolProjection(artifact, bytes, 3000, true)}};
  const std::string original = results[0].text;
  auto refs = refsOf(results);
  auto stats = projectToolResult(refs, limitsFor(root));
  ASSERT_TRUE(stats.has_value());
  // When the artifact can't be read, the text stays byte for byte as the tool wrote it and the
  // batch still succeeds.
  EXPECT_EQ(results[0].text, original);
  EXPECT_EQ(stats->regrown, 0U);
}

TEST_F(ProjectionPassTest, RawCountsCapturedBytesOfBashResults) {
  const std::string bash =
      R"({"schema_version":"quarniks.bash-result.v2","stdout":"x","stdout_captured_bytes":5000,)"
      R"("stderr":"","stderr_captured_bytes":7,"exit_code":0})";
  const std::string onlyStdout =
      R"({"schema_version":"quarniks.bash-result.v2","stdout_captured_bytes":12,"exit_code":0})";
  // The captured-byte fields stand for the real output, which may be longer than the text shown:
  // 5,000 + 7 for the first result and 12 for the second, where the absent stderr field adds
  // nothing. The plain text counts its own 5 bytes.
  std::vector<Result> results = {{"Bash", bash}, {"Bash", onlyStdout}, {"Read", "plain"}};
  auto refs = refsOf(results);
  auto stats = projectToolResult(refs, limitsFor(root));
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->raw, 5007U + 12U + 5U);
  EXPECT_EQ(stats->jsonResults, 2U);
  // Unlike raw, the projected size is the length of the texts themselves.
  EXPECT_EQ(stats->projected, bash.size() + onlyStdout.size() + 5U);
  EXPECT_FALSE(projectionStatsNotable(*stats));
}

TEST(TranscriptImageBytes, CountsImagesKeptSinceTheLastCompaction) {
  providers::Transcript transcript;
  transcript.messages.push_back({.blocks = {providers::ContentBlock::image("image/png", std::string(1000, 'A'))}});
  transcript.messages.push_back({.blocks = {providers::ContentBlock::image("image/png", std::string(400, 'A')),
                                            providers::ContentBlock::text("caption")}});
  transcript.messages.push_back(
      {.blocks = {providers::ContentBlock::toolResult("toolu_1", imageResult(800)),
                  providers::ContentBlock::toolResult("toolu_2", R"({"type":"image","note":"not an image"})")}});
  // Counts only image data, not the JSON or text around it: 1,000 + 400 + 800 = 2,200. The second
  // tool result has an image type but no data, and adds 0.
  EXPECT_EQ(transcriptImageBytes(transcript), 2200U);
  transcript.startIndex = 1;  // the first message was compacted away
  EXPECT_EQ(transcriptImageBytes(transcript), 1200U);
  // A start index past the three messages gives 0 rather than reading out of range.
  transcript.startIndex = 9;
  EXPECT_EQ(transcriptImageBytes(transcript), 0U);
}

// Runs inside a child process with the logger configured by the parent test.
TEST(ProjectionPassLogChild, DISABLED_Run) {
  // GoogleTest leaves out DISABLED_ tests unless asked for them. If it is run by hand with no
  // scenario set, it skips instead of logging.
  const char* scenario = testing_logs::loggerScenario();
  if (scenario == nullptr) GTEST_SKIP();
  // Fields not named here keep their defaults, which the expected line shows as 0 and false.
  ProjectionStats stats{.raw = 300000, .projected = 190000, .artifactBytes = 300000, .spills = 10, .turnSpills = 10};
  if (std::string_view(scenario) == "request") logProjectionStats(stats, "0123456789ab");
  if (std::string_view(scenario) == "plain") logProjectionStats(stats);
}

TEST(LogProjectionStats, WritesTheStatsLine) {
  const std::string body =
      "tool-result projection: raw=300000 projected=190000 artifact_bytes=300000 spills=10 fallback=0 "
      "turn_spills=10 image_spills=0 image_exempt=0 regrown=0 reinlined=0 session_artifact_bytes=0 "
      "budget_exhausted=false\n";
  // With a request id the id is part of the line prefix; the second run checks the prefix without
  // it. The third raises the threshold to warn, so the info line must not appear.
  const auto request = testing_logs::runLoggerScenario(kLogChild, "request", {"QUARNIKS_LOG=agent:info"});
  EXPECT_THAT(request.err,
              HasSubstr(testing_logs::linePrefix(support::LogLevel::Info, "agent", "0123456789ab") + body));
  const auto plain = testing_logs::runLoggerScenario(kLogChild, "plain", {"QUARNIKS_LOG=agent:info"});
  EXPECT_THAT(plain.err, HasSubstr(testing_logs::linePrefix(support::LogLevel::Info, "agent") + body));
  const auto quiet = testing_logs::runLoggerScenario(kLogChild, "plain", {"QUARNIKS_LOG=agent:warn"});
  EXPECT_THAT(quiet.err, ::testing::Not(HasSubstr("tool-result projection")));
}

TEST(ProjectionTotals, BatchesAddUpAcrossThreadsAndKeepTheLargestSessionTotal) {
  // One object is updated by four threads with no lock in the test, so lost updates would show as
  // sums that are too small.
  ProjectionTotals totals;
  ProjectionStats batch;
  batch.raw = 10;
  batch.spills = 1;
  batch.reinlined = 2;
  batch.budgetExhausted = true;
  std::vector<std::thread> threads;
  for (std::uint64_t i = 1; i <= 4; ++i) {
    // The loop variable is captured by value, because it changes while earlier threads are still
    // running.
    threads.emplace_back([&totals, batch, i] {
      ProjectionStats mine = batch;
      mine.sessionArtifactBytes = i * 100;
      mine.budgetExhausted = i % 2 == 0;
      for (int k = 0; k < 1000; ++k) addProjectionTotals(totals, mine);
    });
  }
  // All threads must be joined before the totals are read, or the sums would be partial.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(totals.raw.load(), 40000u);
  EXPECT_EQ(totals.spills.load(), 4000u);
  EXPECT_EQ(totals.reinlined.load(), 8000u);
  EXPECT_EQ(totals.projected.load(), 0u);
  // The session figure is already a running total, so the largest one is kept: 4 * 100 = 400.
  // Adding the figures up would give 1,000,000.
  EXPECT_EQ(totals.maxSessionArtifactBytes.load(), 400u);
  // Threads 2 and 4 report an exhausted budget, 1,000 batches each.
  EXPECT_EQ(totals.exhaustedBatches.load(), 2000u);
}

}  // namespace
}  // namespace engine::tools
