/*
 * Checks the report readers from the smallest piece up: attribute lookup, entity decoding and the
 * marked source line through tables, then whole reports and plain-text output. The tables name the
 * edge inputs one row at a time, while the report tests show the pieces working together in
 * parseJUnitReport. Each test passes literal text and compares the returned values, so no setup or
 * order between tests is needed.
 */
#include "engine/context/junit.h"

#include <string>

#include <gtest/gtest.h>

namespace engine::context {
namespace {

TEST(XmlAttributeValue, Table) {
  struct Case {
    const char* name;
    std::string_view tag, attribute;
    std::size_t capacity;
    std::optional<std::string_view> want;
  };
  // 63 bytes plus =" make 65, one more than the 64-byte key buffer. Both strings must outlive the
  // table, whose rows hold views into them.
  const std::string longName(63, 'n');
  const std::string longTag = "<t " + longName + "=\"v\"";
  // Tags are given without their ">", as parseJUnitReport passes them. An expected "" differs from
  // nullopt: the first means a value that is empty or too long, the second that no value could be
  // read.
  const Case kCases[] = {
      {"plain", R"(<testcase name="a" classname="b")", "name", 256, "a"},
      {"name is not found inside classname", R"(<testcase classname="c" name="n")", "name", 256, "n"},
      {"only classname", R"(<testcase classname="c")", "name", 256, std::nullopt},
      {"after a tab", "<testcase\tname=\"t\"", "name", 256, "t"},
      {"at the start of the tag", R"(name="s")", "name", 256, "s"},
      {"no closing quote", R"(<testcase name="open)", "name", 256, std::nullopt},
      {"single quotes are not read", "<testcase name='q'", "name", 256, std::nullopt},
      {"value at the capacity", R"(<t name="abcd")", "name", 4, "abcd"},
      {"value past the capacity reads empty", R"(<t name="abcde")", "name", 4, ""},
      {"empty value", R"(<t name="")", "name", 4, ""},
      {"a 63-byte name does not fit the key buffer", longTag, longName, 256, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xmlAttributeValue(c.tag, c.attribute, c.capacity), c.want);
  }
  // The other side of the limit: 62 + 2 fills the buffer exactly.
  const std::string fits(62, 'n');
  EXPECT_EQ(xmlAttributeValue("<t " + fits + "=\"v\"", fits, 256), std::optional<std::string_view>("v"));
}

TEST(DecodeXmlEntities, Table) {
  struct Case {
    std::string_view text, want;
  };
  // 1114111 is 0x10FFFF, the last code point, and encodes to four bytes; 1114112 is one too many.
  // 55296 is 0xD800, the first surrogate. Rows whose text is expected back unchanged show that a
  // refused reference loses none of its bytes.
  const Case kCases[] = {
      {"&quot;&amp;&lt;&gt;&apos;", "\"&<>'"},
      {"&#65;", "A"},
      {"&#+65;", "A"},
      {"&#6_5;", "A"},
      {"&#_65;", "&#_65;"},
      {"&#65_;", "&#65_;"},
      {"&#x41;", "&#x41;"},
      {"&#0;", "&#0;"},
      {"&#-65;", "&#-65;"},
      {"&#1114111;", "\xF4\x8F\xBF\xBF"},
      {"&#1114112;", "&#1114112;"},
      {"&#55296;", "&#55296;"},
      {"&#233;&#8364;", "\xC3\xA9\xE2\x82\xAC"},
      {"&nbsp;", "&nbsp;"},
      {"a &amp b", "a &amp b"},
      {"&&amp;", "&&"},
      {"x &; y", "x &; y"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeXmlEntities(c.text), c.want);
  }
}

TEST(LastMarkedSourceLine, Table) {
  struct Case {
    std::string_view text, want;
  };
  // Of two marked lines the later one wins, after indentation and the trailing tab and carriage
  // return are trimmed. A line holding just ">" and spaces trims to one byte and does not count.
  const Case kCases[] = {
      {"def t():\n>       assert x == 1\nE       assert 2 == 1\n", "assert x == 1"},
      {">  first\n  > second \t\r\n", "second"},
      {">\n> \n", ""},
      {"no marker", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lastMarkedSourceLine(c.text), c.want);
  }
}

TEST(ParseJUnitReport, CasesInReportOrder) {
  // The four cases cover an empty body, a failure with a marked source line, an error with encoded
  // text, and a self-closing skipped element.
  const std::string report =
      R"(<?xml version="1.0"?><testsuites><testsuite name="s" tests="4">)"
      R"(<testcase classname="tests.test_a" name="test_ok" time="0.1"></testcase>)"
      R"(<testcase classname="tests.test_a" name="test_bad"><failure message="assert 2 == 3">def t():)"
      "\n>       assert value == 3\nE   assert 2 == 3</failure></testcase>"
      R"(<testcase name="test_err"><error message="boom &amp; more">&gt; raise X</error></testcase>)"
      R"(<testcase name="test_skip"><skipped message="later" /></testcase>)"
      "</testsuite></testsuites>";
  const std::vector<CheckCase> cases = parseJUnitReport(report);
  // Has to be an ASSERT, because the lines below index the vector.
  ASSERT_EQ(cases.size(), 4u);
  EXPECT_EQ(cases[0].name, "test_ok");
  EXPECT_EQ(cases[0].classname, "tests.test_a");
  EXPECT_EQ(cases[0].status, kCasePassed);
  EXPECT_EQ(cases[1].status, kCaseFailed);
  EXPECT_EQ(cases[1].message, "assert 2 == 3");
  EXPECT_EQ(cases[1].detail, "assert value == 3");
  EXPECT_EQ(cases[2].status, kCaseFailed);
  EXPECT_EQ(cases[2].message, "boom & more");
  EXPECT_EQ(cases[2].detail, "raise X");  // the inner text is decoded before the ">" line is read
  EXPECT_EQ(cases[3].status, kCaseSkipped);
  EXPECT_EQ(cases[3].message, "later");
}

TEST(ParseJUnitReport, CutReports) {
  // A start tag without its ">" ends the reading; a body without "</testcase>" runs to the end.
  EXPECT_EQ(parseJUnitReport(R"(<testcase name="a"/><testcase name="b")").size(), 1u);
  // The first ">" closes the failure tag and the second one marks the source line. Both closing
  // tags are absent, so the body and the inner text each run to the end, leaving "> x" and the
  // detail "x".
  const std::vector<CheckCase> open = parseJUnitReport(R"(<testcase name="a"><failure message="m">> x)");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].status, kCaseFailed);
  EXPECT_EQ(open[0].detail, "x");
  EXPECT_TRUE(parseJUnitReport("no report here").empty());
}

TEST(ParsePlainTextCases, FailedAndSkippedLines) {
  // The first FAILED line loses its carriage return along with the reason. "SKIPPED [1]" gives no
  // case, having neither "::" nor a space before the word, and "x" is too short to be looked at.
  const std::string output =
      "....F\n"
      "FAILED tests/test_a.py::test_x - AssertionError: boom\r\n"
      "FAILED tests/test_a.py::test_z\n"
      "tests/test_a.py::test_y SKIPPED (not now)\n"
      "SKIPPED [1] tests/test_a.py:3: no double colon\n"
      "x\n";
  const std::vector<CheckCase> cases = parsePlainTextCases(output);
  // Three of the six lines give cases, in the order of the output.
  ASSERT_EQ(cases.size(), 3u);
  EXPECT_EQ(cases[0].name, "tests/test_a.py::test_x");
  EXPECT_EQ(cases[0].status, kCaseFailed);
  EXPECT_EQ(cases[1].name, "tests/test_a.py::test_z");
  EXPECT_EQ(cases[2].name, "tests/test_a.py::test_y");
  EXPECT_EQ(cases[2].status, kCaseSkipped);
}

}  // namespace
}  // namespace engine::context
