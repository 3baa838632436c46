/*
 * Checks the markdown import from its pure rules up to whole file-tool calls. Two fixtures drive
 * the Write and Edit handlers, or the import function itself, against a fake command line and a
 * fake daemon. A failed import does not show in a handler's result, so the tests read the AutoMem
 * counters, lastError, the argument log and, on the command line, the fake store file. The hook
 * must be installed before a handler writes, which each fixture does once per suite. The log lines
 * come from a child process whose error output the parent test compares.
 */
#include "engine/kg/kg_markdown_import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_daemon_client.h"
#include "engine/kg/kg_fake_cli_test.h"
#include "engine/kg/kg_fake_daemon_test.h"
#include "engine/kg/kg_tool_install.h"
#include "engine/support/log_capture_test.h"
#include "platform/hash/wyhash.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/file_tools/edit_tool.h"
#include "engine/tools/file_tools/read_state.h"
#include "engine/tools/file_tools/write_tool.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Has to spell the suite and test name of the child test below, DISABLED_ prefix included;
// renaming one without the other leaves the parent test with no child to run.
constexpr std::string_view kLogChild = "KgMarkdownImportLogChild.DISABLED_Run";

// Builds a JSON string literal for handler input and for comparing logged arguments. Quotes,
// backslashes and newlines are escaped and other bytes are copied as they are: a"b becomes "a\"b"
// with its outer quotes.
std::string jsonText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// The path must exist: canonical throws otherwise. Tests therefore create a file before they ask
// for its source key or temp name.
std::string realPathOf(const std::string& path) { return std::filesystem::canonical(path).string(); }

// ---- Pure rules ----

TEST(ImportedDocumentId, TheFirstDocumentMarkerFollowedByDigits) {
  struct Case {
    std::string_view output;
    std::optional<std::uint64_t> want;
  };
  // The two 20-digit rows sit on either side of the 64-bit limit: ...615 is the largest value that
  // fits, ...616 is one more and gives none. In "document=x document=5" the first marker has no
  // digit after it, and the 5 behind the second one must not be picked up.
  const Case cases[] = {
      {"document=17\n", 17},
      {"imported document=42 chunks=3", 42},
      {"document=18446744073709551615", 18446744073709551615ull},
      {"document=18446744073709551616", std::nullopt},
      {"document=x document=5", std::nullopt},
      {"document=", std::nullopt},
      {"node 9", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parseImportedDocumentId(c.output), c.want);
  }
}

TEST(CanonicalPathWithinRoot, RealPathsComparedWithASlashBoundary) {
  TempDir dir;
  const std::string ws = dir.path() + "/ws";
  std::filesystem::create_directories(ws + "/docs");
  std::filesystem::create_directories(dir.path() + "/ws-other");
  dir.write("ws/docs/a.md", "a");
  dir.write("ws-other/b.md", "b");
  dir.write("outside.md", "o");
  // The two links cross the root in opposite directions. link.md lies inside by name but resolves
  // outside, so it must be refused; docs-link lies outside by name but resolves into ws/docs, so
  // it must be accepted.
  std::filesystem::create_symlink(dir.path() + "/outside.md", ws + "/link.md");
  std::filesystem::create_symlink(ws + "/docs", dir.path() + "/docs-link");
  const std::string root = realPathOf(ws);

  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  // The expected paths start with the resolved root, since the temp directory may itself be
  // reached through a link. "ws-other" shares the bytes of "ws" and fails because no slash follows
  // them; the root itself is accepted.
  const Case cases[] = {
      {ws + "/docs/a.md", root + "/docs/a.md"},
      {ws + "/docs/../docs/a.md", root + "/docs/a.md"},
      {dir.path() + "/docs-link/a.md", root + "/docs/a.md"},
      {ws, root},
      {dir.path() + "/ws-other/b.md", std::nullopt},
      {ws + "/link.md", std::nullopt},
      {ws + "/docs/missing.md", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(canonicalPathWithinRoot(ws, c.path), c.want);
  }
  // A root that cannot be resolved gives none even though the file exists.
  EXPECT_EQ(canonicalPathWithinRoot(dir.path() + "/gone", ws + "/docs/a.md"), std::nullopt);
}

TEST(MarkdownSourceKey, WyhashWithSeed40509) {
  EXPECT_EQ(markdownSourceKey("/w/notes.md"), platform::hash::wyhash("/w/notes.md", 40509));
  // The unseeded hash must differ, which catches a key made without the seed.
  EXPECT_NE(markdownSourceKey("/w/notes.md"), platform::hash::wyhash("/w/notes.md"));
}

// ---- Through Write and Edit, on the command line ----

class MarkdownImportCliTest : public FakeVexlinCliTest {
 protected:
  // As the runtime does: the memory tools' install puts the import into the file tools.
  static void SetUpTestSuite() { installKgToolHandlers(); }

  // The working directory is created here because a root that does not resolve contains no path,
  // and then no write would be imported.
  MarkdownImportCliTest() {
    std::filesystem::create_directories(ws_ + "/docs");
    context_.kgTransport = &transport_;
    context_.workingDirectory = ws_;
    context_.readState = &readState_;
    context_.errorDetail = &detail_;
  }

  // Goes through the tool handler so that the file-written hook runs. The result is that of the
  // file write; a failed import leaves it successful, so tests look at the counters as well.
  std::expected<std::string, Error> write(const std::string& path, std::string_view content) {
    return writeToolHandler(context_, "{\"file_path\":" + jsonText(path) + ",\"content\":" +
                                          jsonText(content) + "}");
  }
  // The temp file name the command line uses for the file's source key.
  std::string tempNameOf(const std::string& path) {
    // The key is printed as hex without leading zeros, unlike the 16-digit form in the daemon's
    // request body. The file must exist by now, as its canonical path is hashed.
    return *transport_.storePath + ".mdimport." +
           fmt::format("{:x}", markdownSourceKey(realPathOf(path))) + ".tmp";
  }
  std::vector<std::string> importLines() {
    std::vector<std::string> out;
    for (const std::string& line : argvLines())
      if (line.starts_with("[\"import-md-doc\"")) out.push_back(line);
    return out;
  }
  // The text is copied under the lock that guards it; the counters next to it are read with load()
  // and need no lock.
  std::string lastFailure() {
    std::lock_guard guard(transport_.autoMem.lock);
    return transport_.autoMem.lastFailure;
  }

  std::string ws_ = dir_.path() + "/ws";
  ToolContext context_;
  ReadStateMap readState_;
  std::string detail_;
};

TEST_F(MarkdownImportCliTest, AWriteOfNotesImportsTheFileThenAttachesTheDocument) {
  const std::string path = ws_ + "/docs/notes.md";
  ASSERT_TRUE(write(path, "# Notes\nuse pnpm\n").has_value());
  // Computed after the write, because the file did not exist before it.
  const std::string temp = tempNameOf(path);

  const std::vector<std::string> lines = argvLines();
  // Other commands may come before the import, so its position is searched for and kept. The
  // search for govern-node starts behind it, which proves the order as well as the presence of the
  // attachment.
  std::size_t at = 0;
  while (at < lines.size() && !lines[at].starts_with("[\"import-md-doc\"")) ++at;
  ASSERT_LT(at, lines.size()) << "no import-md-doc command";
  EXPECT_EQ(lines[at], "[\"import-md-doc\"," + jsonText(*transport_.storePath) +
                           ",\"--source-label\",\"notes.md\",\"--\"," + jsonText(temp) + "]");
  // The attachment follows: the document governed under the project's docs anchor.
  bool governed = false;
  for (std::size_t i = at + 1; i < lines.size(); ++i) {
    if (lines[i].starts_with("[\"govern-node\"")) {
      EXPECT_THAT(lines[i], HasSubstr(R"("--schema-type","document","--",)"));
      governed = true;
    }
  }
  EXPECT_TRUE(governed);
  // The temp file must be gone once the import has ended, though its name was passed to the
  // command.
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_EQ(transport_.autoMem.imported.load(), 1u);
  EXPECT_EQ(transport_.autoMem.failed.load(), 0u);
  // The fake's document holds the content under the key the temp name carries.
  EXPECT_THAT(TempDir::read(*transport_.storePath), HasSubstr(R"("name":"# Notes\nuse pnpm\n")"));
}

TEST_F(MarkdownImportCliTest, NamesOtherThanALowercaseMdInsideTheWorkingDirectoryImportNothing) {
  std::filesystem::create_directories(dir_.path() + "/elsewhere");
  // Each path breaks one rule: the reserved name at two depths, the upper-case ending, the longer
  // ending, and a place outside the working directory.
  const std::string paths[] = {ws_ + "/MEMORY.md", ws_ + "/docs/MEMORY.md", ws_ + "/NOTES.MD",
                               ws_ + "/notes.markdown", dir_.path() + "/elsewhere/notes.md"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(write(path, "# kept out\n").has_value());
  }
  EXPECT_THAT(importLines(), testing::IsEmpty());
  EXPECT_EQ(transport_.autoMem.imported.load(), 0u);
  // A file that is not eligible is skipped, not failed, so neither counter may move.
  EXPECT_EQ(transport_.autoMem.failed.load(), 0u);
}

TEST_F(MarkdownImportCliTest, AnEditImportsTheWholeNewContent) {
  const std::string path = ws_ + "/plan.md";
  ASSERT_TRUE(write(path, "step one\n").has_value());
  const std::string input = "{\"file_path\":" + jsonText(path) +
                            ",\"old_string\":\"one\",\"new_string\":\"two\"}";
  ASSERT_TRUE(editToolHandler(context_, input).has_value()) << detail_;
  // One import comes from the Write and one from the Edit.
  ASSERT_EQ(importLines().size(), 2u);
  EXPECT_EQ(importLines()[0], importLines()[1]);  // the same key, so the same temp name
  EXPECT_EQ(transport_.autoMem.imported.load(), 2u);
  // The stored text is the whole file after the edit, "step two\n", not just the replacement
  // "two".
  EXPECT_THAT(TempDir::read(*transport_.storePath), HasSubstr(R"("name":"step two\n")"));
}

TEST_F(MarkdownImportCliTest, ABlankFileDeletesItsDocumentWithoutALabelOrAnAttachment) {
  const std::string path = ws_ + "/docs/notes.md";
  ASSERT_TRUE(write(path, "# Notes\n").has_value());
  // Counts all logged commands so far, so that the check below also catches an attachment command
  // sent after the deletion.
  const std::size_t before = argvLines().size();
  ASSERT_TRUE(write(path, " \t\r\n").has_value());
  const std::vector<std::string> lines = argvLines();
  // Exactly one more command: the import itself, with no govern-node behind it.
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back(),
            "[\"import-md-doc\"," + jsonText(*transport_.storePath) + ",\"--\"," + jsonText(tempNameOf(path)) + "]");
  // A successful deletion counts as an import too: one upsert and one deletion make 2.
  EXPECT_EQ(transport_.autoMem.imported.load(), 2u);
  EXPECT_THAT(TempDir::read(*transport_.storePath), testing::Not(HasSubstr("# Notes")));
}

// Covers both ways a name can lead to another file: refusing to follow links stops the symbolic
// one, while the hard link is a regular file and is told apart by its link count of two.
TEST_F(MarkdownImportCliTest, ALinkPlantedAtTheTempNameIsRefusedAndNothingIsWrittenThroughIt) {
  const std::string path = ws_ + "/docs/notes.md";
  // Created outside the tool, so that the path resolves and the temp name is known before the
  // first import is tried.
  dir_.write("ws/docs/notes.md", "old\n");
  const std::string temp = tempNameOf(path);
  const std::string victim = dir_.write("victim.txt", "keep me\n");
  context_.readState = nullptr;  // the file was never read through Write
  struct Case {
    std::string_view name;
    bool hard;
  };
  for (const Case c : {Case{"symbolic link", false}, Case{"hard link", true}}) {
    SCOPED_TRACE(c.name);
    // Clears the link of the previous round. remove() takes away the link itself and leaves the
    // victim in place; in the first round there is nothing to remove.
    std::filesystem::remove(temp);
    if (c.hard) {
      std::filesystem::create_hard_link(victim, temp);
    } else {
      std::filesystem::create_symlink(victim, temp);
    }
    // The counter keeps its value from round to round, so each round is compared with its own
    // start.
    const std::uint32_t failed = transport_.autoMem.failed.load();
    // The file write still succeeds; the refusal concerns the temp file alone.
    ASSERT_TRUE(write(path, "# secret plan\n").has_value());
    EXPECT_EQ(TempDir::read(victim), "keep me\n");
    EXPECT_EQ(transport_.autoMem.failed.load(), failed + 1);
    EXPECT_EQ(transport_.lastError(), "写 md 临时文件失败");
    EXPECT_EQ(lastFailure(), "Data: notes.md");
    // symlink_status looks at the name itself without following it. The refused entry is still
    // there, so a refusal does not delete what it did not create.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
  }
  EXPECT_THAT(importLines(), testing::IsEmpty());
}

// The second round shows that a Degraded import does not switch the hook off: the next write is
// tried again and counted again.
TEST_F(MarkdownImportCliTest, ADaemonOwnedStoreFailsEveryImportWithDegraded) {
  transport_.storeDaemonOwned = true;
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(write(ws_ + "/notes.md", fmt::format("take {}\n", i)).has_value());
    EXPECT_EQ(transport_.autoMem.failed.load(), static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(lastFailure(), "Degraded: notes.md");
  EXPECT_THAT(importLines(), testing::IsEmpty());
}

TEST_F(MarkdownImportCliTest, OutputWithoutADocumentIdFailsWithItsStart) {
  // The stdout has blanks at both ends and a marker without digits. The expected error text shows
  // that the output is trimmed before it is quoted.
  script(R"({"import-md-doc":{"exit":0,"stdout":"  document=x document=5\n"}})");
  EXPECT_THAT(importMarkdownDocument(transport_, "# a\n", 0xabc, true, "a.md"), ErrorIs(Error::Data));
  EXPECT_EQ(transport_.lastError(), "import-md-doc 输出无 document id: document=x document=5");
  script(R"({"import-md-doc":{"exit":0,"stdout":"ok document=31 done"}})");
  // Called directly with empty content, the form a blank file takes, without attachment or label.
  // The id is still read from the output, so 31 comes back.
  EXPECT_THAT(importMarkdownDocument(transport_, "", 0xabc, false, std::nullopt), IsOkAndHolds(31u));
  // Key 0xabc gives the name part "abc", with no padding.
  EXPECT_FALSE(std::filesystem::exists(*transport_.storePath + ".mdimport.abc.tmp"));
}

TEST_F(MarkdownImportCliTest, AFailedAttachmentNamesTheImportedDocument) {
  // The import succeeds and the attachment after it fails, which leaves a document that exists but
  // hangs under no project.
  script(R"({"import-md-doc":{"exit":0,"stdout":"document=77\n"},)"
         R"("govern-node":{"exit":1,"stderr":"vexlin: error: NotFound\n"}})");
  EXPECT_THAT(importMarkdownDocument(transport_, "# a\n", 1, true, "a.md"), ErrorIs(Error::Data));
  // The message carries the id 77 because the call returns an error instead of it; this text is
  // where the caller can still learn which document was imported.
  EXPECT_EQ(transport_.lastError(),
            "document 77 已导入但挂接项目失败(Data: vexlin: error: NotFound)。可 /kg forget 77");
}

TEST_F(MarkdownImportCliTest, ImportsOfOneKeyRunOneAtATime) {
  // Each command waits before it reads its temp file: without the per-key lock another import's
  // write or removal of the same file would reach it.
  script(R"({"import-md-doc":{"delay_ms":30}})");
  constexpr int kImports = 4;
  // Every slot starts as an error, so a thread that never stored its result would fail the check
  // below.
  std::vector<std::expected<std::uint64_t, Error>> results(kImports, std::unexpected(Error::Data));
  {
    // The threads join when this vector goes out of scope at the closing brace, so the results are
    // read after all of them have finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kImports; ++i) {
      threads.emplace_back([&, i] {
        // Each thread writes its own slot, so the vector needs no lock. The content differs while
        // the key is the same, which makes all four imports want the same temp file.
        results[static_cast<std::size_t>(i)] =
            importMarkdownDocument(transport_, fmt::format("# take {}\n", i), 0x5eed, false, "n.md");
      });
    }
  }
  for (const auto& r : results) EXPECT_TRUE(r.has_value()) << errorName(r.error());
  EXPECT_EQ(importLines().size(), static_cast<std::size_t>(kImports));
}

// ---- The log lines, in a child process ----

TEST(KgMarkdownImportLogChild, DISABLED_Run) {
  // Fails at once when the test is started by hand with disabled tests enabled, since it works
  // only under the parent's logger scenario.
  ASSERT_NE(support::testing_logs::loggerScenario(), nullptr);
  installKgMarkdownImport();
  // The parent test sets this variable and has already created ws/docs beneath it.
  const std::string root = std::getenv("KG_TEST_DIR");
  KgTransport transport;
  transport.kind = KgTransportKind::exclusive_cli;
  transport.storePath = root + "/store.kg";
  transport.executablePath = ORVANE_FAKE_VEXLIN_PROGRAM;
  transport.domain = "proj";
  transport.storeReady = true;
  // Creates the store before the first import. The last argument is false because this command
  // changes the store; the node readers pass true.
  ASSERT_TRUE(
      runKgCommand(transport, std::vector<std::string>{"init", *transport.storePath}, false).has_value());
  ToolContext context;
  context.kgTransport = &transport;
  context.workingDirectory = root + "/ws";
  const std::string path = root + "/ws/docs/notes.md";
  std::string detail;
  context.errorDetail = &detail;
  auto write = [&](std::string_view content) {
    return writeToolHandler(context, "{\"file_path\":" + jsonText(path) + ",\"content\":" +
                                         jsonText(content) + "}");
  };
  // The three writes lead to the three log lines the parent expects, in order: an upsert, a
  // deletion for blank content, and a failure.
  ASSERT_TRUE(write("# Notes\n").has_value());
  ASSERT_TRUE(write("\n").has_value());
  // Switched on after the first two imports, so that the third fails with Degraded and logs a
  // warning.
  transport.storeDaemonOwned = true;
  ASSERT_TRUE(write("# again\n").has_value());
}

TEST(KgMarkdownImportLog, ImportDeletionAndFailureLines) {
  using support::LogLevel;
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "/ws/docs");
  // The log level is set for the child alone, through its environment. Info has to be enabled for
  // "kg", as two of the three expected lines are info lines.
  const auto run = support::testing_logs::runLoggerScenario(
      kLogChild, "automem", {"QUARNIKS_LOG=kg:info", "KG_TEST_DIR=" + dir.path()});
  const std::string info = support::testing_logs::linePrefix(LogLevel::Info, "kg");
  const std::string warn = support::testing_logs::linePrefix(LogLevel::Warn, "kg");
  // The store is fresh, so the document is its first node.
  EXPECT_THAT(run.err, HasSubstr(info + "AutoMem markdown 入图(upsert): notes.md → document 1\n"));
  EXPECT_THAT(run.err, HasSubstr(info + "AutoMem markdown 图删除(空 upsert): notes.md\n"));
  EXPECT_THAT(run.err, HasSubstr(warn + "AutoMem markdown 入图失败(Degraded): notes.md\n"));
}

// ---- Through the daemon ----

class MarkdownImportDaemonTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { installKgMarkdownImport(); }

  MarkdownImportDaemonTest() : logEnv_("FAKE_VEXLIN_ARGV_LOG", dir_.file("argv.log").c_str()) {
    std::filesystem::create_directories(ws_);
    transport_.kind = KgTransportKind::daemon;
    transport_.storeDaemonOwned = true;
    transport_.domain = "proj";
    // The expected build id and schema digest are the fake daemon's constants. The 10000 ms limit
    // appears again as timeoutMs in the request bodies checked below.
    auto client = createKgDaemonClient({.baseUrl = daemon_.baseUrl(),
                                        .apiKey = std::string(kApiKey),
                                        .expectedBuildId = kBuildId,
                                        .expectedSchemaDigest = kDigest,
                                        .sessionId = std::nullopt,
                                        .timeLimitMs = 10000});
    // EXPECT rather than ASSERT, because a constructor cannot use the fatal form. The guard on the
    // next line keeps a failed client from being dereferenced.
    EXPECT_TRUE(client.has_value());
    if (client) transport_.daemonClient = std::move(*client);
    transport_.storeReady = true;
    // The run has scoped the "document" type already: the fake daemon reports the store change
    // of a first "schema-scope" as a commit, which the client refuses for a read.
    transport_.scopeCache.scopedCustomTypes.insert("document");
    context_.kgTransport = &transport_;
    context_.workingDirectory = ws_;
    context_.errorDetail = &detail_;
  }

  void write(const std::string& path, std::string_view content) {
    ASSERT_TRUE(writeToolHandler(context_, "{\"file_path\":" + jsonText(path) + ",\"content\":" +
                                               jsonText(content) + "}")
                    .has_value())
        << detail_;
  }
  // The raw bodies of the import requests the daemon received.
  std::vector<std::string> importBodies() {
    std::vector<std::string> out;
    std::ifstream in(dir_.file("argv.log"));
    for (std::string line; std::getline(in, line);) {
      auto parsed = platform::json::parse(line);
      // An import is logged as a pair of route and raw body. Lines of another shape belong to
      // other commands and are passed over.
      if (!parsed || !parsed->isArray() || parsed->asArray()->size() != 2) continue;
      if ((*parsed->asArray())[0].asString() != "/api/import-markdown") continue;
      out.emplace_back(*(*parsed->asArray())[1].asString());
    }
    return out;
  }
  // Collects the first element of each logged array: a command's verb, or the route for an import.
  std::vector<std::string> verbs() {
    std::vector<std::string> out;
    std::ifstream in(dir_.file("argv.log"));
    for (std::string line; std::getline(in, line);) {
      auto parsed = platform::json::parse(line);
      if (parsed && parsed->isArray() && !parsed->asArray()->empty())
        out.emplace_back(*(*parsed->asArray())[0].asString());
    }
    return out;
  }

  // The order of these members matters, as they are constructed in it: the directory comes first
  // because the others take paths from it, and the log variable is set before the daemon is
  // constructed.
  TempDir dir_;
  ScopedEnv logEnv_;
  FakeDaemon daemon_{dir_};
  std::string ws_ = dir_.path() + "/ws";
  KgTransport transport_;
  ToolContext context_;
  std::string detail_;
};

TEST_F(MarkdownImportDaemonTest, TheSameFileSendsTheSameKeyAndABlankOneDeletes) {
  const std::string path = ws_ + "/notes.md";
  // Upsert, delete, upsert again: each upsert attaches a new document. (The fake daemon reports
  // a write that changes nothing, such as governing the same document twice, without a commit,
  // which the client takes for an ambiguous outcome.)
  write(path, "# Notes\n");
  write(path, "  \n");
  write(path, "# Notes, again\n");
  const std::vector<std::string> bodies = importBodies();
  ASSERT_EQ(bodies.size(), 3u);
  // On the wire the key is padded to 16 hex digits, so a key with leading zeros keeps them.
  const std::string key = fmt::format("{:016x}", markdownSourceKey(realPathOf(path)));
  EXPECT_THAT(bodies[0], MatchesRegex(R"(\{"protocolVersion":2,"requestId":"quarniks-md-[0-9a-f]{32}",)"
                                      R"("markdown":"# Notes\\n","sourceKey":")" +
                                      key + R"(","sourceLabel":"notes.md","timeoutMs":10000\})"));
  // The content "  \n" is sent as an empty string, with a null label, under the unchanged key;
  // that is the form of a deletion.
  EXPECT_THAT(bodies[1], HasSubstr(R"("markdown":"","sourceKey":")" + key + R"(","sourceLabel":null,)"));
  EXPECT_THAT(bodies[2], HasSubstr(R"("sourceKey":")" + key + R"(","sourceLabel":"notes.md")"));
  // The first 80 bytes end with the comma after the request id: 46 bytes up to its hex part, 32
  // hex digits, a quote and a comma. A difference there can come only from the id, not from the
  // markdown.
  EXPECT_NE(bodies[0].substr(0, 80), bodies[2].substr(0, 80));  // a fresh request id each time
  EXPECT_EQ(transport_.autoMem.imported.load(), 3u);
  EXPECT_EQ(transport_.autoMem.failed.load(), 0u);
  // The first upsert attached the new document through the daemon's command route.
  EXPECT_THAT(verbs(), testing::Contains("govern-node"));
}

TEST_F(MarkdownImportDaemonTest, WhileARequestIsAmbiguousNothingIsSent) {
  {
    // Puts the client into the state an earlier request with an unknown outcome leaves behind,
    // under the lock that guards the id.
    std::lock_guard guard(transport_.daemonClient->shared->ambiguityLock);
    transport_.daemonClient->shared->ambiguousRequestId = "quarniks-earlier";
  }
  EXPECT_THAT(importMarkdownDocument(transport_, "# a\n", 1, true, "a.md"),
              ErrorIs(Error::AmbiguousCommit));
  // The error names the earlier request that blocks the import, not a new one.
  EXPECT_EQ(transport_.lastError(),
            "Vexlin daemon transport: AmbiguousCommit request_id=quarniks-earlier");
  EXPECT_THAT(importBodies(), testing::IsEmpty());
}

TEST_F(MarkdownImportDaemonTest, AFailedExitIsDataWithTheDaemonsErrorOutput) {
  daemon_.setFaults(R"({"import-md-doc":{"stderr":"  vexlin: error: InvalidRecord: bad markdown\n"}})");
  EXPECT_THAT(importMarkdownDocument(transport_, "# a\n", 1, true, "a.md"), ErrorIs(Error::Data));
  // The daemon's error output is passed on with its outer blanks trimmed.
  EXPECT_EQ(transport_.lastError(), "vexlin: error: InvalidRecord: bad markdown");
}

TEST_F(MarkdownImportDaemonTest, AClearedStoreReadyFlagSendsNothing) {
  transport_.storeReady = false;
  write(ws_ + "/notes.md", "# Notes\n");
  EXPECT_THAT(importBodies(), testing::IsEmpty());
  EXPECT_EQ(transport_.autoMem.failed.load(), 1u);
  // Held to the end of the test, while the failure text is compared.
  std::lock_guard guard(transport_.autoMem.lock);
  EXPECT_EQ(transport_.autoMem.lastFailure, "Degraded: notes.md");
}

}  // namespace
}  // namespace engine::tools
