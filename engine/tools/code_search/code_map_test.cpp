/*
 * Checks the outline tool at three levels: the pure text helpers that lay out lines and trees, the
 * tool body run in memory, and the handler with its output step. The fixture supplies a repository
 * folder as working directory and a scripted language server, so the expected outlines come from
 * canned replies and not from parsing the files' text. Each test writes its files below "repo/"
 * and compares the tool's text, mostly byte for byte, trailing spaces included. A test that needs
 * a server calls startFake first; those on unregistered file types or a null manager do without.
 */
#include "engine/tools/code_search/code_map.h"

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
using lsp::SymbolDefinition;
using lsp::SymbolKind;
using lsp::testing_lsp::symbolRange;
using testing::HasSubstr;
using testing::StartsWith;
using testing_code_search::symbolsScript;
using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;

// The reason given for a file type without a server. The ".md" files below get it, which yields
// one-line blocks with no server running.
constexpr std::string_view kNoRow = "no language server is registered for this file type";

// Builds a definition for the layout tests. An absent parent marks a top-level symbol, and file
// stays unset because outline lines do not print it.
SymbolDefinition symbol(std::string name, SymbolKind kind, std::uint32_t start, std::uint32_t end,
                        std::string signature = {}, std::optional<std::string> parent = {}) {
  SymbolDefinition d;
  d.name = std::move(name);
  d.kind = kind;
  d.startLine = start;
  d.endLine = end;
  d.signature = std::move(signature);
  d.parent = std::move(parent);
  return d;
}

// writeOutlineTree appends to its argument, so each call starts from an empty string.
std::string tree(const std::vector<SymbolDefinition>& symbols) {
  std::string out;
  writeOutlineTree(out, symbols);
  return out;
}

// The prefix is indent, kind, space and name. For "main" at depth 1 that is 2 + 8 + 1 + 4 = 15
// columns, so 13 spaces reach column 28. With an empty signature the two spaces after the range
// remain at the end of the line.
TEST(OutlineLines, PadToColumnTwentyEightOrOneSpacePastIt) {
  std::string out;
  writeOutlineLine(out, symbol("main", SymbolKind::Function, 10, 25, "int (void)"), 1);
  EXPECT_EQ(out, "  function main" + std::string(13, ' ') + "(10-25)  int (void)\n");
  out.clear();
  writeOutlineLine(out, symbol("x", SymbolKind::Field, 2, 2, "int"), 2);
  EXPECT_EQ(out, "    field x" + std::string(17, ' ') + "(2-2)  int\n");
  out.clear();
  // Column 27, 28 and 29 before the padding.
  writeOutlineLine(out, symbol("abcdefghijklmnop", SymbolKind::Function, 1, 2), 1);
  EXPECT_EQ(out, "  function abcdefghijklmnop (1-2)  \n");
  out.clear();
  writeOutlineLine(out, symbol("abcdefghijklmnopq", SymbolKind::Function, 1, 2), 1);
  EXPECT_EQ(out, "  function abcdefghijklmnopq (1-2)  \n");
  out.clear();
  writeOutlineLine(out, symbol("abcdefghijklmnopqr", SymbolKind::Function, 1, 2), 1);
  EXPECT_EQ(out, "  function abcdefghijklmnopqr (1-2)  \n");
}

TEST(OutlineTree, ChildrenUnderEveryTopLevelNamesakeAndOrphansLast) {
  const std::vector<SymbolDefinition> symbols = {
      symbol("ns", SymbolKind::Import, 1, 20),
      symbol("Inner", SymbolKind::Class, 2, 10, "", "ns"),
      symbol("run", SymbolKind::Method, 3, 4, "void ()", "Inner"),
      symbol("S", SymbolKind::Struct, 21, 22),
      symbol("a", SymbolKind::Field, 21, 21, "int", "S"),
      symbol("S", SymbolKind::Function, 23, 24),
  };
  EXPECT_EQ(tree(symbols),
            "  import ns                 (1-20)  \n"
            "    class Inner             (2-10)  \n"
            "  struct S                  (21-22)  \n"
            "    field a                 (21-21)  int\n"
            "  function S                (23-24)  \n"
            "    field a                 (21-21)  int\n"
            "  method run                (3-4)  void ()\n");
}

// Only the characters of the path decide. A directory such as "/abs/dir" is no glob and is treated
// as a single path.
TEST(CodeMapGlobs, AnyGlobCharacterMakesAGlob) {
  for (const char* glob : {"src/*.c", "a?.c", "[ab].c", "{a,b}.c", "src/**/*"}) {
    EXPECT_TRUE(isCodeMapGlob(glob)) << glob;
  }
  for (const char* file : {"src/a.c", "a.c", "/abs/dir"}) EXPECT_FALSE(isCodeMapGlob(file)) << file;
}

TEST(CodeMapDescription, ReadsAsOneParagraphAUsageListAndTheLanguagesLine) {
  auto text = describeCodeMapTool({});
  ASSERT_THAT(text, testing_support::IsOk());
  EXPECT_THAT(*text, StartsWith("Produce a structural outline of SOURCE CODE — every function, type, "
                                "class, constant, and method with its line number and signature — "
                                "without reading the file bodies.\n\nUsage:\n- "));
  EXPECT_THAT(*text, HasSubstr("the output names the reason when it cannot produce an outline"));
  EXPECT_THAT(*text, HasSubstr("ALWAYS prefer CodeMap over reading a whole file when your goal is to "
                               "LOCATE definitions"));
  // Matching the end of the text also fixes that no newline follows the languages line.
  EXPECT_THAT(*text, testing::EndsWith("FindSymbol tool instead.\n- Supported languages: kiln, "
                                       "typescript, tsx, python, c, bash. For other languages, fall "
                                       "back to Grep or Read."));
}

class CodeMapTest : public testing_code_search::CodeSearchFixture {
 protected:
  // The path is pasted into the JSON unescaped, so callers must pass paths without quotes or
  // backslashes.
  std::expected<std::string, Error> map(std::string_view path) {
    return runInMemory(&runCodeMap, R"({"path":")" + std::string(path) + "\"}");
  }
};

TEST_F(CodeMapTest, RefusesAMissingOrEmptyPath) {
  EXPECT_THAT(runInMemory(&runCodeMap, "{}"), ErrorIs(Error::MissingPath));
  EXPECT_THAT(runInMemory(&runCodeMap, R"({"path":""})"), ErrorIs(Error::EmptyPath));
}

// The refusal shows up as the file's own note while the call succeeds, in line with the rule that
// per-file problems do not fail the tool.
TEST_F(CodeMapTest, AProcessSecretIsNeverRead) {
  startFake(symbolsScript("[]"));
  EXPECT_THAT(map("/proc/self/environ"),
              IsOkAndHolds(std::string("/proc/self/environ\n  (cannot read: DevicePathBlocked)\n")));
}

TEST_F(CodeMapTest, OutlinesAFileFromItsServer) {
  // Server ranges count lines from 0 and the outline counts from 1, so 0-9 becomes (1-10) and 2-4
  // becomes (3-5). In the protocol, kind 5 is a class and 6 a method. "Shape" has no detail, hence
  // its empty signature.
  startFake(symbolsScript(R"~([{"name": "Shape", "kind": 5, "range": )~" + symbolRange(0, 9) +
                          R"~(, "children": [{"name": "area", "kind": 6, "detail": "double ()", "range": )~" +
                          symbolRange(2, 4) + "}]}]"));
  dir_.write("repo/src/shape.kiln", "class Shape\n");
  EXPECT_THAT(map("src/shape.kiln"), IsOkAndHolds(std::string("src/shape.kiln\n"
                                                              "  class Shape               (1-10)  \n"
                                                              "    method area             (3-5)  double ()\n")));
  // The same through a glob, with ripgrep's path.
  EXPECT_THAT(map("src/*.kiln"), IsOkAndHolds(StartsWith("src/shape.kiln\n  class Shape ")));
}

// One path for each way a file can lack an outline. "lib.kiln" is a directory with a registered
// extension and reads as FileNotFound, just like a path that does not exist. The 3000000-byte file
// exceeds the limit of 2097152. A glob without matches yields a single line and no file block.
TEST_F(CodeMapTest, EveryFileWithoutAnOutlineSaysWhy) {
  startFake(symbolsScript("[]"));
  fs::create_directories(repo_ + "/lib.kiln");
  dir_.write("repo/empty.kiln", "");
  dir_.write("repo/big.kiln", std::string(3000000, 'x'));
  dir_.write("repo/README.md", "# readme\n");
  struct Case {
    const char* path;
    std::string want;
  };
  const Case cases[] = {
      {"empty.kiln", "empty.kiln\n  (no symbols)\n"},
      {"big.kiln", "big.kiln\n  (file too large to parse; limit 2097152 bytes)\n"},
      {"lib.kiln", "lib.kiln\n  (cannot read: FileNotFound)\n"},
      {"missing.kiln", "missing.kiln\n  (cannot read: FileNotFound)\n"},
      {"README.md", fmt::format("README.md\n  (no outline: {})\n", kNoRow)},
      {"src", fmt::format("src\n  (no outline: {})\n", kNoRow)},
      {"no-such/*.kiln", "(no files matched)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_THAT(map(c.path), IsOkAndHolds(c.want));
  }
  // Only the empty file reached the server.
  std::size_t asked = 0;
  // Each message body counts at most once, and the logs of every server run are added up, so a
  // second request from any of the seven paths would raise the total above 1.
  for (const auto& log : fake_->logs()) {
    for (const std::string& body : log.bodies) {
      asked += body.find("\"textDocument/documentSymbol\"") != std::string::npos ? 1 : 0;
    }
  }
  EXPECT_EQ(asked, 1u);
}

TEST_F(CodeMapTest, TheReasonsOfTheLanguageServerSide) {
  // A folder with no repository above it; the file is addressed by absolute path because it lies
  // outside the working directory.
  const std::string loose = lsp::testing_lsp::beyondAnyRepository(dir_);
  std::ofstream(loose + "/a.kiln") << "x\n";
  startFake(symbolsScript("[]"));
  EXPECT_THAT(map(loose + "/a.kiln"),
              IsOkAndHolds(loose + "/a.kiln\n  (no outline: this file is outside a git workspace, "
                                   "where language servers are not started)\n"));

  // Makes runInMemory pass a null manager. That reason comes before any look at the file:
  // "notes.md" is never written and has an unregistered type, yet it gets the same note as
  // "b.kiln".
  withoutManager_ = true;
  dir_.write("repo/b.kiln", "x\n");
  for (const char* path : {"b.kiln", "notes.md"}) {
    SCOPED_TRACE(path);
    EXPECT_THAT(map(path), IsOkAndHolds(std::string(path) +
                                        "\n  (no outline: language server integration is not "
                                        "available in this context (it is on by default in the "
                                        "main session; --no-lsp turns it off))\n"));
  }
  // Must be undone before the next part, or the missing manager would hide the missing program.
  withoutManager_ = false;

  fake_.reset();  // "kls" leaves PATH
  testing_support::TempDir empty;
  // Replaces PATH until the end of the test, so that the lookup of "kls" fails while the system's
  // own tools stay reachable.
  testing_support::ScopedEnv path("PATH", (empty.path() + ":/usr/bin:/bin").c_str());
  EXPECT_THAT(map("b.kiln"), IsOkAndHolds(std::string("b.kiln\n  (no outline: the 'kls' language "
                                                      "server is not installed (not found in PATH))\n")));
}

// 250 files less the cap of 200 leaves the 50 named in the footer. Since no block here has
// symbols, counting the reason line counts the mapped files.
TEST_F(CodeMapTest, AGlobOfTwoHundredFiftyFilesMapsTwoHundredAndCountsTheRest) {
  fs::create_directories(repo_ + "/docs");
  for (int i = 0; i < 250; ++i) dir_.write(fmt::format("repo/docs/n{:03}.md", i), "x\n");
  auto out = map("docs/*.md");
  ASSERT_THAT(out, testing_support::IsOk());
  const std::string block = fmt::format("\n  (no outline: {})\n", kNoRow);
  std::size_t blocks = 0;
  for (std::size_t at = out->find(block); at != std::string::npos; at = out->find(block, at + 1)) ++blocks;
  EXPECT_EQ(blocks, 200u);
  // Only the common prefix is checked, because ripgrep searches in parallel and does not promise
  // an order of files.
  EXPECT_THAT(*out, StartsWith("docs/n"));
  EXPECT_THAT(*out, testing::EndsWith(block + "\n… 50 more files not shown (cap 200). Narrow the glob.\n"));
}

TEST_F(CodeMapTest, ACancelStopsAGlob) {
  // The delay runs before the reply and keeps the first request open for 300 ms, time enough for
  // the second half of the test to set the flag while a file is with the server.
  startFake(symbolsScript("[]", R"~({"delay_ms": 300}, )~"));
  dir_.write("repo/src/a.kiln", "x\n");
  dir_.write("repo/src/b.kiln", "x\n");
  // Set before the call, so the glob stops at its first check.
  abort_.store(support::kAbortBit);
  EXPECT_THAT(map("src/*.kiln"), ErrorIs(Error::Aborted));

  // The flag must be cleared first: with it still set, the call would stop early and the canceller
  // could wait for a request that never comes.
  abort_.store(0);
  // Started before the call because map blocks this thread. Two files are needed so that a check
  // between files still lies ahead when the flag goes up during the first.
  std::jthread canceller = abortAtFirstSymbolRequest();
  EXPECT_THAT(map("src/*.kiln"), ErrorIs(Error::Aborted));
  canceller.join();
}

TEST_F(CodeMapTest, TheHandlerAnswersPlainText) {
  // The handler is called directly here, without runInMemory, so the manager is set to null by
  // hand.
  context_.lspManager = nullptr;
  auto outcome = codeMapTool(context_, R"({"path":"a.md"})");
  ASSERT_THAT(outcome, testing_support::IsOk());
  EXPECT_EQ(outcome->outputText, fmt::format("a.md\n  (no outline: language server integration is "
                                             "not available in this context (it is on by default "
                                             "in the main session; --no-lsp turns it off))\n"));
  testing_support::TempDir state;
  context_.artifactStoreRoot = state.path();
  // The answer is far longer than 10 bytes, so the output step stores it under the artifact root
  // and returns a capture in place of inline text.
  context_.resultBudgetBytes = 10;
  auto stored = codeMapTool(context_, R"({"path":"a.md"})");
  ASSERT_THAT(stored, testing_support::IsOk());
  EXPECT_EQ(stored->kind, OutcomeKind::SealedCapture);
  EXPECT_EQ(stored->captures.slots[0].mediaKind, CaptureMediaKind::Text);
  // An error of the body passes through the output step unchanged, even with the tiny budget still
  // in force.
  EXPECT_THAT(codeMapTool(context_, "{}"), ErrorIs(Error::MissingPath));
}

}  // namespace
}  // namespace engine::tools
