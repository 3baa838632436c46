// The answer rules of a text input's policy program that its other tests leave alone: the
// history timeline, the compiled reduction, the history delta, the composition history and the
// paste admission. A focused kind-37 field carries a program answering the built-in rules with
// one answer replaced; the edit that asks that question ends the process with the rule's text.
#include <gtest/gtest.h>

#include <string>

#include "ui/text_editing/edit_hooks.h"
#include "ui/text_editing/edit_hooks_fixture.h"
#include "ui/text_editing/edit_program_test_support.h"
#include "ui/text_editing/text_clipboard.h"
#include "ui/text_editing/text_reducer.h"

namespace ui::widgets {
namespace {

using testing::builtinEditProgram;
using testing::editProgram;

std::vector<std::uint8_t> withText(std::vector<std::uint8_t> head, std::string_view text) {
  head.insert(head.end(), text.begin(), text.end());
  return head;
}

using EditHookContracts = EditHooksFixture;

TEST_F(EditHookContracts, BrokenAnswersEndTheEditThatAsked) {
  // What happens before the broken answer is given: nothing, an entry typed, an entry typed and
  // undone, or a composition begun; then the field gets "x" typed, Ctrl+Z or a longer composition.
  using enum Before;
  struct Case {
    const char* name;
    std::uint8_t op;
    std::vector<std::uint8_t> answer;
    const char* text;
    Before trigger;
  };
  const Case cases[] = {
      {"timeline of 8 bytes", timeline_request::kOperation, words({1, 0}),
       "^invalid compiled text history timeline result\n", typing},
      {"timeline of 16 bytes", timeline_request::kOperation, words({1, 0, 0, 0}),
       "^invalid compiled text history timeline result\n", undoing},
      // The entry the Undo boundary names was undone: it is no Undo boundary any more.
      {"Undo boundary on an undone entry", timeline_request::kOperation, words({1, 1, 0}),
       "^invalid compiled text history Undo boundary\n", typingAfterUndo},
      {"can-undo at an entry the text does not match", timeline_request::kOperation, words({3, 1, 0}),
       "^invalid compiled text history Undo boundary\n", typingAfterUndo},
      {"reduction of 8 bytes", reduction_request::kOperation, words({1, 0}),
       "^invalid compiled text reducer result length\n", typing},
      {"unchanged reduction with text", reduction_request::kOperation, withText(words({3, 0, 0, 0, 0, 0}), "x"),
       "^invalid compiled text reducer result length\n", typing},
      // The answer area holds the header and the budget's bytes, no more: new text past the
      // budget is an answer past the area.
      {"reduction past the byte budget", reduction_request::kOperation,
       withText(words({1, 0, 0, 0, 0, 0}), std::string(kEditHookTextBudget + 1, 'y')),
       "^invalid compiled text reducer result length\n", typing},
      {"delta kind 2", delta_request::kOperation, words({2, 0, 0, 0}),
       "^invalid compiled text history delta result\n", typing},
      {"delta of 12 bytes", delta_request::kOperation, words({0, 0, 0}),
       "^invalid compiled text history delta result\n", typing},
      {"composition history of 8 bytes", composition_history_request::kOperation, words({0, 0}),
       "^invalid compiled text composition history result\n", composing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectBrokenAnswerEnds(c.trigger, c.op, c.answer, c.text);
  }
}

// A paste into a field whose arena has two bytes of room: the program may admit at most two.
TEST_F(EditHookContracts, APasteAdmittedPastTheRoomEndsTheProcess) {
  WidgetNode n{};
  n.kind = 37;
  n.label = "ab";
  n.labelLength = 2;
  n.selection = TextSelection{1, 2, 2, 0, 0};
  n.policyHook = editHookSlot(builtinEditProgram);
  const std::uint64_t used = kTextBudget - 2;
  // Two bytes, as the room allows, pass.
  override(admission_request::kOperation, withText(words({1, 0, 2}), "he"));
  const PastedText fits = pasteTextIntoField(n, used, Text("hello"));
  EXPECT_EQ(std::string_view(fits.text, fits.length), "he");
  EXPECT_EQ(get32(editProgram().lastRequest[admission_request::kOperation].data() + admission_request::kBudgetAt), 2u);
  // Three do not.
  override(admission_request::kOperation, withText(words({1, 0, 3}), "hel"));
  EXPECT_DEATH((void)pasteTextIntoField(n, used, Text("hello")), "^invalid compiled text input byte budget\n");
}

}  // namespace
}  // namespace ui::widgets
