// The answer rules of the frame compiler's hooks, one broken answer at a time: a frame program
// answering the built-in rule has one answer of one question spoiled, and the compile of a real
// canvas frame through it must end the process with that rule's text.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ui/frame/cache_hooks.h"
#include "ui/frame/canvas_frame.h"
#include "tests/support/ui_frame/canvas_runtime.h"
#include "ui/frame/frame_hooks.h"
#include "tests/support/ui_frame/frame_program.h"
#include "ui/frame/frame_render.h"
#include "ui/frame/motion_hooks.h"
#include "ui/frame/render_hooks.h"
#include "ui/frame/resource_plan_hooks.h"
#include "ui/frame/text_cache_hooks.h"
#include "ui/runtime/packet_fields.h"

namespace ui::frame {
namespace {

namespace so = scene_observation;
namespace dw = damage_wire;
namespace rw = render_wire;
namespace mw = motion_wire;
namespace tw = text_cache_wire;
namespace rsw = resource_wire;

using namespace frame_testing;

// Spoils the answer (of `written` bytes) to one request; answers the new size.
using Spoil = std::size_t (*)(const std::uint8_t* q, std::size_t length, std::uint8_t* a, std::size_t written);

std::uint16_t gTarget = 0;
Spoil gSpoil = nullptr;

std::uint16_t operationOf(const std::uint8_t* q) {
  return q[0] == dw::kOperation || q[0] == tw::kCacheOperation || (q[0] == rw::kPlanOperation && q[1] == 0)
             ? q[0]
             : static_cast<std::uint16_t>(q[0] | q[1] << 8);
}

// The built-in-rule frame program with the chosen question's answers spoiled.
std::size_t spoiledProgram(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  std::size_t written = frameProgram(request, length, answer, capacity);
  const auto* q = static_cast<const std::uint8_t*>(request);
  if (gSpoil != nullptr && operationOf(q) == gTarget) written = gSpoil(q, length, static_cast<std::uint8_t*>(answer), written);
  return written;
}

struct Frame {
  std::vector<RenderCommand> commands;
  std::vector<CanvasMotion> motions = {};
  std::vector<RenderOverride> overrides = {};
  std::vector<DepartingElement> departing = {};
};

// Frame 0 paints forty rectangles; 1 moves one; 2 adds motions, an override and a departing
// element; 3 adds a clip, a path, texts and an image.
const std::vector<Frame>& frames() {
  static const std::vector<Frame> f = [] {
    std::vector<Frame> out;
    out.push_back({fortyRects({10, 10, 20, 20})});
    out.push_back({fortyRects({40, 10, 20, 20})});
    const CanvasMotion fade = fadeOfTheThirdRect();
    const RenderOverride shift{16 * 4 + 1, 0.5f, 1, {1, 0, 0, 1, 7, 3}, 1};
    const DepartingElement leaving{16 * 2 + 1, {100, 100, 10, 10}, 1};
    out.push_back({{}, {fade}, {shift}, {leaving}});
    std::vector<RenderCommand> more = fortyRects({40, 60, 20, 20});
    const RenderCommand clip = pushClip(0x501, {150, 20, 60, 30});
    const RenderCommand popClip = command(RenderCommandKind::PopClip);
    RenderCommand label = drawText(0x561, "Hi there", 12);
    label.text.source.originX = 20, label.text.source.originY = 225;
    label.text.color = {0, 0, 0, 1};
    RenderCommand block = drawText(0x571, "A wrapped line of text", 12);
    block.text.source.originY = 60;
    block.text.source.hasLayout = 1;
    block.text.source.layout.maxWidth = 60;
    block.text.source.layout.wrap = 1;
    block.text.color = {0, 0, 0, 1};
    const RenderCommand picture = drawPicture();
    for (const RenderCommand& k : {clip, fill(0x521, {140, 0, 40, 40}), popClip, label, block, picture}) more.push_back(k);
    out.push_back({more});
    return out;
  }();
  return f;
}

class FrameHookContracts : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gFault = Fault::None;
    gPackets = Packets::BuiltIn;
    gSpoil = nullptr;
    state_ = allocateRuntimeState();
    ASSERT_NE(state_, nullptr);
    declareCanvasView(*state_);  // view 0: the canvas view 41, kind 17, 320 x 240
    plan_.resize(kRenderPlanCapacity);
    gPlan = plan_.data();
    static std::vector<std::uint8_t> pixels(200 * 100 * 4, 0x5a);
    ASSERT_EQ(addImageSourceForTesting(*state_, {0x77, 200, 100, pixels.data(), pixels.size(), 0, 0}),
              PlatformError::Success);
  }
  void TearDown() override { freeRuntimeState(state_); }

  void compile(const Frame& f, std::uint64_t number) {
    if (!f.commands.empty()) {
      ASSERT_EQ(installRenderCommandsForTesting(*state_, 0, f.commands.data(), f.commands.size()), PlatformError::Success);
    }
    CanvasFrameInput in;
    in.frameNumber = number;
    in.frameTimeNs = number * 16'666'667;
    in.deviceScale = 1;
    in.sceneObservationHook = in.damageHook = in.renderPlanningHook = in.renderOverrideHook = in.textCacheHook =
        spoiledProgram;
    CanvasRenderState* r = canvasRenderState(*state_, 0, true);
    gCommands = r->commands;
    r->motionCount = f.motions.size();
    for (std::size_t k = 0; k < f.motions.size(); ++k) r->motions[k] = f.motions[k];
    r->departingCount = f.departing.size();
    for (std::size_t k = 0; k < f.departing.size(); ++k) r->departing[k] = f.departing[k];
    in.explicitOverrides = f.overrides.data();
    in.explicitOverrideCount = f.overrides.size();
    CanvasFrameOutput out{};
    compileCanvasFrame(out, *state_, 0, in, {plan_.data(), plan_.size()});
    ASSERT_EQ(out.status, PlatformError::Success);
    commitCanvasFrame(*state_, 0, out.plan);
  }

  RuntimeState* state_ = nullptr;
  std::vector<RenderPlanEntry> plan_;
};

// Every frame of the sequence compiles through the unspoiled program: the cases below break
// only what they spoil.
TEST_F(FrameHookContracts, TheUnspoiledProgramCompilesEveryFrame) {
  for (std::size_t k = 0; k < frames().size(); ++k) compile(frames()[k], k + 1);
}

std::size_t setWord(std::uint8_t* a, std::size_t at, std::uint32_t value, std::size_t written) {
  put32(a + at, value);
  return written;
}

TEST_F(FrameHookContracts, SpoiledAnswersEndTheProcessWithTheirRulesText) {
  struct Case {
    const char* text;
    std::uint16_t operation;
    Spoil spoil;
    std::size_t frame;  // the frame (after the first) whose compile meets the spoiled answer
  };
  const Case cases[] = {
      // The override merge: a reserved word set.
      {"invalid compiled override merge", mw::kMergeOperation,
       [](const std::uint8_t*, std::size_t, std::uint8_t* a, std::size_t n) { return setWord(a, 8, 1, n); }, 2},
      // The override application: a plan count other than the request's.
      {"invalid compiled override command results", mw::kApplyOperation,
       [](const std::uint8_t*, std::size_t, std::uint8_t* a, std::size_t n) { return setWord(a, 0, get32(a) + 1, n); }, 2},
      // Render planning: an outcome past the last, then a clip presence of 2.
      {"invalid compiled render state", rw::kPlanOperation,
       [](const std::uint8_t*, std::size_t, std::uint8_t* a, std::size_t n) { return setWord(a, rw::kOutcome, 5, n); }, 1},
      {"invalid compiled render bounds presence", rw::kPlanOperation,
       [](const std::uint8_t*, std::size_t, std::uint8_t* a, std::size_t n) { return setWord(a, rw::kClipPresent, 2, n); }, 1},
      {"invalid compiled render bounds presence", rw::kPlanOperation,
       [](const std::uint8_t*, std::size_t, std::uint8_t* a, std::size_t n) {
         return get32(a) == 0 ? n : setWord(a, rw::kStateSize + rw::kEntryClipPresent, 2, n);
       }, 1},
      // Render batches: a reserved word set, then a bounds presence of 2.
      {"invalid compiled render batches", rw::kBatchOperation,
       [](const std::uint8_t*, std::size_t, std::uint8_t* a, std::size_t n) { return setWord(a, 28, 1, n); }, 1},
      {"invalid compiled render bounds presence", rw::kBatchOperation,
       [](const std::uint8_t*, std::size_t, std::uint8_t* a, std::size_t n) { return setWord(a, 8, 2, n); }, 1},
      {"invalid compiled render bounds presence", rw::kBatchOperation,
       [](const std::uint8_t*, std::size_t, std::uint8_t* a, std::size_t n) { return get32(a) == 0 ? n : setWord(a, rw::kBatchAnswerHeader + 16, 2, n); }, 1},
      // A render cache (the pipelines): a reserved word set.
      {"invalid compiled render cache result", cacheFamilyTag(0),
       [](const std::uint8_t*, std::size_t, std::uint8_t* a, std::size_t n) { return setWord(a, 12, 1, n); }, 1},
      // The image plan: the header's zeros broken.
      {"invalid compiled image plan", rsw::kOperation,
       [](const std::uint8_t* q, std::size_t, std::uint8_t* a, std::size_t n) {
         return q[2] == rsw::kImages ? setWord(a, 28, 1, n) : n;
       }, 3},
      // The glyph atlas: an entry naming a command past the list, then one naming a fill.
      {"invalid compiled glyph atlas command", tw::kAtlasOperation,
       [](const std::uint8_t*, std::size_t, std::uint8_t* a, std::size_t n) {
         return setWord(a, tw::kAtlasAnswerHeader + 24, 0xFFFF'FFFFu, n);
       }, 3},
      {"invalid compiled glyph atlas source", tw::kAtlasOperation,
       [](const std::uint8_t*, std::size_t, std::uint8_t* a, std::size_t n) {
         return setWord(a, tw::kAtlasAnswerHeader + 24, 0, n);
       }, 3},
      // The text caches: a reserved word set, then a retained entry from nowhere.
      {"invalid compiled text cache result", tw::kCacheOperation,
       [](const std::uint8_t*, std::size_t, std::uint8_t* a, std::size_t n) { return setWord(a, 12, 1, n); }, 3},
      {"invalid compiled text cache entry source", tw::kCacheOperation,
       [](const std::uint8_t*, std::size_t, std::uint8_t* a, std::size_t n) {
         return get32(a) == 0 ? n : setWord(a, tw::kCacheAnswerHeader, 0xFFFF'FFFFu, n);
       }, 3},
      // Scene observation: the listing's decision word set, then a changed object's bounds with
      // a presence of 2. The check every observation answer passes first already holds word 4 of
      // a bounds answer to 0 or 1, so such an answer ends with that check's text.
      {"invalid scene diff reserved result", so::kOperation,
       [](const std::uint8_t* q, std::size_t, std::uint8_t* a, std::size_t n) {
         const bool listing = q[2] == so::kDiff && get32(q + so::kAdmissionMarker) != 1;
         return listing ? setWord(a, so::kWord8, 1, n) : n;
       }, 1},
      {"invalid compiled scene observation result", so::kOperation,
       [](const std::uint8_t* q, std::size_t, std::uint8_t* a, std::size_t n) {
         return q[2] == so::kBounds ? setWord(a, so::kWord4, 2, n) : n;
       }, 1},
      // Damage: a bounds presence of 2, then a match flag and an upsert flag of 2.
      {"invalid compiled damage bounds", dw::kOperation,
       [](const std::uint8_t*, std::size_t, std::uint8_t* a, std::size_t n) { return setWord(a, 16, 2, n); }, 1},
      {"invalid compiled damage match flags", dw::kOperation,
       [](const std::uint8_t* q, std::size_t, std::uint8_t* a, std::size_t n) {
         if (get32(q + dw::kPrevious) == 0) return n;
         a[dw::kAnswerHeader + dw::kRectSize * get32(a + 8)] = 2;
         return n;
       }, 1},
      {"invalid compiled damage upsert flags", dw::kOperation,
       [](const std::uint8_t* q, std::size_t, std::uint8_t* a, std::size_t n) {
         if (get32(q + dw::kCurrent) == 0) return n;
         a[n - 1] = 2;
         return n;
       }, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_DEATH(
        {
          compile(frames()[0], 1);
          gTarget = k.operation;
          gSpoil = k.spoil;
          compile(frames()[k.frame], 2);
        },
        k.text);
  }
}

}  // namespace
}  // namespace ui::frame
