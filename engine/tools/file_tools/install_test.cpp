/*
 * Checks the file tools as a caller of the built-in table meets them: first the definitions
 * (schema properties, their types and choices, description texts), then one real call for each of
 * Edit, ApplyPatch and NotebookEdit through the executor. The handlers are installed once for the
 * suite, and the calls work on files in the fixture's work directory. Each call test pairs a
 * success with a failure, so both the plain answer and the error envelope are covered.
 */
#include "engine/tools/file_tools/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/tools/core/executor_fixture_test.h"
#include "platform/json/parse.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::TempDir;
using tool_testing::definitionText;
using tool_testing::keysOf;
using tool_testing::stringsOf;

class FileToolsInstallTest : public tool_testing::ExecutorTest {
 protected:
  // GoogleTest runs this once before the suite's first test. The handlers go into a table shared
  // by the process, so installing per test would gain nothing.
  static void SetUpTestSuite() { installFileToolHandlers(); }
};

// Compares property names and the required list as ordered sequences. Adding, dropping or moving a
// property in a row's schema fails here until the table below is changed with it.
TEST_F(FileToolsInstallTest, RowSchemasListTheirPropertiesInOrder) {
  struct RowSchema {
    std::string_view name;
    std::vector<std::string_view> properties;
    std::vector<std::string_view> required;
  };
  const RowSchema rows[] = {
      {"Edit",
       {"file_path", "old_string", "new_string", "replace_all"},
       {"file_path", "old_string", "new_string"}},
      {"ApplyPatch", {"patch"}, {"patch"}},
      {"NotebookEdit",
       {"notebook_path", "new_source", "cell_id", "cell_type", "edit_mode"},
       {"notebook_path", "new_source"}},
  };
  for (const RowSchema& expected : rows) {
    // The definition is parsed from its serialized text, so the test covers what is sent out and
    // not an internal structure.
    const std::string text = definitionText(expected.name);
    auto doc = platform::json::parse(text);
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_EQ(doc->find("name")->asString(), expected.name);
    const auto* schema = doc->find("input_schema");
    ASSERT_NE(schema, nullptr) << text;
    EXPECT_EQ(schema->find("type")->asString(), "object") << expected.name;
    ASSERT_NE(schema->find("properties"), nullptr) << text;
    EXPECT_THAT(keysOf(*schema->find("properties")), ElementsAreArray(expected.properties))
        << expected.name;
    EXPECT_THAT(stringsOf(schema->find("required")), ElementsAreArray(expected.required))
        << expected.name;
  }
}

// Checks each property on its own, word for word, because these texts are part of the tool
// definition. An empty choices list expects no enum values.
TEST_F(FileToolsInstallTest, PropertyTextsTypesAndChoices) {
  struct Property {
    std::string_view tool;
    std::string_view name;
    std::string_view type;
    std::string_view description;
    std::vector<std::string_view> choices;
  };
  const Property properties[] = {
      {"Edit", "file_path", "string", "The absolute path to the file to modify", {}},
      {"Edit", "old_string", "string", "The text to replace", {}},
      {"Edit", "new_string", "string",
       "The text to replace it with (must differ from old_string)", {}},
      {"Edit", "replace_all", "boolean", "Replace all occurrences of old_string (default false)",
       {}},
      {"ApplyPatch", "patch", "string",
       "The full patch text, from '*** Begin Patch' to '*** End Patch'.", {}},
      {"NotebookEdit", "notebook_path", "string", "The absolute path to the .ipynb file", {}},
      {"NotebookEdit", "new_source", "string",
       "The new source for the cell (may be empty for delete)", {}},
      {"NotebookEdit", "cell_id", "string", "Target cell id (required for replace/delete)", {}},
      {"NotebookEdit", "cell_type", "string", "Cell type (required for insert)",
       {"code", "markdown"}},
      {"NotebookEdit", "edit_mode", "string", "Edit mode", {"replace", "insert", "delete"}},
  };
  for (const Property& expected : properties) {
    const std::string text = definitionText(expected.tool);
    auto doc = platform::json::parse(text);
    ASSERT_TRUE(doc.has_value()) << text;
    const auto* property = doc->find("input_schema")->find("properties")->find(expected.name);
    ASSERT_NE(property, nullptr) << expected.tool << "." << expected.name;
    EXPECT_EQ(property->find("type")->asString(), expected.type) << expected.name;
    EXPECT_EQ(property->find("description")->asString(), expected.description)
        << expected.name;
    EXPECT_THAT(stringsOf(property->find("enum")), ElementsAreArray(expected.choices))
        << expected.tool << "." << expected.name;
  }
}

// Covers both ways a description comes about: Edit has a builder that produces a long text, while
// ApplyPatch and NotebookEdit have none and are checked against fixed text.
TEST_F(FileToolsInstallTest, DescriptionsTheModelSees) {
  const ToolSetOptions options;
  const ToolRecord& edit = *findBuiltinTool("Edit");
  EXPECT_EQ(edit.shortDescription, "Performs exact string replacements in files.");
  ASSERT_NE(builtinDescriptionBuilder(edit), nullptr);
  const std::string editText = edit.description(options).value_or("");
  EXPECT_THAT(editText, StartsWith("Performs exact string replacements in files.\n\nUsage:\n"));
  std::size_t usageLines = 0;
  // Counts the bullets. The line feed that ends "Usage:" belongs to the first match, and resuming
  // at at + 1 steps past each match's own line feed, so no bullet is counted twice or skipped.
  for (std::size_t at = editText.find("\n- "); at != std::string::npos;
       at = editText.find("\n- ", at + 1)) {
    ++usageLines;
  }
  EXPECT_EQ(usageLines, 6u);
  EXPECT_THAT(editText, HasSubstr("`replace_all`"));

  const ToolRecord& patch = *findBuiltinTool("ApplyPatch");
  EXPECT_EQ(builtinDescriptionBuilder(patch), nullptr);
  const std::string patchText = patch.description(options).value_or("");
  // With no builder, the description is the row's short description unchanged.
  EXPECT_EQ(patchText, patch.shortDescription);
  EXPECT_THAT(patchText, HasSubstr("(no line numbers \u2014 context is located fuzzily)"));
  EXPECT_THAT(patchText,
              HasSubstr("Transactional: if any hunk fails to apply, no files are written."));

  const ToolRecord& notebook = *findBuiltinTool("NotebookEdit");
  EXPECT_EQ(builtinDescriptionBuilder(notebook), nullptr);
  EXPECT_EQ(notebook.description(options).value_or(""),
            "Modify a Jupyter notebook (.ipynb) cell. Modes: replace (default) overwrites the "
            "cell's source; insert adds a new cell after target (or at start if no cell_id); "
            "delete removes the target cell. Args: notebook_path (required), new_source "
            "(required, may be empty for delete), cell_id (required for replace/delete; optional "
            "for insert), cell_type ('code' or 'markdown', required for insert), edit_mode.");
}

// Runs a successful edit and then one whose old_string is absent. The file needs no separate read
// step in this test before the first call.
TEST_F(FileToolsInstallTest, EditReachesItsHandlerThroughTheExecutor) {
  const std::string path = work_.write("a.txt", "alpha beta\n");
  // The path is spliced into the JSON without escaping, which works as long as the temporary path
  // holds no quote or backslash.
  const CompletedCall call =
      run("Edit", R"({"file_path":")" + path + R"(","old_string":"beta","new_string":"gamma"})");
  EXPECT_FALSE(call.isError) << call.outputText;
  EXPECT_EQ(TempDir::read(path), "alpha gamma\n");
  auto doc = platform::json::parse(call.outputText);
  ASSERT_TRUE(doc.has_value()) << call.outputText;
  // The answer names the file by the same path the call gave.
  EXPECT_EQ(doc->find("file_path")->asString(), path);

  const CompletedCall missing = run(
      "Edit", R"({"file_path":")" + path + R"(","old_string":"delta","new_string":"epsilon"})");
  EXPECT_TRUE(missing.isError);
  EXPECT_THAT(missing.outputText, HasSubstr("old_string not found in the file."));
  // The hint above shows that the handler itself answered; this line adds that the row is not
  // reported as lacking one.
  EXPECT_THAT(missing.outputText, Not(HasSubstr("NotImplemented")));
}

// Adds a file by patch and then sends a text with no patch envelope.
TEST_F(FileToolsInstallTest, ApplyPatchReachesItsHandlerThroughTheExecutor) {
  const std::string path = work_.path() + "/new.txt";
  const CompletedCall call =
      run("ApplyPatch", R"({"patch":"*** Begin Patch\n*** Add File: )" + path +
                            R"(\n+one\n+two\n*** End Patch"})");
  EXPECT_FALSE(call.isError) << call.outputText;
  EXPECT_EQ(TempDir::read(path), "one\ntwo\n");
  // Matches only the start of the answer, up to the counts that tell one added file from a
  // modified one.
  EXPECT_THAT(call.outputText, StartsWith(R"({"success":true,"added":1,"modified":0)"));

  const CompletedCall bad = run("ApplyPatch", R"({"patch":"no envelope"})");
  EXPECT_TRUE(bad.isError);
  EXPECT_THAT(bad.outputText, HasSubstr("MissingBeginMarker"));
}

// The cell starts with its source as an array of lines, one of the two forms a notebook may use.
// With edit_mode omitted the call must act as a replace.
TEST_F(FileToolsInstallTest, NotebookEditReachesItsHandlerThroughTheExecutor) {
  const std::string path = work_.write(
      "n.ipynb", R"({"cells":[{"cell_type":"code","id":"c1","source":["x = 1\n"]}]})");
  const CompletedCall call = run("NotebookEdit", R"({"notebook_path":")" + path +
                                                     R"(","new_source":"x = 2","cell_id":"c1"})");
  EXPECT_FALSE(call.isError) << call.outputText;
  EXPECT_THAT(call.outputText,
              StartsWith(R"({"success":true,"path":")" + path + R"(","mode":"replace")"));
  // The array has become a single string. The space after the colon comes from the indented
  // writer, so this also shows that the notebook was written out anew.
  EXPECT_THAT(TempDir::read(path), HasSubstr(R"("source": "x = 2")"));

  // The id "zz" belongs to no cell, so the call passes the argument checks and fails only when the
  // cell is looked up.
  const CompletedCall wrong =
      run("NotebookEdit", R"({"notebook_path":")" + path + R"(","new_source":"","cell_id":"zz"})");
  EXPECT_TRUE(wrong.isError);
  EXPECT_THAT(wrong.outputText, HasSubstr("CellNotFound"));
}

}  // namespace
}  // namespace engine::tools
