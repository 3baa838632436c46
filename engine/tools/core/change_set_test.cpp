/*
 * Feeds the change set with reports and with the inputs of refused or failed calls, then reads
 * back its entries and flags. contextIn gives the surroundings and report a plain applied edit, of
 * which a test alters just the fields it is about. Locators are tested first, since the entry
 * tests rely on them for their expected paths. The last tests cover the two functions that take
 * the path from a tool's JSON input.
 */
#include "engine/tools/core/change_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "engine/support/text.h"
#include "engine/tools/files/line_diff.h"
#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using ::testing::Optional;

// Depth 2 differs from an entry's default of 0, so a depth that was not copied would show.
ToolContext contextIn(std::string workingDirectory) {
  ToolContext context;
  context.workingDirectory = std::move(workingDirectory);
  context.homeDirectory = "/home/u";
  context.agentDepth = 2;
  return context;
}

// An edit of an existing file with no explicit kind or status, so those two come from the flags.
// The sizes differ, so mixing them up would be noticed.
FileChangeReport report(std::string_view path) {
  FileChangeReport r;
  r.path = path;
  r.existedBefore = true;
  r.beforeBytes = 3;
  r.afterBytes = 5;
  r.unifiedDiff = std::string_view("--- a/x\n+++ b/x\n");
  r.hasDiff = true;
  return r;
}

TEST(MakeChangeLocator, Forms) {
  struct Case {
    std::string_view name, workingDirectory, path;
    bool resolveRelative;
    ChangeLocator want;
  };
  // The rows cover each way out of makeChangeLocator that yields a locator. "/work/" has to lose
  // its trailing slash before it can equal "/work"; "/workshop" shares the prefix but has no
  // separator after it; and with "/" as root, the root's own slash serves as the separator.
  const Case cases[] = {
      {"inside, absolute", "/work", "/work/src/a.c", true, {LocatorTag::WorkspacePath, "src/a.c"}},
      {"inside, relative", "/work", "src/./a.c", true, {LocatorTag::WorkspacePath, "src/a.c"}},
      {"inside, relative, flag clear", "/work", "src/a.c", false,
       {LocatorTag::WorkspacePath, "src/a.c"}},
      {"the working directory itself", "/work/", "/work", true, {LocatorTag::WorkspacePath, "."}},
      {"case matters", "/Work", "/work/src/a.c", true, {LocatorTag::AbsolutePath, "/work/src/a.c"}},
      {"sibling with a common prefix", "/work", "/workshop/a.c", true,
       {LocatorTag::AbsolutePath, "/workshop/a.c"}},
      {"outside", "/work", "/etc/hosts", true, {LocatorTag::AbsolutePath, "/etc/hosts"}},
      {"root as working directory", "/", "/etc/hosts", true,
       {LocatorTag::WorkspacePath, "etc/hosts"}},
      {"no working directory, relative", "", "src/a.c", false,
       {LocatorTag::WorkspacePath, "src/a.c"}},
      {"no working directory, absolute", "", "/a/b", false, {LocatorTag::AbsolutePath, "/a/b"}},
      {"web address", "/work", "https://example.test/a/../b", true,
       {LocatorTag::Uri, "https://example.test/a/../b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolContext context = contextIn(std::string(c.workingDirectory));
    context.resolveRelativePaths = c.resolveRelative;
    EXPECT_THAT(makeChangeLocator(context, c.path), IsOkAndHolds(Optional(c.want)));
  }
}

TEST(MakeChangeLocator, NoLocator) {
  const ToolContext context = contextIn("/work");
  // The 21 characters before the 8192 and the 6 before the 4096 push both texts past their limits,
  // to 8213 and 4102.
  const std::string longUri = "https://example.test/" + std::string(8192, 'a');
  const std::string longPath = "/work/" + std::string(4096, 'a');
  // Four reasons for no locator: a climb above the working directory with the flag clear, a URI
  // that is too long, a path that is too long, and "~" without a home directory.
  for (std::string_view path : {std::string_view("../x"), std::string_view(longUri),
                                std::string_view(longPath), std::string_view("~/x")}) {
    ToolContext c = context;
    if (path == "~/x") c.homeDirectory.clear();
    c.resolveRelativePaths = false;
    EXPECT_THAT(makeChangeLocator(c, path), IsOkAndHolds(::testing::Eq(std::nullopt)));
  }
}

TEST(ChangeSet, ReportBecomesAnEntry) {
  const ToolContext context = contextIn("/work");
  ChangeSet set = openChangeSet(context, "Write", "toolu_1");
  FileChangeSink sink = changeSetSink(set);
  FileChangeReport r = report("/work/src/a.c");
  sink.report(sink.context, r);

  FileChangeReport moved = report("/work/new.c");
  moved.fromPath = "/work/old.c";
  moved.kind = FileChangeKind::Moved;
  // hasDiff is still true from report; without that, the Rejected status would not make an entry
  // without a diff complete.
  moved.unifiedDiff.reset();
  moved.status = FileChangeStatus::Rejected;
  sink.report(sink.context, moved);

  const std::vector<FileChange> changes = takeChangeList(set);
  ASSERT_EQ(changes.size(), 2u);
  const FileChange& first = changes[0];
  EXPECT_EQ(first.locator, (ChangeLocator{LocatorTag::WorkspacePath, "src/a.c"}));
  EXPECT_FALSE(first.fromLocator.has_value());
  EXPECT_EQ(first.tool, "Write");
  EXPECT_EQ(first.toolUseId, "toolu_1");
  EXPECT_EQ(first.beforeBytes, 3u);
  EXPECT_EQ(first.afterBytes, 5u);
  EXPECT_EQ(first.unifiedDiff, "--- a/x\n+++ b/x\n");
  EXPECT_EQ(first.kind, FileChangeKind::Modified);
  EXPECT_EQ(first.status, FileChangeStatus::Applied);
  EXPECT_EQ(first.agentDepth, 2);
  EXPECT_TRUE(first.diffComplete);

  const FileChange& second = changes[1];
  EXPECT_EQ(second.locator.text, "new.c");
  EXPECT_THAT(second.fromLocator, Optional(ChangeLocator{LocatorTag::WorkspacePath, "old.c"}));
  EXPECT_EQ(second.kind, FileChangeKind::Moved);
  EXPECT_FALSE(second.unifiedDiff.has_value());
  EXPECT_TRUE(second.diffComplete);  // rejected: no diff to miss
  EXPECT_TRUE(set.entries.empty());
}

TEST(ChangeSet, KindAndStatusFromTheToolFlags) {
  ChangeSet set = openChangeSet(contextIn("/work"), "Write", "t");
  FileChangeReport created = report("a");
  // Neither report names a kind or status: existedBefore false gives Created, and unchanged gives
  // NoChange while the kind stays Modified.
  created.existedBefore = false;
  FileChangeReport same = report("b");
  same.unchanged = true;
  addFileChange(set, created);
  addFileChange(set, same);
  ASSERT_EQ(set.entries.size(), 2u);
  EXPECT_EQ(set.entries[0].kind, FileChangeKind::Created);
  EXPECT_EQ(set.entries[0].status, FileChangeStatus::Applied);
  EXPECT_EQ(set.entries[1].kind, FileChangeKind::Modified);
  EXPECT_EQ(set.entries[1].status, FileChangeStatus::NoChange);
}

TEST(ChangeSet, DiffCompleteness) {
  struct Case {
    std::string_view name;
    bool diffPresent, hasDiff;
    std::optional<FileChangeKind> kind;
    std::optional<FileChangeStatus> status;
    bool want;
  };
  using K = FileChangeKind;
  using S = FileChangeStatus;
  // An empty kind or status leaves the choice to the flags, here Modified and Applied. "applied
  // without diff" is incomplete because a change was made and nothing shows it; a deletion needs
  // no diff to be understood.
  const Case cases[] = {
      {"diff present", true, true, {}, {}, true},
      {"diff step failed", false, false, {}, {}, false},
      {"applied without diff", false, true, {}, S::Applied, false},
      {"no change without diff", false, true, {}, S::NoChange, true},
      {"failed without diff", false, true, {}, S::Failed, true},
      {"deleted without diff", false, true, K::Deleted, S::Applied, true},
      {"partial without diff", false, false, {}, S::Partial, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeSet set = openChangeSet(contextIn("/work"), "Edit", "t");
    FileChangeReport r = report("a");
    if (!c.diffPresent) r.unifiedDiff.reset();
    r.hasDiff = c.hasDiff;
    r.kind = c.kind;
    r.status = c.status;
    addFileChange(set, r);
    ASSERT_EQ(set.entries.size(), 1u);
    EXPECT_EQ(set.entries[0].diffComplete, c.want);
  }
}

TEST(ChangeSet, LongDiffIsCut) {
  ChangeSet set = openChangeSet(contextIn("/work"), "Write", "t");
  const std::string diff(300000, 'd');
  FileChangeReport r = report("a");
  r.unifiedDiff = diff;
  addFileChange(set, r);
  // Exactly 262144 bytes is allowed, so this diff is kept whole and complete; one byte more would
  // be cut.
  const std::string atLimit(kMaxChangeDiffBytes, 'e');
  r.unifiedDiff = atLimit;
  addFileChange(set, r);
  ASSERT_EQ(set.entries.size(), 2u);
  EXPECT_EQ(set.entries[0].unifiedDiff->size(), kMaxChangeDiffBytes);
  EXPECT_FALSE(set.entries[0].diffComplete);
  EXPECT_EQ(set.entries[1].unifiedDiff->size(), kMaxChangeDiffBytes);
  EXPECT_TRUE(set.entries[1].diffComplete);
}

// A long diff of non-ASCII text keeps whole characters: a character cut in two would make the
// diff no UTF-8 at all, and its run event (the diff then written as its byte values) too large to
// be taken, so the call's change list would be lost.
TEST(ChangeSet, LongDiffIsCutAtACharacterBoundary) {
  ChangeSet set = openChangeSet(contextIn("/work"), "Write", "t");
  FileChangeReport r = report("a");
  // The single "+" puts each two-byte character on an odd offset, so byte 262144 is the second
  // half of the one that starts at 262143. The cut steps back once and keeps 262143 bytes.
  std::string diff = "+";
  while (diff.size() < 300000) diff += "\xC3\xA9";  // U+00E9, from an odd offset
  r.unifiedDiff = diff;
  addFileChange(set, r);
  ASSERT_EQ(set.entries.size(), 1u);
  ASSERT_TRUE(set.entries[0].unifiedDiff.has_value());
  EXPECT_EQ(set.entries[0].unifiedDiff->size(), kMaxChangeDiffBytes - 1);
  EXPECT_TRUE(support::isValidUtf8(*set.entries[0].unifiedDiff));
  EXPECT_TRUE(diff.starts_with(*set.entries[0].unifiedDiff));
  EXPECT_FALSE(set.entries[0].diffComplete);
  // Bytes that are no UTF-8 at all lose no more than a character's worth.
  const std::string bytes(300000, '\x80');
  r.unifiedDiff = bytes;
  addFileChange(set, r);
  ASSERT_EQ(set.entries.size(), 2u);
  // Each byte here looks like a continuation byte, so nothing but the limit of three steps stops
  // the cut, at 262141.
  EXPECT_EQ(set.entries[1].unifiedDiff->size(), kMaxChangeDiffBytes - 3);
}

TEST(ChangeSet, SixtyFifthChangeOverflows) {
  ChangeSet set = openChangeSet(contextIn("/work"), "ApplyPatch", "t");
  for (int i = 0; i < 64; ++i) {
    const std::string path = "f" + std::to_string(i);
    addFileChange(set, report(path));
  }
  EXPECT_FALSE(set.overflowed);
  // The 65th report is refused by count before its path is looked at, so overflowed is set and
  // lost stays clear.
  addFileChange(set, report("one-more"));
  EXPECT_TRUE(set.overflowed);
  EXPECT_FALSE(set.lost);
  EXPECT_EQ(takeChangeList(set).size(), 64u);
  // The flag has to survive the take, since it tells the receiver that the 64 entries are not all
  // of the changes.
  EXPECT_TRUE(set.overflowed);
}

TEST(ChangeSet, UnlocatablePathIsLost) {
  ToolContext context = contextIn("/work");
  // With the flag clear, a path that climbs above the working directory does not resolve, which
  // gives the test a path without a locator.
  context.resolveRelativePaths = false;
  ChangeSet set = openChangeSet(context, "Write", "t");
  addFileChange(set, report("../outside"));
  EXPECT_TRUE(set.lost);
  EXPECT_TRUE(set.entries.empty());

  ChangeSet moves = openChangeSet(context, "ApplyPatch", "t");
  FileChangeReport r = report("new");
  // The new path can be located and the old one cannot. The move is dropped whole, not kept
  // without its source.
  r.fromPath = "../old";
  addFileChange(moves, r);
  EXPECT_TRUE(moves.lost);
  EXPECT_TRUE(moves.entries.empty());
}

TEST(RecordCallFileOutcome, RefusedAndFailedCalls) {
  struct Case {
    std::string_view name, tool, input;
    TargetKind target;
    bool partial;
    FileChangeStatus status;
    FileChangeKind wantKind;
    FileChangeStatus wantStatus;
    bool wantComplete;
  };
  using K = FileChangeKind;
  using S = FileChangeStatus;
  // A failed call that got partway becomes Partial, while a refused one stays Rejected. Both
  // partial rows are incomplete, even the Rejected one, because partial clears hasDiff.
  // Undetermined gives Modified: a target must be known to be missing for Created.
  const Case cases[] = {
      {"refused write to a new file", "Write", R"({"file_path":"n.txt"})", TargetKind::Missing,
       false, S::Rejected, K::Created, S::Rejected, true},
      {"failed edit", "Edit", R"({"file_path":"/work/e.txt"})", TargetKind::RegularFile, false,
       S::Failed, K::Modified, S::Failed, true},
      {"partial failure", "NotebookEdit", R"({"notebook_path":"nb.ipynb"})",
       TargetKind::RegularFile, true, S::Failed, K::Modified, S::Partial, false},
      {"partial refusal stays rejected", "Write", R"({"path":"p.txt"})", TargetKind::Undetermined,
       true, S::Rejected, K::Modified, S::Rejected, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeSet set = openChangeSet(contextIn("/work"), c.tool, "t");
    recordCallFileOutcome(set, c.tool, true, c.input, TargetState{c.target, true}, c.partial, c.status);
    ASSERT_EQ(set.entries.size(), 1u);
    const FileChange& change = set.entries[0];
    EXPECT_EQ(change.kind, c.wantKind);
    EXPECT_EQ(change.status, c.wantStatus);
    EXPECT_EQ(change.diffComplete, c.wantComplete);
    EXPECT_FALSE(change.unifiedDiff.has_value());
    EXPECT_EQ(change.beforeBytes, 0u);
    EXPECT_EQ(change.locator.tag, LocatorTag::WorkspacePath);
  }
}

TEST(RecordCallFileOutcome, RecordsNothing) {
  const TargetState missing{TargetKind::Missing, true};
  const auto outcome = [&](std::string_view tool, bool enabled, std::string_view input) {
    ChangeSet set = openChangeSet(contextIn("/work"), tool, "t");
    recordCallFileOutcome(set, tool, enabled, input, missing, false, FileChangeStatus::Failed);
    // A lost set adds 100, so one comparison with 0 checks both that nothing was recorded and that
    // nothing was marked lost.
    return set.entries.size() + (set.lost ? 100 : 0);
  };
  // Read carries a path but changes no file, and Bash names none; the third call is switched off
  // by enabled; the last two have no path, or one with \q, which is no JSON escape.
  EXPECT_EQ(outcome("Read", true, R"({"file_path":"a"})"), 0u);
  EXPECT_EQ(outcome("Bash", true, R"({"command":"ls"})"), 0u);
  EXPECT_EQ(outcome("Write", false, R"({"file_path":"a"})"), 0u);
  EXPECT_EQ(outcome("Write", true, R"({"content":"x"})"), 0u);
  EXPECT_EQ(outcome("Write", true, R"({"file_path":"\q"})"), 0u);

  // A set that already holds the handler's own report keeps it alone.
  ChangeSet set = openChangeSet(contextIn("/work"), "Write", "t");
  addFileChange(set, report("a"));
  recordCallFileOutcome(set, "Write", true, R"({"file_path":"b"})", missing, false,
                        FileChangeStatus::Failed);
  EXPECT_EQ(set.entries.size(), 1u);
}

TEST(ToolTargetPath, ArgumentsByTool) {
  const PathResolveOptions paths{"/home/u", "/work", true};
  // JSON may write "/" as "\/"; taken undecoded, the path would keep the backslash.
  EXPECT_THAT(toolTargetPath(paths, "Read", R"({"file_path":"src\/a.c"})"),
              Optional(ChangeLocator{LocatorTag::WorkspacePath, "src/a.c"}));
  // notebook_path wins although file_path comes first in the input.
  EXPECT_THAT(toolTargetPath(paths, "NotebookEdit", R"({"file_path":"x","notebook_path":"n.ipynb"})"),
              Optional(ChangeLocator{LocatorTag::WorkspacePath, "n.ipynb"}));
  // There is no file_path, so "path" is used. "~" expands to the home directory, which lies
  // outside "/work" and so gives an absolute locator.
  EXPECT_THAT(toolTargetPath(paths, "Edit", R"({"path":"~/x"})"),
              Optional(ChangeLocator{LocatorTag::AbsolutePath, "/home/u/x"}));
  // Grep has a "path" too, but the tool's name rules it out before the input is looked at.
  EXPECT_EQ(toolTargetPath(paths, "Grep", R"({"path":"src"})"), std::nullopt);
  EXPECT_EQ(toolTargetPath(paths, "Write", R"({"content":"x"})"), std::nullopt);
}

}  // namespace
}  // namespace engine::tools
