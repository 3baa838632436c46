/*
 * Runs the host-flow exchange against a fake hook that records the request and replies with
 * whatever the test has set up. A hook is a plain function with no context argument, so the reply
 * and the recorded request live in globals, and ask fills in the reply before each call. An
 * accepted answer simply lets ask return, while a refused one ends the process and is therefore
 * checked with death tests. The request layout and the step ownership are also tested directly,
 * without the hook.
 */
#include "ui/runtime/host_flow.h"

#include <cstring>

#include <gtest/gtest.h>

namespace ui {
namespace {

// A test extension: it keeps the request it was handed and answers the configured bytes,
// reporting the configured size.
std::array<std::uint8_t, 64> gRequest{};
std::size_t gLength = 0;
HostFlowAnswer gAnswer{};
// Separate from the bytes copied, so a test can report a wrong size for an otherwise well-formed
// answer.
std::size_t gReport = 64;

// Both copies are limited to the smaller of the two buffers. The result is the configured size,
// not the number of bytes copied.
std::size_t answeringHook(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  gLength = length;
  std::memcpy(gRequest.data(), request, std::min(length, gRequest.size()));
  std::memcpy(answer, gAnswer.data(), std::min(capacity, gAnswer.size()));
  return gReport;
}

// The rest of the array stays zero, so a short list is already a properly ended program. The list
// must not exceed 64 codes, as the index is not checked.
HostFlowAnswer program(std::initializer_list<std::uint8_t> codes) {
  HostFlowAnswer a{};
  std::size_t i = 0;
  for (const std::uint8_t c : codes) a[i++] = c;
  return a;
}

// The globals must be set before runHostFlow, because the hook reads them during that call. The
// answer itself is dropped: returning at all means it was accepted.
void ask(HostFlowKind kind, HostFlowInput input, HostFlowAnswer answer, std::size_t report = 64) {
  gAnswer = answer;
  gReport = report;
  HostFlowAnswer out{};
  runHostFlow(out, answeringHook, kind, input);
}

// For event requests the word carries the event kind and the flag says whether a recorder is
// present.
HostFlowInput event(PlatformEventKind kind, std::uint8_t recorder = 0) {
  HostFlowInput in;
  in.word = static_cast<std::uint16_t>(kind);
  in.flag = recorder;
  return in;
}

class HostFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared so that a request check cannot pass on bytes left by an earlier test.
    gRequest = {};
    gReport = 64;
    // In this style each death test starts the test program again and reruns the test up to the
    // dying statement, rather than carrying on from a bare fork. It is slower but holds up when
    // other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// Offsets are compared with plain numbers, so moving one in the header fails here even if the
// builder and the tests that use the constants would move together.
TEST_F(HostFlowTest, TheRequestLayoutIsPinned) {
  EXPECT_EQ(kHostFlowOperationAt, 0u);
  EXPECT_EQ(kHostFlowKindAt, 4u);
  EXPECT_EQ(kHostFlowWordAt, 8u);
  EXPECT_EQ(kHostFlowFlagAt, 10u);
  EXPECT_EQ(kHostFlowValuesAt, 12u);
  EXPECT_EQ(kHostFlowExtraAt, 28u);
  EXPECT_EQ(kHostFlowRequestUsed, 32u);
  EXPECT_EQ(kHostFlowRequestSize, 64u);
  EXPECT_EQ(kHostFlowAnswerSize, 64u);
  EXPECT_EQ(kHostFlowBudgetAt, 4u);  // a staging decision's copy budget
  EXPECT_EQ(kHostFlowMaxStagingBudget, 4'194'304u);

  HostFlowInput in;
  in.word = 0x1234;
  in.flag = 0x56;
  in.values[0] = 0x1'0000'0001ull;  // narrowed to its low 32 bits
  in.values[1] = 0x0A0B0C0D;
  in.values[2] = 3;
  in.values[3] = 4;
  in.extra = 0xDEADBEEF;
  // Step 60 belongs to timer events, so the answer is accepted and the call returns. The values in
  // `in` do not go through the hook; they are used for the byte check further down.
  ask(HostFlowKind::eventStepProgram, event(PlatformEventKind::timer), program({60}));
  // The hook saw the exact bytes the request builder lays out.
  const auto expected = hostFlowRequest(HostFlowKind::eventStepProgram, event(PlatformEventKind::timer));
  EXPECT_EQ(gLength, 64u);
  EXPECT_EQ(gRequest, expected);

  // The builder does not check its input, so the word need not be a real event kind.
  const auto r = hostFlowRequest(HostFlowKind::eventCommitProgram, in);
  // Each number has its low byte first: 287 is 0x011F and gives 1F 01 00 00, and the word 0x1234
  // gives 34 12. The first value keeps only its low 32 bits, which are 1.
  const std::uint8_t want[32] = {0x1F, 0x01, 0, 0,  11, 0, 0, 0,  0x34, 0x12, 0x56, 0,
                                 1,    0,    0, 0,  0x0D, 0x0C, 0x0B, 0x0A,  3, 0, 0, 0,
                                 4,    0,    0, 0,  0xEF, 0xBE, 0xAD, 0xDE};
  EXPECT_EQ(std::memcmp(r.data(), want, sizeof want), 0);
  for (std::size_t i = kHostFlowRequestUsed; i < r.size(); ++i) EXPECT_EQ(r[i], 0) << i;
}

TEST_F(HostFlowTest, EventStepsBelongToTheirKinds) {
  struct Case {
    std::uint8_t code;
    PlatformEventKind kind;
    bool allowed;
  };
  // The cases sit on the edges of the table: 12 and 13 on either side of the end of the app_start
  // steps, 36 and 43 with two owners each, and 0 and 71 just outside the valid codes.
  const Case cases[] = {
      {1, PlatformEventKind::app_start, true},         {12, PlatformEventKind::app_start, true},
      {13, PlatformEventKind::app_start, false},       {13, PlatformEventKind::app_activated, true},
      {15, PlatformEventKind::app_deactivated, true},  {36, PlatformEventKind::view_focused, true},
      {36, PlatformEventKind::window_focused, true},   {37, PlatformEventKind::window_focused, false},
      {43, PlatformEventKind::files_dropped, true},    {43, PlatformEventKind::shortcut, true},
      {56, PlatformEventKind::native_command, true},   {59, PlatformEventKind::notification_command, true},
      {56, PlatformEventKind::menu_command, false},    {63, PlatformEventKind::wake, true},
      {60, PlatformEventKind::wake, false},            {70, PlatformEventKind::widget_accessibility_action, true},
      {71, PlatformEventKind::widget_accessibility_action, false}, {0, PlatformEventKind::app_start, false},
  };
  // The code is printed as an int because a std::uint8_t would come out as a character.
  for (const Case& c : cases)
    EXPECT_EQ(eventStepAllowed(c.code, c.kind), c.allowed) << int(c.code) << " " << int(c.kind);
}

TEST_F(HostFlowTest, WellFormedProgramsPass) {
  HostFlowAnswer full{};
  // No zero ends this program; filling the whole answer is allowed for event steps.
  full.fill(63);  // a wake program of 64 steps
  ask(HostFlowKind::eventStepProgram, event(PlatformEventKind::wake), full);
  ask(HostFlowKind::eventStepProgram, event(PlatformEventKind::wake), HostFlowAnswer{});
  ask(HostFlowKind::eventIntakeProgram, event(PlatformEventKind::wake, 1), program({1, 2}));
  // Without a recorder step 1 is refused, so 2 stands alone here.
  ask(HostFlowKind::eventIntakeProgram, event(PlatformEventKind::wake, 0), program({2}));
  ask(HostFlowKind::eventCommitProgram, event(PlatformEventKind::app_shutdown, 1), program({1, 2, 3}));
  ask(HostFlowKind::eventCommitProgram, event(PlatformEventKind::wake, 0), HostFlowAnswer{});
  HostFlowAnswer delivery{};
  // Fills 63 bytes and leaves the last one zero, the longest delivery program that passes.
  for (std::size_t i = 0; i < kHostFlowDeliverySteps; ++i) delivery[i] = 4;
  HostFlowInput command;
  // Runtime event kind 2 is the one for which a delivery may contain step 1.
  command.word = 2;
  ask(HostFlowKind::deliveryProgram, command, delivery);
  ask(HostFlowKind::deliveryProgram, command, program({1, 2, 3, 4, 5}));
  HostFlowInput question;
  question.word = 4;
  ask(HostFlowKind::hostFlowDecision, question, program({2}));
  question.word = 9;
  ask(HostFlowKind::hostFlowDecision, question, program({1}));
  HostFlowAnswer staging{};
  staging[0] = 3;  // stage
  const std::uint32_t budget = kHostFlowMaxStagingBudget;
  // Exactly the limit, which is still accepted; the death test below goes one over.
  std::memcpy(staging.data() + kHostFlowBudgetAt, &budget, sizeof budget);
  ask(HostFlowKind::stagingDecision, HostFlowInput{}, staging);
  // Only the bytes after the first are checked for a drain decision, so 7 passes.
  ask(HostFlowKind::drainDecision, HostFlowInput{}, program({7}));
  // There are no expectations above. Reaching this line is the proof, since a refused answer would
  // have ended the process.
  SUCCEED();
}

using HostFlowDeathTest = HostFlowTest;

TEST_F(HostFlowDeathTest, BrokenAnswersEndTheProcess) {
  const auto result = "invalid compiled host flow result";
  HostFlowInput command;
  command.word = 2;
  HostFlowInput timerDelivery;
  // Any word other than 2 makes step 1 invalid in a delivery.
  timerDelivery.word = 4;
  HostFlowAnswer delivery64{};
  delivery64.fill(4);
  HostFlowInput question9;
  question9.word = 9;
  struct Case {
    const char* what;
    HostFlowKind kind;
    HostFlowInput input;
    HostFlowAnswer answer;
  };
  // Each case breaks a single rule, so it fails for the reason it names. In the program 70, 71 the
  // first code is valid for its event, and only the second is refused. The budget bytes 1, 0,
  // 0x40, 0 read as 4194305, one above the limit.
  const Case cases[] = {
      {"a step of another kind", HostFlowKind::eventStepProgram, event(PlatformEventKind::wake), program({60})},
      {"a code above 70", HostFlowKind::eventStepProgram, event(PlatformEventKind::widget_accessibility_action),
       program({70, 71})},
      {"a code after the end", HostFlowKind::eventStepProgram, event(PlatformEventKind::wake), program({63, 0, 63})},
      {"staging without a recorder", HostFlowKind::eventIntakeProgram, event(PlatformEventKind::wake, 0),
       program({1})},
      {"an intake code above 2", HostFlowKind::eventIntakeProgram, event(PlatformEventKind::wake, 1), program({3})},
      {"a commit without a recorder", HostFlowKind::eventCommitProgram, event(PlatformEventKind::wake, 0),
       program({1})},
      {"a commit code above 3", HostFlowKind::eventCommitProgram, event(PlatformEventKind::wake, 1), program({4})},
      {"a 64-step delivery", HostFlowKind::deliveryProgram, command, delivery64},
      {"modules for a timer", HostFlowKind::deliveryProgram, timerDelivery, program({1})},
      {"a delivery code above 5", HostFlowKind::deliveryProgram, command, program({6})},
      {"a decision above 1", HostFlowKind::hostFlowDecision, question9, program({2})},
      {"a decision with a tail", HostFlowKind::hostFlowDecision, question9, program({1, 1})},
      {"an intake decision with a tail", HostFlowKind::intakeDecision, HostFlowInput{}, program({1, 0, 1})},
      {"a drain decision with a tail", HostFlowKind::drainDecision, HostFlowInput{}, program({1, 1})},
      {"an after-dispatch decision with a tail", HostFlowKind::afterDispatchDecision, HostFlowInput{}, program({0, 1})},
      {"a staging budget over 4 MiB", HostFlowKind::stagingDecision, HostFlowInput{}, program({0, 0, 0, 0, 1, 0, 0x40, 0})},
      {"a staging reserved byte", HostFlowKind::stagingDecision, HostFlowInput{}, program({0, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // ask runs inside the statement, so the child process sets the globals for itself. The parent
    // survives and goes on to the next case.
    EXPECT_DEATH(ask(c.kind, c.input, c.answer), result);
  }
  // An all-zero answer is a valid empty program, so only the reported size of 63 can be at fault,
  // and the message must be the one about size.
  EXPECT_DEATH(ask(HostFlowKind::eventStepProgram, event(PlatformEventKind::wake), HostFlowAnswer{}, 63),
               "invalid compiled host flow size");
  // Reporting 0 bytes does not count as an empty program; the size must be 64 for deliveries too.
  EXPECT_DEATH(ask(HostFlowKind::deliveryProgram, command, HostFlowAnswer{}, 0), "invalid compiled host flow size");
}

}  // namespace
}  // namespace ui
