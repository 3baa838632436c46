/*
 * Checks how calls are counted into a runtime, how a runtime closes, and how each Session entry is
 * admitted or refused. The runtime tests use the counter and state bits directly: a close may
 * begin only while no hold and no catalog reference is counted, and is then either abandoned,
 * which reopens the runtime, or finished. The Session tests go through admitSessionCall, which
 * combines a runtime hold with the Session's own call state. A table of rules, situations and
 * expected outcomes drives the main one, and the tests after it cover a full count, overlapping
 * calls, moved calls and a wrong ending.
 */
#include "engine/core/admission.h"

#include <cstdint>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::core {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;

// Has the outcome write itself into a buffer and copies exactly length bytes, so no terminator is
// needed. The copy is made before freeAbiBuffer, because the text is read from the buffer's own
// bytes.
std::string outcomeText(const AbiOutcome& outcome) {
  AbiBuffer out{};
  outcome.write(&out);
  std::string text(reinterpret_cast<const char*>(out.bytes), static_cast<std::size_t>(out.length));
  freeAbiBuffer(&out);
  return text;
}

TEST(RuntimeHoldTest, AHoldCountsUntilItIsGivenBack) {
  RuntimeAdmission admission;
  {
    auto hold = acquireRuntimeHold(admission);
    ASSERT_THAT(hold, IsOk());
    EXPECT_EQ(admission.activeCalls, 1u);
    releaseRuntimeHold(*hold);
    EXPECT_EQ(admission.activeCalls, 0u);
    // The count is already 0 here, so a second decrement would wrap the unsigned counter to its
    // maximum, the very value that a later acquire refuses as full.
    releaseRuntimeHold(*hold);  // idempotent
    EXPECT_EQ(admission.activeCalls, 0u);
  }
  {
    auto hold = acquireRuntimeHold(admission);
    ASSERT_THAT(hold, IsOk());
  }
  EXPECT_EQ(admission.activeCalls, 0u);  // given back at the end of its scope
}

TEST(RuntimeHoldTest, AClosingRuntimeOrAFullCountRefusesAHold) {
  RuntimeAdmission admission;
  // Either nonzero state refuses with the same error: 1 stands for a closing runtime in the table
  // test below, and 2 is what finishRuntimeClose leaves behind.
  admission.stateBits = 1;
  EXPECT_THAT(acquireRuntimeHold(admission), ErrorIs(Error::RuntimeUnavailable));
  admission.stateBits = 2;
  EXPECT_THAT(acquireRuntimeHold(admission), ErrorIs(Error::RuntimeUnavailable));
  admission.stateBits = 0;
  // One more hold would wrap the count to 0 and make a busy runtime look idle. The refusal
  // therefore has its own error and must leave the count at the maximum.
  admission.activeCalls = std::numeric_limits<std::uint64_t>::max();
  EXPECT_THAT(acquireRuntimeHold(admission), ErrorIs(Error::ResourceLimit));
  EXPECT_EQ(admission.activeCalls, std::numeric_limits<std::uint64_t>::max());
  // The maximum was written by hand with no hold behind it, so nothing else would bring the count
  // down before admission is destroyed.
  admission.activeCalls = 0;
}

TEST(RuntimeCloseTest, AHoldOnAnotherThreadOrALiveCatalogReferenceKeepsTheRuntimeOpen) {
  skills::SkillCatalogRegistry registry;
  std::promise<void> held;
  std::promise<void> release;
  // The hold is a local of the thread's function, so it stays counted until that function returns.
  // Signalling held after the acquire ensures that the first close attempt meets a counted hold.
  std::thread entry([&] {
    auto hold = acquireRuntimeHold(registry.admission);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_THAT(beginRuntimeClose(registry), ErrorIs(Error::RuntimeBusy));
  // A refused close must leave no trace: were a closing bit left set, the acquire below would fail
  // although the runtime was never closed.
  EXPECT_EQ(registry.admission.stateBits, 0u);
  EXPECT_THAT(acquireRuntimeHold(registry.admission), IsOk());  // still usable
  release.set_value();
  // Joining proves that the thread's hold is gone. Without it the next RuntimeBusy could come from
  // the hold instead of from referenceTotal, which is what that step is about.
  entry.join();

  registry.referenceTotal = 1;  // a host's catalog box
  EXPECT_THAT(beginRuntimeClose(registry), ErrorIs(Error::RuntimeBusy));
  registry.referenceTotal = 0;

  ASSERT_THAT(beginRuntimeClose(registry), IsOk());
  EXPECT_THAT(acquireRuntimeHold(registry.admission), ErrorIs(Error::RuntimeUnavailable));
  // Once a close has begun, a second one gets RuntimeUnavailable and not RuntimeBusy, so a caller
  // can tell "already closing" from "still in use".
  EXPECT_THAT(beginRuntimeClose(registry), ErrorIs(Error::RuntimeUnavailable));
}

TEST(RuntimeCloseTest, AnAbandonedCloseReopensAndAFinishedOneWipesTheKey) {
  skills::SkillCatalogRegistry registry;
  registry.scopeKey.fill(0xAB);
  ASSERT_THAT(beginRuntimeClose(registry), IsOk());
  abandonRuntimeClose(registry);
  EXPECT_THAT(acquireRuntimeHold(registry.admission), IsOk());

  // This second begin can succeed only because the abandon restored the open state; as the test
  // above shows, a close that has begun refuses another.
  ASSERT_THAT(beginRuntimeClose(registry), IsOk());
  finishRuntimeClose(registry);
  EXPECT_EQ(registry.admission.stateBits, 2u);
  EXPECT_EQ(registry.scopeKey, skills::CatalogScopeKey{});
  EXPECT_THAT(acquireRuntimeHold(registry.admission), ErrorIs(Error::RuntimeUnavailable));
}

// The situations a Session entry meets at its admission.
enum class Situation { Idle, Busy, Poisoned, PoisonedAndBusy, NoOwner, RuntimeClosing, NoSession };

// Used only to label a failing row. The switch has no default, so a compiler that warns about
// unhandled enumerators points here when a Situation is added.
constexpr std::string_view situationName(Situation s) {
  switch (s) {
    case Situation::Idle: return "idle";
    case Situation::Busy: return "busy";
    case Situation::Poisoned: return "poisoned";
    case Situation::PoisonedAndBusy: return "poisoned and busy";
    case Situation::NoOwner: return "no owner";
    case Situation::RuntimeClosing: return "Runtime closing";
    case Situation::NoSession: return "no session";
  }
  return "";
}

// One row of the table: a rule, the situation it meets and the expected result. The text is
// compared only when status is nonzero, so admitted rows leave it empty.
struct AdmissionCase {
  const EntryAdmission* rule;
  Situation situation;
  AbiStatus status;       // 0: admitted
  std::string_view text;  // out_error of a refusal
};

constexpr std::string_view kBusyFixed = "Session has an active facade call";
constexpr std::string_view kPoisonedFixed = "Session is poisoned by a previous admitted Run failure";
constexpr std::string_view kNoOwnerFixed = "Session has no owning Runtime";
// Entries word the same refusal in two ways: a fixed sentence, or a category followed by the
// error's name. Both busy texts go with status 3, so only comparing the text tells which form a
// rule uses.
constexpr std::string_view kBusyMessage = "busy: SessionBusy";
constexpr std::string_view kInvalidSession = "invalid state: InvalidSessionState";
constexpr std::string_view kUnavailable = "invalid state: RuntimeUnavailable";

// These point at the engine's own rule objects, so the table tests the rules as they are defined
// and not copies of them.
const EntryAdmission* const kRun = &kStartRunAdmission;
const EntryAdmission* const kAbort = &kAbortRunAdmission;
const EntryAdmission* const kCompact = &kCompactSessionAdmission;
const EntryAdmission* const kAbortCompact = &kAbortCompactAdmission;
const EntryAdmission* const kDestroy = &kDestroySessionAdmission;
const EntryAdmission* const kSettings = &kSessionSettingsAdmission;
const EntryAdmission* const kBind = &kBindSkillCatalogAdmission;
const EntryAdmission* const kMcp = &kSetMcpSelectionAdmission;
const EntryAdmission* const kDescribe = &kDescribeSessionAdmission;
const EntryAdmission* const kExport = &kExportCheckpointAdmission;

using S = Situation;
// Ten rules meet each of the first six situations, and five of them also meet a missing Session:
// 65 rows. The rows for a poisoned and busy Session pin the order of checks: kRun answers 3, so
// its gate is checked first, while kMcp answers 6, so poisoning is. kSettings is admitted without
// an owner and during a close because it takes no runtime hold.
const AdmissionCase kAdmissionCases[] = {
    // An idle Session admits every entry.
    {kRun, S::Idle, 0, ""}, {kAbort, S::Idle, 0, ""}, {kCompact, S::Idle, 0, ""},
    {kAbortCompact, S::Idle, 0, ""}, {kDestroy, S::Idle, 0, ""}, {kSettings, S::Idle, 0, ""},
    {kBind, S::Idle, 0, ""}, {kMcp, S::Idle, 0, ""}, {kDescribe, S::Idle, 0, ""}, {kExport, S::Idle, 0, ""},
    // Another call is admitted: gated entries are busy, the aborts are not gated.
    {kRun, S::Busy, 3, kBusyFixed}, {kAbort, S::Busy, 0, ""}, {kCompact, S::Busy, 3, kBusyFixed},
    {kAbortCompact, S::Busy, 0, ""}, {kDestroy, S::Busy, 3, kBusyFixed}, {kSettings, S::Busy, 3, kBusyFixed},
    {kBind, S::Busy, 3, kBusyFixed}, {kMcp, S::Busy, 3, kBusyMessage}, {kDescribe, S::Busy, 3, kBusyMessage},
    {kExport, S::Busy, 3, kBusyMessage},
    // Poisoned and idle: destroy and describe still pass.
    {kRun, S::Poisoned, 6, kPoisonedFixed}, {kAbort, S::Poisoned, 6, kPoisonedFixed},
    {kCompact, S::Poisoned, 6, kPoisonedFixed}, {kAbortCompact, S::Poisoned, 6, kPoisonedFixed},
    {kDestroy, S::Poisoned, 0, ""}, {kSettings, S::Poisoned, 6, kPoisonedFixed},
    {kBind, S::Poisoned, 6, kPoisonedFixed}, {kMcp, S::Poisoned, 6, kInvalidSession},
    {kDescribe, S::Poisoned, 0, ""}, {kExport, S::Poisoned, 6, kInvalidSession},
    // Poisoned and busy: whichever check comes first answers.
    {kRun, S::PoisonedAndBusy, 3, kBusyFixed}, {kAbort, S::PoisonedAndBusy, 6, kPoisonedFixed},
    {kCompact, S::PoisonedAndBusy, 3, kBusyFixed}, {kAbortCompact, S::PoisonedAndBusy, 6, kPoisonedFixed},
    {kDestroy, S::PoisonedAndBusy, 3, kBusyFixed}, {kSettings, S::PoisonedAndBusy, 3, kBusyFixed},
    {kBind, S::PoisonedAndBusy, 3, kBusyFixed}, {kMcp, S::PoisonedAndBusy, 6, kInvalidSession},
    {kDescribe, S::PoisonedAndBusy, 3, kBusyMessage}, {kExport, S::PoisonedAndBusy, 6, kInvalidSession},
    // No owning Runtime: only the entries that hold one care.
    {kRun, S::NoOwner, 6, kNoOwnerFixed}, {kAbort, S::NoOwner, 6, kNoOwnerFixed},
    {kCompact, S::NoOwner, 6, kNoOwnerFixed}, {kAbortCompact, S::NoOwner, 6, kNoOwnerFixed},
    {kDestroy, S::NoOwner, 6, kNoOwnerFixed}, {kSettings, S::NoOwner, 0, ""},
    {kBind, S::NoOwner, 6, kNoOwnerFixed}, {kMcp, S::NoOwner, 6, kInvalidSession},
    {kDescribe, S::NoOwner, 6, kInvalidSession}, {kExport, S::NoOwner, 6, kInvalidSession},
    // The owning Runtime is closing: every hold is refused.
    {kRun, S::RuntimeClosing, 6, kUnavailable}, {kAbort, S::RuntimeClosing, 6, kUnavailable},
    {kCompact, S::RuntimeClosing, 6, kUnavailable}, {kAbortCompact, S::RuntimeClosing, 6, kUnavailable},
    {kDestroy, S::RuntimeClosing, 6, kUnavailable}, {kSettings, S::RuntimeClosing, 0, ""},
    {kBind, S::RuntimeClosing, 6, kUnavailable}, {kMcp, S::RuntimeClosing, 6, kUnavailable},
    {kDescribe, S::RuntimeClosing, 6, kUnavailable}, {kExport, S::RuntimeClosing, 6, kUnavailable},
    // No Session at all.
    {kRun, S::NoSession, 1, "session is required"}, {kAbort, S::NoSession, 1, "session is required"},
    {kSettings, S::NoSession, 1, "session is required"}, {kMcp, S::NoSession, 1, "session is required"},
    {kExport, S::NoSession, 1, "session is required"},
};

TEST(SessionAdmissionTest, EachEntryAdmitsOrRefusesByItsRow) {
  for (const AdmissionCase& c : kAdmissionCases) {
    SCOPED_TRACE(std::string(c.rule->entry) + ", " + std::string(situationName(c.situation)));
    // Both objects are new for each row, so nothing a row leaves behind can change the result of
    // the next one.
    RuntimeAdmission runtime;
    SessionAdmission session;
    const bool busy = c.situation == S::Busy || c.situation == S::PoisonedAndBusy;
    // The busy state is written directly, without admitting a real call, so it adds no runtime
    // hold. That is why the checks below expect a count of 0 or 1 even for a busy Session.
    if (busy) session.callState = static_cast<std::uint8_t>(SessionCallState::RunAdmitted);
    if (c.situation == S::Poisoned || c.situation == S::PoisonedAndBusy) markSessionPoisoned(session);
    if (c.situation == S::RuntimeClosing) runtime.stateBits = 1;
    // Read after the situation is set up, since this is the state that a refusal, and later end(),
    // must leave in place.
    const std::uint8_t stateBefore = session.callState;

    auto call = admitSessionCall(c.situation == S::NoSession ? nullptr : &session,
                                 c.situation == S::NoOwner ? nullptr : &runtime, *c.rule);
    if (c.status != 0) {
      // An assertion rather than an expectation, because reading error() is valid only on a
      // refusal; a failure here also stops the remaining rows.
      ASSERT_FALSE(call.has_value());
      EXPECT_EQ(call.error().status, c.status);
      EXPECT_EQ(outcomeText(call.error()), c.text);
      // A refusal holds nothing and leaves the call state as it was.
      EXPECT_EQ(runtime.activeCalls, 0u);
      EXPECT_EQ(session.callState, stateBefore);
      continue;
    }
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(runtime.activeCalls, c.rule->holdsRuntime && c.situation != S::NoOwner ? 1u : 0u);
    // A gate of Idle marks an entry that does not claim the call state. An abort admitted during a
    // Run, for example, leaves RunAdmitted as it found it.
    if (c.rule->gate != SessionCallState::Idle) {
      EXPECT_EQ(session.callState, static_cast<std::uint8_t>(c.rule->gate));
    } else {
      EXPECT_EQ(session.callState, stateBefore);
    }
    // Ended by hand so that the count and the state can be checked while the call object still
    // exists.
    call->end();
    EXPECT_EQ(runtime.activeCalls, 0u);
    EXPECT_EQ(session.callState, stateBefore);
    runtime.stateBits = 0;
  }
}

TEST(SessionAdmissionTest, AFullHoldCountIsAResourceLimit) {
  RuntimeAdmission runtime;
  SessionAdmission session;
  runtime.activeCalls = std::numeric_limits<std::uint64_t>::max();
  auto call = admitSessionCall(&session, &runtime, kStartRunAdmission);
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error().status, 10u);
  EXPECT_EQ(outcomeText(call.error()), "resource limit: ResourceLimit");
  // The refused entry is a gated one, so this shows that a failed hold does not leave the Session
  // marked as running.
  EXPECT_EQ(session.callState, 0u);
  runtime.activeCalls = 0;
}

TEST(SessionAdmissionTest, WhileARunIsAdmittedSettingsAreRefusedAndAnAbortIsAdmitted) {
  RuntimeAdmission runtime;
  SessionAdmission session;
  auto run = admitSessionCall(&session, &runtime, kStartRunAdmission);
  ASSERT_TRUE(run.has_value());

  auto settings = admitSessionCall(&session, &runtime, kSessionSettingsAdmission);
  ASSERT_FALSE(settings.has_value());
  EXPECT_EQ(outcomeText(settings.error()), "Session has an active facade call");

  auto abort = admitSessionCall(&session, &runtime, kAbortRunAdmission);
  ASSERT_TRUE(abort.has_value());
  // The abort leaves the gate alone but takes its own runtime hold, so the count goes from 1 to 2.
  EXPECT_EQ(runtime.activeCalls, 2u);
  abort->end();
  // Ending the abort must give back only what it took. Resetting the state to idle here would let
  // a settings call in while the Run is still admitted.
  EXPECT_EQ(session.callState, static_cast<std::uint8_t>(SessionCallState::RunAdmitted));

  run->end();
  EXPECT_EQ(session.callState, 0u);
  EXPECT_EQ(runtime.activeCalls, 0u);
  EXPECT_TRUE(admitSessionCall(&session, &runtime, kSessionSettingsAdmission).has_value());
}

TEST(SessionAdmissionTest, ASettingsCallEndsThroughEndFacadeCall) {
  SessionAdmission session;
  // A null runtime is accepted because the settings rule takes no hold; a rule that takes one
  // would be refused for having no owner.
  auto call = admitSessionCall(&session, nullptr, kSessionSettingsAdmission);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(session.callState, 3u);
  AdmittedCall moved = std::move(*call);  // the moved-from call gives nothing back
  call->end();
  EXPECT_EQ(session.callState, 3u);
  moved.end();
  EXPECT_EQ(session.callState, 0u);

  // With the settings state set by hand, endFacadeCall alone returns the Session to idle, just as
  // ending the admitted call does.
  session.callState = 3;
  endFacadeCall(session);
  EXPECT_EQ(session.callState, 0u);
}

TEST(SessionAdmissionDeathTest, EndingACallWhoseStateChangedStopsTheProcess) {
  // The statement runs in a child process, so the stop does not end the test program, and the text
  // is matched against what the child writes to stderr.
  EXPECT_DEATH(
      {
        SessionAdmission session;
        endFacadeCall(session);  // idle, not a settings call
      },
      "broken invariant");
}

}  // namespace
}  // namespace engine::core
