#include "ui/runtime/system_admission.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/null_platform/null_platform.h"
#include "ui/runtime/clipboard_admission.h"

namespace ui {
namespace {

// A test extension answering {1, echo, decision, last} and keeping the request.
std::string gRequest;
std::vector<std::string> gRequests;  // every request since the last clear, in order
std::uint32_t gAnswer[4] = {1, 0, 0, 0};
std::size_t gAnswerSize = 16;
bool gEchoKind = true;  // put the request kind into the second word, as a sound hook does
std::size_t admissionHook(const void* request, std::size_t length, void* answer, std::size_t) {
  gRequest.assign(static_cast<const char*>(request), length);
  gRequests.push_back(gRequest);
  std::uint32_t words[4] = {gAnswer[0], gAnswer[1], gAnswer[2], gAnswer[3]};
  if (gEchoKind) words[1] = static_cast<const std::uint8_t*>(request)[2];
  std::memcpy(answer, words, sizeof words);
  return gAnswerSize;
}
template <typename T>
T at(std::size_t offset) {
  T v{};
  std::memcpy(&v, gRequest.data() + offset, sizeof v);
  return v;
}

class SystemAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gAnswer[0] = 1, gAnswer[1] = 0, gAnswer[2] = 0, gAnswer[3] = 0;
    gAnswerSize = 16;
    gEchoKind = true;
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
    shutdownRuntime(*state_);
    freeRuntimeState(state_);
    null_platform::teardownNullPlatform(platform_);
  }
  std::string readClipboard(std::string_view type) {
    char buffer[64];
    const ClipboardReadResult r = admitClipboardRead(*state_, Text(type), buffer, sizeof buffer);
    return r.error == PlatformError::Success ? std::string(r.data.view()) : "error";
  }
  null_platform::NullPlatformState* platform_ = nullptr;
  RuntimeState* state_ = nullptr;
};

TEST_F(SystemAdmissionTest, TheHookDecidesTheClipboardTypeInsteadOfTheBuiltInChecks) {
  ASSERT_EQ(admitClipboardWrite(*state_, {Text("text/plain"), Text("before")}), PlatformError::Success);
  state_->hooks.systemAdmission = admissionHook;
  gAnswer[2] = 10;
  EXPECT_EQ(admitClipboardWrite(*state_, {Text("text/plain"), Text("after")}), PlatformError::InvalidClipboardOptions);
  const std::string type(200, 'm');
  gAnswer[2] = 11;
  gRequests.clear();
  EXPECT_EQ(admitClipboardWrite(*state_, {Text(type), Text("xyz")}), PlatformError::ClipboardFieldTooLarge);
  // A write asks twice: the MIME type, then the access with the data's length and that decision.
  ASSERT_EQ(gRequests.size(), 2u);
  gRequest = gRequests[1];
  ASSERT_EQ(gRequest.size(), 64u);
  EXPECT_EQ(at<std::uint16_t>(0), 342);
  EXPECT_EQ(gRequest[2], 5);
  EXPECT_EQ(gRequest.substr(3, 5), std::string(5, '\0'));
  EXPECT_EQ(at<std::uint64_t>(8), 3u);
  EXPECT_EQ(gRequest.substr(16, 16), std::string(16, '\0'));
  EXPECT_EQ(at<std::uint32_t>(32), 11u);
  EXPECT_EQ(gRequest.substr(36), std::string(28, '\0'));
  // The field request: operation, field kind 15, the full length, the first 128 bytes.
  gRequest = gRequests[0];
  ASSERT_EQ(gRequest.size(), 32u + 128);
  EXPECT_EQ(at<std::uint16_t>(0), 342);
  EXPECT_EQ(gRequest[2], 0);
  EXPECT_EQ(gRequest[3], 15);
  EXPECT_EQ(at<std::uint32_t>(4), 0u);
  EXPECT_EQ(at<std::uint64_t>(8), 200u);
  EXPECT_EQ(gRequest.substr(16, 16), std::string(16, '\0'));
  EXPECT_EQ(gRequest.substr(32), std::string(128, 'm'));
  gAnswer[2] = 0;
  gRequests.clear();
  EXPECT_EQ(readClipboard("text/plain"), "before");  // nothing refused was written
  EXPECT_EQ(gRequests.size(), 1u) << "a read asks about the MIME type only";
  // The hook, not the built-in limit, decides the data's size: admitted, a larger write reaches the
  // platform, whose own refusal (the null platform keeps 65,536 bytes) is answered unchanged.
  const std::string large(kMaxClipboardWriteBytes + 1, 'd');
  gRequests.clear();
  const std::size_t writes = platform_->clipboardWrites;
  EXPECT_EQ(admitClipboardWrite(*state_, {Text("text/plain"), Text(large)}), PlatformError::NoSpaceLeft);
  EXPECT_EQ(platform_->clipboardWrites, writes);
  ASSERT_EQ(gRequests.size(), 2u);
  gRequest = gRequests[1];
  EXPECT_EQ(at<std::uint64_t>(8), large.size());
  gAnswer[2] = 11;
  EXPECT_EQ(admitClipboardWrite(*state_, {Text("text/plain"), Text(large)}), PlatformError::ClipboardFieldTooLarge);
  state_->hooks.systemAdmission = nullptr;
  EXPECT_EQ(readClipboard("a b"), "error");
}

TEST_F(SystemAdmissionTest, TheAdmissionRequestCarriesTheFieldDecisionsAndItsAnswerIsTheDecision) {
  const std::uint32_t decisions[3] = {0, 6, 0};
  gAnswer[2] = 6;
  EXPECT_EQ(askSystemAdmission(admissionHook, SystemRequestKind::saveDialog, 4'096, decisions), 6u);
  ASSERT_EQ(gRequest.size(), 64u);
  EXPECT_EQ(at<std::uint16_t>(0), 342);
  EXPECT_EQ(gRequest[2], 2);
  EXPECT_EQ(gRequest.substr(3, 5), std::string(5, '\0'));
  EXPECT_EQ(at<std::uint64_t>(8), 4'096u);
  EXPECT_EQ(gRequest.substr(16, 16), std::string(16, '\0'));
  EXPECT_EQ(at<std::uint32_t>(32), 0u);
  EXPECT_EQ(at<std::uint32_t>(36), 6u);
  EXPECT_EQ(at<std::uint32_t>(40), 0u);
  EXPECT_EQ(gRequest.substr(44), std::string(20, '\0'));
  for (std::uint32_t d = 0; d < 12; ++d) {
    const PlatformError e = systemAdmissionError(d);
    EXPECT_EQ(e == PlatformError::Success, d == 0) << d;
  }
  EXPECT_EQ(systemAdmissionError(5), PlatformError::InvalidDialogOptions);
  EXPECT_EQ(systemAdmissionError(9), PlatformError::InvalidCommand);
  EXPECT_EQ(systemFieldLimit(SystemFieldKind::dialogTitle), 512u);
  EXPECT_EQ(systemFieldLimit(SystemFieldKind::filterExtension), 1'024u);
}

TEST_F(SystemAdmissionTest, ABrokenAnswerEndsTheProcess) {
  state_->hooks.systemAdmission = admissionHook;
  struct Case { std::uint32_t words[4]; std::size_t size; bool echo; const char* text; };
  const Case cases[] = {
      {{1, 0, 12, 0}, 16, false, "^invalid compiled system admission result\n"},
      {{1, 0, 0, 1}, 16, false, "^invalid compiled system admission result\n"},
      {{2, 0, 0, 0}, 16, false, "^invalid compiled system admission header\n"},
      {{1, 3, 0, 0}, 16, false, "^invalid compiled system admission header\n"},  // a field request echoes 0
      {{1, 0, 0, 0}, 15, false, "^invalid compiled system admission header\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::memcpy(gAnswer, c.words, sizeof gAnswer);
    gAnswerSize = c.size;
    gEchoKind = c.echo;
    EXPECT_DEATH(admitClipboardWrite(*state_, {Text("text/plain"), Text("x")}), c.text);
  }
  // An admission request must echo its kind.
  gAnswer[0] = 1, gAnswer[1] = 4, gAnswer[2] = 0, gAnswer[3] = 0;
  gAnswerSize = 16;
  gEchoKind = false;
  EXPECT_DEATH(askSystemAdmission(admissionHook, SystemRequestKind::clipboard, 0, {}),
               "^invalid compiled system admission header\n");
}

}  // namespace
}  // namespace ui
