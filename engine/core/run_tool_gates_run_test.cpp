// The checkpoint-budgeted tool source in a Run driven through the entry table: a call that the
// budget cannot take never runs, the Run stops, and the Session's next image ends with the marker.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/abi_status.h"
#include "engine/core/checkpoint_image.h"
#include "engine/core/run_fixture_test.h"
#include "engine/core/run_tool_gates.h"

namespace engine::core {
namespace {

using testing::HasSubstr;
using testing_run::Reply;
using testing_run::RunFixture;

// The host's side of an export: every piece appended.
int collect(void* image, const std::uint8_t* bytes, std::uint64_t length) {
  // The cast holds only while exportImage stores a pointer to its own byte vector in the sink's
  // user_data. Pieces are joined in the order they arrive.
  static_cast<std::vector<std::uint8_t>*>(image)->insert(static_cast<std::vector<std::uint8_t>*>(image)->end(), bytes,
                                                         bytes + length);
  return 0;
}

// Serves the exported bytes back to the decoder piece by piece. The image is borrowed and must
// outlive the reader. A read takes at most what is left, so the position never passes the end: 10
// bytes read with a capacity of 4 come out as 4, 4, 2 and then 0, and that last empty read still
// returns 0 rather than an error.
struct ImageReader {
  const std::vector<std::uint8_t>* image = nullptr;
  std::size_t at = 0;
  static int read(void* self, std::uint8_t* buffer, std::uint64_t capacity, std::uint64_t* outRead) {
    auto& r = *static_cast<ImageReader*>(self);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(capacity), r.image->size() - r.at);
    std::copy_n(r.image->data() + r.at, n, buffer);
    r.at += n;
    *outRead = n;
    return 0;
  }
};

constexpr CheckpointLimits kReadLimits{.totalBytes = 1 << 26,
                                       .transcriptBytes = 1 << 26,
                                       .textBytes = 1 << 26,
                                       .maxItems = 4096,
                                       .maxBlocks = 4096,
                                       .chunkBytes = 1 << 20};

class BudgetedRunTest : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    budget.struct_size = 112;
    budget.budget_total = 1 << 20;
    budget.budget_threshold = 1 << 19;
    // This is the bound the test below runs into: a Write input above 4,096 bytes passes it while
    // the 1 MiB total is still almost unused.
    budget.max_message_bytes = 4096;
    budget.max_turn_bytes = 1 << 18;
    budget.turn_reserve = 1 << 16;
    budget.tool_reserve = 1 << 16;
    budget.engine_tool_reserve = 1 << 16;
    budget.reservation_overhead = 4096;
    budget.final_reserve = 1024;
    // The host record points at the fixture's member, so every field above has to be set before
    // openSession runs.
    host.checkpoint_budget = &budget;
    openSession();
  }

  std::vector<std::uint8_t> exportImage() {
    std::vector<std::uint8_t> image;
    CheckpointLimitsV1 limits{};
    limits.struct_size = 88;
    limits.total_bytes = 1 << 26;
    limits.transcript_bytes = 1 << 26;
    limits.text_bytes = 1 << 26;
    limits.max_items = 4096;
    limits.max_blocks = 4096;
    limits.chunk_bytes = 1 << 16;
    CheckpointSinkV1 sink{};
    sink.struct_size = 56;
    sink.user_data = &image;
    sink.write = collect;
    CheckpointExportConfigV1 config{};
    config.struct_size = 56;
    config.limits = &limits;
    config.sink = &sink;
    CheckpointExportResultV1 result{};
    result.struct_size = 96;
    AbiBuffer error{};
    // takeText is evaluated only when the check fails, so a good export leaves the error buffer
    // alone.
    EXPECT_EQ(abi->settings->exportCheckpoint(session, &config, &result, &error), 0u) << takeText(error);
    return image;
  }

  CheckpointBudgetV1 budget{};
};

TEST_F(BudgetedRunTest, AWritePastTheLargestToolReservationNeverRunsAndStopsTheRun) {
  const std::string target = workspace + "/big.txt";
  // The JSON around path and content adds 29 bytes, so the input is 5,029 bytes plus the path,
  // well past the 4,096 allowed for one message.
  const std::string input = R"({"file_path":")" + target + R"(","content":")" + std::string(5000, 'x') + "\"}";
  enqueue(Reply{}.tool("toolu_1", "Write", input));
  enqueue(Reply{}.text("Written."));  // never asked for

  const auto a = startText(1, "Write a big file.");
  ASSERT_EQ(a.status, 0u) << a.error;
  EXPECT_EQ(a.result.stop_reason, static_cast<std::uint32_t>(RUN_STOP_CHECKPOINT_BUDGET_EXHAUSTED));
  EXPECT_EQ(a.result.checkpoint_state, 2u);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(bodies().size(), 1u);  // no request after the refused call
  const auto results = log.ofKind("tool_result");
  ASSERT_EQ(results.size(), 1u);
  // The marker is JSON inside the detail string of a result that is itself a string in the logged
  // event, hence two levels of escaping here. The decoded image further down has shed the outer
  // level, so the same detail is matched there with one.
  EXPECT_THAT(results[0], HasSubstr(R"(\"detail\":\"{\\\"duvadavaz\\\":\\\"checkpoint_budget_exhausted\\\"}\")"));
  EXPECT_THAT(results[0], HasSubstr(R"("is_error":true)"));

  // The next image's transcript ends with the marker, settled by the budget stop of Run 1.
  const std::vector<std::uint8_t> image = exportImage();
  ImageReader reader{.image = &image};
  auto decoded = decodeCheckpointImage({.read = ImageReader::read, .userData = &reader}, kReadLimits);
  ASSERT_TRUE(decoded.has_value()) << errorName(decoded.error());
  EXPECT_EQ(decoded->header.settledBy, kSettledByBudgetStop);
  // The id is the one given to startText above.
  EXPECT_EQ(decoded->header.settledById, 1u);
  // Stops the test before the index size() - 2 below could wrap around on a shorter transcript.
  ASSERT_GE(decoded->messages.size(), 2u);
  // The refused call's result: a failed call whose detail is the marker.
  const providers::TranscriptMessage& answer = decoded->messages[decoded->messages.size() - 2];
  ASSERT_EQ(answer.blocks.size(), 1u);
  EXPECT_EQ(answer.blocks[0].kind, providers::BlockKind::ToolResult);
  EXPECT_EQ(answer.blocks[0].first, "toolu_1");
  EXPECT_TRUE(answer.blocks[0].isError);
  EXPECT_THAT(answer.blocks[0].second, HasSubstr(R"("detail":"{\"duvadavaz\":\"checkpoint_budget_exhausted\"}")"));
  const providers::TranscriptMessage& last = decoded->messages.back();
  EXPECT_TRUE(last.assistant);
  ASSERT_EQ(last.blocks.size(), 1u);
  EXPECT_EQ(last.blocks[0].first, kToolBudgetExhaustedMarker);
}

}  // namespace
}  // namespace engine::core
