/*
 * Checks the indented writer mainly on values parsed from JSON text, so most cases exercise parser
 * and writer together. A table fixes the exact layout; the other tests cover parsing the output
 * back, compact output appended to existing text, and values built in code that have no direct
 * JSON form.
 */
#include "engine/support/json_indented.h"

#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace engine::support {
namespace {

namespace json = platform::json;

// A parse failure is recorded with its text but does not end the test; a default Value is returned
// so that the caller can go on.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

TEST(JsonIndented, WritesEachShapeWithTwoSpacesPerLevel) {
  struct Case {
    std::string_view name, input, want;
  };
  const Case cases[] = {
      {"null", "null", "null"},
      {"booleans", "[true,false]", "[\n  true,\n  false\n]"},
      {"number text kept", "[1.0,-0,2e10]", "[\n  1.0,\n  -0,\n  2e10\n]"},
      {"empty containers", "{\"a\":{},\"b\":[]}", "{\n  \"a\": {},\n  \"b\": []\n}"},
      {"nested", "{\"cells\":[{\"id\":\"x\",\"n\":null}],\"v\":4}",
       "{\n  \"cells\": [\n    {\n      \"id\": \"x\",\n      \"n\": null\n    }\n  ],\n"
       "  \"v\": 4\n}"},
      {"non-ASCII stays raw", "[\"h\\u00e9 \xe2\x82\xac\"]", "[\n  \"h\xc3\xa9 \xe2\x82\xac\"\n]"},
      {"escapes", "[\"q\\\" b\\\\ \\n\\t\\r \\u0001 / \\u007f\"]",
       "[\n  \"q\\\" b\\\\ \\n\\t\\r \\u0001 / \x7f\"\n]"},
      {"key order kept", "{\"z\":1,\"a\":2}", "{\n  \"z\": 1,\n  \"a\": 2\n}"},
  };
  for (const Case& c : cases) {
    // Names the table row in a failure message, since all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonWriteValue(parsed(c.input)), c.want);
  }
}

TEST(JsonIndented, OutputParsesBackToTheSameValue) {
  const std::string_view text =
      "{\"cells\":[{\"cell_type\":\"code\",\"source\":[\"a\\n\",\"b\"],\"outputs\":[],"
      "\"metadata\":{\"tags\":[\"x\",{\"y\":[[]]}]}}],\"nbformat\":4,\"nbformat_minor\":5}";
  json::Value value = parsed(text);
  std::string written = jsonWriteValue(value);
  EXPECT_NE(written.back(), '\n');
  EXPECT_EQ(parsed(written), value);
}

TEST(JsonIndented, ZeroIndentIsCompactAndAppends) {
  json::Value value = parsed("{\"a\":[1,{\"b\":\"c\"}],\"d\":{}}");
  std::string out = "prefix:";
  jsonWriteValue(out, value, JsonWriteOptions{.indent = 0});
  // json::write is the reference for compact text, and the prefix shows that what out already held
  // survives.
  EXPECT_EQ(out, "prefix:" + json::write(value));
}

TEST(JsonIndented, BuiltValuesWithoutJsonTextBecomeValidJson) {
  json::Value value = json::Value::object();
  // The literal is split after the ff byte because a hex escape takes in every hex digit that
  // follows, and b is one.
  value.set("nan", json::Value(std::numeric_limits<double>::quiet_NaN())).set("bad", std::string("a\xff" "b"));
  EXPECT_EQ(jsonWriteValue(value), "{\n  \"nan\": null,\n  \"bad\": \"a\xef\xbf\xbd" "b\"\n}");
  EXPECT_TRUE(json::parse(jsonWriteValue(value)).has_value());
}

}  // namespace
}  // namespace engine::support
