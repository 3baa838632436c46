/*
 * Drives the built-in journal step over whole journals built in memory, and over single writer
 * steps, and compares statuses, bytes and texts. readAll plays the caller's part: it feeds each
 * result's position and counts back into the state, sets the header and end flags itself and stops
 * at the first status that is not ok. The table of journals runs through it, so a case exercises
 * the order of the checks as well as the checks.
 */
#include "ui/session_journal/journal_file.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/session_journal/journal_test_support.h"

namespace ui {
namespace {

using namespace journal_testing;

// Reads a journal the way replay does, without decoding payloads beyond the end record's counts:
// the first status other than 0 (8 for a clean end).
JournalReadStatus readAll(const std::string& bytes) {
  JournalStageState s{};
  s.total = bytes.size();
  s.bytes = reinterpret_cast<const std::uint8_t*>(bytes.data());
  s.formatConstant = kJournalFormatConstant;
  s.recordLimit = kMaxSessionRecordBytes;
  JournalStageResult r = stageJournalFrame(JournalStageMode::readPreamble, s);
  if (r.status != JournalReadStatus::ok) return r.status;
  s.position = r.newPosition;
  for (;;) {
    r = stageJournalFrame(JournalStageMode::readNextFrame, s);
    if (r.status != JournalReadStatus::ok) return r.status;
    // Taken before position moves on, since the payload starts 5 bytes after the head of the frame
    // just read.
    const std::uint8_t* payload = s.bytes + s.position + 5;
    s.position = r.newPosition;
    // The step takes a const state, so without this copy the counts would start from zero again at
    // the next frame.
    std::copy(std::begin(r.counts), std::end(r.counts), s.counts);
    if (r.kind == 1) s.headerSeen = true;
    if (r.kind == 6) {
      for (int i = 0; i < 5; ++i) s.announced[i] = loadLittle64ForTest(payload + 8 * i);
      // The loop does not stop here: the next step sees endSeen and answers cleanEnd when no bytes
      // are left, or corrupt when some follow.
      s.endSeen = true;
      const JournalStageResult c = stageJournalFrame(JournalStageMode::checkCounts, s);
      if (c.status != JournalReadStatus::ok) return c.status;
    }
  }
}

TEST(JournalFile, ReaderStatusesOfWholeJournals) {
  const std::string head = preamble() + frame(SessionRecordKind::sessionHeader, headerPayload());
  const std::string event = frame(SessionRecordKind::event, std::string(1, '\x10'));
  const std::string checkpoint = frame(SessionRecordKind::checkpoint, checkpointPayload(1, 1, 9));
  // Announces one event and one checkpoint, so it fits only a journal holding exactly those
  // counted records.
  const std::string end11 = frame(SessionRecordKind::end, endPayload(1, 0, 1, 0, 0));
  std::string big = frame(SessionRecordKind::event, std::string(kMaxSessionRecordBytes, 'x'));
  // Only a head with a length one past the limit; no payload of that size is needed, since the
  // limit is checked before the remaining bytes.
  std::string tooBig = head;
  putU8(tooBig, 2);
  putU32(tooBig, kMaxSessionRecordBytes + 1);
  struct Case {
    const char* name;
    std::string bytes;
    JournalReadStatus want;
  };
  // Cases sharing a status reach it by different routes: kinds 0 and 8 lie just outside the range,
  // the second header trips headerSeen and the byte after the end trips endSeen, yet each is
  // corrupt. With the checkpoint removed, the count is 0 against an announced 1.
  const Case kCases[] = {
      {"clean", head + event + checkpoint + end11, JournalReadStatus::cleanEnd},
      {"fifteen bytes", preamble().substr(0, 15), JournalReadStatus::badMagic},
      {"other magic", "ZUREDIZX" + preamble().substr(8), JournalReadStatus::badMagic},
      {"other constant", preamble(kJournalFormatConstant + 1), JournalReadStatus::formatMismatch},
      {"preamble only", preamble(), JournalReadStatus::truncated},
      {"no end record", head + event, JournalReadStatus::truncated},
      {"last byte cut", (head + event + checkpoint + end11).substr(0, (head + event + checkpoint + end11).size() - 1),
       JournalReadStatus::truncated},
      {"kind 0", head + frame(static_cast<SessionRecordKind>(0), ""), JournalReadStatus::corrupt},
      {"kind 8", head + frame(static_cast<SessionRecordKind>(8), ""), JournalReadStatus::corrupt},
      {"second header", head + frame(SessionRecordKind::sessionHeader, headerPayload()), JournalReadStatus::corrupt},
      {"byte after the end", head + event + checkpoint + end11 + "x", JournalReadStatus::corrupt},
      {"largest record", head + big + frame(SessionRecordKind::end, endPayload(1, 0, 0, 0, 0)),
       JournalReadStatus::cleanEnd},
      {"record past the limit", tooBig + std::string(16, 'x'), JournalReadStatus::overBudget},
      {"event before the header", preamble() + event, JournalReadStatus::missingHeader},
      {"checkpoint removed", head + event + end11, JournalReadStatus::countMismatch},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(c.bytes), c.want);
  }
}

TEST(JournalFile, WritingBuildsThePreambleAndAdmitsFramesUpToTheLimit) {
  JournalStageState s{};
  // Eight different bytes, so a wrong byte order would show; the lowest, 08, is stored first.
  s.formatConstant = 0x0102030405060708ull;
  const JournalStageResult p = stageJournalFrame(JournalStageMode::writePreamble, s);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.preamble), 16), "ZUREDIZO\x08\x07\x06\x05\x04\x03\x02\x01");
  s.recordLimit = kMaxSessionRecordBytes;
  s.kindToWrite = 4;
  s.total = kMaxSessionRecordBytes;
  const JournalStageResult a = stageJournalFrame(JournalStageMode::admitFrame, s);
  EXPECT_EQ(a.status, JournalReadStatus::ok);
  // The limit 1,114,112 is 0x110000, so its little-endian bytes are 00 00 11 00 after the kind 4.
  // The explicit size 5 keeps the zero bytes in the expected string, which would otherwise end at
  // the first.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.frameHead), 5), std::string("\x04\x00\x00\x11\x00", 5));
  s.total = kMaxSessionRecordBytes + 1;
  EXPECT_EQ(stageJournalFrame(JournalStageMode::admitFrame, s).status, JournalReadStatus::overBudget);
}

TEST(JournalFile, RefusalTextsAndErrorsOfTheStatuses) {
  EXPECT_EQ(journalStatusError(JournalReadStatus::truncated), PlatformError::JournalTruncated);
  EXPECT_EQ(journalStatusError(JournalReadStatus::cleanEnd), PlatformError::Success);
  EXPECT_EQ(journalRefusalText(PlatformError::JournalTruncated),
            "journal ends mid-record (the recording was cut off) - re-record, and keep the app running until it exits "
            "cleanly");
  EXPECT_EQ(journalRefusalText(PlatformError::JournalCountMismatch),
            "journal end-record counts disagree with its contents (records were lost or injected)");
  EXPECT_EQ(journalRefusalText(PlatformError::ReplayChromeDivergence), "");
}

}  // namespace
}  // namespace ui
