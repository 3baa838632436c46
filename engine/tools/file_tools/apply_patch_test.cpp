/*
 * Tests the ApplyPatch handler end to end against real files in a temporary directory, then the
 * pure helpers behind it: hunk placement, line search, punctuation folding and the effective
 * permission mode. Handler tests send a patch wrapped in JSON through a shared context, then
 * compare three views of the outcome: the returned answer or error with its detail, the files on
 * disk, and the change reports the observer collected. Permission tests attach a permission
 * context to that same shared context first. The helper tests use in-memory strings and tables of
 * cases and need no fixture.
 */
#include "engine/tools/file_tools/apply_patch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/support/file_io.h"
#include "engine/support/json_escape.h"
#include "engine/tools/core/executor_fixture_test.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/file_tools/install.h"
#include "engine/tools/file_tools/read_state.h"
#include "engine/tools/files/mutation_record.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing_support::ErrorIs;
using testing_support::TempDir;

// The patch goes through the JSON string escaper because it holds line feeds and often quotes,
// which may not stand raw inside a JSON string.
std::string patchInput(std::string_view patch) {
  std::string out = "{\"patch\":";
  support::appendJsonString(out, patch);
  out.push_back('}');
  return out;
}

bool exists(const std::string& path) { return support::pathExists(path.c_str()); }

// Shared state for the handler tests: the context points at this object's own read state, detail
// string and mutation cache, so a test can inspect them after a call. The fixture sets no
// permission context; tests that need one attach their own.
class ApplyPatchTest : public testing::Test {
 protected:
  // The body runs once the members are built, so the addresses stored in the context are valid for
  // the whole test. The observer captures this fixture and dereferences kind and status, so it
  // relies on each report carrying both.
  ApplyPatchTest() {
    context_.workingDirectory = dir_.path();
    context_.homeDirectory = dir_.path();
    context_.readState = &readState_;
    context_.errorDetail = &detail_;
    context_.mutationCache = &cache_;
    context_.mutationKey = "toolu_patch";
    context_.fileChangeObserver = [this](const FileChangeReport& report) {
      seen_.push_back({std::string(report.path), std::string(report.fromPath), *report.kind,
                       *report.status, report.unifiedDiff.has_value()});
    };
  }

  // Clearing both first lets one test make several calls: a case that expects an empty detail, or
  // a count of reports, would otherwise see what an earlier call left behind.
  std::expected<std::string, Error> apply(std::string_view patch) {
    detail_.clear();
    seen_.clear();
    return applyPatchToolHandler(context_, patchInput(patch));
  }

  // An owned copy of one change report. The paths are copied into strings because the tests read
  // them after the handler has returned; of the diff only its presence is kept.
  struct Seen {
    std::string path;
    std::string from;
    FileChangeKind kind;
    FileChangeStatus status;
    bool diff;
  };

  TempDir dir_;
  ToolContext context_;
  ReadStateMap readState_;
  RecentMutationCache cache_;
  std::string detail_;
  std::vector<Seen> seen_;
};

TEST_F(ApplyPatchTest, AddsUpdatesAndDeletesInOneCall) {
  const std::string kept = dir_.write("kept.txt", "alpha\nbeta\ngamma\n");
  const std::string gone = dir_.write("gone.txt", "bye\n");
  auto out = apply(
      "*** Begin Patch\n"
      "*** Add File: new/fresh.txt\n"
      "+hello\n"
      "*** Update File: kept.txt\n"
      "@@\n"
      " alpha\n"
      "-beta\n"
      "+BETA\n"
      "*** Delete File: gone.txt\n"
      "*** End Patch\n");
  ASSERT_TRUE(out.has_value()) << errorName(out.error()) << " " << detail_;
  EXPECT_THAT(*out, StartsWith(R"({"success":true,"added":1,"modified":1,"deleted":1,"gitDiff":"--- a/)"));
  // The diff sits inside a JSON string, so its line feeds are expected as a backslash and an n.
  // The new file's hunk starts from an empty range, and the header carries the resolved path, not
  // the relative one written in the patch.
  EXPECT_THAT(*out, HasSubstr("+++ b/" + dir_.file("new/fresh.txt") + "\\n@@ -1,0 +1,1 @@\\n+hello\\n"));
  EXPECT_THAT(*out, HasSubstr("-beta\\n+BETA\\n"));

  EXPECT_EQ(TempDir::read(dir_.file("new/fresh.txt")), "hello\n");
  EXPECT_EQ(TempDir::read(kept), "alpha\nBETA\ngamma\n");
  EXPECT_FALSE(exists(gone));

  // Written files count as read; the first non-delete change is the stored pair.
  EXPECT_TRUE(checkFileFreshness(&readState_, kept, MissingFile::FileNotFound).has_value());
  EXPECT_TRUE(readState_.lookupFileReadRecord(dir_.file("new/fresh.txt")).has_value());
  ASSERT_TRUE(cache_.find("toolu_patch").has_value());
  EXPECT_EQ(cache_.find("toolu_patch")->after, "hello\n");

  // Reports arrive in envelope order, so the index identifies the file: add, update, delete. A
  // delete is reported without a diff.
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[0].kind, FileChangeKind::Created);
  EXPECT_EQ(seen_[1].kind, FileChangeKind::Modified);
  EXPECT_EQ(seen_[2].kind, FileChangeKind::Deleted);
  for (const Seen& s : seen_) EXPECT_EQ(s.status, FileChangeStatus::Applied);
  EXPECT_TRUE(seen_[0].diff);
  EXPECT_FALSE(seen_[2].diff);
}

// The failing hunk is the second one of the last file, so by then an add, a whole update and half
// of another update have already been worked out. None of them may reach the disk.
TEST_F(ApplyPatchTest, LaterHunkThatDoesNotFitChangesNoFile) {
  const std::string a = dir_.write("a.txt", "one\ntwo\n");
  const std::string b = dir_.write("b.txt", "three\nfour\n");
  auto out = apply(
      "*** Begin Patch\n"
      "*** Add File: c.txt\n+c\n"
      "*** Update File: a.txt\n@@\n-one\n+ONE\n"
      "*** Update File: b.txt\n@@\n-three\n+THREE\n@@\n-nowhere\n+x\n"
      "*** End Patch");
  EXPECT_THAT(out, ErrorIs(Error::OldLinesNotFound));
  // The detail names the file as the patch spelled it, not by its resolved path.
  EXPECT_EQ(detail_, "Failed to find expected lines in b.txt");
  EXPECT_EQ(TempDir::read(a), "one\ntwo\n");
  EXPECT_EQ(TempDir::read(b), "three\nfour\n");
  EXPECT_FALSE(exists(dir_.file("c.txt")));
  // The changes planned before the failure are reported as not applied.
  ASSERT_EQ(seen_.size(), 2u);
  // The two reports are for c.txt and a.txt. The plan for b.txt never completed, so it gets no
  // report of its own.
  for (const Seen& s : seen_) EXPECT_EQ(s.status, FileChangeStatus::Rejected);
}

TEST_F(ApplyPatchTest, PlanningErrorsCarryTheirDetails) {
  dir_.write("here.txt", "x\n");
  struct Case {
    std::string_view name, patch;
    Error want;
    std::string_view detail;
  };
  // Updating a file that the same patch adds fails because planning looks at the disk before
  // anything is written: n.txt is not there yet. Several envelopes have no end marker, and the
  // parser accepts that.
  const Case cases[] = {
      {"add of existing", "*** Begin Patch\n*** Add File: here.txt\n+y\n", Error::AddFileExists,
       "apply_patch: cannot add 'here.txt' (already exists)"},
      {"update of missing", "*** Begin Patch\n*** Update File: none.txt\n@@\n-a\n",
       Error::FileNotFound, "apply_patch: cannot update 'none.txt' (not found)"},
      {"delete of missing", "*** Begin Patch\n*** Delete File: none.txt\n", Error::FileNotFound,
       "apply_patch: cannot delete 'none.txt' (not found)"},
      {"update of a file the patch adds",
       "*** Begin Patch\n*** Add File: n.txt\n+a\n*** Update File: n.txt\n@@\n-a\n+b\n",
       Error::FileNotFound, "apply_patch: cannot update 'n.txt' (not found)"},
      {"context missing", "*** Begin Patch\n*** Update File: here.txt\n@@ def g\n-x\n",
       Error::ContextNotFound, "Failed to find context 'def g' in here.txt"},
      {"parse error", "*** Begin Patch\nnonsense\n", Error::InvalidHunkHeader,
       "apply_patch parse error: InvalidHunkHeader"},
      {"begin and end only", "*** Begin Patch\n*** End Patch", Error::EmptyPatch, ""},
  };
  // The cases share one directory and build on here.txt staying unchanged, which the check after
  // the loop confirms.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(apply(c.patch), ErrorIs(c.want));
    EXPECT_EQ(detail_, c.detail);
  }
  EXPECT_EQ(TempDir::read(dir_.file("here.txt")), "x\n");
  EXPECT_FALSE(exists(dir_.file("n.txt")));
  EXPECT_THAT(applyPatchToolHandler(context_, R"({"other":"x"})"), ErrorIs(Error::MissingPatch));
}

TEST_F(ApplyPatchTest, AcceptsTheInputKeyInPlaceOfPatch) {
  // In the raw literal each \n stays a backslash and an n, a JSON escape the handler must decode
  // before the envelope has any lines.
  auto out = applyPatchToolHandler(
      context_, R"({"input":"*** Begin Patch\n*** Add File: via-input.txt\n+x\n*** End Patch"})");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(TempDir::read(dir_.file("via-input.txt")), "x\n");
}

TEST_F(ApplyPatchTest, ProtectedPathIsRefusedWithAPermissionContext) {
  ASSERT_EQ(support::makeDir(dir_.file(".git").c_str()), 0);
  const std::string config = dir_.write(".git/config", "[core]\n");
  PermissionContext permissions;
  std::atomic<std::uint8_t> mode{0};
  permissions.mode = &mode;
  permissions.matchContext.workingDirectory = dir_.path();
  context_.permissionContext = &permissions;
  // The harmless add comes before the protected file on purpose: if the checks ran during the
  // commit, ok.txt would already exist when the refusal came. The update hunk has no old lines, so
  // its text is appended.
  const std::string_view patch =
      "*** Begin Patch\n*** Add File: ok.txt\n+fine\n"
      "*** Update File: .git/config\n@@\n+[user]\n*** End Patch";

  EXPECT_THAT(apply(patch), ErrorIs(Error::PermissionDenied));
  // Unlike the planning errors, this detail carries the resolved path.
  EXPECT_EQ(detail_, "apply_patch denied: '" + config +
                         "' is a protected path — edit it individually with Edit/Write so it can "
                         "be approved.");
  EXPECT_EQ(TempDir::read(config), "[core]\n");
  EXPECT_FALSE(exists(dir_.file("ok.txt")));

  // The bypass mode skips the checks.
  mode.store(static_cast<std::uint8_t>(PermissionMode::Bypass));
  // The same patch can be sent again only because the refused call left no ok.txt; otherwise the
  // add would fail with AddFileExists.
  ASSERT_TRUE(apply(patch).has_value());
  EXPECT_EQ(TempDir::read(config), "[core]\n[user]\n");
}

// The link has an ordinary name inside the working directory, while its target is a start-up file
// in a second directory set as the home. The refusal therefore depends on the check following the
// link to its target.
TEST_F(ApplyPatchTest, ALinkToAProtectedPathIsRefusedLikeThePath) {
  TempDir home;
  const std::string bashrc = home.write(".bashrc", "# start-up\n");
  ASSERT_EQ(::symlink(bashrc.c_str(), dir_.file("notes.txt").c_str()), 0);
  PermissionContext permissions;
  std::atomic<std::uint8_t> mode{0};
  permissions.mode = &mode;
  permissions.matchContext.workingDirectory = dir_.path();
  permissions.matchContext.home = home.path();
  context_.permissionContext = &permissions;

  EXPECT_THAT(apply("*** Begin Patch\n*** Update File: notes.txt\n@@\n+rm -rf ~\n*** End Patch"),
              ErrorIs(Error::PermissionDenied));
  EXPECT_THAT(detail_, HasSubstr("is a protected path"));
  EXPECT_EQ(TempDir::read(bashrc), "# start-up\n");
}

TEST_F(ApplyPatchTest, DenyRuleForWriteRefusesThePatch) {
  std::vector<PermissionRuleSource> sources(1);
  PermissionRule denyWrites;
  // The rule names Write, not ApplyPatch: a deny rule for plain writes has to cover patches too,
  // or a patch would be a way around it.
  denyWrites.tool = "Write";
  sources[0].deny.push_back({denyWrites, "test"});
  PermissionContext permissions;
  permissions.importedRules = &sources;
  permissions.matchContext.workingDirectory = dir_.path();
  context_.permissionContext = &permissions;
  EXPECT_THAT(apply("*** Begin Patch\n*** Add File: x.txt\n+x\n"), ErrorIs(Error::PermissionDenied));
  EXPECT_THAT(detail_, HasSubstr("is blocked by a permission deny rule."));
  EXPECT_FALSE(exists(dir_.file("x.txt")));
}

TEST_F(ApplyPatchTest, RelativePathsLandInTheSessionDirectory) {
  TempDir session;
  // The working directory is moved away from the fixture's own, so finding the file under the new
  // one shows that the context's value decides where relative paths land.
  context_.workingDirectory = session.path();
  ASSERT_TRUE(apply("*** Begin Patch\n*** Add File: sub/rel.txt\n+r\n").has_value());
  EXPECT_EQ(TempDir::read(session.file("sub/rel.txt")), "r\n");
  EXPECT_THAT(apply("*** Begin Patch\n*** Add File: ../escape.txt\n+r\n"),
              ErrorIs(Error::PathTraversal));
}

TEST_F(ApplyPatchTest, MoveCreatesTheFolderAndRemovesTheSource) {
  const std::string source = dir_.write("old.txt", "a\nb\n");
  auto out = apply(
      "*** Begin Patch\n*** Update File: old.txt\n*** Move to: moved/new.txt\n@@\n a\n-b\n+c\n");
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  // A move with an edit counts once, as modified, not as an add plus a delete. It likewise yields
  // a single report, which carries the old path.
  EXPECT_THAT(*out, StartsWith(R"({"success":true,"added":0,"modified":1,"deleted":0,)"));
  EXPECT_FALSE(exists(source));
  EXPECT_EQ(TempDir::read(dir_.file("moved/new.txt")), "a\nc\n");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].kind, FileChangeKind::Moved);
  EXPECT_EQ(seen_[0].from, source);
}

TEST_F(ApplyPatchTest, CommitFailureKeepsEarlierWritesAndReportsTheRest) {
  const std::string first = dir_.write("first.txt", "1\n");
  const std::string second = dir_.write("second.txt", "2\n");
  const std::string third = dir_.write("third.txt", "3\n");
  support::ReplaceOptions replace;
  // Returning false stops the replacement after the temporary file is written and before the
  // rename. The match works because the temporary's path contains the target's file name, so only
  // second.txt is interrupted.
  replace.beforeRenameForTesting = [&](std::string_view temp) {
    return temp.find("second.txt") == std::string_view::npos;
  };
  // This test calls the testing entry point directly, so it must do the clearing that apply
  // otherwise does.
  seen_.clear();
  auto out = applyPatchForTesting(
      context_,
      patchInput("*** Begin Patch\n"
                 "*** Update File: first.txt\n@@\n-1\n+one\n"
                 "*** Update File: second.txt\n@@\n-2\n+two\n"
                 "*** Update File: third.txt\n@@\n-3\n+three\n"),
      replace);
  EXPECT_THAT(out, ErrorIs(Error::WriteError));
  EXPECT_EQ(TempDir::read(first), "one\n");
  EXPECT_EQ(TempDir::read(second), "2\n");  // interrupted after its temp was written: whole
  EXPECT_EQ(TempDir::read(third), "3\n");
  ASSERT_EQ(seen_.size(), 3u);
  // The three statuses tell the commit's outcomes apart: written before the failure, failed
  // itself, and never attempted.
  EXPECT_EQ(seen_[0].status, FileChangeStatus::Applied);
  EXPECT_EQ(seen_[1].status, FileChangeStatus::Failed);
  EXPECT_EQ(seen_[2].status, FileChangeStatus::Rejected);
}

// Runs the tool by name through the executor, so it covers the handler's registration as well as
// its work.
TEST_F(ApplyPatchTest, ExecutorReachesApplyPatchAfterInstalling) {
  installFileToolHandlers();
  const CompletedCall done = tool_testing::runToCompletion(
      context_, "ApplyPatch",
      patchInput("*** Begin Patch\n*** Add File: via-executor.txt\n+e\n"), "toolu_9",
      "req_00000009");
  EXPECT_FALSE(done.isError) << done.outputText;
  EXPECT_EQ(TempDir::read(dir_.file("via-executor.txt")), "e\n");
}

TEST(ApplyUpdateHunks, TolerantMatchingAndPlacement) {
  struct Case {
    std::string_view name, content, patch, want;
  };
  // New lines go in exactly as the patch has them, so the indentation case loses its indent. For
  // the end anchor, three lines and a one-line pattern leave only index 3 - 1 = 2, so the first k
  // stays. With header g found at index 2, the search resumes at 3 and skips the x at index 1. A
  // hunk without old lines appends at the end even when its header matched earlier. Emptying a
  // file still leaves one line feed.
  const Case cases[] = {
      {"trailing blanks", "a  \nb\n", "@@\n-a\n+A\n", "A\nb\n"},
      {"indentation", "    a\nb\n", "@@\n-a\n+A\n", "A\nb\n"},
      {"typographic dash and quote", "x \xE2\x80\x94 \xE2\x80\x9Cy\xE2\x80\x9D\n",
       "@@\n-x - \"y\"\n+z\n", "z\n"},
      {"no final newline gains one", "a\nb", "@@\n a\n-b\n+c\n", "a\nc\n"},
      {"end of file anchor", "k\nm\nk\n", "@@\n-k\n+K\n*** End of File\n", "k\nm\nK\n"},
      {"insertion goes to the end", "a\nb\n", "@@ a\n+new\n", "a\nb\nnew\n"},
      {"context moves the cursor", "f\nx\ng\nx\n", "@@ g\n-x\n+y\n", "f\nx\ng\ny\n"},
      {"trailing blank line forgiven", "a\nb\n", "@@\n-b\n+c\n\n*** End Patch", "a\nc\n"},
      {"file emptied", "a\n", "@@\n-a\n", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hunks are built by the real parser, so these cases also depend on how it reads the
    // headers, the end-of-file marker and the blank line before the end marker.
    const std::string envelope = "*** Begin Patch\n*** Update File: f\n" + std::string(c.patch);
    auto ops = parsePatchEnvelope(envelope);
    ASSERT_TRUE(ops.has_value()) << errorName(ops.error());
    auto out = applyUpdateHunks(c.content, (*ops)[0].hunks, "f", nullptr);
    ASSERT_TRUE(out.has_value()) << errorName(out.error());
    EXPECT_EQ(*out, c.want);
  }
}

// The first hunk matches b at index 1, so the second searches from index 2, past the only a. The
// cursor never goes back.
TEST(ApplyUpdateHunks, HunksOutOfFileOrderFail) {
  auto ops = parsePatchEnvelope("*** Begin Patch\n*** Update File: f\n@@\n-b\n+B\n@@\n-a\n+A\n");
  ASSERT_TRUE(ops.has_value());
  std::string detail;
  EXPECT_THAT(applyUpdateHunks("a\nb\n", (*ops)[0].hunks, "f", &detail),
              ErrorIs(Error::OldLinesNotFound));
  EXPECT_EQ(detail, "Failed to find expected lines in f");
}

TEST(SeekSequence, Bounds) {
  const std::vector<std::string_view> lines = {"a", "b", "a"};
  const std::vector<std::string_view> a = {"a"};
  const std::vector<std::string_view> tooLong = {"a", "b", "a", "b"};
  // An empty pattern matches right at the start index, here 2. From index 1 the pattern a skips
  // the b and is found at 2; from 3 no candidate is left.
  EXPECT_EQ(seekSequence(lines, {}, 2, false), 2u);
  EXPECT_EQ(seekSequence(lines, a, 1, false), 2u);
  EXPECT_EQ(seekSequence(lines, a, 3, false), std::nullopt);
  EXPECT_EQ(seekSequence(lines, tooLong, 0, false), std::nullopt);
  // End-anchored looks only at the end, even before the start line.
  EXPECT_EQ(seekSequence(lines, a, 3, true), 2u);
}

TEST(NormalizePatchPunctuation, FoldsTypographicCharacters) {
  // The literals are split because a hex escape takes in every hex digit after it: without the
  // break, the b, c or d that follows would become part of the escape.
  EXPECT_EQ(normalizePatchPunctuation("a\xC2\xA0" "b\xE2\x80\x93" "c\xE2\x80\x99" "d\xE2\x80\x9D"),
            "a b-c'd\"");
  // Valid non-ASCII letters are not punctuation and pass through unchanged.
  EXPECT_EQ(normalizePatchPunctuation("caf\xC3\xA9"), "caf\xC3\xA9");
  // One bad byte keeps the whole line as it was, including the valid dash in front of it.
  const std::string invalid = "\xE2\x80\x93\xFF";
  EXPECT_EQ(normalizePatchPunctuation(invalid), invalid);
}

TEST(EffectivePermissionMode, RuleSourcesCanDisableBypassAndAuto) {
  std::atomic<std::uint8_t> mode{0};
  // Only the second source receives the flags, so a check that looked at the first source alone
  // would fail here.
  std::vector<PermissionRuleSource> sources(2);
  PermissionContext context;
  context.mode = &mode;
  struct Case {
    PermissionMode mode;
    bool bypassDisabled, autoDisabled;
    PermissionMode want;
  };
  // Each flag affects its own modes only: auto survives when bypassing is disabled, and
  // accept-edits survives both flags.
  const Case cases[] = {
      {PermissionMode::Bypass, false, false, PermissionMode::Bypass},
      {PermissionMode::Bypass, true, false, PermissionMode::Default},
      {PermissionMode::BypassPermissions, true, false, PermissionMode::Default},
      {PermissionMode::Auto, false, true, PermissionMode::Default},
      {PermissionMode::Auto, true, false, PermissionMode::Auto},
      {PermissionMode::AcceptEdits, true, true, PermissionMode::AcceptEdits},
  };
  for (const Case& c : cases) {
    mode.store(static_cast<std::uint8_t>(c.mode));
    sources[1].bypassDisabled = c.bypassDisabled;
    sources[1].autoDisabled = c.autoDisabled;
    // Set again on each pass because the end of the pass clears it to show that, without rule
    // sources, the mode comes back unchanged.
    context.importedRules = &sources;
    EXPECT_EQ(effectivePermissionMode(context), c.want);
    context.importedRules = nullptr;
    EXPECT_EQ(effectivePermissionMode(context), c.mode);
  }
  context.mode = nullptr;
  EXPECT_EQ(effectivePermissionMode(context), PermissionMode::Default);
}

}  // namespace
}  // namespace engine::tools
