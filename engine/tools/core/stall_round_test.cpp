/*
 * Checks the signatures byte for byte and then drives recordStallGateRound with small hand-built
 * batches, reading the counters, ring and outcome table of the state afterwards. The helpers build
 * calls that differ in one respect, such as output, change status or observed target. Most tests
 * begin with a round that makes progress, since a first successful output is new, and only the
 * rounds after it can become stale.
 */
#include "engine/tools/core/stall_round.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/tools/core/observation_record.h"
#include "platform/hash/wyhash.h"

namespace engine::tools {
namespace {

using run::StallGateState;

// Leaves status and the pending flag at their defaults, which the gate accepts as an executed
// call; the skip test changes them by hand.
QueuedToolCall call(std::string name, std::string input, std::string output, bool isError = false) {
  QueuedToolCall c;
  c.toolName = std::move(name);
  c.input = std::move(input);
  c.outputText = std::move(output);
  c.isError = isError;
  return c;
}

// The output is the same "wrote" each time, so only the input can tell two applied writes apart.
QueuedToolCall writeCall(std::string input, FileChangeStatus status = FileChangeStatus::Applied) {
  QueuedToolCall c = call("Write", std::move(input), "wrote");
  FileChange change;
  change.status = status;
  c.fileChanges.push_back(change);
  return c;
}

// QueuedToolCall is move-only, so a batch is built from its calls one by one.
template <typename... Calls>
void round(StallGateState& s, Calls&&... calls) {
  // A named vector is needed because the span handed to recordStallGateRound does not own the
  // calls.
  std::vector<QueuedToolCall> batch;
  (batch.push_back(std::forward<Calls>(calls)), ...);
  recordStallGateRound(s, batch);
}

TEST(StallRoundSignatures, TaggedConcatenations) {
  using platform::hash::wyhash;
  // The explicit length keeps the embedded NUL: tag 1, "Bash" 4, NUL 1 and "{}" 2 make 8 bytes.
  // Without it the string would end after "CBash".
  EXPECT_EQ(stallCallSignature("Bash", "{}"), wyhash(std::string("CBash\0{}", 8)));
  EXPECT_EQ(stallEffectSignature("Write", "{}"), wyhash(std::string("AWrite\0{}", 9)));
  EXPECT_EQ(stallOutputSignature("Read", "abc"), wyhash(std::string("ORead\0abc", 9)));
}

TEST(StallRoundSignatures, WaitCountersAreMasked) {
  // The first two texts differ in the three counters alone, including their number of digits; the
  // third differs from the second only in "out", which must still change the hash.
  const std::string a = R"({"waited_ms":1200,"low_yield_polls":3,"min_wait_ms":50,"out":"x1"})";
  const std::string b = R"({"waited_ms":9,"low_yield_polls":12,"min_wait_ms":50000,"out":"x1"})";
  const std::string c = R"({"waited_ms":9,"low_yield_polls":12,"min_wait_ms":50000,"out":"x2"})";
  EXPECT_EQ(stallOutputSignature("BashOutput", a), stallOutputSignature("BashOutput", b));
  EXPECT_NE(stallOutputSignature("BashOutput", b), stallOutputSignature("BashOutput", c));
  // Only the digits right after a key go; the key itself stays.
  EXPECT_EQ(stallOutputSignature("B", R"("waited_ms":12x)"),
            platform::hash::wyhash(std::string("OB\0\"waited_ms\":x", 16)));
  // A space after the colon keeps the digits.
  EXPECT_NE(stallOutputSignature("B", R"("waited_ms": 1)"), stallOutputSignature("B", R"("waited_ms": 2)"));
}

TEST(StallRound, PollsDifferingOnlyInWaitedMsMakeTheSecondRoundStale) {
  StallGateState s;
  round(s, call("BashOutput", R"({"job_id":"a"})", R"({"status":"running","waited_ms":100})"));
  EXPECT_EQ(s.round, 1u);
  EXPECT_EQ(s.progressRounds, 1u);
  EXPECT_EQ(s.staleRounds, 0u);
  EXPECT_EQ(s.ringCount, 0u);  // a progress round empties the ring
  round(s, call("BashOutput", R"({"job_id":"a"})", R"({"status":"running","waited_ms":2500})"));
  EXPECT_EQ(s.round, 2u);
  EXPECT_EQ(s.staleRounds, 1u);
  EXPECT_EQ(s.ringCount, 1u);
  EXPECT_EQ(s.pendingCount, 1u);
  // The second poll found the existing entry and moved its sequence from 1 to 2 instead of adding
  // another.
  EXPECT_EQ(s.pending[0].outcomeSequence, 2u);
}

TEST(StallRound, WriteOutcomeIsKeyedByItsInput) {
  StallGateState s;
  round(s, writeCall(R"({"file_path":"a","content":"1"})"));
  EXPECT_EQ(s.progressRounds, 1u);
  // The same input gives the same effect signature, so repeating a write is stale although it was
  // applied again.
  round(s, writeCall(R"({"file_path":"a","content":"1"})"));
  EXPECT_EQ(s.staleRounds, 1u);
  round(s, writeCall(R"({"file_path":"a","content":"2"})"));
  EXPECT_EQ(s.staleRounds, 0u);
  EXPECT_EQ(s.progressRounds, 2u);
  // A partial change counts as a side effect; no_change does not (the output decides).
  round(s, writeCall(R"({"p":3})", FileChangeStatus::Partial));
  EXPECT_EQ(s.progressRounds, 3u);
  QueuedToolCall unchanged = writeCall(R"({"p":3})", FileChangeStatus::NoChange);
  EXPECT_FALSE(stallCallHasSideEffect(unchanged));
  // A lost change outweighs the NoChange status of the one change that is listed.
  unchanged.changesLost = true;
  EXPECT_TRUE(stallCallHasSideEffect(unchanged));
}

// A call that reports no change set (a host tool writing a file) whose target the executor saw
// change: the target observation decides, with the marker set.
QueuedToolCall hostWrite(std::string input, std::string output) {
  // fileChanges stays empty, so a side effect can come only from the marker and the target
  // observation.
  QueuedToolCall c = call("HostWrite", std::move(input), std::move(output));
  c.marker = true;
  c.targetObservation.path = "/w/a.txt";
  c.targetObservation.pre = TargetFileState{true, true, 6, std::string(64, 'a')};
  c.targetObservation.post = TargetFileState{true, true, 11, std::string(64, 'b')};
  c.targetObservation.changed = true;
  return c;
}

TEST(StallRound, ATargetObservedToChangeIsASideEffect) {
  struct Case {
    std::string_view name;
    void (*change)(QueuedToolCall&);
    bool want;
  };
  // Each case alters at most one condition of a call that otherwise counts as a side effect, so a
  // failure points to that condition. The lambdas capture nothing and therefore convert to the
  // plain function pointer.
  const Case cases[] = {
      {"marker set, target changed", [](QueuedToolCall&) {}, true},
      {"a new file", [](QueuedToolCall& c) { c.targetObservation.pre = {true, false, 0, std::string(kZeroDigest)}; }, true},
      {"a removed file", [](QueuedToolCall& c) { c.targetObservation.post = {true, false, 0, std::string(kZeroDigest)}; }, true},
      {"marker clear", [](QueuedToolCall& c) { c.marker = false; }, false},
      {"target unchanged", [](QueuedToolCall& c) { c.targetObservation.changed = false; }, false},
      {"no target recorded", [](QueuedToolCall& c) { c.targetObservation.path.clear(); }, false},
      {"pre-state not observed", [](QueuedToolCall& c) { c.targetObservation.pre.observed = false; }, false},
      {"post-state not observed", [](QueuedToolCall& c) { c.targetObservation.post.observed = false; }, false},
      {"post-state unreadable", [](QueuedToolCall& c) { c.targetObservation.post.digest = std::string(kZeroDigest); }, false},
      {"pre-state unreadable", [](QueuedToolCall& c) { c.targetObservation.pre.digest = std::string(kZeroDigest); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's change does not carry over into the next.
    QueuedToolCall q = hostWrite(R"({"path":"a"})", "ok");
    c.change(q);
    EXPECT_EQ(stallCallHasSideEffect(q), c.want);
  }

  // The outcome is keyed by the input, not the output: the same write with another answer is
  // stale, another input makes progress.
  StallGateState s;
  // The answers contain a clock time that differs between rounds; keyed by output, the second
  // write would wrongly look like progress.
  round(s, hostWrite(R"({"path":"a","text":"1"})", "wrote at 10:01"));
  EXPECT_EQ(s.pending[0].outcomeSignature, stallEffectSignature("HostWrite", R"({"path":"a","text":"1"})"));
  round(s, hostWrite(R"({"path":"a","text":"1"})", "wrote at 10:02"));
  EXPECT_EQ(s.staleRounds, 1u);
  round(s, hostWrite(R"({"path":"a","text":"2"})", "wrote at 10:02"));
  EXPECT_EQ(s.staleRounds, 0u);
  EXPECT_EQ(s.progressRounds, 2u);
}

// A failed call without a side effect has no outcome signature, so five different failures give
// five stale rounds and leave the outcome table and its sequence untouched.
TEST(StallRound, FailingCallsFillTheRingButNeverMakeProgress) {
  StallGateState s;
  for (int i = 0; i < 5; ++i) {
    round(s, call("Read", fmt::format(R"({{"file_path":"{}"}})", i), "no such file", true));
  }
  EXPECT_EQ(s.round, 5u);
  EXPECT_EQ(s.staleRounds, 5u);
  EXPECT_EQ(s.progressRounds, 0u);
  EXPECT_EQ(s.ringCount, 5u);
  EXPECT_EQ(s.pendingCount, 0u);
  EXPECT_EQ(s.outcomeSequence, 0u);
}

TEST(StallRound, SkippedCallsChangeNothing) {
  StallGateState s;
  QueuedToolCall resolved = call("Read", "{}", "out");
  resolved.status = QueuedCallStatus::Resolved;
  QueuedToolCall deferred = call("ReadArtifact", "{}", "out");
  deferred.status = QueuedCallStatus::Deferred;
  QueuedToolCall waiting = call("AskUserQuestion", "{}", "out");
  waiting.pending = true;
  // Status and flags are those of an executed call; it is skipped only because it has neither
  // output nor side effect.
  QueuedToolCall silent = call("Glob", "{}", "");
  round(s, std::move(resolved), std::move(deferred), std::move(waiting), std::move(silent));
  EXPECT_EQ(s.round, 0u);
  EXPECT_EQ(s.ringCount, 0u);
  EXPECT_EQ(s.staleRounds, 0u);
}

TEST(StallRound, RepeatedCallTripsTheGateAsRepeating) {
  StallGateState s;
  const run::StallGateConfig config;
  // The first round is progress and empties the ring, so this call does not count towards the
  // repeats below.
  round(s, call("Grep", R"({"pattern":"x"})", "no matches"));
  for (int i = 0; i < 4; ++i) {
    // Checked before each further round, with 0, 1, 2 and 3 stale rounds so far; under the default
    // config the gate stays open until the fourth.
    EXPECT_EQ(run::checkStallGate(s, config), std::nullopt);
    round(s, call("Grep", R"({"pattern":"x"})", "no matches"));
  }
  EXPECT_EQ(s.staleRounds, 4u);
  EXPECT_EQ(s.maxRepeats, 4u);
  ASSERT_EQ(run::checkStallGate(s, config), run::StallCause::Repeating);
  const run::StallGateDecision d = run::decideStallGate(s, run::StallCause::Repeating);
  EXPECT_EQ(d.entry.toolName(), "Grep");
  // One progress round and four stale ones: the round number counts both kinds.
  EXPECT_EQ(d.round, 5u);
}

TEST(StallRound, ProgressEmptiesRingButKeepsMaxima) {
  StallGateState s;
  round(s, call("Grep", "{}", "same"));
  // Two calls in one batch are one stale round but two ring entries. With the next round that
  // gives 2 stale rounds and 3 repeats.
  round(s, call("Grep", "{}", "same"), call("Grep", "{}", "same"));
  round(s, call("Grep", "{}", "same"));
  EXPECT_EQ(s.maxStaleRounds, 2u);
  EXPECT_EQ(s.maxRepeats, 3u);
  round(s, call("Grep", "{}", "different"));
  EXPECT_EQ(s.staleRounds, 0u);
  EXPECT_EQ(s.ringCount, 0u);
  EXPECT_EQ(s.ringPosition, 0u);
  // The new stretch starts again at 1, below the earlier maxima, so these must not move.
  round(s, call("Grep", "{}", "different"));
  EXPECT_EQ(s.staleRounds, 1u);
  EXPECT_EQ(s.maxStaleRounds, 2u);
  EXPECT_EQ(s.maxRepeats, 3u);
}

TEST(StallRound, RingWrapsAtThirtyTwo) {
  StallGateState s;
  // Makes the output "seed" known beforehand. The 40 calls below all return it, so their round is
  // stale and the ring is not emptied.
  round(s, call("Grep", "{}", "seed"));
  std::vector<QueuedToolCall> batch;
  for (int i = 0; i < 40; ++i) batch.push_back(call("Grep", fmt::format("{{{}}}", i), "seed"));
  recordStallGateRound(s, batch);
  EXPECT_EQ(s.ringCount, 32u);
  EXPECT_EQ(s.ringPosition, 40u % 32u);
  // Calls 0 to 31 fill the ring and call 32 wraps around to overwrite slot 0; the last one, 39,
  // lands in slot 7, leaving the position at 8.
  EXPECT_EQ(s.ring[0].signature, stallCallSignature("Grep", "{32}"));
}

TEST(StallRound, TheFiveHundredThirteenthSignatureReplacesTheOldest) {
  StallGateState s;
  std::vector<QueuedToolCall> batch;
  // One batch fills the table: outputs 0 to 511 get sequences 1 to 512 in slots 0 to 511, and it
  // counts as a single progress round.
  for (int i = 0; i < 512; ++i) batch.push_back(call("Read", "{}", fmt::format("out {}", i)));
  recordStallGateRound(s, batch);
  ASSERT_EQ(s.pendingCount, 512u);
  // Refresh the first entry so that the second one is now the oldest.
  round(s, call("Read", "{}", "out 0"));
  // Slot 0 now has sequence 513, so slot 1 with sequence 2 is the lowest and is replaced, under
  // sequence 514.
  round(s, call("Read", "{}", "out 512"));
  EXPECT_EQ(s.pendingCount, 512u);
  EXPECT_EQ(s.pending[1].outcomeSignature, stallOutputSignature("Read", "out 512"));
  EXPECT_EQ(s.pending[1].outcomeSequence, 514u);
  EXPECT_EQ(s.pending[0].outcomeSignature, stallOutputSignature("Read", "out 0"));
  EXPECT_EQ(s.progressRounds, 2u);
  EXPECT_EQ(s.staleRounds, 0u);
}

TEST(StallRound, ResultIndexIsThePositionInTheBatch) {
  StallGateState s;
  QueuedToolCall skipped = call("Read", "{}", "x");
  skipped.status = QueuedCallStatus::Resolved;
  round(s, std::move(skipped), call("Read", "{}", "y"));
  ASSERT_EQ(s.pendingCount, 1u);
  // The skipped call still takes up position 0; the index counts the whole batch, not just the
  // recorded calls.
  EXPECT_EQ(s.pending[0].resultIndex, 1u);
  EXPECT_TRUE(s.pending[0].pending);
}

}  // namespace
}  // namespace engine::tools
