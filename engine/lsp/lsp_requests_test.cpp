/*
 * Checks the conversions that need no running server: file URIs, language ids, the "initialize"
 * parameters and the flattening of symbol results. Most tests walk a table of cases and name the
 * current row with SCOPED_TRACE, so a failure tells which input caused it. The symbol tests go
 * through collect(), which parses JSON text and runs the json::Value overload on it.
 */
#include "engine/lsp/lsp_requests.h"

#include <unistd.h>

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/lsp/lsp_fixture_test.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"

namespace engine::lsp {
namespace {

namespace json = platform::json;
using testing_lsp::symbolRange;

// Each row is checked in both directions, so its URI must be exactly what the encoder writes, with
// uppercase hex digits. The two UTF-8 bytes of the accented letter are escaped one by one.
TEST(FileUri, PercentEncodesEverythingButUnreservedBytesAndSlashes) {
  struct Case {
    const char* path;
    const char* uri;
  };
  const Case cases[] = {
      {"/repo/src/a.c", "file:///repo/src/a.c"},
      {"/a b/x.c", "file:///a%20b/x.c"},
      {"/p%q#r?s", "file:///p%25q%23r%3Fs"},
      {"/caf\xC3\xA9/x", "file:///caf%C3%A9/x"},
      {"/A-Z_a.z~0", "file:///A-Z_a.z~0"},
      {"/back\\slash:colon+plus", "file:///back%5Cslash%3Acolon%2Bplus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fileUriFromPath(c.path), c.uri);
    EXPECT_EQ(pathFromFileUri(c.uri), c.path);
  }
}

TEST(FileUri, DecodesWhatServersPublish) {
  struct Case {
    const char* uri;
    const char* path;
  };
  const Case cases[] = {
      {"file:///a%20b/c", "/a b/c"},
      {"file:///a%2fb%2Fc", "/a/b/c"},
      {"file:///unencoded space/#", "/unencoded space/#"},
      {"file:///bad%zz%4", "/bad%zz%4"},
      {"file:///end%", "/end%"},
      {"file://", ""},
      {"untitled:Untitled-1", "untitled:Untitled-1"},
      {"FILE:///x", "FILE:///x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(pathFromFileUri(c.uri), c.path);
  }
}

// The plaintext rows each miss for their own reason: no dot, wrong case, an extension that merely
// begins with a known one, one not in the table, and a dot that belongs to a directory.
TEST(LspLanguageId, GoesByTheExactExtension) {
  struct Case {
    const char* path;
    const char* id;
  };
  const Case cases[] = {
      {"src/a.ts", "typescript"}, {"a.tsx", "typescriptreact"}, {"x.kiln", "kiln"},
      {"m.py", "python"},         {"a.js", "javascript"},       {"a.jsx", "javascriptreact"},
      {"main.go", "go"},          {"lib.rs", "rust"},           {"a.c", "c"},
      {"a.cpp", "cpp"},           {"a.h", "c"},                 {"Makefile", "plaintext"},
      {"x.PY", "plaintext"},      {"a.pyi", "plaintext"},       {"a.cc", "plaintext"},
      {"dir.py/file", "plaintext"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lspLanguageId(c.path), c.id);
  }
}

// The quote in the root shows that the URI is JSON-escaped. The expected text passes through fmt,
// so each doubled brace stands for one.
TEST(LspInitializeParams, AreTheFixedTextWithProcessAndRoot) {
  EXPECT_EQ(lspInitializeParams("file:///r\"q"),
            fmt::format(R"({{"processId":{},"rootUri":"file:///r\"q",)"
                        R"("capabilities":{{"textDocument":{{"publishDiagnostics":{{"relatedInformation":false}},)"
                        R"("documentSymbol":{{"hierarchicalDocumentSymbolSupport":true}}}},)"
                        R"("general":{{"positionEncodings":["utf-16"]}}}},"workspaceFolders":null}})",
                        ::getpid()));
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. The entries own their
// strings, so the list outlives the parsed value.
DocumentSymbolList collect(const std::string& resultJson) {
  auto value = json::parse(resultJson);
  EXPECT_TRUE(value.has_value()) << resultJson;
  auto list = collectDocumentSymbols(value ? &*value : nullptr);
  EXPECT_THAT(list, IsOk());
  return list ? std::move(*list) : DocumentSymbolList{};
}

TEST(CollectDocumentSymbols, FlattensTreesDepthFirstWithTheirParents) {
  // The second literal has the delimiter "j" because the detail "double ()" contains a parenthesis
  // followed by a quote, which would end a plain raw string.
  const DocumentSymbolList list = collect(
      R"([{"name":"Shape","kind":5,"detail":"class","range":)" + symbolRange(0, 9) +
      R"j(,"children":[{"name":"area","kind":6,"detail":"double ()","range":)j" + symbolRange(2, 4) +
      R"(},{"name":"grow","kind":6,"range":)" + symbolRange(5, 8) + R"(}]},)" +
      R"({"name":"free","kind":12,"containerName":"ns","range":)" + symbolRange(10, 10) + R"(}])");
  // ASSERT, since the lines below index into the entries.
  ASSERT_EQ(list.entries.size(), 4u);
  const DocumentSymbolEntry& shape = list.entries[0];
  EXPECT_EQ(shape.name, "Shape");
  EXPECT_EQ(shape.kind, 5);
  EXPECT_EQ(shape.detail, "class");
  EXPECT_EQ(shape.parent, std::nullopt);
  EXPECT_EQ(shape.startLine, 1u);
  EXPECT_EQ(shape.endLine, 10u);
  EXPECT_EQ(list.entries[1].name, "area");
  EXPECT_EQ(list.entries[1].parent, "Shape");
  EXPECT_EQ(list.entries[1].detail, "double ()");
  EXPECT_EQ(list.entries[1].startLine, 3u);
  EXPECT_EQ(list.entries[2].name, "grow");
  EXPECT_EQ(list.entries[2].parent, "Shape");
  EXPECT_EQ(list.entries[2].detail, "");
  // A top-level symbol, so its parent comes from "containerName".
  EXPECT_EQ(list.entries[3].parent, "ns");
}

// Every row yields one entry or none. In rows with count 0 the remaining columns are placeholders
// that are not compared.
TEST(CollectDocumentSymbols, ReadsSymbolInformationAndToleratesOddElements) {
  struct Case {
    const char* name;
    std::string json;
    std::size_t count;
    std::uint32_t start, end;
    std::optional<std::string> parent;
    std::int64_t kind;
  };
  // In "line too large" the start is one past the limit and falls back to 1, while the end is the
  // largest accepted value and becomes 4294967295. In "end missing" the end is first read as 1 and
  // then raised to the start, 5. "no range" also carries its kind as a string, which reads as 0.
  const Case cases[] = {
      {"symbol information",
       R"([{"name":"f","kind":12,"containerName":"Foo","location":{"uri":"file:///x","range":)" +
           symbolRange(9, 11) + "}}]",
       1, 10, 12, "Foo", 12},
      {"end above start kept", R"([{"name":"f","range":)" + symbolRange(2, 7) + "}]", 1, 3, 8, std::nullopt, 0},
      {"end before start", R"([{"name":"f","range":)" + symbolRange(7, 2) + "}]", 1, 8, 8, std::nullopt, 0},
      {"end missing", R"([{"name":"f","range":{"start":{"line":4}}}])", 1, 5, 5, std::nullopt, 0},
      {"line -1", R"([{"name":"f","range":{"start":{"line":-1},"end":{"line":-1}}}])", 1, 1, 1,
       std::nullopt, 0},
      {"line too large", R"([{"name":"f","range":{"start":{"line":4294967295},"end":{"line":4294967294}}}])",
       1, 1, 4294967295u, std::nullopt, 0},
      {"no range", R"([{"name":"f","kind":"12"}])", 1, 1, 1, std::nullopt, 0},
      {"empty container", R"([{"name":"f","containerName":""}])", 1, 1, 1, std::nullopt, 0},
      {"not objects and no names", R"([1,"x",null,{"kind":5},{"name":7}])", 0, 0, 0, std::nullopt, 0},
      {"null result", "null", 0, 0, 0, std::nullopt, 0},
      {"an object result", R"({"name":"f"})", 0, 0, 0, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DocumentSymbolList list = collect(c.json);
    ASSERT_EQ(list.entries.size(), c.count);
    if (c.count == 0) continue;
    EXPECT_EQ(list.entries[0].startLine, c.start);
    EXPECT_EQ(list.entries[0].endLine, c.end);
    EXPECT_EQ(list.entries[0].parent, c.parent);
    EXPECT_EQ(list.entries[0].kind, c.kind);
  }
  // A null pointer means no result at all, unlike the row above whose result is a JSON null.
  auto none = collectDocumentSymbols(nullptr);
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->entries.empty());
}

TEST(CollectDocumentSymbols, StopsAt20000EntriesAndDepth64) {
  std::string flat = "[";
  // 30000 symbols against a cap of 20000: s0 to s19999 are kept.
  for (int i = 0; i < 30000; ++i) flat += fmt::format(R"({}{{"name":"s{}","kind":13}})", i ? "," : "", i);
  flat += "]";
  const DocumentSymbolList many = collect(flat);
  ASSERT_EQ(many.entries.size(), 20000u);
  EXPECT_EQ(many.entries.back().name, "s19999");

  // 70 levels: each symbol holds the next as its only child.
  std::string deep;
  // Opens 70 objects, d0 to d69, and the next loop closes them; d65 and everything inside it is
  // dropped.
  for (int i = 0; i < 70; ++i) deep += fmt::format(R"({{"name":"d{}","children":[)", i);
  for (int i = 0; i < 70; ++i) deep += "]}";
  const DocumentSymbolList nested = collect("[" + deep + "]");
  ASSERT_EQ(nested.entries.size(), 65u);  // depths 0 to 64
  EXPECT_EQ(nested.entries.back().name, "d64");
  EXPECT_EQ(nested.entries.back().parent, "d63");

  // A tree that reaches the cap inside its children stops there too.
  std::string wide = R"([{"name":"top","children":[)";
  // The parent takes one of the 20000 places, so 19999 of the 25000 children fit.
  for (int i = 0; i < 25000; ++i) wide += fmt::format(R"({}{{"name":"c{}"}})", i ? "," : "", i);
  wide += "]}]";
  EXPECT_EQ(collect(wide).entries.size(), 20000u);
}

}  // namespace
}  // namespace engine::lsp
