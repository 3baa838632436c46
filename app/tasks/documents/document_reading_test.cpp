// The value rules of the engine documents, each reading error as the reader names it before a
// document maps it: integers, enumerations, texts, booleans, the object rules and the document.
#include "app/tasks/documents/document_reading.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace app {
namespace {

// The value of "v" in {"v": value}, read with the record readers' repeat rule.
class ValueRules : public ::testing::Test {
 public:
  // The text and its parse are members, so the node can be used after this returns, but the next
  // call replaces both. Finish with one node before asking for another. An empty result means the
  // text did not parse or "v" was not found, which the callers treat as a failed test, not as a
  // reading error.
  std::optional<Node> value(const std::string& v) {
    document_ = "{\"v\":" + v + "}";
    auto root = parseEngineDocument(doc_, document_, KeyRepeats::LeftToTheReader);
    if (!root) return std::nullopt;
    auto m = member(*root, "v");
    if (!m) return std::nullopt;
    return *m;
  }

  platform::json::Document doc_;
  std::string document_;
};

// The variant says which outcome a row wants: a T means the read must succeed with that value, an
// Error that it must fail with exactly that error.
template <class T>
struct Case {
  const char* value;
  std::variant<T, Error> want;
};

// An ASSERT here returns from this helper alone, so the first failing row ends its own table while
// the test goes on to its next one. The trace prints the JSON text of the row that failed.
template <class T, class Read>
void expectCases(ValueRules& rules, std::span<const Case<T>> cases, Read read) {
  for (const Case<T>& c : cases) {
    SCOPED_TRACE(c.value);
    const std::optional<Node> node = rules.value(c.value);
    ASSERT_TRUE(node.has_value());
    auto got = read(*node);
    if (std::holds_alternative<Error>(c.want)) {
      // The unary plus promotes a std::uint8_t to int, so an unexpected ordinal prints as a number
      // and not as a character.
      ASSERT_FALSE(got.has_value()) << +*got;
      EXPECT_EQ(got.error(), std::get<Error>(c.want)) << errorName(got.error());
    } else {
      ASSERT_TRUE(got.has_value()) << errorName(got.error());
      EXPECT_EQ(*got, std::get<T>(c.want));
    }
  }
}

TEST_F(ValueRules, UnsignedIntegers) {
  // Numbers may come bare or as strings, and a float form counts when its value is whole: 1e3
  // gives 1000, 1.5 gives InvalidNumber. Underscores may stand between digits, even doubled, but
  // not first or last. The sign is judged with the value, so -0 is 0 while -1 is Overflow.
  // 1.8446744073709552e19 rounds to 2 to the 64th power, one past the maximum. 1e-400 is not zero
  // and so not whole, whereas 0e-400 is exactly 0.
  const Case<std::uint64_t> u64[] = {
      {R"("1_000")", 1000u},
      {"1e3", 1000u},
      {"1E3", 1000u},
      {"1.5", Error::InvalidNumber},
      {R"("12a")", Error::InvalidCharacter},
      {"18446744073709551616", Error::Overflow},
      {"18446744073709551615", UINT64_MAX},
      {"1.8446744073709552e19", Error::Overflow},
      {"true", Error::UnexpectedToken},
      {"null", Error::UnexpectedToken},
      {"{}", Error::UnexpectedToken},
      {"-0", 0u},
      {R"("-00")", 0u},
      {R"("-0_0")", 0u},
      {"-1", Error::Overflow},
      {R"("-1")", Error::Overflow},
      {R"("+7")", 7u},
      {R"("1__0")", 10u},
      {R"("_1")", Error::InvalidCharacter},
      {R"("1_")", Error::InvalidCharacter},
      {R"("+_1")", Error::InvalidCharacter},
      {R"("")", Error::InvalidCharacter},
      {R"("+")", Error::InvalidCharacter},
      {R"(" 1")", Error::InvalidCharacter},
      {R"("0x10")", Error::InvalidCharacter},
      {R"("2.0")", 2u},
      {R"("+2.0")", 2u},
      {R"("+-2.0")", Error::InvalidCharacter},
      {R"("++2.0")", Error::InvalidCharacter},
      {R"("1.0x")", Error::InvalidCharacter},
      {R"("e5")", Error::InvalidCharacter},
      // The float reader's words for what is no number.
      {"\"nan(e)\"", Error::InvalidCharacter},
      {"\"-nan(1e)\"", Error::InvalidCharacter},
      {R"("inf.0")", Error::InvalidCharacter},
      {R"("1e400")", Error::Overflow},
      {"1e400", Error::Overflow},
      {"-2e308", Error::Overflow},
      {R"("1e-400")", Error::InvalidNumber},
      {R"("-1e-400")", Error::InvalidNumber},
      {"0e-400", 0u},
  };
  expectCases<std::uint64_t>(*this, u64, [](Node n) { return readU64(n); });

  // The narrower type keeps its own limit in both forms: 4294967296 and 4.294967296e9 are the same
  // value, one past UINT32_MAX, and both give Overflow.
  const Case<std::uint32_t> u32[] = {
      {"4294967295", UINT32_MAX},
      {"4294967296", Error::Overflow},
      {"4.294967296e9", Error::Overflow},
      {R"("4_294_967_295")", UINT32_MAX},
  };
  expectCases<std::uint32_t>(*this, u32, [](Node n) { return readU32(n); });
}

TEST_F(ValueRules, SignedIntegers) {
  // Doubles just below 2 to the 63rd power lie 1024 apart, so 9.2233720368547748e18 reads as
  // 9223372036854775808 - 1024 = 9223372036854774784, the largest whole double that fits. On the
  // negative side -9.2233720368547758e18 rounds to exactly INT64_MIN, which is in range. A second
  // sign is a wrong character, in the integer form as in the float form.
  const Case<std::int64_t> i64[] = {
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", Error::Overflow},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", Error::Overflow},
      // The float form at both ends: 2 to the 63rd power is one past the largest value.
      {"-9.223372036854775808e18", INT64_MIN},
      {"9.223372036854775808e18", Error::Overflow},
      {"-9.2233720368547758e18", INT64_MIN},
      {"9.2233720368547748e18", std::int64_t{9'223'372'036'854'774'784}},
      {"-1e0", -1},
      {R"("-1_0")", -10},
      {"-1.5", Error::InvalidNumber},
      {"-0", 0},
      {R"("+-1.0")", Error::InvalidCharacter},
      {R"("+-1")", Error::InvalidCharacter},
      {R"("--1")", Error::InvalidCharacter},
      {"\"nan(E)\"", Error::InvalidCharacter},
      {"false", Error::UnexpectedToken},
      {"-1e400", Error::Overflow},
  };
  expectCases<std::int64_t>(*this, i64, [](Node n) { return readI64(n); });
}

TEST_F(ValueRules, Enumerations) {
  // The position of a name is its ordinal: "fresh" is 0 and "restored" is 1.
  constexpr std::array<std::string_view, 2> kOrigins{"fresh", "restored"};
  // An ordinal counts only in plain integer form, so 1.0, 1e0 and -0 are refused here although the
  // integer readers take them. Any number or string that matches nothing is InvalidEnumTag, even
  // 1e400; UnexpectedToken is left for values of another type. The wanted ordinals are typed
  // std::uint8_t because the variant's constructor rejects a narrowing from int.
  const Case<std::uint8_t> cases[] = {
      {R"("restored")", std::uint8_t{1}},
      {"1", std::uint8_t{1}},
      {R"("1")", std::uint8_t{1}},
      {R"("+1")", std::uint8_t{1}},
      {R"("fresh")", std::uint8_t{0}},
      {"0", std::uint8_t{0}},
      {R"("Restored")", Error::InvalidEnumTag},
      {R"("restored ")", Error::InvalidEnumTag},
      {"2", Error::InvalidEnumTag},
      {"1.0", Error::InvalidEnumTag},
      {"1e0", Error::InvalidEnumTag},
      {"-0", Error::InvalidEnumTag},
      {"-1", Error::InvalidEnumTag},
      {R"("")", Error::InvalidEnumTag},
      {"12345678901234567890123", Error::InvalidEnumTag},
      {"1e400", Error::InvalidEnumTag},
      {"true", Error::UnexpectedToken},
      {"null", Error::UnexpectedToken},
      {"[1]", Error::UnexpectedToken},
  };
  expectCases<std::uint8_t>(*this, cases, [&](Node n) { return readEnum(n, kOrigins); });

  // An enumeration of more than sixteen names takes every one of its values, and no more.
  std::array<std::string_view, 20> wide{};
  // These strings own the characters that the views in wide point to, so they must live as long as
  // wide is used.
  const std::array<std::string, 20> names = [] {
    std::array<std::string, 20> n;
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = "w" + std::to_string(i);
    return n;
  }();
  // The views are taken only once names is in its final place. A string as short as "w17" may keep
  // its characters inside the string object, and moving it would leave an earlier view pointing at
  // the old place.
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = names[i];
  // Twenty names give the ordinals 0 to 19, so 20 is the first one refused and 255 is the largest
  // value the result type could hold.
  const Case<std::uint8_t> wideCases[] = {
      {"19", std::uint8_t{19}}, {R"("w17")", std::uint8_t{17}}, {"16", std::uint8_t{16}}, {"20", Error::InvalidEnumTag}, {"255", Error::InvalidEnumTag}};
  expectCases<std::uint8_t>(*this, wideCases, [&](Node n) { return readEnum(n, wide); });
}

TEST_F(ValueRules, BooleansTakeOnlyTheirLiterals) {
  // No other form stands in for a literal, neither the word in quotes nor 1. For 1e400 the answer
  // is UnexpectedToken and not Overflow: where no number is accepted, its range does not matter.
  const Case<bool> cases[] = {
      {"true", true}, {"false", false}, {R"("true")", Error::UnexpectedToken}, {"1", Error::UnexpectedToken},
      {"null", Error::UnexpectedToken}, {"1e400", Error::UnexpectedToken}};
  expectCases<bool>(*this, cases, [](Node n) { return readBool(n); });
}

TEST_F(ValueRules, TextsAreStringsOrByteArraysCopiedIntoTheArena) {
  // Declared before the arenas, so that it is destroyed after them and can still take back their
  // blocks.
  TestStateAllocator alloc;
  {
    // The inner scope ends this arena before the count of live blocks is checked below.
    DocumentArena arena(alloc.allocator());
    DocReader reader{arena, false};
    // Elements of a byte array follow the integer rules with a limit of 255: "105" in quotes is a
    // byte, 256 and -1 overflow, 1.5 is no integer. The pair 0 and 255 shows that a zero byte does
    // not end the text and that readText does not ask for UTF-8, so a reader that needs UTF-8 must
    // check it itself. The wanted string is built with its length because it begins with a zero
    // byte.
    const Case<std::string> cases[] = {
        {R"("h\u0069")", std::string("hi")},
        {"[104,105]", std::string("hi")},
        {R"([104,"105"])", std::string("hi")},
        {"[0,255]", std::string("\0\xff", 2)},
        {"[]", std::string()},
        {R"("")", std::string()},
        {"[256]", Error::Overflow},
        {"[-1]", Error::Overflow},
        {"[1.5]", Error::InvalidNumber},
        {"[true]", Error::UnexpectedToken},
        {"[[1]]", Error::UnexpectedToken},
        {"5", Error::UnexpectedToken},
        {"1e400", Error::UnexpectedToken},
        {"true", Error::UnexpectedToken},
        {"{}", Error::UnexpectedToken},
        {"null", Error::UnexpectedToken},
    };
    for (const Case<std::string>& c : cases) {
      SCOPED_TRACE(c.value);
      const std::optional<Node> node = value(c.value);
      ASSERT_TRUE(node.has_value());
      auto got = readText(reader, *node);
      if (std::holds_alternative<Error>(c.want)) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), std::get<Error>(c.want)) << errorName(got.error());
        continue;
      }
      ASSERT_TRUE(got.has_value()) << errorName(got.error());
      EXPECT_EQ(got->view(), std::get<std::string>(c.want));
      // The record's copy, not a view of the document or of its parse.
      if (got->size != 0) {
        // The copied bytes must lie outside the document's buffer, or the record would break as
        // soon as the document is replaced. An empty text is left out, having no bytes to place.
        EXPECT_FALSE(got->data >= document_.data() && got->data < document_.data() + document_.size());
        EXPECT_GT(alloc.liveBlocks(), 0u);
      }
    }
  }
  // Destroying the arena must give back every block, including those taken on the way to a reading
  // error.
  EXPECT_EQ(alloc.liveBlocks(), 0u);

  // Storage that cannot grow: both forms fail with OutOfMemory.
  alloc.refuseAllFrom(alloc.requests() + 1);
  DocumentArena refused(alloc.allocator());
  DocReader reader{refused, false};
  for (const char* text : {R"("hi")", "[104]"}) {
    const std::optional<Node> node = value(text);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(readText(reader, *node).error(), Error::OutOfMemory) << text;
  }
  // Lists draw on the same storage as texts and must report its refusal in the same way.
  auto list = refused.list<std::uint64_t>(4);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), Error::OutOfMemory);
}

// Keys byte for byte after their escapes, a declared key once, every declared key present,
// unknown keys read through and dropped.
TEST(DocumentObjectRulesTest, KeysOfAnObject) {
  platform::json::Document doc;
  auto root = parseEngineDocument(doc, R"({"b":2,"\u0061":1,"note":{"x":[{"y":[[[]]]}]},"note":0})",
                                  KeyRepeats::LeftToTheReader);
  ASSERT_TRUE(root.has_value()) << errorName(root.error());
  EXPECT_EQ(*member(*root, "a")->numberText(), "1");
  EXPECT_EQ(*member(*root, "b")->numberText(), "2");
  // Keys are matched without folding case or trimming spaces, so near misses count as missing.
  EXPECT_EQ(member(*root, "A").error(), Error::MissingField);
  EXPECT_EQ(member(*root, "a ").error(), Error::MissingField);
  // The repeat is reported only when the key is asked for; the lookups of "a" and "b" above were
  // not disturbed by it.
  EXPECT_EQ(member(*root, "note").error(), Error::DuplicateField);

  // A key whose value may be null must still be given.
  auto nulls = parseEngineDocument(doc, R"({"v":null})", KeyRepeats::LeftToTheReader);
  ASSERT_TRUE(nulls.has_value());
  ASSERT_TRUE(member(*nulls, "v").has_value());
  EXPECT_TRUE(member(*nulls, "v")->isNull());
  EXPECT_EQ(member(*nulls, "w").error(), Error::MissingField);

  // Null is neither an object nor an array, so a reader that allows null has to test isNull()
  // before it asks for either.
  EXPECT_EQ(objectNode(*member(*nulls, "v")).error(), Error::UnexpectedToken);
  EXPECT_EQ(arrayNode(*member(*nulls, "v")).error(), Error::UnexpectedToken);
  EXPECT_TRUE(objectNode(*root).has_value());
}

TEST(DocumentObjectRulesTest, TheDocumentItself) {
  platform::json::Document doc;
  // An empty error means that the text must parse.
  struct DocCase {
    const char* name;
    std::string text;
    std::optional<Error> error;
  };
  // Two kinds of failure are kept apart: text that stops too early is UnexpectedEndOfInput, text
  // that is wrong where it stands is SyntaxError. The parser checks the whole text, so a fault
  // counts even under a key nobody reads, and a number beyond a double must not stop it from
  // finding the bad token that follows.
  const DocCase cases[] = {
      {"empty", "", Error::UnexpectedEndOfInput},
      {"only whitespace", " \n", Error::UnexpectedEndOfInput},
      {"cut inside an object", R"({"a":)", Error::UnexpectedEndOfInput},
      {"cut inside a string", R"({"a":"x)", Error::UnexpectedEndOfInput},
      {"whitespace after the value", "{\"a\":1} \r\n\t", std::nullopt},
      {"a second value after it", R"({"a":1} {})", Error::SyntaxError},
      {"a bad escape", R"({"a":"\q"})", Error::SyntaxError},
      {"a malformed unknown value", R"({"a":1,"note":{"x":[1,2}})", Error::SyntaxError},
      {"a bad token", R"({"a":tru})", Error::SyntaxError},
      // Well-formed, whatever the double: the reading of its key decides.
      {"a number beyond a double", R"({"a":1e400})", std::nullopt},
      {"a negative number beyond a double", R"({"a":[-2e308]})", std::nullopt},
      {"a fault after a number beyond a double", R"({"a":1e400,"b":tru})", Error::SyntaxError},
      {"a number too small for a double", R"({"a":1e-400})", std::nullopt},
  };
  // One Document serves all the rows, so a failed parse must leave it fit for the next text.
  for (const DocCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = parseEngineDocument(doc, c.text, KeyRepeats::LeftToTheReader);
    if (c.error) {
      ASSERT_FALSE(root.has_value());
      EXPECT_EQ(root.error(), *c.error) << errorName(root.error());
    } else {
      EXPECT_TRUE(root.has_value()) << errorName(root.error());
    }
  }
}

}  // namespace
}  // namespace app
