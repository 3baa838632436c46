/*
 * Checks the built-in line-break rule on insertions and compositions, the pass-through of other
 * edits, and the indentation unit inferred from a text. The admission tests reuse one out value,
 * so each result is read before the next call replaces it.
 */
#include "ui/text_editing/text_admission.h"

#include <gtest/gtest.h>

#include <string>

#include "ui/text_editing/code_indentation.h"

namespace ui::widgets {
namespace {

// Copies the bytes by length, since the payload may point into the admission scratch, which the
// next rewrite overwrites.
std::string textOf(const OptionalTextEditIntent& a) {
  return std::string(a.intent.payload.text.text, a.intent.payload.text.length);
}

TEST(TextAdmission, SingleLineInputsDropLineBreaksAndTheMultiLineEditorKeepsThem) {
  OptionalTextEditIntent out{};
  sanitizeSingleLineInput(out, 35, insertTextIntent("a\nb", 3));
  ASSERT_EQ(out.present, 1);
  EXPECT_EQ(textOf(out), "ab");

  // 38 | 0x40 is 102, and 102 & 0x3F is 38 again, so the field is still single-line; CR and LF are
  // both removed.
  sanitizeSingleLineInput(out, 38 | 0x40, insertTextIntent("x\r\ny", 4));
  ASSERT_EQ(out.present, 1);
  EXPECT_EQ(textOf(out), "xy") << "the kind is the low six bits";

  sanitizeSingleLineInput(out, 37, insertTextIntent("\n", 1));
  EXPECT_EQ(out.present, 0) << "a lone line break inserts nothing";

  sanitizeSingleLineInput(out, 39, insertTextIntent("a\nb", 3));
  ASSERT_EQ(out.present, 1);
  EXPECT_EQ(textOf(out), "a\nb");
  sanitizeSingleLineInput(out, 39, setCompositionIntent("a\nb", 3, 1, true));
  EXPECT_EQ(textOf(out), "a\nb");

  // One byte over kTextBudget, with a break at its end. Comparing pointers, not only contents,
  // shows that nothing was copied.
  const std::string oversized = std::string(kTextBudget, 'a') + "\n";
  sanitizeSingleLineInput(out, 35, insertTextIntent(oversized.data(), oversized.size()));
  ASSERT_EQ(out.present, 1);
  EXPECT_EQ(out.intent.payload.text.text, oversized.data()) << "too long to rewrite: passed unchanged";
  EXPECT_EQ(out.intent.payload.text.length, oversized.size());
}

TEST(TextAdmission, ACompositionCaretMovesBackByTheRemovedBreaks) {
  OptionalTextEditIntent out{};
  // Caret 5 stands after the c. Both removed bytes lie before it, so it becomes 5 - 2 = 3, still
  // after the c in "abcd".
  sanitizeSingleLineInput(out, 36, setCompositionIntent("ab\r\ncd", 6, 5, true));
  ASSERT_EQ(out.present, 1);
  EXPECT_EQ(textOf(out), "abcd");
  EXPECT_EQ(out.intent.payload.text.caretGiven, 1);
  EXPECT_EQ(out.intent.payload.text.caret, 3u);

  sanitizeSingleLineInput(out, 36, setCompositionIntent("ab\ncd", 5, 0, false));
  EXPECT_EQ(textOf(out), "abcd");
  EXPECT_EQ(out.intent.payload.text.caretGiven, 0) << "no caret given and the caret at the end";
}

TEST(TextAdmission, OtherIntentsPass) {
  OptionalTextEditIntent out{};
  sanitizeSingleLineInput(out, 35, plainIntent(TextEditKind::deleteBackward));
  EXPECT_EQ(out.present, 1);
  EXPECT_EQ(out.intent.kind, TextEditKind::deleteBackward);

  // The null hook sends admitTextInput down the built-in path, so the break goes although the mode
  // is paste.
  ASSERT_EQ(admitTextInput(out, nullptr, 35, insertTextIntent("a\n", 2), TextAdmissionMode::paste),
            PlatformError::Success);
  EXPECT_EQ(textOf(out), "a");
}

TEST(CodeIndentation, TheUnitFollowsTheTextsIndentedLines) {
  struct Case {
    const char* what;
    std::string text;
    std::string unit;
  };
  const Case cases[] = {
      {"empty", "", "  "},
      {"no indented line", "a\nb\n", "  "},
      {"4 and 8", "a\n    b\n        c\n", "    "},
      {"2, 4 and 6", "a\n  b\n    c\n      d\n", "  "},
      {"3 and 6", "a\n   b\n      c\n", "   "},
      {"one line of 12", "a\n            b\n", "  "},
      {"one line of 5", "a\n     b\n", "     "},
      {"blank indented lines count nowhere", "a\n    \n\t\nb", "  "},
      {"tab lines dominate", "\ta\n\tb\n    c\n", "\t"},
      {"a tab then spaces is a tab line", "\t  a\n\t  b\n  c\n", "\t"},
      {"best tally under half the lines", "   a\n     b\n       c\n", "  "},
  };
  for (const Case& c : cases) {
    // The caret is put at the end of the text in each case; the tied text below is the one that
    // varies it.
    EXPECT_EQ(inferCodeIndentation(c.text.data(), c.text.size(), c.text.size()), c.unit) << c.what;
  }
  // Tabs and spaces tied: the caret's line decides.
  const std::string tied = "\ta\n  b\n\tc\n  d";
  // Two lines start with a tab and two with spaces. Offset 1 is on the first line, a tab line, and
  // the text's end is on the last, which has two spaces.
  EXPECT_EQ(inferCodeIndentation(tied.data(), tied.size(), 1), "\t");
  EXPECT_EQ(inferCodeIndentation(tied.data(), tied.size(), tied.size()), "  ");
}

}  // namespace
}  // namespace ui::widgets
