/*
 * Runs the notebook edit handler on real files in a temporary directory and compares what it
 * leaves behind with what it answers. A test may look at four results of one call: the answer
 * line, the notebook parsed back from disk, the report given to the change sink, and the source
 * pair stored in the mutation cache. The fixture wires sink and cache into the context before the
 * test body runs. Most tests call the handler directly; one passes replace options to stop the
 * write, and the last goes through the executor by tool name.
 */
#include "engine/tools/file_tools/notebook_edit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/json_escape.h"
#include "engine/support/json_indented.h"
#include "engine/tools/core/executor_fixture_test.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/file_tools/install.h"
#include "engine/tools/files/mutation_record.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

namespace json = platform::json;
using testing_support::ErrorIs;
using testing_support::TempDir;
using tool_testing::keysOf;

// A notebook as a notebook editor writes it: one-space indentation, a final line feed.
constexpr std::string_view kNotebook = R"nb({
 "cells": [
  {
   "cell_type": "markdown",
   "id": "intro",
   "metadata": {},
   "source": ["# Title\n", "Some text"]
  },
  {
   "cell_type": "code",
   "execution_count": 3,
   "id": "calc",
   "metadata": {},
   "outputs": [{"name": "stdout", "output_type": "stream", "text": ["4\n"]}],
   "source": ["x = 2\n", "print(x * 2)"]
  }
 ],
 "metadata": {"language_info": {"name": "python"}, "title": "Caf\u00e9 \u20ac"},
 "nbformat": 4,
 "nbformat_minor": 5
}
)nb";

// An owning copy of one report, so a test can still inspect it after the handler has returned.
struct SeenChange {
  std::string path;
  std::uint64_t beforeBytes = 0;
  std::uint64_t afterBytes = 0;
  std::optional<std::string> diff;
  bool existedBefore = false;
  bool unchanged = false;
  bool hasDiff = false;
};

// The untyped pointer must be the address of a vector of SeenChange, as the fixture's constructor
// passes it; the cast has no check of its own.
void collectChange(void* context, const FileChangeReport& report) {
  auto* seen = static_cast<std::vector<SeenChange>*>(context);
  // A report without a diff is kept as nullopt, which stays distinct from an empty diff. The test
  // that replaces a source with itself relies on that difference.
  seen->push_back(SeenChange{std::string(report.path), report.beforeBytes, report.afterBytes,
                             report.unifiedDiff ? std::optional<std::string>(*report.unifiedDiff)
                                                : std::nullopt,
                             report.existedBefore, report.unchanged, report.hasDiff});
}

class NotebookEditTest : public testing::Test {
 protected:
  // The context holds plain pointers to changes_ and cache_, so these belong to the fixture and
  // not to the constructor. The key "toolu_1" is the one under which tests later look up the
  // recorded sources.
  NotebookEditTest() {
    path_ = dir_.write("work.ipynb", kNotebook);
    context_.workingDirectory = dir_.path();
    context_.fileChangeSink = FileChangeSink{&changes_, &collectChange};
    context_.mutationCache = &cache_;
    context_.mutationKey = "toolu_1";
  }

  std::expected<std::string, Error> edit(std::string_view input) {
    return notebookEditTool(context_, input);
  }

  // Reads whatever path_ names at the time of the call. If the text does not parse, the test is
  // marked failed and a default value comes back.
  json::Value notebookOnDisk() const {
    auto value = json::parse(TempDir::read(path_));
    EXPECT_TRUE(value.has_value());
    return value ? *value : json::Value();
  }

  // Puts path_ in front of the given members, so the argument is a bare member list without
  // braces: "new_source":"x" becomes an object with notebook_path first and new_source second. The
  // path goes in unescaped, which holds as long as it has no quote or backslash.
  std::string input(std::string_view fields) const {
    return "{\"notebook_path\":\"" + path_ + "\"," + std::string(fields) + "}";
  }

  TempDir dir_;
  std::string path_;
  ToolContext context_;
  std::vector<SeenChange> changes_;
  RecentMutationCache cache_;
};

// With no cell_id an insert goes to the front, so the two cells become three and the old first
// cell moves to index 1.
TEST_F(NotebookEditTest, InsertWithoutCellTypeAddsACodeCellFirst) {
  auto out = edit(input(R"("new_source":"a = 1\nb = 2","edit_mode":"insert")"));
  ASSERT_TRUE(out.has_value()) << errorName(out.error());

  json::Value notebook = notebookOnDisk();
  const json::Value::Array& cells = *notebook.find("cells")->asArray();
  ASSERT_EQ(cells.size(), 3u);
  const json::Value& cell = cells[0];
  // The order is checked and not just the set, because members are written to the file in the
  // order they are held.
  EXPECT_THAT(keysOf(cell), testing::ElementsAre("cell_type", "metadata", "source", "id",
                                                 "execution_count", "outputs"));
  EXPECT_EQ(cell.find("cell_type")->asString(), "code");
  EXPECT_EQ(cell.find("metadata")->size(), 0u);
  EXPECT_EQ(cell.find("source")->asString(), "a = 1\nb = 2");
  // The id differs between runs, so only its shape can be checked. One to eight hex digits are
  // accepted, which allows for a number written without leading zeros.
  EXPECT_THAT(std::string(*cell.find("id")->asString()),
              testing::MatchesRegex("new-[0-9a-f]{1,8}"));
  // A new code cell carries a null count and an empty output list, the state of a cell that has
  // not been run.
  EXPECT_TRUE(cell.find("execution_count")->isNull());
  ASSERT_TRUE(cell.find("outputs")->isArray());
  EXPECT_EQ(cell.find("outputs")->size(), 0u);
  EXPECT_EQ(cells[1].find("id")->asString(), "intro");

  // Written back indented by two spaces, without a final line feed, other parts in file order.
  const std::string text = TempDir::read(path_);
  // Serialising the parsed file again must give the same bytes, which checks the layout of the
  // whole file and not only its start.
  EXPECT_EQ(text, support::jsonWriteValue(notebook));
  EXPECT_TRUE(text.starts_with("{\n  \"cells\": [\n    {\n      \"cell_type\": \"code\",\n"));
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\"title\": \"Caf\xc3\xa9 \xe2\x82\xac\""), std::string::npos);

  // An insert is compared with an empty old source, hence zero old lines and two new ones in the
  // hunk header.
  const std::string diff = "--- a/" + path_ + "\n+++ b/" + path_ +
                           "\n@@ -1,0 +1,2 @@\n+a = 1\n+b = 2\n";
  std::string want = "{\"success\":true,\"path\":\"" + path_ +
                     "\",\"mode\":\"insert\",\"cells_after\":3,\"lang\":\"python\",\"gitDiff\":\"";
  // Inside the answer the diff is a JSON string, so its line feeds are escaped there; the sink is
  // expected to get the same diff unescaped.
  support::appendJsonEscaped(want, diff);
  EXPECT_EQ(*out, want + "\"}");

  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(changes_[0].path, path_);
  // Both sizes count the whole notebook file, not the source of the cell.
  EXPECT_EQ(changes_[0].beforeBytes, kNotebook.size());
  EXPECT_EQ(changes_[0].afterBytes, text.size());
  EXPECT_EQ(changes_[0].diff, diff);
  EXPECT_TRUE(changes_[0].existedBefore);
  EXPECT_FALSE(changes_[0].unchanged);
  EXPECT_TRUE(changes_[0].hasDiff);
  auto recorded = cache_.find("toolu_1");
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->before, "");
  EXPECT_EQ(recorded->after, "a = 1\nb = 2");
}

// The new cell lands directly after "intro", at index 1, and "calc" moves from 1 to 2.
TEST_F(NotebookEditTest, InsertMarkdownAfterACellHasNoOutputsAndNoLanguage) {
  auto out = edit(input(
      R"("new_source":"## Notes","cell_id":"intro","cell_type":"markdown","edit_mode":"insert")"));
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  json::Value notebook = notebookOnDisk();
  const json::Value::Array& cells = *notebook.find("cells")->asArray();
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0].find("id")->asString(), "intro");
  EXPECT_THAT(keysOf(cells[1]), testing::ElementsAre("cell_type", "metadata", "source", "id"));
  EXPECT_EQ(cells[2].find("id")->asString(), "calc");
  // "lang" would stand between these two members, so finding them side by side already shows it
  // was left out.
  EXPECT_THAT(*out, testing::HasSubstr("\"mode\":\"insert\",\"cells_after\":3,\"gitDiff\":"));
  EXPECT_THAT(*out, testing::Not(testing::HasSubstr("lang")));
}

// The array pieces are joined with nothing between them, since each piece brings its own line
// feed: "x = 2\n" and "print(x * 2)" give two lines.
TEST_F(NotebookEditTest, ReplaceJoinsAnArraySourceIntoOneStringAndKeepsOutputs) {
  // The text contains a closing parenthesis followed by a quote, which would end a plain raw
  // string early, so a named delimiter is needed.
  auto out = edit(input(R"js("new_source":"x = 3\nprint(x * 2)","cell_id":"calc")js"));
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  json::Value notebook = notebookOnDisk();
  const json::Value& cell = (*notebook.find("cells")->asArray())[1];
  EXPECT_EQ(cell.find("source")->asString(), "x = 3\nprint(x * 2)");
  EXPECT_EQ(cell.find("execution_count")->asInt64(), 3);
  EXPECT_EQ(cell.find("outputs")->size(), 1u);
  // Replacing the source keeps every member at its old position, with "source" still last.
  EXPECT_THAT(keysOf(cell), testing::ElementsAre("cell_type", "execution_count", "id",
                                                 "metadata", "outputs", "source"));
  EXPECT_THAT(*out, testing::HasSubstr("\"mode\":\"replace\",\"cells_after\":2,\"lang\":\"python\""));
  // The backslashes are doubled because the diff is searched in its escaped form. The second line
  // is the same in both sources, so it appears as context with a leading space.
  EXPECT_THAT(*out, testing::HasSubstr("@@ -1,2 +1,2 @@\\n-x = 2\\n+x = 3\\n print(x * 2)\\n"));
  auto recorded = cache_.find("toolu_1");
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->before, "x = 2\nprint(x * 2)");
}

TEST_F(NotebookEditTest, ReplaceWithTheSameSourceGivesAnEmptyDiffButRewritesTheLayout) {
  auto out = edit(input(R"("new_source":"# Title\nSome text","cell_id":"intro")"));
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  EXPECT_TRUE(out->ends_with(",\"gitDiff\":\"\"}")) << *out;
  EXPECT_THAT(*out, testing::Not(testing::HasSubstr("lang")));  // the cell is markdown
  ASSERT_EQ(changes_.size(), 1u);
  // This flag is about the bytes of the whole file, while the diff covers only the cell's source,
  // so an empty diff can go with a changed file.
  EXPECT_FALSE(changes_[0].unchanged);  // one-space indentation became two
  EXPECT_TRUE(changes_[0].hasDiff);
  EXPECT_EQ(changes_[0].diff, "");

  // A second identical edit now writes the same bytes it read.
  changes_.clear();
  ASSERT_TRUE(edit(input(R"("new_source":"# Title\nSome text","cell_id":"intro")")).has_value());
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_TRUE(changes_[0].unchanged);
}

TEST_F(NotebookEditTest, ReplaceWithACellTypeChangesOnlyTheType) {
  auto out = edit(input(R"("new_source":"text","cell_id":"calc","cell_type":"markdown")"));
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  const json::Value notebook = notebookOnDisk();
  const json::Value& cell = (*notebook.find("cells")->asArray())[1];
  EXPECT_EQ(cell.find("cell_type")->asString(), "markdown");
  EXPECT_NE(cell.find("outputs"), nullptr);
  // The language depends on the type the cell has after the edit; "calc" was code before, yet
  // "lang" is missing.
  EXPECT_THAT(*out, testing::Not(testing::HasSubstr("lang")));
}

TEST_F(NotebookEditTest, DeleteRemovesTheCellAndShowsEveryLineRemoved) {
  auto out = edit(input(R"("new_source":"","cell_id":"calc","edit_mode":"delete")"));
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  const json::Value notebook = notebookOnDisk();
  const json::Value::Array& cells = *notebook.find("cells")->asArray();
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].find("id")->asString(), "intro");
  // The language is still given although the cell is gone, because the deleted cell was a code
  // cell.
  EXPECT_THAT(*out, testing::HasSubstr("\"mode\":\"delete\",\"cells_after\":1,\"lang\":\"python\""));
  EXPECT_THAT(*out, testing::HasSubstr("@@ -1,2 +1,0 @@\\n-x = 2\\n-print(x * 2)\\n"));
}

// The first notebook has metadata without language_info and falls back to python; the second names
// julia and that name is used. Each write reassigns path_, so input() addresses the new file.
TEST_F(NotebookEditTest, LanguageDefaultsToPython) {
  path_ = dir_.write("r.ipynb",
                     R"({"cells":[{"cell_type":"code","id":"a","source":"1"}],"metadata":{}})");
  auto out = edit(input(R"("new_source":"2","cell_id":"a")"));
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  EXPECT_THAT(*out, testing::HasSubstr("\"lang\":\"python\""));

  path_ = dir_.write("k.ipynb",
                     R"({"cells":[{"cell_type":"code","id":"a","source":"1"}],)"
                     R"("metadata":{"language_info":{"name":"julia"}}})");
  out = edit(input(R"("new_source":"2","cell_id":"a")"));
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  EXPECT_THAT(*out, testing::HasSubstr("\"lang\":\"julia\""));
}

TEST_F(NotebookEditTest, RefusalsWriteNothing) {
  dir_.write("UPPER.IPYNB", kNotebook);
  dir_.write("bad.ipynb", "{\"cells\": [");
  dir_.write("array.ipynb", "[]");
  dir_.write("nocells.ipynb", "{\"metadata\":{}}");
  dir_.write("cellsobj.ipynb", "{\"cells\":{}}");
  ASSERT_EQ(::mkdir(dir_.file("dir.ipynb").c_str(), 0755), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so this row would hang if
  // the handler simply opened it.
  ASSERT_EQ(::mkfifo(dir_.file("pipe.ipynb").c_str(), 0644), 0);
  const std::string p = "\"notebook_path\":\"" + path_ + "\"";
  struct Case {
    std::string name, input;
    Error want;
  };
  // The rows also pin the order of checks. UPPER.IPYNB exists, so its refusal comes from the name
  // alone, and w.ipynb.bak does not exist, yet the answer is NotANotebook and not FileNotFound. A
  // missing cell id is refused for the default replace mode, while an insert accepts it.
  const std::vector<Case> cases = {
      {"no path", R"({"new_source":"x"})", Error::MissingNotebookPath},
      {"empty path", R"({"notebook_path":"","new_source":"x"})", Error::EmptyNotebookPath},
      {"nul in path", R"({"notebook_path":"a\u0000.ipynb","new_source":"x"})",
       Error::EmbeddedNullByte},
      {"capital extension", R"({"notebook_path":"UPPER.IPYNB","new_source":"x","cell_id":"a"})",
       Error::NotANotebook},
      {"further extension", R"({"notebook_path":"w.ipynb.bak","new_source":"x"})",
       Error::NotANotebook},
      {"bad escape", "{" + p + R"(,"new_source":"\q","cell_id":"calc"})", Error::InvalidEscape},
      {"cell type", "{" + p + R"(,"new_source":"x","cell_id":"calc","cell_type":"raw"})",
       Error::InvalidCellType},
      {"edit mode", "{" + p + R"(,"new_source":"x","cell_id":"calc","edit_mode":"Replace"})",
       Error::InvalidEditMode},
      {"no cell id", "{" + p + R"(,"new_source":"x"})", Error::MissingCellId},
      {"empty cell id", "{" + p + R"(,"new_source":"","cell_id":"","edit_mode":"delete"})",
       Error::MissingCellId},
      {"missing file", R"({"notebook_path":"gone.ipynb","new_source":"x","cell_id":"a"})",
       Error::FileNotFound},
      {"directory", R"({"notebook_path":"dir.ipynb","new_source":"x","cell_id":"a"})",
       Error::FileNotFound},
      {"fifo", R"({"notebook_path":"pipe.ipynb","new_source":"x","cell_id":"a"})",
       Error::FileNotFound},
      {"broken json", R"({"notebook_path":"bad.ipynb","new_source":"x","cell_id":"a"})",
       Error::InvalidJson},
      {"root array", R"({"notebook_path":"array.ipynb","new_source":"x","cell_id":"a"})",
       Error::InvalidNotebook},
      {"no cells", R"({"notebook_path":"nocells.ipynb","new_source":"x","cell_id":"a"})",
       Error::MissingCellsField},
      {"cells object", R"({"notebook_path":"cellsobj.ipynb","new_source":"x","cell_id":"a"})",
       Error::InvalidCellsField},
      {"unknown cell", "{" + p + R"(,"new_source":"x","cell_id":"nope"})", Error::CellNotFound},
      {"insert after unknown", "{" + p + R"(,"new_source":"x","cell_id":"nope","edit_mode":"insert"})",
       Error::CellNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(edit(c.input), ErrorIs(c.want));
  }
  // Checked once after all rows: a single refusal that wrote to the main notebook, reported a
  // change or recorded sources would show up here.
  EXPECT_EQ(TempDir::read(path_), kNotebook);
  EXPECT_TRUE(changes_.empty());
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(NotebookEditTest, AnInterruptedWriteLeavesTheOldNotebookWhole) {
  support::ReplaceOptions replace;
  std::string tempSeen;
  // Returning false makes the replacement stop after the temporary file has its name but before
  // the rename, which stands for an interruption at that point.
  replace.beforeRenameForTesting = [&](std::string_view temp) {
    tempSeen = std::string(temp);
    return false;
  };
  EXPECT_THAT(notebookEditToolForTesting(context_, input(R"("new_source":"y","cell_id":"calc")"),
                                         replace),
              ErrorIs(Error::WriteError));
  EXPECT_EQ(TempDir::read(path_), kNotebook);
  // The temporary file sits beside the notebook, as a rename is atomic only within one file
  // system. This also proves the hook ran, since tempSeen starts empty.
  EXPECT_THAT(tempSeen, testing::HasSubstr("/.work.ipynb.quarniks-tmp-"));
  // A failed access means the temporary file was removed after the aborted write.
  EXPECT_NE(::access(tempSeen.c_str(), F_OK), 0);
  EXPECT_TRUE(changes_.empty());
}

// A rename onto the link's own path would turn the link into a regular file, so the write has to
// go to the target.
TEST_F(NotebookEditTest, ALinkedNotebookKeepsItsLinkAndItsTargetGetsTheEdit) {
  const std::string link = dir_.file("link.ipynb");
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  auto out = edit(R"({"notebook_path":"link.ipynb","new_source":"z","cell_id":"calc"})");
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  struct stat info {};
  // lstat describes the link itself, where stat would follow it and report the target.
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ((*notebookOnDisk().find("cells")->asArray())[1].find("source")->asString(), "z");
}

// Two directories hold a notebook of the same name, and only the one in the context's working
// directory may change. The cell list is empty, so the edit is an insert, which needs no cell id.
TEST_F(NotebookEditTest, ARelativePathLandsInTheSessionDirectory) {
  TempDir session;
  dir_.write("x.ipynb", "{\"cells\":[]}");  // beside the first notebook, not in the session
  const std::string inSession = session.write("x.ipynb", "{\"cells\":[]}");
  context_.workingDirectory = session.path();
  auto out = edit(R"({"notebook_path":"x.ipynb","new_source":"q","edit_mode":"insert"})");
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  EXPECT_THAT(*out, testing::HasSubstr("\"path\":\"" + inSession + "\""));
  EXPECT_THAT(TempDir::read(inSession), testing::HasSubstr("\"source\": \"q\""));
  EXPECT_EQ(TempDir::read(dir_.file("x.ipynb")), "{\"cells\":[]}");
}

// Handlers must be installed before the call, so the executor can find this one by name. The test
// sets only the working directory on its own context, leaving the fixture's sink and cache out of
// the call.
TEST_F(NotebookEditTest, TheExecutorReachesTheInstalledHandler) {
  installFileToolHandlers();
  ToolContext context;
  context.workingDirectory = dir_.path();
  const CompletedCall completed = tool_testing::runToCompletion(
      context, "NotebookEdit",
      R"({"notebook_path":"work.ipynb","new_source":"","cell_id":"intro",)"
      R"("edit_mode":"delete"})",
      "toolu_9", "req000000001");
  EXPECT_FALSE(completed.isError) << completed.outputText;
  EXPECT_THAT(completed.outputText, testing::StartsWith("{\"success\":true,"));
  EXPECT_EQ(notebookOnDisk().find("cells")->size(), 1u);
}

}  // namespace
}  // namespace engine::tools
