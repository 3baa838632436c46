/*
 * Runs the Write handler against real files in temporary folders and checks the JSON answer, the
 * bytes on disk and the side records together. The fixture wires one ToolContext to its own read
 * state, error detail, mutation record and change list, so a test can prove that a refused call
 * left them untouched. Overwriting tests first read the file through the real Read handler, which
 * fills the same read state that Write checks. Other tests drop the read state to get past that
 * check, script a fake language server, map notices without a file, or go through the executor by
 * tool name.
 */
#include "engine/tools/file_tools/write_tool.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/lsp/lsp_fixture_test.h"
#include "engine/lsp/lsp_manager.h"
#include "engine/lsp/lsp_requests.h"
#include "engine/tools/core/change_set.h"
#include "engine/tools/core/executor_fixture_test.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/file_tools/edit_result.h"
#include "engine/tools/file_tools/install.h"
#include "engine/tools/file_tools/read_state.h"
#include "engine/tools/file_tools/read_tool.h"
#include "engine/tools/files/mutation_record.h"
#include "engine/tools/file_tools/mtime_test.h"
#include "engine/support/json_escape.h"
#include "tests/support/matchers.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;
using testing_support::TempDir;
using file_testing::setMtime;

// An owned copy of one FileChangeReport, since the report's texts are borrowed and are gone by the
// time a test looks at them.
struct SeenChange {
  std::string path;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  std::optional<std::string> diff;
  std::optional<FileChangeKind> kind;
  std::optional<FileChangeStatus> status;
  bool hasDiff = false;
};

// The context holds raw pointers to the other members and an observer that captures the fixture.
// It is declared last, so it is destroyed before the things it points to.
class WriteToolTest : public testing::Test {
 protected:
  WriteToolTest() {
    context_.workingDirectory = dir_.path();
    context_.readState = &readState_;
    context_.errorDetail = &detail_;
    context_.mutationRecord = &mutation_;
    context_.fileChangeObserver = [this](const FileChangeReport& report) {
      SeenChange seen{std::string(report.path), report.beforeBytes, report.afterBytes,
                      std::nullopt, report.kind, report.status, report.hasDiff};
      if (report.unifiedDiff) seen.diff = std::string(*report.unifiedDiff);
      changes_.push_back(std::move(seen));
    };
  }

  // Pastes both texts into the JSON without escaping them, so callers write the escapes
  // themselves: "one\\n" in C++ is one\n in the JSON and a real newline in the file. A quote in
  // either text would break the input.
  static std::string input(const std::string& path, std::string_view content) {
    return "{\"file_path\":\"" + path + "\",\"content\":\"" + std::string(content) + "\"}";
  }
  std::expected<std::string, Error> write(const std::string& path, std::string_view content) {
    return writeToolHandler(context_, input(path, content));
  }
  // Goes through the Read handler so that readState_ gets the entry a later write needs. A failed
  // ASSERT in here only leaves this helper; the calling test runs on.
  void readFile(const std::string& path) {
    auto out = readToolHandler(context_, "{\"file_path\":\"" + path + "\"}");
    ASSERT_TRUE(out.has_value()) << errorName(out.error());
  }

  TempDir dir_;
  ReadStateMap readState_;
  std::string detail_;
  FileMutationRecord mutation_;
  std::vector<SeenChange> changes_;
  ToolContext context_;
};

// No read comes first, because a missing file passes the freshness check.
TEST_F(WriteToolTest, NewFileInMissingFoldersGivesAnAddingPatch) {
  const std::string path = dir_.file("a/b/new.txt");
  auto out = write(path, "one\\ntwo\\n");
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  // Compares the whole answer, so the order of the members counts too. The old side is empty,
  // hence oldLines 0 and the hunk header -1,0 +1,2 for the two added lines.
  EXPECT_EQ(*out, "{\"success\":true,\"path\":\"" + path +
                      "\",\"structuredPatch\":[{\"oldStart\":1,\"oldLines\":0,\"newStart\":1,"
                      "\"newLines\":2,\"lines\":[\"+one\",\"+two\"]}],\"gitDiff\":\"--- a/" +
                      path + "\\n+++ b/" + path + "\\n@@ -1,0 +1,2 @@\\n+one\\n+two\\n\"}");
  EXPECT_EQ(TempDir::read(path), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(changes_[0].kind, FileChangeKind::Created);
  EXPECT_EQ(changes_[0].status, FileChangeStatus::Applied);
  EXPECT_TRUE(changes_[0].hasDiff);
  EXPECT_TRUE(mutation_.filled);
  // The file just written counts as read: a second write passes.
  EXPECT_TRUE(write(path, "three\\n").has_value());
}

// The empty record and change list show that the refusal comes before a record or notice is made,
// not just before the bytes are written.
TEST_F(WriteToolTest, UnreadFileIsRefusedAndLeftAlone) {
  const std::string path = dir_.write("old.txt", "keep\n");
  EXPECT_THAT(write(path, "x"), ErrorIs(Error::NotRead));
  EXPECT_EQ(TempDir::read(path), "keep\n");
  EXPECT_FALSE(mutation_.filled);
  EXPECT_TRUE(changes_.empty());
}

// The first half moves only the time between read and write, so the stored hash must vouch for the
// content. The second half changes a byte as well, and the hash no longer matches.
TEST_F(WriteToolTest, ReadThenTimeOnlyChangePassesByHashAndAByteChangeIsStale) {
  const std::string path = dir_.write("a.txt", "alpha\n");
  setMtime(path, 1700000000, 123456789);
  readFile(path);
  setMtime(path, 1700009999, 5);
  EXPECT_TRUE(write(path, "beta\\n").has_value());
  EXPECT_EQ(TempDir::read(path), "beta\n");

  const std::string other = dir_.write("b.txt", "alpha\n");
  readFile(other);
  // The new text has the same six bytes in length as the old one, so the size cannot give the
  // change away.
  dir_.write("b.txt", "alphA\n");
  // Sets a time that differs from the one recorded at the read, without relying on the clock
  // having moved between the two writes.
  setMtime(other, 1700009999, 5);
  EXPECT_THAT(write(other, "x"), ErrorIs(Error::StaleFile));
  EXPECT_EQ(TempDir::read(other), "alphA\n");
}

// Identical content is still a successful write: it gives an empty patch and one notice, of kind
// Modified because the file existed, with status NoChange.
TEST_F(WriteToolTest, SameContentIsReportedUnchanged) {
  const std::string path = dir_.write("same.txt", "s\n");
  readFile(path);
  auto out = write(path, "s\\n");
  ASSERT_TRUE(out.has_value());
  // The closing brace is part of the match, so nothing such as diagnostics may follow the empty
  // diff.
  EXPECT_THAT(*out, HasSubstr("\"structuredPatch\":[],\"gitDiff\":\"\"}"));
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(changes_[0].kind, FileChangeKind::Modified);
  EXPECT_EQ(changes_[0].status, FileChangeStatus::NoChange);
  EXPECT_EQ(mutation_.effect.mutation.change, MutationChange::Unchanged);
}

TEST_F(WriteToolTest, InterruptedReplacementLeavesTheOldFileWhole) {
  const std::string path = dir_.write("src.c", "int old;\n");
  readFile(path);
  std::string seenTemp;
  support::ReplaceOptions replace;
  // Called with the temp file's name when it is ready to be renamed. Returning false makes the
  // replacement fail at that point, as an interruption would; the name is copied for use after the
  // call.
  replace.beforeRenameForTesting = [&](std::string_view temp) {
    seenTemp = std::string(temp);
    return false;
  };
  EXPECT_THAT(writeToolForTesting(context_, input(path, "int new;\\n"), replace),
              ErrorIs(Error::WriteError));
  EXPECT_EQ(TempDir::read(path), "int old;\n");
  // Proves that the callback ran. With an empty name the access check below would fail as expected
  // and so pass without testing anything.
  EXPECT_FALSE(seenTemp.empty());
  EXPECT_NE(::access(seenTemp.c_str(), F_OK), 0) << "the temp is gone";
  EXPECT_FALSE(mutation_.filled);
  EXPECT_TRUE(changes_.empty());
}

// Both the read and the write name the link, so the freshness check finds the entry under the same
// path.
TEST_F(WriteToolTest, SymbolicLinkStaysALinkAndItsTargetGetsTheBytes) {
  const std::string target = dir_.write("real.txt", "before\n");
  const std::string link = dir_.file("link.txt");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  readFile(link);
  ASSERT_TRUE(write(link, "after\\n").has_value());
  struct stat st {};
  // Uses lstat because stat would follow the link and describe the target, hiding a link that had
  // been replaced by a plain file.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(TempDir::read(target), "after\n");
}

TEST_F(WriteToolTest, RelativePathLandsInTheSessionDirectory) {
  // A second folder, apart from dir_, so that a path resolved against the wrong base would show up
  // there.
  TempDir session;
  context_.workingDirectory = session.path();
  // Even with this off, a relative path must land in the context's working directory, and one that
  // climbs out of it is refused.
  context_.resolveRelativePaths = false;
  auto out = writeToolHandler(context_, R"({"file_path":"sub/rel.txt","content":"r"})");
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  EXPECT_EQ(TempDir::read(session.file("sub/rel.txt")), "r");
  EXPECT_NE(::access(dir_.file("sub/rel.txt").c_str(), F_OK), 0);
  EXPECT_THAT(writeToolHandler(context_, R"({"file_path":"../x","content":"r"})"),
              ErrorIs(Error::PathTraversal));
}

TEST_F(WriteToolTest, FolderProblemsGiveWriteErrorWithADetail) {
  // A regular file where a folder is needed: making the parents fails with ENOTDIR, runWrite goes
  // on, and the replacement then reports errno 20 on Linux.
  dir_.write("plain", "f");
  EXPECT_THAT(write(dir_.file("plain/child.txt"), "x"), ErrorIs(Error::WriteError));
  EXPECT_EQ(detail_, "cannot create '" + dir_.file("plain/child.txt") +
                         "' (errno 20): a path component is missing or not a directory.");
}

// A new file that does not fit the file system is not left torn, and the detail names the
// errno; a file that was there keeps its old content.
TEST_F(WriteToolTest, AFullFileSystemLeavesNoTornNewFile) {
  testing_support::SmallTmpfs disk;
  ASSERT_TRUE(disk.mounted());
  context_.readState = nullptr;
  // Three MiB, more than the small file system can hold, so the write fails part of the way with
  // ENOSPC, errno 28.
  const std::string big(3 * 1024 * 1024, 'b');
  // A new file is created exclusively or not depending on the admission flag, and both ways must
  // remove what they had begun to write.
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "plain");
    context_.admittedNewFileWrite = exclusive;
    const std::string path = disk.file("big3.txt");
    EXPECT_THAT(write(path, big), ErrorIs(Error::WriteError));
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "a torn " << path << " was left";
    EXPECT_EQ(detail_, "cannot write '" + path + "' (errno 28 NOSPC): the file system is full.");
  }
  context_.admittedNewFileWrite = false;
  const std::string kept = disk.file("kept.txt");
  ASSERT_THAT(write(kept, "old"), IsOkAndHolds(HasSubstr("\"success\":true")));
  // The big text goes to a temp sibling first and does not fit, so the rename never happens and
  // the old bytes stay.
  EXPECT_THAT(write(kept, big), ErrorIs(Error::WriteError));
  EXPECT_EQ(TempDir::read(kept), "old");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(disk.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "only kept.txt, no temp sibling";
}

TEST_F(WriteToolTest, ExclusiveCreateRefusesAnExistingFile) {
  // Without a read state the unread file is not refused as NotRead, so the error seen here comes
  // from the exclusive create itself.
  context_.readState = nullptr;
  context_.admittedNewFileWrite = true;
  const std::string path = dir_.write("there.txt", "t");
  EXPECT_THAT(write(path, "x"), ErrorIs(Error::WriteError));
  EXPECT_EQ(TempDir::read(path), "t");
}

// Each case fails while the arguments are parsed, before a path is normalised or a file touched,
// so the /tmp names are never created.
TEST_F(WriteToolTest, ArgumentErrors) {
  struct Case {
    std::string_view input;
    Error want;
  };
  const Case cases[] = {
      {R"({"content":"x"})", Error::MissingPath},
      {R"({"file_path":"/tmp/x"})", Error::MissingContent},
      {R"({"file_path":"","content":"x"})", Error::EmptyPath},
      {R"({"file_path":"/tmp/\q","content":"x"})", Error::InvalidEscape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_THAT(writeToolHandler(context_, c.input), ErrorIs(c.want));
  }
}

// Empty content is a valid argument, unlike an absent one, and leaves a file of zero bytes.
TEST_F(WriteToolTest, EmptyContentTruncates) {
  const std::string path = dir_.write("t.txt", "full\n");
  readFile(path);
  ASSERT_TRUE(write(path, "").has_value());
  EXPECT_EQ(TempDir::read(path), "");
}

// The scripted server publishes `onOpen` when the document is opened and `onChange` when it
// changes: each a list of (line, message) errors for the path.
std::string publishingScript(const std::string& path,
                             const std::vector<std::pair<int, std::string>>& onOpen,
                             const std::vector<std::pair<int, std::string>>& onChange) {
  // Builds one publishDiagnostics notification. Lines are zero-based as in the protocol, each
  // error covers the first character of its line, and severity 1 means error.
  const auto publication = [&](const std::vector<std::pair<int, std::string>>& errors) {
    std::string items;
    for (const auto& [line, message] : errors) {
      if (!items.empty()) items += ',';
      items += R"({"range":{"start":{"line":)" + std::to_string(line) +
               R"(,"character":0},"end":{"line":)" + std::to_string(line) +
               R"(,"character":1}},"severity":1,"source":"kls","message":)" +
               lsp::testing_lsp::jsonString(message) + "}";
    }
    return R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"uri":)" +
           lsp::testing_lsp::jsonString(lsp::fileUriFromPath(path)) + R"(,"diagnostics":[)" +
           items + "]}}";
  };
  return R"({"on": {"textDocument/didOpen": [{"send": )" + publication(onOpen) +
         R"(}], "textDocument/didChange": [{"send": )" + publication(onChange) + "}]}}";
}

TEST_F(WriteToolTest, ReportsTheErrorsTheWriteIntroducedThroughTheLanguageServer) {
  const std::string repo = dir_.file("repo");
  std::filesystem::create_directories(repo + "/.git");
  struct Case {
    std::string_view name;
    std::string file;
    std::optional<std::string> existing;
    std::vector<std::pair<int, std::string>> onOpen, onChange;
    std::string wantLines;
  };
  const Case cases[] = {
      {"a new file reports every error of its text", "new.kiln", std::nullopt, {},
       {{0, "first"}, {2, "second"}}, "ERROR [1:1] first (kls)\nERROR [3:1] second (kls)\n"},
      {"an error the old text had is left out", "old.kiln", "old text", {{0, "was there"}},
       {{0, "was there"}, {1, "came with the write"}}, "ERROR [2:1] came with the write (kls)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = repo + "/" + c.file;
    // An existing file has to be read first, or the write would end in NotRead before the server
    // is asked.
    if (c.existing) {
      dir_.write("repo/" + c.file, *c.existing);
      readFile(path);
    }
    testing_support::FakeLanguageServer fake(lsp::testing_lsp::kFakeServerProgram,
                                             publishingScript(path, c.onOpen, c.onChange));
    // Declared after the fake server, so it is destroyed first, while the fake still exists.
    lsp::LspManager manager(lsp::LspManagerOptions{repo});
    context_.lspManager = &manager;
    auto out = write(path, "new text\\n");
    // The manager lives for one round of the loop but the context for the whole test, so the
    // pointer is cleared before an assertion can leave the round.
    context_.lspManager = nullptr;
    ASSERT_TRUE(out.has_value()) << errorName(out.error());
    // Built with the same escaping helper the tool uses for strings, since the text holds quotes
    // and newlines. The match is anchored at the end because this must be the last member.
    std::string member = ",\"lspDiagnostics\":";
    support::appendJsonString(member, "<diagnostics file=\"" + path + "\">\n" + c.wantLines +
                                          "</diagnostics>");
    EXPECT_THAT(*out, testing::EndsWith(member + "}"));
    EXPECT_THAT(*out, HasSubstr("],\"gitDiff\":"));
    // The server saw the old text (empty for the new file), then the written one.
    const auto logs = fake.logs();
    // One log means that the server was started once for the write. The protocol opens with
    // initialize and initialized, so the document's opening and its change are bodies 2 and 3.
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_GE(logs[0].bodies.size(), 4u);
    EXPECT_THAT(logs[0].bodies[2],
                HasSubstr(R"("version":0,"text":)" + lsp::testing_lsp::jsonString(c.existing.value_or(""))));
    EXPECT_THAT(logs[0].bodies[3], HasSubstr(R"("contentChanges":[{"text":"new text\n"}])"));
  }
}

// Covers each kind and each outcome code at least once, including 2 and 4, which both become
// Failed. Only the move carries a previous path; for the others fromPath must stay empty.
TEST(FileChangeNoticeTest, MapsKindsAndOutcomes) {
  struct Case {
    std::uint8_t kind, outcome;
    FileChangeKind wantKind;
    FileChangeStatus wantStatus;
  };
  const Case cases[] = {{0, 0, FileChangeKind::Created, FileChangeStatus::Applied},
                        {1, 1, FileChangeKind::Modified, FileChangeStatus::NoChange},
                        {2, 2, FileChangeKind::Deleted, FileChangeStatus::Failed},
                        {3, 3, FileChangeKind::Moved, FileChangeStatus::Rejected},
                        {1, 4, FileChangeKind::Modified, FileChangeStatus::Failed}};
  for (const Case& c : cases) {
    FileChangeNotice notice;
    notice.path = "/w/b";
    notice.previousPath = c.kind == 3 ? "/w/a" : "";
    notice.changeKind = c.kind;
    notice.outcome = c.outcome;
    notice.complete = true;
    const FileChangeReport report = fileChangeReportOf(notice);
    EXPECT_EQ(report.kind, c.wantKind);
    EXPECT_EQ(report.status, c.wantStatus);
    EXPECT_TRUE(report.hasDiff);
    EXPECT_EQ(report.fromPath, notice.previousPath);
  }
}

TEST(WriteInstallTest, TheExecutorReachesTheInstalledHandler) {
  // Must come before the call, since the executor finds the handler by the name "Write".
  installFileToolHandlers();
  TempDir dir;
  // A bare context without read state or observer: creating a new file needs neither. The relative
  // path is resolved against the working directory set below.
  ToolContext context;
  context.workingDirectory = dir.path();
  const CompletedCall completed = tool_testing::runToCompletion(
      context, "Write", R"({"file_path":"made.txt","content":"m\n"})", "toolu_2",
      "req000000002");
  EXPECT_FALSE(completed.isError) << completed.outputText;
  EXPECT_THAT(completed.outputText, StartsWith("{\"success\":true,"));
  EXPECT_EQ(TempDir::read(dir.file("made.txt")), "m\n");
}

}  // namespace
}  // namespace engine::tools
