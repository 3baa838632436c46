/*
 * Checks the token estimates against hand-computed sums, from single texts up to whole requests.
 * Request tests build a transcript and a real provider record, then steer estimateRequestTokens
 * onto one route by setting the usage anchor or a render fault. The rendered route is compared
 * with the same repair and render steps called directly. The fault is shared by the whole process,
 * so the tests that set it also clear it. The warning is checked by running a disabled test in a
 * child process and reading its error output.
 */
#include "engine/context/token_estimate.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/context/estimate_render.h"
#include "engine/context/repair.h"
#include "engine/support/log_capture_test.h"
#include "tests/support/matchers.h"

namespace engine::context {
namespace {

using namespace std::string_literals;
using providers::ContentBlock;
using providers::ModelListEntry;
using providers::ProviderHandle;
using providers::ProviderOptions;
using providers::ToolDefinition;
using providers::ToolProperty;
using providers::Transcript;
using providers::TranscriptMessage;
using support::LogLevel;
using support::testing_logs::countOccurrences;
using support::testing_logs::linePrefix;
using support::testing_logs::loggerScenario;
using support::testing_logs::runLoggerScenario;

// The s suffix keeps the embedded zero bytes, giving 20 bytes in all; a plain C string conversion
// would stop after the 8-byte PNG signature.
const std::string kPngBytes = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01"s;

// A messages-API client whose list gives the test model a 200,000-token window.
class EstimateProvider {
 public:
  EstimateProvider() {
    // The options point at list_, which is therefore a member and not a local. Being declared
    // before handle_, it is also destroyed after it.
    list_.push_back(ModelListEntry{.id = "tm-200k", .maxOutputTokens = 8192, .contextWindow = 200000});
    ProviderOptions options;
    options.modelList = &list_;
    options.limitsPresent = true;
    auto made = providers::makeProvider(0, "key", "tm-200k", std::nullopt, false,
                                        providers::builtinDialectLookup(), options);
    // Fatal assertions cannot be used in a constructor, so a failed build of the provider is
    // recorded here and handle_ keeps its default state.
    EXPECT_TRUE(made.has_value());
    if (made) handle_ = std::move(*made);
  }
  providers::ProviderRecord record() const { return handle_.record(); }

 private:
  std::vector<ModelListEntry> list_;
  ProviderHandle handle_;
};

TranscriptMessage textMessage(std::string text, bool assistant = false) {
  return {{ContentBlock::text(std::move(text))}, assistant, false};
}

TEST(TokenEstimateText, FollowsTheCountingRule) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t want;
  };
  // In the mixed case, 13 ASCII letters give 4 and two wider characters give 2. Its literal is
  // split because a hex escape would otherwise swallow following letters such as c, d, e and f.
  // The invalid cases are priced by length alone: 8 letters plus a 3-byte surrogate are 11 bytes,
  // and 11 / 4 = 2.
  const Case cases[] = {
      {"empty", "", 0},
      {"three ascii letters", "abc", 1},
      {"four ascii letters", "abcd", 1},
      {"five ascii letters", "abcde", 2},
      {"forty ascii letters", std::string(40, 'x'), 10},
      {"forty-one ascii letters", std::string(41, 'x'), 11},
      {"five cjk characters", "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6\xE4\xB8\xB2", 5},
      {"an emoji", "\xF0\x9F\x98\x80", 1},
      {"mixed", "ab\xC3\xA9" "cd\xE2\x82\xAC" "efghijklm", 2 + 4},
      {"seven bytes of invalid utf-8", "\xFF\xFE\xFD\xFC\xFB\xFA\xF9", 1},
      {"invalid after a long ascii run", std::string(20, 'a') + "\xC0\xAF", 5},
      {"a lone surrogate is invalid", "abcdefgh\xED\xA0\x80", 2},
      {"a cut sequence is invalid", "abcdefghijk\xE4\xB8", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimateTextTokens(c.text), c.want);
  }
}

TEST(TokenEstimateMessage, AddsFixedOverheadsPerMessageAndBlock) {
  struct Case {
    const char* name;
    ContentBlock block;
    std::uint64_t want;  // the message's estimate: 8 + 12 + the block's own share
  };
  // The long fillers would show up if they were counted: a 400-letter call id would add 100. The
  // tool input is 13 characters, hence 4. The value 1612 is the block overhead of 12 plus the
  // image allowance of 1,600, whatever the size of the image data.
  const Case cases[] = {
      {"text", ContentBlock::text(std::string(40, 'x')), 8 + 12 + 10},
      {"thinking adds nothing more", ContentBlock::thinking(std::string(400, 'x')), 8 + 12},
      {"tool use counts name and input, not the id",
       ContentBlock::toolUse(std::string(400, 'i'), "Read", R"({"path":"/a"})"), 8 + 12 + 1 + 4},
      {"text tool result", ContentBlock::toolResult("id", std::string(8, 'r')), 8 + 12 + 2},
      {"json image tool result",
       ContentBlock::toolResult("id", R"({"type":"image","media_type":"image/png","data":"AAAA"})"),
       8 + 1612},
      {"png bytes tool result", ContentBlock::toolResult("id", kPngBytes), 8 + 1612},
      {"image", ContentBlock::image("image/png", std::string(4000, 'A')), 8 + 1612},
      {"reasoning item", ContentBlock::reasoningItem("m", std::string(400, 'x')), 8 + 12 + 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimateMessageTokens(TranscriptMessage{{c.block}, false, false}), c.want);
  }
  // A message without blocks still pays its own overhead.
  EXPECT_EQ(estimateMessageTokens(TranscriptMessage{}), 8u);
}

TEST(TokenEstimateRequest, AnchorPlusTheMessagesAfterIt) {
  EstimateProvider provider;
  Transcript t;
  for (int i = 0; i < 10; ++i) t.messages.push_back(textMessage("earlier " + std::to_string(i), i % 2 == 1));
  t.messages.push_back(textMessage(std::string(40, 'a'), false));
  t.messages.push_back(textMessage(std::string(40, 'b'), true));
  t.usageAnchor = {50000, 10, true};
  const RequestParts parts{.system = "a long system prompt that the anchor already counts"};
  // The two messages after the anchor cost 8 + 12 + 10 = 30 each, so the result is 50,000 + 60.
  // The system prompt adds nothing on this route.
  EXPECT_EQ(estimateRequestTokens(provider.record(), t, parts, std::nullopt), 50060u);
  // No message after the anchor: the anchor's tokens alone.
  t.usageAnchor = {50000, 12, true};
  // The anchor covers all 12 messages, the highest count that is still accepted.
  EXPECT_EQ(estimateRequestTokens(provider.record(), t, parts, std::nullopt), 50000u);
}

// The rendered estimate the request would get without an anchor.
std::uint64_t renderedFor(const providers::ProviderRecord& provider, const Transcript& t,
                          const RequestParts& parts) {
  // These are the calls renderedEstimate makes, in the same order and with the same arguments, so
  // the two results can be compared for equality. The repaired list has to stay alive while the
  // body is rendered from it.
  auto list = repairTranscript(t, parts.leading, parts.trailing);
  EXPECT_TRUE(list.has_value());
  auto body = renderRequestForTokenEstimate(provider, list->messages, parts.system, parts.tools,
                                            std::nullopt);
  EXPECT_TRUE(body.has_value());
  return estimateTextTokens(body->body) + body->imageAllowance;
}

TEST(TokenEstimateRequest, WithoutAUsableAnchorTheRenderedBodyIsMeasured) {
  EstimateProvider provider;
  Transcript t;
  t.messages = {textMessage("what is in this picture?"),
                TranscriptMessage{{ContentBlock::toolUse("t1", "Read", R"({"path":"/p.png"})")}, true, false},
                TranscriptMessage{{ContentBlock::toolResult("t1", kPngBytes)}, false, false}};
  const RequestParts parts{.system = "system", .leading = "before", .trailing = "after"};
  const std::uint64_t rendered = renderedFor(provider.record(), t, parts);
  // The PNG content is 20 bytes and the other texts are short, so a total above 1,600 shows that
  // the image allowance was added.
  EXPECT_GT(rendered, 1600u);
  // An anchor that covers more messages than there are (messages went away) is not used.
  t.usageAnchor = {50000, 4, true};
  // Four covered messages against three present ones fail the count check.
  EXPECT_EQ(estimateRequestTokens(provider.record(), t, parts, std::nullopt), rendered);
  t.usageAnchor = {50000, 1, false};
  // Here the count of 1 would fit, so only the cleared present flag rejects the anchor.
  EXPECT_EQ(estimateRequestTokens(provider.record(), t, parts, std::nullopt), rendered);
  // The prompt texts are part of the rendered body.
  EXPECT_GT(rendered, renderedFor(provider.record(), t, RequestParts{}));
}

// The properties below refer to these arrays without copying them, so the arrays have static
// lifetime and are defined before the tables that use them.
const ToolProperty kItemProperties[] = {{.name = "path", .type = "string", .description = "where"}};
const std::string_view kItemRequired[] = {"path"};
const std::string_view kModes[] = {"fast", "careful"};
const ToolProperty kProperties[] = {
    {.name = "files", .type = "array", .description = "the files to read", .itemsType = "object",
     .itemsProperties = kItemProperties, .itemsRequired = kItemRequired},
    {.name = "mode", .type = "string", .enumValues = kModes},
};
const std::string_view kRequired[] = {"files"};

TEST(TokenEstimateSchema, SumsEveryTextOfThePropertyTree) {
  // files(2) array(2) "the files to read"(5) object(2) path(1) string(2) where(2) path(1)
  // mode(1) string(2) fast(1) careful(2)
  EXPECT_EQ(estimateSchemaTokens(kProperties), 2u + 2 + 5 + 2 + 1 + 2 + 2 + 1 + 1 + 2 + 1 + 2);
  EXPECT_EQ(estimateSchemaTokens({}), 0u);

  ToolDefinition def{.name = "ReadMany", .description = "Reads files."};
  def.inputSchema.staticProperties = kProperties;
  def.inputSchema.required = kRequired;
  // The first member is the value and the second says whether it is present. Only a present false
  // adds the 5 tokens; a present true, set further down, adds none.
  def.inputSchema.additionalProperties = {false, true};
  // ReadMany(2) "Reads files."(3) object(2) + the tree + files(2) + additionalProperties(5)
  EXPECT_EQ(estimateToolDefinitionTokens(def), 2u + 3 + 2 + estimateSchemaTokens(kProperties) + 2 + 5);
  def.inputSchema.additionalProperties = {true, true};
  EXPECT_EQ(estimateToolDefinitionTokens(def), 2u + 3 + 2 + estimateSchemaTokens(kProperties) + 2);
}

void fillFallbackTranscript(Transcript& t) {
  t.summary = "so far";
  t.messages = {textMessage("hello there"), textMessage(std::string(40, 'x'), true)};
}

TEST(TokenEstimateRequest, FallsBackWhenTheRequestCannotBeRendered) {
  EstimateProvider provider;
  Transcript t;
  fillFallbackTranscript(t);
  ToolDefinition def{.name = "ReadMany", .description = "Reads files."};
  def.inputSchema.staticProperties = kProperties;
  const ToolDefinition tools[] = {def};
  const RequestParts parts{.system = "system", .leading = "lead", .trailing = std::nullopt, .tools = tools};
  setEstimateRenderFaultForTesting(Error::OutOfMemory);
  const std::uint64_t got = estimateRequestTokens(provider.record(), t, parts, std::nullopt);
  // Cleared before the checks, because the fault would otherwise push later unanchored estimates
  // in this process onto the fallback as well.
  setEstimateRenderFaultForTesting(std::nullopt);
  // "system" gives 2, "lead" gives 1 and the absent trailing text gives nothing.
  EXPECT_EQ(got, estimateTranscriptTokens(t) + 2 + 1 + estimateToolDefinitionTokens(def));
  // The summary gives 2 and the messages 3 and 10. The fallback's transcript sum has none of the
  // per-message and per-block overheads.
  EXPECT_EQ(estimateTranscriptTokens(t), 2u + 3 + 10);
  // With the fault cleared, the same request is rendered again and gets a different estimate.
  EXPECT_NE(estimateRequestTokens(provider.record(), t, parts, std::nullopt), got);
}

// Runs inside a child process whose logger writes every level.
TEST(TokenEstimateChild, DISABLED_Scenario) {
  const std::string_view scenario = loggerScenario() ? loggerScenario() : "";
  // Without the scenario name the body does nothing, so running the disabled tests directly has no
  // effect here.
  if (scenario != "fallback") return;
  EstimateProvider provider;
  Transcript t;
  fillFallbackTranscript(t);
  setEstimateRenderFaultForTesting(Error::OutOfMemory);
  // With no prompt texts and no tools, the fallback is the transcript sum alone.
  EXPECT_EQ(estimateRequestTokens(provider.record(), t, RequestParts{}, std::nullopt),
            estimateTranscriptTokens(t));
  setEstimateRenderFaultForTesting(std::nullopt);
}

TEST(TokenEstimateRequest, LogsTheFallbackOnce) {
  // The string has to match the suite and test name of the child test above, including its
  // DISABLED_ prefix.
  const auto run = runLoggerScenario("TokenEstimateChild.DISABLED_Scenario", "fallback",
                                     {"QUARNIKS_LOG=log:error,warn"});
  const std::string line = linePrefix(LogLevel::Warn, "agent") +
                           "actual request token estimate failed: OutOfMemory; using fallback estimate\n";
  // The child makes one estimate, so exactly one line is expected; a second would mean the failure
  // is reported twice.
  EXPECT_EQ(countOccurrences(run.err, line), 1) << run.err;
}

}  // namespace
}  // namespace engine::context
