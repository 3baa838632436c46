#include "engine/journal/replay_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "engine/journal/journal_file.h"
#include "engine/journal/replay_test_records.h"
#include "engine/support/file_io.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::journal {
namespace {

using namespace ::testing_support;
using namespace engine::journal::testing;

// A pool of records over three dispatches, many of which the replay refuses in a given state.
std::vector<std::string> recordPool() {
  std::vector<std::string> pool = {kRunStarted, kRunFinished};
  for (const std::string id : {"a", "b", "c"}) {
    pool.push_back(observation("dispatch_started", startedFields(id)));
    pool.push_back(observation("dispatch_finished", finishedFields(id)));
    for (const std::string phase : {"pre", "post"}) {
      pool.push_back(observation("rule_filter", ruleFilterFields(id, phase, 0)));
      pool.push_back(observation("rule_filter", ruleFilterFields(id, phase, 1)));
      pool.push_back(observation("rule_filter", ruleFilterFields(id, phase, 2, 5, "exact_edit_recovery")));
      for (const std::string result : {"admit", "block", "fault"}) {
        for (char candidate : {'c', 'e'}) {
          pool.push_back(observation("formal_decision", formalFields(id, phase, result, candidate)));
          pool.push_back(observation("formal_decision", formalFields(id, phase, result, candidate, "shadow")));
        }
      }
      const std::string op = phase == "pre" ? "pre_decision" : "post_decision";
      const std::string rop = phase == "pre" ? "recovery_pre_decision" : "recovery_post_decision";
      pool.push_back(observation("formal_decision_batch", batchFields(id, phase, {decisionFields(op, "admit")})));
      pool.push_back(observation("formal_decision_batch", batchFields(id, phase, {decisionFields(rop, "admit")})));
      pool.push_back(observation("formal_decision_batch",
                                 batchFields(id, phase, {decisionFields(op, "admit"), decisionFields(rop, "admit", 'e')})));
      pool.push_back(observation("formal_decision_batch",
                                 batchFields(id, phase, {decisionFields(op, "block", 'c', "edit_existing_file_exact")})));
    }
  }
  pool.push_back(observation("stall_gate", {{"enforced", "true"}}));  // refused: fields missing
  return pool;
}

std::expected<JournalReadback, Error> readBack(const std::string& text) {
  TempDir dir;
  const std::string path = dir.write("tool-observations.jsonl", text);
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return readToolObservationJournal(fd.get(), kSessionId, ReadbackOptions{makeReplayRules});
}

// Whatever the live check accepts, in any order and after any refusals, reads back whole.
TEST(ReplayState, WhatTheLiveCheckAcceptsReadsBack) {
  const auto pool = recordPool();
  std::mt19937 rng(20260101);
  std::size_t acceptedTotal = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    LiveReplay live;
    std::size_t accepted = 0;
    for (int i = 0; i < 300; ++i) {
      const auto& event = pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
      auto got = live.push(event);
      if (got) {
        ++accepted;
      } else {
        ASSERT_EQ(got.error(), Error::InvalidRecord);
      }
    }
    auto back = readBack(live.text);
    ASSERT_TRUE(back.has_value()) << errorName(back.error());
    EXPECT_EQ(back->records, accepted);
    EXPECT_EQ(back->noRunOpen, live.idle());
    acceptedTotal += accepted;
  }
  EXPECT_GT(acceptedTotal, 400u);  // the pool reaches past the trivial records
}

TEST(ReplayState, RunBoundariesCloseThePerRunStores) {
  LiveReplay r;
  EXPECT_TRUE(r.idle());
  ASSERT_THAT(r.startRun(), IsOk());
  EXPECT_FALSE(r.idle());
  ASSERT_THAT(r.push(observation("formal_decision", formalFields("d", "pre", "block"))), IsOk());
  ASSERT_THAT(r.finishRun(), IsOk());  // a refused dispatch needs no start
  EXPECT_TRUE(r.idle());
  ASSERT_THAT(r.startRun(), IsOk());
  // The new Run starts empty: the same decision is new again.
  EXPECT_THAT(r.push(observation("formal_decision", formalFields("d", "pre", "block"))), IsOk());
}

}  // namespace
}  // namespace engine::journal

namespace engine::journal {
namespace {

using namespace ::testing_support;
using namespace engine::journal::testing;

// With the ledger and the replay together, a refusal by the replay leaves the ledger as it was:
// the dispatch_started refused for its pending filter does not open an intent.
TEST(JournalRules, ARefusalByEitherLeavesBothUnchanged) {
  JournalReadState s;
  s.sessionId = kSessionId;
  s.rules = makeJournalRules();
  auto push = [&](const std::string& event) { return checkJournalLine(s, journalLine(s.expectedSequence, event)); };
  ASSERT_THAT(push(kRunStarted), IsOk());
  ASSERT_THAT(push(observation("rule_filter", ruleFilterFields("d", "pre", 2))), IsOk());
  EXPECT_THAT(push(observation("dispatch_started", startedFields("d"))), ErrorIs(Error::InvalidRecord));
  EXPECT_THAT(push(observation("formal_decision_batch",
                               batchFields("d", "pre", {decisionFields("pre_decision", "admit"),
                                                        decisionFields("pre_decision", "block", 'e')}))),
              IsOk());
  // Refused by the replay (closed) while the ledger would have taken it: no intent is left open.
  EXPECT_THAT(push(observation("dispatch_started", startedFields("d"))), ErrorIs(Error::InvalidRecord));
  EXPECT_THAT(push(kRunFinished), IsOk());
  EXPECT_TRUE(s.rules->idle());
}

}  // namespace
}  // namespace engine::journal

namespace engine::journal {
namespace {

using namespace ::testing_support;
using namespace engine::journal::testing;

std::string bodyOf(const std::string& event) {
  // observation() wraps the body as {"tool_observation":BODY}; the journal takes BODY.
  const std::string prefix = "{\"tool_observation\":";
  return event.substr(prefix.size(), event.size() - prefix.size() - 1);
}

// The writer runs the same rules: a record the reader would refuse is refused with nothing
// written, the journal stays usable, and what it wrote reads back.
TEST(JournalRules, TheWriterRefusesWhatTheReaderWouldRefuse) {
  TempDir dir;
  const std::string session = "0123456789abcdef01234567";
  JournalOpenOptions options;
  options.makeRules = makeJournalRules;
  auto journal = openToolObservationJournal(dir.path(), session, nullptr, options);
  ASSERT_TRUE(journal.has_value()) << errorName(journal.error());
  auto& j = **journal;
  auto append = [&](const std::string& event) {
    auto lock = j.lockJournal();
    return appendJournalRecord(j, JournalEvent{JournalRecordKind::ToolObservation, bodyOf(event)});
  };
  ASSERT_THAT(append(observation("formal_decision", formalFields("d", "pre", "admit"))), IsOk());
  const std::uint64_t size = j.byteSize();
  EXPECT_THAT(append(observation("formal_decision", formalFields("d", "pre", "admit"))),
              ErrorIs(Error::InvalidRecord));
  EXPECT_THAT(append(observation("dispatch_finished", finishedFields("d"))), ErrorIs(Error::InvalidRecord));
  EXPECT_EQ(j.byteSize(), size);
  EXPECT_FALSE(j.failed());
  ASSERT_THAT(append(observation("dispatch_started", startedFields("d"))), IsOk());
  // The post decision matches the pre decision, and the dispatch can finish.
  ASSERT_THAT(append(observation("formal_decision", formalFields("d", "post", "admit"))), IsOk());
  ASSERT_THAT(append(observation("dispatch_finished", finishedFields("d"))), IsOk());
  ASSERT_THAT(closeToolObservationJournal(j, "end_turn"), IsOk());
  ASSERT_THAT(deinitToolObservationJournal(j), IsOk());

  support::UniqueFd fd(::open(j.journalPath().c_str(), O_RDONLY | O_CLOEXEC));
  auto back = readToolObservationJournal(fd.get(), session, ReadbackOptions{makeJournalRules});
  ASSERT_TRUE(back.has_value()) << errorName(back.error());
  EXPECT_EQ(back->records, 6u);
  EXPECT_TRUE(back->noRunOpen);
}


// A run end refused while a dispatch is open is not written and leaves the journal usable:
// the dispatch can still finish and a later close succeeds.
TEST(JournalRules, RefusedRunEndLeavesTheJournalUsable) {
  TempDir dir;
  const std::string session = "0123456789abcdef01234567";
  auto journal = openToolObservationJournal(dir.path(), session, nullptr);  // default rules
  ASSERT_TRUE(journal.has_value()) << errorName(journal.error());
  auto& j = **journal;
  auto append = [&](const std::string& event) {
    auto lock = j.lockJournal();
    return appendJournalRecord(j, JournalEvent{JournalRecordKind::ToolObservation, bodyOf(event)});
  };
  ASSERT_THAT(append(observation("dispatch_started", startedFields("d"))), IsOk());
  const std::uint64_t size = j.byteSize();
  EXPECT_THAT(closeToolObservationJournal(j, "end_turn"), ErrorIs(Error::InvalidRecord));
  EXPECT_EQ(j.byteSize(), size);
  EXPECT_FALSE(j.failed());
  ASSERT_THAT(append(observation("dispatch_finished", finishedFields("d"))), IsOk());
  ASSERT_THAT(closeToolObservationJournal(j, "end_turn"), IsOk());
  ASSERT_THAT(deinitToolObservationJournal(j), IsOk());

  support::UniqueFd fd(::open(j.journalPath().c_str(), O_RDONLY | O_CLOEXEC));
  auto back = readToolObservationJournal(fd.get(), session);
  ASSERT_TRUE(back.has_value()) << errorName(back.error());
  EXPECT_EQ(back->records, 4u);
  EXPECT_TRUE(back->noRunOpen);
}

}  // namespace
}  // namespace engine::journal
