/*
 * Tests the field lookup with a table of texts, keys and expected raw bodies, then checks that the
 * result is a view into the input. Each table row also goes through findJsonStringValue, which
 * holds both names to the same answer.
 */
#include "engine/support/json_scan.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace engine::support {
namespace {

TEST(JsonStringField, Cases) {
  struct Case {
    const char* name;
    // Owned strings, because the key-length rows are built at run time: a key of 252 characters is
    // searched for, one of 253 is not.
    std::string json;
    std::string key;
    // nullopt means no answer, while an empty string is a field that was found with nothing
    // between its quotes.
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"plain", R"({"path":"/tmp/a"})", "path", "/tmp/a"},
      {"whitespace after colon", "{\"path\": \t\r\n\"x\"}", "path", "x"},
      {"escapes kept raw", R"({"s":"a\"b\\\\c\n"})", "s", R"(a\"b\\\\c\n)"},
      {"escaped backslash then quote ends", R"({"s":"a\\"b"})", "s", R"(a\\)"},
      {"empty string", R"({"s":""})", "s", ""},
      {"first occurrence wins, nested too", R"({"o":{"k":"inner"},"k":"outer"})", "k", "inner"},
      {"escaped quotes never form the pattern", R"({"a":"\"k\":\"x\"","k":"y"})", "k", "y"},
      {"number value", R"({"k":12})", "k", std::nullopt},
      {"null value", R"({"k":null})", "k", std::nullopt},
      {"first occurrence is not a string", R"({"k":1,"k":"x"})", "k", std::nullopt},
      {"unterminated", R"({"k":"abc)", "k", std::nullopt},
      {"escape at the very end", "{\"k\":\"abc\\", "k", std::nullopt},
      {"missing key", R"({"a":"b"})", "k", std::nullopt},
      {"space before colon is no match", R"({"k" :"x"})", "k", std::nullopt},
      {"key is a suffix of another", R"({"xk":"1","k":"2"})", "k", "2"},
      {"nothing after colon", R"({"k":)", "k", std::nullopt},
      {"empty key", R"({"":"v"})", "", "v"},
      {"longest searched key", "{\"" + std::string(252, 'k') + "\":\"v\"}", std::string(252, 'k'), "v"},
      {"too long a key", "{\"" + std::string(253, 'k') + "\":\"v\"}", std::string(253, 'k'),
       std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = jsonStringField(c.json, c.key);
    EXPECT_EQ(got.has_value(), c.want.has_value());
    // A mismatch in presence is already recorded above; this test keeps both dereferences valid in
    // that case.
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want);
    }
    EXPECT_EQ(findJsonStringValue(c.json, c.key), got);
  }
}

TEST(JsonStringField, ResultPointsIntoTheInput) {
  const std::string json = R"({"k":"value"})";
  const auto got = jsonStringField(json, "k");
  ASSERT_TRUE(got);
  // The brace, the quoted key, the colon and the opening quote take bytes 0 to 5, so the body
  // begins at 6.
  EXPECT_EQ(got->data(), json.data() + 6);
}

}  // namespace
}  // namespace engine::support
