/*
 * Runs the trimming pass over small in-memory transcripts and checks the rewritten text byte for
 * byte, along with the statistics, the generation counter and the usage anchor. Most cases build
 * their input from generated strings, trim it at a chosen limit, then compare the stored block
 * with text assembled here or parse it back as JSON. Sizes and limits are picked so that head,
 * tail and omitted counts can be worked out by hand. The pass changes the transcript in place, so
 * a case that trims twice depends on what the first call left behind. The later cases call the
 * helpers directly, without a transcript.
 */
#include "engine/context/context_trim.h"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/digest.h"
#include "engine/tools/artifacts/projection.h"
#include "platform/codec/base64.h"
#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "platform/json/write.h"

namespace engine::context {
namespace {

using engine::providers::ContentBlock;
using engine::providers::Transcript;
using engine::providers::TranscriptMessage;
using platform::json::Value;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Ids restart at call-0 in every message. The block keeps the id in its first field and the result
// text in its second, which is where the assertions look.
TranscriptMessage userResults(std::vector<std::string> contents) {
  TranscriptMessage m;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    m.blocks.push_back(ContentBlock::toolResult(fmt::format("call-{}", i), std::move(contents[i])));
  }
  return m;
}

TranscriptMessage assistantText(std::string text) {
  TranscriptMessage m;
  m.assistant = true;
  m.blocks.push_back(ContentBlock::text(std::move(text)));
  return m;
}

// One transcript holding a single tool result.
void holdOne(Transcript& t, std::string content) {
  t.messages.push_back(assistantText("calling"));
  t.messages.push_back(userResults({std::move(content)}));
}

// Valid only for the layout holdOne builds, with an assistant message at index 0 and the result in
// message 1. It returns a reference to the live block, so a later pass changes what the caller
// sees through it.
std::string& onlyResult(Transcript& t) { return t.messages[1].blocks[0].second; }

// Repeats the alphabet with a period of 26. Every byte is a whole character, so a cut at any
// offset is legal and the expected sizes need no boundary correction.
std::string asciiLog(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// Spells the commitment line out instead of calling commitmentLine, so a change to the format in
// the code under test shows up as a mismatch.
std::string commitmentFor(std::string_view content) {
  return fmt::format("[tool-result-commitment original_bytes={} sha256={}]", content.size(),
                     engine::support::sha256Hex(content));
}

// A parse failure is recorded but does not stop the test, and the caller then gets a default
// Value. Only the first 200 bytes are printed, because the inputs can be very long.
Value parsed(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text.substr(0, 200);
  return v ? std::move(*v) : Value();
}

std::string hexId(char c) { return std::string(64, c); }

// ---------------------------------------------------------------------------------------------
// Plain text

TEST(ContextTrimPlain, LogOf100000BytesAtLimit25000) {
  Transcript t;
  const std::string log = asciiLog(100000);
  holdOne(t, log);
  // Both flags are set beforehand to show how they differ when the text is replaced: isError has
  // to survive, while textOnly has to be reset.
  t.messages[1].blocks[0].isError = true;
  t.messages[1].blocks[0].textOnly = true;
  const std::uint64_t generation = t.generation;

  const TrimStats stats = trimContextForTurn(t, 25000);

  // The limit less the 512-byte reserve leaves 24,488 bytes of content. Three quarters of that,
  // 18,366, go to the head and the other 6,122 to the tail, so 100,000 - 24,488 = 75,512 bytes are
  // omitted.
  const std::string expected = commitmentFor(log) +
                               "\n[tool output truncated to fit context: shown_head_bytes=18366, shown_tail_bytes=6122]\n\n" +
                               log.substr(0, 18366) + "\n\n...[truncated 75512 bytes]...\n\n" + log.substr(100000 - 6122);
  EXPECT_EQ(onlyResult(t), expected);
  EXPECT_THAT(onlyResult(t), StartsWith("[tool-result-commitment original_bytes=100000 sha256="));
  // The commitment line, the notice and the middle marker take 239 bytes here, well inside the 512
  // reserved, so the whole text comes to 24,727 bytes.
  EXPECT_LE(onlyResult(t).size(), 25000u);
  const ContentBlock& block = t.messages[1].blocks[0];
  EXPECT_EQ(block.first, "call-0");
  EXPECT_TRUE(block.isError);
  EXPECT_FALSE(block.textOnly);
  EXPECT_EQ(stats, (TrimStats{.resultsCleared = 0, .resultsTrimmed = 1, .bytesBefore = 100000,
                              .bytesAfter = expected.size()}));
  EXPECT_EQ(t.generation, generation + 1);

  // A second pass, at the same or a smaller limit, recognises the truncated text.
  for (std::uint64_t limit : {25000u, 10000u, 600u}) {
    SCOPED_TRACE(limit);
    // At 10,000 and 600 the 24,727-byte text is over the limit again, so only its recognised form
    // keeps it from being cut. A second cut would put the size and digest of the shortened text
    // where those of the original belong.
    EXPECT_EQ(trimContextForTurn(t, limit), TrimStats{});
    EXPECT_EQ(onlyResult(t), expected);
    EXPECT_EQ(t.generation, generation + 1);
  }
}

TEST(ContextTrimPlain, OnlyResultsLongerThanTheLimitChange) {
  struct Case {
    std::size_t size;
    bool changed;
  };
  // The comparison is strict: 9,000 bytes at a limit of 9,000 stay, and one byte more is enough to
  // trigger the cut.
  for (const Case c : {Case{9000, false}, Case{9001, true}, Case{100, false}}) {
    SCOPED_TRACE(c.size);
    Transcript t;
    holdOne(t, asciiLog(c.size));
    const TrimStats stats = trimContextForTurn(t, 9000);
    EXPECT_EQ(stats.resultsTrimmed, c.changed ? 1u : 0u);
    EXPECT_EQ(onlyResult(t) == asciiLog(c.size), !c.changed);
    // A transcript starts at generation 0, and a pass that changes nothing must leave it there.
    EXPECT_EQ(t.generation, c.changed ? 1u : 0u);
  }
}

TEST(ContextTrimPlain, CutsNeverSplitACharacter) {
  // 25,000 four-byte characters: the head budget 18,366 falls inside one, and so does the tail
  // start 93,878.
  const std::string text = repeat("\xF0\x9F\x98\x80", 25000);
  const std::string out = truncatedText(text, 25000);
  // The head end moves back from 18,366 to 18,364, which is 4,591 whole characters, and the tail
  // start moves forward from 93,878 to 93,880. Both moves shrink what is kept, so the limit still
  // holds and the omitted count grows to 100,000 - 18,364 - 6,120 = 75,516.
  EXPECT_THAT(out, HasSubstr("shown_head_bytes=18364, shown_tail_bytes=6120]\n\n"));
  EXPECT_THAT(out, HasSubstr("\n\n...[truncated 75516 bytes]...\n\n"));
  EXPECT_TRUE(out.ends_with(text.substr(100000 - 6120)));
}

// One invalid byte anywhere costs the text its tail, even when it lies far beyond the head. The
// head is then the shorter of the usual 18,366-byte share and the valid part before the first bad
// byte, still cut at a character boundary.
TEST(ContextTrimPlain, InvalidUtf8KeepsOnlyAValidHead) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t head;
  };
  // The first case is bounded by the share, the second by the bad byte at offset 1,000, and the
  // third by the share rounded down to a multiple of four.
  const std::vector<Case> cases = {
      {"bad byte at the end", asciiLog(199999) + "\xFF", 18366},
      {"bad byte early", asciiLog(1000) + "\xC0\x80" + asciiLog(198998), 1000},
      {"four-byte characters", repeat("\xF0\x9F\x98\x80", 49999) + "\xFE\xFE\xFE\xFE", 18364},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected omitted count below is computed from 200,000, so every input must have exactly
    // that size.
    ASSERT_EQ(c.text.size(), 200000u);
    Transcript t;
    holdOne(t, c.text);
    ASSERT_EQ(trimContextForTurn(t, 25000).resultsTrimmed, 1u);
    EXPECT_EQ(onlyResult(t), commitmentFor(c.text) +
                                 fmt::format("\n[tool output truncated to fit context: shown_head_bytes={}, "
                                             "shown_tail_bytes=0]\n\n",
                                             c.head) +
                                 c.text.substr(0, c.head) +
                                 fmt::format("\n\n...[truncated {} bytes]...\n\n", 200000 - c.head));
  }
}

TEST(ContextTrimPass, SkipsImagesClearedFormsAndOtherBlocks) {
  // Images come in two forms: raw bytes that begin with the PNG signature, and a JSON object of
  // type image with base64 data. Shortening either would leave data that no longer decodes to the
  // picture.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + asciiLog(50000);
  const std::string imageJson =
      R"({"type":"image","media_type":"image/png","data":")" + std::string(40000, 'A') + R"("})";
  Transcript t;
  TranscriptMessage m = userResults({png, imageJson});
  // Text blocks and tool-use input are not tool results, so their 50,000 bytes stay although the
  // limit is 600.
  m.blocks.push_back(ContentBlock::text(asciiLog(50000)));
  m.blocks.push_back(ContentBlock::toolUse("id", "Bash", asciiLog(50000)));
  t.messages.push_back(std::move(m));
  const std::string cleared = std::string(kClearedPrefix) + commitmentFor(asciiLog(300));
  t.messages.push_back(userResults({cleared}));

  EXPECT_EQ(trimContextForTurn(t, 600), TrimStats{});
  EXPECT_EQ(t.messages[0].blocks[0].second, png);
  EXPECT_EQ(t.messages[0].blocks[1].second, imageJson);
  // A text block keeps its text in the first field and a tool use keeps its input in the third,
  // unlike a tool result, which uses the second.
  EXPECT_EQ(t.messages[0].blocks[2].first, asciiLog(50000));
  EXPECT_EQ(t.messages[0].blocks[3].third, asciiLog(50000));
  EXPECT_EQ(t.messages[1].blocks[0].second, cleared);
  EXPECT_EQ(t.generation, 0u);
}

TEST(ContextTrimPass, VisitsMessagesBeforeTheActiveStartAndKeepsTheAnchorAboveIt) {
  struct Case {
    std::string name;
    std::uint64_t anchorCount;
    bool anchorKept;
  };
  // The long result stands in message 1.
  for (const Case& c : {Case{"anchor covers it", 3, false}, Case{"anchor ends at it", 1, true}}) {
    SCOPED_TRACE(c.name);
    Transcript t;
    holdOne(t, asciiLog(30000));
    t.messages.push_back(assistantText("done"));
    // The active part starts after the long result, which must be trimmed all the same.
    t.startIndex = 2;
    t.usageAnchor = {.tokens = 1234, .messageCount = c.anchorCount, .present = true};
    EXPECT_EQ(trimContextForTurn(t, 10000).resultsTrimmed, 1u);
    EXPECT_EQ(t.usageAnchor.present, c.anchorKept);
    if (c.anchorKept) {
      EXPECT_EQ(t.usageAnchor.tokens, 1234u);
    }
  }
}

// Three of the four results exceed 10,000 bytes, spread over two messages. The 500-byte one adds
// nothing to the byte counts, so bytesBefore is 20,000 + 30,000 + 40,000, and the generation goes
// from 7 to 8 rather than to 10.
TEST(ContextTrimPass, CountsEveryChangedResultAndAdvancesTheGenerationOnce) {
  Transcript t;
  t.messages.push_back(userResults({asciiLog(20000), asciiLog(500), asciiLog(30000)}));
  t.messages.push_back(userResults({asciiLog(40000)}));
  t.generation = 7;
  const TrimStats stats = trimContextForTurn(t, 10000);
  EXPECT_EQ(stats.resultsTrimmed, 3u);
  EXPECT_EQ(stats.bytesBefore, 90000u);
  EXPECT_EQ(stats.bytesAfter, t.messages[0].blocks[0].second.size() + t.messages[0].blocks[2].second.size() +
                                  t.messages[1].blocks[0].second.size());
  EXPECT_EQ(t.messages[0].blocks[1].second, asciiLog(500));
  EXPECT_EQ(t.generation, 8u);
}

TEST(ContextTrimStats, AddsFieldByFieldSaturating) {
  // bytesBefore starts at 2^64 - 2, so adding 5 would wrap round to 3. It must stop at 2^64 - 1
  // while the other fields add normally.
  TrimStats a{.resultsCleared = 1, .resultsTrimmed = 2, .bytesBefore = ~std::uint64_t{0} - 1, .bytesAfter = 4};
  a += TrimStats{.resultsCleared = 10, .resultsTrimmed = 20, .bytesBefore = 5, .bytesAfter = 40};
  EXPECT_EQ(a, (TrimStats{.resultsCleared = 11, .resultsTrimmed = 22, .bytesBefore = ~std::uint64_t{0}, .bytesAfter = 44}));
}

// ---------------------------------------------------------------------------------------------
// JSON

std::string bashResult(std::size_t streamBytes) {
  // Both streams are marked as not recoverable and have no artifact id; otherwise the pass would
  // take the result as readable from an artifact and leave it whole. Each newline in stderr takes
  // two bytes once escaped, so the JSON is longer than the two streams together.
  Value doc = Value::object();
  doc.set("schema_version", "quarniks.bash-result.v2")
      .set("exit_code", 0)
      .set("stdout", asciiLog(streamBytes))
      .set("stdout_truncated", false)
      .set("stdout_artifact_id", nullptr)
      .set("stdout_recoverable", false)
      .set("stderr", repeat("warn\n", streamBytes / 5))
      .set("stderr_truncated", false)
      .set("stderr_artifact_id", nullptr)
      .set("stderr_recoverable", false);
  return platform::json::write(doc);
}

TEST(ContextTrimJson, BashResultStreamsBecomePreviews) {
  Transcript t;
  holdOne(t, bashResult(60000));
  ASSERT_EQ(trimContextForTurn(t, 25000).resultsTrimmed, 1u);
  const std::string& out = onlyResult(t);
  EXPECT_LE(out.size(), 25000u);
  EXPECT_GT(out.size(), 24000u);  // the search uses the room it has
  const Value doc = parsed(out);
  ASSERT_TRUE(doc.isObject());
  std::vector<std::string> keys;
  // Members must come back in their original order, none lost or added.
  for (const auto& m : *doc.asObject()) keys.push_back(m.key);
  EXPECT_THAT(keys, ::testing::ElementsAre("schema_version", "exit_code", "stdout", "stdout_truncated",
                                           "stdout_artifact_id", "stdout_recoverable", "stderr", "stderr_truncated",
                                           "stderr_artifact_id", "stderr_recoverable"));
  EXPECT_THAT(std::string(*doc.find("stdout")->asString()), HasSubstr(kPreviewMarker));
  EXPECT_THAT(std::string(*doc.find("stderr")->asString()), HasSubstr(kPreviewMarker));
  // The input had both flags false. Shortening a stream has to turn its own flag to true, while
  // the recoverable flag and the exit code keep their values.
  EXPECT_EQ(doc.find("stdout_truncated")->asBool(), true);
  EXPECT_EQ(doc.find("stderr_truncated")->asBool(), true);
  EXPECT_EQ(doc.find("stdout_recoverable")->asBool(), false);
  EXPECT_EQ(doc.find("exit_code")->asUint64(), 0u);

  // Shortened JSON is still longer than nothing, but a second pass leaves it alone.
  const std::string once = out;
  EXPECT_EQ(trimContextForTurn(t, 25000), TrimStats{});
  // The comparison needs the copy in once, because out refers to the live block and would match
  // itself even after another rewrite.
  EXPECT_EQ(onlyResult(t), once);
}

// The search lands on a budget whose text fits while the next budget's does not, so no larger
// preview would have fitted.
TEST(ContextTrimJson, ArrayOfStringsFillsTheLimitAsFarAsTheSearchAllows) {
  // The ten long strings differ in length, from 1,000 to 1,333 bytes, and the four short values at
  // the end check that numbers, literals and strings within the budget pass through unchanged.
  Value arr = Value::array();
  for (int i = 0; i < 10; ++i) arr.push(asciiLog(1000 + 37 * static_cast<std::size_t>(i)));
  arr.push(42).push(true).push(nullptr).push("short");
  const std::string content = platform::json::write(arr);
  constexpr std::uint64_t kLimit = 2000;
  Transcript t;
  holdOne(t, content);
  ASSERT_EQ(trimContextForTurn(t, kLimit).resultsTrimmed, 1u);
  const std::string& out = onlyResult(t);
  ASSERT_LE(out.size(), kLimit);

  bool found = false;
  // Neighbouring budgets can give the same text, since cuts are rounded down. A match alone
  // therefore does not end the loop; it goes on to the last matching budget, the one whose
  // successor no longer fits.
  for (std::uint64_t budget = 0; budget <= kLimit && !found; ++budget) {
    std::string candidate;
    writeTrimmedJsonValue(candidate, arr, budget);
    if (candidate != out) continue;
    std::string next;
    writeTrimmedJsonValue(next, arr, budget + 1);
    found = next.size() > kLimit;
  }
  EXPECT_TRUE(found) << out;
  const Value doc = parsed(out);
  ASSERT_EQ(doc.size(), 14u);
  EXPECT_EQ((*doc.asArray())[10], Value(42));
  EXPECT_EQ((*doc.asArray())[13], Value("short"));
}

TEST(ContextTrimJson, JsonWhoseStructureAloneExceedsTheLimitStays) {
  Value arr = Value::array();
  for (int i = 0; i < 300; ++i) arr.push("ab");
  const std::string content = platform::json::write(arr);  // 1,501 bytes; 901 with every string empty
  Transcript t;
  holdOne(t, content);
  // Even with every string emptied, the 901 bytes of quotes, commas and brackets exceed 600, so no
  // budget can succeed. The result must stay whole instead of losing its strings for nothing.
  EXPECT_EQ(trimContextForTurn(t, 600), TrimStats{});
  EXPECT_EQ(onlyResult(t), content);
}

TEST(ContextTrimJson, PreviewCountsAreRecomputed) {
  Value doc = Value::object();
  // The counts agree at the start: 3,000 + 3,000 + 94,000 = 100,000. Once the previews shrink, the
  // bytes they lose have to move into omitted_bytes so that the sum still gives original_bytes.
  doc.set("preview_head", asciiLog(3000))
      .set("preview_head_bytes", 3000)
      .set("original_bytes", 100000)
      .set("preview_tail", repeat("z", 3000))
      .set("preview_tail_bytes", 3000)
      .set("omitted_bytes", 94000);
  Transcript t;
  holdOne(t, platform::json::write(doc));
  ASSERT_EQ(trimContextForTurn(t, 2000).resultsTrimmed, 1u);
  const Value out = parsed(onlyResult(t));
  const std::uint64_t head = *out.find("preview_head_bytes")->asUint64();
  const std::uint64_t tail = *out.find("preview_tail_bytes")->asUint64();
  const std::uint64_t omitted = *out.find("omitted_bytes")->asUint64();
  EXPECT_EQ(head + tail + omitted, 100000u);
  EXPECT_LT(head, 3000u);
  // The count covers bytes of the original value only, so the stored string is longer than its
  // count by the 32 bytes of the marker.
  EXPECT_EQ(out.find("preview_head")->asString()->size(), head + kPreviewMarker.size());
  EXPECT_EQ(out.find("preview_tail")->asString()->size(), tail + kPreviewMarker.size());
}

TEST(ContextTrimJson, Base64PreviewsKeepWholeGroups) {
  const std::string bytes = asciiLog(6000);
  Value doc = Value::object();
  // This member switches preview_head to base64 mode. The note beside it is ordinary text and
  // still gets a head, the marker and a tail.
  doc.set("preview_encoding", "base64")
      .set("preview_head", platform::codec::encodeBase64(bytes))
      .set("preview_head_bytes", 6000)
      .set("note", asciiLog(3000));
  Transcript t;
  holdOne(t, platform::json::write(doc));
  ASSERT_EQ(trimContextForTurn(t, 3000).resultsTrimmed, 1u);
  const Value out = parsed(onlyResult(t));
  const std::string_view head = *out.find("preview_head")->asString();
  // Base64 is cut to a plain prefix of whole groups without the marker, whose characters would
  // make the value undecodable. Each group of 4 characters stands for 3 bytes, which gives the
  // recomputed count.
  EXPECT_EQ(head.size() % 4, 0u);
  EXPECT_EQ(head, platform::codec::encodeBase64(bytes).substr(0, head.size()));
  EXPECT_EQ(*out.find("preview_head_bytes")->asUint64(), head.size() / 4 * 3);
  EXPECT_THAT(std::string(*out.find("note")->asString()), HasSubstr(kPreviewMarker));
}

// ---------------------------------------------------------------------------------------------
// Projections

TEST(ContextTrimProjection, RebuiltWithShorterPreviews) {
  // The two modes store their previews differently, as text or as base64, so the rebuild has to
  // decode each in its own way before it cuts and writes it again.
  for (const bool textMode : {true, false}) {
    SCOPED_TRACE(textMode);
    const std::string original = textMode ? asciiLog(500000) : std::string(500000, '\x01');
    const engine::tools::ProjectionRecord record{.artifactId = "sha256:" + hexId('a'),
                                                 .mediaType = std::string(engine::tools::kMediaTypeText),
                                                 .originalBytes = original.size(),
                                                 .digest = hexId('b'),
                                                 .captureComplete = true};
    // The writer gets the first and last 20,000 bytes and a budget of 40,000, which makes a
    // projection far above the 10,000 limit used below. The rebuild then has 10,000 - 640 = 9,360
    // bytes for previews.
    const auto big = engine::tools::writeArtifactProjection(record, original.substr(0, 20000),
                                                            original.substr(original.size() - 20000), 40000, textMode);
    ASSERT_GT(big.text.size(), 30000u);
    Transcript t;
    holdOne(t, big.text);
    ASSERT_EQ(trimContextForTurn(t, 10000).resultsTrimmed, 1u);
    const std::string& out = onlyResult(t);
    // The rebuilt text must still begin with the fixed header, or later passes would no longer
    // recognise it as an artifact projection.
    EXPECT_THAT(out, StartsWith(kProjectionHeader));
    EXPECT_LE(out.size(), 10000u);
    const Value doc = parsed(out);
    EXPECT_EQ(*doc.find("artifact_id")->asString(), record.artifactId);
    EXPECT_EQ(*doc.find("preview_encoding")->asString(), textMode ? "utf-8" : "base64");
    EXPECT_EQ(doc.find("recoverable")->asBool(), true);
    const std::uint64_t head = *doc.find("preview_head_bytes")->asUint64();
    const std::uint64_t tail = *doc.find("preview_tail_bytes")->asUint64();
    EXPECT_GT(head, 0u);
    // The counts must add up to the size of the full artifact, not to the 40,000 bytes the first
    // projection was given.
    EXPECT_EQ(head + tail + *doc.find("omitted_bytes")->asUint64(), 500000u);
  }
}

// ---------------------------------------------------------------------------------------------
// Pure helpers

TEST(ContextTrimPreview, KeptCountsAndTexts) {
  struct Case {
    std::string name;
    std::string value;
    std::uint64_t budget;
    bool base64;
    std::string written;  // the JSON string written
    std::uint64_t kept;
  };
  const std::string hundred = asciiLog(100);
  // With budget 40 the 32-byte marker leaves 8 bytes, split into 4 for the head and 4 for the
  // tail. At 32 or less there is no room for a marker, so a bare prefix is written: budget 10
  // keeps 8 bytes, and budget 31 keeps 15 two-byte characters. In base64 mode budget 11 allows two
  // groups, or 6 decoded bytes, and budget 3 allows none.
  const std::vector<Case> cases = {
      {"text, budget 40", hundred, 40, false, "\"abcd\\n...[trimmed to fit context]...\\nstuv\"", 8},
      {"text, budget 10, ascii prefix rounded", hundred, 10, false, "\"abcdefgh\"", 8},
      {"text, budget 31, cut back to a character", repeat("\xC3\xA9", 50), 31, false,
       "\"" + repeat("\xC3\xA9", 15) + "\"", 30},
      {"text, budget 0", hundred, 0, false, "\"\"", 0},
      {"text, within the budget", "abc", 40, false, "\"abc\"", 3},
      {"base64, padded group", "QUJDRA==", 8, true, "\"QUJDRA==\"", 4},
      {"base64, whole groups only", "QUJDREVGR0g=", 11, true, "\"QUJDREVG\"", 6},
      {"base64, budget 3", "QUJDRA==", 3, true, "\"\"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(writeTrimmedPreview(out, c.value, c.budget, c.base64), c.kept);
    EXPECT_EQ(out, c.written);
    if (c.value.size() > c.budget) {
      EXPECT_EQ(previewKeptBytes(c.value, c.budget, c.base64), c.kept);
    }
  }
  // A value within the budget is counted whole: 3 bytes as text, and 4 as base64, because the
  // padding does not count as data.
  EXPECT_EQ(previewKeptBytes("abc", 40, false), 3u);
  EXPECT_EQ(previewKeptBytes("QUJDRA==", 40, true), 4u);
}

TEST(ContextTrimPreview, TrimmedJsonValueKeepsStructure) {
  // Covers nesting, a number whose trailing zero must survive, and an escaped tab. The run of 20
  // letters exceeds the budget of 10 and is cut to 8, while the 8-byte string with the tab fits.
  const Value v = parsed(R"({"a":[1.50,"xxxxxxxxxxxxxxxxxxxx",{"b":null,"c":false}],"d":"tab\there"})");
  std::string out;
  writeTrimmedJsonValue(out, v, 10);
  EXPECT_EQ(out, R"({"a":[1.50,"xxxxxxxx",{"b":null,"c":false}],"d":"tab\there"})");
}

TEST(ContextTrimCommitment, ParsesExactlyOneLine) {
  const std::string good = commitmentFor("hello");
  struct Case {
    std::string name;
    std::string text;
    std::size_t offset;
    std::optional<std::string> want;
  };
  const std::string digest = hexId('0');
  // Leading zeros are accepted, but a size of 2^64 is one past the largest that fits and is
  // refused. The line must end directly after the bracket, at a line break or the end of the text,
  // so even one trailing space fails.
  const std::vector<Case> cases = {
      {"whole text", good, 0, good},
      {"followed by a line", good + "\nmore", 0, good},
      {"at an offset", "xx" + good, 2, good},
      {"leading zeros", "[tool-result-commitment original_bytes=007 sha256=" + digest + "]", 0,
       "[tool-result-commitment original_bytes=007 sha256=" + digest + "]"},
      {"no digits", "[tool-result-commitment original_bytes= sha256=" + digest + "]", 0, std::nullopt},
      {"past u64", "[tool-result-commitment original_bytes=18446744073709551616 sha256=" + digest + "]", 0,
       std::nullopt},
      {"upper-case hex", "[tool-result-commitment original_bytes=5 sha256=" + std::string(64, 'A') + "]", 0,
       std::nullopt},
      {"63 hex digits", "[tool-result-commitment original_bytes=5 sha256=" + digest.substr(1) + "]", 0, std::nullopt},
      {"65 hex digits", "[tool-result-commitment original_bytes=5 sha256=" + digest + "0]", 0, std::nullopt},
      {"no closing bracket", good.substr(0, good.size() - 1), 0, std::nullopt},
      {"text after the bracket", good + " ", 0, std::nullopt},
      {"space in the key", "[tool-result-commitment original_bytes=5 sha256 =" + digest + "]", 0, std::nullopt},
      {"prefix only", std::string(kCommitmentPrefix), 0, std::nullopt},
      {"offset past the end", good, good.size() + 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parseCommitmentLine(c.text, c.offset);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      // The streamed *got is evaluated only when the expectation fails, that is, when there is a
      // value to print.
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

TEST(ContextTrimRecoverable, RecognisesProjectionsAndRecoverableStreams) {
  const std::string id = "\"sha256:" + hexId('c') + "\"";
  struct Case {
    std::string name;
    std::string text;
    bool want;
  };
  // A projection is matched by its beginning alone, so the first text need not be complete JSON. A
  // bash result is parsed, so a leading space and the order of members make no difference. It
  // needs the v2 schema, a true flag and a full-length id for the same stream.
  const std::vector<Case> cases = {
      {"artifact projection", std::string(kProjectionHeader) + ",\"artifact_id\":...", true},
      {"fallback projection",
       R"({"schema_version":"quarniks.tool-result-projection.v1","projection":"fallback"})", false},
      {"recoverable stdout",
       R"({"schema_version":"quarniks.bash-result.v2","stdout_recoverable":true,"stdout_artifact_id":)" + id + "}",
       true},
      {"recoverable stderr",
       R"( {"schema_version":"quarniks.bash-result.v2","stderr_artifact_id":)" + id + R"(,"stderr_recoverable":true})",
       true},
      {"not recoverable",
       R"({"schema_version":"quarniks.bash-result.v2","stdout_recoverable":false,"stdout_artifact_id":)" + id + "}",
       false},
      {"short artifact id",
       R"({"schema_version":"quarniks.bash-result.v2","stdout_recoverable":true,"stdout_artifact_id":"sha256:abc"})",
       false},
      {"other schema",
       R"({"schema_version":"quarniks.bash-result.v1","stdout_recoverable":true,"stdout_artifact_id":)" + id + "}",
       false},
      {"plain text", "stdout_recoverable true", false},
      {"array", "[1,2]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isRecoverableToolResult(c.text), c.want);
  }
}

TEST(ContextTrimDecode, PreviewValues) {
  EXPECT_EQ(decodePreviewValue(Value("QUJDRA=="), false), std::optional<std::string>("ABCD"));
  EXPECT_EQ(decodePreviewValue(Value("QUJD"), false), std::optional<std::string>("ABC"));
  // In utf8 mode the value is copied as it stands, even when it would also be valid base64.
  EXPECT_EQ(decodePreviewValue(Value("QUJDRA=="), true), std::optional<std::string>("QUJDRA=="));
  EXPECT_EQ(decodePreviewValue(Value(""), false), std::optional<std::string>(""));
  // In turn: a length that is not a multiple of four, padding inside a group, a character outside
  // the alphabet, padding at the front, and data after padding.
  for (const char* bad : {"QUJ", "QU=D", "QUJ*", "=QUJ", "QUJDRA=A"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decodePreviewValue(Value(bad), false), std::nullopt);
  }
  EXPECT_EQ(decodePreviewValue(Value(5), true), std::nullopt);
}

}  // namespace
}  // namespace engine::context
