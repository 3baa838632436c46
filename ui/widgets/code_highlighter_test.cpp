/*
 * Checks the highlighter from the outside: text goes in with a language and a state, and the spans
 * that come back are compared as dumps, classes or offsets. The highlight helper sits under nearly
 * every test, so the rules on coverage, contiguity and palette slots are checked on the way to a
 * test's own claim. Fixture files pin long sources, a table pins single tokens, and hand-written
 * sequences pin what the state carries between calls. Calls that share a state must run in text
 * order, since the result of one depends on those before it. The last test calls the language
 * scanners directly.
 */
#include "ui/widgets/code_highlighter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/source_tree.h"

namespace ui::widgets {
namespace {

// Indexed by the numeric value of CodeTokenClass, so the order must follow the enum. The names end
// up in the stored .spans files, so renaming one changes the expected dumps too.
constexpr std::string_view kClassNames[] = {"plain", "comment", "keyword", "literal", "function", "property", "meta"};

// Offsets count bytes from the start of the text given to one call, so spans from different lines
// can't be compared directly.
struct Span {
  std::uint64_t start, length;
  CodeTokenClass cls;
};

// Undoes the mapping from class to palette slot: slots 6 to 12 become 0 to 6, the index range of
// kClassNames. Slot 9, for example, gives 3, "literal".
CodeTokenClass classOf(const TextSpan& s) { return static_cast<CodeTokenClass>(s.style.colorSlot - 6); }

// Highlights one text with state and checks what every span must hold.
std::vector<Span> highlight(std::string_view text, std::uint8_t language, CodeHighlightState& state) {
  // Holds the full limit because highlightCode may write that many spans. The buffer dies with
  // this call, which is why the results are copied out as offsets below.
  TextSpan out[kMaxCodeSpans];
  const CodeSpans r = highlightCode(nullptr, text.data(), text.size(), language, out, state);
  EXPECT_EQ(r.error, PlatformError::Success);
  std::vector<Span> spans;
  std::uint64_t covered = 0;
  for (std::uint64_t i = 0; i < r.count; ++i) {
    const TextSpan& s = r.spans[i];
    // Comparing pointers rather than characters proves two things at once: the span points into
    // the caller's text, and it begins exactly where the previous one ended.
    EXPECT_EQ(s.text, text.data() + covered) << "spans are contiguous";
    EXPECT_EQ(s.monospace, 1u);
    EXPECT_EQ(s.style.hasColor, 1u);
    EXPECT_GE(s.style.colorSlot, 6u);
    EXPECT_LE(s.style.colorSlot, 12u);
    spans.push_back({covered, s.length, classOf(s)});
    covered += s.length;
  }
  // Together with the pointer check in the loop, this rules out gaps, overlaps and a missing tail.
  EXPECT_EQ(covered, text.size()) << "spans cover the text";
  return spans;
}

// Every line of source (with its line break) highlighted in order with one state, as a code view
// draws it, dumped as "<line> <start> <length> <class>" per span.
std::string dumpLines(std::string_view source, std::uint8_t language) {
  // One state serves the whole source, so a string or comment left open on one line affects the
  // dump of the next.
  CodeHighlightState state = initialCodeHighlightState();
  std::ostringstream dump;
  std::uint64_t line = 1;
  while (!source.empty()) {
    const std::size_t nl = source.find('\n');
    // The line break stays with its line because the highlighter needs it to end a line comment. A
    // last line without one is taken whole, so at least one byte is removed per round and the loop
    // ends.
    const std::string_view text = source.substr(0, nl == std::string_view::npos ? source.size() : nl + 1);
    for (const Span& s : highlight(text, language, state))
      dump << line << ' ' << s.start << ' ' << s.length << ' ' << kClassNames[static_cast<int>(s.cls)] << '\n';
    source.remove_prefix(text.size());
    ++line;
  }
  return dump.str();
}

// A file that can't be opened reads as an empty string. The fixture test relies on this: a missing
// .in file trips its emptiness assertion, and a missing .spans file shows up as a mismatch. Binary
// mode keeps line breaks as stored, so byte offsets agree across platforms.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fixture sources under tests/fixtures/ui/widgets/highlight/<name>.in, their expected span dumps
// in <name>.spans (ORVANE_UPDATE_GOLDENS=1 rewrites them).
struct Fixture {
  std::string_view name;
  std::uint8_t language;
};
// The name serves as file stem and as trace label. A new entry needs a non-empty .in file; an
// update run then writes its .spans file.
constexpr Fixture kFixtures[] = {
    {"tsx-tags", code_language::kTsx},
    {"js-open-string", code_language::kJavaScript},
    {"markdown-fences", code_language::kMarkdown},
    {"yaml-keys", code_language::kYaml},
    {"sql-words", code_language::kSql},
    {"kiln-words", code_language::kKiln},
    {"python-words", code_language::kPython},
    {"css-properties", code_language::kCss},
    {"rust-chars", code_language::kRust},
    {"c-preprocessor", code_language::kC},
    {"json-values", code_language::kJson},
    {"generic-17", 17},
    {"html-markup", code_language::kHtml},
    {"shell-quotes", code_language::kShell},
};

TEST(CodeHighlighter, FixtureSpanDumps) {
  // Presence alone counts, so setting the variable to 0 also turns updating on. An update run
  // compares no dumps, though the checks inside highlight still apply.
  const bool update = std::getenv("ORVANE_UPDATE_GOLDENS") != nullptr;
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.name);
    const auto dir = testing_support::sourcePath("tests/fixtures/ui/widgets/highlight");
    const std::string source = readFile(dir / (std::string(f.name) + ".in"));
    ASSERT_FALSE(source.empty());
    const std::string actual = dumpLines(source, f.language);
    const auto expectedPath = dir / (std::string(f.name) + ".spans");
    if (update) {
      std::ofstream(expectedPath, std::ios::binary) << actual;
      continue;
    }
    EXPECT_EQ(actual, readFile(expectedPath));
  }
}

// The token of text starting at offset: its class and its span's extent.
const Span* spanAt(const std::vector<Span>& spans, std::uint64_t offset) {
  // Ranges are half-open: with spans [0, 4) and [4, 10), offset 4 belongs to the second. An offset
  // at or past the end of the text gives null. The result points into the vector, so the vector
  // must outlive it.
  for (const Span& s : spans)
    if (offset >= s.start && offset < s.start + s.length) return &s;
  return nullptr;
}

struct ClassCase {
  std::string_view name;
  std::uint8_t language;
  std::string_view text;
  std::string_view token;  // found by its first occurrence
  CodeTokenClass want;
};

TEST(CodeHighlighter, TokenClasses) {
  using enum CodeTokenClass;
  namespace l = code_language;
  // Many rows work as pairs that differ in one detail, such as "a#b" against "a #b", or "a < b"
  // against "f(<Bar/>)"; change them together. In the SQL backslash row the quote at offset 3
  // closes the string, so b at offset 5 is plain; were the backslash an escape, b would still be
  // inside the string.
  const ClassCase cases[] = {
      {"tsx return", l::kTsx, "return <Foo bar={x}>\n", "return", Keyword},
      {"tsx tag name", l::kTsx, "return <Foo bar={x}>\n", "Foo", Literal},
      {"tsx attribute", l::kTsx, "return <Foo bar={x}>\n", "bar", Function},
      {"tsx less-than", l::kTsx, "a < b\n", "<", Plain},
      {"tsx less-than operand", l::kTsx, "a < b\n", "b", Plain},
      {"tsx after paren", l::kTsx, "f(<Bar/>)\n", "Bar", Literal},
      {"yaml key", l::kYaml, "key: value\n", "key", Property},
      {"yaml value", l::kYaml, "key: value\n", "value", Plain},
      {"yaml hash after letter", l::kYaml, "a#b: 1\n", "a#b", Property},
      {"yaml hash after letter, value", l::kYaml, "k: a#b\n", "#", Plain},
      {"yaml hash after space", l::kYaml, "k: a #b\n", "#", Comment},
      {"yaml Yes", l::kYaml, "k: Yes\n", "Yes", Literal},
      {"yaml dash is no key", l::kYaml, "- item: 1\n", "-", Plain},
      {"yaml key after dash", l::kYaml, "- item: 1\n", "item", Property},
      {"yaml colon then letter", l::kYaml, "url:http\n", "url", Plain},
      {"yaml document marker", l::kYaml, "---\n", "---", Keyword},
      {"yaml anchor", l::kYaml, "k: &anchor v\n", "&anchor", Meta},
      {"sql SELECT", l::kSql, "SELECT * FROM t\n", "SELECT", Keyword},
      {"sql Null", l::kSql, "SELECT Null\n", "Null", Literal},
      {"sql dash comment", l::kSql, "x -- note\n", "-- note", Comment},
      {"kiln comptime", l::kKiln, "comptime x: usize\n", "comptime", Keyword},
      {"kiln usize", l::kKiln, "comptime x: usize\n", "usize", Literal},
      {"kiln true", l::kKiln, "true\n", "true", Literal},
      {"kiln this is no constant", l::kKiln, "this\n", "this", Plain},
      {"python True", l::kPython, "x = True\n", "True", Literal},
      {"python self", l::kPython, "self.x\n", "self", Literal},
      {"python call", l::kPython, "frob (1)\n", "frob", Function},
      {"json call stays plain", l::kJson, "frob (1)\n", "frob", Plain},
      {"css hyphenated property", l::kCss, "font-size: 1px\n", "font-size", Property},
      {"css selector before brace", l::kCss, "body {\n", "body", Literal},
      {"rust char escape", l::kRust, "'\\u{1F_600}'\n", "'", Literal},
      {"rust lifetime quote", l::kRust, "&'a str\n", "'", Plain},
      {"rust lifetime name", l::kRust, "&'a str\n", "a", Plain},
      {"c preprocessor", l::kC, "#include <x>\n", "#include", Meta},
      {"generic keyword", 17, "return x\n", "return", Keyword},
      {"generic no comments", 17, "// x\n", "/", Plain},
      {"sql backslash does not escape", l::kSql, "'a\\' b\n", "b", Plain},
      {"at-word", l::kJavaScript, "@decorator\n", "@decorator", Function},
      {"number", l::kJavaScript, "x = 0x1F.5\n", "0x1F.5", Literal},
      {"markdown heading", l::kMarkdown, "## Title\n", "##", Keyword},
      {"markdown link bracket", l::kMarkdown, "[a](b)\n", "[", Property},
      {"markdown link destination", l::kMarkdown, "[a](b)\n", "(b)", Literal},
      {"markdown escape", l::kMarkdown, "a \\* b\n", "\\*", Meta},
      {"markdown inline code", l::kMarkdown, "a `b` c\n", "`b`", Literal},
      {"markdown emphasis", l::kMarkdown, "***x\n", "**", Keyword},
      {"markdown autolink", l::kMarkdown, "<https://x.y>\n", "<https://x.y>", Literal},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state per row keeps a construct left open by one row from colouring the next.
    CodeHighlightState state = initialCodeHighlightState();
    const auto spans = highlight(c.text, c.language, state);
    const std::size_t at = c.text.find(c.token);
    ASSERT_NE(at, std::string_view::npos);
    const Span* s = spanAt(spans, at);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->cls, c.want);
    // Plain tokens merge with plain neighbours, as "x = " does into one span of 4 bytes, so a
    // plain token need not start its span.
    if (c.want != CodeTokenClass::Plain) {
      EXPECT_EQ(s->start, at) << "the token starts its span";
      // At least, not exactly: a following token of the same class lengthens the span.
      EXPECT_GE(s->start + s->length, at + c.token.size());
    }
  }
}

TEST(CodeHighlighter, ManyTokensEndInOnePlainSpanOverTheRest) {
  // 33 tokens alternating keyword and plain: 31 spans, then one plain span over the rest.
  std::string text;
  for (int i = 0; i < 17; ++i) text += "if ";
  CodeHighlightState state = initialCodeHighlightState();
  const auto spans = highlight(text, code_language::kJavaScript, state);
  // The text is 17 * 3 = 51 bytes. The first 31 spans are 16 keywords and 15 spaces, ending at 15
  // * 3 + 2 = 47. The last span takes the remaining 4 bytes, " if ", as plain although they hold a
  // keyword.
  ASSERT_EQ(spans.size(), kMaxCodeSpans);
  EXPECT_EQ(spans[30].cls, CodeTokenClass::Keyword);
  EXPECT_EQ(spans[31].cls, CodeTokenClass::Plain);
  EXPECT_EQ(spans[31].start, 15u * 3 + 2);
  EXPECT_EQ(spans[31].start + spans[31].length, text.size());
}

TEST(CodeHighlighter, LineCommentContinuesOnlyWithoutALineBreak) {
  CodeHighlightState state = initialCodeHighlightState();
  // The result is dropped on purpose: this call is here to leave the state inside an unfinished
  // line comment.
  highlight("x // note", code_language::kJavaScript, state);
  auto next = highlight("still note\n", code_language::kJavaScript, state);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].cls, CodeTokenClass::Comment);
  EXPECT_EQ(next[0].length, 10u);
  next = highlight("if\n", code_language::kJavaScript, state);
  EXPECT_EQ(next[0].cls, CodeTokenClass::Keyword) << "the line break ended the comment";

  CodeHighlightState withBreak = initialCodeHighlightState();
  highlight("x // note\n", code_language::kJavaScript, withBreak);
  next = highlight("if\n", code_language::kJavaScript, withBreak);
  EXPECT_EQ(next[0].cls, CodeTokenClass::Keyword);
}

TEST(CodeHighlighter, UnclosedStringColoursFollowingLinesUntilItsQuote) {
  // The line break inside the open string counts towards the literal: "open with its quote and
  // break is 1 + 4 + 1 = 6 bytes.
  const auto dump = dumpLines("x = \"open\nstill\nend\" + y\n", code_language::kJavaScript);
  EXPECT_EQ(dump,
            "1 0 4 plain\n1 4 6 literal\n"
            "2 0 6 literal\n"
            "3 0 4 literal\n3 4 5 plain\n");
}

TEST(CodeHighlighter, MarkdownFenceOfFourIsNotClosedByThree) {
  CodeHighlightState state = initialCodeHighlightState();
  highlight("````js\n", code_language::kMarkdown, state);
  // Three backticks are fewer than the four that opened the fence, so the line is fence content.
  auto inside = highlight("```\n", code_language::kMarkdown, state);
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].cls, CodeTokenClass::Literal);
  auto closing = highlight("````\n", code_language::kMarkdown, state);
  ASSERT_GE(closing.size(), 1u);
  EXPECT_EQ(closing[0].cls, CodeTokenClass::Keyword);
  // A heading marker gets the keyword class outside a fence; inside one it would be literal like
  // the line above.
  auto after = highlight("# x\n", code_language::kMarkdown, state);
  EXPECT_EQ(after[0].cls, CodeTokenClass::Keyword) << "the fence is closed";
}

TEST(CodeHighlighter, StateAdvancesPastTheSpanLimit) {
  // A skipped prefix with more tokens than spans still carries a block comment opened at its end.
  std::string prefix;
  // 40 repeats give 80 tokens, far past the span limit, so the comment opener at byte 120 lies in
  // the stretch covered by the final plain span.
  for (int i = 0; i < 40; ++i) prefix += "if ";
  prefix += "/* open\n";
  CodeHighlightState state = initialCodeHighlightState();
  highlight(prefix, code_language::kJavaScript, state);
  const auto next = highlight("inside */ if\n", code_language::kJavaScript, state);
  ASSERT_GE(next.size(), 2u);
  EXPECT_EQ(next[0].cls, CodeTokenClass::Comment);
  EXPECT_EQ(next[0].length, 9u);
}

TEST(CodeHighlighter, LanguageNone) {
  CodeHighlightState state = initialCodeHighlightState();
  // Keyword, bracket and string shapes are all present, yet the 11 bytes stay one plain span.
  const auto spans = highlight("if (x) \"y\"\n", code_language::kNone, state);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].cls, CodeTokenClass::Plain);
}

TEST(CodeLanguages, Scanners) {
  EXPECT_TRUE(isWordInList("SeLeCt", "from select", true));
  EXPECT_FALSE(isWordInList("SeLeCt", "from select", false));
  // Entries match as whole words, so a prefix of "select" is not enough.
  EXPECT_FALSE(isWordInList("sel", "from select", true));
  EXPECT_EQ(findPlainScalarEnd("&a b", 4, 0), 2u);
  EXPECT_EQ(findPlainScalarEnd("&", 1, 0), 1u);
  EXPECT_EQ(findPlainScalarEnd("&ab", 3, 0), 3u);
  struct CharCase {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  const CharCase chars[] = {{"'a'", 3},           {"'\\n'", 4},
                            {"'\\x41'", 6},       {"'\\x4'", std::nullopt},
                            {"'\\u{1F600}'", 11}, {"'\\u{}'", std::nullopt},
                            {"'é'", 4},           {"'ab'", std::nullopt},
                            {"'a", std::nullopt}, {"'\xff'", std::nullopt}};
  for (const CharCase& c : chars) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scanCharLiteral(c.text.data(), c.text.size()), c.want);
  }
  // Zero is what lastSignificant holds in a fresh state, before any token has been seen.
  EXPECT_TRUE(allowsExpressionAfter(0));
  EXPECT_TRUE(allowsExpressionAfter('{'));
  EXPECT_FALSE(allowsExpressionAfter('a'));
  EXPECT_FALSE(allowsExpressionAfter(')'));
}

}  // namespace
}  // namespace ui::widgets
