/*
 * Checks the bytes that reach an admission hook, that the hook's answer replaces the built-in
 * rules, and that a malformed answer ends the process. Two stub hooks copy the request into a
 * global string and answer from globals, so a test sets the answer, makes a call and then inspects
 * the bytes. Two of the tests install a stub in runtime_->hooks and go through the shell's own
 * window functions to show that these consult it.
 */
#include "ui/bridge/shell_admission.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ui/bridge/bridge_test_support.h"
#include "ui/bridge/view_coordination.h"
#include "ui/bridge/window_shell.h"

namespace ui::bridge {
namespace {

// A test extension answering {version, family, outcome, last} and keeping the request.
std::string gRequest;
std::uint32_t gAnswer[4] = {1, 10, 0, 0};
std::size_t gReport = 16;
// Copies all 16 bytes whatever gReport says, so a test can claim a wrong size on an otherwise
// valid answer. The family comes from gAnswer and not from the request.
std::size_t admissionHook(const void* request, std::size_t length, void* answer, std::size_t) {
  gRequest.assign(static_cast<const char*>(request), length);
  std::memcpy(answer, gAnswer, sizeof gAnswer);
  return gReport;
}

// The answer globals outlive a test, so SetUp puts back a valid success answer each time.
class ShellAdmissionHookTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gAnswer[0] = 1, gAnswer[1] = 10, gAnswer[2] = 0, gAnswer[3] = 0;
    gReport = 16;
    source_.text = Text("<html></html>");
  }
  WindowSource source_{};
};

TEST_F(ShellAdmissionHookTest, TheHookCarriesTheKindLengthAndFirstBytesAndItsOutcomeDecides) {
  // Outcome 12 maps to 280 + 12 = 292, ViewLabelTooLarge. A seven-byte label is not too large for
  // the built-in rules, so the error comes from the hook.
  gAnswer[2] = 12;
  EXPECT_EQ(admitShellRequest(admissionHook, 0, "sidebar"), PlatformError::ViewLabelTooLarge);
  ASSERT_EQ(gRequest.size(), 64u);
  std::uint16_t operation;
  std::uint32_t kind;
  std::uint64_t length;
  std::memcpy(&operation, gRequest.data(), 2);
  std::memcpy(&kind, gRequest.data() + 4, 4);
  std::memcpy(&length, gRequest.data() + 16, 8);
  EXPECT_EQ(operation, 341);
  EXPECT_EQ(gRequest[2], 10);
  EXPECT_EQ(kind, 0u);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(gRequest.substr(40, 4), "side");
  std::string rest = gRequest;
  // Blanks the fields checked above so that the rest can be compared with zero; the kind is
  // already 0 in this request.
  std::memset(rest.data(), 0, 3), std::memset(rest.data() + 16, 0, 8), std::memset(rest.data() + 40, 0, 4);
  EXPECT_EQ(rest, std::string(64, '\0'));
  admitShellRequest(admissionHook, 2, "ab");
  std::memcpy(&kind, gRequest.data() + 4, 4);
  EXPECT_EQ(kind, 2u);
  EXPECT_EQ(gRequest.substr(40, 4), std::string("ab\0\0", 4));
  // The outcome table, and the built-in rules without a hook.
  EXPECT_EQ(shellAdmissionOutcome(0), PlatformError::Success);
  EXPECT_EQ(shellAdmissionOutcome(1), PlatformError::InvalidName);
  EXPECT_EQ(shellAdmissionOutcome(2), PlatformError::InvalidLayout);
  EXPECT_EQ(shellAdmissionOutcome(20), PlatformError::ReservedWebViewLabel);
  EXPECT_EQ(admitShellRequest(nullptr, 0, std::string(65, 'v')), PlatformError::ViewLabelTooLarge);
  // The hook now accepts a 65-byte label like the one the built-in rules just refused: a set hook
  // replaces those rules.
  gAnswer[2] = 0;
  EXPECT_EQ(admitShellRequest(admissionHook, 0, std::string(65, 'v')), PlatformError::Success);
}

TEST_F(ShellAdmissionHookTest, FocusingAViewAsksTheRuntimesHook) {
  start();
  router_->shell->defaultSource = &source_;
  WindowCreation main;
  main.label = "main";
  ASSERT_TRUE(createShellWindow(*router_->shell, *runtime_, main, 0, true).has_value());
  const std::uint64_t window = router_->shell->windows[0].id;
  // Installed after the window exists, because this stub answers family 10 to every request and
  // one of another family would end the process.
  runtime_->hooks.shellAdmission = admissionHook;
  gAnswer[2] = 12;
  EXPECT_EQ(focusViewByLabel(*router_->shell, *runtime_, window, "main"), PlatformError::ViewLabelTooLarge);
  EXPECT_EQ(gRequest.substr(40, 4), "main");
}

TEST_F(ShellAdmissionHookTest, ABrokenAnswerEndsTheProcess) {
  struct Case { std::uint32_t words[4]; std::size_t report; const char* text; };
  // Each row breaks one thing: version, family, reported size, an outcome above 20, a nonzero last
  // word.
  const Case cases[] = {{{2, 10, 0, 0}, 16, "^invalid compiled shell admission header\n"},
                        {{1, 9, 0, 0}, 16, "^invalid compiled shell admission header\n"},
                        {{1, 10, 0, 0}, 12, "^invalid compiled shell admission header\n"},
                        {{1, 10, 21, 0}, 16, "^invalid compiled shell admission result\n"},
                        {{1, 10, 0, 1}, 16, "^invalid compiled shell admission result\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The threadsafe death-test child runs this test again from the start, so it makes the same
    // assignments before the call.
    std::memcpy(gAnswer, c.words, sizeof gAnswer);
    gReport = c.report;
    EXPECT_DEATH((void)admitShellRequest(admissionHook, 0, "v"), c.text);
  }
}

}  // namespace
}  // namespace ui::bridge

namespace ui::bridge {
namespace {

// Frames (family 11): the kind and rectangle travel, the outcome decides.
std::string gFrameRequest;
std::uint32_t gFrameOutcome = 0;
// Echoes the request's family byte, so label and frame requests both pass the header check.
std::size_t frameHook(const void* request, std::size_t length, void* answer, std::size_t) {
  gFrameRequest.assign(static_cast<const char*>(request), length);
  const std::uint32_t words[4] = {1, static_cast<const std::uint8_t*>(request)[2], gFrameOutcome, 0};
  std::memcpy(answer, words, sizeof words);
  return 16;
}

TEST_F(ShellAdmissionHookTest, FramesGoToTheHookAndAWindowFrameItRefusesMakesNoWindow) {
  EXPECT_EQ(admitShellFrame(nullptr, 1, {0, 0, 0, 10}), PlatformError::InvalidWindowOptions);
  gFrameOutcome = 0;
  EXPECT_EQ(admitShellFrame(frameHook, 1, {0, 0, 0, 10}), PlatformError::Success);
  ASSERT_EQ(gFrameRequest.size(), 64u);
  EXPECT_EQ(gFrameRequest[2], 11);
  float rect[4];
  std::uint32_t kind;
  std::memcpy(&kind, gFrameRequest.data() + 4, 4);
  std::memcpy(rect, gFrameRequest.data() + 16, 16);
  EXPECT_EQ(kind, 1u);
  EXPECT_EQ(rect[3], 10.0f);
  start();
  router_->shell->defaultSource = &source_;
  runtime_->hooks.shellAdmission = frameHook;
  // 280 + 17 = 297, InvalidWindowOptions, the same error the built-in rules gave for the
  // zero-width frame above.
  gFrameOutcome = 17;
  WindowCreation main;
  main.label = "main";
  auto created = createShellWindow(*router_->shell, *runtime_, main, 0, true);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), PlatformError::InvalidWindowOptions);
  EXPECT_EQ(router_->shell->windowCount, 0u);
}

}  // namespace
}  // namespace ui::bridge
