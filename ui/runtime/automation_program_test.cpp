// The automation-conversion exchange with a test extension that describes a text token by token
// (first token text, second an integer, the rest floats), asks for the conversions and admits
// what it was sent; knobs break one rule at a time. Broken answers end the process: checked in
// death tests (a child process, its standard error).
#include "ui/runtime/automation_program.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ui/runtime/packet_fields.h"

namespace ui {
namespace {

// Stands in for the extension on the far side of the exchange. It is passed as a bare function
// pointer with no context argument, so its knobs and recordings are static and shared by the whole
// process; a test that changes a knob relies on reset() having run first. The defaults describe a
// well-behaved extension: mode 1 in the first pass asks for conversions, mode 2 in the second
// admits the program, and mode 0 in either pass is a refusal.
struct RecipeHook {
  static inline std::uint32_t firstMode = 1, secondMode = 2, version = 1, recipe = 0;
  static inline std::int32_t countDelta = 0;    // added to the second pass's field count
  static inline std::uint32_t spanPastText = 0;  // added to the last field's length
  static inline std::uint32_t firstFieldKind = 0;
  static inline std::vector<std::uint32_t> passes;
  static inline std::vector<std::uint8_t> lastRequest;

  // Leaves lastRequest alone because each hook call overwrites it, whereas passes only grows and
  // would carry over.
  static void reset() {
    firstMode = 1, secondMode = 2, version = 1, recipe = 0, countDelta = 0, spanPastText = 0, firstFieldKind = 0;
    passes.clear();
  }

  // Plays both passes from one body: the request's pass byte picks the mode, and only in pass 1
  // are converted values read back from behind the text and copied into the fields. The return
  // value is the program's size in bytes.
  static std::size_t hook(const void* request, std::size_t length, void* answer, std::size_t capacity) {
    const auto* r = static_cast<const std::uint8_t*>(request);
    lastRequest.assign(r, r + length);
    auto* out = static_cast<std::uint8_t*>(answer);
    const std::uint32_t textLength = get32(r + kAutomationRequestLengthAt);
    const std::string_view text(reinterpret_cast<const char*>(r + kAutomationRequestHead), textLength);
    const std::uint8_t pass = r[kAutomationRequestPassAt];
    passes.push_back(pass);
    // The tokens' spans.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    // Runs of spaces separate tokens: "main 7 -120" gives the (offset, length) pairs (0, 4), (5,
    // 1) and (7, 4).
    for (std::size_t i = 0; i < text.size();) {
      while (i < text.size() && text[i] == ' ') ++i;
      const std::size_t start = i;
      while (i < text.size() && text[i] != ' ') ++i;
      // Trailing spaces leave i equal to start at the end of the text; without this test they
      // would add an empty field.
      if (i > start) spans.emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(i - start));
    }
    std::uint32_t count = static_cast<std::uint32_t>(spans.size());
    // The delta is applied in signed arithmetic and only to the second answer, so with -1 the two
    // passes disagree: three fields described first, then two.
    if (pass == 1) count = static_cast<std::uint32_t>(static_cast<std::int32_t>(count) + countDelta);
    const std::size_t size = kAutomationProgramHead + kAutomationFieldBytes * count;
    // Reports one more than the capacity without having written a byte of the answer.
    if (size > capacity) return capacity + 1;
    // Clearing first gives the parts not written below a defined zero: action, flags, the values
    // in pass 0 and the value of a field that was not converted.
    std::memset(out, 0, size);
    put32(out + kProgramVersionAt, version);
    put32(out + kProgramKindAt, r[kAutomationRequestKindAt]);
    put32(out + kProgramModeAt, pass == 0 ? firstMode : secondMode);
    put32(out + kProgramCountAt, count);
    // The second bound keeps a positive countDelta from reading past the spans; the surplus fields
    // stay zero.
    for (std::uint32_t i = 0; i < count && i < spans.size(); ++i) {
      std::uint8_t* f = out + kAutomationProgramHead + kAutomationFieldBytes * i;
      // The first token is text (0), the second an integer (1), later ones floats (5).
      const std::uint32_t kind = i == 0 ? firstFieldKind : i == 1 ? 1 : 5;
      put32(f + kFieldKindAt, kind);
      put32(f + kFieldOffsetAt, spans[i].first);
      // In "main 7 -120" the last span ends at 7 + 4 = 11, exactly the text's length, so an excess
      // of 1 already points outside the text.
      put32(f + kFieldLengthAt, spans[i].second + (i + 1 == spans.size() ? spanPastText : 0));
      put32(f + kFieldRecipeAt, recipe);
      if (pass == 1) {
        // The runtime's conversion, as sent: presence, then the value.
        const std::uint8_t* v = r + kAutomationRequestHead + textLength + kAutomationValueBytes * i;
        std::uint64_t value;
        // Copied bytewise because the values follow a text of arbitrary length and need not be
        // aligned: after 11 bytes of text they begin at 16 + 11 = 27.
        std::memcpy(&value, v + 4, 8);
        if (get32(v) == 1) put64(f + kFieldValueAt, value);
      }
    }
    return size;
  }
};

class AutomationProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RecipeHook::reset();
    // In this style the child starts the test program afresh and runs the test again up to the
    // statement expected to die, so SetUp and the knob settings before it are repeated there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  // The final 0 is the field limit of string lists; a wheel program with three fields is still
  // accepted with it.
  AutomationProgramResult build(std::string_view text, AutomationProgramKind kind = AutomationProgramKind::wheel) {
    return buildAutomationProgram(RecipeHook::hook, kind, text, 0);
  }
};

TEST(AutomationProgramLayoutTest, OffsetsArePinned) {
  EXPECT_EQ(kAutomationProgramRequest, 346);
  EXPECT_EQ(kAutomationRequestHead, 16u);
  EXPECT_EQ(kAutomationRequestKindAt, 2u);
  EXPECT_EQ(kAutomationRequestPassAt, 3u);
  EXPECT_EQ(kAutomationRequestLengthAt, 4u);
  EXPECT_EQ(kAutomationRequestCapacityAt, 8u);
  EXPECT_EQ(kAutomationValueBytes, 12u);
  EXPECT_EQ(kAutomationProgramHead, 24u);
  EXPECT_EQ(kAutomationFieldBytes, 24u);
  // Six consecutive 32-bit words at 0, 4 and so on up to 20 fill the 24-byte program header
  // exactly.
  const std::size_t header[] = {kProgramVersionAt, kProgramKindAt, kProgramModeAt,
                                kProgramActionAt, kProgramFlagsAt, kProgramCountAt};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(header[i], 4 * i);
  EXPECT_EQ(kFieldKindAt, 0u);
  EXPECT_EQ(kFieldOffsetAt, 4u);
  EXPECT_EQ(kFieldLengthAt, 8u);
  EXPECT_EQ(kFieldRecipeAt, 12u);
  EXPECT_EQ(kFieldValueAt, 16u);
}

TEST_F(AutomationProgramTest, RecipesAreConvertedBetweenThePassesAndTheSecondAnswerIsTheProgram) {
  const std::string_view text = "main 7 -120";
  const AutomationProgramResult r = build(text);
  ASSERT_EQ(r.status, PlatformError::Success);
  EXPECT_EQ(RecipeHook::passes, (std::vector<std::uint32_t>{0, 1}));
  // The second request: the header, the text, then one value per field.
  const auto& q = RecipeHook::lastRequest;
  // 16 header bytes, 11 of text and 3 x 12 of values: 63 in all.
  ASSERT_EQ(q.size(), kAutomationRequestHead + text.size() + 3 * kAutomationValueBytes);
  // The request number takes two bytes, low byte first: 90 + 1 x 256 = 346.
  EXPECT_EQ(q[0] | q[1] << 8, 346);
  EXPECT_EQ(q[kAutomationRequestKindAt], 8);
  EXPECT_EQ(q[kAutomationRequestPassAt], 1);
  EXPECT_EQ(get32(q.data() + kAutomationRequestLengthAt), text.size());
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(q.data() + kAutomationRequestHead), text.size()), text);
  const std::uint8_t* values = q.data() + kAutomationRequestHead + text.size();
  EXPECT_EQ(get32(values), 0u);  // a text field is not converted
  EXPECT_EQ(get32(values + 12), 1u);
  // The second value starts at 12 and its presence word takes 4 bytes, so 16 is the low byte of
  // the integer.
  EXPECT_EQ(values[16], 7);

  const AutomationProgram& p = r.program;
  ASSERT_EQ(p.fieldCount(), 3u);
  EXPECT_EQ(automationTextField(p, 0), "main");
  EXPECT_EQ(automationIntegerField(p, 1), 7u);
  EXPECT_EQ(automationFloatField(p, 2), -120.0f);
}

TEST_F(AutomationProgramTest, RefusalsAreInvalidCommandAndAnUnadmittedStringListIsRead) {
  RecipeHook::firstMode = 0;
  EXPECT_EQ(build("main 7").status, PlatformError::InvalidCommand);
  // Checked before the next build, which would add to the list: a refusal in the first pass ends
  // the exchange, and no second request is sent.
  EXPECT_EQ(RecipeHook::passes.size(), 1u);
  const AutomationProgramResult strings = buildAutomationProgram(RecipeHook::hook, AutomationProgramKind::strings, "a b", 4097);
  EXPECT_EQ(strings.status, PlatformError::Success);
  // Success alone does not mean admitted for a string list; the mode still tells the caller.
  EXPECT_EQ(strings.program.mode(), 0u);
  RecipeHook::firstMode = 1;
  RecipeHook::secondMode = 0;
  // This refusal comes after the conversions were sent, and is answered with the same status.
  EXPECT_EQ(build("main 7").status, PlatformError::InvalidCommand);
}

TEST(AutomationSpanConversionTest, EachFieldKindHasItsRule) {
  struct Case {
    std::uint32_t kind;
    std::string_view span;
    std::optional<std::uint64_t> want;
  };
  std::uint32_t half;
  const float f = 0.5f;
  // A float is carried as its bit pattern in the low 32 bits, so the expected value is 0.5f's
  // bits, not a number converted to an integer.
  std::memcpy(&half, &f, 4);
  // Limits come in pairs: the largest value of kinds 1 and 2 converts, and one more gives nothing.
  // Underscores may stand between digits but not at either end, kind 4 takes no sign, and kinds 0,
  // 6 and 7 convert nothing.
  const Case cases[] = {
      {1, "1_000", 1000},       {1, "+18446744073709551615", UINT64_MAX}, {1, "18446744073709551616", std::nullopt},
      {3, "-0", 0},             {2, "4294967295", 4294967295u},           {2, "4294967296", std::nullopt},
      {4, "12_3", 123},         {4, "+1", std::nullopt},                  {4, "_1", std::nullopt},
      {4, "1_", std::nullopt},  {5, "0.5", half},                         {5, "inf", std::nullopt},
      {0, "7", std::nullopt},   {6, "7", std::nullopt},                   {7, "7", std::nullopt},
      {1, "7x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.span));
    EXPECT_EQ(convertAutomationSpan(c.kind, c.span), c.want);
  }
}

TEST_F(AutomationProgramTest, BrokenAnswersEndTheProcessWithTheirText) {
  struct Case {
    const char* text;
    void (*breakIt)();
  };
  const Case cases[] = {
      {"automation conversion recipe expected", [] { RecipeHook::firstMode = 2; }},
      {"invalid automation borrowed span", [] { RecipeHook::spanPastText = 1; }},
      {"invalid automation program header", [] { RecipeHook::version = 2; }},
      {"invalid automation conversion recipe", [] { RecipeHook::recipe = 4; }},
      {"automation admission expected", [] { RecipeHook::secondMode = 1; }},
      {"automation admission expected", [] { RecipeHook::countDelta = -1; }},
      {"invalid automation program header", [] { RecipeHook::firstMode = 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Without this the knobs would add up from case to case, and an earlier broken rule could end
    // the process with the wrong text.
    RecipeHook::reset();
    c.breakIt();
    EXPECT_DEATH((void)build("main 7 -120"), c.text);
  }
}

TEST_F(AutomationProgramTest, ExtentAndCountRulesHoldAtTheirLimits) {
  // An answer shorter than its header, or not 24 + 24 x count bytes.
  static const ExtensionHook shortAnswer = [](const void*, std::size_t, void*, std::size_t) -> std::size_t { return 23; };
  EXPECT_DEATH((void)buildAutomationProgram(shortAnswer, AutomationProgramKind::wheel, "a", 0),
               "invalid automation program extent");
  static const ExtensionHook uneven = [](const void* q, std::size_t l, void* a, std::size_t c) -> std::size_t {
    // One field makes 24 + 24 = 48 bytes; claiming 49 no longer matches the count.
    return RecipeHook::hook(q, l, a, c) + 1;
  };
  EXPECT_DEATH((void)buildAutomationProgram(uneven, AutomationProgramKind::wheel, "a", 0),
               "invalid automation program extent");
  // A string list may hold as many fields as its caller allows, and no more.
  const AutomationProgramResult two = buildAutomationProgram(RecipeHook::hook, AutomationProgramKind::strings, "a b", 2);
  EXPECT_EQ(two.status, PlatformError::Success);
  EXPECT_DEATH((void)buildAutomationProgram(RecipeHook::hook, AutomationProgramKind::strings, "a b c", 2),
               "invalid automation field count");
}

TEST_F(AutomationProgramTest, FieldReadersCheckKindWidthAndPresence) {
  const AutomationProgramResult r = build("main 4294967296 1");
  ASSERT_EQ(r.status, PlatformError::Success);
  EXPECT_EQ(automationIntegerField(r.program, 1), 4294967296u);
  // The value is 2^32, one above the maximum passed here, though the same field reads well without
  // that argument.
  EXPECT_DEATH((void)automationIntegerField(r.program, 1, UINT32_MAX), "invalid automation integer width");
  EXPECT_DEATH((void)automationTextField(r.program, 1), "invalid automation string kind");
  EXPECT_DEATH((void)automationIntegerField(r.program, 0), "invalid automation integer kind");
  EXPECT_DEATH((void)automationFloatField(r.program, 0), "invalid automation float kind");
  // Three fields have indices 0 to 2, so 3 is the first missing one.
  EXPECT_DEATH((void)automationFloatField(r.program, 3), "missing automation field");
}

}  // namespace
}  // namespace ui
