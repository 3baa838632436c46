/*
 * Drives the Edit handler against real files in a temporary directory and checks the file's bytes,
 * the JSON answer and the side records together. The fixture wires one ToolContext to its own read
 * state, mutation cache, mutation record, detail string and change observer. Most tests call
 * readFile, which writes a file and registers it as read, then edit, which builds the JSON input
 * and calls the handler. Skipping that registration makes the handler answer NotRead. One test
 * goes through the executor, one through a running clangd, and the last two call the text helpers
 * without a fixture.
 */
#include "engine/tools/file_tools/edit_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/lsp/lsp_fixture_test.h"
#include "engine/lsp/lsp_manager.h"
#include "engine/support/file_io.h"
#include "platform/hash/wyhash.h"
#include "engine/tools/core/executor_fixture_test.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/file_tools/edit_result.h"
#include "engine/tools/file_tools/install.h"
#include "engine/tools/file_tools/read_state.h"
#include "engine/tools/files/mutation_record.h"
#include "engine/support/json_escape.h"
#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing::HasSubstr;
using testing_support::ErrorIs;
using testing_support::TempDir;

// Returns the text as a JSON string literal with its quotes, so paths, tabs, quotes and line feeds
// can be spliced into an input object or compared with an answer as they are.
std::string jsonText(std::string_view text) {
  std::string out;
  support::appendJsonString(out, text);
  return out;
}

// Holds everything a handler call writes to, so a test can inspect it afterwards. GoogleTest
// builds a new instance for each test, so no read state, cached mutation or report carries over
// from one test to the next.
class EditToolTest : public testing::Test {
 protected:
  // The context gets plain pointers to sibling members. Taking them in the constructor body is
  // sound because the members are all constructed by then, and they live as long as the context
  // that points at them.
  EditToolTest() {
    context_.workingDirectory = dir_.path();
    context_.homeDirectory = dir_.path();
    context_.readState = &readState_;
    context_.errorDetail = &detail_;
    context_.mutationRecord = &mutation_;
    context_.mutationCache = &cache_;
    context_.mutationKey = "toolu_edit";
    // Copies the path into an owned string, since the report is only lent for the duration of the
    // callback, and keeps just whether a diff came with it.
    context_.fileChangeObserver = [this](const FileChangeReport& report) {
      reports_.push_back({std::string(report.path), report.kind, report.status,
                          report.unifiedDiff.has_value()});
    };
  }

  // Writes the file and records it as read, as Read would.
  std::string readFile(std::string_view name, std::string_view content) {
    // The order matters: the file is written first, then its time and size are taken from disk,
    // and the hash is computed over the same content. The recorded state thus describes exactly
    // what the next edit finds.
    const std::string path = dir_.write(name, content);
    auto st = support::statPath(path);
    EXPECT_TRUE(st.has_value());
    readState_.recordFileRead(path, st->mtimeNs, st->size, platform::hash::wyhash(content));
    return path;
  }

  // Builds the input object and calls the handler directly, without the executor, so a test sees
  // the plain Error value and not an envelope.
  std::expected<std::string, Error> edit(std::string_view path, std::string_view oldString,
                                         std::string_view newString, bool all = false) {
    std::string input = "{\"file_path\":" + jsonText(path) + ",\"old_string\":" + jsonText(oldString) +
                        ",\"new_string\":" + jsonText(newString);
    // The field is left out when false, so the ordinary calls also cover the handler's default for
    // a missing replace_all.
    if (all) input += ",\"replace_all\":true";
    input += "}";
    // Without this, a hint left by an earlier call could satisfy a later check on detail_.
    detail_.clear();
    return editToolHandler(context_, input);
  }

  // What is kept of one change report; a test reads these after the handler has returned.
  struct Seen {
    std::string path;
    std::optional<FileChangeKind> kind;
    std::optional<FileChangeStatus> status;
    bool diff = false;
  };

  TempDir dir_;
  // Points at the members declared after it; a test that replaces one of those pointers with a
  // local object has to reset it before the local goes away.
  ToolContext context_;
  ReadStateMap readState_;
  RecentMutationCache cache_;
  FileMutationRecord mutation_;
  std::string detail_;
  std::vector<Seen> reports_;
};

// The main success path: the bytes on disk, the order of the answer's keys, and then each record
// the handler leaves behind.
TEST_F(EditToolTest, ReplacesAUniqueMatchAndAnswersInKeyOrder) {
  const std::string path = readFile("a.txt", "one\ntwo\nthree\n");
  auto out = edit(path, "two", "2");
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  EXPECT_EQ(TempDir::read(path), "one\n2\nthree\n");

  auto parsed = platform::json::parse(*out);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_NE(parsed->asObject(), nullptr);
  // ElementsAre checks order as well as presence, and it also proves that no lspDiagnostics key
  // appears when the context has no manager.
  EXPECT_THAT(tool_testing::keysOf(*parsed),
              testing::ElementsAre("file_path", "success", "structuredPatch", "gitDiff",
                                   "final_newlines"));
  // Patch lines carry a one-character marker: a space for context, '-' for removed, '+' for added.
  // The closing brackets pin this as the last line of the last hunk.
  EXPECT_THAT(*out, HasSubstr(R"("lines":[" one","-two","+2"," three"]}])"));
  EXPECT_THAT(*out, HasSubstr("\"gitDiff\":\"--- a/" + path + "\\n+++ b/" + path));
  EXPECT_THAT(*out, testing::EndsWith(",\"final_newlines\":1}"));

  // The write counts as a read, the records are filled and the change is reported.
  auto fresh = checkFileFreshness(&readState_, path, MissingFile::FileNotFound);
  // The edit changed the file's size from 14 to 12 bytes, so the state recorded by readFile no
  // longer fits. Passing here means the handler recorded the new state, which is what lets a
  // second edit follow without another Read.
  EXPECT_TRUE(fresh.has_value());
  EXPECT_TRUE(mutation_.filled);
  EXPECT_EQ(mutation_.effect.mutation.change, MutationChange::Changed);
  ASSERT_TRUE(cache_.find("toolu_edit").has_value());
  // The cache entry is found under the call's mutationKey and holds the whole file after the edit,
  // not just the replaced piece.
  EXPECT_EQ(cache_.find("toolu_edit")->after, "one\n2\nthree\n");
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].kind, FileChangeKind::Modified);
  EXPECT_EQ(reports_[0].status, FileChangeStatus::Applied);
  EXPECT_TRUE(reports_[0].diff);
}

// Both strings carry prefixes. Of "     2\t\tint b;" the five spaces, the digit and the first tab
// go, and the second tab stays because it is the file's own indentation. Were new_string left
// unstripped, the line numbers would end up in the file.
TEST_F(EditToolTest, AcceptsReadLinePrefixesOnOldAndNewStrings) {
  const std::string path = readFile("p.c", "int a;\n\tint b;\nint c;\n");
  auto out = edit(path, "     2\t\tint b;\n     3\tint c;", "     2\t\tlong b;\n     3\tlong c;");
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  EXPECT_EQ(TempDir::read(path), "int a;\n\tlong b;\nlong c;\n");
}

// The files hold three-byte UTF-8 quotes while old_string uses the ASCII ones, so an exact search
// finds nothing and the quote-insensitive one has to. Each file contains the phrase twice, and the
// second copy must keep its typographic quotes.
TEST_F(EditToolTest, MatchesTypographicQuotesOnce) {
  struct Case {
    std::string_view name, file, oldString, newString, want;
  };
  const Case cases[] = {
      {"double quotes", "say \xE2\x80\x9Chello\xE2\x80\x9D twice: \xE2\x80\x9Chello\xE2\x80\x9D\n",
       "say \"hello\"", "say \"bye\"", "say \"bye\" twice: \xE2\x80\x9Chello\xE2\x80\x9D\n"},
      {"apostrophes", "don\xE2\x80\x99t stop\ndon\xE2\x80\x99t\n", "don't", "do",
       "do stop\ndon\xE2\x80\x99t\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = readFile("q.txt", c.file);
    // replace_all does not widen a quote-insensitive match.
    auto out = edit(path, c.oldString, c.newString, true);
    ASSERT_TRUE(out.has_value()) << errorName(out.error());
    EXPECT_EQ(TempDir::read(path), c.want);
  }
}

// The refusal must leave the file as it was, which also keeps the recorded read state valid for
// the second call.
TEST_F(EditToolTest, DuplicateMatchIsRefusedUnlessReplaceAll) {
  const std::string path = readFile("d.txt", "x = 1\nx = 1\n");
  EXPECT_THAT(edit(path, "x = 1", "x = 2"), ErrorIs(Error::MultipleMatches));
  EXPECT_EQ(TempDir::read(path), "x = 1\nx = 1\n");
  auto out = edit(path, "x = 1", "x = 2", true);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(TempDir::read(path), "x = 2\nx = 2\n");
}

// "aa" fits "aaa" at offsets 0 and 1, but the two share a byte. The search for a second occurrence
// has to continue after the first match, at offset 2, where only "a" is left; the edit is then
// unique and gives "b" + "a".
TEST_F(EditToolTest, OverlappingSecondOccurrenceDoesNotCount) {
  const std::string path = readFile("o.txt", "aaa");
  ASSERT_TRUE(edit(path, "aa", "b").has_value());
  EXPECT_EQ(TempDir::read(path), "ba");
}

// One case for each hint. In the first only the indentation differs (two spaces against four), in
// the second the first line is right and the next one wrong, and in the third nothing fits.
TEST_F(EditToolTest, NotFoundExplainsTheLikelyCause) {
  const std::string path = readFile("h.py", "def f():\n    return 1\n");
  struct Case {
    std::string_view name, oldString, hint;
  };
  const Case cases[] = {
      {"indentation", "def f():\n  return 1", "whitespace-insensitive match exists"},
      {"first line only", "def f():\n    return 2", "its first line appears in the file"},
      {"nothing", "class G:", "old_string not found in the file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(edit(path, c.oldString, "z"), ErrorIs(Error::StringNotFound));
    EXPECT_THAT(detail_, HasSubstr(c.hint));
  }
  // A failed match must touch neither the file nor the call's mutation record.
  EXPECT_EQ(TempDir::read(path), "def f():\n    return 1\n");
  EXPECT_FALSE(mutation_.filled);
}

// The count looks at the text after the edit. "b\n\n" gives 2; in "b\r\n" the carriage return
// before the last line feed ends the run, so the count is 1.
TEST_F(EditToolTest, FinalNewlinesCountOnlyLineFeeds) {
  const std::string a = readFile("n1.txt", "a\n\n");
  auto out = edit(a, "a", "b");
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(*out, testing::EndsWith("\"final_newlines\":2}"));
  const std::string b = readFile("n2.txt", "a\r\n");
  out = edit(b, "a", "b");
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(*out, testing::EndsWith("\"final_newlines\":1}"));
}

// Each case breaks one rule and leaves the earlier ones satisfied, so the error shows which check
// fired. The inputs are raw JSON because the edit helper cannot leave a field out.
TEST_F(EditToolTest, ArgumentAndStateErrors) {
  const std::string read = readFile("r.txt", "text\n");
  const std::string unread = dir_.write("u.txt", "text\n");
  struct Case {
    std::string_view name;
    std::string input;
    Error want;
  };
  const std::vector<Case> cases = {
      {"no path", R"({"old_string":"a","new_string":"b"})", Error::MissingFilePath},
      {"no old", R"({"file_path":"r.txt","new_string":"b"})", Error::MissingOldString},
      {"no new", R"({"file_path":"r.txt","old_string":"a"})", Error::MissingNewString},
      {"empty path", R"({"file_path":"","old_string":"a","new_string":"b"})", Error::EmptyFilePath},
      {"blank old", R"({"file_path":"r.txt","old_string":"","new_string":"b"})",
       Error::EmptyOldString},
      {"climbing path", R"({"file_path":"../x","old_string":"a","new_string":"b"})",
       Error::PathTraversal},
      {"missing file", R"({"file_path":"none.txt","old_string":"a","new_string":"b"})",
       Error::FileNotFound},
      {"unread file", R"({"file_path":"u.txt","old_string":"text","new_string":"b"})",
       Error::NotRead},
      {"same strings", R"({"file_path":"r.txt","old_string":"text","new_string":"text"})",
       Error::NoOpEdit},
  };
  context_.resolveRelativePaths = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(editToolHandler(context_, c.input), ErrorIs(c.want));
  }
  // The loop calls the handler directly and never clears detail_, so this looks at the text left
  // after the last case. That is why the no-op case stands at the end of the list.
  EXPECT_THAT(detail_, HasSubstr("Edit is a no-op"));
  EXPECT_EQ(TempDir::read(unread), "text\n");
}

// Both contents are four bytes long, so the size cannot reveal the change; the modification time
// or the hash has to. The new text does contain old_string, so a missing freshness check would let
// the edit succeed.
TEST_F(EditToolTest, ChangedSinceReadIsStale) {
  const std::string path = readFile("s.txt", "abc\n");
  dir_.write("s.txt", "abd\n");
  EXPECT_THAT(edit(path, "abd", "x"), ErrorIs(Error::StaleFile));
}

// The flag changes the answer for an empty old_string: it is ProjectExactEditNativeUnavailable
// here and not EmptyOldString. Equal strings are still reported as NoOpEdit, which fixes the order
// of the two checks.
TEST_F(EditToolTest, ExactEditFlagRefusesTheNativeEdit) {
  const std::string path = readFile("e.txt", "abc\n");
  context_.exactEditAdmitted = true;
  EXPECT_THAT(edit(path, "", "x"), ErrorIs(Error::ProjectExactEditNativeUnavailable));
  EXPECT_THAT(edit(path, "", ""), ErrorIs(Error::NoOpEdit));
  EXPECT_EQ(TempDir::read(path), "abc\n");
}

// The read is recorded under the absolute path while the call names only "rel.txt". The edit
// succeeds only if the path is resolved against workingDirectory before the read state is looked
// up, and the answer then shows the resolved path.
TEST_F(EditToolTest, RelativePathLandsInTheSessionDirectory) {
  TempDir session;
  context_.workingDirectory = session.path();
  const std::string path = session.write("rel.txt", "old\n");
  auto st = support::statPath(path);
  readState_.recordFileRead(path, st->mtimeNs, st->size, platform::hash::wyhash("old\n"));
  auto out = editToolHandler(context_, R"({"file_path":"rel.txt","old_string":"old","new_string":"new"})");
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  EXPECT_EQ(TempDir::read(path), "new\n");
  EXPECT_THAT(*out, testing::StartsWith("{\"file_path\":" + jsonText(path)));
}

TEST_F(EditToolTest, SymbolicLinkStaysALinkAndItsTargetChanges) {
  const std::string target = readFile("target.txt", "before\n");
  const std::string link = dir_.file("link.txt");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // Recorded under the link's own path, since that is the path the call will use. The size 7 is
  // the length of "before\n".
  readState_.recordFileRead(link, support::statPath(link)->mtimeNs, 7, platform::hash::wyhash("before\n"));
  ASSERT_TRUE(edit(link, "before", "after").has_value());
  struct stat st {};
  // lstat describes the link itself; stat would follow it and could not tell whether the link had
  // been replaced by a regular file.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(TempDir::read(target), "after\n");
}

// The executor looks tools up by name, so the handlers have to be installed first. The handler's
// MultipleMatches then comes back as an error call whose text carries the snake_case code.
TEST_F(EditToolTest, ExecutorReachesEditAfterInstallingAndEnvelopesItsErrors) {
  installFileToolHandlers();
  const std::string path = readFile("x.txt", "dup dup\n");
  const std::string input = "{\"file_path\":" + jsonText(path) +
                            R"(,"old_string":"dup","new_string":"one"})";
  const CompletedCall done = tool_testing::runToCompletion(context_, "Edit", input);
  EXPECT_TRUE(done.isError);
  EXPECT_THAT(done.outputText, HasSubstr("\"code\":\"multiple_matches\""));
}

// clangd over a C file in a git repository: the error an edit introduces is reported, the one
// that was there before is not, also under a folder whose name holds a space (its URIs are
// percent-encoded).
TEST_F(EditToolTest, ReportsTheErrorTheEditIntroducedThroughClangd) {
  for (const std::string_view folder : {"repo", "a b"}) {
    SCOPED_TRACE(folder);
    const std::string repo = dir_.file(std::string(folder));
    ASSERT_NO_FATAL_FAILURE(lsp::testing_lsp::initClangdRepository(repo));
    const std::string path = readFile(std::string(folder) + "/src/a.c",
                                      "struct point { int x; int y; };\n"
                                      "\n"
                                      "int add(int a, int b) {\n"
                                      "  return a + b;\n"
                                      "}\n"
                                      "\n"
                                      "int main(void) {\n"
                                      "  struct point p = {1, 2};\n"
                                      "  return add(p.x, p.y) + missing_before;\n"
                                      "}\n");
    // Rooted at this round's repository and local to the loop body, so every folder gets its own
    // manager.
    lsp::LspManager manager(lsp::LspManagerOptions{repo});
    context_.lspManager = &manager;
    context_.workingDirectory = repo;
    auto out = edit(path, "a + b", "a + c");
    // Detached before the first assertion: a failing ASSERT leaves the test at once, and the
    // fixture's context would keep pointing at the destroyed manager.
    context_.lspManager = nullptr;
    ASSERT_TRUE(out.has_value()) << errorName(out.error());

    auto parsed = platform::json::parse(*out);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_THAT(tool_testing::keysOf(*parsed),
                testing::ElementsAre("file_path", "success", "structuredPatch", "gitDiff",
                                     "final_newlines", "lspDiagnostics"));
    const platform::json::Value* diagnostics = parsed->find("lspDiagnostics");
    ASSERT_NE(diagnostics, nullptr);
    EXPECT_EQ(diagnostics->asString().value_or(""),
              "<diagnostics file=\"" + path +
                  "\">\nERROR [4:14] Use of undeclared identifier 'c' [undeclared_var_use] "
                  "(clang)\n</diagnostics>");

    // The next edit reports only its own error: the one of the first edit is in the baseline.
    // clangd holds the file's text since the first edit (and publishes nothing for a text it
    // knows), so that text is not sent again and its publication ends the first wait at once;
    // the publication for the new version ends the second: neither runs to its deadline.
    if (folder != "repo") continue;
    std::vector<lsp::DiagnosticsWaitEvent> waits;
    // Installed only after the first edit, so the events collected are those of the second edit
    // alone: one wait for the baseline and one for the new text.
    manager.setDiagnosticsWaitObserverForTesting(
        [&waits](const lsp::DiagnosticsWaitEvent& event) { waits.push_back(event); });
    context_.lspManager = &manager;
    out = edit(path, "  struct point p = {1, 2};", "  struct point p = {1, 2}; second_missing = 1;");
    context_.lspManager = nullptr;
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_FALSE(waits[0].sent);
    // Version 1 is the text the first edit left behind; the second edit raises it to 2. Each wait
    // must end on a publication for its own version, as an older one would describe the wrong
    // text.
    EXPECT_EQ(waits[0].version, 1u);
    EXPECT_EQ(waits[0].result.end, lsp::DiagnosticsWaitEnd::Published);
    EXPECT_EQ(waits[0].result.publishedVersion, 1);
    EXPECT_TRUE(waits[1].sent);
    EXPECT_EQ(waits[1].version, 2u);
    EXPECT_EQ(waits[1].result.end, lsp::DiagnosticsWaitEnd::Published);
    EXPECT_EQ(waits[1].result.publishedVersion, 2);
    ASSERT_TRUE(out.has_value()) << errorName(out.error());
    parsed = platform::json::parse(*out);
    ASSERT_TRUE(parsed.has_value());
    diagnostics = parsed->find("lspDiagnostics");
    ASSERT_NE(diagnostics, nullptr) << *out;
    const std::string second(diagnostics->asString().value_or(""));
    EXPECT_THAT(second, HasSubstr("Use of undeclared identifier 'second_missing'"));
    // Both older errors are still in the file at this point, so their absence shows that the
    // baseline was subtracted.
    EXPECT_THAT(second, testing::Not(HasSubstr("'c'")));
    EXPECT_THAT(second, testing::Not(HasSubstr("missing_before")));
  }
}

// The edit introduces an undeclared x, so there is an error to find, but with no manager in the
// context the answer ends at final_newlines.
TEST_F(EditToolTest, WithoutALanguageServerManagerTheAnswerHasNoDiagnostics) {
  const std::string path = readFile("a.c", "int f(void) { return 1; }\n");
  auto out = edit(path, "return 1", "return x");
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  EXPECT_THAT(*out, testing::EndsWith(",\"final_newlines\":1}"));
}

TEST(EditHelpers, StripReadLinePrefixes) {
  // Covers five, four and no leading spaces, and numbers of one and two digits.
  EXPECT_EQ(stripReadLinePrefixes("     1\ta\n    12\tb\n3\tc"), "a\nb\nc");
  // Six spaces, digits without a tab, and digits only stay.
  EXPECT_EQ(stripReadLinePrefixes("      1\ta\n 12 b\n 42\n"), "      1\ta\n 12 b\n 42\n");
}

TEST(EditHelpers, FindQuoteInsensitiveReportsTheFileRegion) {
  const std::string file = "x \xE2\x80\x9Cq\xE2\x80\x9D y";
  auto match = findQuoteInsensitive(file, "\"q\"");
  ASSERT_TRUE(match.has_value());
  // The opening quote follows "x ", hence offset 2. The region is 3 + 1 + 3 = 7 bytes although the
  // pattern has only 3; replacing by the pattern's length would cut a quote in the middle of its
  // UTF-8 sequence.
  EXPECT_EQ(match->offset, 2u);
  EXPECT_EQ(match->length, 7u);
  // Typographic in the pattern, straight in the file.
  EXPECT_TRUE(findQuoteInsensitive("it's", "it\xE2\x80\x98s").has_value());
  // Single and double quotes stay separate classes: the folding never makes an apostrophe equal to
  // a double quote.
  EXPECT_FALSE(findQuoteInsensitive("it's", "it\"s").has_value());
}

}  // namespace
}  // namespace engine::tools
