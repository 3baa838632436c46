// The control recipes, one control per recipe family: the control drawn into a cleared display
// list against copying the commands that drawing produced into a cleared list, 10,000 times
// each per iteration, with the heap allocations the drawing made.
#include <benchmark/benchmark.h>

#include <memory>
#include <string_view>
#include <vector>

#include "bench/allocation_counter.h"
#include "ui/paint/button_recipes.h"
#include "ui/paint/disclosure_group_recipes.h"
#include "ui/paint/display_list.h"
#include "ui/paint/focus_group_recipes.h"
#include "ui/paint/line_recipes.h"
#include "ui/paint/row_recipes.h"
#include "ui/paint/slider_recipes.h"
#include "ui/paint/status_recipes.h"
#include "ui/paint/surface_recipes.h"
#include "ui/paint/tab_recipes.h"
#include "ui/paint/text_area_recipes.h"
#include "ui/paint/text_input_recipes.h"
#include "ui/paint/toggle_recipes.h"
#include "ui/paint/tooltip_recipes.h"

namespace {

using Recipe = ui::PlatformError (*)(ui::paint::DisplayListBuffer&, const ui::paint::PaintItem&,
                                     const ui::PaintContext&) noexcept;

// One drawing is too short to time well alone, so each iteration repeats it. Reported times cover
// the whole batch: 500 microseconds means 50 nanoseconds per control.
constexpr int kRepeats = 10'000;

// One row of the table below: the recipe to call and the node it is given. The kind and the recipe
// are set independently, so a new row must pair them correctly itself.
struct Family {
  const char* name;
  Recipe recipe;
  std::uint8_t kind;
  float width, height, value;
  std::string_view label, icon;
  bool focused;
  void (*setup)(ui::WidgetNode&) = nullptr;  // what the kind needs beyond a text and an icon
};

// A caret in the middle of the text.
void caret(ui::WidgetNode& n) { n.selection = {1, 3, 3, 0, 0}; }
// A multi-line area with line numbers, markers and a caret.
void gutter(ui::WidgetNode& n) {
  // Stores 0x83 in numberColumn and sets bit 1 alone in the first addedLines entry, then reuses
  // caret so that both text controls carry the same selection.
  n.presentation = 1;
  n.numberColumn = 0x80 | 3;
  n.addedLines[0] = 0b10;
  caret(n);
}

// A row's position is its benchmark argument, so row 0 runs as BM_DrawControl/0 and inserting a
// row renumbers those after it. The group and group_caption rows describe the same node and differ
// only in the recipe called.
constexpr Family kFamilies[] = {
    {"button", ui::paint::drawButton, 31, 120, 32, 0, "Save", "plus", true},
    {"icon_button", ui::paint::drawIconButton, 33, 32, 32, 0, "", "search", false},
    {"select_box", ui::paint::drawSelectBox, 34, 160, 32, 0, "Medium", "", true},
    {"progress", ui::paint::drawProgressBar, 52, 200, 8, 0.5f, "", "", false},
    {"slider", ui::paint::drawSlider, 51, 200, 20, 0.25f, "", "", true},
    {"switch", ui::paint::drawSwitch, 49, 200, 24, 1, "Wi-Fi", "", false},
    {"checkbox", ui::paint::drawCheckbox, 47, 200, 24, 1, "Remember me", "", true},
    {"tab", ui::paint::drawTab, 46, 100, 32, 1, "General", "", false},
    {"divider", ui::paint::drawDivider, 58, 8, 300, 0, "", "", true},
    {"status_bar", ui::paint::drawStatusBar, 45, 600, 28, 0, "Ready", "", false},
    {"badge", ui::paint::drawBadge, 30, 80, 20, 0, "Done", "check", false},
    {"list_item", ui::paint::drawListItem, 42, 200, 32, 0, "Inbox", "folder", true},
    {"grid_cell", ui::paint::drawGridCell, 44, 100, 24, 0, "42", "", false},
    {"text_input", ui::paint::drawTextInput, 35, 200, 32, 0, "hello world", "", true, caret},
    {"text_area", ui::paint::drawTextArea, 39, 300, 120, 0, "one\ntwo\nthree\nfour", "", true, gutter},
    {"banner", ui::paint::drawNoticeBanner, 17, 300, 48, 0, "Sync finished", "", false},
    {"card", ui::paint::drawTitledCard, 18, 200, 100, 0, "Project", "", false},
    {"overlay", ui::paint::drawLargeOverlaySurface, 19, 300, 200, 0, "Settings", "", false},
    {"elevated", ui::paint::drawElevatedSurface, 23, 200, 100, 0, "", "", false},
    {"disclosure", ui::paint::drawDisclosureHeader, 14, 200, 36, 1, "Details", "", true},
    {"group", ui::paint::drawGroupBackground, 15, 200, 100, 0, "Recent", "", false},
    {"group_caption", ui::paint::drawGroupCaption, 15, 200, 100, 0, "Recent", "", false},
    {"focus_group", ui::paint::drawFocusGroup, 60, 200, 56, 0, "", "", true},
    {"tooltip", ui::paint::drawTooltip, 40, 100, 28, 0, "Copy path", "", false},
};

// Everything a case needs, built before its timed loop: the node and paint item, one untimed
// drawing kept as the copy's source, and a separate command list and side data for drawing and for
// copying.
struct Bench {
  explicit Bench(const Family& f)
      : family(f), commands(ui::kMaxRenderCommands), side(std::make_unique<ui::DisplayListSideData>()) {
    node.id = 7;
    node.kind = f.kind;
    node.value = f.value;
    node.label = f.label.data();
    node.labelLength = f.label.size();
    node.iconName = f.icon.data();
    node.iconNameLength = f.icon.size();
    // Runs after the common fields are set and before the item is made, so the item is built from
    // the finished node.
    if (f.setup != nullptr) f.setup(node);
    item = ui::paint::makePaintItem(node, {10, 10, f.width, f.height}, false, false, f.focused, 0);
    // The commands one drawing produces, for the copy side.
    ui::paint::DisplayListBuffer list = cleared();
    (void)f.recipe(list, item, ui::kDefaultPaintContext);
    // They point into side, which only the drawing side clears again.
    produced.assign(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(list.count));
  }
  ui::paint::DisplayListBuffer cleared() { return clear(commands, *side); }
  // Has its own side data because the produced commands still point into side; clearing and
  // refilling side here would change the source while it is being copied.
  ui::paint::DisplayListBuffer clearedCopy() { return clear(copies, *copySide); }
  // Emptying resets five counters and hands out a buffer that starts at zero commands. Old
  // commands and bytes stay in memory to be overwritten, so a clear costs the same however much
  // the last drawing left. The capacity passed on equals the size of both vectors, which must not
  // shrink below it.
  static ui::paint::DisplayListBuffer clear(std::vector<ui::RenderCommand>& to, ui::DisplayListSideData& data) {
    data.stopCount = data.pathElementCount = data.textByteCount = data.glyphCount = data.chartLabelByteCount = 0;
    return {to.data(), 0, ui::kMaxRenderCommands, &data};
  }
  // A reference into the constant table, which lives for the whole program.
  const Family& family;
  ui::WidgetNode node{};
  ui::paint::PaintItem item{};
  std::vector<ui::RenderCommand> commands;
  // make_unique value-initializes the side data and keeps it on the heap, out of the benchmark
  // function's stack frame.
  std::unique_ptr<ui::DisplayListSideData> side;
  // Exactly the commands the constructor's drawing left, copied out of the working list that the
  // timed drawings overwrite.
  std::vector<ui::RenderCommand> produced;
  // Spelled out in full because a default member initializer cannot use parentheses directly, and
  // the size constructor is the one wanted.
  std::vector<ui::RenderCommand> copies = std::vector<ui::RenderCommand>(ui::kMaxRenderCommands);
  std::unique_ptr<ui::DisplayListSideData> copySide = std::make_unique<ui::DisplayListSideData>();
};

void BM_DrawControl(benchmark::State& state) {
  Bench b(kFamilies[state.range(0)]);
  state.SetLabel(b.family.name);
  // Read after Bench has been built, so its vectors are not counted. The counter is a total over
  // the run, not an average: one allocation per drawing over 20 iterations would show as 200,000.
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    for (int i = 0; i < kRepeats; ++i) {
      // Cleared for every drawing, so each starts from an empty list and commands never pile up
      // across the 10,000 repeats.
      ui::paint::DisplayListBuffer list = b.cleared();
      benchmark::DoNotOptimize(b.family.recipe(list, b.item, ui::kDefaultPaintContext));
    }
    // Makes the compiler assume the written commands are read, so it cannot drop the stores.
    benchmark::ClobberMemory();
  }
  state.counters["allocations"] = double(bench_support::allocationCount() - before);
  // Comes from the constructor's drawing, so counting costs the timed loop nothing.
  state.counters["commands"] = double(b.produced.size());
}

// Repeats and clears as often as BM_DrawControl, so the difference between the two is the work of
// deciding what to draw against merely copying the result.
void BM_CopyControlCommands(benchmark::State& state) {
  Bench b(kFamilies[state.range(0)]);
  state.SetLabel(b.family.name);
  for (auto _ : state) {
    for (int i = 0; i < kRepeats; ++i) {
      ui::paint::DisplayListBuffer list = b.clearedCopy();
      // Goes through the list's own copy function one command at a time, in drawing order; a
      // recipe that drew nothing would leave only the clear to be timed.
      for (const ui::RenderCommand& c : b.produced)
        benchmark::DoNotOptimize(ui::paint::copyDisplayListCommand(list, c));
    }
    benchmark::ClobberMemory();
  }
  state.counters["commands"] = double(b.produced.size());
}

// Taken from the table, so a new row is picked up by both registrations without further edits.
constexpr int kFamilyCount = static_cast<int>(sizeof kFamilies / sizeof kFamilies[0]);
// DenseRange includes both ends, hence the minus one: 24 rows give arguments 0 to 23, each a valid
// index into kFamilies.
BENCHMARK(BM_DrawControl)->DenseRange(0, kFamilyCount - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyControlCommands)->DenseRange(0, kFamilyCount - 1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
