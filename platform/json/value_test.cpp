/*
 * Covers how documents are built, read and compared. The first tests grow containers through push
 * and set and check that other kinds abort. The middle ones check that typed reads answer only for
 * their own kind, and that numbers keep their text and exact integers. The last one fixes what
 * equality means.
 */
#include "platform/json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::json {
namespace {

TEST(JsonValue, BuildsDocumentsInInsertionOrder) {
  Value msg = Value::object();
  msg.set("role", "user").set("content", Value::array()).set("n", 3);
  // find returns a pointer into msg, so the push changes the document itself and not a copy.
  msg.find("content")->push(Value::object().set("type", "text").set("text", std::string("hi")));
  msg.set("role", "assistant");  // replaced in place, keeps its position

  const Value::Object& members = *msg.asObject();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "role");
  EXPECT_EQ(members[0].value.asString(), "assistant");
  EXPECT_EQ(members[1].key, "content");
  EXPECT_EQ(members[2].key, "n");
  EXPECT_EQ(msg.find("content")->size(), 1u);
  EXPECT_EQ((*msg.find("content")->asArray())[0].find("text")->asString(), "hi");
  EXPECT_EQ(msg.find("absent"), nullptr);
}

TEST(JsonValue, NullBecomesAContainerOnFirstUse) {
  Value list;
  // push returns the list itself, so the calls chain. The nullptr becomes a null element and
  // counts towards the size.
  list.push(1).push(true).push(nullptr);
  EXPECT_TRUE(list.isArray());
  EXPECT_EQ(list.size(), 3u);
  Value record;
  record.set("k", "v");
  EXPECT_TRUE(record.isObject());
}

TEST(JsonValueDeathTest, BuildersRefuseOtherKinds) {
  Value s("text");
  // The statement runs in a child process, and the pattern is matched against its stderr, where
  // wrongKind prints before it aborts.
  EXPECT_DEATH(s.push(1), "wrong kind");
  Value list = Value::array();
  EXPECT_DEATH(list.set("k", 1), "wrong kind");
}

TEST(JsonValue, TypedReadsAnswerOnlyForTheirKind) {
  const Value kinds[] = {Value(), Value(true), Value(1), Value("s"), Value::array(), Value::object()};
  // Listed in the order of the variant's alternatives, since kind() casts the variant's index to
  // Kind. Reordering the enum or the variant alone makes this test fail.
  const Kind want[] = {Kind::Null, Kind::Bool, Kind::Number, Kind::String, Kind::Array, Kind::Object};
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    SCOPED_TRACE(i);
    const Value& v = kinds[i];
    EXPECT_EQ(v.kind(), want[i]);
    EXPECT_EQ(v.asBool().has_value(), v.isBool());
    EXPECT_EQ(v.asString().has_value(), v.isString());
    EXPECT_EQ(v.asDouble().has_value(), v.isNumber());
    EXPECT_EQ(v.asArray() != nullptr, v.isArray());
    EXPECT_EQ(v.asObject() != nullptr, v.isObject());
    // Null for every entry: the object is empty and the others have no members to search.
    EXPECT_EQ(v.find("k"), nullptr);
  }
}

TEST(JsonValue, BuiltNumbersCarryTextAndExactValues) {
  struct Case {
    Value v;
    std::string_view text;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
  };
  // -5 and INT64_MIN have no unsigned form, and UINT64_MAX has no signed one. 1e300 is a whole
  // number, yet it has no exact integer because it was built from a double.
  const Case kCases[] = {
      {Value(-5), "-5", -5, std::nullopt},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615", std::nullopt, UINT64_MAX},
      {Value(std::int64_t{INT64_MIN}), "-9223372036854775808", INT64_MIN, std::nullopt},
      {Value(0.1), "0.1", std::nullopt, std::nullopt},
      {Value(1e300), "1e+300", std::nullopt, std::nullopt},
      {Value(std::numeric_limits<double>::quiet_NaN()), "", std::nullopt, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(c.v.isNumber());
    EXPECT_EQ(c.v.asNumber()->text(), c.text);
    EXPECT_EQ(c.v.asInt64(), c.i64);
    EXPECT_EQ(c.v.asUint64(), c.u64);
  }
}

TEST(JsonValue, NumbersFromTextKeepTextAndReadExactIntegersFromIt) {
  // The double of 9007199254740993 rounds; the exact value must not.
  const Number big = Number::fromText("9007199254740993", 9007199254740992.0, true);
  // This is 2^53 + 1, which no double can hold; a value taken through the double would end in 992.
  EXPECT_EQ(big.asInt64(), 9007199254740993);
  EXPECT_EQ(big.text(), "9007199254740993");
  const Number fraction = Number::fromText("1.0", 1.0, false);
  // The false flag alone decides this: fromText does not look for an integer in the text then.
  EXPECT_EQ(fraction.asInt64(), std::nullopt);
  EXPECT_EQ(fraction.text(), "1.0");
  const Number huge = Number::fromText("99999999999999999999", 1e20, true);
  // Twenty nines exceed UINT64_MAX, 18446744073709551615, so a true flag still yields no exact
  // value.
  EXPECT_EQ(huge.asUint64(), std::nullopt);
}

TEST(JsonValue, EqualityIsDeepAndOrdered) {
  // set returns a reference to the temporary object, so a must be a copy; a reference bound here
  // would dangle after this statement.
  const Value a = Value::object().set("x", 1).set("y", Value::array().push("s"));
  Value b = Value::object().set("x", 1).set("y", Value::array().push("s"));
  EXPECT_EQ(a, b);
  // Changes only the nested array, so the next check fails if equality stops at the top level.
  b.find("y")->push(2);
  EXPECT_NE(a, b);
  EXPECT_NE(Value::object().set("x", 1).set("y", 2), Value::object().set("y", 2).set("x", 1));
  EXPECT_NE(Value(Number::fromText("1.0", 1.0, false)), Value(1));  // numbers compare by text
}

}  // namespace
}  // namespace platform::json
