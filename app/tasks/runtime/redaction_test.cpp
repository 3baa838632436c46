#include "app/tasks/runtime/redaction.h"

#include <string>

#include <gtest/gtest.h>

namespace app {
namespace {

struct Result {
  std::string text;
  bool truncated;
  bool redacted;
};

Result redact(std::string_view text, std::string_view secret, std::size_t capacity = 256) {
  std::string out(capacity, '\0');
  const RedactedCopy r = redactSecretInText(out.data(), capacity, text, secret);
  out.resize(r.written);
  return {out, r.truncated, r.redacted};
}

TEST(RedactSecretInText, MasksEachOccurrenceWithAtMostThreeStars) {
  struct Case {
    const char* name;
    std::string_view text, secret;
    std::size_t capacity;
    std::string want;
    bool truncated, redacted;
  };
  const Case kCases[] = {
      {"middle letter", "abc", "b", 256, "a*c", false, true},
      {"ten bytes", "key=0123456789;", "0123456789", 256, "key=***;", false, true},
      {"two bytes", "xaby", "ab", 256, "x**y", false, true},
      {"two occurrences", "s1 and s1", "s1", 256, "** and **", false, true},
      {"no secret", "plain", "", 256, "plain", false, false},
      {"not found", "plain", "zz", 256, "plain", false, false},
      {"ends inside a character", "ab\xE2\x82\xAC" "c", "b\xE2", 256, "a***c", false, true},
      {"one byte short", "abcdef", "", 5, "abcde", true, false},
      {"a character that does not fit", "ab\xE2\x82\xAC", "", 4, "ab", true, false},
      {"stars that do not fit", "ab0123456789", "0123456789", 4, "ab", true, false},
      {"empty text", "", "x", 256, "", false, false},
      // The secret may begin inside a character: the mask starts with that character.
      {"starts inside a character", "a\xE2\x82\xAC" "b", "\x82\xAC", 256, "a***b", false, true},
      // Of the matches beginning in one character, the one ending last decides the mask's end.
      {"the longest reach among matches", "\xC3\xC3\xC3z", "\xC3\xC3", 256, "***z", false, true},
      {"truncated after a mask", "abxyz", "b", 2, "a*", true, true},
      // A character is what its first byte announces: F4 leads four bytes, C0 and C1 lead none,
      // and a character cut short by the text's end ends there.
      {"a four-byte character led by F4 that does not fit", "a\xF4\x8F\xBF\xBF", "", 3, "a", true, false},
      {"C0 starts no sequence", "\xC0\x80", "", 1, "\xC0", true, false},
      {"a character cut by the text's end", "ab\xE2\x82", "", 256, "ab\xE2\x82", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Result r = redact(c.text, c.secret, c.capacity);
    EXPECT_EQ(r.text, c.want);
    EXPECT_EQ(r.truncated, c.truncated);
    EXPECT_EQ(r.redacted, c.redacted);
  }
}

}  // namespace
}  // namespace app
