// A Run's checkpoint as the snapshot shows it: held by the task's checkpoint, still to come, not
// written (with the reason), or not needed.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/known_secrets.h"
#include "app/snapshot/task_member.h"

namespace app::snapshot {
namespace {

std::string runJson(const RunSlot& run) {
  std::string buffer(1 << 16, '\0');
  OutputSink sink{buffer.data(), buffer.size(), 0, nullptr, nullptr};
  SnapshotText t{nullptr, sink};
  RunStatusView status;
  status.phase = 4;
  // A bare Run has no output buffers, so the writer stops at its output; the checkpoint members
  // come before it.
  (void)writeRunSnapshot(t, run, status, TaskSnapshotContext{});
  return buffer.substr(0, sink.length);
}

TEST(RunCheckpointState, TheSnapshotTellsCoveredPendingAndUnwrittenApart) {
  struct Case {
    const char* name;
    std::uint8_t coverage;
    std::uint32_t followUpState;
    std::uint8_t resultTag, failure, adopted;
    const char* shown;
  };
  const Case cases[] = {
      {"covered", 1, 4, 2, 0, 1, R"("conversationCoverage":"included","checkpoint":"covered","checkpointFailure":null)"},
      {"exporting", 0, 1, 0, 0, 0, R"("conversationCoverage":"included","checkpoint":"pending","checkpointFailure":null)"},
      {"waiting for a later Run", 0, 0, 0, 0, 0, R"("checkpoint":"pending","checkpointFailure":null)"},
      {"disk full", 0, 4, 1, 5, 0, R"("conversationCoverage":"included","checkpoint":"failed","checkpointFailure":"io_failed")"},
      {"too large", 0, 4, 1, 4, 0, R"("checkpoint":"failed","checkpointFailure":"resource_limit")"},
      {"written, not kept", 0, 4, 2, 0, 0, R"("checkpoint":"failed","checkpointFailure":"checkpoint_failed")"},
      {"excluded", 2, 0, 0, 0, 0, R"("conversationCoverage":"excluded","checkpoint":"excluded","checkpointFailure":null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunSlot run;
    run.present = 1;
    run.id = 1;
    run.coverage = c.coverage;
    run.followUp.state.store(c.followUpState);
    run.followUp.resultTag = c.resultTag;
    run.followUp.failure = c.failure;
    run.followUp.adopted = c.adopted;
    const std::string json = runJson(run);
    EXPECT_NE(json.find(c.shown), std::string::npos) << json;
  }
}

// A secret captured on another thread while a Run's output is written, after the masking set was
// found empty, is masked in the texts written after it and the output says so. The capture
// happens while the first commentary piece is written (longer than the room left, so the sink
// drains then); the second piece, the response and the provisional text hold the secret.
TEST(RunOutput, ASecretCapturedWhileTheOutputIsWrittenIsMaskedInTheTextsAfter) {
  const auto masking = std::make_unique<Workbench>();
  const std::string late = "late-captured-run-secret";
  std::string text = std::string(1000, 'c') + "piece " + late + "then " + late;
  std::vector<std::uint64_t> ends = {1000, 1006 + late.size()};
  std::string segment = "typed ", carry = late + " so far";
  RunSlot run;
  run.present = 1;
  run.id = 1;
  run.assistant = {text.data(), text.size(), text.size()};
  run.commentaryEnds = {ends.data(), ends.size()};
  run.assistantOutputStart = {ends.back(), 1};
  run.projection.segmentText.buffer = {segment.data(), segment.size(), segment.size()};
  run.projection.carryText.buffer = {carry.data(), carry.size(), carry.size()};

  struct Drained {
    std::string out;
    std::string_view late;
    bool captured = false;
  } drained{{}, late};
  std::string room(1024, '\0');
  OutputSink sink{room.data(), room.size(), 0, &drained, [](void* c, OutputSink& s, std::size_t) {
                    auto& d = *static_cast<Drained*>(c);
                    d.out.append(s.data, s.length);
                    s.length = 0;
                    if (!d.captured && d.out.find("\"commentary\":[") != std::string::npos)
                      d.captured = rememberKnownSecret("test/run-output-late", d.late);
                    return true;
                  }};
  SnapshotText t{masking.get(), sink};
  RunStatusView status;
  status.phase = 4;
  ASSERT_TRUE(writeRunSnapshot(t, run, status, TaskSnapshotContext{}).has_value());
  drained.out.append(sink.data, sink.length);
  forgetKnownSecret("test/run-output-late");
  ASSERT_TRUE(drained.captured);
  const std::string& out = drained.out;
  EXPECT_EQ(out.find(late), std::string::npos) << out;
  EXPECT_NE(out.find("\"commentary\":[\"" + std::string(1000, 'c') + "\",\"piece ***\"],\"response\":\"then ***\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("provisional":"typed *** so far","redacted":true,"provisionalRedacted":true)"), std::string::npos) << out;
}

}  // namespace
}  // namespace app::snapshot
