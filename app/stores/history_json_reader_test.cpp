#include "app/stores/history_json_reader.h"

#include <string_view>

#include <gtest/gtest.h>

namespace app {
namespace {

// The first step of every record read that goes through the document: the payload must be one
// JSON object and nothing after it but whitespace, each key at most once.
TEST(HistoryPayload, OneObjectWithEachKeyOnce) {
  const struct {
    std::string_view payload;
    Error error;
  } refused[] = {
      {"null", Error::UnexpectedToken},
      {"[]", Error::UnexpectedToken},
      {"7", Error::UnexpectedToken},
      {"\"text\"", Error::UnexpectedToken},
      {"{\"id\":1,\"id\":1}", Error::DuplicateField},
      {"{\"id\":1,\"i\\u0064\":2}", Error::DuplicateField},
      {"{\"id\":1} {\"id\":1}", Error::SyntaxError},
      {"{\"id\":1}x", Error::SyntaxError},
      {"nothing", Error::SyntaxError},
      {"{\"id\":", Error::UnexpectedEndOfInput},
      {"{\"id\":\"abc", Error::UnexpectedEndOfInput},
  };
  for (const auto& c : refused) {
    platform::json::Document document;
    const auto root = parseHistoryPayload(document, c.payload);
    ASSERT_FALSE(root.has_value()) << c.payload;
    EXPECT_EQ(root.error(), c.error) << c.payload;
  }
  platform::json::Document document;
  const auto root = parseHistoryPayload(document, " {\"id\":1,\"nested\":{\"id\":2}} \n");
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(root->isObject());
}

}  // namespace
}  // namespace app
