/*
 * Argument texts go straight into the decoders, with no runtime or application around them, and
 * the tests compare the returned record and error with expected values. Most tests pass a null
 * hook and so exercise the built-in grammar: token splitting, number limits, defaults for absent
 * values and refusal of extra tokens. The last test passes ConversionHook, which describes the
 * same kind of text as a binary program, and checks that its fields fill the record instead. The
 * hook's settings are static, so a test must set them before it decodes.
 */
#include "ui/automation/argument_decoding.h"

#include <cstring>
#include <vector>

#include "ui/runtime/automation_program.h"
#include "ui/runtime/packet_fields.h"

#include <string>

#include <gtest/gtest.h>

namespace ui::automation {
namespace {

constexpr PlatformError kOk = PlatformError::Success;
// Refusals share this one code, so the tables below prove that a text is refused, not which rule
// refused it. A new bad case should therefore break one rule only.
constexpr PlatformError kBad = PlatformError::InvalidCommand;

// The scale is optional and reads 1 when absent. Spaces, tabs and trailing whitespace separate
// tokens alike.
TEST(AutomationDecodingTest, ResizeTakesTwoOrThreePositiveFloats) {
  auto d = decodeResizeArguments(nullptr, "800 600");
  ASSERT_EQ(d.error, kOk);
  EXPECT_EQ(d.record.width, 800.0f);
  EXPECT_EQ(d.record.height, 600.0f);
  EXPECT_EQ(d.record.scale, 1.0f);
  EXPECT_EQ(decodeResizeArguments(nullptr, " 800\t600 2 ").record.scale, 2.0f);
  // Zero and negative sizes fail just like text that is no number. 1e39 is well formed but above
  // the largest 32-bit float, about 3.4e38, so it fails as not finite; "800 600 1 1" fails for its
  // fourth token.
  for (std::string_view bad : {"800 600 0", "800 -600", "800 600 1 1", "800", "", "800 0", "800 inf", "800 nan",
                               "800 6x0", "800 1e39"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decodeResizeArguments(nullptr, bad).error, kBad);
  }
}

TEST(AutomationDecodingTest, WidgetIdsAndIndexesFollowTheNumberRules) {
  struct Case {
    std::string_view text;
    PlatformError want;
    std::uint64_t id;
  };
  // The upper limit is tested from both sides: 18446744073709551615 is 2^64 - 1 and passes, one
  // more no longer fits. Leading zeros are plain decimal, so 007 is 7. "-0" parses to 0 and is
  // then refused because an id may not be 0, while "_1" and "1_" fail because an underscore needs
  // a digit on both sides.
  const Case cases[] = {
      {"main 1_000", kOk, 1000}, {"main +7", kOk, 7}, {"main 007", kOk, 7}, {"main 18446744073709551615", kOk, ~0ull},
      {"main 0", kBad, 0},       {"main 007x", kBad, 0}, {"main -0", kBad, 0}, {"main _1", kBad, 0},
      {"main 1_", kBad, 0},      {"main 18446744073709551616", kBad, 0},    {"main", kBad, 0},
      {"main 1 2", kBad, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = decodeWidgetTargetArguments(nullptr, c.text);
    EXPECT_EQ(d.error, c.want);
    // The record is compared only for accepted texts; the 0 in the refused rows is a filler.
    if (c.want == kOk) {
      EXPECT_EQ(d.record.label, "main");
      EXPECT_EQ(d.record.widgetId, c.id);
    }
  }
  // Indexes allow 0, and "-0" reads as 0.
  EXPECT_EQ(decodeContextMenuArguments(nullptr, "main 3 -0").record.itemIndex, 0u);
  // 4294967296 is 2^32, which would come back as 0 if the index passed through 32 bits on its way.
  EXPECT_EQ(decodeContextMenuArguments(nullptr, "main 3 4294967296").record.itemIndex, 4294967296u);
  EXPECT_EQ(decodeContextMenuArguments(nullptr, "main 3").error, kBad);
}

// These commands share a label and an optional tail of floats, but each has its own rule for how
// many may be left out. Wheel may omit its second delta, drag takes two or four floats, and pinch
// takes a scale with either no point or a whole one.
TEST(AutomationDecodingTest, WheelDragAndPinchTakeTheirFloats) {
  auto wheel = decodeWheelArguments(nullptr, "main 7 -120");
  ASSERT_EQ(wheel.error, kOk);
  EXPECT_EQ(wheel.record.deltaY, -120.0f);
  EXPECT_EQ(wheel.record.deltaX, 0.0f);
  // The vertical delta comes first in the text, so a purely sideways wheel has to spell out the 0.
  auto sideways = decodeWheelArguments(nullptr, "main 7 0 30");
  EXPECT_EQ(sideways.record.deltaY, 0.0f);
  EXPECT_EQ(sideways.record.deltaX, 30.0f);
  EXPECT_EQ(decodeWheelArguments(nullptr, "main 7 1 2 3").error, kBad);

  auto drag = decodeDragArguments(nullptr, "main 5 0.1 0.9");
  ASSERT_EQ(drag.error, kOk);
  // 0.1 and 0.9 have no exact binary form, hence the tolerant comparison; the values compared with
  // EXPECT_EQ here are exact.
  EXPECT_FLOAT_EQ(drag.record.startX, 0.1f);
  EXPECT_FLOAT_EQ(drag.record.endX, 0.9f);
  // With two floats both are horizontal, start then end, and the two vertical positions default to
  // the middle, 0.5.
  EXPECT_EQ(drag.record.startY, 0.5f);
  EXPECT_EQ(drag.record.endY, 0.5f);
  // Three floats are refused, and the record shows neither the 2 that was read third nor the 0.5
  // default. A refused record therefore carries no half-decoded position.
  EXPECT_EQ(decodeDragArguments(nullptr, "main 5 0 1 2").record.startY, 0.0f);
  EXPECT_EQ(decodeDragArguments(nullptr, "main 5 0 1 2").error, kBad);
  // Drag positions may lie outside 0 to 1: the start of -1 is kept as given, not clamped.
  EXPECT_EQ(decodeDragArguments(nullptr, "main 5 -1 2 0 1").record.startX, -1.0f);

  auto pinch = decodePinchArguments(nullptr, "canvas 2");
  ASSERT_EQ(pinch.error, kOk);
  EXPECT_EQ(pinch.record.scale, 2.0f);
  EXPECT_FALSE(pinch.record.pointGiven);
  auto at = decodePinchArguments(nullptr, "canvas 1e-9 4 5");
  ASSERT_EQ(at.error, kOk);  // the wire minimum is the executor's check
  EXPECT_TRUE(at.record.pointGiven);
  EXPECT_EQ(at.record.y, 5.0f);
  // A point needs both coordinates, so "canvas 2 4" fails as surely as one number too many. The
  // scale must be above 0.
  for (std::string_view bad : {"canvas 0", "canvas 2 4", "canvas 2 4 5 6", "canvas -1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decodePinchArguments(nullptr, bad).error, kBad);
  }
}

TEST(AutomationDecodingTest, KeyChordsSplitModifiersFromTheLeft) {
  struct Case {
    std::string_view chord, key;
    bool shift, control, option, command, primary;
  };
  // Modifier names match in any case and may repeat. "cmd" and "meta" set both command and
  // primary, "ctrl" only control. The split is all or nothing: in "ctrl+Hyper+a" the unknown
  // "Hyper" makes the whole chord the key and drops the control flag already seen. "ctrl++" leaves
  // "+" as the key, but "ctrl+" leaves nothing after the modifier, so it too stays whole.
  const Case cases[] = {
      {"Ctrl+Shift+Tab", "Tab", true, true, false, false, false},
      {"Hyper+a", "Hyper+a", false, false, false, false, false},
      {"cmd+a", "a", false, false, false, true, true},
      {"META+x", "x", false, false, false, true, true},
      {"alt+option+F4", "F4", false, false, true, false, false},
      {"ctrl++", "+", false, true, false, false, false},
      {"ctrl+", "ctrl+", false, false, false, false, false},
      {"ctrl+Hyper+a", "ctrl+Hyper+a", false, false, false, false, false},
      {"+", "+", false, false, false, false, false},
      {"Enter", "Enter", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chord);
    // The string needs a name of its own: the decoded label, key and text point into it and are
    // read until the end of the loop body.
    const std::string text = "canvas " + std::string(c.chord) + " typed  text ";
    auto d = decodeKeyArguments(nullptr, text);
    ASSERT_EQ(d.error, kOk);
    EXPECT_EQ(d.record.label, "canvas");
    EXPECT_EQ(d.record.key, c.key);
    // Only the ends are trimmed; the double space inside the typed text must survive.
    EXPECT_EQ(d.record.text, "typed  text");
    EXPECT_EQ(d.record.shift, c.shift);
    EXPECT_EQ(d.record.control, c.control);
    EXPECT_EQ(d.record.option, c.option);
    EXPECT_EQ(d.record.command, c.command);
    EXPECT_EQ(d.record.primary, c.primary);
  }
  EXPECT_EQ(decodeKeyArguments(nullptr, "canvas").error, kBad);
}

TEST(AutomationDecodingTest, WidgetActionWordsAndTheirPayloads) {
  struct Case {
    std::string_view text;
    PlatformError want;
    WidgetActionKind kind;
    std::string_view payload;
  };
  // Action words ignore case and treat "-" and "_" alike. The payload rule depends on the action:
  // press refuses one, set_text accepts an empty one, drop_files needs one, and set_selection
  // needs two indexes, which are checked here although the payload stays text.
  const Case cases[] = {
      {"canvas 9 PRESS", kOk, WidgetActionKind::press, ""},
      {"canvas 9 press x", kBad, {}, ""},
      {"canvas 9 set-text", kOk, WidgetActionKind::set_text, ""},
      {"canvas 9 set_text hello  world", kOk, WidgetActionKind::set_text, "hello  world"},
      {"canvas 9 set-selection 3", kBad, {}, ""},
      {"canvas 9 set_selection 3 5", kOk, WidgetActionKind::set_selection, "3 5"},
      {"canvas 9 set_selection 3 5 7", kBad, {}, ""},
      {"canvas 9 drop-files", kBad, {}, ""},
      {"canvas 9 drop_files /tmp/a", kOk, WidgetActionKind::drop_files, "/tmp/a"},
      {"canvas 9 Cancel-Composition", kOk, WidgetActionKind::cancel_composition, ""},
      {"canvas 9 dismiss", kOk, WidgetActionKind::dismiss, ""},
      {"canvas 9 squash", kBad, {}, ""},
      {"canvas 0 press", kBad, {}, ""},
      {"canvas 9", kBad, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = decodeWidgetActionArguments(nullptr, c.text);
    EXPECT_EQ(d.error, c.want);
    // Refused rows carry {} as their kind, which is the enumerator focus and means nothing, so
    // they stop here.
    if (c.want != kOk) continue;
    EXPECT_EQ(d.record.action, c.kind);
    EXPECT_EQ(d.record.payload, c.payload);
    EXPECT_EQ(d.record.widgetId, 9u);
  }
}

TEST(AutomationDecodingTest, WordsTrayFocusScreenshotAndProvenance) {
  // A word argument ignores what follows its first token, whereas a focus label keeps the whole
  // trimmed text, inner spaces included.
  EXPECT_EQ(decodeWordArgument(nullptr, "save now please").record.word, "save");
  EXPECT_EQ(decodeFocusArguments(nullptr, "  side panel ").record.label, "side panel");
  EXPECT_EQ(decodeFocusArguments(nullptr, " ").error, kBad);

  auto tray = decodeTrayActionArguments(nullptr, "4294967295");
  ASSERT_EQ(tray.error, kOk);
  // A single id names the item, and the status item defaults to 1. The built-in grammar has no
  // two-id form: "1 2" is among the refused texts below.
  EXPECT_EQ(tray.record.statusItemId, 1u);
  EXPECT_EQ(tray.record.itemId, 4294967295u);
  for (std::string_view bad : {"0", "4294967296", "1 2", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decodeTrayActionArguments(nullptr, bad).error, kBad);
  }

  auto shot = decodeScreenshotArguments(nullptr, "canvas 2");
  ASSERT_EQ(shot.error, kOk);
  EXPECT_TRUE(shot.record.scaleGiven);
  EXPECT_EQ(shot.record.scale, 2.0f);
  // scaleGiven tells an omitted scale from one that was written out.
  EXPECT_FALSE(decodeScreenshotArguments(nullptr, "canvas").record.scaleGiven);
  EXPECT_EQ(decodeScreenshotArguments(nullptr, "canvas 2 3").error, kBad);
  EXPECT_EQ(decodeScreenshotArguments(nullptr, "canvas 0").error, kBad);

  // The number of tokens after the label picks the reading: in "main 12 30" the 12 is an x
  // coordinate, in "main 12" it is a widget id.
  auto byPoint = decodeProvenanceArguments(nullptr, "main 12 30");
  ASSERT_EQ(byPoint.error, kOk);
  EXPECT_TRUE(byPoint.record.byPoint);
  EXPECT_EQ(byPoint.record.x, 12.0f);
  EXPECT_EQ(byPoint.record.y, 30.0f);
  auto byId = decodeProvenanceArguments(nullptr, "main 12");
  ASSERT_EQ(byId.error, kOk);
  EXPECT_FALSE(byId.record.byPoint);
  EXPECT_EQ(byId.record.widgetId, 12u);
  EXPECT_EQ(decodeProvenanceArguments(nullptr, "main").error, kBad);
  EXPECT_EQ(decodeProvenanceArguments(nullptr, "main 1 2 3").error, kBad);

  auto native = decodeNativeCommandArguments(nullptr, "open  side panel ");
  EXPECT_EQ(native.record.name, "open");
  EXPECT_EQ(native.record.label, "side panel");
}

// A test extension of the conversion questions: it describes the text token by token (first a
// text, then an integer, the rest floats), asks for the conversions and admits the values it is
// sent. firstMode 2 breaks the first answer's rule.
struct ConversionHook {
  // The hook is a plain function pointer with no context argument, so a test can reach it only
  // through statics. firstMode goes into the first answer, firstKind becomes the kind of field 0,
  // and passes counts the calls.
  static inline std::uint32_t firstMode = 1, firstKind = 0;
  static inline int passes = 0;
  static std::size_t hook(const void* request, std::size_t, void* answer, std::size_t capacity) {
    const auto* r = static_cast<const std::uint8_t*>(request);
    auto* out = static_cast<std::uint8_t*>(answer);
    const std::uint32_t length = get32(r + kAutomationRequestLengthAt);
    const std::string_view text(reinterpret_cast<const char*>(r + kAutomationRequestHead), length);
    const std::uint8_t pass = r[kAutomationRequestPassAt];
    ++passes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    // Records each token as offset and length within the text: "main 7 -120" gives (0,4), (5,1)
    // and (7,4). The check before emplace_back drops the empty run that trailing spaces leave.
    for (std::size_t i = 0; i < text.size();) {
      while (i < text.size() && text[i] == ' ') ++i;
      const std::size_t start = i;
      while (i < text.size() && text[i] != ' ') ++i;
      if (i > start) spans.emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(i - start));
    }
    const std::size_t size = kAutomationProgramHead + kAutomationFieldBytes * spans.size();
    if (size > capacity) return 0;
    // Bytes not written below must read as 0, among them the value slots of the first pass, which
    // has no values yet.
    std::memset(out, 0, size);
    put32(out + kProgramVersionAt, 1);
    put32(out + kProgramKindAt, r[kAutomationRequestKindAt]);
    put32(out + kProgramModeAt, pass == 0 ? firstMode : 2);
    put32(out + kProgramCountAt, static_cast<std::uint32_t>(spans.size()));
    for (std::size_t i = 0; i < spans.size(); ++i) {
      std::uint8_t* f = out + kAutomationProgramHead + kAutomationFieldBytes * i;
      // Kinds go by position, not by content: field 1 is always kind 1 and later fields kind 5,
      // even where the token would read as an integer.
      put32(f + kFieldKindAt, i == 0 ? firstKind : i == 1 ? 1 : 5);
      put32(f + kFieldOffsetAt, spans[i].first);
      put32(f + kFieldLengthAt, spans[i].second);
      // The second request carries the converted values behind the text, 12 bytes per field, with
      // the 8-byte value starting at byte 4. For field 2 of an 11-byte text that is 11 + 24 + 4 =
      // 39 bytes past the head. The position may be unaligned, hence memcpy.
      if (pass == 1) std::memcpy(f + kFieldValueAt, r + kAutomationRequestHead + length + 12 * i + 4, 8);
    }
    return size;
  }
};

TEST(AutomationDecodingTest, AConversionHookDecidesTheRecordAfterItsSecondPass) {
  // This test ends with firstMode at 2, so a repeated run in the same process depends on setting
  // it back here.
  ConversionHook::firstMode = 1;
  ConversionHook::passes = 0;
  const auto hooked = decodeWheelArguments(ConversionHook::hook, "main 7 -120");
  // One call describes the text and asks for conversions, the second returns the program with the
  // values filled in.
  EXPECT_EQ(ConversionHook::passes, 2);
  const auto builtin = decodeWheelArguments(nullptr, "main 7 -120");
  ASSERT_EQ(hooked.error, PlatformError::Success);
  EXPECT_EQ(hooked.record.label, builtin.record.label);
  EXPECT_EQ(hooked.record.widgetId, builtin.record.widgetId);
  EXPECT_EQ(hooked.record.deltaY, builtin.record.deltaY);
  EXPECT_EQ(hooked.record.deltaX, builtin.record.deltaX);
  // The hook's word stands: a text the built-in grammar refuses, described as a program, passes.
  const auto extra = decodeWheelArguments(ConversionHook::hook, "main 7 1 2");
  EXPECT_EQ(extra.record.deltaX, 2.0f);
  // A tray action of one field is an item of status item 1; two fields name both.
  ConversionHook::firstKind = 2;
  // In the record the status item comes before the item, yet a lone field has to land in the
  // second place. With "3 7" the first field is the status item.
  const auto one = decodeTrayActionArguments(ConversionHook::hook, "7");
  ASSERT_EQ(one.error, PlatformError::Success);
  EXPECT_EQ(one.record.statusItemId, 1u);
  EXPECT_EQ(one.record.itemId, 7u);
  const auto two = decodeTrayActionArguments(ConversionHook::hook, "3 7");
  EXPECT_EQ(two.record.statusItemId, 3u);
  EXPECT_EQ(two.record.itemId, 7u);
  ConversionHook::firstKind = 0;
  // A float field where the record wants an integer ends the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The third token gets kind 5 from its position, and itemIndex wants an integer. Mismatched
  // programs end the process instead of returning InvalidCommand, so only a death test can observe
  // them.
  EXPECT_DEATH((void)decodeContextMenuArguments(ConversionHook::hook, "main 7 1.5"), "invalid automation integer kind");
  ConversionHook::firstMode = 2;
  EXPECT_DEATH((void)decodeWheelArguments(ConversionHook::hook, "main 7 -120"), "automation conversion recipe expected");
}

}  // namespace
}  // namespace ui::automation
