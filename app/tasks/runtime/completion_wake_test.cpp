/*
 * Tests the wake, the clock and the paged dialog through fake callbacks that count or record what
 * reaches them. The wake tests share two globals, the call count and the next answer, so each test
 * sets what it depends on before it calls. The paging tests give every case its own recorder as
 * the admission's context, then compare the recorded pages with the expected cuts. Refused input
 * is checked twice over, by the returned code and by a recorder that stays empty.
 */
#include "app/tasks/runtime/completion_wake.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace app {
namespace {

int gWakes = 0;
ui::PlatformError gAnswer = ui::PlatformError::Success;
// Counts a call before answering, so a wake that fails is counted as well.
ui::PlatformError countWake(void*) {
  ++gWakes;
  return gAnswer;
}

TEST(CompletionWake, TheHostSlotAnswersWhetherTheWakeWasRequested) {
  gWakes = 0;  // counted per run of the test (a repeated run starts again)
  ApplicationCompletion completion;
  EXPECT_FALSE(invokeHostSlot(nullptr));
  completion.platform.slots.requestFrameFromThread = &countWake;
  EXPECT_FALSE(invokeHostSlot(&completion));  // not copied yet
  // Neither refusal above reached the platform: one had no completion, the other stopped at the
  // flag.
  EXPECT_EQ(gWakes, 0);
  completion.operationsCopied = true;
  gAnswer = ui::PlatformError::Success;
  EXPECT_TRUE(invokeHostSlot(&completion));
  gAnswer = ui::PlatformError::IoFailed;
  EXPECT_FALSE(invokeHostSlot(&completion));
  // One successful and one failed request; both went through to the callback.
  EXPECT_EQ(gWakes, 2);
  gAnswer = ui::PlatformError::Success;
  invokeCompletionWake(&completion);
  EXPECT_EQ(gWakes, 3);
}

TEST(CompletionWakeDeathTest, AWakeThatCannotBeRequestedStopsTheProcess) {
  // In this style the child process runs the test again from its start up to the death statement,
  // so the assignments before each statement are in force there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ApplicationCompletion completion;
  EXPECT_DEATH(invokeCompletionWake(&completion), "Application completion lost its required main-loop wake");
  // A wake operation that is there before the composition copied the platform operations is not
  // called: the copy is not complete yet.
  completion.platform.slots.requestFrameFromThread = &countWake;
  gAnswer = ui::PlatformError::Success;
  EXPECT_DEATH(invokeCompletionWake(&completion), "Application completion lost its required main-loop wake");
  // A wake that is there and copied but fails stops it as well.
  completion.operationsCopied = true;
  gAnswer = ui::PlatformError::IoFailed;
  EXPECT_DEATH(invokeCompletionWake(&completion), "Application completion lost its required main-loop wake");
  // The global outlives this test, so the failing answer is taken back for tests that run later in
  // the same process.
  gAnswer = ui::PlatformError::Success;
}

TEST(CompletionWake, TheClockInMilliseconds) {
  const IoInterface io = posixStoreIo();
  IoInterface copy = io;
  const MillisReading r = clockMillis(&copy);
  EXPECT_EQ(r.valid, 1);
  EXPECT_GT(r.ms, 0u);
  FaultingIo faulting(io);
  faulting.arm(IoOp::monotonicNs, 1);
  IoInterface failing = faulting.io();
  // The armed fault fails the clock call, and the answer has to be the default reading, not a time
  // of 0 that claims to be valid.
  const MillisReading bad = clockMillis(&failing);
  EXPECT_EQ(bad.valid, 0);
  EXPECT_EQ(bad.ms, 0u);
  EXPECT_EQ(emptyProvider(nullptr).code, 2u);
}

// Milliseconds are whole nanosecond millions, cut down, from a reading the clock gives.
std::uint64_t gClockNs = 0;
PlatformError fixedClock(void*, std::uint64_t* out) {
  *out = gClockNs;
  return PlatformError::Success;
}

TEST(CompletionWake, TheClockCutsNanosecondsDownToWholeMilliseconds) {
  // A copy of the real table with one entry replaced, so the shared table stays as it is for other
  // tests.
  IoOperations operations = *posixStoreIo().operations;
  operations.monotonicNs = &fixedClock;
  IoInterface io{nullptr, &operations};
  const struct {
    std::uint64_t ns, ms;
  } cases[] = {{0, 0}, {999'999, 0}, {1'000'000, 1}, {1'999'999'999, 1999}, {UINT64_MAX, UINT64_MAX / 1'000'000}};
  // 999,999 ns has to give 0 ms with `valid` still 1, which tells a small reading from a failed
  // one. The largest value shows that the division needs no wider type.
  for (const auto& c : cases) {
    gClockNs = c.ns;
    const MillisReading r = clockMillis(&io);
    EXPECT_EQ(r.ms, c.ms) << c.ns;
    EXPECT_EQ(r.valid, 1) << c.ns;
    EXPECT_EQ(r.zero[0], 0u);
    EXPECT_EQ(r.zero[1], 0u);
  }
  EXPECT_EQ(clockMillis(nullptr).valid, 0);
}


// Script and record of one dialog run: `answers` and `admits` steer admitPage, `shown` and `texts`
// hold what it received.
struct Pages {
  std::vector<PagedTextRequest> shown;
  std::vector<std::string> texts;
  std::vector<std::uint32_t> answers;  // by page; past the end 0
  bool admits = true;
};
bool admitPage(void* context, const PagedTextRequest& request, std::uint32_t* answer) noexcept {
  auto* pages = static_cast<Pages*>(context);
  // A refusal records nothing and leaves `answer` unwritten, so the caller must not read it.
  if (!pages->admits) return false;
  pages->shown.push_back(request);
  // The request holds a view into the caller's text; the copy keeps the page's bytes independent
  // of it.
  pages->texts.emplace_back(request.text);
  *answer = pages->shown.size() <= pages->answers.size() ? pages->answers[pages->shown.size() - 1] : 0;
  return true;
}

TEST(PagedText, PagesEndAtTheLimitOrBeforeACharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> pageSizes;
  };
  // Three bytes in UTF-8, which lets the cases place the page limit inside the character or right
  // behind it.
  const std::string euro = "\xE2\x82\xAC";
  // With 4,095 letters, offset 4,096 is the character's second byte, so the page ends at 4,095 and
  // 3 + 1 = 4 bytes remain. With 4,093 letters the character ends at 4,096 exactly, the cut falls
  // on "b", and nothing moves.
  const Case cases[] = {
      {"one byte", "x", {1}},
      {"exactly one page", std::string(4096, 'a'), {4096}},
      {"one byte over", std::string(4097, 'a'), {4096, 1}},
      {"a character across the limit", std::string(4095, 'a') + euro + "b", {4095, 4}},
      {"a character ending at the limit", std::string(4093, 'a') + euro + "b", {4096, 1}},
      {"three pages", std::string(8192, 'a') + "z", {4096, 4096, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pages pages;
    const SystemAdmission admission{&pages, &admitPage};
    EXPECT_EQ(showPagedText(&admission, 77, "Licence", c.text, "Done"), 0u);
    // An assertion that ends the test, because the loop below indexes `pageSizes` by page number.
    ASSERT_EQ(pages.shown.size(), c.pageSizes.size());
    std::string joined;
    for (std::size_t i = 0; i < pages.shown.size(); ++i) {
      const PagedTextRequest& page = pages.shown[i];
      EXPECT_EQ(pages.texts[i].size(), c.pageSizes[i]);
      EXPECT_EQ(page.kind, 1u);
      EXPECT_EQ(page.callerValue, 77u);
      EXPECT_EQ(page.title, "Licence");
      EXPECT_EQ(page.primaryLabel, i + 1 == pages.shown.size() ? "Done" : "Next");
      EXPECT_EQ(page.secondaryLabel, "Cancel");
      EXPECT_TRUE(page.detail.empty());
      EXPECT_TRUE(page.extra.empty());
      joined += pages.texts[i];
    }
    // The pages put together give the text again, so no byte is lost or shown twice at a cut.
    EXPECT_EQ(joined, c.text);
  }
}

TEST(PagedText, CancelStopsAndBadInputOrAFailedAdmissionAnswersTwo) {
  const std::string text(3 * 4096, 'a');
  Pages pages;
  pages.answers = {1};
  const SystemAdmission admission{&pages, &admitPage};
  EXPECT_EQ(showPagedText(&admission, 0, "T", text, "Done"), 1u);
  EXPECT_EQ(pages.shown.size(), 1u);  // no further page after "Cancel"

  Pages second;
  // The first page is acknowledged and the second answers 5: any answer but 0 stops with 1, and
  // the third page is not asked for.
  second.answers = {0, 5};
  const SystemAdmission secondAdmission{&second, &admitPage};
  EXPECT_EQ(showPagedText(&secondAdmission, 0, "T", text, "Done"), 1u);
  EXPECT_EQ(second.shown.size(), 2u);

  Pages refusing;
  refusing.admits = false;
  const SystemAdmission refused{&refusing, &admitPage};
  EXPECT_EQ(showPagedText(&refused, 0, "T", "x", "Done"), 2u);

  Pages none;
  const SystemAdmission quiet{&none, &admitPage};
  const SystemAdmission noAdmit{&none, nullptr};
  EXPECT_EQ(showPagedText(nullptr, 0, "T", "x", "Done"), 2u);
  EXPECT_EQ(showPagedText(&noAdmit, 0, "T", "x", "Done"), 2u);
  EXPECT_EQ(showPagedText(&quiet, 0, "T", "", "Done"), 2u);
  // 0xFF cannot occur in UTF-8. The check covers the whole text before the first page, so the good
  // bytes in front are not shown either.
  EXPECT_EQ(showPagedText(&quiet, 0, "T", "ok\xFF", "Done"), 2u);
  EXPECT_EQ(showPagedText(&quiet, 0, "", "x", "Done"), 2u);
  // One byte over the title limit; the call with 512 and 128 bytes further down shows that the
  // limits themselves are accepted.
  EXPECT_EQ(showPagedText(&quiet, 0, std::string(513, 't'), "x", "Done"), 2u);
  EXPECT_EQ(showPagedText(&quiet, 0, "T", "x", ""), 2u);
  EXPECT_EQ(showPagedText(&quiet, 0, "T", "x", std::string(129, 'l')), 2u);
  EXPECT_TRUE(none.shown.empty());
  EXPECT_EQ(showPagedText(&quiet, 0, std::string(512, 't'), "x", std::string(128, 'l')), 0u);
  EXPECT_EQ(none.shown.size(), 1u);
}

bool acceptOwnOrigin(void* context, std::string_view command, std::string_view origin) noexcept {
  return origin == *static_cast<std::string_view*>(context) && command == "orvane.tasks.run";
}

TEST(SmallCallbacks, BridgeAuthorizationAndFixedAnswers) {
  // The state holds this variable's address, so it has to live as long as the state is used.
  std::string_view origin = "orvane://app";
  const BridgeAuthorizationState state{&origin, &acceptOwnOrigin};
  EXPECT_TRUE(bridgeRequestAuthorized(&state, "orvane.tasks.run", "orvane://app"));
  EXPECT_FALSE(bridgeRequestAuthorized(&state, "orvane.tasks.run", "http://127.0.0.1"));
  EXPECT_FALSE(bridgeRequestAuthorized(&state, "orvane.tasks.other", "orvane://app"));
  EXPECT_FALSE(bridgeRequestAuthorized(nullptr, "orvane.tasks.run", "orvane://app"));
  const BridgeAuthorizationState empty{&origin, nullptr};
  EXPECT_FALSE(bridgeRequestAuthorized(&empty, "orvane.tasks.run", "orvane://app"));

  EXPECT_EQ(defaultAnswerOne(nullptr), 1u);
  EXPECT_EQ(defaultAnswerZero(nullptr), 0u);
  EXPECT_EQ(defaultAnswerTwo(nullptr), 2u);
  EXPECT_TRUE(defaultFlagOne(nullptr));
  EXPECT_FALSE(defaultFlagZero(nullptr));
  // Starts with a non-null pointer and a length of 9, so the checks fail if either is left
  // unwritten.
  const char marker = 'm';
  const char* pointer = &marker;
  std::size_t length = 9;
  defaultEmptyPair(nullptr, &pointer, &length);
  EXPECT_EQ(pointer, nullptr);
  EXPECT_EQ(length, 0u);
}

}  // namespace
}  // namespace app
