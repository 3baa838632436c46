/*
 * Runs both clipboard gates against the null platform without setting an admission hook, so the
 * built-in checks decide. The fixture builds a new platform and state for each test, which lets a
 * test clear platform slots without affecting the next one.
 */
#include "ui/runtime/clipboard_admission.h"

#include <string>

#include <gtest/gtest.h>

#include "ui/null_platform/null_platform.h"

namespace ui {
namespace {

class ClipboardAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The platform must exist before the options, which carry its interface into the runtime
    // state.
    platform_ = null_platform::createNullPlatform();
    ASSERT_NE(platform_, nullptr);
    state_ = allocateRuntimeState();
    ASSERT_NE(state_, nullptr);
    RuntimeOptions options{};
    options.maxImagePixelBytes = kMinImagePixelBytes;
    options.platform = null_platform::nullPlatformInterface(*platform_);
    initRuntimeState(*state_, options);
  }
  void TearDown() override {
    // The reverse of SetUp: the state holds the platform's interface, so it is shut down and freed
    // before the platform goes.
    shutdownRuntime(*state_);
    freeRuntimeState(state_);
    null_platform::teardownNullPlatform(platform_);
  }
  null_platform::NullPlatformState* platform_ = nullptr;
  RuntimeState* state_ = nullptr;
};

TEST_F(ClipboardAdmissionTest, ChecksTypeAndSize) {
  const std::string limit(kMaxClipboardWriteBytes, 'd');
  EXPECT_EQ(admitClipboardWrite(*state_, {Text("text/plain"), Text(limit)}), PlatformError::Success);
  // The longer string is a temporary; it lives until the full expression ends, so the Text over it
  // stays valid during the call.
  EXPECT_EQ(admitClipboardWrite(*state_, {Text("text/plain"), Text(limit + "d")}), PlatformError::ClipboardFieldTooLarge);
  const std::string type128(128, 't');
  EXPECT_EQ(admitClipboardWrite(*state_, {Text(type128), Text("x")}), PlatformError::Success);
  EXPECT_EQ(admitClipboardWrite(*state_, {Text(type128 + "t"), Text("x")}), PlatformError::ClipboardFieldTooLarge);
  // One input per rule: empty, space (0x20, just below the limit), backslash, 0x7F and tab (0x09).
  for (std::string_view bad : {"", "a b", "a\\b", "a\x7f", "a\tb"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(admitClipboardWrite(*state_, {Text(bad), Text("x")}), PlatformError::InvalidClipboardOptions);
  }
  // 0xC3 and 0xA9 lie above 0x7F; this fails if bytes are compared as signed char.
  EXPECT_EQ(admitClipboardWrite(*state_, {Text("t\xc3\xa9"), Text("x")}), PlatformError::Success);
  char buffer[16];
  EXPECT_EQ(admitClipboardRead(*state_, Text("a b"), buffer, sizeof buffer).error, PlatformError::InvalidClipboardOptions);
}

TEST_F(ClipboardAdmissionTest, WithoutDataOperationsOnlyPlainTextPasses) {
  // Clearing the data slots forces the fallback to the text operations.
  state_->options.platform.slots.writeClipboardData = nullptr;
  state_->options.platform.slots.readClipboardData = nullptr;
  EXPECT_EQ(admitClipboardWrite(*state_, {Text("text/html"), Text("x")}), PlatformError::UnsupportedService);
  EXPECT_EQ(admitClipboardWrite(*state_, {Text("text"), Text("plain")}), PlatformError::Success);
  char buffer[16];
  // Written as "text" and read as "text/plain": both names reach the same text operations.
  ClipboardReadResult got = admitClipboardRead(*state_, Text("text/plain"), buffer, sizeof buffer);
  EXPECT_EQ(got.error, PlatformError::Success);
  EXPECT_EQ(got.data.view(), "plain");
  EXPECT_EQ(admitClipboardRead(*state_, Text("text/html"), buffer, sizeof buffer).error,
            PlatformError::UnsupportedService);
  // With neither write slot left, even plain text has nowhere to go.
  state_->options.platform.slots.writeClipboardText = nullptr;
  EXPECT_EQ(admitClipboardWrite(*state_, {Text("text"), Text("x")}), PlatformError::UnsupportedService);
}

}  // namespace
}  // namespace ui
