// A Run's checkpoint as the snapshot shows it: held by the task's checkpoint, still to come, not
// written (with the reason), or not needed.
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace app::snapshot
