#include "engine/journal/run_events.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/json/parse.h"

namespace engine::journal {
namespace {

struct IntegerCase {
  std::string json;  // the value as it stands in a record
  std::optional<long long> expected;
};

// Integers come as numbers or numeric strings; inside strings a sign and underscores between
// digits are read too.
TEST(JournalInteger, ReadingRuleOfNumbersAndNumericStrings) {
  const IntegerCase cases[] = {
      {"1000", 1000},          {"\"1000\"", 1000},   {"\"1_000\"", 1000},  {"\"1_0_0_0\"", 1000},
      {"\"1__0\"", 10},        {"\"+7\"", 7},        {"\"-0\"", 0}, {"\"-00\"", 0},
      {"\"_1\"", std::nullopt}, {"\"1_\"", std::nullopt}, {"\"_\"", std::nullopt},
      {"\"-_1\"", std::nullopt}, {"\"+\"", std::nullopt}, {"\"\"", std::nullopt},
      {"\"1 000\"", std::nullopt}, {"\"0x10\"", std::nullopt}, {"\"-1\"", std::nullopt},
      {"7.0", 7},              {"7e0", 7},           {"7.5", std::nullopt}, {"\"1000001\"", std::nullopt},
      {"255", 255},            {"\"2_55\"", 255},    {"\"1_000_001\"", std::nullopt}, {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = platform::json::parse(c.json);
    ASSERT_TRUE(value.has_value()) << c.json;
    auto n = readJournalInteger(*value, 0, 1000000);
    if (c.expected) {
      ASSERT_TRUE(n.has_value()) << c.json;
      EXPECT_EQ(static_cast<long long>(*n), *c.expected) << c.json;
    } else {
      EXPECT_FALSE(n.has_value()) << c.json;
    }
  }
}

// A union is an object of exactly one member; anything else has no member to read.
TEST(JournalUnion, OneMemberObjectsOnly) {
  struct UnionCase {
    std::string json;
    std::optional<std::string> key;
  };
  const UnionCase cases[] = {
      {R"({"known":{"a":1}})", "known"}, {R"({"unknown":{}})", "unknown"}, {"{}", std::nullopt},
      {R"({"a":1,"b":2})", std::nullopt}, {R"([{"a":1}])", std::nullopt},  {R"("a")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = platform::json::parse(c.json);
    ASSERT_TRUE(value.has_value()) << c.json;
    const auto* member = journalUnionMember(*value);
    if (c.key) {
      ASSERT_NE(member, nullptr) << c.json;
      EXPECT_EQ(member->key, *c.key) << c.json;
      EXPECT_EQ(&member->value, &value->asObject()->front().value) << c.json;
    } else {
      EXPECT_EQ(member, nullptr) << c.json;
    }
  }
}

}  // namespace
}  // namespace engine::journal
