/*
 * Builds session journals as byte strings in memory, replays them against the runtime of the
 * bridge fixture, and checks the error, the counters and the text on standard error. A journal is
 * put together from head(), framed records and end(), whose counts have to agree with the records
 * before it. The effect tests add a hook that logs what the replay feeds it, and a temporary blob
 * folder from which image records are resolved. The replays within one test share the runtime,
 * descriptor and outcome, so a later replay starts from whatever the earlier ones left there.
 */
#include "ui/session_journal/session_replay.h"

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "ui/snapshot/session_fingerprint.h"
#include "ui/bridge/bridge_test_support.h"
#include "ui/session_journal/journal_test_support.h"
#include "platform/hash/wyhash.h"
#include "ui/runtime/png_writer.h"

namespace ui {
namespace {

using namespace journal_testing;

// A complete event record whose payload is the single byte 0x10. The tests rely on it leaving both
// the session fingerprint and the window chrome unchanged, and one more payload byte ("\x10x")
// makes it undecodable.
const std::string kWake = frame(SessionRecordKind::event, "\x10");

// Fixture for journals that need no replay hook. Tests change runtime_, descriptor_ or the options
// first and then call replay(), which leaves its results in outcome_ and err_ until the next call
// overwrites them.
class ReplayTest : public bridge::BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    descriptor_.context = this;
    start();
    runtime_->options.mainWindow.frame = {0, 0, 1180, 760};
  }
  // Replays and reports: the outcome, and everything printed on standard error.
  PlatformError replay(const std::string& journal, ReplayOptions options = {}) {
    // The capture has to span both calls: messages such as "replay refused after event 1" are
    // already printed during replaySession, while the refusal line of a bad journal, the summary
    // and the verdict come from reportReplayOutcome.
    testing::internal::CaptureStderr();
    replaySession(outcome_, *runtime_, descriptor_, reinterpret_cast<const std::uint8_t*>(journal.data()),
                  journal.size(), options);
    const PlatformError reported = reportReplayOutcome(outcome_, Text("j.journal"));
    err_ = testing::internal::GetCapturedStderr();
    // Checked after every replay, refused ones included, because several tests replay again on the
    // same runtime.
    EXPECT_EQ(runtime_->replay.active, 0);
    return reported;
  }
  // Everything that precedes the first record after the header. Tests change one field of Header
  // to provoke one particular refusal and keep the defaults for the rest.
  static std::string head(const Header& h = {}) { return preamble() + frame(SessionRecordKind::sessionHeader, headerPayload(h)); }
  // The closing record. Its arguments are the numbers of event, effect, checkpoint, screenshot and
  // chrome records in the journal; a wrong count ends in JournalCountMismatch, so a test that adds
  // a record must raise the matching argument too.
  static std::string end(std::uint64_t events, std::uint64_t effects = 0, std::uint64_t checkpoints = 0,
                         std::uint64_t screenshots = 0, std::uint64_t chrome = 0) {
    return frame(SessionRecordKind::end, endPayload(events, effects, checkpoints, screenshots, chrome));
  }
  // The fingerprint of the runtime as it stands now. Read it before the replay whose checkpoints
  // are to be compared with it.
  std::uint64_t fingerprint() { return sessionFingerprint(*runtime_); }

  ReplayOutcome outcome_{};
  std::string err_;
};

TEST_F(ReplayTest, AnEmptySessionReplaysAndVerifies) {
  EXPECT_EQ(replay(head() + end(0)), PlatformError::Success);
  EXPECT_EQ(err_,
            "session replay: 0 events, 0 effect results fed (0 regenerated), 0 fingerprint checkpoints, 0 screenshot "
            "marks\nsession replay verified: deterministic\n");
  EXPECT_EQ(outcome_.protocolFingerprint, kAutomationProtocolFingerprint);
}

TEST_F(ReplayTest, EventsAndMatchingCheckpointsVerify) {
  // Taken before any event, yet used for the checkpoint after event 1. That matches only because a
  // wake event does not alter the fingerprint.
  const std::uint64_t f = fingerprint();
  const std::string journal = head() + kWake + frame(SessionRecordKind::checkpoint, checkpointPayload(1, 1, f)) +
                              kWake + end(2, 0, 1);
  EXPECT_EQ(replay(journal), PlatformError::Success);
  EXPECT_EQ(outcome_.events, 2u);
  EXPECT_EQ(outcome_.checkpoints, 1u);
  EXPECT_NE(err_.find("session replay verified: deterministic\n"), std::string::npos);
  ReplayOptions off;
  // The journal still holds one checkpoint and its end record still declares one. The replay
  // succeeds with outcome_.checkpoints at 0, so that counter tells what was verified, not what the
  // journal contains.
  off.verify = 0;
  EXPECT_EQ(replay(journal, off), PlatformError::Success);
  EXPECT_EQ(outcome_.checkpoints, 0u);
}

TEST_F(ReplayTest, MismatchingCheckpointsAreListedUpToSixteen) {
  const std::uint64_t f = fingerprint();
  // Flipping the lowest bit gives a recorded value that differs from f whatever f is. The frame
  // index 3 differs from the event ordinal 1, so the message would show it if the two were
  // swapped.
  std::string one = head() + kWake + frame(SessionRecordKind::checkpoint, checkpointPayload(1, 3, f ^ 1)) + end(1, 0, 1);
  EXPECT_EQ(replay(one), PlatformError::SessionReplayMismatch);
  EXPECT_NE(err_.find(fmt::format("session replay mismatch: fingerprint after event 1 (frame 3): recorded {:x} vs "
                                  "replayed {:x}\nsession replay FAILED verification: 1 mismatching checkpoint(s)\n",
                                  f ^ 1, f)),
            std::string::npos)
      << err_;
  std::string seventeen = head();
  // One checkpoint more than kMaxStoredReplayMismatches, each recorded as 0. All 17 are counted in
  // the verdict, but just the first 16 fit in the outcome and get a line of their own.
  for (int i = 1; i <= 17; ++i)
    seventeen += kWake + frame(SessionRecordKind::checkpoint, checkpointPayload(static_cast<std::uint64_t>(i),
                                                                                static_cast<std::uint64_t>(i), 0));
  seventeen += end(17, 0, 17);
  EXPECT_EQ(replay(seventeen), PlatformError::SessionReplayMismatch);
  std::size_t lines = 0;
  // The verdict line begins "session replay FAILED", so it does not match this search text and is
  // not counted.
  for (std::size_t at = err_.find("session replay mismatch: "); at != std::string::npos;
       at = err_.find("session replay mismatch: ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 16u);
  EXPECT_NE(err_.find("session replay FAILED verification: 17 mismatching checkpoint(s)\n"), std::string::npos);
}

TEST_F(ReplayTest, RefusedJournalsNameTheirStatus) {
  const std::string clean = head() + kWake + end(1);
  // A record written without frame(), because its claimed length must be false: it claims
  // kMaxSessionRecordBytes + 1 bytes and only 32 follow. The expected error is
  // JournalRecordOverBudget and not JournalTruncated, so the claimed length must be judged before
  // the bytes present.
  std::string tooBig = head();
  putU8(tooBig, 2);
  putU32(tooBig, kMaxSessionRecordBytes + 1);
  tooBig += std::string(32, 'x');
  // Chrome source 2 fails while the header is decoded. Source 1 is a valid value, which
  // ChromeRecordsMustBeProducedByTheNextEvent uses.
  Header chrome2;
  chrome2.chromeSource = 2;
  // The extra byte is inside the framed payload, so the frame itself is well formed and the
  // refusal is due to the payload not being used up exactly.
  std::string longHeader = headerPayload() + "x";
  struct Case {
    const char* name;
    std::string journal;
    PlatformError want;
    std::string_view text;
  };
  // The preamble is 16 bytes long: cutting it to 15 counts as bad magic, not as truncation, and
  // clean.substr(16) is everything after it, so the second case differs from a good journal in the
  // preamble alone. The "checkpoint removed" case declares one checkpoint that the journal does
  // not hold.
  const Case kCases[] = {
      {"15 bytes", preamble().substr(0, 15), PlatformError::JournalBadMagic,
       "not a session journal (bad magic) - record one with DUREZI_ZAD_SESSION_RECORD=<path>"},
      {"another constant", preamble(1) + clean.substr(16), PlatformError::JournalFormatMismatch,
       "journal was recorded by a build whose journal format differs from this build's - re-record the session with "
       "the same build that replays it"},
      {"last byte cut", clean.substr(0, clean.size() - 1), PlatformError::JournalTruncated,
       "journal ends mid-record (the recording was cut off) - re-record, and keep the app running until it exits "
       "cleanly"},
      {"a byte after the end", clean + "x", PlatformError::JournalCorrupt,
       "journal payload does not decode (damaged or hand-edited bytes)"},
      {"1,114,113 bytes", tooBig, PlatformError::JournalRecordOverBudget,
       "journal claims a record beyond max_session_record_bytes - the file is damaged or hostile"},
      {"event before the header", preamble() + kWake, PlatformError::JournalMissingHeader,
       "journal does not start with a session header record"},
      {"checkpoint removed", head() + kWake + end(1, 0, 1), PlatformError::JournalCountMismatch,
       "journal end-record counts disagree with its contents (records were lost or injected)"},
      {"chrome source 2", head(chrome2) + end(0), PlatformError::JournalCorrupt,
       "journal payload does not decode (damaged or hand-edited bytes)"},
      {"header one byte longer", preamble() + frame(SessionRecordKind::sessionHeader, longHeader) + end(0),
       PlatformError::JournalCorrupt, "journal payload does not decode (damaged or hand-edited bytes)"},
      {"event that does not decode", head() + frame(SessionRecordKind::event, "\x10x") + end(1),
       PlatformError::JournalCorrupt, "journal payload does not decode (damaged or hand-edited bytes)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replay(c.journal), c.want);
    // The whole output is compared, which also proves that a refused journal gets no summary and
    // no verdict.
    EXPECT_EQ(err_, "session replay refused j.journal: " + std::string(c.text) + "\n");
  }
}

TEST_F(ReplayTest, OnlyThisBuildsProtocolAndPlatformsReplay) {
  Header other;
  // A small value, so that the expected message also shows the padding to 16 hexadecimal digits.
  other.protocol = 0x12;
  EXPECT_EQ(replay(head(other) + end(0)), PlatformError::ReplayProtocolMismatch);
  EXPECT_EQ(err_, fmt::format("replay refused: the journal was recorded by a build whose automation protocol differs "
                              "from this build's (journal 0x0000000000000012, this build 0x{:016x}) - re-record with "
                              "this build\n",
                              kAutomationProtocolFingerprint));
  Header windows;
  windows.platform = "windows";
  EXPECT_EQ(replay(head(windows) + end(0)), PlatformError::ReplayPlatformMismatch);
  EXPECT_EQ(err_, "replay refused: the journal was recorded on \"windows\" but this host is \"linux\" - v1 replay is "
                  "same-platform only (font metrics and scale behavior differ across platforms)\n");
  // The replay runs on the null platform but reports its host as "linux", and a journal recorded
  // on "linux" is accepted.
  Header linux;
  linux.platform = "linux";
  EXPECT_EQ(replay(head(linux) + end(0)), PlatformError::Success);
  ReplayOptions anyPlatform;
  // The same "windows" journal that was refused above now replays, so the platform name is the
  // only thing that stood in its way.
  anyPlatform.samePlatformRequired = 0;
  EXPECT_EQ(replay(head(windows) + end(0), anyPlatform), PlatformError::Success);
}

TEST_F(ReplayTest, ChromeRecordsMustBeProducedByTheNextEvent) {
  // A chrome record states what the next event has to bring about. It stays pending until that
  // event has been dispatched.
  const std::string chrome = frame(SessionRecordKind::windowChrome, chromePayload(1));
  Header fromSource;
  fromSource.chromeSource = 1;
  std::string tooMany = head();
  // The end record declares all 257, so the refusal cannot come from the counts. The expected
  // error is ReplayDamagedRecord and not ReplayChromeDivergence: the limit of 256 pending records
  // is reached before the wake event is dispatched.
  for (int i = 0; i < 257; ++i) tooMany += chrome;
  tooMany += kWake + end(1, 0, 0, 0, 257);
  struct Case {
    const char* name;
    std::string journal;
    PlatformError want;
  };
  // The first two cases are well-formed journals whose chrome change never happens, hence
  // divergence. With chrome source 1 the same record is not allowed at all, and form factor 3
  // already fails to decode.
  const Case kCases[] = {
      {"before an event that changes none", head() + chrome + kWake + end(1, 0, 0, 0, 1),
       PlatformError::ReplayChromeDivergence},
      {"before the end record", head() + chrome + end(0, 0, 0, 0, 1), PlatformError::ReplayChromeDivergence},
      {"with chrome source 1", head(fromSource) + chrome + end(0, 0, 0, 0, 1), PlatformError::ReplayDamagedRecord},
      {"the 257th before one event", tooMany, PlatformError::ReplayDamagedRecord},
      {"form factor 3", head() + frame(SessionRecordKind::windowChrome, chromePayload(1, 3)) + end(0, 0, 0, 0, 1),
       PlatformError::JournalCorrupt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replay(c.journal), c.want);
  }
}

TEST_F(ReplayTest, ScreenshotMarksWithoutACanvasViewReplayAsZero) {
  // No view exists in the runtime, so the mark replays as hash 0 and matches the recorded 0. The
  // 73 stands where a real mark has the length of its PNG and does not hinder the match.
  const std::string zero = frame(SessionRecordKind::screenshot, screenshotPayload(0, "canvas", 1, 0, 73));
  EXPECT_EQ(replay(head() + zero + end(0, 0, 0, 1)), PlatformError::Success);
  EXPECT_EQ(outcome_.screenshots, 1u);
  // Only the recorded hash differs from the mark above. A screenshot mismatch leads to the same
  // error as a checkpoint mismatch, and its line gives frame 0.
  const std::string marked = frame(SessionRecordKind::screenshot, screenshotPayload(0, "canvas", 1, 0xab, 73));
  EXPECT_EQ(replay(head() + marked + end(0, 0, 0, 1)), PlatformError::SessionReplayMismatch);
  EXPECT_NE(err_.find("session replay mismatch: screenshot after event 0 (frame 0): recorded ab vs replayed 0\n"),
            std::string::npos)
      << err_;
}

// An application's replay hook for tests: answers every result with the chosen error.
struct Feeds {
  // Every call of the hook in order, with start and finish among the results.
  std::vector<ReplayFeed::Notice> notices;
  // Copies of the blob bytes, so the checks after the replay do not depend on how long the fed
  // buffer lives.
  std::vector<std::string> blobs;
  PlatformError answer = PlatformError::Success;
};

// Fixture for effect-result records: it registers a replay hook that logs into feeds_ and supplies
// a blob folder through options_. A replay that needs the blobs must be given options_, since the
// default options have no blob source.
class EffectReplayTest : public ReplayTest {
 protected:
  void SetUp() override {
    ReplayTest::SetUp();
    // Must follow ReplayTest::SetUp, which points the context at the fixture. The hook below casts
    // the context to Feeds, so the two have to be changed together.
    descriptor_.context = &feeds_;
    descriptor_.replayFn = [](void* context, const ReplayFeed* feed) {
      auto* feeds = static_cast<Feeds*>(context);
      feeds->notices.push_back(feed->notice);
      // Start and finish always succeed, so an error put in feeds_.answer reaches the replay
      // through a result alone. Their blob fields are not read.
      if (feed->notice != ReplayFeed::Notice::result) return PlatformError::Success;
      feeds->blobs.emplace_back(reinterpret_cast<const char*>(feed->blob), feed->blobLength);
      return feeds->answer;
    };
    // The folder is found from the journal's path, but no journal file is written there: the
    // replay gets its bytes from memory.
    blobs_ = openBlobDirectory(posixIo(), Text(dir_.file("j.journal")), nullptr);
    options_.blobs = {blobs_.get(), loadSessionBlob, true};
  }
  // An image record loaded from a stored blob of these bytes.
  std::string image(std::uint64_t width, std::uint64_t height, const std::string& bytes, bool store = true) {
    std::uint8_t hash[kBlobHashBytes];
    blobHashOf(hash, bytes.data(), bytes.size());
    // With store false the record refers to a blob by a correct hash and length, but nothing is
    // written to the folder.
    if (store) {
      EXPECT_EQ(writeSessionBlob(*blobs_, hash, bytes.data(), bytes.size()), PlatformError::Success);
    }
    Effect e;
    e.kind = 11;
    e.key = 42;
    e.imageWidth = width;
    e.imageHeight = height;
    // Assigned with an explicit length because a hash may contain zero bytes.
    e.imageBlobHash.assign(reinterpret_cast<const char*>(hash), kBlobHashBytes);
    e.imageBlobLength = bytes.size();
    return frame(SessionRecordKind::effectResult, effectPayload(e));
  }

  // Declared before blobs_, so the directory handle is destroyed before the temporary folder it
  // refers to.
  testing_support::TempDir dir_;
  std::unique_ptr<BlobDirectory> blobs_;
  ReplayOptions options_;
  Feeds feeds_;
};

TEST_F(EffectReplayTest, AdmittedResultsReachTheHookWithTheirBlob) {
  // 8192 x 256 is the largest size tried that is admitted; one row more is refused in
  // ShapeAndBlobRefusals. The blob is plain text, which shows that the replay passes the bytes on
  // without decoding them as an image.
  const std::string journal = head() + kWake + image(8'192, 256, "png bytes") + end(1, 1);
  EXPECT_EQ(replay(journal, options_), PlatformError::Success);
  EXPECT_EQ(outcome_.effectsFed, 1u);
  EXPECT_EQ(feeds_.blobs, std::vector<std::string>{"png bytes"});
  EXPECT_EQ(feeds_.notices, (std::vector<ReplayFeed::Notice>{ReplayFeed::Notice::start, ReplayFeed::Notice::result,
                                                              ReplayFeed::Notice::finish}));
  EXPECT_NE(err_.find("session replay: 1 events, 1 effect results fed (0 regenerated)"), std::string::npos);
}

TEST_F(EffectReplayTest, ShapeAndBlobRefusals) {
  Effect rejectedChannel;
  rejectedChannel.kind = 12;
  rejectedChannel.exitReason = 3;
  std::string channel = effectPayload(rejectedChannel);
  // Patched in the bare payload, before frame() wraps it further down. The index is 17 + 171 = 188
  // and holds only while the variable-length fields ahead of it stay empty.
  channel[17 + 171] = 2;  // channel_kind rejected, at I + 171 with empty payload and tail
  // The key keeps its default, which is why the expected message speaks of id 7 and not 42.
  Effect notFound;
  notFound.kind = 11;
  notFound.imageOutcome = 2;
  notFound.imageWidth = notFound.imageHeight = 1;
  const std::string missingBytes = "never stored";
  std::uint8_t missingHash[kBlobHashBytes];
  blobHashOf(missingHash, missingBytes.data(), missingBytes.size());
  // Two digits for each hash byte and no terminator, so the string below is built with sizeof hex.
  char hex[2 * kBlobHashBytes];
  hexEncodeBlobDigest(hex, missingHash);
  struct Case {
    const char* name;
    std::string record;
    PlatformError want;
    std::string text;
  };
  // The record loaded without a blob also has the dimensions 0x0, which are wrong for a loaded
  // image too; the expected text shows that the empty blob is what gets reported.
  const Case kCases[] = {
      {"8192 x 257", image(8'192, 257, "a"), PlatformError::ReplayDamagedRecord,
       "replay refused after event 1: image record for id 42 claims .loaded with dimensions 8192x257 - a recorded "
       ".loaded always carries nonzero decoded dimensions within the SDK's registered-image ceiling and every other "
       "outcome records 0x0, so the journal is damaged or hand-edited; re-record the session\n"},
      {"loaded without a blob", image(0, 0, ""), PlatformError::ReplayDamagedRecord,
       "replay refused after event 1: image record for id 42 claims .loaded with a zero-length blob - a recorded "
       ".loaded always carries its source bytes, so the journal is damaged or hand-edited; re-record the session\n"},
      {"not found with 1x1", frame(SessionRecordKind::effectResult, effectPayload(notFound)),
       PlatformError::ReplayDamagedRecord,
       "replay refused after event 1: image record for id 7 claims .not_found with dimensions 1x1 - a recorded "
       ".loaded always carries nonzero decoded dimensions within the SDK's registered-image ceiling and every other "
       "outcome records 0x0, so the journal is damaged or hand-edited; re-record the session\n"},
      {"blob that is not there", image(2, 2, missingBytes, false), PlatformError::ReplayMissingBlob,
       "replay refused after event 1: image record for id 42 references blob " + std::string(hex, sizeof hex) +
           " (12 bytes) that could not be resolved (BlobMissing) - replay needs the journal's blobs/ directory beside "
           "it\n"},
  };
  // The wake event ahead of each record is what makes the messages say "after event 1".
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replay(head() + kWake + c.record + end(1, 1), options_), c.want);
    EXPECT_EQ(err_, c.text);
  }
  // A rejected channel record is regenerated by the replayed runtime, not fed.
  feeds_.notices.clear();
  // The end record counts this result as one effect although it is never fed: fed and regenerated
  // results both count there.
  EXPECT_EQ(replay(head() + kWake + frame(SessionRecordKind::effectResult, channel) + end(1, 1), options_),
            PlatformError::Success);
  EXPECT_EQ(outcome_.effectsRegenerated, 1u);
  EXPECT_EQ(outcome_.effectsFed, 0u);
}

TEST_F(EffectReplayTest, WithoutABlobFolderTheBlobIsMissing) {
  const std::string journal = head() + kWake + image(4, 4, "bytes") + end(1, 1);
  // image() has stored the blob, but default options have no folder to read it from. The outcome
  // is the same as for a blob that is absent from its folder.
  ReplayOptions none;
  EXPECT_EQ(replay(journal, none), PlatformError::ReplayMissingBlob);
  EXPECT_NE(err_.find("(BlobMissing) - replay needs the journal's blobs/ directory beside it\n"), std::string::npos);
}

TEST_F(EffectReplayTest, TheHooksAnswersDecide) {
  const std::string journal = head() + kWake + image(4, 4, "bytes") + end(1, 1);
  // EffectNotFound is the one answer here that the replay translates: it becomes
  // ReplayEffectDivergence with a message. EffectQueueFull below comes back unchanged and prints
  // nothing.
  feeds_.answer = PlatformError::EffectNotFound;
  EXPECT_EQ(replay(journal, options_), PlatformError::ReplayEffectDivergence);
  EXPECT_EQ(err_, "replay diverged after event 1: journaled image result for effect key 42 has no matching pending "
                  "request - the replayed updates issued different effects than the recording (nondeterminism "
                  "outside the effect boundary?)\n");
  feeds_.answer = PlatformError::EffectQueueFull;
  EXPECT_EQ(replay(journal, options_), PlatformError::EffectQueueFull);
  EXPECT_EQ(err_, "");
  // The descriptor is consulted anew in each replay, so clearing the hook is enough. It stays
  // cleared for the rest of the test, so this case comes last.
  descriptor_.replayFn = nullptr;
  EXPECT_EQ(replay(journal, options_), PlatformError::ReplayUnsupportedApp);
  EXPECT_EQ(err_, "replay refused: the journal carries effect results but this app registered no replay hook "
                  "(App.replay_fn - UiApp wires it automatically)\n");
}

TEST_F(ReplayTest, AClosedWindowTheNullPlatformNoLongerHasStillDispatches) {
  std::string closed;
  putU8(closed, 8);  // window_frame_changed
  putU64(closed, 7);
  putText(closed, "gone");
  putText(closed, "");
  for (int i = 0; i < 5; ++i) putF32(closed, 1);
  // The length is given because the literal starts with a zero byte and would otherwise become an
  // empty string.
  closed += std::string("\0\0\0\0\0", 5);  // open false and the other flags
  EXPECT_EQ(replay(head() + frame(SessionRecordKind::event, closed) + end(1)), PlatformError::Success);
  EXPECT_EQ(outcome_.events, 1u);
}

TEST_F(ReplayTest, ScreenshotsOfACanvasViewAreRenderedAgainHashedAndDumped) {
  // Fills the first view slot directly, without any platform call. The label has no terminator and
  // depends on labelLength, and the slot counts only once viewCount is 1.
  ViewRecord& view = runtime_->views[0];
  view.windowId = 1;
  std::memcpy(view.label, "canvas/1", 8);
  view.labelLength = 8;
  view.kind = 17;
  runtime_->viewCount = 1;
  // The frame layer's entries for a test: a 3 x 2 image whose pixels follow the scale.
  runtime_->layerServices.measureFramePixels = [](void*, RuntimeState*, std::size_t, Text, float, std::size_t* bytes) {
    *bytes = 3 * 2 * 4;
    return PlatformError::Success;
  };
  runtime_->layerServices.renderFrameToPixels = [](void*, RuntimeState*, std::size_t, std::uint8_t* pixels,
                                                   std::uint8_t*, std::size_t bytes, std::uint32_t* w,
                                                   std::uint32_t* h) {
    // Byte i is i * 11, up to 23 * 11 = 253 for the last of the 24 bytes, so no value wraps and no
    // two are equal. The expected image below has to use the same formula.
    for (std::size_t i = 0; i < bytes; ++i) pixels[i] = static_cast<std::uint8_t>(i * 11);
    *w = 3;
    *h = 2;
    return PlatformError::Success;
  };
  std::vector<std::uint8_t> pixels(24);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 11);
  // The length must be exact, because the hash and the comparison with the dumped file both cover
  // the whole string.
  std::string png(pngFileLength(3, 2), '\0');
  ByteWriter out{png.data(), png.size()};
  ASSERT_EQ(writePng(out, 3, 2, pixels.data(), pixels.size()), PlatformError::Success);
  // The recorded hash is taken over the encoded PNG file, not over the raw pixels, so a change in
  // the encoder also changes it.
  const std::uint64_t hash = platform::hash::wyhash(png);

  testing_support::TempDir dump;
  ReplayOptions options;
  options.dumpDirectory = Text(dump.path());
  options.io = posixIo();
  const std::string same = frame(SessionRecordKind::screenshot, screenshotPayload(0, "canvas/1", 1, hash, png.size()));
  EXPECT_EQ(replay(head() + same + end(0, 0, 0, 1), options), PlatformError::Success) << err_;
  EXPECT_EQ(outcome_.screenshots, 1u);
  // The slash of the label "canvas/1" becomes a hyphen in the file name; otherwise it would name a
  // subfolder.
  EXPECT_EQ(testing_support::TempDir::read(dump.file("replay-screenshot-canvas-1.png")), png);
  // A view of that label but another kind is not a canvas view: replayed as 0.
  view.kind = 7;
  // The recorded hash is still that of the PNG while the replayed one is now 0. view refers to the
  // runtime's own slot, so the changed kind is seen by this replay.
  EXPECT_EQ(replay(head() + same + end(0, 0, 0, 1)), PlatformError::SessionReplayMismatch);
}

TEST_F(ReplayTest, ADumpFolderThatDoesNotExistChangesNothing) {
  ReplayOptions options;
  // A folder that is not empty text turns the dump on. No view is set up, so the mark replays as
  // 0, equals the recorded 0 and is counted as usual.
  options.dumpDirectory = Text("/nonexistent/dump");
  options.io = posixIo();
  const std::string mark = frame(SessionRecordKind::screenshot, screenshotPayload(0, "canvas", 1, 0, 73));
  EXPECT_EQ(replay(head() + mark + end(0, 0, 0, 1), options), PlatformError::Success);
  EXPECT_EQ(outcome_.screenshots, 1u);
}

}  // namespace
}  // namespace ui
