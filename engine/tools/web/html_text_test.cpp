#include "engine/tools/web/html_text.h"

#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;

// The stream's text, fed in pieces of `step` bytes (0: the page in one piece).
std::string streamed(std::string_view html, std::size_t step) {
  std::string text;
  HtmlTextStream stream([&text](std::string_view piece) -> std::expected<void, Error> {
    text.append(piece);
    return {};
  });
  if (step == 0) step = html.size() + 1;
  for (std::size_t at = 0; at < html.size(); at += step) {
    EXPECT_THAT(stream.feed(html.substr(at, step)), IsOk());
  }
  EXPECT_THAT(stream.finish(), IsOk());
  EXPECT_EQ(stream.textBytes(), text.size());
  return text;
}

struct Case {
  std::string_view name;
  std::string_view html;
  std::string_view inMemory;
  std::string_view streamed;
};

const Case kCases[] = {
    {"entity in a paragraph", "<p>a&amp;b</p>", "a&b", "a&b"},
    {"numeric reference kept", "a&#39;b", "a&#39;b", "a&#39;b"},
    {"nbsp between spaces", "a &nbsp; b", "a   b", "a b"},
    {"script body with a tag", "<script>if (a<b) x('<i>');</script>text", "text", "text"},
    {"upper-case script", "<SCRIPT>x</SCRIPT>y", "y", "y"},
    {"style skipped", "<style>p{}</style>z", "z", "z"},
    {"script never closed", "<script>x", "x", ""},
    {"lt without gt", "a<b", "a", "a"},
    {"lt at the end", "a<", "a<", "a"},
    {"white space collapsed", "  a\t\n\r b  ", "a b", "a b"},
    {"tags separate words", "a<br>b<!-- c -->d", "a b d", "a b d"},
    {"control bytes dropped", "a\x01" "b\x7f", "ab\x7f", "ab\x7f"},
    {"all entities",
     "&amp;&lt;&gt;&quot;&apos;&copy;&reg;&hellip;&mdash;&ndash;",
     "&<>\"'\xC2\xA9\xC2\xAE\xE2\x80\xA6\xE2\x80\x94\xE2\x80\x93",
     "&<>\"'\xC2\xA9\xC2\xAE\xE2\x80\xA6\xE2\x80\x94\xE2\x80\x93"},
    {"entities are case-sensitive", "&AMP;x", "&AMP;x", "&AMP;x"},
    {"unknown entity", "&bogus; x", "&bogus; x", "&bogus; x"},
    {"entity cut by a tag", "&am<i>p;", "&am p;", "&am p;"},
    {"long entity text", "&abcdefghijklmnopqrstu;", "&abcdefghijklmnopqrstu;",
     "&abcdefghijklmnopqrstu;"},
    {"pending entity at the end", "x&amp", "x&amp", "x&amp"},
    {"utf-8 passes", "caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93",
     "caf\xC3\xA9 \xE2\x9C\x93"},
    {"empty page", "", "", ""},
    {"closing script outside skip", "a</script>b", "a b", "ab"},
    {"comparison inside a script", "<script>if (a < b) { go(); }</script>after", "after",
     "after"},
    {"lt inside a style body", "<style>a<b{}</style>c", "c", "c"},
    {"closing tag after white space", "<script>x< /script>y", "x y", "y"},
    {"name longer than script", "<scripts>x</SCRIPTS>y", "x y", "x y"},
};

TEST(HtmlText, TableThroughBothConvertersAndEveryPieceSize) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convertHtmlToText(c.html), c.inMemory);
    for (const std::size_t step : {0, 1, 2, 3, 7}) {
      SCOPED_TRACE(step);
      EXPECT_EQ(streamed(c.html, step), c.streamed);
    }
  }
}

// Texts long enough for the stream's block scan: a page fed whole goes through it, fed a byte at
// a time it does not, so both must write the same text.
TEST(HtmlText, BlockScanOfLongTextsWritesWhatTheByteWalkWrites) {
  const struct {
    std::string_view name;
    std::string html;
    std::string want;
  } cases[] = {
      {"single spaces kept in the run", "alpha beta gamma delta epsilon zeta", "alpha beta gamma delta epsilon zeta"},
      {"space runs and white space collapse", "alpha  beta\tgamma\n delta   epsilon zeta eta",
       "alpha beta gamma delta epsilon zeta eta"},
      {"space before a tag, an entity and the end", "alpha beta <b>gamma</b> delta &amp; epsilon zeta ",
       "alpha beta gamma delta & epsilon zeta"},
      {"space at the 16th byte", "0123456789abcde f0123456789abcdef", "0123456789abcde f0123456789abcdef"},
      {"space before the 17th byte", "0123456789abcdef 0123456789abcdef", "0123456789abcdef 0123456789abcdef"},
      {"control bytes inside a long word", "0123456789\x01" "abcdef0123456789", "0123456789abcdef0123456789"},
      {"utf-8 and bytes from 0x80", "caf\xC3\xA9 na\xC3\xAFve \xE2\x9C\x93 done and done again",
       "caf\xC3\xA9 na\xC3\xAFve \xE2\x9C\x93 done and done again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(streamed(c.html, 0), c.want);
    EXPECT_EQ(streamed(c.html, 1), c.want);
  }

  // Pages drawn from the bytes that change the walk's state, whole against a byte at a time.
  const std::string_view pieces[] = {"a", "word", " ", "  ", "\t", "\n", "<p>", "</p>", "&amp;", "&nbsp;", "&x",
                                     "<script>a<b</script>", "\xC3\xA9", "\x01", ">", "<"};
  std::uint32_t seed = 7;
  for (int page = 0; page < 300; ++page) {
    std::string html;
    for (int k = 0; k < 60; ++k) {
      seed = seed * 1103515245u + 12345u;
      html += pieces[(seed >> 16) % std::size(pieces)];
    }
    SCOPED_TRACE(html);
    EXPECT_EQ(streamed(html, 0), streamed(html, 1));
  }
}

// The stream reads a piece 64 KiB at a time, and WebFetch feeds it the page in pieces of 64 KiB:
// markup cut at every one of its bytes by such a boundary reads as it does whole.
TEST(HtmlText, MarkupCutAt64KiBReadsAsWhole) {
  const struct {
    std::string_view name;
    std::string_view markup;
    std::string_view text;  // between the "x" before it and the "y" after it
  } cases[] = {
      {"tag", "<b class=\"x\">", " "},
      {"closing tag", "</p >", " "},
      {"script body", "<script>a<b>c</script>", ""},
      {"style body with a lt", "<style>a<b{}</STYLE>", ""},
      {"entity", "&amp;", "&"},
      {"long entity", "&hellip;", "\xE2\x80\xA6"},
      {"nbsp", "&nbsp;", " "},
      {"unknown entity", "&bogus;", "&bogus;"},
      {"entity cut by a tag", "&am<i>p;", "&am p;"},
      {"too long for an entity", "&abcdefghijklmnopq", "&abcdefghijklmnopq"},
      {"white space", " \t\r\n ", " "},
      {"utf-8", "\xE2\x80\x94\xC3\xA9", "\xE2\x80\x94\xC3\xA9"},
  };
  constexpr std::size_t kBoundary = 65536;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The boundary after the markup, at each of its bytes, and before it.
    for (std::size_t before = kBoundary - c.markup.size(); before <= kBoundary; ++before) {
      SCOPED_TRACE(kBoundary - before);
      const std::string lead(before, 'x');
      const std::string html = lead + std::string(c.markup) + "y";
      const std::string want = lead + std::string(c.text) + "y";
      EXPECT_EQ(streamed(html, 0), want);
      EXPECT_EQ(streamed(html, kBoundary), want);
    }
  }
  // A piece of several scans, its text handed on as it goes.
  std::string html;
  std::string want;
  while (html.size() < 5 * kBoundary) {
    want += html.empty() ? "word& word" : " word& word";
    html += "word&amp;<i>word</i>  ";
  }
  EXPECT_EQ(streamed(html, 0), want);
}

TEST(HtmlText, StreamKeepsOnlyTheFirst1024BytesOfALongTag) {
  // The name of a tag whose padding fills the first 1024 bytes is never seen.
  const auto page = [](std::size_t padding) {
    return "a<" + std::string(padding, ' ') + "script>b</script>c";
  };
  EXPECT_EQ(streamed(page(1000), 0), "ac");
  EXPECT_EQ(streamed(page(2000), 0), "a bc");
}

TEST(HtmlText, DecodesOnlyTheElevenEntitiesAtTheStart) {
  auto amp = decodeHtmlEntity("&amp;rest");
  ASSERT_TRUE(amp.has_value());
  EXPECT_EQ(amp->length, 5u);
  EXPECT_EQ(amp->replacement, "&");
  auto nbsp = decodeHtmlEntity("&nbsp;");
  ASSERT_TRUE(nbsp.has_value());
  EXPECT_EQ(nbsp->replacement, " ");
  EXPECT_FALSE(decodeHtmlEntity("&amp").has_value());
  EXPECT_FALSE(decodeHtmlEntity("x&amp;").has_value());
  EXPECT_FALSE(decodeHtmlEntity("&#38;").has_value());
}

TEST(HtmlText, SinkErrorStopsTheStream) {
  int calls = 0;
  HtmlTextStream stream([&calls](std::string_view) -> std::expected<void, Error> {
    ++calls;
    return std::unexpected(Error::ArtifactTooLarge);
  });
  EXPECT_THAT(stream.feed("abc"), ErrorIs(Error::ArtifactTooLarge));
  EXPECT_THAT(stream.feed("def"), ErrorIs(Error::ArtifactTooLarge));
  EXPECT_THAT(stream.finish(), ErrorIs(Error::ArtifactTooLarge));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace engine::tools
