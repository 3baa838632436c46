/*
 * Checks that the streamed fingerprint equals a one-shot Wyhash of the same accessibility text,
 * and that it changes with that text but not with counters outside it.
 */
#include "ui/snapshot/session_fingerprint.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/hash/wyhash.h"
#include "ui/snapshot/accessibility_text.h"
#include "ui/bridge/bridge_test_support.h"

namespace ui {
namespace {

class SessionFingerprintTest : public bridge::BridgeTest {
 protected:
  std::string text(const RuntimeSnapshot& s) {
    std::string all(1 << 16, '\0');
    // No drain is given, so the whole text must fit in these 65536 bytes; fill is then its length.
    ByteWriter out{all.data(), all.size()};
    EXPECT_EQ(writeAccessibilitySnapshot(s, out), PlatformError::Success);
    all.resize(out.fill);
    return all;
  }
};

TEST_F(SessionFingerprintTest, EqualsTheOneShotHashWhateverTheBuffer) {
  start();
  runtime_->bridge = router_.get();
  bridge::WindowShell& shell = *router_->shell;
  shell.windowCount = 0;
  ASSERT_TRUE(bridge::registerWindow(shell, 1, "main", "A title", nullptr, true, 0).has_value());
  shell.windows[0].frame = {0, 0, 1180, 760};
  RuntimeSnapshot s;
  captureRuntimeSnapshot(s, *runtime_, Text("session"));
  const std::uint64_t want = platform::hash::wyhash(text(s));
  // Capacity 1 splits the text at every byte, 7 at uneven places, and 512 matches the buffer
  // sessionFingerprint uses.
  for (std::size_t capacity : {1, 7, 512}) {
    SCOPED_TRACE(capacity);
    std::string buffer(capacity, '\0');
    EXPECT_EQ(accessibilityFingerprint(s, buffer.data(), buffer.size()), want);
  }
  EXPECT_EQ(sessionFingerprint(*runtime_), want);
}

TEST_F(SessionFingerprintTest, FollowsTheTextAndNothingElse) {
  start();
  runtime_->bridge = nullptr;
  runtime_->options.mainWindow.frame = {0, 0, 1180, 760};
  const std::uint64_t first = sessionFingerprint(*runtime_);
  EXPECT_EQ(first, platform::hash::wyhash(
                       "a11y root=@w1 nodes=1\n@w1 role=window name=\"session\" bounds=(0,0 1180x760)\n"));
  runtime_->frameCounter += 5;  // outside the text
  runtime_->dispatchErrors += 1;
  EXPECT_EQ(sessionFingerprint(*runtime_), first);
  // Floats near 1180 lie about 0.000122 apart, so this literal rounds to the next one up. The hash
  // changes only if the text prints enough digits to tell them apart.
  runtime_->options.mainWindow.frame.width = 1180.0001f;  // one float's last digit
  EXPECT_NE(sessionFingerprint(*runtime_), first);
}

}  // namespace
}  // namespace ui
