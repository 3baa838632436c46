// The argument decoders of widget actions on both roads: the built-in splitting, and a test
// conversion extension that describes the text token by token with a chosen field kind (0 a
// string, 5 a float, 1 an integer), asks for the conversions and admits what it is sent.
#include "ui/input/automation_decoders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ui/runtime/automation_program.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

// The settings are static because the hook is a bare function pointer and receives no object.
struct TokenHook {
  static inline std::uint32_t fieldKind = 0, firstMode = 1;
  static std::size_t hook(const void* request, std::size_t, void* answer, std::size_t capacity) {
    const auto* r = static_cast<const std::uint8_t*>(request);
    auto* out = static_cast<std::uint8_t*>(answer);
    const std::uint32_t length = get32(r + kAutomationRequestLengthAt);
    const std::string_view text(reinterpret_cast<const char*>(r + kAutomationRequestHead), length);
    // Pass 0 answers with firstMode, where 1 asks for conversions; pass 1 brings the converted
    // values and is answered with mode 2.
    const std::uint8_t pass = r[kAutomationRequestPassAt];
    // Offsets count from the start of the text, not of the request.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    for (std::size_t i = 0; i < text.size();) {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
      const std::size_t start = i;
      while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
      if (i > start) spans.emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(i - start));
    }
    const std::size_t size = kAutomationProgramHead + kAutomationFieldBytes * spans.size();
    // When the program does not fit, the needed size is returned and nothing is written.
    if (size > capacity) return size;
    // Clearing first leaves the value bytes zero on pass 0, when no conversions have arrived yet.
    std::memset(out, 0, size);
    put32(out + kProgramVersionAt, 1);
    put32(out + kProgramKindAt, r[kAutomationRequestKindAt]);
    put32(out + kProgramModeAt, pass == 0 ? firstMode : 2);
    put32(out + kProgramCountAt, static_cast<std::uint32_t>(spans.size()));
    for (std::size_t i = 0; i < spans.size(); ++i) {
      std::uint8_t* f = out + kAutomationProgramHead + kAutomationFieldBytes * i;
      put32(f + kFieldKindAt, fieldKind);
      put32(f + kFieldOffsetAt, spans[i].first);
      put32(f + kFieldLengthAt, spans[i].second);
      // Conversions follow the text as 12-byte records whose last 8 bytes are the value. For "5
      // -3", 4 bytes long, the second field's value starts 4 + 12 + 4 = 20 bytes past the request
      // head.
      if (pass == 1) std::memcpy(f + kFieldValueAt, r + kAutomationRequestHead + length + 12 * i + 4, 8);
    }
    return size;
  }
};

// Resets the hook's static settings before each test, since a test that changes them would
// otherwise affect the next.
class AutomationDecodersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TokenHook::fieldKind = 0;
    TokenHook::firstMode = 1;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  // Sized to the decoder's own upper limit, so passing that limit as the capacity stays within the
  // array.
  Text entries_[kMaxAutomationStrings];
};

TEST_F(AutomationDecodersTest, BothRoadsSplitStringsAlike) {
  // Leading, middle and trailing separators are all present; the tokens sit at offsets 2 and 8,
  // each 5 bytes long.
  const std::string_view text = "  a.txt\tb.txt\n";
  const AutomationStrings builtin = decodeAutomationStrings(nullptr, text, entries_, kMaxAutomationStrings);
  ASSERT_EQ(builtin.status, PlatformError::Success);
  ASSERT_EQ(builtin.count, 2u);
  EXPECT_EQ(entries_[1].view(), "b.txt");
  const AutomationStrings hooked = decodeAutomationStrings(TokenHook::hook, text, entries_, kMaxAutomationStrings);
  ASSERT_EQ(hooked.status, PlatformError::Success);
  ASSERT_EQ(hooked.count, 2u);
  EXPECT_EQ(entries_[0].view(), "a.txt");
  EXPECT_EQ(entries_[1].view(), "b.txt");
  // Not admitted: a refusal.
  TokenHook::firstMode = 0;
  EXPECT_EQ(decodeAutomationStrings(TokenHook::hook, text, entries_, kMaxAutomationStrings).status,
            PlatformError::InvalidCommand);
  // Separators alone yield no entry, which is a refusal for strings although the float pair has a
  // default for it.
  EXPECT_EQ(decodeAutomationStrings(nullptr, " \t", entries_, kMaxAutomationStrings).status, PlatformError::InvalidCommand);
}

TEST_F(AutomationDecodersTest, BothRoadsReadAFloatPairAlike) {
  // Kind 5 marks the fields as floats, which the pair decoder requires; the default of 0 would
  // describe strings.
  TokenHook::fieldKind = 5;
  const AutomationFloatPair builtin = decodeAutomationFloatPair(nullptr, "5 -3");
  // The hook only marks where the tokens are and copies back the values it is sent, so equal
  // results show that the supplied conversions agree with the built-in parsing.
  const AutomationFloatPair hooked = decodeAutomationFloatPair(TokenHook::hook, "5 -3");
  ASSERT_EQ(hooked.status, PlatformError::Success);
  EXPECT_EQ(hooked.x, builtin.x);
  EXPECT_EQ(hooked.y, builtin.y);
  EXPECT_EQ(decodeAutomationFloatPair(nullptr, "").x, 16.0f);
}

TEST_F(AutomationDecodersTest, FieldsOfTheWrongKindEndTheProcess) {
  // Integer fields suit neither decoder, so one setting triggers both kind errors.
  TokenHook::fieldKind = 1;
  EXPECT_DEATH((void)decodeAutomationStrings(TokenHook::hook, "a b", entries_, kMaxAutomationStrings),
               "invalid automation string kind");
  EXPECT_DEATH((void)decodeAutomationFloatPair(TokenHook::hook, "5 -3"), "invalid automation float kind");
  TokenHook::fieldKind = 5;
  // The kind is now right but the text has a single token, so it is the read of field 1 that
  // fails.
  EXPECT_DEATH((void)decodeAutomationFloatPair(TokenHook::hook, "5"), "missing automation field");
  // More strings than the caller holds.
  EXPECT_DEATH((void)decodeAutomationStrings(TokenHook::hook, "a b c", entries_, 2), "invalid automation field count");
}

}  // namespace
}  // namespace ui::input
