/*
 * Runs a table of JSON texts through the member masking and compares the resulting text and the
 * number of masked values. The texts are raw strings, so their backslashes reach the masking
 * exactly as written.
 */
#include "ui/session_journal/member_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ui {
namespace {

constexpr std::string_view kNames[] = {"apiKey", "secret"};

// Takes the text by value because masking works in place: the case's input stays as it was, and
// the changed copy is returned.
std::string masked(std::string text, std::size_t* count = nullptr) {
  const std::size_t n = maskJsonStringMembers(reinterpret_cast<std::uint8_t*>(text.data()), text.size(), kNames);
  if (count != nullptr) *count = n;
  return text;
}

TEST(JsonMemberMask, MasksEveryNamedStringValueKeepingTheLength) {
  struct Case {
    const char* name;
    std::string in, out;
    std::size_t count;
  };
  // The cases cover plain and nested quoting, near misses that must stay unchanged with a count of
  // 0, and a value without a closing quote, which is masked up to the end of the text.
  const std::vector<Case> cases = {
      {"plain", R"({"displayName":"P","apiKey":"sk-typed-1"})", R"({"displayName":"P","apiKey":"**********"})", 1},
      {"spaces around the colon", R"({"apiKey" : "k2"})", R"({"apiKey" : "**"})", 1},
      {"every occurrence, both names", R"([{"apiKey":"a"},{"secret":"bb"},{"apiKey":"c"}])",
       R"([{"apiKey":"*"},{"secret":"**"},{"apiKey":"*"}])", 3},
      {"an escaped quote inside the value", R"({"apiKey":"a\"b"})", R"({"apiKey":"****"})", 1},
      {"inside a JSON string", R"({"payload":"{\"apiKey\":\"sk-in\",\"x\":1}"})", R"({"payload":"{\"apiKey\":\"*****\",\"x\":1}"})", 1},
      {"a quote inside the value inside a string", R"("{\"secret\":\"a\\\"b\"}")", R"("{\"secret\":\"******\"}")", 1},
      {"the name as a value is no member", R"({"field":"apiKey","v":"x"})", R"({"field":"apiKey","v":"x"})", 0},
      {"a longer member name", R"({"apiKeyUrl":"https://x"})", R"({"apiKeyUrl":"https://x"})", 0},
      {"a value that is no string", R"({"secret":null})", R"({"secret":null})", 0},
      {"a value cut off at the end", R"({"apiKey":"sk-cut)", R"({"apiKey":"******)", 1},
  };
  for (const Case& c : cases) {
    // Set afresh for each case, and filled by the call in the first check, so the count check has
    // to come second.
    std::size_t n = 0;
    EXPECT_EQ(masked(c.in, &n), c.out) << c.name;
    EXPECT_EQ(n, c.count) << c.name;
  }
}

}  // namespace
}  // namespace ui
