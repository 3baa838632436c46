#include "app/stores/history_json_reader.h"

#include <cstdint>
#include <optional>
#include <string>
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

// An integer written with a fraction or an exponent stands for the exact decimal value it
// spells: it is read when that value is whole and fits the field, as a number and as a string
// holding one, even where the nearest double would round it into or out of the field.
TEST(HistoryPayload, AnIntegerInRealFormIsReadByItsExactValue) {
  const struct {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    Error error = Error::Unexpected;  // when no value
  } cases[] = {
      {"42.0", UINT64_MAX, 42},
      {"4.2e1", UINT64_MAX, 42},
      {"4200e-2", UINT64_MAX, 42},
      {"0.42E+2", UINT64_MAX, 42},
      {"-0", UINT64_MAX, 0},
      {"-0.0e7", UINT64_MAX, 0},
      {"0e999999999999999999999", UINT64_MAX, 0},
      {"18446744073709551615.0", UINT64_MAX, UINT64_MAX},
      {"1.8446744073709551615e19", UINT64_MAX, UINT64_MAX},
      {"9007199254740993.0", UINT64_MAX, 9007199254740993u},
      {"4294967295.0", UINT32_MAX, UINT32_MAX},
      {"42.5", UINT64_MAX, std::nullopt, Error::InvalidNumber},
      {"42e-1", UINT64_MAX, std::nullopt, Error::InvalidNumber},
      {"42.0000000000000000001", UINT64_MAX, std::nullopt, Error::InvalidNumber},
      {"1e-400", UINT64_MAX, std::nullopt, Error::InvalidNumber},
      {"-1.5", UINT64_MAX, std::nullopt, Error::InvalidNumber},
      {"-1.0", UINT64_MAX, std::nullopt, Error::Overflow},
      {"18446744073709551616.0", UINT64_MAX, std::nullopt, Error::Overflow},
      {"1.8446744073709551616e19", UINT64_MAX, std::nullopt, Error::Overflow},
      {"1844674407370955161e1", UINT64_MAX, 18446744073709551610u},
      {"1844674407370955162e1", UINT64_MAX, std::nullopt, Error::Overflow},
      {"2e19", UINT64_MAX, std::nullopt, Error::Overflow},
      {"1e20", UINT64_MAX, std::nullopt, Error::Overflow},
      {"1e400", UINT64_MAX, std::nullopt, Error::Overflow},
      {"1e999999999999999999999", UINT64_MAX, std::nullopt, Error::Overflow},
      {"4294967296.0", UINT32_MAX, std::nullopt, Error::Overflow},
  };
  for (const auto& c : cases) {
    for (const bool numberToken : {true, false}) {
      SCOPED_TRACE(std::string(c.text) + (numberToken ? " as a number" : " as a string"));
      const auto got = readHistoryUnsignedText(c.text, numberToken, c.max);
      if (c.value) {
        ASSERT_TRUE(got.has_value()) << errorName(got.error());
        EXPECT_EQ(*got, *c.value);
      } else {
        ASSERT_FALSE(got.has_value()) << *got;
        EXPECT_EQ(got.error(), c.error) << errorName(got.error());
      }
    }
  }
}

}  // namespace
}  // namespace app
