// The text input, icon button, select box, tooltip and row recipes drawn through the control
// extension's command programs: a built-in-rule program draws what the recipes draw without one,
// the program's own steps decide what is drawn, and steps a recipe does not play end the process.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <functional>
#include <string_view>
#include <vector>

#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "ui/paint/button_recipes.h"
#include "ui/paint/display_list_diff.h"
#include "tests/support/ui_paint/builtin_appearance_program.h"
#include "tests/support/ui_paint/builtin_control_program.h"
#include "tests/support/ui_paint/builtin_control_query_program.h"
#include "tests/support/ui_paint/control_gallery.h"
#include "tests/support/ui_paint/painted_gallery.h"
#include "tests/support/ui_paint/recipe_test_list.h"
#include "ui/paint/paint_walk.h"
#include "ui/paint/row_recipes.h"
#include "ui/paint/status_recipes.h"
#include "ui/paint/text_area_recipes.h"
#include "ui/paint/text_rects.h"
#include "ui/paint/text_input_recipes.h"
#include "ui/paint/tooltip_recipes.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {
namespace {

namespace cw = command_wire;
using recipe_testing::FixedAdvanceMeasurer;
using recipe_testing::RecipeList;
using recipe_testing::RecipeWidget;
using K = RenderCommandKind;

// Kinds without a case of their own, here 35, 36 and 39, are text fields. Bit 0 of presentation
// sends them to the text area recipe, so a kind 39 widget without that bit is drawn as a single
// text input.
PlatformError drawKind(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) {
  switch (item.kind) {
    case 33: return drawIconButton(list, item, c);
    case 34: return drawSelectBox(list, item, c);
    case 40: return drawTooltip(list, item, c);
    case 41: return drawMenuItem(list, item, c);
    case 42: return drawListItem(list, item, c);
    case 43: return drawGridCellChrome(list, item, c);
    case 44: return drawGridCell(list, item, c);
    case 45: return drawStatusBar(list, item, c);
    case 30: return drawBadge(list, item, c);
    case 29: return drawAvatar(list, item, c);
    default:
      if (item.widget != nullptr && (item.widget->presentation & 1u) != 0) return drawTextArea(list, item, c);
      return drawTextInput(list, item, c);
  }
}

// setUp is applied to a freshly built widget in every round, so a case can't inherit state from
// the one before it.
struct Case {
  const char* name;
  std::uint8_t kind;
  std::function<void(RecipeWidget&)> setUp;
};

// Each entry has to draw at least one command even with no hook set, because the comparison test
// rejects an empty reference list. A new recipe kind also needs its case in drawKind, or it would
// be drawn as a text field.
const Case kCases[] = {
    {"field at rest", 35, [](RecipeWidget& w) { w.label("Hello"); }},
    {"field placeholder", 36,
     [](RecipeWidget& w) {
       // The node takes a bare pointer and a length, so the characters must outlive the draw; a
       // static literal does.
       static constexpr std::string_view kHint = "Name";
       w.node.placeholder = kHint.data(), w.node.placeholderLength = kHint.size(), w.focused = true;
     }},
    {"field selection", 35, [](RecipeWidget& w) { w.label("Select me"), w.node.selection = {1, 0, 6, 0, 0}; }},
    {"field caret", 35,
     [](RecipeWidget& w) { w.label("Caret"), w.node.selection = {1, 3, 3, 0, 0}, w.focused = true; }},
    {"field composing", 35,
     [](RecipeWidget& w) {
       // Composition and selection both cover offsets 0 to 4, the word "kana", so the two ranges
       // coincide on the same glyphs.
       w.label("kana go"), w.node.composition = {1, 0, 4, nullptr, 0}, w.node.selection = {1, 0, 4, 0, 0};
     }},
    {"field empty composition", 36,
     [](RecipeWidget& w) { w.label("abc"), w.node.composition = {1, 2, 2, nullptr, 0}; }},
    {"field line feed clipped", 35, [](RecipeWidget& w) { w.label("one\ntwo"), w.node.disabled = 1; }},
    {"field as text input", 39, [](RecipeWidget& w) { w.label("a much longer value than the field can show"); }},
    {"text area with a gutter", 39,
     [](RecipeWidget& w) {
       // The value 2 in addedLines[0] sets bit 1, which marks the second line as added. The
       // selection from 3 to 14 crosses a line feed: the first line with its feed takes offsets 0
       // to 10, so the range ends three characters into the second line.
       w.label("first line\nsecond line\nthird line"), w.node.presentation = 1, w.node.numberColumn = 0x80 | 2;
       w.node.addedLines[0] = 2, w.node.selection = {1, 3, 14, 0, 0}, w.node.padding = {2, 4, 2, 6};
     }},
    {"text area caret", 39,
     [](RecipeWidget& w) {
       // The first line and its feed take four characters, so offset 5 puts the caret on the
       // second line, after its "t".
       w.label("one\ntwo"), w.node.presentation = 1, w.node.numberColumn = 3, w.focused = true;
       w.node.selection = {1, 5, 5, 0, 0};
     }},
    {"icon button icon", 33, [](RecipeWidget& w) { w.icon("plus"), w.focused = true; }},
    {"icon button named by text", 33, [](RecipeWidget& w) { w.label("plus"), w.hovered = true; }},
    {"icon button glyph", 33, [](RecipeWidget& w) { w.label("+"), w.pressed = true; }},
    {"icon button unknown", 33, [](RecipeWidget& w) { w.icon("app:brand"), w.node.sizeClass = 1; }},
    {"select value", 34, [](RecipeWidget& w) { w.label("Red"), w.focused = true; }},
    {"select placeholder", 34,
     [](RecipeWidget& w) {
       // A select box reads its placeholder from hint, whereas the text fields above use
       // placeholder.
       static constexpr std::string_view kHint = "Pick";
       w.node.hint = kHint.data(), w.node.hintLength = kHint.size(), w.hovered = true;
     }},
    {"select empty", 34, [](RecipeWidget& w) { w.pressed = true, w.node.disabled = 1; }},
    {"tooltip", 40, [](RecipeWidget& w) { w.label("Saved just now"); }},
    {"tooltip empty small", 40, [](RecipeWidget& w) { w.node.sizeClass = 1, w.hovered = true; }},
    {"list item at rest", 42, [](RecipeWidget& w) { w.label("Item"); }},
    {"list item icon focused", 42, [](RecipeWidget& w) { w.label("Folder").icon("folder"), w.focused = true; }},
    {"list item hovered", 42, [](RecipeWidget& w) { w.label("Item"), w.hovered = true, w.node.sizeClass = 2; }},
    {"menu item hovered", 41, [](RecipeWidget& w) { w.label("Open"), w.hovered = true; }},
    {"menu item checked icon", 41,
     [](RecipeWidget& w) { w.label("Wrap").icon("settings"), w.node.expanded = 1, w.pressed = true; }},
    {"menu item focused", 41, [](RecipeWidget& w) { w.label("Close"), w.focused = true; }},
    {"grid cell", 44, [](RecipeWidget& w) { w.label("Cell"), w.focused = true; }},
    {"grid cell bordered", 44,
     [](RecipeWidget& w) { w.label("Cell"), w.node.overrideColors[kBorderOverride] = {1, 0, 0, 1, 1}; }},
    {"grid cell empty", 44, [](RecipeWidget& w) { w.pressed = true; }},
    {"grid cell chrome", 43,
     [](RecipeWidget& w) {
       w.focused = true, w.hovered = true, w.node.overrideScalar = 2, w.node.overrideScalarPresent = 1;
     }},
    {"status bar", 45, [](RecipeWidget& w) { w.label("Ready: 3 files changed"); }},
    {"status bar padded and ruled", 45,
     [](RecipeWidget& w) {
       w.label("Ready"), w.node.padding = {0, 0, 0, 1}, w.node.overrideScalar = 3, w.node.overrideScalarPresent = 1;
       w.node.overrideColors[kBorderOverride] = {0, 0, 1, 1, 1};
     }},
    {"status bar too narrow", 45, [](RecipeWidget& w) { w.label("Ready"), w.node.padding = {2, 70, 2, 70}; }},
    {"badge tone 0", 30, [](RecipeWidget& w) { w.label("New"); }},
    {"badge tone 3 bordered", 30, [](RecipeWidget& w) { w.label("Draft"), w.node.tone = 3, w.hovered = true; }},
    {"badge icon and text disabled", 30, [](RecipeWidget& w) { w.label("Done").icon("check"), w.node.disabled = 1; }},
    {"badge icon alone", 30, [](RecipeWidget& w) { w.icon("app:brand"), w.node.tone = 2; }},
    {"badge empty tone 4", 30, [](RecipeWidget& w) { w.node.tone = 4; }},
    {"avatar initials", 29, [](RecipeWidget& w) { w.label("AB"), w.node.sizeClass = 1; }},
    {"avatar picture", 29,
     [](RecipeWidget& w) { w.label("AB"), w.node.imageHandle = 42, w.node.imageScalar = 1, w.node.fitMode = 2; }},
    {"avatar bare", 29, [](RecipeWidget& w) { w.node.overrideScalar = 2, w.node.overrideScalarPresent = 1; }},
};

PaintContext withExtension(ExtensionHook hook) { return recipe_testing::withControlExtension(hook); }

// The list drawn without hooks is the reference. The same widget is then drawn with the control
// extension, with the control query owner, with both, and with an appearance owner, and each
// result must match the reference in commands and identities. A built-in rule that changes in a
// recipe therefore has to change in the matching test program too.
TEST(FieldRowPrograms, BuiltInRuleProgramsDrawTheRecipesAsWithout) {
  FixedAdvanceMeasurer m;
  for (const float scale : {1.0f, 2.0f})
    for (const Case& k : kCases) {
      SCOPED_TRACE(testing::Message() << k.name << " at scale " << scale);
      RecipeWidget w(k.kind, {4, 6, 120, 30.5f}, 7);
      k.setUp(w);
      PaintContext plain = kDefaultPaintContext;
      plain.textMeasurer = &m.measurer;
      plain.scale = scale;
      // Snapping is on at scale 2 only, so the two rounds cover both settings of snapGeometry.
      plain.snapGeometry = scale != 1 ? 1 : 0;
      PaintContext extended = plain;
      extended.controlExtensionHook = paintHookSlot(testing_programs::builtinControlProgram);
      PaintContext queried = plain;
      queried.controlQueryHook = paintHookSlot(testing_programs::builtinControlQueryProgram);
      PaintContext both = extended;
      both.controlQueryHook = queried.controlQueryHook;
      RecipeList a(128);
      ASSERT_EQ(drawKind(a.buffer, w.item(), plain), PlatformError::Success);
      // Two empty lists would compare equal, so an empty reference has to fail here.
      ASSERT_GT(a.size(), 0u);
      // The appearance hook sits on the item, not on the context. That is why the fourth run below
      // uses the plain context and swaps the item instead.
      PaintItem owned = w.item();
      owned.appearanceHook = paintHookSlot(testing_programs::builtinAppearanceProgram);
      // The pointers double as labels: comparing c with each address selects the trace text and,
      // for &plain, the item that carries the appearance hook.
      for (const PaintContext* c : {&extended, &queried, &both, &plain}) {
        SCOPED_TRACE(c == &extended  ? "extension"
                     : c == &queried ? "query owner"
                     : c == &both    ? "both"
                                     : "appearance owner");
        RecipeList b(128);
        ASSERT_EQ(drawKind(b.buffer, c == &plain ? owned : w.item(), *c), PlatformError::Success);
        // A fatal failure inside a helper only returns from that helper. This wrapper makes it end
        // the test too, so the later runs don't repeat the same mismatch.
        ASSERT_NO_FATAL_FAILURE(recipe_testing::expectSameCommands(a, b));
        ASSERT_EQ(a.identities(), b.identities());
      }
    }
}

// The gallery of tooltips, rows and leaves laid out and painted on a canvas of its own, with the
// control extension in the view's paint settings when one is given.
struct PaintedGallery : painted::PaintedGallery {
  // The callback edits the view's paint settings. A null extension leaves the hook null, so one
  // class gives both the reference gallery and the extended one.
  explicit PaintedGallery(ExtensionHook extension)
      : painted::PaintedGallery(gallery::tooltipsAndRows(), [extension](ViewRecord& view) {
          view.paintSettings.controlExtensionHook = extension != nullptr ? paintHookSlot(extension) : nullptr;
        }) {}
};

TEST(FieldRowPrograms, ABuiltInRuleExtensionPaintsTheTooltipGalleryAsWithout) {
  PaintedGallery plain(nullptr);
  PaintedGallery extended(testing_programs::builtinControlProgram);
  const CanvasRenderState &a = plain.render(), &b = extended.render();
  std::uint64_t shadows = 0;
  for (std::uint64_t i = 0; i < a.commandCount; ++i)
    shadows += (a.commands[i].kind & 15) == static_cast<std::uint8_t>(K::Shadow) ? 1 : 0;
  // Guards the comparison that follows: if the gallery stopped painting its tooltips, both lists
  // would lose them alike and still match.
  EXPECT_EQ(shadows, 9u) << "every tooltip is painted";
  ASSERT_NO_FATAL_FAILURE(painted::expectSameList(a, b));
}

// The program's steps, replaced by a test's own; identities answered as drawing id x 100 + part.
std::vector<ControlStep> gSteps;
// The hook signature has no context argument, so scripts and recorded requests live in globals
// shared by the tests. Each request is copied, because question points at memory the caller owns.
// A test clears this list before a draw whose request it wants to read.
std::vector<std::vector<std::uint8_t>> gAsked;

// Answers two operations itself and passes the rest to the built-in program. Operation 47 asks for
// an identity, and 301 asks for the recipe's steps, which come from gSteps. The return value is
// the number of bytes answered.
std::size_t scriptedProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  gAsked.emplace_back(r, r + length);
  auto* a = static_cast<std::uint8_t*>(answer);
  // Drawing id 3 with part 9 becomes 309, so an expected identity shows both the widget and the
  // step operand that produced it.
  if (testing_programs::opOf(r) == 47) {
    std::uint64_t id, part;
    std::memcpy(&id, r + identity_wire::kFirstAt, 8);
    std::memcpy(&part, r + identity_wire::kSecondAt, 8);
    put64(a, id * 100 + part);
    return 8;
  }
  if (testing_programs::opOf(r) != 301)
    return testing_programs::builtinControlProgram(question, length, answer, capacity);
  // Zeroing first makes each field that isn't written below read as 0, including the unused step
  // slots. The script must be short enough for its steps to fit in kAnswerSize.
  std::memset(a, 0, cw::kAnswerSize);
  put32(a, 1);
  put32(a + cw::kCountAt, static_cast<std::uint32_t>(gSteps.size()));
  for (std::size_t i = 0; i < gSteps.size(); ++i) {
    // A step takes three 32-bit words here: capability, operand and the low half of value. The
    // operand is the part number that later comes back in the identity question.
    std::uint8_t* s = a + cw::kStepsAt + cw::kStepSize * i;
    put32(s, gSteps[i].capability), put32(s + 4, gSteps[i].operand);
    put32(s + 8, static_cast<std::uint32_t>(gSteps[i].value));
  }
  return cw::kAnswerSize;
}

// Returns the first recorded steps request, so stale entries in gAsked would hide a newer one. The
// reference points into gAsked and is good only until that list is cleared or grows with the next
// draw.
const std::vector<std::uint8_t>& askedProgram() {
  for (const auto& r : gAsked)
    if (testing_programs::opOf(r.data()) == 301) return r;
  // With no match the test is marked as failed but goes on; a zeroed request of full size keeps
  // the callers' offsets within bounds.
  static const std::vector<std::uint8_t> none(cw::kRequestSize, 0);
  ADD_FAILURE() << "no program asked";
  return none;
}

// Each script departs from the recipe's usual order or state, so the expected lists can only come
// from the program's steps.
TEST(FieldRowPrograms, TheProgramDecidesOrderPartsAndWhatIsDrawn) {
  const PaintContext c = withExtension(scriptedProgram);
  // A text input: its text before its fill, the placeholder step skipped for a typed value, and a
  // clip under the program's own identity.
  RecipeWidget field(35, {0, 0, 120, 32}, 3);
  field.label("Hello");
  field.focused = true;
  field.node.composition = {1, 1, 1, nullptr, 0};
  // Capability 4 draws the text as part 9, 9 opens a clip as part 11, 0 fills as part 2 and 10
  // closes the clip. With drawing id 3 that gives 309, 311 and 302; the closing command carries
  // identity 0.
  gSteps = {{4, 9, 0}, {9, 11, 0}, {0, 2, 0}, {10, 0, 0}};
  gAsked.clear();
  RecipeList l;
  ASSERT_EQ(drawTextInput(l.buffer, field.item(), c), PlatformError::Success);
  EXPECT_EQ(l.kinds(), (std::vector<K>{K::DrawText, K::PushClip, K::FillRoundedRect, K::PopClip}));
  EXPECT_EQ(l.identities(), (std::vector<std::uint64_t>{309, 311, 302, 0}));
  EXPECT_EQ(l.text(0), "Hello");
  // Read before the tooltip is drawn, since that draw appends to gAsked and may move the request q
  // refers to.
  const std::vector<std::uint8_t>& q = askedProgram();
  EXPECT_EQ(q[cw::kCapabilityAt], cw::kTextInputProgram);
  // The comparison is exact, so a state bit the widget doesn't have would fail as well. An empty
  // composition range, 1 to 1, still counts as present.
  EXPECT_EQ(get32(q.data() + cw::kStateAt), cw::kHasText | cw::kFocused | cw::kCompositionPresent);
  EXPECT_FLOAT_EQ(getF(q.data() + cw::kScalarAt), 14);
  // A tooltip: the shadow after the bubble.
  RecipeWidget tip(40, {0, 0, 120, 28}, 4);
  tip.label("Tip");
  // The built-in program draws the shadow first; this script swaps the two steps, and the commands
  // follow the script.
  gSteps = {{0, 5, 0}, {14, 6, 0}};
  RecipeList t;
  ASSERT_EQ(drawTooltip(t.buffer, tip.item(), c), PlatformError::Success);
  EXPECT_EQ(t.kinds(), (std::vector<K>{K::FillRoundedRect, K::Shadow}));
  EXPECT_EQ(t.identity(0), 405u);
  EXPECT_FLOAT_EQ(t[0].fillRoundedRect.paint.color.r, kDefaultPaintContext.primaryColor.r);
  // A menu item: the check mark without the selected flag, and its text after its icon moved
  // past the icon by the payload geometry.
  RecipeWidget menu(41, {0, 0, 160, 32}, 5);
  menu.label("Wrap").icon("settings");
  // Capability 3 is used twice: with kCheckIcon it draws the check mark although expanded is not
  // set, and with value 0 it draws the widget's own "settings" icon.
  gSteps = {{3, 12, cw::kCheckIcon}, {3, 4, 0}, {4, 3, 0}};
  RecipeList mi;
  ASSERT_EQ(drawMenuItem(mi.buffer, menu.item(), c), PlatformError::Success);
  const std::uint64_t text = mi.find(K::DrawText);
  // A failed search has to stop here, because the index is used to read the list just below.
  ASSERT_LT(text, mi.size());
  EXPECT_EQ(mi.identity(text), 503u);
  // The text rectangle starts past the icon (16) and the gap (8); the text is inset by 12.
  EXPECT_FLOAT_EQ(mi[text].text.source.originX, 16 + 8 + 12);
  EXPECT_EQ(mi.kind(0), K::Transform);
  EXPECT_FLOAT_EQ(mi[0].transform.e, 160 - 12 - 16);  // the check mark at the trailing edge
  // A grid cell whose program asks a fill at rest: a transparent fill draws nothing.
  RecipeWidget cell(44, {0, 0, 100, 28}, 6);
  cell.label("Cell");
  // Three steps are asked but only the text produces a command: the cell is at rest and has no
  // border override, so neither of the first two adds anything.
  gSteps = {{0, 1, 0}, {1, 2, 0}, {4, 4, 0}};
  RecipeList g;
  ASSERT_EQ(drawGridCell(g.buffer, cell.item(), c), PlatformError::Success);
  EXPECT_EQ(g.kinds(), (std::vector<K>{K::DrawText}));
  // The script is global, so it is emptied here and can't leak into a test that runs later.
  gSteps.clear();
}

TEST(FieldRowPrograms, TheRecipesAskWithTheirStateBitsAndGeometry) {
  const PaintContext c = withExtension(scriptedProgram);
  // Looks up the first steps request anew on each call, which is why gAsked is cleared before
  // every draw whose state is checked.
  const auto state = [] { return get32(askedProgram().data() + cw::kStateAt); };
  // A select box showing its placeholder, pressed and small.
  RecipeWidget select(34, {0, 0, 120, 32}, 2);
  static constexpr std::string_view kHint = "Pick";
  select.node.hint = kHint.data(), select.node.hintLength = kHint.size();
  select.pressed = true;
  select.node.sizeClass = 1;
  gSteps = {{4, 3, cw::kPlaceholderText}};
  gAsked.clear();
  RecipeList s;
  ASSERT_EQ(drawSelectBox(s.buffer, select.item(), c), PlatformError::Success);
  EXPECT_EQ(askedProgram()[cw::kCapabilityAt], cw::kSelectBoxProgram);
  // No text bit is set: a hint counts as a placeholder and not as a value.
  EXPECT_EQ(state(), cw::kPressed | cw::kSmall | cw::kHasPlaceholder);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s.text(0), kHint);
  EXPECT_FLOAT_EQ(s[0].text.color.r, kDefaultPaintContext.mutedForegroundColor.r);
  // An icon button whose text names an icon: the icon square from payload geometry part 2.
  RecipeWidget icon(33, {0, 0, 32, 32}, 3);
  // The label serves as text and as an icon name at once, so the request is expected to carry both
  // bits.
  icon.label("plus");
  gSteps = {{3, 3, 0}};
  gAsked.clear();
  RecipeList ib;
  ASSERT_EQ(drawIconButton(ib.buffer, icon.item(), c), PlatformError::Success);
  EXPECT_EQ(state(), cw::kHasIcon | cw::kHasText);
  // The checks inside the loop would pass unnoticed if no geometry request had been made; the flag
  // turns that into a failure.
  bool square = false;
  for (const auto& q : gAsked)
    if (testing_programs::opOf(q.data()) == 302) {
      square = true;
      EXPECT_EQ(q[payload_geometry_wire::kPartAt], cw::kIconButtonIconPart);
      // An offset of 16 bytes skips the four floats of the first rectangle and reads the first
      // float of the second.
      EXPECT_FLOAT_EQ(getF(q.data() + payload_geometry_wire::kRectsAt + 16), 15.36f);  // the glyph size
    }
  EXPECT_TRUE(square);
  // A list item, hovered with an icon; a grid cell, focused.
  RecipeWidget row(42, {0, 0, 120, 32}, 4);
  row.label("Item").icon("folder");
  row.hovered = true;
  // A script with no steps is a valid answer. The recipe still sends its request, and the request
  // is all that is examined here.
  gSteps.clear();
  gAsked.clear();
  RecipeList r;
  ASSERT_EQ(drawListItem(r.buffer, row.item(), c), PlatformError::Success);
  EXPECT_EQ(askedProgram()[cw::kCapabilityAt], cw::kListItemProgram);
  EXPECT_EQ(state(), cw::kHovered | cw::kHasIcon | cw::kHasText);
  RecipeWidget cell(44, {0, 0, 120, 32}, 5);
  cell.focused = true;
  gAsked.clear();
  RecipeList g;
  ASSERT_EQ(drawGridCell(g.buffer, cell.item(), c), PlatformError::Success);
  EXPECT_EQ(askedProgram()[cw::kCapabilityAt], cw::kGridCellProgram);
  EXPECT_EQ(state(), cw::kFocused);
}

// The shadow takes the only slot, so the bubble's fill no longer fits. The error is returned at
// that step, and commands already written are kept, not rolled back.
TEST(FieldRowPrograms, AFullListStopsTheProgramAndKeepsWhatCameBefore) {
  RecipeWidget w(40, {0, 0, 120, 28}, 2);
  w.label("Tip");
  RecipeList l(1);
  EXPECT_EQ(drawTooltip(l.buffer, w.item(), withExtension(testing_programs::builtinControlProgram)),
            PlatformError::DisplayListFull);
  EXPECT_EQ(l.kinds(), (std::vector<K>{K::Shadow}));
}

// Runs in the child process of a death test. The result is dropped because the process is expected
// to end while the step is being played.
void playOneStep(std::uint8_t kind, ControlStep step) {
  gSteps.assign(1, step);
  RecipeWidget w(kind, {0, 0, 120, 32}, 2);
  w.label("x");
  RecipeList l;
  (void)drawKind(l.buffer, w.item(), withExtension(scriptedProgram));
}

TEST(FieldRowProgramsDeathTest, AStepTheRecipeDoesNotPlayEndsTheProcess) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct StepCase {
    std::uint8_t kind;
    ControlStep step;
  };
  // Several of these capabilities are valid for another recipe: a text input plays 9 and a menu
  // item plays 3, yet a select box must refuse the first and a tooltip the second. Support is
  // decided per recipe, not by one shared list.
  const StepCase cases[] = {{35, {3, 0, 2}},  {36, {11, 0, 0}}, {33, {5, 0, 256}}, {34, {9, 0, 0}},
                            {40, {1, 0, 0}},  {40, {3, 0, 0}},  {41, {2, 0, 0}},   {41, {1, 0, 0}},
                            {42, {1, 0, 0}},  {42, {9, 0, 0}},  {43, {4, 0, 0}},   {43, {3, 0, 0}},
                            {44, {3, 0, 0}},  {44, {12, 0, 0}}};
  for (const StepCase& c : cases) {
    // All the cases end with the same message, so only this trace tells which kind and capability
    // failed.
    SCOPED_TRACE(testing::Message() << int(c.kind) << " capability " << c.step.capability);
    EXPECT_DEATH(playOneStep(c.kind, c.step), "^unsupported control drawing capability\n");
  }
}

// Metric questions answered 10 above their built-in value (the body font size 20), everything
// else by the built-in rules; the codes and arguments asked are recorded.
std::vector<std::pair<std::uint8_t, float>> gMetrics;

// Stands in for the control query owner. A metric request carries the built-in value as its
// argument, and the answer is that value + 10, so a metric the recipe failed to ask for shows up
// as a result 10 too small. The body font and the text content rectangle get fixed answers.
std::size_t metricOwner(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  namespace wm = layout::widget_metric;
  const auto* r = static_cast<const std::uint8_t*>(question);
  if (testing_programs::opOf(r) != wm::kOperation)
    return testing_programs::builtinControlQueryProgram(question, length, answer, capacity);
  const float argument = getF(r + wm::kArgumentAt);
  gMetrics.emplace_back(r[wm::kCodeAt], argument);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, wm::kResult);
  put32(a + wm::kVersionAt, 1);
  if (r[wm::kCodeAt] == kTextContentRectMetric) {  // the text starts 40 units in
    // The presence word tells the caller which form the answer has: four floats here, a single
    // value in the branch below.
    put32(a + wm::kPresenceAt, wm::kQuad);
    const float rect[4] = {40, 0, 150, 80};
    for (std::size_t i = 0; i < 4; ++i) putF(a + wm::kValueAt + 4 * i, rect[i]);
    return wm::kResult;
  }
  put32(a + wm::kPresenceAt, wm::kValue);
  putF(a + wm::kValueAt, r[wm::kCodeAt] == control_metric::kBodyFont ? 20 : argument + 10);
  return wm::kResult;
}

// Each expected number is the built-in value after the owner's rule, so a recipe that kept its own
// constant would miss it.
TEST(FieldRowPrograms, TheMetricRulesAreTheControlQueryOwnersAnswers) {
  namespace m = control_metric;
  PaintContext c = kDefaultPaintContext;
  c.controlQueryHook = paintHookSlot(metricOwner);
  // A list item with an icon: inset 22, icon 32 (asked with the body font's 20 + 2), gap 18.
  RecipeWidget item(42, {0, 0, 200, 40}, 2);
  item.label("Folder").icon("folder");
  gMetrics.clear();
  RecipeList l;
  ASSERT_EQ(drawListItem(l.buffer, item.item(), c), PlatformError::Success);
  const std::uint64_t text = l.find(K::DrawText);
  ASSERT_LT(text, l.size());
  EXPECT_FLOAT_EQ(l[text].text.source.size, 20);
  EXPECT_FLOAT_EQ(l[text].text.source.originX, 32 + 18 + 22);
  // The comparison pins the order and number of questions. The icon size is asked with 22 because
  // the body font was answered as 20 just before; asked earlier, it would still build on the
  // built-in 14.
  EXPECT_EQ(gMetrics, (std::vector<std::pair<std::uint8_t, float>>{
                          {m::kInset, 12}, {m::kBodyFont, 14}, {m::kRowIconSize, 22}, {m::kRowIconGap, 8},
                          {m::kBodyFont, 14}}));
  // A badge's font size, a tooltip's inset and font size.
  RecipeWidget badge(30, {0, 0, 80, 20}, 3);
  badge.label("New");
  RecipeList b;
  ASSERT_EQ(drawBadge(b.buffer, badge.item(), c), PlatformError::Success);
  EXPECT_FLOAT_EQ(b[b.find(K::DrawText)].text.source.size, 12 + 10);
  RecipeWidget tip(40, {0, 0, 120, 28}, 4);
  tip.label("Tip");
  RecipeList t;
  ASSERT_EQ(drawTooltip(t.buffer, tip.item(), c), PlatformError::Success);
  const RenderCommand& run = t[t.find(K::DrawText)];
  EXPECT_FLOAT_EQ(run.text.source.size, 13 + 10);
  EXPECT_FLOAT_EQ(run.text.source.originX, 8 + 10);
  // A text area's gutter reaches to the owner's text content rectangle.
  RecipeWidget area(39, {0, 0, 200, 80}, 5);
  // The frame starts at x 0 and the owner puts the text at x 40, so the gutter to its left has to
  // be 40 wide.
  area.label("one\ntwo");
  area.node.presentation = 1;
  area.node.numberColumn = 2;
  RecipeList ta(64);
  ASSERT_EQ(drawTextArea(ta.buffer, area.item(), c), PlatformError::Success);
  const std::uint64_t gutter = ta.find(K::FillRect);
  ASSERT_LT(gutter, ta.size());
  EXPECT_FLOAT_EQ(ta[gutter].fillRect.rect.width, 40);
}

// The appearance owner's answers: the pill radius 3, the badge fill red, a pressed menu item blue,
// the text field border width 4; the rest by the built-in rules.
std::size_t appearanceOwner(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  // The operation byte is read only from requests of the appearance size. Other lengths, and the
  // operations not listed, fall through to the built-in answers.
  if (length == appearance_wire::kRequestSize) switch (r[appearance_wire::kOpAt]) {
      case kAppearancePillRadius: return testing_programs::putAnswerScalar(answer, 3);
      case kAppearanceBadgeFill: return testing_programs::putAnswerColor(answer, {1, 0, 0, 1});
      case kAppearanceMenuPressed: return testing_programs::putAnswerColor(answer, {0, 0, 1, 1});
      case kAppearanceTextFieldBorderWidth: return testing_programs::putAnswerScalar(answer, 4);
      default: break;
    }
  return testing_programs::builtinAppearanceProgram(question, length, answer, capacity);
}

TEST(FieldRowPrograms, TheAppearanceOwnerAnswersTheRecipesQuestions) {
  // The hook is set on the item while the context stays at its default, so a changed colour or
  // width can only come from this owner.
  const auto owned = [](RecipeWidget& w) {
    PaintItem item = w.item();
    item.appearanceHook = paintHookSlot(appearanceOwner);
    return item;
  };
  RecipeWidget badge(30, {0, 0, 80, 20}, 2);
  badge.label("New");
  RecipeList b;
  ASSERT_EQ(drawBadge(b.buffer, owned(badge), kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(b.kind(0), K::FillRoundedRect);
  EXPECT_FLOAT_EQ(b[0].fillRoundedRect.radii.topLeft, 3);
  EXPECT_FLOAT_EQ(b[0].fillRoundedRect.paint.color.r, 1);
  RecipeWidget menu(41, {0, 0, 120, 32}, 3);
  menu.label("Open");
  menu.pressed = true;
  RecipeList m;
  ASSERT_EQ(drawMenuItem(m.buffer, owned(menu), kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(m.kind(0), K::FillRoundedRect);
  EXPECT_FLOAT_EQ(m[0].fillRoundedRect.paint.color.b, 1);
  RecipeWidget field(35, {0, 0, 120, 32}, 4);
  field.label("abc");
  RecipeList f;
  ASSERT_EQ(drawTextInput(f.buffer, owned(field), kDefaultPaintContext), PlatformError::Success);
  // The border is the second command, after the fill, and its width must be the 4 answered by the
  // owner.
  ASSERT_EQ(f.kind(1), K::StrokeRect);
  EXPECT_FLOAT_EQ(f[1].strokeRect.strokeWidth, 4);
}

// Hashed identities answered as b x 1000 + c, everything else by the built-in rules.
std::size_t numberingProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  if (testing_programs::opOf(r) != 303)
    return testing_programs::builtinControlProgram(question, length, answer, capacity);
  std::uint64_t v[3];
  std::memcpy(v, r + identity_wire::kFirstAt, 24);
  put64(static_cast<std::uint8_t*>(answer), v[1] * 1000 + v[2]);
  return 8;
}

// Draws one text area three times: without a hook, with the built-in program and with the
// numbering program. The first two must agree in every identity; the third must keep the sequence
// of command kinds and change only the names.
TEST(FieldRowPrograms, ATextAreaNamesItsHashedCommandsThroughTheExtension) {
  static constexpr std::string_view kText = "one\ntwo\nthree";
  RecipeWidget w(39, {0, 0, 200, 80}, 6);
  w.label(kText);
  w.node.presentation = 1;
  w.node.numberColumn = 0x80 | 2;
  // Bit 1 stands for the second line, the one that gets the "+" marker.
  w.node.addedLines[0] = 1u << 1;
  w.focused = true;
  w.node.selection = {1, 5, 5, 0, 0};
  RecipeList plain(128), hooked(128), numbered(128);
  ASSERT_EQ(drawTextArea(plain.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(drawTextArea(hooked.buffer, w.item(), withExtension(testing_programs::builtinControlProgram)),
            PlatformError::Success);
  ASSERT_EQ(drawTextArea(numbered.buffer, w.item(), withExtension(numberingProgram)), PlatformError::Success);
  ASSERT_EQ(plain.identities(), hooked.identities());
  ASSERT_EQ(plain.kinds(), numbered.kinds());
  // The line numbers 1 to 3, the "+" of line 2 and the bands carry the extension's identities.
  std::vector<std::uint64_t> numbers;
  // The text lines are all longer than one character, so single characters other than "+" can only
  // be the line numbers in the gutter.
  for (std::uint64_t i = 0; i < numbered.size(); ++i)
    if (numbered.kind(i) == K::DrawText && numbered.text(i).size() == 1 && numbered.text(i) != "+")
      numbers.push_back(numbered.identity(i));
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{6001, 6002, 6003}));
  std::uint64_t changed = 0;
  for (std::uint64_t i = 0; i < plain.size(); ++i) changed += plain.identity(i) != numbered.identity(i) ? 1 : 0;
  EXPECT_GE(changed, 6u);  // the band twice, the gutter, the marker band and glyph, three numbers
}

// Leaf programs replaced by a test's own steps, by variant (the badge's sub-programs).
std::vector<ControlStep> gLeafSteps[3];

// Answers operation 49 from the script chosen by the request's variant: 0 holds the main steps, 1
// the badge's border and 2 its content. Each question is recorded before it is passed on, so
// geometry requests can be read back as well.
std::size_t scriptedLeafProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  gAsked.emplace_back(r, r + length);
  if (testing_programs::opOf(r) != 49)
    return testing_programs::builtinControlProgram(question, length, answer, capacity);
  auto* a = static_cast<std::uint8_t*>(answer);
  // The remainder keeps the index inside the three scripts whatever variant byte arrives.
  const std::vector<ControlStep>& steps = gLeafSteps[r[leaf_wire::kVariantAt] % 3];
  std::memset(a, 0, leaf_wire::kAnswerSize);
  put32(a, 1);
  put32(a + leaf_wire::kCountAt, static_cast<std::uint32_t>(steps.size()));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::uint8_t* s = a + leaf_wire::kStepsAt + leaf_wire::kStepSize * i;
    // Here the value is written as a full 64-bit word, because a leaf step carries the identity of
    // its command itself and doesn't ask for one separately.
    put32(s, steps[i].capability), put32(s + 4, steps[i].operand), put64(s + 8, steps[i].value);
  }
  return leaf_wire::kAnswerSize;
}

// The expected identities are the values in the scripts, so each command can be traced to the step
// that drew it.
TEST(LeafRecipePrograms, TheProgramsStepsDecideWhatIsDrawnUnderTheirIdentities) {
  const PaintContext c = withExtension(scriptedLeafProgram);
  // A status bar: its text first, then its rule; the text is asked only with room for it.
  RecipeWidget bar(45, {0, 0, 300, 28}, 3);
  bar.label("Ready");
  gLeafSteps[0] = {{11, 0, 901}, {10, 0, 902}};
  gAsked.clear();
  RecipeList l;
  ASSERT_EQ(drawStatusBar(l.buffer, bar.item(), c), PlatformError::Success);
  EXPECT_EQ(l.kinds(), (std::vector<K>{K::DrawText, K::FillRect}));
  EXPECT_EQ(l.identities(), (std::vector<std::uint64_t>{901, 902}));
  EXPECT_FLOAT_EQ(l[0].text.source.originX, 14);
  EXPECT_FLOAT_EQ(l[1].fillRect.rect.height, 1);
  ASSERT_FALSE(gAsked.empty());
  EXPECT_EQ(gAsked[0][leaf_wire::kLeafKindAt], leaf_wire::kStatusKind);
  // Left and right padding use up the whole width, 150 + 150 = 300. The text step then draws
  // nothing, while the rule still does.
  bar.node.padding = {2, 150, 2, 150};
  RecipeList narrow;
  ASSERT_EQ(drawStatusBar(narrow.buffer, bar.item(), c), PlatformError::Success);
  EXPECT_EQ(narrow.kinds(), (std::vector<K>{K::FillRect}));
  // A badge: the border sub-program is asked with the border width, the content sub-program
  // with what the badge shows; the text comes after the icon.
  RecipeWidget badge(30, {0, 0, 80, 20}, 4);
  badge.label("Done").icon("check");
  badge.node.tone = 3;
  // Step 7 runs the content sub-program and step 6 the border sub-program, so the border ends up
  // above the content.
  gLeafSteps[0] = {{7, 0, 0}, {6, 0, 0}};
  gLeafSteps[1] = {{1, 0, 77}};
  gLeafSteps[2] = {{8, 4, 78}, {5, 0, 79}};
  gAsked.clear();
  RecipeList b;
  ASSERT_EQ(drawBadge(b.buffer, badge.item(), c), PlatformError::Success);
  ASSERT_GE(b.size(), 3u);
  EXPECT_EQ(b.kind(0), K::Transform);
  // An icon may take several commands, so the text and the border are located from the end of the
  // list.
  EXPECT_EQ(b.kind(b.size() - 2), K::DrawText);
  EXPECT_EQ(b.identity(b.size() - 2), 79u);
  EXPECT_EQ(b.kind(b.size() - 1), K::StrokeRect);
  EXPECT_EQ(b.identity(b.size() - 1), 77u);
  EXPECT_FLOAT_EQ(b[b.size() - 1].strokeRect.strokeWidth, 1);  // tone 3: surfaceBorderWidth
  std::vector<float> values;
  for (const auto& q : gAsked)
    if (testing_programs::opOf(q.data()) == 49) values.push_back(getF(q.data() + leaf_wire::kValueAt));
  EXPECT_EQ(values, (std::vector<float>{0, 3, 1}));  // steps; content (icon + text); border width
  // An avatar with a picture: a program that asks the initials instead draws them, and a
  // picture step for an avatar without one draws nothing.
  RecipeWidget avatar(29, {0, 0, 32, 32}, 5);
  avatar.label("AB");
  // No picture is set, so step 3 adds nothing. The initials then come before the background fill,
  // in the script's order, and keep their own identities 82 and 83.
  gLeafSteps[0] = {{3, 0, 81}, {5, 0, 82}, {0, 0, 83}};
  RecipeList av;
  ASSERT_EQ(drawAvatar(av.buffer, avatar.item(), c), PlatformError::Success);
  EXPECT_EQ(av.kinds(), (std::vector<K>{K::DrawText, K::FillRoundedRect}));
  EXPECT_EQ(av.identities(), (std::vector<std::uint64_t>{82, 83}));
  EXPECT_FLOAT_EQ(av[0].text.source.size, 13);
  for (auto& v : gLeafSteps) v.clear();
}

// The three lists become variants 0, 1 and 2. Left empty, a sub-program answers with no steps, so
// only the list under test can hold the refused capability. The widget has both text and an icon,
// so neither is missing when a badge's content is asked for.
void playLeafSteps(std::uint8_t kind, std::vector<ControlStep> steps, std::vector<ControlStep> border = {},
                   std::vector<ControlStep> content = {}) {
  gLeafSteps[0] = std::move(steps), gLeafSteps[1] = std::move(border), gLeafSteps[2] = std::move(content);
  RecipeWidget w(kind, {0, 0, 120, 32}, 2);
  w.label("x").icon("plus");
  RecipeList l;
  (void)drawKind(l.buffer, w.item(), withExtension(scriptedLeafProgram));
}

// The requests the recipes' steps ask, field by field.
TEST(LeafRecipePrograms, StepRequestsCarryTheirFieldsAtTheirOffsets) {
  namespace gw = leaf_geometry_wire;
  const PaintContext c = withExtension(scriptedLeafProgram);
  RecipeWidget bar(45, {2, 4, 300, 28}, 3);
  bar.label("Ready");
  // Four different values, so two sides swapped in the request would be noticed.
  bar.node.padding = {1, 2, 3, 4};
  bar.node.overrideScalar = 3, bar.node.overrideScalarPresent = 1;
  bar.node.disabled = 1;
  bar.hovered = true;
  // The rule is asked before the text, which fixes the order of the two geometry requests
  // collected below.
  gLeafSteps[0] = {{10, 0, 1}, {11, 0, 2}};
  gAsked.clear();
  RecipeList l;
  ASSERT_EQ(drawStatusBar(l.buffer, bar.item(), c), PlatformError::Success);
  std::vector<std::vector<std::uint8_t>> geometry;
  for (const auto& q : gAsked) {
    if (testing_programs::opOf(q.data()) == 49) {
      EXPECT_EQ(q[leaf_wire::kLeafKindAt], leaf_wire::kStatusKind);
      EXPECT_EQ(q[leaf_wire::kStateAt], leaf_wire::kHovered | leaf_wire::kDisabled);
    }
    if (testing_programs::opOf(q.data()) == 305) geometry.push_back(q);
  }
  // Both entries are bound by reference next, so a missing request has to stop the test at this
  // point.
  ASSERT_EQ(geometry.size(), 2u);
  const std::vector<std::uint8_t>& rule = geometry[0];
  EXPECT_EQ(rule[gw::kKindAt], gw::kStatusRule);
  EXPECT_FLOAT_EQ(getF(rule.data() + gw::kRectAt), 2);
  EXPECT_FLOAT_EQ(getF(rule.data() + gw::kRectAt + 8), 300);
  EXPECT_FLOAT_EQ(getF(rule.data() + gw::kSecondAt), 1);       // surfaceBorderWidth
  EXPECT_FLOAT_EQ(getF(rule.data() + gw::kSecondAt + 4), 3);   // the border width override
  EXPECT_FLOAT_EQ(getF(rule.data() + gw::kSecondAt + 8), 1);   // its presence
  // The override of 3 replaces the theme's width of 1; the presence field above is what lets a
  // width be told apart from none given.
  EXPECT_FLOAT_EQ(l[0].fillRect.rect.height, 3);
  const std::vector<std::uint8_t>& text = geometry[1];
  EXPECT_EQ(text[gw::kKindAt], gw::kStatusText);
  const float padding[4] = {getF(text.data() + gw::kSecondAt), getF(text.data() + gw::kSecondAt + 4),
                            getF(text.data() + gw::kSecondAt + 8), getF(text.data() + gw::kSecondAt + 12)};
  EXPECT_EQ(std::vector<float>(padding, padding + 4), (std::vector<float>{1, 2, 3, 4}));  // top, right, bottom, left
  EXPECT_FLOAT_EQ(getF(text.data() + gw::kThirdAt), 14);  // the body font size
  ASSERT_EQ(l.kind(1), K::DrawText);
  // Frame x 2 plus left padding 4 gives 6. The explicit padding is used alone: the unpadded bar in
  // the test above started its text at 14.
  EXPECT_FLOAT_EQ(l[1].text.source.originX, 2 + 4);
  // The avatar's initials: the control font size in the second rectangle.
  RecipeWidget avatar(29, {0, 0, 32, 32}, 5);
  avatar.label("AB");
  avatar.node.sizeClass = 2;
  gLeafSteps[0] = {{5, 0, 7}};
  gAsked.clear();
  RecipeList av;
  ASSERT_EQ(drawAvatar(av.buffer, avatar.item(), c), PlatformError::Success);
  bool asked = false;
  for (const auto& q : gAsked)
    if (testing_programs::opOf(q.data()) == 305) {
      asked = true;
      EXPECT_EQ(q[gw::kKindAt], gw::kAvatarInitials);
      // Size class 2 asks with font size 14, where the avatar of default size in the previous test
      // drew its initials at 13.
      EXPECT_FLOAT_EQ(getF(q.data() + gw::kSecondAt), 14);
    }
  EXPECT_TRUE(asked);
  for (auto& v : gLeafSteps) v.clear();
}

// Each level has a message of its own, so the text shows whether the main program or one of the
// badge's sub-programs was refused.
TEST(LeafRecipeProgramsDeathTest, AStepTheRecipeDoesNotPlayEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(playLeafSteps(45, {{1, 0, 0}}), "^unsupported status drawing capability\n");
  EXPECT_DEATH(playLeafSteps(45, {{12, 0, 0}}), "^unsupported status drawing capability\n");
  // Capability 5, the text, belongs to the badge's content sub-program; as a main step it is
  // refused.
  EXPECT_DEATH(playLeafSteps(30, {{5, 0, 0}}), "^unsupported badge drawing capability\n");
  // Step 6 itself is accepted and opens the border sub-program, whose own step is then refused.
  EXPECT_DEATH(playLeafSteps(30, {{6, 0, 0}}, {{0, 0, 0}}), "^unsupported badge border capability\n");
  // Capability 1 is the border's stroke, so it is valid one sub-program away but not as content.
  EXPECT_DEATH(playLeafSteps(30, {{7, 0, 0}}, {}, {{1, 0, 0}}), "^unsupported badge content capability\n");
  EXPECT_DEATH(playLeafSteps(29, {{6, 0, 0}}), "^unsupported avatar drawing capability\n");
}

}  // namespace
}  // namespace ui::paint
