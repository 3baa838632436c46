// Shared set-up of the tests of a text input's policy program: the view-level text editing
// fixture with the test edit program reset before each test, focused fields carrying that
// program, single answers replaced, and the broken-answer check that sets the field up, spoils
// one answer and expects the edit that asks for it to end the process with the rule's text.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "ui/runtime/packet_fields.h"
#include "ui/text_editing/edit_hooks.h"
#include "ui/text_editing/edit_program_test_support.h"
#include "ui/text_editing/text_editing_fixture.h"

namespace ui::widgets {

// Little-endian 32-bit words, as answers of the policy program are laid out.
inline std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> w) {
  std::vector<std::uint8_t> out(w.size() * 4);
  std::size_t i = 0;
  for (std::uint32_t v : w) put32(out.data() + 4 * i++, v);
  return out;
}

class EditHooksFixture : public TextEditingFixture {
 protected:
  void SetUp() override {
    TextEditingFixture::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::resetEditProgram();
  }
  // A focused field carrying the program (the press that focuses it comes first: the pointer
  // route refuses a widget with a program of its own).
  std::size_t hookedField(std::uint8_t kind, std::uint64_t id, std::string_view text,
                          WidgetRect frame = {10, 10, 200, 24}) {
    const std::size_t f = field(kind, id, text, frame);
    focus(f);
    at(f).policyHook = editHookSlot(testing::builtinEditProgram);
    forget();
    return f;
  }
  void override(std::uint8_t op, std::vector<std::uint8_t> answer) {
    testing::editProgram().answerOverride[op] = std::move(answer);
  }

  // What the field goes through before the broken answer is given: nothing, an entry typed, an
  // entry typed and undone, or a composition begun; the edit that then meets it is "x" typed,
  // Ctrl+Z, "x" typed or a longer composition.
  enum class Before { typing, undoing, typingAfterUndo, composing };

  // A fresh focused kind-37 field over "ab", taken through `before`; then the answer of `op` is
  // replaced by `answer` and the next edit must end the process with `text`.
  void expectBrokenAnswerEnds(Before before, std::uint8_t op, const std::vector<std::uint8_t>& answer,
                              const char* text) {
    testing::resetEditProgram();
    nodes_.clear();
    (void)hookedField(37, 7, "ab");
    switch (before) {
      case Before::typing:
        override(op, answer);
        EXPECT_DEATH((void)type("x"), text);
        break;
      case Before::undoing:
        ASSERT_EQ(type("q"), PlatformError::Success);
        override(op, answer);
        EXPECT_DEATH((void)key("z", ctrl()), text);
        break;
      case Before::typingAfterUndo:
        ASSERT_EQ(type("q"), PlatformError::Success);
        ASSERT_EQ(key("z", ctrl()), PlatformError::Success);
        ASSERT_EQ(textOf(1), "ab");
        override(op, answer);
        EXPECT_DEATH((void)type("x"), text);
        break;
      case Before::composing:
        ASSERT_EQ(compose("n"), PlatformError::Success);
        override(op, answer);
        EXPECT_DEATH((void)compose("ni"), text);
        break;
    }
  }
};

}  // namespace ui::widgets
