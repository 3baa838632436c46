// A recorded run of the whole application on the null platform, replayed by the real program.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/shell/app_main.h"
#include "app/shell/shell_test_support.h"
#include "tests/support/temp_dir.h"
#include "ui/null_platform/null_platform.h"
#include "ui/runtime/build_constants.h"

namespace app::shell {
namespace {

using testing::InProcessPrimary;
using testing::TestHome;
using testing::kProgram;
using testing::runProgram;

// Holds the process's standard error in a temporary file while it lives, so that what a run prints
// can be compared. Descriptor 2 is shared by the whole process, so two of these alive at once must
// be undone in reverse order.
class StderrToFile {
 public:
  StderrToFile() : saved_(dup(2)) {
    path_ = dir_.file("stderr");
    // Once dup2 has made descriptor 2 refer to the file, fd is no longer needed. O_CLOEXEC stays
    // with fd alone: the copy made by dup2 has that flag cleared, so child programs inherit the
    // redirected standard error.
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() { restore(); }
  std::string restore() {
    // Both a test and the destructor call this; -1 keeps the second call from touching the
    // descriptors again.
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    return testing_support::TempDir::read(path_);
  }

 private:
  testing_support::TempDir dir_;
  std::string path_;
  int saved_;
};

// Reads a little-endian number from its last byte down, whatever the machine's own byte order. The
// cast to an unsigned byte matters: a char of 0x80 or above may be negative and would fill the
// high bits. The bytes up to at + 7 must exist.
std::uint64_t u64At(const std::string& s, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
  return v;
}
// The 4-byte form, used for record lengths: 04 00 00 00 gives 4.
std::uint32_t u32At(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// One journal record taken apart. The record itself starts 5 bytes before the payload, at its kind
// byte, and the tests that cut records out count from there.
struct Frame {
  int kind;
  std::size_t at;  // of the payload
  std::string payload;
};

// Splits a journal into its records after the 16-byte preamble. A first payload of 43 bytes has at
// 21, and the next record starts at 64. A length running past the end gives a shortened payload
// and ends the loop, without an error.
std::vector<Frame> framesOf(const std::string& journal) {
  std::vector<Frame> frames;
  for (std::size_t at = 16; at + 5 <= journal.size();) {
    const std::uint32_t n = u32At(journal, at + 1);
    frames.push_back({static_cast<std::uint8_t>(journal[at]), at + 5, journal.substr(at + 5, n)});
    at += 5 + n;
  }
  return frames;
}

// Waits until the looping null platform has handed out everything posted to it.
void waitDelivered(ui::null_platform::NullPlatformState& p) {
  // Up to 500 rounds of 10 ms, about 5 seconds; after that it returns all the same, and what is
  // missing shows in the caller's own checks.
  for (int i = 0; i < 500; ++i) {
    {
      // The lock ends with the inner block, so it is not held during the sleep.
      std::lock_guard hold(p.loopMutex);
      // Wakes and frames are counted apart from the posted queue, so an empty queue alone does not
      // mean that everything was delivered.
      if (p.posted.empty() && p.wakesDelivered == p.wakeRequests.load() && p.framesDelivered == p.frameRequests.load())
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Gives each test a home of its own and record(), which leaves the journal's bytes in journal_ and
// the run's standard error in err_. The recording variable is set on a copy of home_.env, so a
// replay can start from home_.env without recording.
class SessionJournalRun : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.env.set("DUREZI_ZAD_FRONTEND_URL", "http://127.0.0.1:5173");
    journalPath_ = home_.dir.file("session.journal");
  }
  // Records one run: a bridge request, a wake and a frame, then quit. With `canvas` the platform
  // offers GPU surfaces, as the desktop's does, and the page makes a canvas view first.
  void record(bool canvas = false) {
    Environment env = home_.env;
    env.set("DUREZI_ZAD_SESSION_RECORD", journalPath_);
    StartupContext context;
    context.environment = env;
    if (canvas) {
      context.onComposed = [](AppShellState& shell) { shell.startup->nullPlatform->config.gpuSurfaces = true; };
    }
    StderrToFile capture;
    {
      // The primary is gone before standard error is restored and the journal is read, so both
      // cover the run to its end, the sealing line included.
      InProcessPrimary primary(context);
      // A failed ASSERT returns from record() alone; the test that called it goes on with an empty
      // journal_.
      ASSERT_TRUE(primary.waitComposed());
      ui::null_platform::NullPlatformState& p = primary.platform();
      ui::PlatformInterface platform = ui::null_platform::nullPlatformInterface(p);
      // Lets the start's own events through first, so that the requests below are recorded after
      // them.
      waitDelivered(p);
      if (canvas) {
        ui::null_platform::postBridgeMessage(
            p,
            R"({"id":"0","command":"durezi-zad.view.create","payload":{"label":"canvas","kind":"gpuSurface",)"
            R"("frame":{"x":20,"y":30,"width":200,"height":100}}})",
            "orbel://app", 1, "main");
        waitDelivered(p);
        // Taken before the next request is posted, so it is the answer to the request with id 0.
        canvasReply_ = std::string(p.bridgeReply.view());
      }
      ui::null_platform::postBridgeMessage(p, R"({"id":"1","command":"durezi-zad.window.list","payload":{}})",
                                          "orbel://app", 1, "main");
      platform.slots.wakeFromThread(platform.context);
      platform.slots.requestFrameFromThread(platform.context);
      // Stopping earlier could end the run with the wake or the frame still undelivered.
      waitDelivered(p);
      EXPECT_EQ(primary.stop(), "");
    }
    err_ = capture.restore();
    journal_ = testing_support::TempDir::read(journalPath_);
  }
  std::string canvasReply_;
  TestHome home_;
  std::string journalPath_, journal_, err_;
};

TEST_F(SessionJournalRun, ARecordedRunReplaysDeterministically) {
  record();
  ASSERT_GT(journal_.size(), 16u);
  // The preamble is 8 bytes of magic and then the 8-byte format constant.
  EXPECT_EQ(journal_.substr(0, 8), "ZUREDIZO");
  EXPECT_EQ(u64At(journal_, 8), ui::kJournalFormatConstant);
  const std::vector<Frame> frames = framesOf(journal_);
  ASSERT_GE(frames.size(), 3u);
  ASSERT_EQ(frames.front().kind, 1);
  EXPECT_EQ(u64At(frames.front().payload, 0), ui::kAutomationProtocolFingerprint);
  // The constructor is given the length because the text holds zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(frames.front().payload.substr(8, 8), std::string("\x04\0\0\0null", 8));
  EXPECT_EQ(frames.front().payload.substr(16, 10), std::string("\x06\0\0\0Orvane", 10));
  std::uint64_t events = 0, checkpoints = 0, lastFrame = 0, bridge = 0;
  for (const Frame& f : frames) {
    if (f.kind == 2) ++events;
    // An event's first payload byte is its type; 10 is counted as a bridge request, of which
    // record() posts one here.
    if (f.kind == 2 && f.payload[0] == 10) ++bridge;
    if (f.kind == 4) {
      // A checkpoint's payload holds the event count at 0, the frame index at 8 and the
      // fingerprint at 16. lastFrame starts at 0, so the first checkpoint must have another index
      // than 0.
      ++checkpoints;
      EXPECT_EQ(u64At(f.payload, 0), events);  // taken after that many events
      EXPECT_NE(u64At(f.payload, 8), lastFrame);  // one per frame index
      lastFrame = u64At(f.payload, 8);
    }
  }
  EXPECT_GE(checkpoints, 1u);
  EXPECT_EQ(bridge, 1u);
  EXPECT_EQ(static_cast<std::uint8_t>(frames[1].payload[0]), 1u);  // app_start first: completion order
  ASSERT_EQ(frames.back().kind, 6);
  // The end record is five 64-bit little-endian numbers, 40 bytes, with the events first and the
  // checkpoints third; the other three are 0 in this run.
  std::string end;
  for (std::uint64_t v : {events, std::uint64_t{0}, checkpoints, std::uint64_t{0}, std::uint64_t{0}})
    for (int i = 0; i < 8; ++i) end.push_back(static_cast<char>(v >> (8 * i)));
  EXPECT_EQ(frames.back().payload, end);
  // The byte count leaves the preamble out: a file of 1,016 bytes would be reported as 1000.
  const std::string sealed = fmt::format(
      "session journal sealed: {} events, 0 effect results, {} checkpoints, 0 screenshots, {} bytes\n", events,
      checkpoints, journal_.size() - 16);
  EXPECT_NE(err_.find("session recording to " + journalPath_ + "\n"), std::string::npos) << err_;
  EXPECT_NE(err_.find(sealed), std::string::npos) << err_;
  EXPECT_EQ(err_.find("session journal sealed:"), err_.rfind("session journal sealed:"));  // once

  Environment env = home_.env;
  env.set("DUREZI_ZAD_SESSION_REPLAY", journalPath_);
  auto r = runProgram(kProgram, {}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string summary = fmt::format(
      "session replay: {} events, 0 effect results fed (0 regenerated), {} fingerprint checkpoints, 0 screenshot "
      "marks\n",
      events, checkpoints);
  // Compared whole: a replay that verifies prints these two lines and nothing else.
  EXPECT_EQ(r.err, summary + "session replay verified: deterministic\n");

  // With verification off the summary counts 0 checkpoints, though the journal still holds them.
  env.set("DUREZI_ZAD_SESSION_VERIFY", "0");
  r = runProgram(kProgram, {}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find(fmt::format("session replay: {} events, 0 effect results fed (0 regenerated), 0 fingerprint "
                                   "checkpoints, 0 screenshot marks\nsession replay verified: deterministic\n",
                                   events)),
            std::string::npos)
      << r.err;
}

// The page cannot make a canvas view: the application's bridge policy admits only its own
// methods, so "durezi-zad.view.create" is refused even where the platform offers GPU surfaces
// (as the desktop's does), and the program's replay platform, which offers none, replays the
// session exactly. Were the page ever allowed views, the replay platform would have to offer
// GPU surfaces too.
TEST_F(SessionJournalRun, APagesCanvasViewIsRefusedAndTheSessionReplays) {
  record(true);
  EXPECT_EQ(canvasReply_,
            R"({"id":"0","ok":false,"error":{"code":"permission_denied","message":"View API is not permitted"}})");
  ASSERT_GT(journal_.size(), 16u);
  Environment env = home_.env;
  env.set("DUREZI_ZAD_SESSION_REPLAY", journalPath_);
  auto r = runProgram(kProgram, {}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("session replay verified: deterministic\n"), std::string::npos) << r.err;
}

// A replay stands apart from the user's own runs: its window opens at the fixed first frame
// whatever frame the user's last run saved, and it leaves that saved state as it was.
TEST_F(SessionJournalRun, AReplayNeitherReadsNorWritesTheUsersSavedWindow) {
  record();
  const std::string stateFolder = home_.windowStateFolder();
  // Saved after the recording, so that nothing the recorded run wrote can replace this frame.
  ASSERT_TRUE(home_.saveMainWindow(40, 50, 900, 640));
  // Every file of the state folder with its bytes.
  const auto savedBytes = [&] {
    // Names beginning with a dot are passed over, the folder's own two entries among them. readdir
    // promises no order, so the names are sorted to make the two listings comparable.
    std::vector<std::string> names;
    if (DIR* d = opendir(stateFolder.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string& name : names) all += name + "=" + testing_support::TempDir::read(stateFolder + "/" + name) + "\n";
    return all;
  };
  const std::string before = savedBytes();

  // Replayed through appMain inside the test process, because the onPlatform hook is what shows
  // the startup frame.
  StartupContext context;
  context.environment = home_.env;
  context.environment.set("DUREZI_ZAD_SESSION_REPLAY", journalPath_);
  ui::Rect frame{};
  context.onPlatform = [&](const ui::PlatformInterface& p, ui::host_gtk::Host*) {
    frame = static_cast<ui::null_platform::NullPlatformState*>(p.context)->config.startupWindow.frame;
  };
  StderrToFile capture;
  const std::string result(appMain(context));
  const std::string err = capture.restore();
  EXPECT_EQ(result, "") << err;
  EXPECT_NE(err.find("session replay verified: deterministic\n"), std::string::npos) << err;
  EXPECT_EQ(frame.width, 1180.0f);
  EXPECT_EQ(frame.height, 760.0f);
  EXPECT_EQ(savedBytes(), before);
}

TEST_F(SessionJournalRun, AnAlteredFingerprintFailsVerification) {
  record();
  const std::vector<Frame> frames = framesOf(journal_);
  std::string altered = journal_;
  const Frame* checkpoint = nullptr;
  for (const Frame& f : frames)
    if (f.kind == 4 && checkpoint == nullptr) checkpoint = &f;
  ASSERT_NE(checkpoint, nullptr);
  const std::uint64_t recorded = u64At(journal_, checkpoint->at + 16);
  // Flips the lowest bit of the fingerprint, whose low byte comes first: a value ending in a4 now
  // ends in a5. Lengths and counts stay right, so the journal is accepted and only the comparison
  // fails.
  altered[checkpoint->at + 16] = static_cast<char>(altered[checkpoint->at + 16] ^ 0x01);
  home_.dir.write("altered.journal", altered);
  Environment env = home_.env;
  env.set("DUREZI_ZAD_SESSION_REPLAY", home_.dir.file("altered.journal"));
  auto r = runProgram(kProgram, {}, env);
  EXPECT_EQ(r.exitCode, 1);
  // The altered value is reported as recorded and the original as replayed, since the replay
  // computes the fingerprint anew.
  EXPECT_NE(r.err.find(fmt::format("session replay mismatch: fingerprint after event {} (frame {}): recorded {:x} vs "
                                   "replayed {:x}\n",
                                   u64At(journal_, checkpoint->at), u64At(journal_, checkpoint->at + 8),
                                   recorded ^ 1, recorded)),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("session replay FAILED verification: 1 mismatching checkpoint(s)\nSessionReplayMismatch\n"),
            std::string::npos)
      << r.err;
}

TEST_F(SessionJournalRun, RefusedJournalsEndTheProgramWithTheirError) {
  record();
  // The name lies after 16 bytes of preamble, 5 of kind and length, 8 of fingerprint and 4 of name
  // length.
  std::string windows = journal_;
  // The header's platform name "null" becomes "wind": still four bytes, another platform.
  windows.replace(16 + 5 + 12, 4, "wind");
  std::string protocol = journal_;
  // Changes the fingerprint's low byte; the expected message below applies the same 0x40.
  protocol[16 + 5] = static_cast<char>(protocol[16 + 5] ^ 0x40);
  const std::vector<Frame> frames = framesOf(journal_);
  const std::string refused = "session replay refused " + home_.dir.file("case.journal") + ": ";
  // This piece and the two after it keep their kind and length bytes, so they can be joined behind
  // a preamble into new journals.
  const std::string headerFrame = journal_.substr(16, 5 + frames[0].payload.size());
  const std::string endFrame = journal_.substr(frames.back().at - 5);
  std::string firstEvent;
  for (const Frame& f : frames)
    if (f.kind == 2 && firstEvent.empty()) firstEvent = journal_.substr(f.at - 5, 5 + f.payload.size());
  // The journal without its first checkpoint frame.
  std::string withoutCheckpoint = journal_;
  // The end record still counts the removed checkpoint, which gives the loss away.
  for (const Frame& f : frames)
    if (f.kind == 4) {
      withoutCheckpoint.erase(f.at - 5, 5 + f.payload.size());
      break;
    }
  std::string chrome2 = journal_;
  chrome2[16 + 5 + frames[0].payload.size() - 1] = 2;  // window_chrome_source, the header's last byte
  // The length bytes 01 00 11 00 read 0x00110001. Only 64 bytes follow, yet the expected error is
  // the budget and not a cut-off journal, so the claimed length has to be judged first.
  std::string hugeFrame = journal_.substr(0, 16) + headerFrame + std::string("\x02\x01\x00\x11\x00", 5) +
                          std::string(64, 'x');  // claims 1,114,113 bytes
  // A record of kind 7 whose length, 0x2a, matches the 42 zero bytes after it.
  std::string chromeFrame = std::string("\x07\x2a\x00\x00\x00", 5) + std::string(42, '\0');
  std::string chromeBeforeEvent = journal_.substr(0, 16) + headerFrame + chromeFrame + firstEvent;
  std::string otherConstant = journal_;
  // Byte 8 is the first after the magic, so the magic still matches and the format constant does
  // not.
  otherConstant[8] = static_cast<char>(otherConstant[8] ^ 1);
  struct Case {
    const char* name;
    std::string journal;
    std::string err;
  };
  const std::string corrupt = "journal payload does not decode (damaged or hand-edited bytes)\nJournalCorrupt\n";
  // Each expected text ends with the error's name on a line of its own; only the chrome record's
  // case has no explanation before it.
  const Case kCases[] = {
      {"15 bytes", journal_.substr(0, 15),
       refused + "not a session journal (bad magic) - record one with DUREZI_ZAD_SESSION_RECORD=<path>\n"
                 "JournalBadMagic\n"},
      {"another journal format", otherConstant,
       refused + "journal was recorded by a build whose journal format differs from this build's - re-record the "
                 "session with the same build that replays it\nJournalFormatMismatch\n"},
      {"a byte after the end", journal_ + "x", refused + corrupt},
      {"a frame of 1,114,113 bytes", hugeFrame,
       refused + "journal claims a record beyond max_session_record_bytes - the file is damaged or hostile\n"
                 "JournalRecordOverBudget\n"},
      {"an event before the header", journal_.substr(0, 16) + firstEvent,
       refused + "journal does not start with a session header record\nJournalMissingHeader\n"},
      {"a checkpoint removed", withoutCheckpoint,
       refused + "journal end-record counts disagree with its contents (records were lost or injected)\n"
                 "JournalCountMismatch\n"},
      {"window chrome source 2", chrome2, refused + corrupt},
      {"a chrome record before an event that changes no chrome", chromeBeforeEvent + endFrame,
       "ReplayChromeDivergence\n"},
      {"cut", journal_.substr(0, journal_.size() - 1),
       "session replay refused " + home_.dir.file("case.journal") +
           ": journal ends mid-record (the recording was cut off) - re-record, and keep the app running until it "
           "exits cleanly\nJournalTruncated\n"},
      {"another platform", windows,
       "replay refused: the journal was recorded on \"wind\" but this host is \"linux\" - v1 replay is same-platform "
       "only (font metrics and scale behavior differ across platforms)\nReplayPlatformMismatch\n"},
      {"another protocol", protocol,
       fmt::format("replay refused: the journal was recorded by a build whose automation protocol differs from this "
                   "build's (journal 0x{:016x}, this build 0x{:016x}) - re-record with this build\n"
                   "ReplayProtocolMismatch\n",
                   ui::kAutomationProtocolFingerprint ^ 0x40, ui::kAutomationProtocolFingerprint)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, whose path is part of the texts built from refused.
    home_.dir.write("case.journal", c.journal);
    Environment env = home_.env;
    env.set("DUREZI_ZAD_SESSION_REPLAY", home_.dir.file("case.journal"));
    auto r = runProgram(kProgram, {}, env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace app::shell
