// The interaction question's layouts, its outcome table and the answer rules (broken answers end
// the process: death tests).
#include "ui/runtime/automation_interaction.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ui/runtime/packet_fields.h"

namespace ui {
namespace {

// Nearly every field gets its own value, so two swapped offsets show up as a mismatch.
TEST(AutomationInteractionLayoutTest, TheRequestFieldsSitAtTheirOffsets) {
  AutomationInteractionRecord r{};
  // The two low bytes differ, which lets the checks tell the single flag byte (0x34) from the full
  // word.
  r.flags = 0x1234;
  r.windowId = 0x0102030405060708ULL;
  r.widgetId = 77;
  r.viewIndex = 3;
  r.lookup = {kLookupFound, true, {1, 2, 3, 4}};
  // Setting the first and last entries pins both ends of the array; the last one sits 3 * 4 = 12
  // bytes after the first.
  r.numbers[0] = 9.5f;
  r.numbers[3] = -1.0f;
  r.itemIndex = 11;
  r.serial = 12;
  r.viewSize[0] = 640;
  r.viewSize[1] = 360;
  // Left uninitialised, so the zero tail checked at the end has to come from the writer.
  std::uint8_t q[kInteractionRequestBytes];
  writeInteractionRequest(q, AutomationInteractionKind::contextMenuChoice, r);
  // The operation is stored low byte first: 347 is 0x015B, so byte 0 is 0x5B and byte 1 is 0x01.
  EXPECT_EQ(q[0] | q[1] << 8, 347);
  EXPECT_EQ(q[kInteractionKindAt], 11);
  EXPECT_EQ(q[kInteractionFlagByteAt], 0x34);
  EXPECT_EQ(get32(q + kInteractionFlagsAt), 0x1234u);
  std::uint64_t window;
  std::memcpy(&window, q + kInteractionWindowAt, 8);
  EXPECT_EQ(window, r.windowId);
  // 77 fits in one byte, so checking the lowest byte is enough to fix the offset of this 64-bit
  // field. The item index and serial are checked the same way.
  EXPECT_EQ(q[kInteractionWidgetAt], 77);
  EXPECT_EQ(get32(q + kInteractionViewAt), 3u);
  EXPECT_EQ(get32(q + kInteractionLookupStatusAt), 33u);
  EXPECT_EQ(get32(q + kInteractionLookupFlagsAt), 1u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(getF(q + kInteractionFrameAt + 4 * i), static_cast<float>(i + 1));
  EXPECT_EQ(getF(q + kInteractionNumbersAt), 9.5f);
  EXPECT_EQ(getF(q + kInteractionNumbersAt + 12), -1.0f);
  EXPECT_EQ(q[kInteractionItemAt], 11);
  EXPECT_EQ(q[kInteractionSerialAt], 12);
  EXPECT_EQ(getF(q + kInteractionViewSizeAt), 640.0f);
  EXPECT_EQ(getF(q + kInteractionViewSizeAt + 4), 360.0f);
  for (std::size_t i = kInteractionRequestUsed; i < kInteractionRequestBytes; ++i) EXPECT_EQ(q[i], 0) << i;
  // Ties the answer buffer to the event limit: 40 + 3 * 36 = 148. Raising the limit means changing
  // the buffer size with it.
  EXPECT_EQ(kInteractionAnswerBytes, kInteractionHeadBytes + 3 * kInteractionEventBytes);
}

// Answers a header and n events; the knobs break one field.
struct Answering {
  // The knobs are static because the hook is a plain function pointer and cannot carry state. They
  // outlive a test, so each user calls reset first.
  static inline std::uint32_t n = 1, outcome = 0, flags = 0, zeroWord = 0, code = 0, keySource = 0, flag = 0;
  static inline std::size_t extra = 0;
  static void reset() { n = 1, outcome = 0, flags = 0, zeroWord = 0, code = 0, keySource = 0, flag = 0, extra = 0; }
  static std::size_t hook(const void* q, std::size_t, void* answer, std::size_t capacity) {
    auto* out = static_cast<std::uint8_t*>(answer);
    const std::size_t size = kInteractionHeadBytes + kInteractionEventBytes * n + extra;
    // Reports the size it would need without writing. With n = 4 that is 184 bytes against a
    // capacity of 148, which is how the oversized case arises.
    if (size > capacity) return size;
    std::memset(out, 0, size);
    put32(out, 1);
    // Echoes the kind byte of the request, so the header check passes whichever kind a test asks
    // about.
    put32(out + 4, static_cast<const std::uint8_t*>(q)[kInteractionKindAt]);
    put32(out + kInteractionAnswerOutcomeAt, outcome);
    put32(out + kInteractionAnswerFlagsAt, flags);
    put32(out + kInteractionAnswerCountAt, n);
    put32(out + kInteractionAnswerZeroAt, zeroWord);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint8_t* e = out + kInteractionHeadBytes + kInteractionEventBytes * i;
      put32(e, code);
      put32(e + 8, keySource);
      // The flag knob drives the button word, where a 2 breaks the event field rule. The
      // attach-text word stays at the zero set above.
      put32(e + 12, flag);
      putF(e + 32, 1.5f);
    }
    return size;
  }
};

TEST(AutomationInteractionTest, AnAdmittedAnswerIsReadAndOutcomesMapToErrors) {
  Answering::reset();
  // Three events and flags of 63 are the largest values the check accepts. The scale of the third
  // event occupies the last four bytes of the buffer (40 + 72 + 32 = 144), so reading it back
  // covers the far end.
  Answering::n = 3;
  Answering::code = 7;
  Answering::flags = 63;
  const AutomationInteractionAnswer a =
      admitAutomationInteraction(Answering::hook, AutomationInteractionKind::pinch, AutomationInteractionRecord{});
  EXPECT_EQ(a.eventCount, 3u);
  EXPECT_EQ(a.flags, 63u);
  EXPECT_EQ(a.events[2].code, 7u);
  EXPECT_EQ(a.events[2].scale, 1.5f);
  const PlatformError table[15] = {
      PlatformError::Success, PlatformError::InvalidCommand, PlatformError::WheelTargetUnknown,
      PlatformError::WheelTargetNotInteractive, PlatformError::WheelTargetHasEmptyBounds,
      PlatformError::PinchScaleBelowWireMinimum, PlatformError::InvalidCommand, PlatformError::ViewNotFound,
      PlatformError::WindowNotFound, PlatformError::ContextMenuUndeclared, PlatformError::ContextMenuItemOutOfRange,
      PlatformError::ContextMenuItemSeparator, PlatformError::ContextMenuItemDisabled,
      PlatformError::ContextMenuSuperseded, PlatformError::ContextMenuViewClosed};
  for (std::uint32_t k = 0; k < 15; ++k) {
    // Outcome 6 cannot come out of a checked answer. Its table entry only keeps index and outcome
    // aligned.
    if (k == 6) continue;
    EXPECT_EQ(automationOutcomeError(k), table[k]) << k;
  }
}

TEST(AutomationInteractionTest, BrokenAnswersEndTheProcessWithTheirText) {
  // In this style the child process runs the test again from its start, so the knobs must be set
  // inside the test body, as the loop does.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* text;
    void (*breakIt)();
  };
  // Each row spoils one thing in a valid answer with a single event. For example, extra = 1 sends
  // 77 bytes where n = 1 calls for exactly 76.
  const Case cases[] = {
      {"invalid compiled automation interaction header", [] { Answering::zeroWord = 1; }},
      {"invalid compiled automation interaction extent", [] { Answering::extra = 1; }},
      {"invalid compiled automation interaction extent", [] { Answering::n = 4; }},
      {"invalid compiled automation interaction result", [] { Answering::outcome = 15; }},
      {"invalid compiled automation interaction result", [] { Answering::outcome = 1; }},  // events with a refusal
      {"invalid compiled automation interaction result", [] { Answering::flags = 64; }},
      {"invalid compiled automation event", [] { Answering::code = 12; }},
      {"invalid compiled automation key", [] { Answering::keySource = 3; }},
      {"invalid compiled automation event fields", [] { Answering::flag = 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Without the reset the faults would pile up, and a leftover zeroWord would make the later
    // rows that pass the size test report the header text.
    Answering::reset();
    c.breakIt();
    // The text is a regular expression searched for in the child's error output. The cast to void
    // discards a result marked nodiscard.
    EXPECT_DEATH((void)admitAutomationInteraction(Answering::hook, AutomationInteractionKind::click,
                                                  AutomationInteractionRecord{}),
                 c.text);
  }
}

}  // namespace
}  // namespace ui
