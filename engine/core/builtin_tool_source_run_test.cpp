// Host tools in a Run driven through the entry table: the built-in tool source below the Run's
// other layers, the host's callbacks called from the Run's thread.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/host_tool_test.h"
#include "engine/core/run_fixture_test.h"
#include "engine/support/digest.h"
#include "engine/tools/artifacts/projection.h"

namespace engine::core {
namespace {

using testing::HasSubstr;
using testing_run::Reply;
using testing_run::RunFixture;

// Large texts are only searched, never printed whole on failure.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

constexpr std::string_view kSchema = R"({"type":"object","properties":{"q":{"type":"string"}}})";

class HostToolRunTest : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    AbiBuffer error{};
    ASSERT_EQ(abi->runtime->destroyRuntime(runtime, &error), 0u) << takeText(error);
    runtime = nullptr;

    HostToolV1 lookup{};
    lookup.struct_size = HOST_TOOL_V1_SIZE;
    lookup.user_data = &buffered;
    lookup.name = text("Lookup");
    lookup.description = text("Looks a key up");
    lookup.input_schema = text(kSchema);
    lookup.invoke = &TestHost::invoke;
    lookup.release = &TestHost::release;
    HostStreamToolV1 exporter{};
    exporter.struct_size = HOST_STREAM_TOOL_V1_SIZE;
    exporter.user_data = &streamed;
    exporter.name = text("Export");
    exporter.description = text("Exports a table");
    exporter.input_schema = text(kSchema);
    exporter.invoke = &TestHost::invokeStream;
    exporter.release = &TestHost::release;

    RuntimeExtensionsV1 extensions{};
    extensions.struct_size = RUNTIME_EXTENSIONS_V1_SIZE;
    extensions.host_stream_tools = &exporter;
    extensions.host_stream_tool_count = 1;
    ASSERT_NO_FATAL_FAILURE(createRuntime(&lookup, 1, &extensions));

    setTools({"Read", "Lookup", "Export"});
    openSession();
  }

  TestHost buffered;
  TestHost streamed;
};

TEST_F(HostToolRunTest, ABufferedToolsReplyIsTheToolResult) {
  buffered.reply = "the answer is 42";
  enqueue(Reply{}.tool("toolu_1", "Lookup", R"({"q":"answer"})"));
  enqueue(Reply{}.text("It is 42."));
  const auto a = startText(1, "Look up the answer.");
  ASSERT_EQ(a.status, 0u) << a.error;
  EXPECT_EQ(buffered.calls, 1);
  EXPECT_EQ(buffered.releases, 1);
  EXPECT_EQ(buffered.lastRunId, 1u);
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[1], HasSubstr(R"({"type":"tool_result","tool_use_id":"toolu_1","content":"the answer is 42"})"));
  EXPECT_THAT(log.ofKind("tool_start"),
              testing::ElementsAre(R"({"tool_start":{"id":"toolu_1","name":"Lookup","input":"{\"q\":\"answer\"}"}})"));
  const auto results = log.ofKind("tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_THAT(results[0], HasSubstr(R"("content":"the answer is 42","is_error":false)"));
}

TEST_F(HostToolRunTest, AStreamToolWriting300KBYieldsAnArtifact) {
  streamed.streamBytes.assign(300 * 1000, 'r');
  streamed.media = 1;
  enqueue(Reply{}.tool("toolu_2", "Export", R"({"q":"table"})"));
  enqueue(Reply{}.text("Exported."));
  const auto a = startText(1, "Export the table.");
  ASSERT_EQ(a.status, 0u) << a.error;
  EXPECT_EQ(streamed.calls, 1);
  EXPECT_THAT(streamed.writeAnswers, testing::Each(HOST_ARTIFACT_WRITE_OK));

  const std::string digest = support::sha256Hex(streamed.streamBytes);
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  // The model sees the artifact's projection with a bounded preview, not the 300 KB.
  EXPECT_TRUE(contains(sent[1], "sha256:" + digest));
  EXPECT_TRUE(contains(sent[1], R"(\"projection\":\"artifact\")"));
  EXPECT_LT(sent[1].size(), 100000u);
  EXPECT_TRUE(contains(sent[1], R"(\"original_bytes\":300000)"));
  const auto results = log.ofKind("tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(contains(results[0], R"("id":"toolu_2","name":"Export")"));
  EXPECT_TRUE(contains(results[0], "sha256:" + digest));
}

}  // namespace
}  // namespace engine::core
