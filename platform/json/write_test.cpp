/*
 * Compares the writer's output with exact expected text, and uses the parser as a second check.
 * Escaped strings must parse again, even those made from ill-formed UTF-8, and a parsed node must
 * come out just as its Value copy does.
 */
#include "platform/json/write.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/json/document.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"

namespace platform::json {
namespace {

TEST(JsonWrite, EscapesStringsTheStandardWay) {
  struct Case {
    std::string_view name;
    std::string in;
    std::string_view want;
  };
  // The controls row passes its length because a NUL would otherwise end the string. "\xFF" and
  // "b" are separate literals because b would be read as one more hex digit. The long run has 21
  // bytes: two eight-byte steps, then a tail that meets the newline.
  const Case kCases[] = {
      {"plain", "hello world", R"("hello world")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"slash and DEL stay raw", "/\x7f", "\"/\x7f\""},
      {"UTF-8 stays raw", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"long run then escape", "0123456789abcdefghij\n", R"("0123456789abcdefghij\n")"},
      {"invalid UTF-8 becomes U+FFFD", "a\xFF" "b\xC3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
      {"encoded surrogate becomes U+FFFD", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write(Value(c.in)), c.want);
    EXPECT_THAT(parse(write(Value(c.in))), IsOk());
  }
}

TEST(JsonWrite, WritesCompactDocumentsInMemberOrder) {
  Value doc = Value::object();
  doc.set("z", nullptr).set("a", Value::array().push(true).push(false).push(-1).push(2.5));
  doc.set("k\n", Value::object());
  // z stays ahead of a, as inserted, and the newline in the last key is escaped as in a string
  // value.
  EXPECT_EQ(write(doc), R"({"z":null,"a":[true,false,-1,2.5],"k\n":{}})");
  EXPECT_EQ(write(Value::array()), "[]");
}

TEST(JsonWrite, ADocumentsNodeIsWrittenAsItsTree) {
  // -0.0e+1 and 1E5 would change if rewritten from a double, and 12345678901234567890 fits only
  // the unsigned type.
  const std::string_view kTexts[] = {
      "null", "true", "-0.0e+1", R"("a\u0000\"\\\/\u00e9\ud83d\ude00\ud800")",
      R"( { "z" : [ 1 , 2.50 , { } , [ ] , false ] , "a\n" : { "k" : "\t" } , "" : 12345678901234567890 } )",
      "[\"\xC3\xA9\x7f\", -1, 1E5]",
  };
  for (std::string_view text : kTexts) {
    SCOPED_TRACE(text);
    Document doc;
    auto root = doc.parse(text);
    ASSERT_TRUE(root.has_value());
    // The two sides use separate walks, so a change made to only one of them shows up here.
    EXPECT_EQ(write(*root), write(root->toValue()));
  }
}

TEST(JsonWrite, NonFiniteNumbersBecomeNull) {
  const Value doc = Value::array()
                        .push(std::numeric_limits<double>::infinity())
                        .push(std::numeric_limits<double>::quiet_NaN());
  // Without the null fallback, the two empty texts would give "[,]".
  EXPECT_EQ(write(doc), "[null,null]");
}

}  // namespace
}  // namespace platform::json
