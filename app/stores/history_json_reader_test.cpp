#include "app/stores/history_json_reader.h"

#include <optional>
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

// A text is a JSON string or an array of byte values 0 to 255, each read like an integer.
TEST(HistoryPayload, ATextIsAStringOrAnArrayOfByteValues) {
  const struct {
    std::string_view payload;
    std::string_view bytes;
    std::optional<Error> error = std::nullopt;  // none: read
  } cases[] = {
      {R"({"t":[255]})", "\xff"},
      {R"({"t":[104,"105",1.0e2]})", "hid"},
      {R"({"t":[]})", ""},
      {R"({"t":"a\nb"})", "a\nb"},
      {R"({"t":[256]})", "", Error::Overflow},
      {R"({"t":[-1]})", "", Error::Overflow},
      {R"({"t":[1.5]})", "", Error::InvalidNumber},
      {R"({"t":["12a"]})", "", Error::InvalidCharacter},
      {R"({"t":[null]})", "", Error::UnexpectedToken},
      {R"({"t":null})", "", Error::UnexpectedToken},
      {R"({"t":7})", "", Error::UnexpectedToken},
  };
  for (const auto& c : cases) {
    TestStateAllocator alloc;
    HistoryArena arena(alloc.allocator());
    platform::json::Document document;
    const auto root = parseHistoryPayload(document, c.payload);
    ASSERT_TRUE(root.has_value()) << c.payload;
    const auto text = readHistoryText(arena, *root->find("t"));
    if (!c.error) {
      ASSERT_TRUE(text.has_value()) << c.payload;
      EXPECT_EQ(text->view(), c.bytes) << c.payload;
    } else {
      ASSERT_FALSE(text.has_value()) << c.payload;
      EXPECT_EQ(text.error(), *c.error) << c.payload;
    }
  }
}

}  // namespace
}  // namespace app
