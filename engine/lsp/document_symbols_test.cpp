/*
 * Checks the symbol lookup at three levels: the kind tables and the response conversion as plain
 * functions, the whole call against a scripted fake server, and the whole call against a real
 * clangd. The fake's log of received messages shows what was sent and how many servers were
 * started. The fixture supplies the repository, the manager and the fake, which a test starts with
 * its own script before the first lookup.
 */
#include "engine/lsp/document_symbols.h"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/lsp/lsp_fixture_test.h"
#include "engine/lsp/lsp_requests.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"

namespace engine::lsp {
namespace {

namespace fs = std::filesystem;
using testing_lsp::LspFixture;
using testing_lsp::symbolRange;
using testing_support::FakeServerLog;

// Leaves extra unset. Since SymbolDefinition compares all its members, every match against this
// value also proves that the code under test did not set extra.
SymbolDefinition definition(std::string name, std::string file, std::string signature,
                            std::optional<std::string> parent, std::uint32_t start, std::uint32_t end,
                            SymbolKind kind) {
  SymbolDefinition d;
  d.name = std::move(name);
  d.file = std::move(file);
  d.signature = std::move(signature);
  d.parent = std::move(parent);
  d.startLine = start;
  d.endLine = end;
  d.kind = kind;
  return d;
}

TEST(SymbolKinds, NamesAndTheServersNumbers) {
  const char* names[] = {"function", "method", "struct", "enum", "union", "type", "constant",
                         "variable", "class", "interface", "field", "import", "test", "other"};
  // The enumerator's number is the index into names, so this pins numbers and names together: 0
  // must be "function" and 13 must be "other". Reordering either side fails here.
  for (std::uint8_t i = 0; i < 14; ++i) EXPECT_EQ(symbolKindName(static_cast<SymbolKind>(i)), names[i]);

  struct Case {
    std::int64_t lsp;
    SymbolKind kind;
  };
  // Besides the mapped numbers, the cases take in values just outside the LSP range of 1 to 26 (0,
  // -1 and 27) and unmapped ones inside it, such as 1, 15, 21, 24 and 25.
  const Case cases[] = {
      {1, SymbolKind::Other},      {2, SymbolKind::Import},    {3, SymbolKind::Import},
      {4, SymbolKind::Import},     {5, SymbolKind::Class},     {6, SymbolKind::Method},
      {7, SymbolKind::Field},      {8, SymbolKind::Field},     {9, SymbolKind::Method},
      {10, SymbolKind::Enum},      {11, SymbolKind::Interface}, {12, SymbolKind::Function},
      {13, SymbolKind::Variable},  {14, SymbolKind::Constant}, {15, SymbolKind::Other},
      {21, SymbolKind::Other},     {22, SymbolKind::Field},    {23, SymbolKind::Struct},
      {24, SymbolKind::Other},     {25, SymbolKind::Other},    {26, SymbolKind::Type},
      {0, SymbolKind::Other},      {-1, SymbolKind::Other},    {27, SymbolKind::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(symbolKindFromLsp(c.lsp), c.kind) << c.lsp;
}

// One response mixes both entry shapes of the protocol: nested symbols with a range and children,
// and a flat one with containerName and a location.
TEST(SymbolDefinitionsFromResponse, ConvertsTheResultAndGivesNothingForTheRest) {
  // The piece with the detail uses the delimiter j because its text contains a parenthesis
  // followed by a quote, which would end a plain raw string early.
  const std::string response = R"({"jsonrpc":"2.0","id":4,"result":[{"name":"Shape","kind":5,"range":)" +
                               symbolRange(0, 9) + R"j(,"children":[{"name":"Shape","kind":9,"detail":"()","range":)j" +
                               symbolRange(1, 1) + R"(},{"name":"T","kind":26,"range":)" + symbolRange(2, 2) +
                               R"(}]},{"name":"RED","kind":22,"containerName":"Color","location":{"range":)" +
                               symbolRange(11, 11) + R"(}},{"name":"a.c","kind":1,"range":)" + symbolRange(0, 20) + "}]}";
  // The server counts lines from 0 and the definitions from 1, so the range 0 to 9 becomes 1 to
  // 10. Children follow their parent and carry its name, while RED takes its parent from
  // containerName.
  EXPECT_THAT(symbolDefinitionsFromResponse(response, "src/x"),
              IsOkAndHolds(::testing::ElementsAre(
                  definition("Shape", "src/x", "", std::nullopt, 1, 10, SymbolKind::Class),
                  definition("Shape", "src/x", "()", "Shape", 2, 2, SymbolKind::Method),
                  definition("T", "src/x", "", "Shape", 3, 3, SymbolKind::Type),
                  definition("RED", "src/x", "", "Color", 12, 12, SymbolKind::Field),
                  definition("a.c", "src/x", "", std::nullopt, 1, 21, SymbolKind::Other))));
  // Null, an empty list, an error reply, broken JSON and a top-level array must all succeed with
  // no definitions.
  for (const char* nothing : {R"({"jsonrpc":"2.0","id":4,"result":null})", R"({"jsonrpc":"2.0","id":4,"result":[]})",
                              R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"x"}})", "[",
                              R"([{"name":"f"}])"}) {
    SCOPED_TRACE(nothing);
    EXPECT_THAT(symbolDefinitionsFromResponse(nothing, "p"), IsOkAndHolds(::testing::IsEmpty()));
  }
}

using DocumentSymbolsTest = LspFixture;

TEST_F(DocumentSymbolsTest, SaysWhyNoServerServesAFile) {
  const std::string loose = testing_lsp::beyondAnyRepository(dir_);
  struct Case {
    const char* name;
    bool withManager;
    std::string path;
    LspUnavailability want;
    const char* text;
  };
  // The fake exits as soon as it gets initialize, so the one case that gets as far as starting a
  // server ends as CouldNotStart.
  startFake(R"({"on": {"initialize": [{"exit": 1}]}})");
  // A null text skips the check of the message. The markdown file without a manager shows that the
  // missing manager is reported before the file type is looked at. The last path is relative and
  // is resolved in the manager's directory.
  const Case cases[] = {
      {"no manager, a kiln file", false, repo_ + "/a.kiln", {"", LspUnavailableKind::NoManager},
       "language server integration is not available in this context (it is on by default in the "
       "main session; --no-lsp turns it off)"},
      {"no manager, a markdown file", false, "notes.md", {"", LspUnavailableKind::NoManager}, nullptr},
      {"markdown", true, repo_ + "/README.md", {"", LspUnavailableKind::NoServerRegistered},
       "no language server is registered for this file type"},
      {"outside git", true, loose + "/a.kiln", {"", LspUnavailableKind::OutsideGit},
       "this file is outside a git workspace, where language servers are not started"},
      {"no answer to initialize", true, "src/a.kiln", {"kls", LspUnavailableKind::CouldNotStart},
       "the 'kls' language server could not be started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = lspDocumentSymbols(c.withManager ? manager_.get() : nullptr, c.path, "text");
    ASSERT_THAT(result, IsOk());
    ASSERT_TRUE(result->unavailable.has_value());
    EXPECT_EQ(*result->unavailable, c.want);
    if (c.text != nullptr) {
      EXPECT_EQ(lspUnavailableReason(*result->unavailable), c.text);
    }
    EXPECT_TRUE(result->symbols.empty());
  }
  // Only the one kiln file inside the repository started a server.
  EXPECT_EQ(fake_->logs().size(), 1u);

  // The command must be gone from PATH before the lookup below. PATH then points to an empty
  // directory, so a kls installed on the machine cannot be found either.
  fake_.reset();  // no "kls" on PATH any more
  testing_support::TempDir empty;
  testing_support::ScopedEnv path("PATH", empty.path().c_str());
  LspManager manager(LspManagerOptions{repo_});
  auto missing = lspDocumentSymbols(&manager, "src/b.kiln", "text");
  ASSERT_THAT(missing, IsOk());
  ASSERT_TRUE(missing->unavailable.has_value());
  EXPECT_EQ(lspUnavailableReason(*missing->unavailable),
            "the 'kls' language server is not installed (not found in PATH)");
}

TEST_F(DocumentSymbolsTest, AsksTheServerAboutTheCallersTextAndKeepsTheCallersPath) {
  fs::create_directories(repo_ + "/pkg");
  // This marker makes pkg, and not the repository above it, the workspace root. The test itself
  // does not write shape.kiln, so the text the server gets can come only from the argument.
  dir_.write("repo/pkg/build.kiln", "");
  startFake(R"({"on": {"textDocument/documentSymbol": [{"respond": [
      {"name": "Shape", "kind": 5, "range": )" + symbolRange(0, 9) + R"j(, "children": [
        {"name": "area", "kind": 6, "detail": "double ()", "range": )j" + symbolRange(2, 4) + R"(},
        {"name": "grow", "kind": 6, "range": )" + symbolRange(5, 8) + R"(}]}]}]}})");
  auto result = lspDocumentSymbols(manager_.get(), "pkg/shape.kiln", "shape text");
  ASSERT_THAT(result, IsOk());
  ASSERT_FALSE(result->unavailable.has_value());
  EXPECT_THAT(result->symbols,
              ::testing::ElementsAre(
                  definition("Shape", "pkg/shape.kiln", "", std::nullopt, 1, 10, SymbolKind::Class),
                  definition("area", "pkg/shape.kiln", "double ()", "Shape", 3, 5, SymbolKind::Method),
                  definition("grow", "pkg/shape.kiln", "", "Shape", 6, 9, SymbolKind::Method)));

  // The server ran for the folder of the root marker and was told the caller's text under the
  // absolute path, in the manager's directory.
  const std::vector<FakeServerLog> logs = fake_->logs();
  ASSERT_EQ(logs.size(), 1u);
  const std::string uri = testing_lsp::jsonString(fileUriFromPath(repo_ + "/pkg/shape.kiln"));
  // The bodies are indexed below, so a log that is too short has to stop the test here.
  ASSERT_GE(logs[0].bodies.size(), 4u);
  // The searched string includes its quotes, so the URI has to match as a whole; the repository's
  // own URI or that of a file under pkg would not do.
  EXPECT_NE(logs[0].bodies[0].find(testing_lsp::jsonString(fileUriFromPath(repo_ + "/pkg"))), std::string::npos);
  // The open message has to stand before the symbol request in the log, since the server must know
  // the text before it is asked about it.
  EXPECT_EQ(logs[0].bodies[2], R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":)" +
                                   uri + R"(,"languageId":"kiln","version":0,"text":"shape text"}}})");
  EXPECT_EQ(logs[0].bodies[3], R"({"jsonrpc":"2.0","id":2,"method":"textDocument/documentSymbol","params":{"textDocument":{"uri":)" +
                                   uri + "}}}");

  // A second call changes the document rather than opening it again.
  auto again = lspDocumentSymbols(manager_.get(), repo_ + "/pkg/shape.kiln", "new text");
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->symbols.size(), 3u);
  EXPECT_EQ(again->symbols[0].file, repo_ + "/pkg/shape.kiln");
  // Waits for six bodies: the four checked above, the change at index 4 and the second request
  // after it. The size of 1 also shows that no second server was started.
  fake_->waitFor("the didChange", [](const std::vector<FakeServerLog>& l) {
    return l.size() == 1 && l[0].bodies.size() >= 6 &&
           l[0].bodies[4].find(R"("method":"textDocument/didChange")") != std::string::npos;
  });
}

// A server that answers without a list still counts as available: the reason stays empty and so do
// the symbols. The scripts answer with null, with an error and with an object in place of an
// array.
TEST_F(DocumentSymbolsTest, AServerAnswerThatIsNotAListGivesNoSymbols) {
  for (const char* actions : {R"([{"respond": null}])", R"([{"respond_error": {"code": 1, "message": "m"}}])",
                              R"([{"respond": {"name": "x"}}])"}) {
    SCOPED_TRACE(actions);
    // Doubled braces are fmt's escape for literal ones; the single pair in the middle takes the
    // scripted actions.
    startFake(fmt::format(R"({{"on": {{"textDocument/documentSymbol": {}}}}})", actions));
    auto result = lspDocumentSymbols(manager_.get(), "src/a.kiln", "t");
    ASSERT_THAT(result, IsOk());
    EXPECT_FALSE(result->unavailable.has_value());
    EXPECT_TRUE(result->symbols.empty());
  }
}

TEST(DocumentSymbolsClangd, OutlinesASmallCFile) {
  testing_support::TempDir dir;
  const std::string repo = dir.file("repo");
  // A fatal failure inside the helper only returns from the helper, so this wrapper is what ends
  // the test too.
  ASSERT_NO_FATAL_FAILURE(testing_lsp::initClangdRepository(repo));
  const std::string text(testing_lsp::kClangdPointSource);
  dir.write("repo/src/a.c", text);

  LspManager manager(LspManagerOptions{repo});
  auto result = lspDocumentSymbols(&manager, "src/a.c", text);
  ASSERT_THAT(result, IsOk());
  // The streamed reason is evaluated only when the assertion fails, which is just when unavailable
  // holds a value to dereference.
  ASSERT_FALSE(result->unavailable.has_value()) << lspUnavailableReason(*result->unavailable);
  // clangd 14 reports a C struct as a Class.
  EXPECT_THAT(result->symbols,
              ::testing::ElementsAre(
                  definition("point", "src/a.c", "struct", std::nullopt, 1, 1, SymbolKind::Class),
                  definition("x", "src/a.c", "int", "point", 1, 1, SymbolKind::Field),
                  definition("y", "src/a.c", "int", "point", 1, 1, SymbolKind::Field),
                  definition("add", "src/a.c", "int (int, int)", std::nullopt, 3, 5, SymbolKind::Function),
                  definition("main", "src/a.c", "int (void)", std::nullopt, 7, 10, SymbolKind::Function)));
}

}  // namespace
}  // namespace engine::lsp
