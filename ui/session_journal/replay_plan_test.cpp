/*
 * Pins the byte layouts of the two plan requests and shows that replay obeys the hook's answers.
 * The first test calls the planners directly and reads back the captured request. The fixture's
 * tests build whole journals in memory from a header, marks or effects and an end record, then
 * replay them with journalTestHook as the plan hook. Two global tamper functions alter that hook's
 * answers before they are checked, so a test sets one and replays again. They outlast a test,
 * which is why both SetUp and TearDown clear them.
 */
#include "ui/session_journal/replay_plan.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hash/wyhash.h"
#include "ui/bridge/bridge_test_support.h"
#include "ui/frame/canvas_frame.h"
#include "ui/frame/frame_render.h"
#include "ui/runtime/byte_writer.h"
#include "ui/runtime/png_writer.h"
#include "ui/session_journal/journal_test_hooks.h"
#include "ui/session_journal/journal_test_support.h"
#include "ui/session_journal/record_spans.h"
#include "ui/session_journal/session_replay.h"

namespace ui {
namespace {

using namespace journal_testing;

// Holds the latest request only; each captured call overwrites it.
std::string gLastRequest;
// Copies the request before passing it on, so a test can inspect the bytes and still get the
// normal answer and its size.
std::size_t capturingHook(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  gLastRequest.assign(static_cast<const char*>(request), length);
  return journalTestHook(request, length, answer, capacity);
}

// Offsets are compared with literal numbers, because a check through the constants alone would
// still pass if a constant and its use moved together.
TEST(ReplayPlan, TheProgressAndEffectPlanLayoutsArePinned) {
  EXPECT_EQ(kProgressAtMode, 1u);
  EXPECT_EQ(kProgressAtFlag, 2u);
  EXPECT_EQ(kProgressAtLabelLength, 3u);
  EXPECT_EQ(kProgressAtCount, 4u);
  EXPECT_EQ(kProgressAtA, 8u);
  EXPECT_EQ(kProgressAtLabel, 40u);
  EXPECT_EQ(kProgressAtCandidates, 104u);
  EXPECT_EQ(kProgressAnswerAtVerdict, 0u);
  EXPECT_EQ(kProgressAnswerAtMismatch, 1u);
  EXPECT_EQ(kProgressAnswerAtIndex, 2u);
  EXPECT_EQ(kProgressAnswerAtSecond, 4u);
  EXPECT_EQ(kProgressAnswerAtCounter, 8u);
  EXPECT_EQ(kProgressAnswerAtTotal, 16u);
  // Only the second candidate is live, of kind 17 and labelled "canvas", so the selection has one
  // possible result, index 1.
  const ReplayCandidate candidates[2] = {{7, Text("list"), false, 3}, {8, Text("canvas"), true, 17}};
  // The numbers 1 to 4 play no part in choosing a view; being distinct, they show which slot each
  // argument lands in.
  const ReplayProgress chosen =
      planReplayProgress(capturingHook, {ReplayProgressMode::selectScreenshotView, 1, 2, 3, 4, Text("canvas"),
                                         candidates, 1});
  EXPECT_EQ(chosen.second, std::optional<std::size_t>(1));
  EXPECT_FALSE(chosen.index);
  const auto* q = reinterpret_cast<const std::uint8_t*>(gLastRequest.data());
  // One head and two candidates: 104 + 160 = 264 bytes.
  ASSERT_EQ(gLastRequest.size(), 104u + 2 * 80);
  EXPECT_EQ(q[0], 25);
  EXPECT_EQ(q[1], 6);
  EXPECT_EQ(q[2], 1);
  EXPECT_EQ(q[3], 6);
  EXPECT_EQ(loadLittle32(q + 4), 2u);
  // The arguments a to d sit at 8, 16, 24 and 32 and hold 1 to 4.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(loadLittle64(q + 8 + 8 * i), std::uint64_t(i + 1));
  EXPECT_EQ(gLastRequest.substr(40, 6), "canvas");
  // The label field covers bytes 40 to 103; after the 6 bytes of "canvas" the remaining 58 must be
  // zero.
  EXPECT_EQ(gLastRequest.substr(46, 58), std::string(58, '\0'));
  // The second candidate starts at 104 + 80 = 184. Its identifier is at 8 and its label at 16
  // within the entry.
  const std::uint8_t* second = q + 104 + 80;
  EXPECT_EQ(second[0], 1);
  EXPECT_EQ(second[1], 17);
  EXPECT_EQ(second[2], 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second + 3), 5), std::string(5, '\0'));
  EXPECT_EQ(loadLittle64(second + 8), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second + 16), 6), "canvas");
  // The built-in decisions of every mode come back alike through the hook.
  const ReplayCandidate windows[3] = {{1, Text(), false, 0}, {2, Text(), true, 0}, {2, Text(), true, 0}};
  // By the built-in rules, in order: counter 42; a mismatch with counter 4 and total 6; a match
  // with counter 4 and total 5; verdict 2 for 10 over 9; verdict 1 for the zero flag; verdict 3
  // for unequal lengths; verdict 4 for flag 2; window 1; and no window, as identifier 1 is not
  // live.
  const ReplayProgressRequest requests[] = {
      {ReplayProgressMode::advance, 41},
      {ReplayProgressMode::compare, 3, 5, 9, 10},
      {ReplayProgressMode::compare, 3, 5, 9, 9},
      {ReplayProgressMode::admitBlob, 10, 9, 0, 0, {}, {}, 1},
      {ReplayProgressMode::admitBlob, 10, 11, 0, 0, {}, {}, 0},
      {ReplayProgressMode::checkBlobRead, 10, 11},
      {ReplayProgressMode::finish, 0, 0, 0, 0, {}, {}, 2},
      {ReplayProgressMode::selectWindow, 2, 0, 0, 0, {}, windows},
      {ReplayProgressMode::selectWindow, 1, 0, 0, 0, {}, windows},
  };
  for (const ReplayProgressRequest& r : requests) {
    SCOPED_TRACE(static_cast<int>(r.mode));
    // The same request goes down both roads, so a field lost in packing or unpacking shows up as a
    // difference. The view selection is not compared because none of these requests makes one.
    const ReplayProgress a = planReplayProgress(nullptr, r), b = planReplayProgress(journalTestHook, r);
    EXPECT_EQ(a.verdict, b.verdict);
    EXPECT_EQ(a.mismatch, b.mismatch);
    EXPECT_EQ(a.index, b.index);
    EXPECT_EQ(a.nextCounter, b.nextCounter);
    EXPECT_EQ(a.nextTotal, b.nextTotal);
  }
  // Identifier 2 occurs at 1 and 2, both live, and the first is taken. The loop above shows only
  // that the two roads agree, so this fixes the value itself.
  EXPECT_EQ(planReplayProgress(nullptr, requests[7]).index, std::optional<std::size_t>(1));

  // The effect plan's request carries the fields the shape rules read and the built-in answer.
  EffectResult image{};
  // The fields set here have different values or places in the request, so a swapped offset would
  // be noticed below.
  image.kind = 11;
  image.key = 77;
  image.imageOutcome = 0;
  image.imageWidth = 3;
  image.imageHeight = 4;
  image.imageBlob.length = 0;  // loaded without its bytes: refusal bit 1
  const EffectPlan plan = planEffectReplay(capturingHook, image);
  // Bit 1 alone is set, hence the value 2.
  EXPECT_EQ(plan.refusals, 2u);
  ASSERT_EQ(gLastRequest.size(), 256u);
  // The pointer is taken again because the captured string was reassigned by the call above, which
  // may have moved its storage.
  q = reinterpret_cast<const std::uint8_t*>(gLastRequest.data());
  EXPECT_EQ(loadLittle16(q), 23);
  EXPECT_EQ(q[kEffectAtKind], 11);
  EXPECT_EQ(kEffectAtKey, 16u);
  EXPECT_EQ(loadLittle64(q + kEffectAtKey), 77u);
  EXPECT_EQ(kEffectAtImageSize, 80u);
  // Width comes first, so the height of 4 is 8 bytes past the image size offset.
  EXPECT_EQ(loadLittle64(q + kEffectAtImageSize + 8), 4u);
  EXPECT_EQ(kEffectAtBuiltin, 192u);
  EXPECT_EQ(loadLittle32(q + kEffectAtBuiltin), 2u);
  EXPECT_EQ(q[kEffectAtBuiltin + 5], 3);  // the image's admission kind
  // The built-in answer takes bytes 192 to 197: four for the bits, then the regenerate and
  // admission bytes. The last 58 bytes up to 256 stay zero.
  EXPECT_EQ(gLastRequest.substr(198), std::string(58, '\0'));
}

// An opaque paint of one colour.
Paint solid(float r, float g, float b) {
  Paint p{};
  p.tag = 0;
  p.color = {r, g, b, 1};
  return p;
}

// A runtime with a drawn canvas view "canvas" and a plain view "other"; replays with the
// compiled-plan hook, so records are in the test codec's layout.
class PlannedReplayTest : public bridge::BridgeTest {
 protected:
  void SetUp() override {
    // In this style the child process runs the test binary again and repeats the test up to the
    // death statement, so the set-up before such a statement must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A tamper left by an earlier test would change this one's answers.
    gProgressTamper = nullptr;
    gEffectPlanTamper = nullptr;
    BridgeTest::SetUp();
    descriptor_.context = this;
    // With this hook set, the plan questions go through the checked road rather than the built-in
    // one.
    descriptor_.replayPlan = journalTestHook;
    start();
    frame::installFrameLayerServices(runtime_->layerServices);
  }
  void TearDown() override {
    gProgressTamper = nullptr;
    gEffectPlanTamper = nullptr;
    BridgeTest::TearDown();
  }
  // Puts one open window 9 in the runtime with two views: index 0 is "other" of kind 3 and index 1
  // is "canvas" of kind 17. The tests below rely on these indexes and on the count of two.
  void drawCanvas() {
    runtime_->windowCount = 1;
    runtime_->windows[0].windowId = 9;
    runtime_->windows[0].open = true;
    const char* labels[2] = {"other", "canvas"};
    for (int i = 0; i < 2; ++i) {
      ViewRecord& view = runtime_->views[i];
      view.id = static_cast<std::uint64_t>(5 + i);
      view.windowId = 9;
      view.labelLength = static_cast<std::uint8_t>(std::strlen(labels[i]));
      std::memcpy(view.label, labels[i], view.labelLength);
      // Only this kind makes a view eligible for the built-in screenshot choice.
      view.kind = i == 1 ? 17 : 3;
      view.frame = {0, 0, 64, 48};
    }
    runtime_->viewCount = 2;
    commands_.resize(2);
    // A white fill over the whole 64 by 48 frame comes first and a blue outline is drawn on it, so
    // the picture is not one flat colour.
    commands_[0].kind = 5;
    commands_[0].fillRect = {0, {0, 0, 64, 48}, solid(1, 1, 1)};
    commands_[1].kind = 6;
    commands_[1].strokeRect = {0, {4.5f, 4.5f, 40, 30}, {}, 1, solid(0.1f, 0.3f, 0.8f)};
    ASSERT_EQ(frame::installRenderCommandsForTesting(*runtime_, 1, commands_.data(), commands_.size()),
              PlatformError::Success);
  }
  // Computes the hash a genuine screenshot mark would hold: the canvas is rendered, written as a
  // PNG and the file's bytes are hashed. A mark made from it should verify as long as replay draws
  // the same picture.
  std::uint64_t canvasHash() {
    const frame::FramePixelSize size = frame::measureFramePixels(*runtime_, 9, "canvas", {1, true});
    EXPECT_EQ(size.error, PlatformError::Success);
    // The measured size fixes both buffers, so measuring has to come before rendering.
    std::vector<std::uint8_t> pixels(size.bytes), scratch(size.bytes);
    const frame::RenderedFrame shot = frame::renderFrameToPixels(*runtime_, 9, "canvas", {1, true}, pixels.data(),
                                                                 pixels.size(), scratch.data(), scratch.size());
    EXPECT_EQ(shot.error, PlatformError::Success);
    const auto w = static_cast<std::uint32_t>(shot.width), h = static_cast<std::uint32_t>(shot.height);
    // The string is made the full file length beforehand, since the writer fills memory it is
    // given; the hash then covers the whole file.
    std::string png(pngFileLength(w, h), '\0');
    ByteWriter out{png.data(), png.size()};
    EXPECT_EQ(writePng(out, w, h, pixels.data(), pixels.size()), PlatformError::Success);
    return platform::hash::wyhash(png);
  }
  // Encodes one record with the test codec and adds the journal's framing. The encoded bytes are
  // copied into a string of their own.
  static std::string named(SessionRecordKind kind, const JournalFieldList& list) {
    const JournalCodecView view =
        callJournalCodec({testJournalCodec, kind, JournalCodecDirection::encode, "", &list, {}, kJournalEventLimit});
    const auto bytes = view.encoded();
    // The qualified name picks the framing helper rather than the ui::frame namespace used
    // elsewhere here.
    return journal_testing::frame(kind, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // The start of every journal in these tests: the preamble, then one header record.
  static std::string head() {
    JournalFieldList header;
    EXPECT_EQ(writeHeaderFields(header, {kAutomationProtocolFingerprint, Text("null"), Text("orvane"), 1, 1180, 760, 0}),
              PlatformError::Success);
    return preamble() + named(SessionRecordKind::sessionHeader, header);
  }
  static std::string end(std::uint64_t effects, std::uint64_t screenshots) {
    JournalFieldList list;
    // Of the five totals only effects, at index 1, and screenshots, at index 3, are used. They are
    // meant to agree with the records placed before the end, so a journal with one mark ends with
    // end(0, 1).
    const std::uint64_t counts[5] = {0, effects, 0, screenshots, 0};
    EXPECT_EQ(writeEndFields(list, counts), PlatformError::Success);
    return named(SessionRecordKind::end, list);
  }
  // The label and hash are free, so a test can pair one view's name with another view's picture.
  static std::string screenshot(std::string_view label, std::uint64_t hash) {
    JournalFieldList list;
    EXPECT_EQ(writeScreenshotFields(list, {0, Text(label), 1.0f, hash, 1}), PlatformError::Success);
    return named(SessionRecordKind::screenshot, list);
  }
  // Without capturing standard error: a death test reads the stop text there.
  void replayInChild(const std::string& journal) {
    replaySession(outcome_, *runtime_, descriptor_, reinterpret_cast<const std::uint8_t*>(journal.data()),
                  journal.size(), {});
  }
  // Replays and reports in one step, returning the error of the report. The text of both goes to
  // err_, which a test prints when an expectation fails.
  PlatformError replay(const std::string& journal) {
    // Paired with GetCapturedStderr below; the capture starts before replay so that its own
    // messages are included.
    testing::internal::CaptureStderr();
    replaySession(outcome_, *runtime_, descriptor_, reinterpret_cast<const std::uint8_t*>(journal.data()),
                  journal.size(), {});
    const PlatformError reported = reportReplayOutcome(outcome_, Text("j.journal"));
    err_ = testing::internal::GetCapturedStderr();
    return reported;
  }
  std::vector<RenderCommand> commands_;
  ReplayOutcome outcome_{};
  std::string err_;
};

TEST_F(PlannedReplayTest, AProgressHookChoosingTheScreenshotViewIsObeyed) {
  drawCanvas();
  // Must follow drawCanvas, which installs the views and commands being rendered.
  const std::uint64_t hash = canvasHash();
  // A mark taken of "canvas" verifies through the built-in choice.
  EXPECT_EQ(replay(head() + screenshot("canvas", hash) + end(0, 1)), PlatformError::Success) << err_;
  // Shows the mark was counted, not merely passed over.
  EXPECT_EQ(outcome_.screenshots, 1u);
  // A mark of "other" (not a canvas) has no view; the hook choosing the canvas view makes it verify.
  const std::string other = head() + screenshot("other", hash) + end(0, 1);
  // The mark holds the canvas picture's hash under the name "other". The built-in choice wants
  // kind 17 and an equal label, and no view has both.
  EXPECT_EQ(replay(other), PlatformError::SessionReplayMismatch);
  gProgressTamper = [](std::uint8_t mode, std::uint8_t* answer, std::size_t*) {
    // The tamper sees the answers of every mode, so it filters by mode; writing a view index into
    // other answers would be refused where they have no candidates.
    if (mode == static_cast<std::uint8_t>(ReplayProgressMode::selectScreenshotView))
      storeLittle32(answer + kProgressAnswerAtSecond, 1);
  };
  // The journal is unchanged from the failing replay above, so only the hook's choice of index 1
  // can explain the success.
  EXPECT_EQ(replay(other), PlatformError::Success) << err_;
  EXPECT_NE(err_.find("session replay verified: deterministic\n"), std::string::npos);
  // And the hook choosing none leaves the canvas mark unverified.
  gProgressTamper = [](std::uint8_t mode, std::uint8_t* answer, std::size_t*) {
    if (mode == static_cast<std::uint8_t>(ReplayProgressMode::selectScreenshotView))
      storeLittle32(answer + kProgressAnswerAtSecond, 0xFFFF'FFFFu);
  };
  // The mark is a correct one, which shows that the hook's "none" is not overridden by the
  // built-in match.
  EXPECT_EQ(replay(head() + screenshot("canvas", hash) + end(0, 1)), PlatformError::SessionReplayMismatch);
}

TEST_F(PlannedReplayTest, TheEffectPlanDecidesRefusalRegenerationAndBlobs) {
  // Builds an effect record with key 7, the number the refusal text below repeats. Fields not
  // added are left to the decoder.
  const auto effect = [](std::uint8_t kind, std::uint8_t exitReason, std::uint8_t channelKind) {
    JournalFieldList list;
    EXPECT_EQ(list.addEnum("kind", kind), PlatformError::Success);
    EXPECT_EQ(list.addU64("key", 7), PlatformError::Success);
    EXPECT_EQ(list.addEnum("exit_reason", exitReason), PlatformError::Success);
    EXPECT_EQ(list.addEnum("channel_kind", channelKind), PlatformError::Success);
    return named(SessionRecordKind::effectResult, list);
  };
  // A rejected channel refusal is regenerated, as built in.
  EXPECT_EQ(replay(head() + effect(12, 3, 2) + end(1, 0)), PlatformError::Success) << err_;
  // The end record claims one effect, and this shows it was regenerated.
  EXPECT_EQ(outcome_.effectsRegenerated, 1u);
  // The plan refusing a line result with bit 2 prints that rule's text.
  gEffectPlanTamper = [](std::uint8_t* answer, std::size_t*) { storeLittle16(answer, 4); };
  // The tamper stores 4, which is 1 shifted left by 2, so bit 2 is the only refusal.
  EXPECT_EQ(replay(head() + effect(1, 0, 1) + end(1, 0)), PlatformError::ReplayDamagedRecord);
  EXPECT_NE(err_.find("replay refused after event 0: channel record for key 7 claims .closed with 0 payload bytes"),
            std::string::npos)
      << err_;
  // The plan asking for a pty blob without a blob folder: the blob is missing.
  gEffectPlanTamper = [](std::uint8_t* answer, std::size_t*) { answer[3] = 1; };
  // The tamper above replaces the earlier one, so no refusal bit is forced here; byte 3 set to 1
  // asks for the pty blob.
  JournalFieldList pty;
  ASSERT_EQ(pty.addEnum("kind", 1), PlatformError::Success);
  // The record claims 5 bytes, but replay is given no folder to read them from.
  ASSERT_EQ(pty.addU64("pty_blob_len", 5), PlatformError::Success);
  EXPECT_EQ(replay(head() + named(SessionRecordKind::effectResult, pty) + end(1, 0)), PlatformError::ReplayMissingBlob);
  EXPECT_NE(err_.find("(BlobMissing)"), std::string::npos) << err_;
}

using PlannedReplayDeathTest = PlannedReplayTest;

// Each broken answer must end the process with its exact text. The cases cover the limits of the
// progress answer first, then the effect plan, then a verdict that is in range yet wrong for its
// mode.
TEST_F(PlannedReplayDeathTest, AnswersOutsideTheContractEndTheProcess) {
  drawCanvas();
  // The hash 1 is a placeholder value that need not match, since every case expects the process to
  // end on a hook answer.
  const std::string marked = head() + screenshot("canvas", 1) + end(0, 1);
  struct Case {
    std::string_view name;
    ReplayProgressMode mode;
    // Receives the answer bytes and the reported size, so a case can spoil either one.
    std::function<void(std::uint8_t*, std::size_t*)> tamper;
    std::string_view text;
  };
  // Two views are drawn, so 2 is the first index out of range and gets the selection text. Window
  // index 16 is past the count too, but the fixed limit of 15 is tested first and gives the plan
  // text. The compare cases break a verdict, the size and a byte that must be zero.
  const Case cases[] = {
      {"view index at the count", ReplayProgressMode::selectScreenshotView,
       [](std::uint8_t* a, std::size_t*) { storeLittle32(a + 4, 2); }, "invalid compiled replay selection"},
      {"window index 16", ReplayProgressMode::selectScreenshotView, [](std::uint8_t* a, std::size_t*) { a[2] = 16; },
       "invalid compiled replay progress plan"},
      {"window index at the count", ReplayProgressMode::selectScreenshotView,
       [](std::uint8_t* a, std::size_t*) { a[2] = 2; }, "invalid compiled replay selection"},
      {"verdict 5", ReplayProgressMode::compare, [](std::uint8_t* a, std::size_t*) { a[0] = 5; },
       "invalid compiled replay progress plan"},
      {"31 bytes", ReplayProgressMode::compare, [](std::uint8_t*, std::size_t* n) { *n = 31; },
       "invalid compiled replay progress plan"},
      {"reserved byte", ReplayProgressMode::compare, [](std::uint8_t* a, std::size_t*) { a[24] = 1; },
       "invalid compiled replay progress plan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // The tamper is set inside the statement, so it takes effect in the child alone and the next
    // case starts without it. The pattern is anchored so that nothing may precede the text on its
    // line.
    EXPECT_DEATH(
        {
          gProgressTamper = [&](std::uint8_t mode, std::uint8_t* answer, std::size_t* size) {
            // Answers of other modes pass untouched, so replay gets as far as the question this
            // case is about.
            if (mode == static_cast<std::uint8_t>(c.mode)) c.tamper(answer, size);
          };
          replayInChild(marked);
        },
        "^" + std::string(c.text) + "\n");
  }
  // A bare record of kind 1 is enough, as the plan is asked for and refused before its contents
  // matter.
  JournalFieldList line;
  ASSERT_EQ(line.addEnum("kind", 1), PlatformError::Success);
  const std::string effect = head() + named(SessionRecordKind::effectResult, line) + end(1, 0);
  // An effect answer must be exactly 8 bytes, and 7 is reported.
  EXPECT_DEATH(
      {
        gEffectPlanTamper = [](std::uint8_t*, std::size_t* n) { *n = 7; };
        replayInChild(effect);
      },
      "^invalid compiled replay plan size\n");
  // Admission kinds end at 5, so 6 is the first value refused.
  EXPECT_DEATH(
      {
        gEffectPlanTamper = [](std::uint8_t* a, std::size_t*) { a[3] = 6; };
        replayInChild(effect);
      },
      "^invalid compiled replay plan\n");
  // Two tampers work together: the effect plan asks for the pty blob, which leads replay to the
  // admission question, and that answer is then altered.
  EXPECT_DEATH(
      {
        gEffectPlanTamper = [](std::uint8_t* a, std::size_t*) { a[3] = 1; };
        gProgressTamper = [](std::uint8_t mode, std::uint8_t* a, std::size_t*) {
          // Verdict 3 passes the general check, which allows values below 5, but the built-in
          // admission rule yields only 0, 1 or 2. The expected text therefore differs from the
          // plan's own.
          if (mode == static_cast<std::uint8_t>(ReplayProgressMode::admitBlob)) a[0] = 3;
        };
        JournalFieldList pty;
        (void)pty.addEnum("kind", 1);
        (void)pty.addU64("pty_blob_len", 5);
        replayInChild(head() + named(SessionRecordKind::effectResult, pty) + end(1, 0));
      },
      "^invalid replay blob admission\n");
}

}  // namespace
}  // namespace ui
