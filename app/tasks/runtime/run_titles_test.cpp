#include "app/tasks/runtime/run_titles.h"

#include <string>

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(RunTitles, PickTitleLineTakesTheFirstMeaningfulLine) {
  struct Case {
    const char* name;
    std::string_view text, want;
  };
  const Case kCases[] = {
      {"plain", "  My task \n", "My task"},
      {"heading", "## Fix the build\n\nThe linker fails.", "Fix the build"},
      {"heading marks with spaces", "# # Title", "Title"},
      {"list marker", "- item one", "item one"},
      {"fence", "```\ncode\n```\nAfter the fence", "After the fence"},
      {"tilde fence", "~~~sh\nls\n~~~\nNext", "Next"},
      {"blank lines", "\n\n  \t\nThird", "Third"},
      {"control byte skipped", "a\x01" "b\nclean", "clean"},
      {"not UTF-8", "\xFF", ""},
      {"nothing", "   \n\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pickTitleLine(c.text), c.want);
  }
}

TEST(RunTitles, CutTitleCandidateCutsAtTheLastBreakWithin32Characters) {
  EXPECT_EQ(cutTitleCandidate("short title"), "short title");
  const std::string forty = std::string(20, 'a') + "," + std::string(19, 'b');
  EXPECT_EQ(cutTitleCandidate(forty), std::string(20, 'a'));
  EXPECT_EQ(cutTitleCandidate(std::string(40, 'x')), std::string(32, 'x'));
  EXPECT_EQ(cutTitleCandidate(std::string(32, 'x')), std::string(32, 'x'));
  std::string chinese;
  for (int i = 0; i < 10; ++i) chinese += "汉";
  chinese += "，";
  for (int i = 0; i < 30; ++i) chinese += "字";
  std::string want;
  for (int i = 0; i < 10; ++i) want += "汉";
  EXPECT_EQ(cutTitleCandidate(chinese), want);
  // A break at the very start does not count; trailing blanks go.
  EXPECT_EQ(cutTitleCandidate("," + std::string(40, 'y')), "," + std::string(31, 'y'));
  EXPECT_EQ(cutTitleCandidate(std::string(10, 'w') + "   " + std::string(30, 'z')), std::string(10, 'w'));
}

}  // namespace
}  // namespace app
