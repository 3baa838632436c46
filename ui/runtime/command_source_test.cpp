/*
 * Builds small view tables by hand and checks the origin resolveCommandSource gives, first through
 * the parent walk and then through a test hook. Tests append records straight into the state's
 * table and empty it by setting viewCount to 0. The hook shares two globals with them: gAnswer
 * sets its reply, and gLastRequest keeps the packet it was sent.
 */
#include "ui/runtime/command_source.h"

#include <cstring>
#include <vector>
#include <string>

#include <gtest/gtest.h>

namespace ui {
namespace {

class CommandSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = allocateRuntimeState();
    ASSERT_NE(state_, nullptr);
    RuntimeOptions o{};
    o.maxImagePixelBytes = kMinImagePixelBytes;
    initRuntimeState(*state_, o);
  }
  void TearDown() override {
    shutdownRuntime(*state_);
    freeRuntimeState(state_);
  }
  // Nothing is bounded here: labels must fit the record's arrays and the table must have a free
  // row. Both lengths and hasParent are rewritten on each call, so a row reused after viewCount is
  // reset keeps no earlier parent.
  void addView(std::uint64_t window, const std::string& label, ViewKind kind, const std::string& parent = "") {
    ViewRecord& v = state_->views[state_->viewCount++];
    v.windowId = window;
    std::memcpy(v.label, label.data(), label.size());
    v.labelLength = static_cast<std::uint8_t>(label.size());
    std::memcpy(v.parentLabel, parent.data(), parent.size());
    v.parentLabelLength = static_cast<std::uint8_t>(parent.size());
    v.hasParent = !parent.empty();
    v.kind = static_cast<std::uint8_t>(kind);
  }
  // A chain v0 (leaf) .. v(n-1), each the child of the next; the top one is a toolbar.
  void addChain(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const bool top = i + 1 == n;
      // addChain(3) gives v0 with parent v1, v1 with parent v2, and v2 as a toolbar without a
      // parent.
      addView(1, "v" + std::to_string(i), top ? ViewKind::toolbar : ViewKind::stack,
              top ? "" : "v" + std::to_string(i + 1));
    }
  }
  RuntimeState* state_ = nullptr;
};

TEST_F(CommandSourceTest, ToolbarsAndTheirDescendantsAnswerThreeEverythingElseSix) {
  addView(1, "bar", ViewKind::toolbar);
  addView(1, "group", ViewKind::stack, "bar");
  addView(1, "save", ViewKind::button, "group");
  addView(1, "loose", ViewKind::button);
  addView(1, "orphan", ViewKind::button, "gone");
  addView(2, "save", ViewKind::button);  // same label in another window: not inside the toolbar
  struct Case { std::uint64_t window; std::string_view label; std::uint8_t want; };
  // "group" is one step from the toolbar and "save" two; "orphan" names a parent that has no
  // record, which ends the walk with 6.
  const Case cases[] = {{1, "bar", 3},    {1, "group", 3},  {1, "save", 3}, {1, "loose", 6},
                        {1, "orphan", 6}, {1, "nothing", 6}, {2, "save", 6}, {2, "bar", 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " in window " + std::to_string(c.window));
    EXPECT_EQ(resolveCommandSource(*state_, c.window, c.label), c.want);
  }
}

TEST_F(CommandSourceTest, AViewPastTheViewCountIsNotFound) {
  addView(1, "bar", ViewKind::toolbar);
  // The record's bytes stay in the array; only the count says it is no longer in use, so the
  // lookup has to respect the count.
  state_->viewCount = 0;
  EXPECT_EQ(resolveCommandSource(*state_, 1, "bar"), 6);
  EXPECT_FALSE(findViewByLabel(*state_, 1, "bar"));
}

TEST_F(CommandSourceTest, OnlyThirtyOneAncestorsAreExamined) {
  addChain(32);  // the toolbar is the 31st ancestor of v0
  EXPECT_EQ(resolveCommandSource(*state_, 1, "v0"), 3);
  state_->viewCount = 0;
  addChain(33);  // now it is the 32nd
  EXPECT_EQ(resolveCommandSource(*state_, 1, "v0"), 6);
  // From v1 the toolbar v32 is the 31st ancestor, so the limit counts from the view asked about,
  // not from the chain's end.
  EXPECT_EQ(resolveCommandSource(*state_, 1, "v1"), 3);
}

TEST_F(CommandSourceTest, ParentCyclesEndAtTheAncestorLimit) {
  addView(1, "a", ViewKind::stack, "b");
  addView(1, "b", ViewKind::stack, "a");
  // The walk alternates between b and a for 31 steps, then gives up; without the limit it would
  // not end.
  EXPECT_EQ(resolveCommandSource(*state_, 1, "a"), 6);
}

// The extension is told the request and the view table; its answer decides.
std::vector<std::uint8_t> gLastRequest;
std::uint8_t gAnswer = 3;
std::size_t answerSource(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  const auto* bytes = static_cast<const std::uint8_t*>(request);
  // Copied because the packet lives on the caller's stack and is gone when the test inspects it.
  gLastRequest.assign(bytes, bytes + length);
  auto* out = static_cast<std::uint8_t*>(answer);
  // Clears the 0xA5 fill, so bytes 1 to 3 pass the zero check and gAnswer alone decides whether
  // the answer is valid.
  std::memset(out, 0, capacity);
  out[0] = gAnswer;
  return 4;
}

TEST_F(CommandSourceTest, TheExtensionIsAskedWithTheViewTable) {
  addView(7, "bar", ViewKind::toolbar);
  state_->hooks.commandSource = answerSource;
  // The walk would answer 3 for this toolbar, so a 6 shows that the hook's answer is the one used.
  gAnswer = 6;
  EXPECT_EQ(resolveCommandSource(*state_, 7, "bar"), 6);
  // 20 header bytes, the label, then one entry: 16 bytes and the label.
  ASSERT_EQ(gLastRequest.size(), 20u + 3u + 16u + 3u);
  // 325 is 0x0145, so the little-endian bytes are 0x45, then 0x01.
  EXPECT_EQ(gLastRequest[0], 325 & 0xFF);
  EXPECT_EQ(gLastRequest[1], 325 >> 8);
  EXPECT_EQ(gLastRequest[4], 1);  // one view
  EXPECT_EQ(gLastRequest[8], 7);  // window id
  EXPECT_EQ(gLastRequest[16], 3);  // label length
  // The entry starts at byte 23, after 20 header bytes and the three of "bar".
  EXPECT_EQ(gLastRequest[23], 1 | 2);  // open, toolbar, no parent
}

TEST_F(CommandSourceTest, AMalformedExtensionAnswerEndsTheProcess) {
  state_->hooks.commandSource = answerSource;
  // The size and the zero tail are right, so the unknown value 4 is the only rule broken.
  gAnswer = 4;
  EXPECT_DEATH(resolveCommandSource(*state_, 1, "x"), "invalid compiled command source");
}

}  // namespace
}  // namespace ui
