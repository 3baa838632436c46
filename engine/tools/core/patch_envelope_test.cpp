/*
 * Checks parsePatchEnvelope by feeding it small patch texts and comparing either the returned list
 * of operations or the error it reports. A success test asserts that the result holds a value, and
 * then its size, before it indexes into it, because reading a failed result or a missing element
 * would be undefined behaviour. The two table tests walk arrays of cases and name the current one
 * with SCOPED_TRACE, so a failure can be told from its neighbours. The tests share no state and
 * can run in any order.
 */
#include "engine/tools/core/patch_envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using testing::ElementsAre;
using testing_support::ErrorIs;

TEST(PatchEnvelope, ParsesAddDeleteUpdateWithMoveInOrder) {
  // The stray blanks and tabs around the paths and after the hunk header are deliberate: the
  // expectations below hold the trimmed forms.
  const std::string text =
      "*** Begin Patch\n"
      "*** Add File: docs/new.txt \n"
      "+first\n"
      "+\n"
      "*** Delete File:  old.txt\t\n"
      "*** Update File: src/a.c\n"
      "*** Move to:  src/b.c\n"
      "@@ int main(void)  \n"
      " keep\n"
      "-gone\n"
      "+come\n"
      "\n"
      "*** End of File\n"
      "*** End Patch\n";
  auto ops = parsePatchEnvelope(text);
  ASSERT_TRUE(ops.has_value()) << errorName(ops.error());
  ASSERT_EQ(ops->size(), 3u);

  EXPECT_EQ((*ops)[0].kind, PatchOperationKind::AddFile);
  EXPECT_EQ((*ops)[0].path, "docs/new.txt");
  // A lone "+" adds an empty line, and each added line gets its own newline, so "+first" and "+"
  // become "first\n" followed by "\n".
  EXPECT_EQ((*ops)[0].content, "first\n\n");

  EXPECT_EQ((*ops)[1].kind, PatchOperationKind::DeleteFile);
  EXPECT_EQ((*ops)[1].path, "old.txt");

  const PatchOperation& update = (*ops)[2];
  EXPECT_EQ(update.kind, PatchOperationKind::UpdateFile);
  EXPECT_EQ(update.path, "src/a.c");
  ASSERT_TRUE(update.moveTarget.has_value());
  EXPECT_EQ(*update.moveTarget, "src/b.c");
  ASSERT_EQ(update.hunks.size(), 1u);
  EXPECT_EQ(update.hunks[0].header, "int main(void)");
  // The wholly empty line inside the hunk stands for empty context. It therefore appears as "" on
  // both the old and the new side, just as "keep" does.
  EXPECT_THAT(update.hunks[0].oldLines, ElementsAre("keep", "gone", ""));
  EXPECT_THAT(update.hunks[0].newLines, ElementsAre("keep", "come", ""));
  EXPECT_TRUE(update.hunks[0].endOfFile);
}

TEST(PatchEnvelope, LenientAboutWhitespaceLineEndsAndTheEndMarker) {
  // Leading blank lines and indentation, CR LF and doubled CR, no end marker.
  const std::string text =
      "\n\n  \t*** Begin Patch  \r\n"
      "*** Update File: a.txt\r\r\n"
      "-x\r\n"
      "+y\r\n";
  auto ops = parsePatchEnvelope(text);
  ASSERT_TRUE(ops.has_value()) << errorName(ops.error());
  ASSERT_EQ(ops->size(), 1u);
  // Both carriage returns before the line feed must go, or the path would end in one.
  EXPECT_EQ((*ops)[0].path, "a.txt");
  ASSERT_EQ((*ops)[0].hunks.size(), 1u);
  // "-x" follows the file header with no "@@" line, so the hunk is opened by its first body line
  // and has an empty header.
  EXPECT_TRUE((*ops)[0].hunks[0].header.empty());
  EXPECT_THAT((*ops)[0].hunks[0].oldLines, ElementsAre("x"));
  EXPECT_THAT((*ops)[0].hunks[0].newLines, ElementsAre("y"));
}

TEST(PatchEnvelope, TextAfterTheEndMarkerIsIgnored) {
  auto ops = parsePatchEnvelope(
      "*** Begin Patch\n*** Delete File: a\n*** End Patch\nanything ~~ at all\n*** Add File: b\n");
  ASSERT_TRUE(ops.has_value());
  // The "Add File" line after the end marker would make this 2 if parsing went on.
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_EQ((*ops)[0].kind, PatchOperationKind::DeleteFile);
}

TEST(PatchEnvelope, SuccessfulShapes) {
  struct Case {
    std::string_view name, text;
    std::size_t operations;
  };
  const Case cases[] = {
      {"begin and end only", "*** Begin Patch\n*** End Patch", 0},
      {"no end after add", "*** Begin Patch\n*** Add File: a\n+x", 1},
      {"no end after delete", "*** Begin Patch\n*** Delete File: a", 1},
      {"no end after update", "*** Begin Patch\n*** Update File: a\n@@\n-x", 1},
      {"all-context hunk", "*** Begin Patch\n*** Update File: a\n@@\n a\n b\n*** End Patch", 1},
      {"several hunks", "*** Begin Patch\n*** Update File: a\n@@ f\n-x\n@@ g\n+y\n", 1},
      {"empty added file", "*** Begin Patch\n*** Add File: a\n*** End Patch", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ops = parsePatchEnvelope(c.text);
    ASSERT_TRUE(ops.has_value()) << errorName(ops.error());
    // Counts operations, not hunks: the case with "@@ f" and "@@ g" touches one file and so
    // expects 1.
    EXPECT_EQ(ops->size(), c.operations);
  }
}

TEST(PatchEnvelope, RefusedShapes) {
  struct Case {
    std::string_view name, text;
    Error want;
  };
  // The expected error depends on where the stray line stands. "hello" directly after the begin
  // marker, where a file header is due, is InvalidHunkHeader; a stray line once an operation is
  // open is UnexpectedLineInUpdateHunk, even when that operation adds or deletes a file.
  const Case cases[] = {
      {"empty text", "", Error::MissingBeginMarker},
      {"blank text", " \r\n\t\n", Error::MissingBeginMarker},
      {"no begin marker", "*** Add File: a\n+x", Error::MissingBeginMarker},
      {"begin only", "*** Begin Patch", Error::EmptyPatch},
      {"begin and blanks", "*** Begin Patch\n\n\n", Error::EmptyPatch},
      {"stray line after begin", "*** Begin Patch\nhello\n", Error::InvalidHunkHeader},
      {"add header without path", "*** Begin Patch\n*** Add File: \n+x", Error::InvalidHunkHeader},
      {"empty line in added file", "*** Begin Patch\n*** Add File: a\n+x\n\n+y",
       Error::UnexpectedLineInUpdateHunk},
      {"line after delete", "*** Begin Patch\n*** Delete File: a\n+x",
       Error::UnexpectedLineInUpdateHunk},
      {"move only", "*** Begin Patch\n*** Update File: a\n*** Move to: b\n*** End Patch",
       Error::EmptyUpdateHunk},
      {"move after a hunk", "*** Begin Patch\n*** Update File: a\n@@\n-x\n*** Move to: b",
       Error::UnexpectedLineInUpdateHunk},
      {"second move", "*** Begin Patch\n*** Update File: a\n*** Move to: b\n*** Move to: c\n-x",
       Error::UnexpectedLineInUpdateHunk},
      {"bare hunk before next file", "*** Begin Patch\n*** Update File: a\n@@\n*** Delete File: b",
       Error::EmptyUpdateHunk},
      {"update without hunk at end", "*** Begin Patch\n*** Update File: a\n",
       Error::EmptyUpdateHunk},
      {"bad hunk line", "*** Begin Patch\n*** Update File: a\n@@\n*x", Error::UnexpectedLineInUpdateHunk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(parsePatchEnvelope(c.text), ErrorIs(c.want));
  }
}

TEST(PatchEnvelope, AbsentTextIsAnEmptyPatch) {
  // A missing text differs from an empty one: std::nullopt gives EmptyPatch, while "" in the table
  // above gives MissingBeginMarker.
  EXPECT_THAT(parsePatchEnvelope(std::nullopt), ErrorIs(Error::EmptyPatch));
}

TEST(PatchEnvelope, EndOfFileBeforeAnyHunkDoesNothing) {
  auto ops = parsePatchEnvelope("*** Begin Patch\n*** Update File: a\n*** End of File\n-x\n");
  ASSERT_TRUE(ops.has_value());
  ASSERT_EQ((*ops)[0].hunks.size(), 1u);
  // The marker came before "-x" opened the hunk, so it must not be remembered and applied to that
  // later hunk.
  EXPECT_FALSE((*ops)[0].hunks[0].endOfFile);
}

}  // namespace
}  // namespace engine::tools
