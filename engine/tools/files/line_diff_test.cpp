#include "engine/tools/files/line_diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string numberedLines(int count, int changed = 0, std::string_view replacement = "") {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    if (i == changed) {
      text.append(replacement);
    } else {
      text.append("line ").append(std::to_string(i));
    }
    text.push_back('\n');
  }
  return text;
}

std::string diffText(std::string_view oldText, std::string_view newText) {
  auto diff = computeLineDiff(oldText, newText);
  EXPECT_THAT(diff, IsOk());
  if (!diff) return {};
  auto text = writeUnifiedDiff("src/f.txt", *diff);
  EXPECT_THAT(text, IsOk());
  return text ? *text : std::string();
}

TEST(SplitLines, FinalLineFeedAndEmptyLines) {
  struct Case {
    std::string_view name, text;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"one feed", "\n", {""}},
      {"no final feed", "a\nb", {"a", "b"}},
      {"final feed", "a\nb\n", {"a", "b"}},
      {"two feeds", "a\n\n", {"a", ""}},
      {"carriage return stays", "a\r\nb", {"a\r", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(splitLines(c.text), IsOkAndHolds(c.want));
  }
}

TEST(LineDiff, NoHunksWhenTheLinesAgree) {
  struct Case {
    std::string_view name, oldText, newText;
  };
  const Case cases[] = {
      {"both empty", "", ""},
      {"equal", "a\nb\nc\n", "a\nb\nc\n"},
      {"final line feed added", "a\nb", "a\nb\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto diff = computeLineDiff(c.oldText, c.newText);
    ASSERT_THAT(diff, IsOk());
    EXPECT_THAT(diff->hunks, IsEmpty());
    for (const DiffOp& op : diff->ops) EXPECT_EQ(op.kind, DiffOpKind::Equal);
    EXPECT_THAT(writeUnifiedDiff("f", *diff), IsOkAndHolds(""));
  }
}

TEST(LineDiff, InsertIntoEmptyText) {
  EXPECT_EQ(diffText("", "one\ntwo\n"),
            "--- a/src/f.txt\n+++ b/src/f.txt\n@@ -1,0 +1,2 @@\n+one\n+two\n");
}

TEST(LineDiff, DeleteEverything) {
  EXPECT_EQ(diffText("one\ntwo\n", ""),
            "--- a/src/f.txt\n+++ b/src/f.txt\n@@ -1,2 +1,0 @@\n-one\n-two\n");
}

TEST(LineDiff, ChangedFifthLineOfTen) {
  const std::string oldText = numberedLines(10);
  const std::string newText = numberedLines(10, 5, "line five");
  auto diff = computeLineDiff(oldText, newText);
  ASSERT_THAT(diff, IsOk());
  std::vector<DiffOpKind> kinds;
  for (const DiffOp& op : diff->ops) kinds.push_back(op.kind);
  using K = DiffOpKind;
  EXPECT_THAT(kinds, ElementsAre(K::Equal, K::Equal, K::Equal, K::Equal, K::Delete, K::Insert,
                                 K::Equal, K::Equal, K::Equal, K::Equal, K::Equal));
  ASSERT_EQ(diff->hunks.size(), 1u);
  const DiffHunk& hunk = diff->hunks[0];
  EXPECT_EQ(hunk.oldStart, 2u);
  EXPECT_EQ(hunk.oldCount, 7u);
  EXPECT_EQ(hunk.newStart, 2u);
  EXPECT_EQ(hunk.newCount, 7u);
  EXPECT_EQ(writeUnifiedDiff("src/f.txt", *diff),
            "--- a/src/f.txt\n+++ b/src/f.txt\n@@ -2,7 +2,7 @@\n"
            " line 2\n line 3\n line 4\n-line 5\n+line five\n line 6\n line 7\n line 8\n");
}

TEST(LineDiff, ChangesThreeLinesApartShareOneHunk) {
  // Lines 2 and 6 change; lines 3 to 5 lie between them.
  std::string oldText = numberedLines(9);
  std::string newText = numberedLines(9, 2, "two");
  newText = std::string(newText).replace(newText.find("line 6"), 6, "six");
  auto diff = computeLineDiff(oldText, newText);
  ASSERT_THAT(diff, IsOk());
  ASSERT_EQ(diff->hunks.size(), 1u);
  EXPECT_EQ(diff->hunks[0].oldStart, 1u);
  EXPECT_EQ(diff->hunks[0].oldCount, 9u);
}

TEST(LineDiff, ChangesFourLinesApartRepeatTwoContextLines) {
  // Lines 2 and 7 change; lines 3 to 6 lie between them.
  std::string oldText = numberedLines(12);
  std::string newText = numberedLines(12, 2, "two");
  newText.replace(newText.find("line 7"), 6, "seven");
  EXPECT_EQ(diffText(oldText, newText),
            "--- a/src/f.txt\n+++ b/src/f.txt\n"
            "@@ -1,5 +1,5 @@\n line 1\n-line 2\n+two\n line 3\n line 4\n line 5\n"
            "@@ -4,7 +4,7 @@\n line 4\n line 5\n line 6\n-line 7\n+seven\n line 8\n line 9\n line 10\n");
}

TEST(LineDiff, TrailingCarriageReturnMakesLinesDiffer) {
  EXPECT_EQ(diffText("a\r\n", "a\n"), "--- a/src/f.txt\n+++ b/src/f.txt\n@@ -1,1 +1,1 @@\n-a\r\n+a\n");
}

TEST(LineDiff, ReplacedLineShowsDeletionFirst) {
  EXPECT_EQ(diffText("a", "b"), "--- a/src/f.txt\n+++ b/src/f.txt\n@@ -1,1 +1,1 @@\n-a\n+b\n");
}

TEST(LineDiff, HunkBodiesCoverTheirCounts) {
  // Random-looking edits: each hunk's body holds exactly the lines its counts count.
  std::string oldText, newText;
  for (int i = 0; i < 200; ++i) {
    oldText += "l" + std::to_string(i % 7) + "\n";
    if (i % 11 != 0) newText += "l" + std::to_string(i % 5) + "\n";
  }
  auto diff = computeLineDiff(oldText, newText);
  ASSERT_THAT(diff, IsOk());
  ASSERT_FALSE(diff->hunks.empty());
  for (const DiffHunk& hunk : diff->hunks) {
    std::uint64_t oldCount = 0, newCount = 0;
    for (const DiffOp& op : diff->body(hunk)) {
      if (op.kind != DiffOpKind::Insert) ++oldCount;
      if (op.kind != DiffOpKind::Delete) ++newCount;
    }
    EXPECT_EQ(hunk.oldCount, oldCount);
    EXPECT_EQ(hunk.newCount, newCount);
  }
}

TEST(LineDiff, TableBeyondTheBoundIsOutOfMemory) {
  // 8191 x 16384 lines: (n+1)(m+1) = 2^27 + 8192 cells, just past the bound. Refused before
  // anything large is allocated.
  const std::string oldText(8191, '\n');
  const std::string newText(16384, '\n');
  EXPECT_THAT(computeLineDiff(oldText, newText), ErrorIs(Error::OutOfMemory));
  // An empty side needs no table, however long the other.
  auto insertOnly = computeLineDiff("", newText);
  ASSERT_THAT(insertOnly, IsOk());
  EXPECT_EQ(insertOnly->ops.size(), 16384u);
}

}  // namespace
}  // namespace engine::tools
