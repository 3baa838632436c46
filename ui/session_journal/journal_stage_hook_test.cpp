/*
 * Checks the hooked journal step against the built-in one, using a hook that itself answers from
 * the built-in rules. builtinStageHook decodes the request, runs the built-in step and encodes the
 * result, while file-level globals record the request and let a test spoil the answer or its
 * reported size. The first test compares both routes step by step and inspects the request bytes;
 * the second spoils one thing at a time and expects the process to die with the matching message.
 */
#include "ui/session_journal/journal_stage_hook.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ui/session_journal/internal/byte_order.h"
#include "ui/session_journal/journal_test_support.h"

namespace ui {
namespace {

// A test extension answering the built-in rules: it rebuilds the state from the request (the
// peek bytes stand for the file around the position) and encodes the built-in result. Knobs
// overwrite answer bytes or change the reported size.
std::string gTamper;
// Has an effect only while gTamper is not empty, so a leftover value does nothing once SetUp has
// cleared gTamper.
std::size_t gTamperAt = 0;
std::size_t gReport = kJournalStageAnswerBytes;
std::string gRequest;
std::size_t builtinStageHook(const void* request, std::size_t length, void* answer, std::size_t) {
  const auto* r = static_cast<const std::uint8_t*>(request);
  gRequest.assign(reinterpret_cast<const char*>(r), length);
  JournalStageState s{};
  const auto mode = static_cast<JournalStageMode>(r[2]);
  s.headerSeen = r[3] != 0, s.endSeen = r[4] != 0, s.kindToWrite = r[5];
  s.total = loadLittle64(r + 8), s.position = loadLittle64(r + 16), s.formatConstant = loadLittle64(r + 24);
  for (std::size_t i = 0; i < kJournalCountKinds; ++i) {
    s.counts[i] = loadLittle64(r + 32 + 8 * i);
    s.announced[i] = loadLittle64(r + 72 + 8 * i);
  }
  s.recordLimit = loadLittle32(r + 112);
  // The peek bytes begin at the position for a frame read, so position and total are shifted to
  // match: 41 of 53 becomes 0 of 12. The preamble is read from offset 0 and needs no shift.
  const std::uint64_t base = mode == JournalStageMode::readNextFrame ? s.position : 0;
  s.bytes = r + 120;
  JournalStageState local = s;
  local.position -= base;
  local.total -= base;
  // This is the overload without a hook argument, so the call does not come back here.
  JournalStageResult out = stageJournalFrame(mode, local);
  // The caller expects a position in the whole journal, so the shift is undone: a local 25 becomes
  // 41 for the frame at 16.
  out.newPosition += base;
  auto* a = static_cast<std::uint8_t*>(answer);
  // The caller's answer buffer is not initialised, and the checks demand zeros in the gaps between
  // fields.
  std::memset(a, 0, kJournalStageAnswerBytes);
  a[0] = static_cast<std::uint8_t>(out.status);
  a[1] = out.kind;
  storeLittle32(a + 4, out.payloadLength);
  storeLittle64(a + 8, out.newPosition);
  for (std::size_t i = 0; i < kJournalCountKinds; ++i) storeLittle64(a + 16 + 8 * i, out.counts[i]);
  std::memcpy(a + 56, out.frameHead, kJournalFrameHeadBytes);
  std::memcpy(a + 64, out.preamble, kJournalPreambleBytes);
  // Applied after encoding, so the spoiled bytes replace correct ones and the rest of the answer
  // stays as the rules gave it.
  if (!gTamper.empty()) std::memcpy(a + gTamperAt, gTamper.data(), gTamper.size());
  return gReport;
}

class JournalStageHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This style runs the test again in a fresh child process for each death check, instead of
    // continuing in a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gTamper.clear();
    gReport = kJournalStageAnswerBytes;
    using namespace journal_testing;
    // The preamble takes 16 bytes, the header frame 5 + 20 and the event frame 5 + 7, so frames
    // start at 16 and 41 and the journal ends at 53.
    journal_ = preamble();
    journal_ += frame(SessionRecordKind::sessionHeader, std::string(20, 'h'));
    journal_ += frame(SessionRecordKind::event, std::string(7, 'e'));
  }
  JournalStageState readingAt(std::uint64_t position) const {
    JournalStageState s{};
    s.bytes = reinterpret_cast<const std::uint8_t*>(journal_.data());
    s.total = journal_.size();
    s.position = position;
    s.formatConstant = kJournalFormatConstant;
    s.recordLimit = kMaxSessionRecordBytes;
    s.headerSeen = position > 16 + 25;
    return s;
  }
  std::string journal_;
};

TEST_F(JournalStageHookTest, AHookAnsweringTheBuiltInRulesStepsThroughAJournalAlike) {
  // Besides the preamble and the header frame, 53 has no bytes left and 50 has only 3, too few for
  // a head, so refusals are compared as well.
  const JournalStageState states[] = {readingAt(0), readingAt(16), readingAt(41), readingAt(53), readingAt(50)};
  const JournalStageMode modes[] = {JournalStageMode::readPreamble, JournalStageMode::readNextFrame,
                                    JournalStageMode::readNextFrame, JournalStageMode::readNextFrame,
                                    JournalStageMode::readNextFrame};
  for (std::size_t i = 0; i < std::size(states); ++i) {
    SCOPED_TRACE(i);
    const JournalStageResult want = stageJournalFrame(modes[i], states[i]);
    const JournalStageResult got = stageJournalFrame(builtinStageHook, modes[i], states[i]);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.payloadLength, want.payloadLength);
    EXPECT_EQ(got.newPosition, want.newPosition);
    for (std::size_t c = 0; c < kJournalCountKinds; ++c) EXPECT_EQ(got.counts[c], want.counts[c]);
  }
  // The request of the frame at 16: operation, mode, the figures and the frame's first bytes.
  stageJournalFrame(builtinStageHook, JournalStageMode::readNextFrame, readingAt(16));
  ASSERT_EQ(gRequest.size(), 160u);
  EXPECT_EQ(loadLittle16(reinterpret_cast<const std::uint8_t*>(gRequest.data())), 26);
  EXPECT_EQ(gRequest[2], 2);
  EXPECT_EQ(loadLittle64(reinterpret_cast<const std::uint8_t*>(gRequest.data()) + 16), 16u);
  // From 16 on 37 bytes remain, so the peek is capped at 16.
  EXPECT_EQ(loadLittle32(reinterpret_cast<const std::uint8_t*>(gRequest.data()) + 116), 16u);
  EXPECT_EQ(gRequest.substr(120, 16), journal_.substr(16, 16));
  EXPECT_EQ(gRequest.substr(136), std::string(24, '\0'));
  // Admission and the preamble come from the hook too.
  JournalStageState admit{};
  // The position stays 0 here; the built-in rules echo it, and the check of the answer compares it
  // with that same 0.
  admit.total = 9, admit.recordLimit = 1'024, admit.kindToWrite = 4;
  const JournalStageResult head = stageJournalFrame(builtinStageHook, JournalStageMode::admitFrame, admit);
  EXPECT_EQ(head.status, JournalReadStatus::ok);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(head.frameHead), 5), std::string("\x04\x09\0\0\0", 5));
  JournalStageState write{};
  write.formatConstant = kJournalFormatConstant;
  const JournalStageResult pre = stageJournalFrame(builtinStageHook, JournalStageMode::writePreamble, write);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pre.preamble), 16), journal_.substr(0, 16));
}

TEST_F(JournalStageHookTest, AnswersTheBuiltInRulesCouldNotGiveEndTheProcess) {
  // 40 is wrong for both bounds checks: the header frame ends at 41 and a preamble at 16.
  std::string u64(8, '\0');
  storeLittle64(reinterpret_cast<std::uint8_t*>(u64.data()), 40);
  struct Case { JournalStageMode mode; std::uint64_t position; std::size_t at; std::string bytes; std::size_t report;
                const char* text; };
  // Status 9 and kind 8 are the first values out of range, and 79 is one byte short. Status 7 is
  // in range but belongs to the count check, so as a frame answer it draws the stage-result text
  // instead.
  const Case cases[] = {
      {JournalStageMode::readNextFrame, 16, 0, std::string(1, '\x09'), 80, "^invalid compiled journal plan\n"},
      {JournalStageMode::readNextFrame, 16, 1, std::string(1, '\x08'), 80, "^invalid compiled journal plan\n"},
      {JournalStageMode::readNextFrame, 16, 0, "", 79, "^invalid compiled journal plan\n"},
      {JournalStageMode::readNextFrame, 16, 8, u64, 80, "^invalid compiled journal frame bounds\n"},  // not 16 + 25
      {JournalStageMode::readNextFrame, 16, 0, std::string(1, '\x07'), 80, "^invalid compiled journal stage result\n"},
      {JournalStageMode::readNextFrame, 16, 2, std::string(1, '\x01'), 80, "^invalid compiled journal stage result\n"},
      {JournalStageMode::readNextFrame, 16, 64, std::string(1, '\x01'), 80, "^invalid compiled journal stage result\n"},
      {JournalStageMode::readPreamble, 0, 8, u64, 80, "^invalid compiled journal preamble bounds\n"},
      {JournalStageMode::readPreamble, 0, 1, std::string(1, '\x02'), 80, "^invalid compiled journal stage result\n"},
      {JournalStageMode::checkCounts, 0, 0, std::string(1, '\x05'), 80, "^invalid compiled journal stage result\n"},
      {JournalStageMode::admitFrame, 0, 0, std::string(1, '\x03'), 80, "^invalid compiled journal stage result\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gTamperAt = c.at, gTamper = c.bytes, gReport = c.report;
    EXPECT_DEATH((void)stageJournalFrame(builtinStageHook, c.mode, readingAt(c.position)), c.text);
  }
}

}  // namespace
}  // namespace ui
