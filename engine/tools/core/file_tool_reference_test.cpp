/*
 * Checks buildFileToolReference and fileChangeKindOf against expected values. The two builder
 * tests resolve their inputs against the working directory /work: one table expects exactly one
 * reference per row, the other an empty list. The last test covers the mapping from recorded
 * changes to the numbers the builder takes as its change kind.
 */
#include "engine/tools/core/file_tool_reference.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using ::testing::IsEmpty;
using testing_support::IsOk;

// The working directory decides whether a locator is shortened: with /work, the path
// /work/docs/notes.md becomes docs/notes.md, while /etc/hosts keeps its full form.
ToolContext contextIn(std::string workingDirectory) {
  ToolContext context;
  context.workingDirectory = std::move(workingDirectory);
  context.homeDirectory = "/home/u";
  return context;
}

TEST(BuildFileToolReference, OneReferenceNamesTheFileAndHowTheCallTouchedIt) {
  struct Case {
    std::string_view name, tool, input;
    std::uint8_t changeKind;
    std::uint8_t tag;
    std::string_view locator;
    std::optional<std::string> title;
    std::string_view kind;
  };
  // Tag 0 goes with paths below the working directory, given absolute or relative, tag 1 with
  // absolute paths outside it and tag 2 with a URI. The notebook row has its path under
  // notebook_path instead of file_path.
  const Case cases[] = {
      {"a created file", "Write", R"({"file_path":"/work/docs/notes.md"})", 1, 0, "docs/notes.md",
       "notes.md", "created"},
      {"a modified file", "Edit", R"({"file_path":"src/a.c"})", 2, 0, "src/a.c", "a.c", "modified"},
      {"a read, whatever the change kind", "Read", R"({"file_path":"/etc/hosts"})", 0, 1,
       "/etc/hosts", "hosts", "read"},
      {"a notebook", "NotebookEdit", R"({"notebook_path":"/work/n.ipynb"})", 2, 0, "n.ipynb",
       "n.ipynb", "notebook"},
      {"a URI has no title", "Read", R"({"file_path":"https://example.test/a/b"})", 0, 2,
       "https://example.test/a/b", std::nullopt, "read"},
      {"the root has no component", "Read", R"({"file_path":"/"})", 0, 1, "/", std::nullopt,
       "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refs = buildFileToolReference(contextIn("/work"), c.tool, c.input, c.changeKind);
    ASSERT_THAT(refs, IsOk());
    // Stops the test on an empty list, since front() on one is undefined.
    ASSERT_EQ(refs->size(), 1u);
    const ToolFileReference& ref = refs->front();
    EXPECT_EQ(ref.locator.tag, c.tag);
    EXPECT_EQ(ref.locator.text, c.locator);
    EXPECT_EQ(ref.title, c.title);
    EXPECT_EQ(ref.kind, c.kind);
    EXPECT_FALSE(ref.range.has_value());
  }
}

TEST(BuildFileToolReference, NoReferenceWithoutAChangeATargetOrAShortTitle) {
  struct Case {
    std::string_view name, tool;
    // Owned, unlike the other text members: the 257-byte row builds its input in a temporary
    // string, which a view would outlive.
    std::string input;
    std::uint8_t changeKind;
  };
  const Case cases[] = {
      {"an edit that changed nothing", "Edit", R"({"file_path":"/work/a"})", 0},
      {"a write of another change kind", "Write", R"({"file_path":"/work/a"})", 3},
      {"another tool", "Bash", R"({"file_path":"/work/a"})", 2},
      {"no path argument", "Read", R"({"pattern":"x"})", 0},
      {"a 257-byte last component", "Write",
       R"({"file_path":"/work/d/)" + std::string(257, 'n') + R"("})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refs = buildFileToolReference(contextIn("/work"), c.tool, c.input, c.changeKind);
    ASSERT_THAT(refs, IsOk());
    EXPECT_THAT(*refs, IsEmpty());
  }
  // The other side of the limit: 256 bytes still give a reference, while one byte more, as in the
  // last row above, gives none.
  auto longest = buildFileToolReference(
      contextIn("/work"), "Write", R"({"file_path":"/work/d/)" + std::string(256, 'n') + R"("})", 1);
  ASSERT_THAT(longest, IsOk());
  ASSERT_EQ(longest->size(), 1u);
  EXPECT_EQ(longest->front().title, std::string(256, 'n'));
}

TEST(FileChangeKindOf, TheFirstRecordedChange) {
  std::vector<FileChange> changes(1);
  EXPECT_EQ(fileChangeKindOf({}), 0);
  changes[0].kind = FileChangeKind::Created;
  EXPECT_EQ(fileChangeKindOf(changes), kFileChangeCreated);
  changes[0].kind = FileChangeKind::Modified;
  EXPECT_EQ(fileChangeKindOf(changes), kFileChangeModified);
  // A deletion maps to 0, the same value as no change at all.
  changes[0].kind = FileChangeKind::Deleted;
  EXPECT_EQ(fileChangeKindOf(changes), 0);
}

}  // namespace
}  // namespace engine::tools
