/*
 * Exercises the effect ledger at three levels: events applied straight to a ledger, inputs taken
 * from journal lines, and records sent through a journal on disk. A ledger is carried through a
 * sequence of steps, so the expected answer of a step depends on those accepted before it. The
 * journal test installs the ledger as line rules for writing and again for reading back, so the
 * file is judged a second time by a ledger built from it.
 */
#include "engine/journal/effect_ledger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "engine/journal/journal_file.h"
#include "engine/journal/observation_codec.h"
#include "engine/journal/run_callbacks.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::journal {
namespace {

JournalKey key(std::uint8_t b) {
  JournalKey k{};
  k.fill(b);
  return k;
}

// The closing and closed inputs need no key, so b can be left out for them; RunStarted uses it as
// the Run key.
LedgerInput in(LedgerInputTag tag, std::uint8_t b = 0) { return {tag, key(b)}; }

TEST(RunEffectLedger, PairsIntentsWithResults) {
  RunEffectLedger l;
  using T = LedgerInputTag;
  struct Step {
    LedgerInput input;
    std::optional<Error> error;
  };
  // The table is one history of a single ledger. Key 2 is opened as a dispatch, and a provider
  // attempt with key 2 is then a duplicate, because both kinds share one key space. A result must
  // match the kind as well: the provider result for key 2 is refused, and the dispatch result
  // still finds its intent. Once RunClosing is accepted, a new intent is refused although nothing
  // is pending.
  const Step steps[] = {
      {in(T::ProviderAttemptIntent, 1), Error::NoActiveRun},
      {in(T::RunClosing), Error::NoActiveRun},
      {in(T::RunClosed), Error::NoActiveRun},
      {in(T::RunStarted, 9), std::nullopt},
      {in(T::RunStarted, 9), Error::RunAlreadyActive},
      {in(T::RunClosed), Error::RunNotClosing},
      {in(T::ProviderAttemptIntent, 1), std::nullopt},
      {in(T::ProviderAttemptResult, 1), std::nullopt},
      {in(T::ProviderAttemptResult, 1), Error::ResultWithoutIntent},
      {in(T::DispatchIntent, 2), std::nullopt},
      {in(T::DispatchIntent, 2), Error::DuplicateIntent},
      {in(T::ProviderAttemptIntent, 2), Error::DuplicateIntent},  // same key, other kind
      {in(T::ProviderAttemptResult, 2), Error::ResultWithoutIntent},
      {in(T::RunClosing), Error::RunHasPendingEffects},
      {in(T::DispatchResult, 2), std::nullopt},
      {in(T::RunClosing), std::nullopt},
      {in(T::RunClosing), Error::RunNotClosing},
      {in(T::DispatchIntent, 3), Error::RunHasPendingEffects},
      {in(T::DispatchResult, 3), Error::ResultWithoutIntent},
      {in(T::RunClosed), std::nullopt},
      {in(T::RunStarted, 10), std::nullopt},  // the next Run in the same ledger
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const auto before = l;
    auto r = applyLedgerEvent(l, steps[i].input);
    if (steps[i].error) {
      EXPECT_THAT(r, ErrorIs(*steps[i].error));
      EXPECT_EQ(l.active, before.active);
      EXPECT_EQ(l.closing, before.closing);
      EXPECT_EQ(l.pending, before.pending);
    } else {
      EXPECT_THAT(r, IsOk());
    }
    // pendingCount is kept apart from the map, so it is compared with the map's size after refused
    // steps as well as accepted ones.
    EXPECT_EQ(l.pendingCount, l.pending.size());
  }
  EXPECT_TRUE(l.active);
  EXPECT_EQ(l.runKey, key(10));
}

TEST(RunEffectLedger, LimitsPendingIntents) {
  RunEffectLedger l;
  ASSERT_THAT(applyLedgerEvent(l, in(LedgerInputTag::RunStarted)), IsOk());
  JournalKey k{};
  for (std::uint32_t i = 0; i < kLedgerPendingLimit; ++i) {
    // Splits i over two bytes to get distinct keys: 8191 is 0x1fff, which gives 0xff in byte 0 and
    // 0x1f in byte 1.
    k[0] = static_cast<std::uint8_t>(i);
    k[1] = static_cast<std::uint8_t>(i >> 8);
    ASSERT_THAT(recordIntent(l, PendingIntent::Dispatch, k), IsOk());
  }
  // Byte 2 was 0 in the pending keys, so this one is new and the refusal comes from the limit, not
  // from a duplicate.
  k[2] = 1;
  EXPECT_THAT(recordIntent(l, PendingIntent::ProviderAttempt, k), ErrorIs(Error::TooManyPendingEffects));
  // This key was recorded for i = 0. Resolving it drops the count to 8191, which leaves room for
  // the key refused above.
  EXPECT_THAT(resolveIntent(l, PendingIntent::Dispatch, JournalKey{}), IsOk());
  EXPECT_THAT(recordIntent(l, PendingIntent::ProviderAttempt, k), IsOk());
  EXPECT_EQ(l.pendingCount, kLedgerPendingLimit);
}

TEST(RunEffectLedger, InputsOfJournalLines) {
  auto parse = [](std::string_view text) { return platform::json::parse(text).value(); };
  const std::string hex(64, 'c');
  auto started = parse("{\"started\":{\"attempt_id\":\"" + hex + "\"}}");
  auto upper = parse("{\"finished\":{\"attempt_id\":\"" + std::string(64, 'C') + "\"}}");
  tools::DispatchStarted d1;
  d1.id = "d1";
  auto dispatch = parse(toolObservationBody({d1}));
  auto gate = parse(toolObservationBody({StallGateRecord{}}));
  JournalLine line;
  line.runId = "0123456789abcdef01234567";

  line.kind = JournalRecordKind::ProviderAttempt;
  line.body = &started;
  auto a = ledgerInputsOf(line);
  ASSERT_THAT(a, IsOk());
  ASSERT_EQ(a->count, 1);
  EXPECT_EQ(a->inputs[0].tag, LedgerInputTag::ProviderAttemptIntent);
  // Sixty-four c digits decode to bytes of 0xcc: a provider attempt's key is its decoded id, while
  // a dispatch id is hashed with digestText.
  EXPECT_EQ(a->inputs[0].key, key(0xcc));
  line.body = &upper;
  EXPECT_THAT(ledgerInputsOf(line), ErrorIs(Error::InvalidEffectKey));

  line.kind = JournalRecordKind::ToolObservation;
  line.body = &dispatch;
  auto d = ledgerInputsOf(line);
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(d->inputs[0].tag, LedgerInputTag::DispatchIntent);
  EXPECT_EQ(d->inputs[0].key, digestText("d1"));
  line.body = &gate;
  auto g = ledgerInputsOf(line);
  ASSERT_THAT(g, IsOk());
  EXPECT_EQ(g->count, 0);

  RunEffectLedger l;
  // The body still points at the stall gate record, yet Run records are accepted below, since the
  // Run key comes from runId.
  line.kind = JournalRecordKind::RunFinished;
  EXPECT_THAT(checkRunEffect(l, line), ErrorIs(Error::NoActiveRun));
  EXPECT_THAT(applyRunEffect(l, line), ErrorIs(Error::NoActiveRun));
  line.kind = JournalRecordKind::RunStarted;
  ASSERT_THAT(applyRunEffect(l, line), IsOk());
  EXPECT_EQ(l.runKey, runKey(line.runId));
  line.kind = JournalRecordKind::RunFinished;
  // run_finished gives two inputs, and closed is valid only after closing, so the check must
  // follow both steps and still leave the ledger active.
  EXPECT_THAT(checkRunEffect(l, line), IsOk());
  EXPECT_TRUE(l.active);
  ASSERT_THAT(applyRunEffect(l, line), IsOk());
  EXPECT_FALSE(l.active);
}

constexpr std::string_view kSession = "0123456789abcdef01234567";

std::string dispatchBody(bool finished, std::string id) {
  if (!finished) {
    tools::DispatchStarted s;
    s.id = std::move(id);
    s.inputSha256 = std::string(64, 'a');
    return toolObservationBody({s});
  }
  tools::DispatchFinished f;
  f.id = std::move(id);
  return toolObservationBody({f});
}

// Through a real journal: refused records are not written and leave the journal usable.
TEST(RunEffectLedger, RefusedRecordsLeaveTheJournalUsable) {
  testing_support::TempDir dir;
  JournalOpenOptions options;
  options.makeRules = &makeEffectLedgerRules;
  auto journal = openToolObservationJournal(dir.path(), kSession, nullptr, options);
  ASSERT_THAT(journal, IsOk());
  auto& j = **journal;

  // A finished attempt whose start was not journaled: the call reports false, but the journal must
  // not enter its failed state.
  ProviderAttemptNotice orphan;
  orphan.record.phase = ProviderAttemptPhase::Finished;
  orphan.record.attemptId = std::string(64, 'e');
  EXPECT_FALSE(journalProviderAttempt(j, orphan));
  EXPECT_FALSE(j.failed());

  EXPECT_TRUE(journalToolObservation(j, dispatchBody(false, "d1")));
  EXPECT_FALSE(journalToolObservation(j, dispatchBody(false, "d1")));  // started twice
  EXPECT_FALSE(journalToolObservation(j, dispatchBody(true, "d2")));   // never started
  EXPECT_FALSE(j.failed());
  const auto sizeBefore = j.byteSize();
  {
    // The Run cannot finish while d1 is open: nothing is written, the journal stays usable.
    JournalEvent finish{JournalRecordKind::RunFinished, {}};
    writeRunFinishedBody(finish.body, RunFinishedBody{"end_turn", 1});
    auto guard = j.lockJournal();
    EXPECT_THAT(appendJournalRecord(j, finish), ErrorIs(Error::InvalidRecord));
    EXPECT_EQ(j.byteSize(), sizeBefore);
    EXPECT_FALSE(j.failed());
  }
  EXPECT_TRUE(journalToolObservation(j, dispatchBody(true, "d1")));
  EXPECT_TRUE(journalToolObservation(j, toolObservationBody({StallGateRecord{}})));
  ASSERT_THAT(closeToolObservationJournal(j, "end_turn"), IsOk());
  // Read before the journal is torn down. Four records were refused above and took no sequence
  // number.
  const auto lines = j.nextSequence();
  ASSERT_THAT(deinitToolObservationJournal(j), IsOk());
  EXPECT_EQ(lines, 5u);  // run_started, d1 started, d1 finished, stall_gate, run_finished

  const int fd = ::open(dir.file(std::string(kJournalFileName)).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ReadbackOptions read;
  // The read-back pairs d1 again from the file alone, and the closed Run must leave its ledger
  // idle.
  read.makeRules = &makeEffectLedgerRules;
  auto back = readToolObservationJournal(fd, kSession, read);
  ::close(fd);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->records, 5u);
  EXPECT_TRUE(back->noRunOpen);
}

}  // namespace
}  // namespace engine::journal
