// A canvas view's composition program: the composing widget and the pending composition text
// follow its answers, without one nothing changes, and a broken answer ends the process. The
// request and answer layouts are pinned here.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <cstring>
#include <vector>

#include "ui/input/control_keys.h"
#include "ui/runtime/packet_fields.h"
#include "ui/text_editing/composition_program.h"
#include "ui/text_editing/text_composition.h"
#include "ui/text_editing/text_editing_fixture.h"

namespace ui::widgets {
namespace {

namespace cs = composition_step;

// The test's stand-in for an application's composition program: it answers every step with the
// widget id and flags the test set for that step, and keeps the last request of each step.
struct CompositionProgram {
  std::array<std::uint64_t, 16> widget{};
  std::array<std::uint32_t, 16> flags{};
  std::array<std::array<std::uint32_t, 4>, 16> codes{};
  std::array<std::uint32_t, 16> code{};
  std::size_t size = cs::kAnswer;
  std::array<std::vector<std::uint8_t>, 16> requests;
};
CompositionProgram& program() {
  static CompositionProgram p;
  return p;
}

std::size_t compositionProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  CompositionProgram& p = program();
  const std::uint8_t step = q[cs::kStepAt] & 15u;
  p.requests[step].assign(q, q + length);
  std::uint8_t a[cs::kAnswer] = {};
  put32(a + cs::kVersionAt, 1);
  put64(a + cs::kWidgetAt, p.widget[step]);
  put32(a + cs::kFlagsAt, p.flags[step]);
  for (std::size_t i = 0; i < 4; ++i) put32(a + cs::kCodesAt + 4 * i, p.codes[step][i]);
  put32(a + cs::kCodeAt, p.code[step]);
  std::memcpy(answer, a, std::min(capacity, sizeof a));
  return p.size;
}

class CompositionSteps : public TextEditingFixture {
 protected:
  void SetUp() override {
    TextEditingFixture::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    program() = CompositionProgram{};
  }
  void install() { state_->views[0].compositionHook = reinterpret_cast<const void*>(&compositionProgram); }
};

TEST_F(CompositionSteps, AnAnswerSetsTheComposingWidget) {
  const std::size_t f = field(37, 7, "ab");
  focus(f);
  install();
  program().widget[3] = 42;
  ASSERT_EQ(compose("n"), PlatformError::Success);
  EXPECT_EQ(text().composition.composingWidgetId, 42u) << "not the focused field the built-in rule names";
  const std::vector<std::uint8_t>& q = program().requests[3];
  ASSERT_EQ(q.size(), cs::kRequest);
  std::uint16_t operation;
  std::memcpy(&operation, q.data() + cs::kOperationAt, 2);
  EXPECT_EQ(operation, 334);
  EXPECT_EQ(q[cs::kEventKindAt], 9);
  EXPECT_EQ(q[cs::kConstantAt], 1);
  EXPECT_EQ(q[cs::kFocusedKindAt], 37);
  EXPECT_EQ(q[cs::kComposingKindAt], 63) << "nobody composes yet";
  EXPECT_EQ(q[cs::kContextFlagsAt] & 1u, 1u) << "a canvas view";
  EXPECT_EQ(get32(q.data() + cs::kTextLengthAt), 1u);
  EXPECT_EQ(q[cs::kTextAt], 'n');
  EXPECT_EQ(get32(q.data() + cs::kLabelLengthAt), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(q.data() + cs::kLabelAt), 6), "canvas");
  std::uint64_t focused;
  std::memcpy(&focused, q.data() + cs::kFocusedIdAt, 8);
  EXPECT_EQ(focused, 7u);
  for (std::size_t i = cs::kFlagBytesAt + 5; i < cs::kRequest; ++i) ASSERT_EQ(q[i], 0) << i;
}

TEST_F(CompositionSteps, WithoutAProgramTheFocusedFieldComposes) {
  const std::size_t f = field(37, 7, "ab");
  focus(f);
  ASSERT_EQ(compose("n"), PlatformError::Success);
  EXPECT_EQ(text().composition.composingWidgetId, 7u);
  EXPECT_EQ(state_->inputPools->textOwner.pendingLength, 1u);
}

TEST_F(CompositionSteps, FlagBitNineDiscardsTheOwnersPendingText) {
  const std::size_t f = field(37, 7, "ab");
  focus(f);
  ASSERT_EQ(compose("ni"), PlatformError::Success);
  ASSERT_EQ(state_->inputPools->textOwner.pendingLength, 2u);
  install();
  ASSERT_EQ(input(7, "x", ""), PlatformError::Success);
  EXPECT_EQ(state_->inputPools->textOwner.pendingLength, 2u) << "an answer without the bit keeps it";
  program().flags[5] = 1u << 9;
  ASSERT_EQ(input(7, "x", ""), PlatformError::Success);
  EXPECT_EQ(state_->inputPools->textOwner.pendingLength, 0u);
}

TEST_F(CompositionSteps, ABrokenAnswerEndsTheProcess) {
  const std::size_t f = field(37, 7, "ab");
  focus(f);
  install();
  program().size = 63;
  EXPECT_DEATH((void)compose("n"), "^invalid compiled input composition result\n");
  program().size = cs::kAnswer;
  program().flags[3] = 1u << 15;
  EXPECT_DEATH((void)compose("n"), "^invalid compiled input composition result\n");
}

// A composition program answering the built-in rules from its request: the composing widget of
// the dispatch's step (the focused text input while an update composes, none after text or a
// commit), the key of the text-input queries as the event gives it (a key down or typed text as a
// key down, a key up as a key up, the event's modifiers), the pending text's flags from the
// text-input owner the key record names, and the sync's release of this view's owner.
std::uint32_t builtInPendingFlags(const std::uint8_t* q) {
  const std::uint8_t kind = q[cs::kEventKindAt], m = q[cs::kModifiersAt];
  const bool control = (m & 2) != 0, option = (m & 4) != 0, command = (m & 8) != 0, primary = (m & 16) != 0;
  const bool altGr = control && option, belongs = q[cs::kEventOfOwnerAt] == 1;
  const bool text = get32(q + cs::kTextLengthAt) != 0;
  constexpr std::uint32_t kDiscard = 1u << 9, kStore = 1u << 10, kEnded = 1u << 14, kConsumed = 1u << 4;
  switch (kind) {
    case 6:
      if ((!altGr && (control || primary || command)) || !text) return kConsumed;
      return belongs ? kDiscard : 0;
    case 8:
      if (!altGr && (control || primary || command)) return kConsumed;
      return belongs ? kDiscard : 0;
    case 9: return kStore;
    case 10:
      if (text) return belongs ? kDiscard : 0;
      return belongs && q[cs::kOwnerPendingAt] == 1 ? kDiscard : kConsumed;
    case 11: return belongs ? kDiscard | kEnded : 0;
    default: return kConsumed;
  }
}

std::size_t builtInComposition(const void* question, std::size_t, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  std::uint8_t a[cs::kAnswer] = {};
  put32(a + cs::kVersionAt, 1);
  const std::uint8_t step = q[cs::kStepAt], kind = q[cs::kEventKindAt];
  std::uint64_t composing, focused;
  std::memcpy(&composing, q + cs::kComposingIdAt, 8);
  std::memcpy(&focused, q + cs::kFocusedIdAt, 8);
  std::uint64_t widget = composing;
  std::uint8_t states[2] = {static_cast<std::uint8_t>(q[cs::kStateCodesAt] & 3u),
                            static_cast<std::uint8_t>(q[cs::kStateCodesAt + 1] & 3u)};
  std::uint32_t flags = 0;
  const bool focusedInput = q[cs::kFocusedKindAt] >= 35 && q[cs::kFocusedKindAt] <= 39;
  if (step <= 4 || step == 12) {
    const std::uint8_t m = q[cs::kModifiersAt];
    put32(a + cs::kCodesAt + 4, kind == 6 || kind == 8 ? 1 : kind == 7 ? 2 : 0);
    put32(a + cs::kCodesAt + 12, static_cast<std::uint32_t>((m & 7u) | ((m & 24u) != 0 ? 8u : 0u)));
  }
  if (step == 12) {
    const bool space = get32(q + cs::kTextLengthAt) == 1 && q[cs::kTextAt] == ' ';
    put32(a + cs::kCodeAt, get32(q + cs::kKeyLengthAt) != 0 ? 1 : space ? 2 : 0);
  }
  if (step == 3) {
    if (kind == 8 || kind == 10) widget = 0;
    if (kind == 9) widget = focusedInput ? focused : 0;
    if (kind == 11 && composing != 0) states[0] = 1;
  } else if (step == 5) {
    flags = builtInPendingFlags(q);
  } else if (step == 7) {
    widget = 0;
    states[0] = states[1] = 0;
    flags = 1u << 9 | 1u << 11;
  }
  put64(a + cs::kWidgetAt, widget);
  put32(a + cs::kFlagsAt, flags);
  a[cs::kAnswerStatesAt] = states[0];
  a[cs::kAnswerStatesAt + 1] = states[1];
  std::memcpy(answer, a, std::min(capacity, sizeof a));
  return cs::kAnswer;
}

TEST_F(CompositionSteps, ABuiltInRuleProgramComposesLikeNoProgram) {
  struct Trace {
    std::vector<std::string> texts;
    std::vector<std::uint64_t> composing;
  };
  auto run = [&](bool program) {
    nodes_.clear();
    texts_.clear();
    const std::size_t f = field(37, 7, "ab");
    focus(f);
    state_->views[0].compositionHook = program ? reinterpret_cast<const void*>(&builtInComposition) : nullptr;
    Trace t;
    auto note = [&] {
      t.texts.push_back(textOf(f));
      t.composing.push_back(text().composition.composingWidgetId);
    };
    EXPECT_EQ(compose("n"), PlatformError::Success);
    note();
    EXPECT_EQ(compose("ni"), PlatformError::Success);
    note();
    EXPECT_EQ(endComposition(), PlatformError::Success);
    note();
    EXPECT_EQ(commit("\xE4\xBD\xA0"), PlatformError::Success);
    note();
    EXPECT_EQ(type("x"), PlatformError::Success);
    note();
    EXPECT_EQ(compose("k"), PlatformError::Success);
    note();
    EXPECT_EQ(key("escape"), PlatformError::Success);
    note();
    EXPECT_EQ(key("z", ctrl()), PlatformError::Success);
    note();
    return t;
  };
  const Trace plain = run(false);
  const Trace hooked = run(true);
  EXPECT_EQ(hooked.texts, plain.texts);
  EXPECT_EQ(hooked.composing, plain.composing);
  EXPECT_NE(plain.texts.front(), plain.texts.back());
}

// What the dispatch did with each key: the field's text, the edits the editor made, the
// keyboard events and the commands that ran.
struct KeyOutcome {
  std::vector<std::string> texts;
  std::vector<std::size_t> edits, keyboard, commands;
  bool operator==(const KeyOutcome&) const = default;
};

class TextInputQuery : public CompositionSteps {
 protected:
  // A focused widget of the kind (a text input or a button with a command), pressable or not,
  // and the keys Space, Enter and their variants sent to it.
  KeyOutcome run(std::uint8_t kind, bool pressable, const void* hook) {
    nodes_.clear();
    texts_.clear();
    std::size_t f = 0;
    if (kind != 31) f = field(kind, 7, "ab");
    if (kind == 31) {
      node(-1, 0, 1);
      f = node(0, 31, 7, {10, 10, 200, 24});
      at(f).command = "go";
      at(f).commandLength = 2;
    }
    if (pressable) at(f).actions |= input::kActionPress | input::kActionFocus;
    at(f).focusable = 1;
    focus(f);
    state_->views[0].compositionHook = hook;
    forget();
    KeyOutcome o;
    auto note = [&](PlatformError e) {
      EXPECT_EQ(e, PlatformError::Success);
      o.texts.push_back(kind == 31 ? std::string() : textOf(f));
      o.edits.push_back(edits().size());
      o.keyboard.push_back(keyboard_.size());
      o.commands.push_back(count(RuntimeEventKind::command));
    };
    note(key("enter"));
    note(key("enter", Mods{false, true, false, false}));
    note(key("enter", ctrl()));
    note(type(" "));
    note(key("space"));
    note(key("space", Mods{false, false, true, false}));
    note(type("a"));
    note(key("arrowleft"));
    note(key("a", ctrl()));
    return o;
  }
};

TEST_F(TextInputQuery, ABuiltInRuleProgramTakesKeysLikeNoProgram) {
  for (const std::uint8_t kind : {std::uint8_t{37}, std::uint8_t{39}, std::uint8_t{31}})
    for (const bool pressable : {false, true}) {
      SCOPED_TRACE(testing::Message() << "kind " << int(kind) << (pressable ? " pressable" : ""));
      const KeyOutcome plain = run(kind, pressable, nullptr);
      const KeyOutcome hooked = run(kind, pressable, reinterpret_cast<const void*>(&builtInComposition));
      EXPECT_EQ(hooked.texts, plain.texts);
      EXPECT_EQ(hooked.edits, plain.edits);
      EXPECT_EQ(hooked.keyboard, plain.keyboard);
      EXPECT_EQ(hooked.commands, plain.commands);
      if (kind == 39) {  // the pressable field's control takes Enter, the plain field's editor does
        EXPECT_EQ(plain.texts.front(), pressable ? "ab" : "ab\n");
      }
      if (kind == 31) {
        EXPECT_EQ(plain.commands.front(), 1u);
      }
    }
}

TEST_F(TextInputQuery, AnAnswerWithoutTheKeyGivesItToTheEditor) {
  const void* hook = reinterpret_cast<const void*>(&compositionProgram);
  // Every query answers phase word 0: no key for the focused control.
  const KeyOutcome withheld = run(39, true, hook);
  EXPECT_EQ(withheld.texts.front(), "ab\n");
  EXPECT_EQ(withheld.texts[3], "ab\n\n ") << "Enter, Shift+Enter and the typed space reach the editor";
  const KeyOutcome button = run(31, true, hook);
  EXPECT_EQ(button.commands.back(), 0u) << "Enter and Space no longer activate the button";

  // A key down with Control held in the last answer: the control has no claim on any key.
  for (std::size_t step = 2; step <= 4; ++step) program().codes[step] = {0, 1, 0, 0};
  program().codes[4][3] = 2;
  const KeyOutcome control = run(39, true, hook);
  EXPECT_EQ(control.texts[3], "ab\n\n ");

  // The event's own key down keeps the control's claim, and with the key decision "Space" Enter
  // and the typed space stay with it.
  program().codes[4][3] = 0;
  program().code[12] = 2;
  const KeyOutcome kept = run(39, true, hook);
  EXPECT_EQ(kept.texts[3], "ab");
  EXPECT_EQ(run(31, true, hook).commands, run(31, true, nullptr).commands);
}

// The key the focused control is asked about and its modifiers come from the queries: the key
// decision names no key, the event's key or Space, and the modifiers may hold Control.
TEST_F(TextInputQuery, TheQueriesNameTheKeyAndItsModifiers) {
  const std::size_t f = field(39, 7, "ab");
  at(f).actions |= input::kActionPress | input::kActionFocus;
  focus(f);
  install();
  for (std::size_t step = 2; step <= 4; ++step) program().codes[step] = {0, 1, 0, 0};
  struct Case {
    const char* name;
    std::uint32_t decision, modifiers;
    const char* typed;
    const char* want;
  };
  const Case cases[] = {
      {"a letter taken as Space", 2, 0, "a", "ab"},
      {"the letter itself", 1, 0, "a", "aba"},
      {"Space with Control held", 2, 2, "a", "abaa"},
      {"no key", 0, 0, " ", "abaa "},
      {"Space", 2, 0, " ", "abaa "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    program().code[12] = c.decision;
    program().codes[0][3] = c.modifiers;
    ASSERT_EQ(type(c.typed), PlatformError::Success);
    EXPECT_EQ(textOf(f), c.want);
  }
}

// The request an answer gives: a key by its phase word, a text-input step by its composition
// kind, the modifiers from the answer's bits whatever the event holds.
TEST(TextInputKeyRequest, AnswersBecomeKeyRequests) {
  GpuSurfaceInputPayload event{};
  event.key = Text("enter");
  event.text = Text("\xE4\xBD\xA0");
  event.compositionCursor = 2;
  event.compositionCursorPresent = true;
  event.modifiers.control = true;
  struct Case {
    const char* name;
    std::uint32_t phase, composition, modifiers;
    bool step;
    std::uint8_t present, wantPhase, code;
    const char* compositionText;
    std::uint8_t cursor;
  };
  const Case cases[] = {
      {"no key", 0, 3, 0, false, 0, 0, 0, "", 0},
      {"key down", 1, 0, 0, false, 1, 0, 0, "", 0},
      {"key up", 2, 0, 9, false, 1, 1, 0, "", 0},
      {"no step", 1, 0, 0, true, 0, 0, 0, "", 0},
      {"step with text", 0, 1, 0, true, 1, 2, 0, "\xE4\xBD\xA0", 0},
      {"step with cursor", 0, 2, 2, true, 1, 2, 10, "\xE4\xBD\xA0", 1},
      {"step without text", 0, 3, 4, true, 1, 2, 11, "", 0},
      {"last step", 2, 4, 0, true, 1, 2, 12, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompositionAnswer a{};
    a.present = 1;
    a.codes[1] = c.phase;
    a.codes[2] = c.composition;
    a.codes[3] = c.modifiers;
    const input::KeyControlRequest r = input::keyRequestFromTextInput(a, event, 7, c.step);
    ASSERT_EQ(r.present, c.present);
    if (c.present == 0) continue;
    EXPECT_EQ(r.phase, c.wantPhase);
    EXPECT_EQ(r.target, 7u);
    EXPECT_EQ(r.key, "enter");
    EXPECT_EQ(r.compositionPresent, c.step ? 1 : 0);
    EXPECT_EQ(r.compositionCode, c.code);
    EXPECT_EQ(r.compositionText, c.compositionText);
    EXPECT_EQ(r.compositionCursorPresent, c.cursor);
    EXPECT_EQ(r.compositionCursor, c.cursor != 0 ? 2u : 0u);
    EXPECT_EQ(r.shift, (c.modifiers & 1u) != 0);
    EXPECT_EQ(r.control, (c.modifiers & 2u) != 0) << "the answer's bits, not the event's";
    EXPECT_EQ(r.option, (c.modifiers & 4u) != 0);
    EXPECT_EQ(r.command, (c.modifiers & 8u) != 0);
  }
}

// The pending composition text and the text-input owner with a built-in-rule program equal those
// without one, across two views: the owner's commit without text delivers its pending text, text
// of the other view leaves it, and the other view's composition takes the ownership.
TEST_F(CompositionSteps, ABuiltInRuleProgramKeepsPendingTextLikeNoProgram) {
  struct Trace {
    std::vector<std::string> pending, owner, delivered;
    std::vector<int> ended;
    bool operator==(const Trace&) const = default;
  };
  addView("side", 42);
  auto send = [&](std::string_view label, std::uint8_t kind, std::string_view text, Mods m = {}) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_input);
    GpuSurfaceInputPayload& p = e.payload.gpuSurfaceInput;
    p.windowId = 1;
    p.label = Text(label);
    p.kind = kind;
    textStore_ = std::string(text);
    keyStore_ = kind == 6 ? textStore_ : std::string();
    p.key = Text(keyStore_);
    p.text = Text(textStore_);
    p.modifiers = ModifierFlags{m.primary, false, m.control, m.option, m.shift};
    return dispatchPlatformEvent(*state_, descriptor_, e);
  };
  auto run = [&](const void* hook) {
    nodes_.clear();
    texts_.clear();
    keyboard_.clear();
    state_->inputPools->textOwner.pendingLength = 0;
    state_->inputPools->textOwner.present = 0;
    state_->inputPools->textOwner.compositionEnded = 0;
    const std::size_t f = field(37, 7, "ab");
    focus(f);
    state_->views[0].compositionHook = hook;
    state_->views[1].compositionHook = hook;
    Trace t;
    auto note = [&](PlatformError e) {
      EXPECT_EQ(e, PlatformError::Success);
      const TextInputOwner& o = state_->inputPools->textOwner;
      t.pending.emplace_back(static_cast<const char*>(state_->textInput.address), o.pendingLength);
      t.owner.emplace_back(o.present != 0 ? std::string(o.label, o.labelLength) : "-");
      t.ended.push_back(o.compositionEnded);
      std::string d;
      for (const KeyboardRecord& r : keyboard_)
        if (r.event.phase == 2 && r.event.targetFound == 0) d += r.text + "|";
      t.delivered.push_back(d);
    };
    note(send("canvas", 9, "ni"));
    note(send("canvas", 10, ""));
    note(send("canvas", 9, "k"));
    note(send("side", 8, "z"));
    note(send("side", 10, ""));
    note(send("side", 6, "y"));
    note(send("canvas", 8, "a"));
    note(send("canvas", 9, "xy"));
    note(send("side", 9, "q"));
    note(send("canvas", 11, ""));
    note(send("canvas", 10, "w"));
    note(send("side", 8, "c", ctrl()));
    note(send("side", 11, ""));
    note(send("side", 10, ""));
    return t;
  };
  const Trace plain = run(nullptr);
  const Trace hooked = run(reinterpret_cast<const void*>(&builtInComposition));
  EXPECT_EQ(hooked.pending, plain.pending);
  EXPECT_EQ(hooked.owner, plain.owner);
  EXPECT_EQ(hooked.ended, plain.ended);
  EXPECT_EQ(hooked.delivered, plain.delivered);
  EXPECT_EQ(plain.delivered[1], "ni|") << "the owner's commit delivers its pending text";
  EXPECT_EQ(plain.pending[4], "k") << "another view's text and commit leave it";
  EXPECT_EQ(plain.pending[9], "q");
  EXPECT_EQ(plain.ended.back(), 1);
}

// A commit without text that the program leaves unconsumed delivers the pending text only to the
// view that owns it, and the key record tells the program whose event it is.
TEST_F(CompositionSteps, PendingTextIsDeliveredOnlyToItsOwner) {
  addView("side", 42);
  const std::size_t f = field(37, 7, "ab");
  focus(f);
  ASSERT_EQ(compose("ni"), PlatformError::Success);
  install();
  state_->views[1].compositionHook = state_->views[0].compositionHook;
  auto delivered = [&] {
    std::string d;
    for (const KeyboardRecord& r : keyboard_)
      if (r.event.phase == 2 && r.event.targetFound == 0) d += std::string(r.event.label.view()) + ":" + r.text + "|";
    return d;
  };
  PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_input);
  e.payload.gpuSurfaceInput.windowId = 1;
  e.payload.gpuSurfaceInput.label = Text("side");
  e.payload.gpuSurfaceInput.kind = 10;
  forget();
  ASSERT_EQ(dispatchPlatformEvent(*state_, descriptor_, e), PlatformError::Success);
  EXPECT_EQ(delivered(), "");
  EXPECT_EQ(program().requests[5][cs::kEventOfOwnerAt], 0);
  EXPECT_EQ(program().requests[5][cs::kOwnerPendingAt], 1);
  EXPECT_EQ(get32(program().requests[5].data() + cs::kWordAt), 2u);
  ASSERT_EQ(commit(), PlatformError::Success);
  EXPECT_EQ(delivered(), "canvas:ni|");
  EXPECT_EQ(program().requests[5][cs::kEventOfOwnerAt], 1);
}

TEST(CompositionStepLayout, EveryOffsetIsPinned) {
  static_assert(cs::kRequest == 256 && cs::kStepAt == 2 && cs::kEventKindAt == 3 && cs::kModifiersAt == 4 &&
                cs::kConstantAt == 5 && cs::kStateCodesAt == 6 && cs::kContextFlagsAt == 8 &&
                cs::kComposingKindAt == 9 && cs::kFocusedKindAt == 10 && cs::kWindowAt == 16 && cs::kKeyAt == 24 &&
                cs::kKeyLengthAt == 32 && cs::kTextAt == 36 && cs::kTextLengthAt == 40 && cs::kLabelLengthAt == 44 &&
                cs::kLabelAt == 48 && cs::kComposingIdAt == 112 && cs::kFocusedIdAt == 120 && cs::kOwnerIdAt == 128 &&
                cs::kOwnerWindowAt == 136 && cs::kOwnerLabelLengthAt == 144 && cs::kOwnerLabelAt == 148 &&
                cs::kWordAt == 216 && cs::kFlagBytesAt == 224);
  static_assert(cs::kAnswer == 64 && cs::kVersionAt == 0 && cs::kReservedAt == 4 && cs::kWidgetAt == 8 &&
                cs::kValueAt == 16 && cs::kCodesAt == 24 && cs::kFlagsAt == 40 && cs::kCodeAt == 44 &&
                cs::kAnswerStatesAt == 48 && cs::kTailAt == 50);
  SUCCEED();
}

}  // namespace
}  // namespace ui::widgets
