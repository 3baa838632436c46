#include "platform/json/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace platform::json {
namespace {

TEST(Utf8, TheStrictRulesAtEveryOffsetOfALongText) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"\xC3\xA9", true},
      {"\xE2\x80\x94", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xEF\xBF\xBF", true},
      {std::string_view("\0", 1), true},
      {"\xFF", false},
      {"\x80", false},
      {"\xC0\x80", false},
      {"\xC1\xBF", false},
      {"\xE0\x80\x80", false},
      {"\xED\xA0\x80", false},
      {"\xF0\x80\x80\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xE2\x82", false},
      {"\xC3"
       "a",
       false},
  };
  for (const Case& c : cases) {
    for (std::size_t at = 0; at <= 80; at += 7) {
      std::string text(80, 'x');
      text.insert(at, c.text);
      EXPECT_EQ(isValidUtf8(text), c.valid) << ::testing::PrintToString(text);
    }
    EXPECT_EQ(isValidUtf8(c.text), c.valid) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace platform::json
