/*
 * Calls the answer check repeatedly on one gate, changing the answer or the paths between calls,
 * and then once on a gate in another mode.
 */
#include "engine/run/verification_gate.h"

#include <gtest/gtest.h>

namespace engine::run {
namespace {

TEST(AnswerMentionsTrackedPaths, WholePathOrLastComponent) {
  VerificationGateState gate;
  gate.tracking = true;
  gate.mode = 1;
  gate.trackedPaths = {"src/app/main.py"};
  answerMentionsTrackedPaths(gate, "I changed main.py to fix it.");
  EXPECT_TRUE(gate.allPathsMentioned);
  EXPECT_TRUE(gate.evaluated);
  // The earlier true must be overwritten, not kept.
  answerMentionsTrackedPaths(gate, "Done.");
  EXPECT_FALSE(gate.allPathsMentioned);
  EXPECT_TRUE(gate.evaluated);
  // The first path matches only by the part after its last backslash, the second as a whole.
  gate.trackedPaths = {"a\\b\\c.txt", "d/e.rs"};
  answerMentionsTrackedPaths(gate, "see c.txt and d/e.rs");
  EXPECT_TRUE(gate.allPathsMentioned);
  gate.trackedPaths.clear();
  answerMentionsTrackedPaths(gate, "");
  EXPECT_TRUE(gate.allPathsMentioned);

  VerificationGateState idle;
  idle.tracking = true;
  idle.mode = 2;
  answerMentionsTrackedPaths(idle, "anything");
  EXPECT_FALSE(idle.evaluated);
}

}  // namespace
}  // namespace engine::run
