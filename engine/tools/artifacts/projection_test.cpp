/*
 * Checks the projection writers, the spill and the readers, mostly by parsing what was written and
 * comparing single fields. Spill tests share a fixture with a temporary store directory and fresh
 * counters, and run spillResult from the original text to its replacement. Preview tests call the
 * size and encoding functions directly, with budgets small enough to work out by hand. Two tests
 * compare whole documents byte for byte, because projections are recognised by an exact prefix.
 * The reader tests start from a valid document and spoil it in one place at a time.
 */
#include "engine/tools/artifacts/projection.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/digest.h"
#include "engine/tools/artifacts/artifact_store.h"
#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using testing_support::TempDir;

// A parse failure marks the test as failed but does not stop it: the caller gets a default value
// and goes on. The message shows at most 200 bytes of the text.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text.substr(0, 200);
  return v ? std::move(*v) : json::Value();
}

// A missing key or a value that is no unsigned integer gives the largest 64-bit number, which no
// test expects. Answering 0 would let an absent "omitted_bytes" pass where 0 is expected.
std::uint64_t intField(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f != nullptr && f->asUint64() ? *f->asUint64() : ~std::uint64_t{0};
}

// The marker stands out in a failure message and keeps an absent preview distinct from an empty
// one.
std::string stringField(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f != nullptr && f->asString() ? std::string(*f->asString()) : std::string("<absent>");
}

// The preview keys of writeInlinePreview, parsed inside an object.
json::Value inlinePreview(std::string_view text, std::uint64_t budget) {
  // The preview fields begin with a comma, so a dummy key has to come first for the result to
  // parse.
  std::string out = "{\"x\":0";
  writeInlinePreview(out, text, budget);
  out += '}';
  return parsed(out);
}

// Members are initialised in the order of declaration, so dir_ must stay above root_, which is
// built from its path. Each test gets its own fixture object, so the counters start at zero.
class ProjectionTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string root_ = dir_.path();
  ProjectionStats stats_;
};

TEST_F(ProjectionTest, SpillOfALargeAsciiText) {
  std::string text(100000, 'a');
  // A repeating alphabet instead of one letter: a preview shifted by a byte would then differ from
  // the expected slice.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  // spillResult replaces `text`, so the copy is needed for the comparisons afterwards.
  const std::string original = text;
  const std::string digest = engine::support::sha256Hex(original);

  // With a budget of 4000 the head may cost 4000 / 4 * 3 = 3000. Each letter costs one byte, so
  // the tail gets the remaining 1000 and 96000 bytes are omitted.
  ASSERT_THAT(spillResult(text, false, root_, stats_, 4000, false), IsOk());
  ASSERT_TRUE(text.starts_with(kArtifactProjectionPrefix));
  const json::Value p = parsed(text);
  EXPECT_EQ(stringField(p, "artifact_id"), "sha256:" + digest);
  EXPECT_EQ(stringField(p, "media_type"), "text/plain; charset=utf-8");
  EXPECT_EQ(intField(p, "original_bytes"), 100000u);
  EXPECT_EQ(stringField(p, "sha256"), digest);
  EXPECT_EQ(stringField(p, "preview_encoding"), "utf-8");
  EXPECT_EQ(intField(p, "preview_head_bytes"), 3000u);
  EXPECT_EQ(intField(p, "preview_tail_bytes"), 1000u);
  EXPECT_EQ(intField(p, "omitted_bytes"), 96000u);
  EXPECT_EQ(stringField(p, "preview_head"), original.substr(0, 3000));
  EXPECT_EQ(stringField(p, "preview_tail"), original.substr(99000));
  EXPECT_TRUE(text.ends_with(R"(,"read":{"tool":"ReadArtifact","offset":0,"limit_max":32768}})"));
  EXPECT_EQ(stats_.spills, 1u);
  EXPECT_EQ(stats_.artifactBytes, 100000u);
  EXPECT_EQ(stats_.fallback, 0u);
  EXPECT_EQ(stats_.turnSpills, 0u);

  // The stored copy is the whole original.
  auto back = readArtifactRange(root_, "sha256:" + digest, 0, 200000);
  // The range asked for is twice the stored size, so equality also shows that the read ends with
  // the artifact.
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->data, original);
  EXPECT_EQ(projectionOriginalBytes(text), 100000u);
}

TEST_F(ProjectionTest, SpillOfBinaryTextPreviewsBase64) {
  std::string text(100000, 'q');
  // One NUL in the middle, far from both previews, is enough to make them base64: the mode depends
  // on the whole text.
  text[50000] = '\0';
  ASSERT_THAT(spillResult(text, false, root_, stats_, 4000, true), IsOk());
  const json::Value p = parsed(text);
  EXPECT_EQ(stringField(p, "preview_encoding"), "base64");
  // A head limit of 3000 characters makes 750 groups, so 2250 bytes; the 1000 left make 250
  // groups, so 750 bytes. Together they omit 97000.
  EXPECT_EQ(intField(p, "preview_head_bytes"), 2250u);
  EXPECT_EQ(intField(p, "preview_tail_bytes"), 750u);
  EXPECT_EQ(intField(p, "omitted_bytes"), 97000u);
  EXPECT_EQ(stringField(p, "preview_head").size(), 3000u);
  EXPECT_EQ(stringField(p, "preview_tail").size(), 1000u);
  EXPECT_EQ(stringField(p, "preview_tail").substr(0, 4), "cXFx");  // "qqq"
  EXPECT_EQ(stats_.turnSpills, 1u);
}

TEST(ProjectionPreview, Base64IsStandardWithPadding) {
  struct Case {
    std::string_view in, out;
  };
  // The lengths cover the three possible remainders after division by 3. The last case has the
  // high bits set, so it would go wrong if the bytes were widened with their sign.
  const Case kCases[] = {{"", R"("")"},          {"f", R"("Zg==")"},         {"fo", R"("Zm8=")"},
                         {"foo", R"("Zm9v")"},   {"foob", R"("Zm9vYg==")"},  {"\xff\xfe", R"("//4=")"}};
  for (const Case& c : kCases) {
    std::string out;
    writePreviewString(out, c.in, false);
    EXPECT_EQ(out, c.out);
  }
}

// Ties two separate calculations together: the cost used for budgeting and the length of the
// string really written. If they drifted apart, previews would overrun or waste their budget.
TEST(ProjectionPreview, EscapedSizesMatchTheWriter) {
  struct Case {
    std::string_view bytes;
    std::uint64_t size;
  };
  const Case kCases[] = {{"a", 1},      {"\"", 2},     {"\\", 2}, {"\b", 2},        {"\t", 2}, {"\n", 2},
                         {"\f", 2},     {"\r", 2},     {std::string_view("\0", 1), 6}, {"\x1f", 6},
                         {"\x7f", 1},   {"\xc3\xa9", 2}, {"\xff", 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(encodedPreviewSize(c.bytes, false), c.size);
    std::string out;
    writePreviewString(out, c.bytes, true);
    EXPECT_EQ(out.size(), c.size + 2);  // plus the quotes
  }
  // Four bytes fill one group and start a second, so 8 characters with the padding.
  EXPECT_EQ(encodedPreviewSize("abcd", true), 8u);
}

TEST(ProjectionPreview, PlainText) {
  EXPECT_TRUE(isPlainText("line\r\n\ttab \xe2\x82\xac"));
  EXPECT_TRUE(isPlainText(""));
  // The length is given so that the view reaches past the NUL; otherwise only "a" would be tested,
  // which is plain.
  EXPECT_FALSE(isPlainText(std::string_view("a\0b", 3)));
  EXPECT_FALSE(isPlainText("\x1b[0m"));
  EXPECT_FALSE(isPlainText("\xc3"));  // cut character
}

TEST(ProjectionPreview, InlinePreviewSplits) {
  const std::string euro = "\xe2\x82\xac";
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t budget;
    std::string encoding;
    std::uint64_t head, tail, omitted;
  };
  // In the first case each line feed costs 2, so limits of 3000 and 1000 hold 1500 and 500 of
  // them. In the binary case a budget of 8 gives a head limit of 6, which buys one group: 3 bytes
  // at a cost of 4. The other 4 buy 3 more, leaving 2 omitted.
  const Case kCases[] = {
      {"line feeds cost two", std::string(10000, '\n'), 4000, "utf-8", 1500, 500, 8000},
      {"shorter than the budget", "hello", 4000, "utf-8", 5, 0, 0},
      {"head share then tail", std::string(100, 'x'), 100, "utf-8", 75, 25, 0},
      // Head limit 6 falls inside the second euro sign: the head ends before it; the tail budget
      // of 4 would start inside the last-but-one character, so it starts after it.
      {"characters are not split", "a" + euro + euro + euro + euro, 8, "utf-8", 4, 3, 6},
      {"zero budget", "abc", 0, "utf-8", 0, 0, 3},
      {"binary", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), 8, "base64", 3, 3, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const json::Value p = inlinePreview(c.text, c.budget);
    EXPECT_EQ(stringField(p, "preview_encoding"), c.encoding);
    EXPECT_EQ(intField(p, "preview_head_bytes"), c.head);
    EXPECT_EQ(intField(p, "preview_tail_bytes"), c.tail);
    EXPECT_EQ(intField(p, "omitted_bytes"), c.omitted);
    // Base64 previews cannot be compared with slices of the source, so only their counts are
    // checked here.
    if (c.encoding == "utf-8") {
      EXPECT_EQ(stringField(p, "preview_head"), c.text.substr(0, c.head));
      EXPECT_EQ(stringField(p, "preview_tail"), c.text.substr(c.text.size() - c.tail));
    }
  }
}

TEST(ProjectionPreview, PreviewBudgetFromTheEnd) {
  EXPECT_EQ(previewBudget("abcdef", 4, false), 4u);
  EXPECT_EQ(previewBudget("ab\"\"", 3, false), 1u);  // the second quote fits, the first not
  // Two of the character's three bytes would fit, but a tail must not begin inside it, so nothing
  // is kept; one more byte of budget in the next line keeps it whole.
  EXPECT_EQ(previewBudget("a\xe2\x82\xac", 2, false), 0u);
  EXPECT_EQ(previewBudget("a\xe2\x82\xac", 3, false), 3u);
  // Seven characters hold one full group of four, hence 3 bytes. In the next line the budget
  // allows 300, and the length of the input is the bound.
  EXPECT_EQ(previewBudget("abcdefgh", 7, true), 3u);
  EXPECT_EQ(previewBudget("ab", 400, true), 2u);
}

TEST(ProjectionForms, ArtifactFormIsByteExact) {
  std::string out;
  writeProjectionHead(out, "sha256:" + std::string(64, 'a'), "application/json", 12, std::string(64, 'a'), false);
  // The head is 4 source bytes but takes 6 in the document, because its two quotes are escaped.
  // The expected "preview_head_bytes" of 4 pins down which of the two is reported.
  writePreviewFields(out, "{\"a\"", "}", 7, true);
  writeReadObjectAndClose(out);
  EXPECT_EQ(out,
            R"({"schema_version":"quarniks.tool-result-projection.v1","projection":"artifact","artifact_id":"sha256:)" +
                std::string(64, 'a') + R"(","media_type":"application/json","original_bytes":12,"sha256":")" +
                std::string(64, 'a') +
                R"(","capture_complete":false,"recoverable":true,"preview_encoding":"utf-8","preview_head":"{\"a\"",)"
                R"("preview_tail":"}","preview_head_bytes":4,"preview_tail_bytes":1,"omitted_bytes":7,)"
                R"("read":{"tool":"ReadArtifact","offset":0,"limit_max":32768}})");
}

TEST_F(ProjectionTest, FallbackWhenTheRunHasNoStore) {
  std::string text = R"({"k":"a json result"})";
  const std::string digest = engine::support::sha256Hex(text);
  ASSERT_THAT(spillResult(text, true, "", stats_, 4000, false), IsOk());
  // The text is 21 bytes, well inside the head limit of 3000, so the head shows all of it and the
  // tail is empty. This form ends after the counts, without a read object.
  EXPECT_EQ(text,
            R"({"schema_version":"quarniks.tool-result-projection.v1","projection":"fallback","artifact_id":null,)"
            R"("media_type":"application/json","original_bytes":21,"sha256":")" +
                digest +
                R"(","capture_complete":true,"recoverable":false,"storage_error":"artifact_store_unavailable",)"
                R"("preview_encoding":"utf-8","preview_head":"{\"k\":\"a json result\"}","preview_tail":"",)"
                R"("preview_head_bytes":21,"preview_tail_bytes":0,"omitted_bytes":0})");
  EXPECT_EQ(stats_.fallback, 1u);
  EXPECT_EQ(stats_.jsonFallbacks, 1u);
  EXPECT_EQ(stats_.spills, 0u);
  // The shorter prefix matches both forms, the longer one only stored artifacts. That is why
  // projectionOriginalBytes answers none below, although the text does contain "original_bytes".
  EXPECT_TRUE(text.starts_with(kProjectionPrefix));
  EXPECT_FALSE(text.starts_with(kArtifactProjectionPrefix));
  EXPECT_EQ(projectionOriginalBytes(text), std::nullopt);
}

TEST_F(ProjectionTest, FallbackWordsOfStoreFailures) {
  // A root others may write is refused as unsafe; the text is still previewed.
  fs::permissions(root_, fs::perms::all);
  std::string text(5000, 'z');
  // The spill still succeeds when the store refuses: the failure shows only in the projection and
  // in the counters.
  ASSERT_THAT(spillResult(text, false, root_, stats_, 1000, true), IsOk());
  const json::Value p = parsed(text);
  EXPECT_EQ(stringField(p, "projection"), "fallback");
  EXPECT_EQ(stringField(p, "storage_error"), "artifact_store_unsafe");
  // A budget of 1000 gives the head 1000 / 4 * 3 = 750 letters at one byte each.
  EXPECT_EQ(intField(p, "preview_head_bytes"), 750u);
  // The turn counter goes up for a fallback too, while the JSON counter below stays at zero
  // because the text was passed as plain.
  EXPECT_EQ(stats_.turnSpills, 1u);
  EXPECT_EQ(stats_.jsonFallbacks, 0u);

  struct Case {
    Error error;
    std::string_view word;
  };
  // Each error with a word of its own is listed; the last two stand for those that share the
  // default word.
  const Case kCases[] = {
      {Error::ArtifactPathSymlink, "artifact_store_unsafe"},
      {Error::ArtifactDirectoryUntrusted, "artifact_store_unsafe"},
      {Error::ArtifactUnsafeFile, "artifact_store_unsafe"},
      {Error::ArtifactDirectoryUnsafe, "artifact_store_unsafe"},
      {Error::SessionQuotaExceeded, "artifact_session_quota_exceeded"},
      {Error::ArtifactRootUnavailable, "artifact_store_unavailable"},
      {Error::ArtifactTooLarge, "artifact_too_large"},
      {Error::ArtifactPublishFailed, "artifact_persist_failed"},
      {Error::SyncFailed, "artifact_persist_failed"},
  };
  for (const Case& c : kCases) EXPECT_EQ(storageErrorWord(c.error), c.word) << errorName(c.error);
}

TEST(ProjectionForms, ArtifactProjectionFromWindows) {
  const ProjectionRecord record{.artifactId = "sha256:" + std::string(64, 'b'),
                                .mediaType = "text/plain; charset=utf-8",
                                .originalBytes = 20000,
                                .digest = std::string(64, 'b'),
                                .captureComplete = true};
  // The windows hold 5000 bytes of an artifact recorded as 20000, so an omitted count taken from
  // the windows would be wrong. The tail window is larger than its share of 1000, so only its last
  // 1000 bytes are shown.
  const std::string head(3000, 'h');
  const std::string tail(2000, 't');
  const ArtifactProjectionText out = writeArtifactProjection(record, head, tail, 4000, true);
  const json::Value p = parsed(out.text);
  EXPECT_EQ(intField(p, "preview_head_bytes"), 3000u);
  EXPECT_EQ(intField(p, "preview_tail_bytes"), 1000u);
  EXPECT_EQ(intField(p, "omitted_bytes"), 16000u);
  EXPECT_EQ(out.previewBytes, 4000u);
  // The round trip: the reader must accept what the writer produces.
  EXPECT_EQ(readToolResultProjection(p).has_value(), true);

  // The same plain windows in base64: the mode is the caller's choice here and is not worked out
  // from the bytes.
  const ArtifactProjectionText b64 = writeArtifactProjection(record, head, tail, 4000, false);
  const json::Value q = parsed(b64.text);
  EXPECT_EQ(intField(q, "preview_head_bytes"), 2250u);
  EXPECT_EQ(intField(q, "preview_tail_bytes"), 750u);
  EXPECT_EQ(intField(q, "omitted_bytes"), 17000u);
}

TEST(ProjectionReaders, RecordNeedsEveryFieldExactly) {
  const std::string id = "sha256:" + std::string(64, 'c');
  // The size is inserted without quotes, so callers can try any JSON number, such as -1 or 1.5.
  const auto make = [&](std::string_view artifactId, std::string_view sha, std::string_view size) {
    return parsed(R"({"artifact_id":")" + std::string(artifactId) + R"(","media_type":"text/plain","original_bytes":)" +
                  std::string(size) + R"(,"sha256":")" + std::string(sha) + R"(","capture_complete":true})");
  };
  // The accepted case comes first, so the refusals that reuse `make` can be put down to the one
  // argument that was changed.
  auto good = readToolResultProjection(make(id, std::string(64, 'c'), "5"));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->artifactId, id);
  EXPECT_EQ(good->mediaType, "text/plain");
  EXPECT_EQ(good->originalBytes, 5u);
  EXPECT_TRUE(good->captureComplete);

  // The id has the right length and differs only in an upper-case last digit, which is refused.
  EXPECT_FALSE(readToolResultProjection(make("sha256:" + std::string(63, 'c') + "C", std::string(64, 'c'), "5")));
  EXPECT_FALSE(readToolResultProjection(make(id, std::string(63, 'c'), "5")));
  EXPECT_FALSE(readToolResultProjection(make(id, std::string(64, 'c'), "-1")));
  EXPECT_FALSE(readToolResultProjection(make(id, std::string(64, 'c'), "1.5")));
  EXPECT_FALSE(readToolResultProjection(parsed(R"({"artifact_id":null})")));
}

TEST(ProjectionReaders, OriginalBytesNeedsAValidArtifactProjection) {
  const std::string prefix(kArtifactProjectionPrefix);
  EXPECT_EQ(projectionOriginalBytes(prefix + R"(,"original_bytes":42})"), 42u);
  // The prefix matches but the closing brace is missing, so the refusal comes from the parse. The
  // last case is the reverse: valid JSON with the right key, but without the prefix.
  EXPECT_EQ(projectionOriginalBytes(prefix + R"(,"original_bytes":42)"), std::nullopt);  // not JSON
  EXPECT_EQ(projectionOriginalBytes(prefix + R"(,"original_bytes":-4})"), std::nullopt);
  EXPECT_EQ(projectionOriginalBytes(prefix + "}"), std::nullopt);
  EXPECT_EQ(projectionOriginalBytes(prefix.substr(0, 20)), std::nullopt);
  EXPECT_EQ(projectionOriginalBytes(R"({"original_bytes":42})"), std::nullopt);
}

}  // namespace
}  // namespace engine::tools
