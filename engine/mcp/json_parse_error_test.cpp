/*
 * Feeds short broken texts to the real parser and checks the engine error that each failure turns
 * into, so the parser's own codes are tested together with the mapping.
 */
#include "engine/mcp/json_parse_error.h"

#include <gtest/gtest.h>

namespace engine::mcp {
namespace {

TEST(MapJsonParseError, NamesAnEarlyEndARepeatedKeyAndLackOfMemory) {
  const struct {
    const char* text;
    Error want;
  } cases[] = {
      {R"({"a":)", Error::UnexpectedEndOfInput},
      {"", Error::UnexpectedEndOfInput},
      {R"({"a":1,"a":2})", Error::DuplicateField},
      {"[1,]", Error::SyntaxError},
      {"{} x", Error::SyntaxError},
      {"\"\xff\"", Error::SyntaxError},
      {"[[1]]", Error::SyntaxError},  // too deep for the limit below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = platform::json::parse(c.text, platform::json::Limits{.maxBytes = 64, .maxDepth = 1});
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(mapJsonParseError(parsed.error().code), c.want);
  }
  // No text in the table leads to OutOfMemory, so its code is passed in directly.
  EXPECT_EQ(mapJsonParseError(platform::json::ParseErrorCode::OutOfMemory), Error::OutOfMemory);
}

}  // namespace
}  // namespace engine::mcp
