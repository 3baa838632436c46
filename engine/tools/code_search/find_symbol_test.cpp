/*
 * Checks the symbol search from its JSON input to its answer text, comparing whole answers, notes
 * included, with expected strings. A test scripts the symbols a fake language server will report,
 * writes source files under the fixture's repository, and calls the tool body through find(). The
 * script and the files are separate: the files decide which candidates ripgrep lists, the script
 * decides what the server says about them. The fake also logs what it receives, so counting
 * requests shows which searches reached a server at all. The handler test calls findSymbolTool
 * directly, because it is about the output step.
 */
#include "engine/tools/code_search/find_symbol.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/code_search/code_search_fixture_test.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"

namespace engine::tools {
namespace {

namespace fs = std::filesystem;
using lsp::testing_lsp::symbolRange;
using testing::AnyOf;
using testing::Eq;
using testing::HasSubstr;
using testing_code_search::symbolsScript;
using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;

// Compared byte for byte, so any rewording of the note must be made here too. The leading line
// feed belongs to the note: the array is written without one.
constexpr std::string_view kNoManagerNote =
    "\n(FindSymbol resolved no definitions because language server integration is not available "
    "in this context (it is on by default in the main session; --no-lsp turns it off). This empty "
    "result does NOT mean the symbol is undefined — use Grep to search the text, or "
    "install/enable the language server and retry.)";

// The note that goes with an empty array when a candidate was skipped; the reason is set into the
// sentence as it stands, so it must read as a clause without a full stop.
std::string noDefinitionsNote(std::string_view reason) {
  return fmt::format(
      "\n(FindSymbol resolved no definitions because {}. This empty result does NOT mean the "
      "symbol is undefined — use Grep to search the text, or install/enable the language server "
      "and retry.)",
      reason);
}

// The counterpart for an array that holds at least one definition although another candidate was
// skipped.
std::string someDefinitionsNote(std::string_view reason) {
  return fmt::format(
      "\n(Some candidate files were skipped because {}, so this list may be incomplete. A missing "
      "definition here does NOT mean it is undefined — use Grep to search the text.)",
      reason);
}

// A class Shape with the methods area and grow, and a function area at the top level.
const std::string kShapeSymbols =
    R"~([{"name": "Shape", "kind": 5, "range": )~" + symbolRange(0, 9) + R"~(, "children": [
        {"name": "area", "kind": 6, "detail": "double ()", "range": )~" + symbolRange(2, 4) + R"~(},
        {"name": "grow", "kind": 6, "range": )~" + symbolRange(5, 8) + R"~(}]},
      {"name": "area", "kind": 12, "detail": "int (int)", "range": )~" + symbolRange(10, 12) + "}]";

class FindSymbolTest : public testing_code_search::CodeSearchFixture {
 protected:
  // Gives the answer text or the error of one call to the body, so matchers can compare either
  // directly.
  std::expected<std::string, Error> find(std::string_view input) {
    return runInMemory(&runFindSymbol, input);
  }
  // Adds up the logged message bodies that name the documentSymbol method, over every log the fake
  // kept. The total runs on through a test: two searches of one file in the same test would both
  // count, so an expectation must allow for the earlier calls.
  std::size_t symbolRequests() const {
    std::size_t n = 0;
    for (const auto& log : fake_->logs()) {
      for (const std::string& body : log.bodies) {
        n += body.find("\"textDocument/documentSymbol\"") != std::string::npos ? 1 : 0;
      }
    }
    return n;
  }
};

// These refusals need a manager: without one the call answers "[]" and a note before it looks at
// the name or the path.
TEST_F(FindSymbolTest, RefusesAMissingOrEmptyNameAndAMissingPath) {
  startFake();
  EXPECT_THAT(find(R"~({"path":"."})~"), ErrorIs(Error::MissingName));
  EXPECT_THAT(find(R"~({"name":""})~"), ErrorIs(Error::EmptyName));
  EXPECT_THAT(find(R"~({"name":"add","path":"no/such"})~"), ErrorIs(Error::PathNotFound));
  // The detail repeats the path as the input gave it, relative, not the absolute one that was
  // checked.
  EXPECT_EQ(detail_, "path not found: 'no/such' (用绝对路径或 ~/...?)");
}

// Covers a folder inside /proc, a file inside it and /proc itself, so the refusal cannot rest on
// the path being a file or on its depth.
TEST_F(FindSymbolTest, AProcessFolderIsRefusedLikeRead) {
  startFake();
  for (const char* path : {"/proc/self", "/proc/self/environ", "/proc"}) {
    SCOPED_TRACE(path);
    EXPECT_THAT(find(std::string(R"~({"name":"PATH","path":")~") + path + "\"}"),
                ErrorIs(Error::DevicePathBlocked));
  }
}

TEST_F(FindSymbolTest, WithoutAManagerEveryCallAnswersTheNoManagerNote) {
  withoutManager_ = true;
  // The second path does not exist, yet the answer is the note and not PathNotFound: the manager
  // is looked at first.
  for (const char* input : {R"~({"name":"add"})~", R"~({"name":"add","path":"/no/such/place"})~"}) {
    SCOPED_TRACE(input);
    EXPECT_THAT(find(input), IsOkAndHolds(std::string("[]") + std::string(kNoManagerNote)));
  }
}

TEST_F(FindSymbolTest, AnswersTheDefinitionsOfTheNameWithTheirParents) {
  startFake(symbolsScript(kShapeSymbols));
  dir_.write("repo/src/shape.kiln", "class Shape { area grow } area\n");
  dir_.write("repo/src/other.kiln", "nothing to see\n");
  EXPECT_THAT(find(R"~({"name":"area","path":"src"})~"),
              IsOkAndHolds(R"~([{"name":"area","kind":"method","file":"src/shape.kiln","line":3,)~"
                           R"~("signature":"double ()","parent":"Shape"},)~"
                           R"~({"name":"area","kind":"function","file":"src/shape.kiln","line":11,)~"
                           R"~("signature":"int (int)","parent":null}])~"));
  // Only the file that holds the word was asked about.
  EXPECT_EQ(symbolRequests(), 1u);

  struct Case {
    const char* input;
    const char* want;
  };
  // The kind filter is applied to the symbol that bears the name, not to its parent: "area" with
  // kind "class" finds nothing although one area sits inside a class. "Area" shows that case
  // counts. The empty answers carry no note, since no candidate was skipped for want of a server.
  // A symbol without a detail gets an empty signature, as grow does.
  const Case cases[] = {
      {R"~({"name":"area","path":"src","kind":"function"})~",
       R"~([{"name":"area","kind":"function","file":"src/shape.kiln","line":11,"signature":"int (int)","parent":null}])~"},
      {R"~({"name":"area","path":"src","kind":"class"})~", "[]"},
      {R"~({"name":"grow","path":"src","kind":"method"})~",
       R"~([{"name":"grow","kind":"method","file":"src/shape.kiln","line":6,"signature":"","parent":"Shape"}])~"},
      {R"~({"name":"Area","path":"src"})~", "[]"},
      {R"~({"name":"absent","path":"src"})~", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_THAT(find(c.input), IsOkAndHolds(std::string(c.want)));
  }
}

TEST_F(FindSymbolTest, AFieldFilterWorksAndTheDefaultPathIsTheWorkingDirectory) {
  // This reply has the flat form of the protocol, with a location and a containerName instead of
  // nested children; the container's name must still come out as the parent.
  startFake(symbolsScript(R"~([{"name": "x", "kind": 8, "containerName": "point", "location": {"range": )~" +
                          symbolRange(1, 1) + "}}]"));
  dir_.write("repo/src/p.kiln", "x\n");
  // With no path given, ripgrep searches "." and prints names that begin with "./", and the answer
  // keeps that prefix.
  EXPECT_THAT(find(R"~({"name":"x","kind":"field"})~"),
              IsOkAndHolds(R"~([{"name":"x","kind":"field","file":"./src/p.kiln","line":2,"signature":"","parent":"point"}])~"));
}

// Both texts begin with a hyphen. To ripgrep -v means an inverted match, so a name taken for an
// option could bring in g.kiln, the file without the word, in place of f.kiln.
TEST_F(FindSymbolTest, ANameOrPathThatLooksLikeAnOptionIsSearchedAsText) {
  startFake(symbolsScript(R"~([{"name": "-v", "kind": 12, "range": )~" + symbolRange(0, 0) + "}]"));
  fs::create_directories(repo_ + "/-src");
  dir_.write("repo/-src/f.kiln", "call -v here\n");
  dir_.write("repo/-src/g.kiln", "nothing\n");
  dir_.write("repo/outside.kiln", "call -v here\n");  // outside the path: never a candidate
  EXPECT_THAT(find(R"~({"name":"-v","path":"-src"})~"),
              IsOkAndHolds(R"~([{"name":"-v","kind":"function","file":"-src/f.kiln","line":1,"signature":"","parent":null}])~"));
}

TEST_F(FindSymbolTest, FilesOfAnUnregisteredTypeAreSkippedWithTheirReasonAndStartNoServer) {
  startFake();
  dir_.write("repo/notes.md", "add here\n");
  EXPECT_THAT(find(R"~({"name":"add"})~"),
              IsOkAndHolds("[]" + noDefinitionsNote("no language server is registered for this file type")));
  // An empty log shows that the file type was ruled out before any server was started, not after
  // one had answered.
  EXPECT_TRUE(fake_->logs().empty());
}

TEST_F(FindSymbolTest, WithoutKlsOnPathAKilnFileNamesTheProgram) {
  startFake();
  fake_.reset();  // "kls" leaves PATH
  testing_support::TempDir empty;
  // PATH becomes an empty folder and the system folders, so the test relies on there being no kls
  // in /usr/bin or /bin.
  testing_support::ScopedEnv path("PATH", (empty.path() + ":/usr/bin:/bin").c_str());
  dir_.write("repo/a.kiln", "add\n");
  EXPECT_THAT(find(R"~({"name":"add"})~"),
              IsOkAndHolds("[]" + noDefinitionsNote("the 'kls' language server is not installed (not found in PATH)")));
}

TEST_F(FindSymbolTest, TheMostTellingSkipReasonIsNamedWhateverTheOrder) {
  startFake();
  // Outside any repository: the kiln file is refused with reason 4; the Python file's server is
  // not installed (reason 2), which wins in either order.
  const std::string loose = lsp::testing_lsp::beyondAnyRepository(dir_);
  // Each stream is a temporary that closes at the end of its statement, so the text is on disk
  // before the search runs. With a kiln file named on each side of the Python one, the
  // lower-ranked reason can come first or last in the listing.
  std::ofstream(loose + "/a.kiln") << "add\n";
  std::ofstream(loose + "/b.py") << "add\n";
  std::ofstream(loose + "/c.kiln") << "add\n";
  // The call gives no path, so this folder is what gets searched.
  context_.workingDirectory = loose;
  // The Python file lies outside any repository as well, yet it reports the missing program, so
  // that reason is found before the repository matters. It ranks 4 against 2 for outside git. The
  // test needs a PATH without pyright-langserver.
  EXPECT_THAT(find(R"~({"name":"add"})~"),
              IsOkAndHolds("[]" + noDefinitionsNote("the 'pyright-langserver' language server is not "
                                                    "installed (not found in PATH)")));
  // Pins the ranks themselves. The last two share 0, so between them the first one met is kept.
  EXPECT_EQ(skipReasonPriority(lsp::LspUnavailableKind::NotInstalled), 4);
  EXPECT_EQ(skipReasonPriority(lsp::LspUnavailableKind::CouldNotStart), 3);
  EXPECT_EQ(skipReasonPriority(lsp::LspUnavailableKind::OutsideGit), 2);
  EXPECT_EQ(skipReasonPriority(lsp::LspUnavailableKind::NoManager), 1);
  EXPECT_EQ(skipReasonPriority(lsp::LspUnavailableKind::NoServerRegistered), 0);
  EXPECT_EQ(skipReasonPriority(lsp::LspUnavailableKind::NotAbsolute), 0);
}

TEST_F(FindSymbolTest, DefinitionsFromTwoFilesAndASkippedOneCarryTheSomeDefinitionsNote) {
  startFake(symbolsScript(R"~([{"name": "add", "kind": 12, "range": )~" + symbolRange(0, 1) + "}]"));
  dir_.write("repo/src/a.kiln", "add\n");
  dir_.write("repo/src/b.kiln", "add\n");
  dir_.write("repo/src/c.md", "add\n");
  const std::string a = R"~({"name":"add","kind":"function","file":"src/a.kiln","line":1,"signature":"","parent":null})~";
  const std::string b = R"~({"name":"add","kind":"function","file":"src/b.kiln","line":1,"signature":"","parent":null})~";
  const std::string note = someDefinitionsNote("no language server is registered for this file type");
  // Either order is accepted because ripgrep searches files in parallel and promises no order; the
  // note must be the same in both.
  EXPECT_THAT(find(R"~({"name":"add","path":"src"})~"),
              IsOkAndHolds(AnyOf(Eq("[" + a + "," + b + "]" + note), Eq("[" + b + "," + a + "]" + note))));
}

TEST_F(FindSymbolTest, AtMostThreeHundredFilesAreRead) {
  startFake(symbolsScript("[]"));
  // One file more than the cap. The 301 printed paths take about 4,100 bytes, far below the 256
  // KiB listing limit, so it is the file cap that stops the search.
  for (int i = 0; i < 301; ++i) dir_.write(fmt::format("repo/src/f{}.kiln", i), "add\n");
  // Reaching the cap adds no note: the skip note speaks only of candidates that no server could
  // serve.
  EXPECT_THAT(find(R"~({"name":"add","path":"src"})~"), IsOkAndHolds(std::string("[]")));
  // One request for each file read, so the count shows that the last file was listed but not read.
  EXPECT_EQ(symbolRequests(), kSymbolSearchMaxFilesRead);
}

TEST_F(FindSymbolTest, ACancelStopsTheSearch) {
  // Set before the call: ripgrep is cancelled, and the answer is an empty array.
  startFake(symbolsScript("[]", R"~({"delay_ms": 300}, )~"));
  dir_.write("repo/src/a.kiln", "add\n");
  dir_.write("repo/src/b.kiln", "add\n");
  abort_.store(support::kAbortBit);
  // A cancelled ripgrep counts as a failed run, which gives no definitions and no error, so this
  // early cancel does not show up as Aborted.
  EXPECT_THAT(find(R"~({"name":"add","path":"src"})~"), IsOkAndHolds(std::string("[]")));
  EXPECT_EQ(symbolRequests(), 0u);

  // Set while the first file is with the server: the second is never read.
  abort_.store(0);
  std::jthread canceller = abortAtFirstSymbolRequest();
  // Here ripgrep has finished, and the flag is seen by the check made before the next file. Two
  // files are needed for that: with one there would be no next check.
  EXPECT_THAT(find(R"~({"name":"add","path":"src"})~"), ErrorIs(Error::Aborted));
  canceller.join();
  // The count covers both halves; the first sent nothing, so the single request belongs to this
  // search.
  EXPECT_EQ(symbolRequests(), 1u);
}

TEST_F(FindSymbolTest, TheHandlerAnswersInlineOrThroughAStoredCapture) {
  startFake(symbolsScript(R"~([{"name": "add", "kind": 12, "range": )~" + symbolRange(0, 1) + "}]"));
  dir_.write("repo/src/a.kiln", "add\n");
  const std::string want =
      R"~([{"name":"add","kind":"function","file":"src/a.kiln","line":1,"signature":"","parent":null}])~";
  const std::string input = R"~({"name":"add","path":"src"})~";
  // The handler is called here without find(), so the manager has to be put into the context by
  // hand.
  context_.lspManager = manager_.get();

  auto inMemory = findSymbolTool(context_, input);
  ASSERT_THAT(inMemory, testing_support::IsOk());
  EXPECT_EQ(inMemory->kind, OutcomeKind::PlainText);
  EXPECT_EQ(inMemory->outputText, want);

  testing_support::TempDir state;
  context_.artifactStoreRoot = state.path();
  // A budget equal to the answer's size still allows an inline answer: the limit is inclusive.
  context_.resultBudgetBytes = want.size();
  auto inline_ = findSymbolTool(context_, input);
  ASSERT_THAT(inline_, testing_support::IsOk());
  EXPECT_EQ(inline_->kind, OutcomeKind::PlainText);
  EXPECT_EQ(inline_->outputText, want);

  // One byte less than the answer needs, and the same text is handed over as a stored capture.
  context_.resultBudgetBytes = want.size() - 1;
  auto stored = findSymbolTool(context_, input);
  ASSERT_THAT(stored, testing_support::IsOk());
  EXPECT_EQ(stored->kind, OutcomeKind::SealedCapture);
  ASSERT_TRUE(stored->captures.slots[0].present);
  EXPECT_EQ(stored->captures.slots[0].mediaKind, CaptureMediaKind::Json);
  EXPECT_TRUE(stored->captures.slots[0].captureComplete);
  // No capture file is left behind.
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(state.path() + "/tool-results/spool")) {
    left += entry.path().filename().string().starts_with("capture-") ? 1 : 0;
  }
  EXPECT_EQ(left, 0u);

  // An input error comes back from the handler as it is, even with a store and a budget set.
  EXPECT_THAT(findSymbolTool(context_, "{}"), ErrorIs(Error::MissingName));
}

}  // namespace
}  // namespace engine::tools
