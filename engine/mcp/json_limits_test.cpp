/*
 * Runs the limit scan over a table of texts, each with its limits and the one result it must give,
 * and then over nesting far deeper than ordinary JSON. The grammar rows share roomy limits, so
 * only the syntax can decide them. The limit rows tighten one count and mostly come in pairs, one
 * text at the limit and one just past it, which pins the exact point where the scan refuses.
 */
#include "engine/mcp/json_limits.h"

#include <string>

#include <gtest/gtest.h>

namespace engine::mcp {
namespace {

using R = JsonLimitsResult;

// Larger than any count the grammar rows reach, so LimitReached can't hide a Malformed there.
constexpr JsonLimits kRoomy{.maxMembers = 1000, .maxTokens = 1000, .maxValues = 1000, .maxDepth = 64};

// The arguments follow the field order of JsonLimits. They are all plain integers, so two swapped
// ones would still compile and test the wrong limit.
JsonLimits with(std::uint64_t members, std::uint64_t tokens, std::uint32_t values, std::uint16_t depth) {
  return JsonLimits{.maxMembers = members, .maxTokens = tokens, .maxValues = values, .maxDepth = depth};
}

struct Case {
  const char* name;
  // An owning string, built from a C string literal, so a row's text ends at its first zero byte.
  std::string text;
  JsonLimits limits;
  R want;
};

// Some rows rest on a count. {"a":[1]} holds three values, the object, the array and the 1, so a
// second element is the fourth and passes a limit of 3. "\n\t" costs four tokens: two escapes, the
// final piece, which counts even when empty, and the end of input. The surrogate pair costs three,
// because its two escapes count as one.
TEST(CheckJsonLimits, GivesEachResultAsTheTableSays) {
  // In the last two rows the order of events decides. "[1,2,3," reaches the third element, past a
  // limit of 2, before its missing end is seen. "[1,]2,3]" breaks the grammar at the bracket after
  // the comma, when only one element has been counted.
  const Case cases[] = {
      // Grammar.
      {"an object", R"({"a":[1,2.5e-3,"x",true,false,null],"b":{}})", kRoomy, R::Ok},
      {"a top-level scalar", "-0", kRoomy, R::Ok},
      {"whitespace around", " \t\r\n[1] \n", kRoomy, R::Ok},
      {"two top-level values", "[1] [2]", kRoomy, R::Malformed},
      {"two top-level scalars", "1 2", kRoomy, R::Malformed},
      {"an unterminated array", "[1,2", kRoomy, R::Malformed},
      {"an unterminated string", R"(["ab)", kRoomy, R::Malformed},
      {"the empty text", "", kRoomy, R::Malformed},
      {"only whitespace", "  ", kRoomy, R::Malformed},
      {"a trailing comma", "[1,]", kRoomy, R::Malformed},
      {"a trailing comma in an object", R"({"a":1,})", kRoomy, R::Malformed},
      {"a missing colon", R"({"a" 1})", kRoomy, R::Malformed},
      {"a non-string key", "{1:2}", kRoomy, R::Malformed},
      {"a mismatched close", "[1}", kRoomy, R::Malformed},
      {"an object closed after its key", R"({"a"})", kRoomy, R::Malformed},
      {"a leading zero", "01", kRoomy, R::Malformed},
      {"a bare minus", "-", kRoomy, R::Malformed},
      {"a fraction without digits", "1.", kRoomy, R::Malformed},
      {"an exponent without digits", "1e+", kRoomy, R::Malformed},
      {"a misspelt literal", "tru", kRoomy, R::Malformed},
      {"a literal with a tail", "nullx", kRoomy, R::Malformed},
      {"a bad escape", R"("\x")", kRoomy, R::Malformed},
      {"a short unicode escape", R"("\u12")", kRoomy, R::Malformed},
      {"a raw control byte", "\"a\x01\"", kRoomy, R::Malformed},
      {"invalid UTF-8", "\"a\xff\"", kRoomy, R::Malformed},
      {"a byte order mark", "\xEF\xBB\xBF{}", kRoomy, R::Malformed},
      {"an unpaired surrogate escape", R"("\ud800")", kRoomy, R::Ok},
      {"multi-byte UTF-8", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", kRoomy, R::Ok},
      // Long strings are read a word at a time: what stops a run is found in any place of a word.
      {"a long plain string", "\"abcdefghijklmnopqrstuvwxyz0123456789~\x7f\"", kRoomy, R::Ok},
      {"a raw control byte deep in a long string", "\"abcdefghijk\x1fmnopqrstuvw\"", kRoomy, R::Malformed},
      {"a raw tab at a word's last byte", "\"abcdef\tghijklmnop\"", kRoomy, R::Malformed},
      {"invalid UTF-8 deep in a long string", "\"abcdefghijklmn\xC3(opqrstuvw\"", kRoomy, R::Malformed},
      {"UTF-8 deep in a long string", "\"abcdefghijklm\xC3\xA9nopqrstuvw\"", kRoomy, R::Ok},
      {"a string ending in a word", "[\"abcdefghijklmno\",1]", kRoomy, R::Ok},
      {"escape pieces deep in a long string", R"("abcdefghijklm\nopqrstuvwxyz")", with(10, 3, 100, 8),
       R::LimitReached},
      {"an unterminated long string", "\"abcdefghijklmnopqrstuvwxyz", kRoomy, R::Malformed},
      // Depth: nesting equal to the limit passes, one more level does not.
      {"depth at the limit", "[[1]]", with(10, 100, 100, 2), R::Ok},
      {"depth one past", "[[[1]]]", with(10, 100, 100, 2), R::LimitReached},
      {"depth 0 and a container", "{}", with(10, 100, 100, 0), R::LimitReached},
      {"depth 0 and a scalar", "7", with(10, 100, 100, 0), R::Ok},
      // Members per container.
      {"two elements of two", "[1,2]", with(2, 100, 100, 8), R::Ok},
      {"three elements of two", "[1,2,3]", with(2, 100, 100, 8), R::LimitReached},
      {"two keys of two", R"({"a":1,"b":2})", with(2, 100, 100, 8), R::Ok},
      {"three keys of two", R"({"a":1,"b":2,"c":3})", with(2, 100, 100, 8), R::LimitReached},
      {"members count per container", "[[1,2],[3,4]]", with(2, 100, 100, 8), R::Ok},
      // Values: containers count, keys do not.
      {"values at the limit", R"({"a":[1]})", with(10, 100, 3, 8), R::Ok},
      {"values one past", R"({"a":[1,2]})", with(10, 100, 3, 8), R::LimitReached},
      // Tokens, the end of input included: "[1]" is four.
      {"tokens at the limit", "[1]", with(10, 4, 100, 8), R::Ok},
      {"tokens one short", "[1]", with(10, 3, 100, 8), R::LimitReached},
      // A string with escapes comes in pieces: "ab" \n "cd" is three tokens, then the end.
      {"escaped string pieces at the limit", R"("ab\ncd")", with(10, 4, 100, 8), R::Ok},
      {"escaped string pieces one short", R"("ab\ncd")", with(10, 3, 100, 8), R::LimitReached},
      {"a surrogate pair is one piece", R"("\ud83d\ude00")", with(10, 3, 100, 8), R::Ok},
      {"two escapes are two pieces", R"("\n\t")", with(10, 3, 100, 8), R::LimitReached},
      // The first thing reached decides: a limit before a later fault, a fault before a limit.
      {"a limit before a fault", "[1,2,3,", with(2, 100, 100, 8), R::LimitReached},
      {"a fault before a limit", "[1,]2,3]", with(2, 100, 100, 8), R::Malformed},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the one expectation below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkJsonLimits(c.text, c.limits), c.want);
  }
}

// The scan keeps its open containers in a vector, not in recursive calls, so depth costs heap
// entries and not call stack.
TEST(CheckJsonLimits, WalksDeepNestingOnItsOwnStack) {
  // Well above 65,535, the largest depth the 16-bit maxDepth can express.
  constexpr std::size_t kDepth = 200000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  // One member per array is enough, as each holds at most one other array. The token and value
  // limits are set to their maximum, so depth alone can refuse: the scan stops at the 65,536th
  // opening bracket.
  EXPECT_EQ(checkJsonLimits(deep, with(1, ~std::uint64_t{0}, ~std::uint32_t{0}, 0xFFFF)), R::LimitReached);
  // Exactly at the depth limit, so the scan must also unwind every level: 65,535 openings, as many
  // closings and the end of input make 131,071 tokens.
  const std::string fits = std::string(0xFFFF, '[') + std::string(0xFFFF, ']');
  EXPECT_EQ(checkJsonLimits(fits, with(1, ~std::uint64_t{0}, ~std::uint32_t{0}, 0xFFFF)), R::Ok);
}

}  // namespace
}  // namespace engine::mcp
