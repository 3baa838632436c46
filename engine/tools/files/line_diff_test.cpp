/*
 * Checks the line diff in three ways: against diff texts written out by hand, against a plain
 * full-table alignment, and on large inputs near the cell bound. Small cases go through diffText,
 * which computes and renders in one step, or look at ops and hunks directly. Seeded random texts
 * and chosen corner cases are split again by referenceAlignment and compared op by op. The large
 * cases build their own expected text from the changed indices, and one runs in a forked child to
 * measure memory. Ops are views, so each test keeps both input strings alive while it reads them.
 */
#include "engine/tools/files/line_diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Lines count from 1, so the default changed = 0 matches no line and gives the plain text. The
// replacement comes without a line feed, since one is added after each line.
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

// The returned string owns its bytes, so callers may pass temporaries. A failure is recorded here
// and gives an empty string, which then also fails the caller's comparison.
std::string diffText(std::string_view oldText, std::string_view newText) {
  auto diff = computeLineDiff(oldText, newText);
  EXPECT_THAT(diff, IsOk());
  // EXPECT_THAT goes on after a failure, so this return keeps the dereference below from reaching
  // an expected that holds an error.
  if (!diff) return {};
  auto text = writeUnifiedDiff("src/f.txt", *diff);
  EXPECT_THAT(text, IsOk());
  return text ? *text : std::string();
}

// In "a\n\n" the feeds at 0-based offsets 1 and 2 end the lines "a" and ""; the scan then starts
// at 3, the text's size, and stops without a third line.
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

// "a\nb" and "a\nb\n" both split into two lines, so their ops are two Equal ones. Without a hunk
// the writer returns an empty string, not even the two header lines.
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

// The old side has no lines, but its counter still starts at 1 and no context is subtracted, hence
// "-1,0".
TEST(LineDiff, InsertIntoEmptyText) {
  EXPECT_EQ(diffText("", "one\ntwo\n"),
            "--- a/src/f.txt\n+++ b/src/f.txt\n@@ -1,0 +1,2 @@\n+one\n+two\n");
}

TEST(LineDiff, DeleteEverything) {
  EXPECT_EQ(diffText("one\ntwo\n", ""),
            "--- a/src/f.txt\n+++ b/src/f.txt\n@@ -1,2 +1,0 @@\n-one\n-two\n");
}

TEST(LineDiff, ChangedFifthLineOfTen) {
  // Named strings are needed here: the ops read below are views into them, and temporaries would
  // be gone after the call.
  const std::string oldText = numberedLines(10);
  const std::string newText = numberedLines(10, 5, "line five");
  auto diff = computeLineDiff(oldText, newText);
  ASSERT_THAT(diff, IsOk());
  std::vector<DiffOpKind> kinds;
  for (const DiffOp& op : diff->ops) kinds.push_back(op.kind);
  using K = DiffOpKind;
  // Four lines are common head and five are common tail, leaving a 1 x 1 middle. Both neighbouring
  // counts there are 0, and the tie puts the Delete before the Insert: 11 ops for ten lines.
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

// Neither text ends in a line feed, yet the writer ends each body line with one and adds no
// marker.
TEST(LineDiff, ReplacedLineShowsDeletionFirst) {
  EXPECT_EQ(diffText("a", "b"), "--- a/src/f.txt\n+++ b/src/f.txt\n@@ -1,1 +1,1 @@\n-a\n+b\n");
}

TEST(LineDiff, HunkBodiesCoverTheirCounts) {
  // Random-looking edits: each hunk's body holds exactly the lines its counts count.
  std::string oldText, newText;
  // The two sides repeat with periods 7 and 5, and the new side also skips each index divisible by
  // 11, 19 of the 200. Matches and changes are thus mixed, and the input is the same on each run.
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

// The views point into the argument's text, which the caller must keep alive. A failed split comes
// back as no lines.
std::vector<std::string_view> linesOf(std::string_view text) {
  auto lines = splitLines(text);
  return lines ? std::move(*lines) : std::vector<std::string_view>();
}

// The alignment as a full table of suffix counts gives it, read from the top: the
// straightforward form that computeLineDiff must agree with op for op.
std::vector<DiffOp> referenceAlignment(std::string_view oldText, std::string_view newText) {
  const std::vector<std::string_view> a = linesOf(oldText);
  const std::vector<std::string_view> b = linesOf(newText);
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::uint64_t>> table(n + 1, std::vector<std::uint64_t>(m + 1, 0));
  // Filled from the last row and column, since a cell reads the row below and the cell to its
  // right. The extra row and column of zeros stand for empty suffixes, so i + 1 and j + 1 stay in
  // range.
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      table[i][j] = a[i] == b[j] ? table[i + 1][j + 1] + 1 : std::max(table[i + 1][j], table[i][j + 1]);
  std::vector<DiffOp> ops;
  std::size_t i = 0, j = 0;
  while (i < n && j < m) {
    // This order of tests, including the >= below, is what computeLineDiff must reproduce. For old
    // a, b and new b, b, both neighbours of (0, 0) count 1; the tie deletes a, then b is Equal and
    // the second b is an Insert.
    if (a[i] == b[j]) {
      ops.push_back({a[i++], DiffOpKind::Equal});
      ++j;
    } else if (table[i + 1][j] >= table[i][j + 1]) {
      ops.push_back({a[i++], DiffOpKind::Delete});
    } else {
      ops.push_back({b[j++], DiffOpKind::Insert});
    }
  }
  for (; i < n; ++i) ops.push_back({a[i], DiffOpKind::Delete});
  for (; j < m; ++j) ops.push_back({b[j], DiffOpKind::Insert});
  return ops;
}

// Words of a small alphabet, so that lines repeat and alignments have many ties.
std::string randomText(std::mt19937& rng, std::size_t lines) {
  // "a" and "a\r" differ only in the carriage return, and "" gives empty lines.
  static constexpr std::string_view kWords[] = {"a", "b", "c", "d", "", "a\r"};
  std::string text;
  for (std::size_t k = 0; k < lines; ++k) {
    // The standard fixes the output sequence of mt19937, so a plain remainder gives the same texts
    // with each library; the standard distributions do not promise that.
    text.append(kWords[rng() % std::size(kWords)]);
    text.push_back('\n');
  }
  return text;
}

// A few inserts, deletions, replacements and moved blocks applied to the lines of a text.
std::string randomlyEdited(std::mt19937& rng, std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : linesOf(text)) lines.emplace_back(line);
  const std::size_t edits = rng() % 6;
  for (std::size_t e = 0; e < edits; ++e) {
    // The position may equal the line count, which suits an insertion at the end; the other cases
    // must check for it before they touch a line.
    const std::size_t at = lines.empty() ? 0 : rng() % (lines.size() + 1);
    switch (rng() % 4) {
      case 0:
        // Letters run from a to e, and e is not among randomText's words, so some edits bring in a
        // line the text did not have.
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::string(1, static_cast<char>('a' + rng() % 5)));
        break;
      case 1:
        if (at < lines.size()) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 2:
        if (at < lines.size()) lines[at] = std::string(1, static_cast<char>('a' + rng() % 5));
        break;
      default: {
        // A block of up to three lines moves to another place.
        if (at >= lines.size()) break;
        // The block is cut off at the end of the text: at the last line the count is 1, whatever
        // was drawn.
        const std::size_t count = std::min<std::size_t>(1 + rng() % 3, lines.size() - at);
        std::vector<std::string> block(lines.begin() + static_cast<std::ptrdiff_t>(at),
                                       lines.begin() + static_cast<std::ptrdiff_t>(at + count));
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.begin() + static_cast<std::ptrdiff_t>(at + count));
        // Drawn after the erase, because the list is now shorter and a position from the old size
        // could lie past its end.
        const std::size_t to = rng() % (lines.size() + 1);
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(to), block.begin(), block.end());
      }
    }
  }
  std::string out;
  for (const std::string& line : lines) out.append(line).push_back('\n');
  // If the last line is empty, dropping the feed also drops that line: "a\n\n" becomes "a\n", one
  // line instead of two.
  if (!out.empty() && rng() % 4 == 0) out.pop_back();  // no final line feed
  return out;
}

// The ASSERT macros leave only this function, so a caller that loops must ask for a fatal failure
// itself. The sizes are compared first because the loop indexes both lists.
void expectSameAlignment(std::string_view oldText, std::string_view newText) {
  auto diff = computeLineDiff(oldText, newText);
  ASSERT_THAT(diff, IsOk());
  const std::vector<DiffOp> want = referenceAlignment(oldText, newText);
  ASSERT_EQ(diff->ops.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    // The same line of the same text: the views must point at the same bytes.
    ASSERT_EQ(diff->ops[k].kind, want[k].kind) << "op " << k;
    // Comparing the text alone would miss an alignment that took the other of two equal lines, or
    // an Equal op that held the new text's view instead of the old one's.
    ASSERT_EQ(diff->ops[k].line.data(), want[k].line.data()) << "op " << k;
    ASSERT_EQ(diff->ops[k].line.size(), want[k].line.size()) << "op " << k;
  }
}

// Several cases have ends that could overlap: for a, b against a, b, b the head takes both old
// lines, so the tail must stay 0 or a line would be counted twice.
TEST(LineDiff, AgreesWithTheFullTableWhereHeadAndTailMeet) {
  struct Case {
    std::string_view name, oldText, newText;
  };
  const Case cases[] = {
      {"old is the head of new", "a\nb\n", "a\nb\nb\n"},
      {"new is the head of old", "a\nb\nb\n", "a\nb\n"},
      {"old is the tail of new", "b\na\n", "a\nb\na\n"},
      {"one line repeated", "a\n", "a\na\na\n"},
      {"a tail line also inside the middle", "a\nb\n", "b\nb\n"},
      {"middle empty on the old side", "x\ny\n", "x\nq\ny\n"},
      {"middle empty on the new side", "x\nq\nq\ny\n", "x\ny\n"},
      {"no common end", "p\nq\n", "r\ns\nt\n"},
      {"longer new middle than old", "h\na\nt\n", "h\nb\na\nc\nt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameAlignment(c.oldText, c.newText);
    // Swapping is not a mirror image, since ties still delete first. Where the middles differ in
    // length it also switches which side the rolling rows run along.
    expectSameAlignment(c.newText, c.oldText);
  }
}

TEST(LineDiff, AgreesWithTheFullTableOverRandomEdits) {
  std::mt19937 rng(20240615);
  for (int round = 0; round < 4000; ++round) {
    // Shared context around the random part gives long common heads and tails.
    const std::string context = round % 3 == 0 ? randomText(rng, rng() % 6) : std::string();
    const std::string body = randomText(rng, rng() % 24);
    const std::string oldText = context + body + context;
    const std::string newText =
        round % 5 == 0 ? randomText(rng, rng() % 24) : randomlyEdited(rng, oldText);
    SCOPED_TRACE("old:\n" + oldText + "\nnew:\n" + newText);
    expectSameAlignment(oldText, newText);
    // Without this the loop would go on after a mismatch and could print thousands of long traces.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Numbered source lines, each distinct; the lines whose 0-based index is in `changed` read
// differently.
std::string sourceLines(std::size_t count, const std::vector<std::size_t>& changed = {}) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text.append("    value = compute(value, ").append(std::to_string(i)).append(");");
    // The binary search needs `changed` in ascending order.
    if (std::binary_search(changed.begin(), changed.end(), i)) text.append("  // changed");
    text.push_back('\n');
  }
  return text;
}

// The unified diff of sourceLines(count) against sourceLines(count, changed) for changes more
// than six lines apart: one hunk per changed line, deletion first, three lines of context.
std::string expectedReplacements(std::size_t count, const std::vector<std::size_t>& changed) {
  const std::string oldText = sourceLines(count);
  const std::string newText = sourceLines(count, changed);
  const auto oldLines = linesOf(oldText);
  const auto newLines = linesOf(newText);
  std::string out = "--- a/src/f.txt\n+++ b/src/f.txt\n";
  for (std::size_t c : changed) {
    const std::size_t first = c < 3 ? 0 : c - 3;
    const std::size_t last = std::min(count - 1, c + 3);
    out += fmt::format("@@ -{},{} +{},{} @@\n", first + 1, last - first + 1, first + 1, last - first + 1);
    for (std::size_t k = first; k <= last; ++k) {
      if (k == c) {
        out.append("-").append(oldLines[k]).append("\n+").append(newLines[k]).append("\n");
      } else {
        out.append(" ").append(oldLines[k]).append("\n");
      }
    }
  }
  return out;
}

// The count must be above zero, for back() and count - 1. The result is ascending, as sourceLines
// needs. For 11,000 the last two entries are 10,950 and 10,999, far enough apart for separate
// hunks.
std::vector<std::size_t> everyFiftiethAndTheLast(std::size_t count) {
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < count; i += 50) changed.push_back(i);
  if (changed.back() != count - 1) changed.push_back(count - 1);
  return changed;
}

// The defaults mean failure and are returned when the pipe or the read fails. The struct crosses
// the pipe as raw bytes, so its members must stay plain values without pointers.
struct ChildDiff {
  bool identical = false;
  long peakGrowthKb = -1;  // the child's peak resident size above its size at the start
};

// Diffs in a forked child, so that its peak resident size is the diff's own: ru_maxrss starts
// at the size the child had when forked.
ChildDiff diffInChild(const std::string& oldText, const std::string& newText, const std::string& want) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t child = ::fork();
  // The child must leave through _exit: returning would run the rest of the test program a second
  // time, and a normal exit could flush output buffers copied from the parent.
  if (child == 0) {
    ::close(out[0]);
    rusage start{};
    ::getrusage(RUSAGE_SELF, &start);
    auto diff = computeLineDiff(oldText, newText);
    // The default-constructed expected holds an empty string, not an error, so the comparison
    // below has to test `diff` as well as `text`.
    auto text = diff ? writeUnifiedDiff("src/f.txt", *diff) : std::expected<std::string, Error>();
    rusage end{};
    ::getrusage(RUSAGE_SELF, &end);
    // Linux reports ru_maxrss in kilobytes. It is a peak, so the difference covers both the
    // alignment and the rendering.
    ChildDiff result{diff && text && *text == want, end.ru_maxrss - start.ru_maxrss};
    (void)!::write(out[1], &result, sizeof result);
    ::_exit(0);
  }
  ::close(out[1]);
  ChildDiff result;
  // The parent has closed its own write end by now; otherwise a child that died before writing
  // would leave this read waiting forever instead of returning 0.
  const bool got = ::read(out[0], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return got ? result : ChildDiff{};
}

TEST(LineDiff, ElevenThousandLineEditDiffsInUnderOneHundredMegabytes) {
  // The first and last lines change too, so no common head or tail shortens the work: all
  // 11,000 x 11,000 cells are aligned.
  constexpr std::size_t kLines = 11000;
  const std::vector<std::size_t> changed = everyFiftiethAndTheLast(kLines);
  const std::string oldText = sourceLines(kLines);
  const std::string newText = sourceLines(kLines, changed);
  const std::string want = expectedReplacements(kLines, changed);
  const ChildDiff got = diffInChild(oldText, newText, want);
  EXPECT_TRUE(got.identical);
  // Rules out the failure value -1, which would pass the upper limit below.
  EXPECT_GE(got.peakGrowthKb, 0);
  // One bit for each of 121,000,000 cells is about 15 MB, while a full table of 4-byte counts
  // would take 484 MB and fail here.
  EXPECT_LT(got.peakGrowthKb, 100 * 1024);
}

// 30,000 x 30,000 is 900,000,000 cells, still under the bound of 2^30 = 1,073,741,824, so this
// pair must be aligned.
TEST(LineDiff, ThirtyThousandLinePairDiffs) {
  constexpr std::size_t kLines = 30000;
  const std::vector<std::size_t> changed = everyFiftiethAndTheLast(kLines);
  const std::string oldText = sourceLines(kLines);
  const std::string newText = sourceLines(kLines, changed);
  EXPECT_EQ(diffText(oldText, newText), expectedReplacements(kLines, changed));
}

TEST(LineDiff, MoreCellsThanTheBoundAreOutOfMemory) {
  // 32,769 x 32,768 lines that differ at both ends: 2^30 + 2^15 cells, just past the bound.
  // Refused before anything large is allocated.
  const std::string oldText = "first\n" + std::string(32767, '\n') + "last\n";
  const std::string newText = "begin\n" + std::string(32766, '\n') + "end\n";
  // The bound is tested by division: 2^30 / 32,769 rounds down to 32,767, and 32,768 new lines
  // exceed that.
  EXPECT_THAT(computeLineDiff(oldText, newText), ErrorIs(Error::OutOfMemory));
  // Common heads and tails do not count: only the differing middle is aligned.
  const std::string sameEnds = "first\n" + std::string(40000, '\n') + "last\n";
  const std::string sameEndsEdited = "first\n" + std::string(20000, '\n') + "x\n" + std::string(20000, '\n') + "last\n";
  // The head takes 20,001 lines and the tail the other 20,001 old ones, leaving 0 x 1 cells,
  // although the whole texts would span about 1.6 billion.
  auto middle = computeLineDiff(sameEnds, sameEndsEdited);
  ASSERT_THAT(middle, IsOk());
  ASSERT_EQ(middle->hunks.size(), 1u);
  EXPECT_EQ(middle->hunks[0].oldStart, 19999u);
  EXPECT_EQ(middle->hunks[0].newCount, 7u);
  // An empty side needs no cells, however long the other.
  auto insertOnly = computeLineDiff("", newText);
  ASSERT_THAT(insertOnly, IsOk());
  EXPECT_EQ(insertOnly->ops.size(), 32768u);
}

}  // namespace
}  // namespace engine::tools
