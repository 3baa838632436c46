/*
 * Checks the JSON form of line diffs and the rules of the mutation record. The patch tests run
 * real text pairs through computeLineDiff and compare the rendered string in whole or in part. The
 * record tests fill a slot and read it back, covering the before states, a second fill, the path
 * length limit and a null slot. A death test covers reading a record as the wrong variant.
 */
#include "engine/tools/file_tools/edit_result.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/digest.h"

namespace engine::tools {
namespace {

std::string patchOf(std::string_view before, std::string_view after) {
  // A failed diff is reported here and yields an empty string, which cannot pass for the "[]" of a
  // diff without hunks.
  auto diff = computeLineDiff(before, after);
  EXPECT_TRUE(diff.has_value());
  return diff ? writeStructuredPatch(*diff) : std::string();
}

TEST(StructuredPatch, OneLineChangeInFiveLines) {
  EXPECT_EQ(patchOf("a\nb\nc\nd\ne\n", "a\nb\nX\nd\ne\n"),
            R"([{"oldStart":1,"oldLines":5,"newStart":1,"newLines":5,)"
            R"("lines":[" a"," b","-c","+X"," d"," e"]}])");
}

TEST(StructuredPatch, NoHunksGiveAnEmptyArray) {
  EXPECT_EQ(patchOf("same\n", "same\n"), "[]");
  EXPECT_EQ(patchOf("", ""), "[]");
}

TEST(StructuredPatch, EscapesQuotesTabsAndControlBytes) {
  // The line's final newline is not part of the expected string, and an empty old side gives start
  // 1 with 0 lines.
  EXPECT_EQ(patchOf("", "say \"hi\"\tnow\\\x01\n"),
            R"([{"oldStart":1,"oldLines":0,"newStart":1,"newLines":1,)"
            R"("lines":["+say \"hi\"\tnow\\\u0001"]}])");
}

TEST(StructuredPatch, SeparateHunksAreCommaSeparated) {
  std::string before, after;
  for (int i = 0; i < 20; ++i) {
    before += "l" + std::to_string(i) + "\n";
    after += (i == 1 || i == 18 ? "m" : "l") + std::to_string(i) + "\n";
  }
  const std::string patch = patchOf(before, after);
  EXPECT_THAT(patch, testing::StartsWith(R"([{"oldStart":1,"oldLines":5,)"));
  EXPECT_THAT(patch, testing::HasSubstr(R"("-l18","+m18"," l19"]})"));
  EXPECT_THAT(patch, testing::HasSubstr(R"("]},{"oldStart":16,)"));
}

TEST(FileMutationRecord, FillsByBeforeState) {
  const std::string zeros(64, '0');
  struct Case {
    std::string_view name;
    BeforeContent before;
    std::string_view after;
    std::uint64_t beforeBytes;
    MutationChange change;
    bool beforeDigestKnown;
  };
  const Case cases[] = {
      {"new file", {BeforeState::Missing, {}}, "hello\n", 0, MutationChange::Changed, false},
      {"same content", {BeforeState::Known, "x\n"}, "x\n", 2, MutationChange::Unchanged, true},
      {"changed content", {BeforeState::Known, "x\n"}, "y\n", 2, MutationChange::Changed, true},
      {"unreadable before", {BeforeState::Unknown, {}}, "z", 0, MutationChange::Unknown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh slot, since a filled one refuses further mutations.
    FileMutationRecord slot;
    fillFileMutationRecord(&slot, "/w/a.txt", c.before, c.after);
    ASSERT_TRUE(slot.filled);
    EXPECT_EQ(slot.trailingFlag, 1);
    EXPECT_EQ(slot.path, "/w/a.txt");
    EXPECT_EQ(slot.effect.version, 1);
    const FileMutation& m = fileMutationAs(slot, 1);
    EXPECT_EQ(m.beforeState, c.before.state);
    EXPECT_EQ(m.beforeBytes, c.beforeBytes);
    EXPECT_EQ(m.afterBytes, c.after.size());
    EXPECT_EQ(m.pathSha256, support::sha256Hex("/w/a.txt"));
    EXPECT_EQ(m.afterSha256, support::sha256Hex(c.after));
    EXPECT_EQ(m.beforeSha256, c.beforeDigestKnown ? support::sha256Hex(c.before.bytes) : zeros);
    EXPECT_EQ(m.change, c.change);
  }
}

TEST(FileMutationRecord, SecondMutationKeepsTheFirstAndClearsTheFlag) {
  FileMutationRecord slot;
  fillFileMutationRecord(&slot, "/w/a", {BeforeState::Missing, {}}, "first");
  fillFileMutationRecord(&slot, "/w/b", {BeforeState::Missing, {}}, "second");
  EXPECT_EQ(slot.path, "/w/a");
  // "first" has 5 bytes and "second" has 6, so 5 shows that the first record survived.
  EXPECT_EQ(slot.effect.mutation.afterBytes, 5u);
  EXPECT_EQ(slot.trailingFlag, 0);
}

TEST(FileMutationRecord, RefusesEmptyAndOverlongPaths) {
  // One byte over the limit is refused here; a path of exactly the limit is accepted below.
  for (const std::string& path : {std::string(), std::string(kMaxMutationPathBytes + 1, 'a')}) {
    FileMutationRecord slot;
    fillFileMutationRecord(&slot, path, {BeforeState::Missing, {}}, "x");
    EXPECT_FALSE(slot.filled);
    EXPECT_EQ(slot.trailingFlag, 0);
  }
  FileMutationRecord longest;
  fillFileMutationRecord(&longest, std::string(kMaxMutationPathBytes, 'a'),
                         {BeforeState::Missing, {}}, "x");
  EXPECT_TRUE(longest.filled);
  fillFileMutationRecord(nullptr, "/w/a", {BeforeState::Missing, {}}, "x");  // no slot: nothing
}

TEST(FileMutationRecordDeathTest, ReadingTheWrongVariantStops) {
  FileMutationRecord slot;
  fillFileMutationRecord(&slot, "/w/a", {BeforeState::Missing, {}}, "x");
  // The statement runs in a child process, so the abort does not end the test run; the cast
  // discards a nodiscard result.
  EXPECT_DEATH((void)fileMutationAs(slot, 2),
               "read as file_mutation_v2 while file_mutation_v1 is active");
}

}  // namespace
}  // namespace engine::tools
