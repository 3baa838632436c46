// The tool-input completeness walk against the strict parser, its reference: random
// documents, valid ones and ones broken at random offsets, must get the parser's verdict, and
// the walk itself must settle the valid ones it is meant for.
#include "engine/providers/internal/json_check.h"

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/providers/messages_stream.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"

namespace engine::providers {
namespace {

using internal::JsonCheck;
using internal::checkJsonDocument;

// Generates random JSON texts from one seeded engine, so a run can be repeated. Each draw advances
// that engine: adding or reordering a pick changes every later document.
class Documents {
 public:
  explicit Documents(unsigned seed) : rng_(seed) {}

  std::string value(int depth) {
    // Past depth 4 only the scalar cases 0 to 4 can be drawn, which ends the recursion: containers
    // nest at most five deep, so the walk's depth limit needs its own test.
    switch (pick(depth > 4 ? 5 : 7)) {
      case 0: return string();
      case 1: return number();
      case 2: return std::string(pickOf({"true", "false", "null"}));
      case 3: return string();
      case 4: return number();
      case 5: return object(depth + 1);
      default: return array(depth + 1);
    }
  }

  std::string object(int depth) {
    std::string out = "{";
    // Zero to four members, so empty objects occur too.
    const int n = pick(5);
    for (int k = 0; k < n; ++k) {
      if (k > 0) out += pickOf({",", " , ", ",\n"});
      // Keys from a small set, so that some objects repeat one.
      out += "\"" + std::string(pickOf({"a", "b", "file_path", "c\\u0041", "d", "é"})) + "\"";
      out += pickOf({":", " : ", ":\t"});
      out += value(depth);
    }
    return out + "}";
  }

  std::string array(int depth) {
    std::string out = "[";
    const int n = pick(5);
    for (int k = 0; k < n; ++k) {
      if (k > 0) out += ",";
      out += value(depth);
    }
    return out + "]";
  }

  // A document broken at a random offset: a byte dropped, changed or inserted, or the text cut.
  std::string broken(std::string text) {
    // An empty text has no offset to choose, and pick(0) would ask for the invalid range 0 to -1.
    if (text.empty()) return text;
    const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(text.size())));
    static constexpr std::string_view kBytes = "{}[]\",:\\ 0-.eE+tfnu\x01\x80\xc3\xa9\xed\xa0\xff";
    const char b = kBytes[static_cast<std::size_t>(pick(static_cast<int>(kBytes.size())))];
    // The result may still be valid, for instance after a space is inserted between tokens, so
    // callers must ask the parser and not assume a failure.
    switch (pick(4)) {
      case 0: text.erase(at, 1); break;
      case 1: text[at] = b; break;
      case 2: text.insert(at, 1, b); break;
      default: text.resize(at); break;
    }
    return text;
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

 private:
  // The returned view outlives the word list because the callers pass string literals. The list
  // must not be empty.
  std::string_view pickOf(std::initializer_list<std::string_view> words) {
    return *(words.begin() + pick(static_cast<int>(words.size())));
  }

  std::string string() {
    return "\"" +
           std::string(pickOf({"", "plain", "tab\\t", "q\\\"uote", "\\u00e9\\ud800", "ü €",
                               "\xf0\x9f\x98\x80", "back\\\\slash", "/src/main.cpp"})) +
           "\"";
  }

  // Mixes numbers the walk settles, such as the 30-digit integer, with ones beyond its magnitude
  // bound of 300, such as 1e308, which counts as 1 + 308 = 309.
  std::string number() {
    return std::string(pickOf({"0", "-0", "12", "-3.25", "1e5", "2.5E-3", "1e308", "1e309",
                               "123456789012345678901234567890", "1e-400", "0.5e+2"}));
  }

  std::mt19937 rng_;
};

bool parserAccepts(std::string_view text) { return platform::json::parse(text).has_value(); }

// Checks one direction for the walk, that Valid implies the parser accepts, since NotSure promises
// nothing. isCompleteJson has to match the parser in both directions.
TEST(JsonCheckTest, RandomDocumentsGetTheParsersVerdict) {
  Documents docs(20261227);
  // Counts the walk's own answers; without it, a walk that returned NotSure for everything would
  // pass the loop.
  int settled = 0;
  for (int k = 0; k < 6000; ++k) {
    std::string text = docs.value(0);
    // Breaks about half of the documents.
    if (docs.pick(2) == 0) text = docs.broken(std::move(text));
    SCOPED_TRACE(text);
    const bool accepted = parserAccepts(text);
    if (checkJsonDocument(text) == JsonCheck::Valid) {
      ++settled;
      EXPECT_TRUE(accepted);
    }
    EXPECT_EQ(isCompleteJson(text).has_value(), accepted);
  }
  // The walk answers most valid documents itself.
  EXPECT_GT(settled, 2000);
}

TEST(JsonCheckTest, TheWalkSettlesTheDocumentsItIsFor) {
  struct Case {
    std::string_view name, text;
    JsonCheck want;
  };
  // The NotSure rows include text that is valid JSON but outside what the walk settles, such as
  // the escaped key, beside text that is plainly broken.
  const Case kCases[] = {
      {"empty object", "{}", JsonCheck::Valid},
      {"tool input", R"({"file_path":"/work/a.cpp","limit":200,"flags":[true,null]})", JsonCheck::Valid},
      {"spaced", " {\n \"a\" : [ 1 , -2.5e3 ] } \n", JsonCheck::Valid},
      {"utf-8 text", "{\"t\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}", JsonCheck::Valid},
      {"scalar root", "\"x\"", JsonCheck::Valid},
      {"duplicate key", R"({"a":1,"a":2})", JsonCheck::NotSure},
      {"trailing comma", R"({"a":1,})", JsonCheck::NotSure},
      {"cut", R"({"a":)", JsonCheck::NotSure},
      {"two documents", "{} {}", JsonCheck::NotSure},
      {"empty", "", JsonCheck::NotSure},
      {"surrogate bytes", "\"\xed\xa0\x80\"", JsonCheck::NotSure},
      {"overlong", "\"\xc0\xaf\"", JsonCheck::NotSure},
      {"escaped key", R"({"\u0061":1})", JsonCheck::NotSure},
      {"huge number", "1e400", JsonCheck::NotSure},
      {"control byte", "\"a\x01\"", JsonCheck::NotSure},
      {"leading zero", "01", JsonCheck::NotSure},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkJsonDocument(c.text), c.want);
  }
}

// Pins both sides of the limit, 256 and 257 arrays, and that isCompleteJson refuses the same
// depth, so the two limits have to change together.
TEST(JsonCheckTest, NestingAtTheParsersLimit) {
  const std::string deepest = std::string(256, '[') + std::string(256, ']');
  const std::string tooDeep = std::string(257, '[') + std::string(257, ']');
  EXPECT_EQ(checkJsonDocument(deepest), JsonCheck::Valid);
  EXPECT_EQ(checkJsonDocument(tooDeep), JsonCheck::NotSure);
  EXPECT_TRUE(isCompleteJson(deepest).has_value());
  EXPECT_THAT(isCompleteJson(tooDeep), ErrorIs(Error::InvalidJson));
}

// With 41 members the object exceeds the 12 keys compared pairwise, so this exercises the sorting
// branch. The repeated k17 stands far from its first use and becomes adjacent only once sorted.
TEST(JsonCheckTest, DuplicatesInLargeObjectsAreFound) {
  std::string text = "{";
  // Leaves a trailing comma, so the text is incomplete until a test appends the last member and
  // the brace.
  for (int k = 0; k < 40; ++k) text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  EXPECT_EQ(checkJsonDocument(text + "\"k40\":0}"), JsonCheck::Valid);
  EXPECT_EQ(checkJsonDocument(text + "\"k17\":0}"), JsonCheck::NotSure);
  EXPECT_THAT(isCompleteJson(text + "\"k17\":0}"), ErrorIs(Error::InvalidJson));
}

}  // namespace
}  // namespace engine::providers
