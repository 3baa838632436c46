/*
 * Runs a recorder against an in-memory sink, cuts the written bytes into frames and reads payloads
 * back through the test codec, so that writers and span readers are checked as pairs. The first
 * test compares the decoded fields with the values passed to the recorder. The second hands it
 * texts too long for a record and expects one message and an empty journal.
 */
#include "ui/session_journal/record_spans.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/runtime/build_constants.h"
#include "ui/session_journal/journal_test_hooks.h"
#include "ui/session_journal/session_recorder.h"

namespace ui {
namespace {

using namespace journal_testing;

// The recorder gets this object as its write context, so it must outlive the recorder: the tests
// declare it first and it is destroyed last.
struct MemoryWriter {
  std::string bytes;
  static PlatformError write(void* context, const std::uint8_t* data, std::size_t length) {
    static_cast<MemoryWriter*>(context)->bytes.append(reinterpret_cast<const char*>(data), length);
    return PlatformError::Success;
  }
  // A frame is one kind byte, a little-endian u32 payload length and the payload, so a payload of
  // 24 bytes takes 29 in the journal.
  std::vector<std::pair<SessionRecordKind, std::string>> frames() const {
    std::vector<std::pair<SessionRecordKind, std::string>> out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // Fewer than five bytes cannot hold a head and end the walk; a payload cut short comes out as
    // the bytes there are, since substr clips.
    for (std::size_t at = 0; at + 5 <= bytes.size();) {
      const std::uint32_t n = loadLittle32(p + at + 1);
      out.emplace_back(static_cast<SessionRecordKind>(p[at]), bytes.substr(at + 5, n));
      at += 5 + n;
    }
    return out;
  }
};

// Reads a named record back through the test codec.
template <typename Read>
void readBack(SessionRecordKind kind, const std::string& payload, Read&& read) {
  JournalCodecView view;
  ASSERT_EQ(decodeNamedRecord(testJournalCodec, kind, reinterpret_cast<const std::uint8_t*>(payload.data()),
                              payload.size(), &view),
            PlatformError::Success);
  const JournalSpanProgram program = view.program();
  JournalSpanReader reader{program, {}};
  read(reader);
  // Span readers return nothing: a span of the wrong shape leaves its text in the reader, so this
  // check must follow the read.
  EXPECT_EQ(reader.refusal, "");
}

TEST(RecordSpans, TheRecordersRecordsGoThroughTheCodecAndComeBack) {
  MemoryWriter journal;
  SessionRecorderPtr r = makeSessionRecorderForTesting(&journal, MemoryWriter::write, journalTestHook);
  ASSERT_NE(r, nullptr);
  writeSessionHeader(*r, Text("null"), Text("orvane"), 123, 1180, 760);
  // A staged event with a pending window-chrome entry: the chrome record comes first.
  PlatformEvent wake = makePlatformEvent(PlatformEventKind::wake);
  stageJournalEvent(*r, wake);
  // Staging at depth 0 filled level 0, and the commit takes its chrome from that same level, so
  // the entry is set between the two calls.
  r->levels[0].chromeCount = 1;
  r->levels[0].chrome[0] = {4, {1, 2, 3, 4}, {5, 6, 7, 8}, 2, true};
  commitJournalEvent(*r);
  writeJournalCheckpoint(*r, 3, 99);
  writeJournalScreenshot(*r, Text("main"), 7, 8, 2.0f);
  writeJournalEndRecord(*r);
  const auto frames = journal.frames();
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0].first, SessionRecordKind::sessionHeader);
  readBack(SessionRecordKind::sessionHeader, frames[0].second, [](JournalSpanReader& reader) {
    JournalHeaderFields h{};
    readHeaderSpans(reader, &h);
    EXPECT_EQ(h.protocolFingerprint, kAutomationProtocolFingerprint);
    EXPECT_EQ(h.platformName.view(), "null");
    EXPECT_EQ(h.appName.view(), "orvane");
    EXPECT_EQ(h.recordedAtWallMs, 123u);
    EXPECT_EQ(h.windowHeight, 760.0f);
  });
  EXPECT_EQ(frames[1].first, SessionRecordKind::windowChrome);
  readBack(SessionRecordKind::windowChrome, frames[1].second, [](JournalSpanReader& reader) {
    ReplayChromeRecord c{};
    readWindowChromeSpans(reader, &c);
    EXPECT_EQ(c.windowId, 4u);
    EXPECT_EQ(c.insets[3], 4.0f);
    EXPECT_EQ(c.buttons[2], 7.0f);
    EXPECT_EQ(c.formFactor, 2);
    EXPECT_TRUE(c.tabsProjected);
  });
  EXPECT_EQ(frames[2].first, SessionRecordKind::event);
  readBack(SessionRecordKind::checkpoint, frames[3].second, [](JournalSpanReader& reader) {
    std::uint64_t f[3];
    readCheckpointSpans(reader, f);
    // The ordinal is the number of events written so far, one here; 3 and 99 are the arguments of
    // the checkpoint call.
    EXPECT_EQ(f[0], 1u);
    EXPECT_EQ(f[1], 3u);
    EXPECT_EQ(f[2], 99u);
  });
  readBack(SessionRecordKind::screenshot, frames[4].second, [](JournalSpanReader& reader) {
    JournalScreenshotFields s{};
    readScreenshotSpans(reader, &s);
    EXPECT_EQ(s.viewLabel.view(), "main");
    EXPECT_EQ(s.scale, 2.0f);
    EXPECT_EQ(s.pngLength, 8u);
  });
  readBack(SessionRecordKind::end, frames[5].second, [](JournalSpanReader& reader) {
    std::uint64_t c[5];
    readEndSpans(reader, c);
    EXPECT_EQ(c[0], 1u);  // events
    EXPECT_EQ(c[2], 1u);  // checkpoints
    EXPECT_EQ(c[3], 1u);  // screenshots
    EXPECT_EQ(c[4], 1u);  // window chrome
  });
  // The recorder's byte count includes the five-byte frame heads, not just the payloads.
  EXPECT_EQ(r->journalBytes, journal.bytes.size());
}

TEST(RecordSpans, ARecordTheCodecCannotFitStopsRecordingWithItsText) {
  struct Case {
    std::string_view name;
    std::function<void(SessionRecorder&)> write;
    std::string_view reason;
  };
  // 1,100 bytes exceed the 1,024-byte budget before a span name or another field is added.
  const std::string big(1'100, 'x');
  const Case cases[] = {
      {"header", [&](SessionRecorder& r) { writeSessionHeader(r, Text("null"), Text(big), 1, 1, 1); },
       "session header does not fit its record budget"},
      {"screenshot", [&](SessionRecorder& r) { writeJournalScreenshot(r, Text(big), 1, 1, 1); },
       "screenshot record over budget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    MemoryWriter journal;
    SessionRecorderPtr r = makeSessionRecorderForTesting(&journal, MemoryWriter::write, journalTestHook);
    testing::internal::CaptureStderr();
    c.write(*r);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "session recording failed and stopped: " + std::string(c.reason) +
                  " (the partial journal has no end record; replay will refuse it)\n");
    // The record is encoded before its frame is started, so not even a head reaches the sink.
    EXPECT_EQ(journal.bytes, "");
  }
  // Just inside the budget the header is written.
  MemoryWriter journal;
  SessionRecorderPtr r = makeSessionRecorderForTesting(&journal, MemoryWriter::write, journalTestHook);
  // 800 bytes leave 224 for the span names and the other fields, which is enough.
  writeSessionHeader(*r, Text("null"), Text(std::string(800, 'x')), 1, 1, 1);
  EXPECT_FALSE(r->stopped);
  EXPECT_EQ(journal.frames().size(), 1u);
}

}  // namespace
}  // namespace ui
