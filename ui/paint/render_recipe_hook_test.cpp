/*
 * Paints the control gallery once without a hook and once through a render-recipe hook that
 * answers with explicit step lists, and expects the same commands from both. The hook is a plain
 * function, so the globals gEdit and gLastRequest carry state between it and the tests. The death
 * test reuses the same answers, breaks each one through gEdit and expects the process to end with
 * a given message.
 */
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/container_recipes.h"
#include "ui/paint/display_list_diff.h"
#include "tests/support/ui_paint/control_gallery.h"
#include "tests/support/ui_paint/painted_gallery.h"
#include "ui/paint/paint_walk.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {
namespace {

namespace rr = render_recipe_wire;

// Runs on the finished answer, after the step count is written, so an edit can overwrite whichever
// field it likes. Empty means the answer goes out unchanged.
std::function<void(std::uint8_t*)> gEdit;
std::vector<std::uint8_t> gLastRequest;

// A render-recipe hook answering each kind's built-in row as steps (test code).
std::size_t builtinRecipes(const void* question, std::size_t, void* answer, std::size_t) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  gLastRequest.assign(q, q + rr::kRequestSize);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, rr::kResultSize);
  put32(a, 1);
  const std::uint32_t kind = get32(q + rr::kKindAt), flags = get32(q + rr::kFlagsAt);
  const std::uint32_t rule = (flags & rr::kClipsChildren) != 0 ? 1 : 0;
  std::uint32_t n = 0;
  auto step = [&](std::uint32_t op, std::uint32_t arg) {
    // Steps are 8-byte pairs, op first and argument four bytes later: the third step (n = 2)
    // starts at kStepsAt + 16. No kind below writes more than four.
    put32(a + rr::kStepsAt + 8 * n, op);
    put32(a + rr::kStepsAt + 8 * n + 4, arg);
    ++n;
  };
  auto recipe = [&](std::uint32_t capability) {
    step(1, capability);
    step(3, rule);
  };
  step(0, 0);
  // Indexed by kind. A negative entry, -1 or -2 alike, makes the default case write step 3 alone;
  // kind 42 finds 30 and so gets the steps 0/0, 1/30 and 3/rule.
  static constexpr std::int8_t kCapability[63] = {
      0,  0,  0,  -1, -1, -1, -1, -1, -2, -2, -2, -2, 2,  -2, -1, -1, 10, 3,  4,  -1, -1,
      -1, 10, 11, 12, 12, 13, 16, 17, 20, 21, 22, 22, 23, 24, 25, 25, 27, 27, -1, 28, 29,
      30, 1,  31, 32, 33, 34, 35, 36, 22, 37, 38, 39, 41, 42, 43, -2, 40, -2, 44, 18, 19};
  switch (kind) {
    case 14:
      step(1, 8);
      // Policy 0 adds no step 3 at all, policy 2 follows the clip flag, and other values pass the
      // fixed argument 3.
      if (q[rr::kPolicyAt] == 2) step(3, rule);
      else if (q[rr::kPolicyAt] != 0) step(3, 3);
      break;
    case 15:
      step(1, 9);
      step(3, rule | 0x100u);
      step(6, 0);
      break;
    case 19:
    case 20:
    case 21:
      step(2, 0);
      recipe(kind == 21 ? 7 : 5);
      break;
    case 39: recipe((flags & rr::kPresentation0) != 0 ? 26 : 25); break;
    case 4:
    case 5:
      step(3, rule);
      step(4, 0);
      break;
    default:
      if (kind < 63 && kCapability[kind] >= 0) recipe(static_cast<std::uint32_t>(kCapability[kind]));
      else step(3, rule);
  }
  put32(a + 8, n);
  if (gEdit) gEdit(a);
  return rr::kResultSize;
}

struct Painted : painted::PaintedGallery {
  explicit Painted(ExtensionHook hook)
      : painted::PaintedGallery(gallery::controls(),
                                [hook](ViewRecord& view) { view.paintSettings.renderRecipeHook = paintHookSlot(hook); }) {}
};

TEST(RenderRecipeHook, BuiltInRowsAsStepsPaintTheGalleryAsWithout) {
  gEdit = nullptr;
  Painted plain(nullptr), hooked(builtinRecipes);
  const CanvasRenderState &a = plain.render(), &b = hooked.render();
  // Keeps the comparison from passing on two empty or nearly empty lists.
  ASSERT_GT(a.commandCount, 100u);
  // Must be an ASSERT: the loop indexes both lists by a's count.
  ASSERT_EQ(a.commandCount, b.commandCount);
  for (std::uint64_t i = 0; i < a.commandCount; ++i) EXPECT_TRUE(commandsEqual(a.commands[i], b.commands[i])) << i;
  // The request of the last widget asked.
  ASSERT_EQ(gLastRequest.size(), rr::kRequestSize);
  // The low byte comes first: 299 is 0x012B, so byte 0 is 0x2B and byte 1 is 0x01.
  EXPECT_EQ(gLastRequest[0] | (gLastRequest[1] << 8), 299);
  EXPECT_EQ(gLastRequest[2], 1);
}

TEST(RenderRecipeHookDeathTest, BrokenRecipesEndTheProcessWithTheirText) {
  // This style runs the test afresh in a child process, which reaches the same case by going
  // through the loop again.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* text;
    std::function<void(std::uint8_t*)> edit;
  };
  const Case cases[] = {
      {"^invalid render recipe result\n", [](std::uint8_t* a) { put32(a, 2); }},
      {"^invalid render recipe result\n", [](std::uint8_t* a) { put32(a + 8, 7); }},
      {"^invalid inactive render recipe\n", [](std::uint8_t* a) { put32(a + 4, 1); }},
      {"^inactive retained render recipe\n", [](std::uint8_t* a) { put32(a + 4, 2), put32(a + 8, 0), std::memset(a + 16, 0, 48); }},
      {"^invalid render recipe tail\n", [](std::uint8_t* a) { a[63] = 1; }},
      {"^invalid render capability\n", [](std::uint8_t* a) { put32(a + rr::kStepsAt, 7); }},
      {"^invalid render capability arguments\n", [](std::uint8_t* a) { put32(a + rr::kStepsAt + 4, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gEdit = c.edit;
    EXPECT_DEATH({ Painted p(builtinRecipes); }, c.text);
  }
  // Later tests in this process would otherwise get the last broken answer.
  gEdit = nullptr;
}

}  // namespace
}  // namespace ui::paint
