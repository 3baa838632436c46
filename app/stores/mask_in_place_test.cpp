/*
 * Table tests for the two in-place maskers and for findUtf8Substring, the character search the
 * shrinking one is built on. Each row gives a text and a secret and states the exact bytes
 * expected afterwards. Many rows cut multi-byte characters apart or use invalid UTF-8, because the
 * widening to whole characters is where an offset slips most easily.
 */
#include "app/stores/mask_in_place.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/stores/budget.h"

namespace app {
namespace {

const std::string kE = "\xC3\xA9";                // é, two bytes
const std::string kEuro = "\xE2\x82\xAC";         // €, three bytes
const std::string kFace = "\xF0\x9F\x98\x80";     // four bytes

// A match has to start inside the character at the given position; a later one is left for a later
// step of the caller's walk. In the chain row the hits begin at 0, 4 and 8 and end at 7, 11 and
// 15, so the answer is 15.
TEST(MaskInPlace, TheCharacterSearchFindsOccurrencesStartingInTheCharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t position;
    std::string needle;
    // The offset just past the widened match, counted from the start of the text and not from
    // position; nullopt when no match starts in that character.
    std::optional<std::uint64_t> end;
  };
  const std::vector<Case> cases = {
      {"an empty needle", "abc", 0, "", std::nullopt},
      {"at the text's end", "abc", 3, "c", std::nullopt},
      {"an ASCII occurrence", "abc", 1, "bc", 3},
      {"absent", "abc", 0, "x", std::nullopt},
      {"one that starts after the character", "abc", 0, "bc", std::nullopt},
      {"one that does not fit the bytes left", "ab", 1, "bcd", std::nullopt},
      {"from the second byte of a character", "x" + kE + "yz", 1, "\xA9y", 4},
      {"from the third byte of four", kFace + "!", 0, "\x98\x80!", 5},
      {"ending inside a character, moved to its end", "a" + kEuro + "b", 0, "a\xE2", 4},
      {"the end moved over stray continuation bytes too", "ab\x80\x80", 0, "ab", 4},
      {"the furthest of two occurrences in one character", "\xC3\xC3", 0, "\xC3", 2},
      {"a lead byte whose sequence runs past the text", "\xE2\x82", 0, "\x82", 2},
      {"an occurrence overlapping the first takes its end", "ababa", 0, "aba", 5},
      {"so does a chain of them", "abcXabcXabcXabc!", 0, "abcXabc", 15},
      {"one beginning at the first's end does not", "abcabc", 0, "abc", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(findUtf8Substring(c.text, c.position, c.needle), c.end) << c.name;
}

// Shared by the two masker tests below: want is the whole text after the call, masked the value it
// returns.
struct Case {
  const char* name;
  std::string text, secret, want;
  bool masked;
};

// Masks that touch stay separate: in the row with two three-byte characters each yields its own
// three stars, so six remain.
TEST(MaskInPlace, TheShrinkingRuleOnWholeCharacters) {
  const std::vector<Case> cases = {
      {"a secret longer than the text", "ab", "abc", "ab", false},
      {"an occurrence ending inside a character", "a" + kEuro + "b", "a\xE2", "***b", true},
      {"one byte of a four-byte character", "<" + kFace + ">", "\x9F", "<***>", true},
      {"a two-byte character alone", "a" + kE + "b", kE, "a**b", true},
      {"masks in each of two characters", kEuro + kEuro, "\x82", "******", true},
      {"a character cut off by the text's end is kept as it is", "x-\xE2\x82", "-", "x*\xE2\x82", true},
      {"an occurrence overlapping the previous one is in its mask", "<ababa>", "aba", "<***>", true},
      {"a chain of three, each beginning inside the one before", "abcXabcXabcXabc!", "abcXabc", "***!", true},
      {"a byte from F8 up is a character of one byte", "\xF8key!", "key", "\xF8***!", true},
      {"characters after a shortened mask move whole", "0123456789" + kEuro + kFace + "!", "0123456789",
       "***" + kEuro + kFace + "!", true},
      {"an occurrence right after a character of each width", kE + "key" + kEuro + "key" + kFace + "key!", "key",
       kE + "***" + kEuro + "***" + kFace + "***!", true},
  };
  for (const Case& c : cases) {
    std::string bytes = c.text;
    std::uint64_t length = bytes.size();
    EXPECT_EQ(maskSecretShrinking(bytes.data(), length, c.secret), c.masked) << c.name;
    ASSERT_LE(length, bytes.size()) << c.name;
    // The call shortens length but not the string, so the bytes past length are leftovers and are
    // cut off before comparing.
    EXPECT_EQ(bytes.substr(0, length), c.want) << c.name;
  }
}

TEST(MaskInPlace, TheSameLengthRuleOnWholeCharacters) {
  // In the last row the first hit covers bytes 0 to 2 and the second begins at 2 and ends at 5;
  // byte 5 is a continuation byte, so the span grows to 6 and six stars precede the '!'.
  const std::vector<Case> cases = {
      {"two occurrences filling the text", "keykey", "key", "******", true},
      {"one byte, widened back over two", "x" + kEuro + "y", "\xAC", "x***y", true},
      {"one byte in each of two characters", kEuro + kEuro, "\x82", "******", true},
      {"widened forward to the character's end", "a" + kFace + "b", "a\xF0\x9F", "*****b", true},
      {"an occurrence overlapping the previous one is in its mask", "<ababa>", "aba", "<*****>", true},
      {"a chain of them, then one after a gap", "abcXabcXabc-abcXabc", "abcXabc", std::string(11, '*') + "-" + std::string(7, '*'), true},
      {"a chain of three, each beginning inside the one before", "abcXabcXabcXabc!", "abcXabc", std::string(15, '*') + "!", true},
      {"the second ends inside a character", "\xC3x\xC3x\xC3\xA9!", "\xC3x\xC3", "******!", true},
  };
  for (const Case& c : cases) {
    std::string bytes = c.text;
    EXPECT_EQ(maskSecretSameLength(bytes.data(), bytes.size(), c.secret), c.masked) << c.name;
    // The whole string is compared, which also checks the bytes around the masks.
    EXPECT_EQ(bytes, c.want) << c.name;
  }
}

}  // namespace
}  // namespace app
