// The answer rules of the control extension's payload questions: the control gallery is painted
// through a program answering the built-in rules with one payload answer spoiled, and the paint
// walk ends the process with that rule's text.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "ui/paint/control_hooks.h"
#include "tests/support/ui_paint/builtin_control_program.h"
#include "tests/support/ui_paint/control_gallery.h"
#include "ui/paint/paint_walk.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {
namespace {

using testing_programs::builtinControlProgram;
using testing_programs::opOf;

struct Spoil {
  const char* text;
  std::uint16_t op;
  void (*spoil)(std::uint8_t* answer);  // null: the answer is only cut
  std::size_t cut = 0;                  // answer this many bytes short
};
const Spoil* gSpoil = nullptr;

std::size_t spoiling(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const std::size_t n = builtinControlProgram(question, length, answer, capacity);
  if (gSpoil == nullptr || opOf(static_cast<const std::uint8_t*>(question)) != gSpoil->op) return n;
  if (gSpoil->spoil != nullptr) gSpoil->spoil(static_cast<std::uint8_t*>(answer));
  return n - gSpoil->cut;
}

// The control gallery laid out and painted on a canvas of its own through the extension.
void paintGallery() {
  gallery::Gallery g = gallery::controls();
  testing_support::UiCanvas canvas{gallery::kWidth, g.height()};
  ASSERT_EQ(canvas.setTree(&g.root()), PlatformError::Success);
  canvas.view().paintSettings.controlExtensionHook = paintHookSlot(spoiling);
  InteractionInputs inputs{};
  inputs.windowFocused = 1;
  PaintWalkResult r{};
  paintWalkWithInputs(r, canvas.state(), 0, inputs);
  ASSERT_EQ(r.error, PlatformError::Success);
}

TEST(ControlPayloadContracts, TheUnspoiledProgramPaintsTheGallery) {
  gSpoil = nullptr;
  paintGallery();
}

TEST(ControlPayloadContracts, SpoiledPayloadAnswersEndThePaintWalk) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  namespace gw = payload_geometry_wire;
  const Spoil spoils[] = {
      {"^invalid control payload geometry result\n", 302, [](std::uint8_t* a) { put32(a, 2); }},
      {"^invalid control payload geometry result\n", 302, [](std::uint8_t* a) { put32(a + 4, 1); }},
      {"^invalid control payload geometry result\n", 302, [](std::uint8_t* a) { a[gw::kAnswerSize - 1] = 1; }},
      {"^invalid control payload geometry result\n", 302, nullptr, 1},
      {"^invalid control payload color result\n", 46, nullptr, 1},
      {"^invalid control payload color result\n", 46, nullptr, payload_color_wire::kAnswerSize},
  };
  for (const Spoil& s : spoils) {
    SCOPED_TRACE(s.text);
    gSpoil = &s;
    EXPECT_DEATH(paintGallery(), s.text);
  }
  gSpoil = nullptr;
}

}  // namespace
}  // namespace ui::paint
