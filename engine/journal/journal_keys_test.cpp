#include "engine/journal/journal_keys.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"

namespace engine::journal {
namespace {

using namespace std::string_literals;

const std::string kCandidate(64, 'c');
const std::string kRequest(64, 'e');

JournalKey sha(const std::string& bytes) {
  const auto d = platform::crypto::sha256(std::string_view(bytes));
  JournalKey k{};
  std::copy(d.begin(), d.end(), k.begin());
  return k;
}

// The byte layouts of the derived keys, written out from their definitions: domain text, one
// zero byte, the fields as texts, single bytes as one byte.
TEST(JournalKeys, DerivedKeysHashTheirDomainAndFieldsByteForByte) {
  EXPECT_EQ(digestText("call-1"), sha("call-1"));
  EXPECT_EQ(runKey("00112233445566778899aabb"), sha("00112233445566778899aabb"));
  EXPECT_EQ(ruleFilterKey("call-1", 1), sha("quarniks-project-rule-filter-key-v1\0call-1\x01"s));
  EXPECT_EQ(formalPairKey("call-1", kCandidate, 2),
            sha("quarniks-formal-pair-key-v1\0call-1\0"s + kCandidate + "\x01"s));
  EXPECT_EQ(formalEventKey("call-1", kCandidate, 3, kRequest),
            sha("quarniks-formal-event-key-v3\0call-1\0"s + kCandidate + "\x03"s + kRequest));
}

TEST(JournalKeys, PhasesAndOperationsSeparateTheKeysTheyShould) {
  EXPECT_NE(ruleFilterKey("d", 0), ruleFilterKey("d", 1));
  // Pre and post decisions of one candidate pair up; a recovery decision pairs apart.
  EXPECT_EQ(formalPairKey("d", kCandidate, 0), formalPairKey("d", kCandidate, 1));
  EXPECT_NE(formalPairKey("d", kCandidate, 2), formalPairKey("d", kCandidate, 0));
  EXPECT_EQ(formalPairKey("d", kCandidate, 2), formalPairKey("d", kCandidate, 3));
  // Only the two low bits of the operation enter an event key.
  EXPECT_NE(formalEventKey("d", kCandidate, 0, kRequest), formalEventKey("d", kCandidate, 1, kRequest));
  EXPECT_EQ(formalEventKey("d", kCandidate, 5, kRequest), formalEventKey("d", kCandidate, 1, kRequest));
  // The zero byte after the dispatch id keeps "ab"+"c…" apart from "a"+"bc…".
  EXPECT_NE(formalPairKey("ab", kCandidate, 0), formalPairKey("a", "b" + kCandidate.substr(1), 0));
}

TEST(JournalKeys, AttemptKeyDecodesLowerHexOnly) {
  const std::string id = "00ff10" + std::string(58, 'a');
  const auto key = attemptKey(id);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*key)[0], 0x00);
  EXPECT_EQ((*key)[1], 0xff);
  EXPECT_EQ((*key)[2], 0x10);
  EXPECT_EQ((*key)[31], 0xaa);
  for (const std::string& bad : {"A" + std::string(63, '0'), std::string(63, '0'), std::string(65, '0'),
                                 "g" + std::string(63, '0')})
    EXPECT_FALSE(attemptKey(bad).has_value()) << bad;
}

// Every byte that is not a lower-case hex digit is refused, first, in the middle or last.
TEST(JournalKeys, HexChecksRefuseEveryOtherByteAtEveryEnd) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool digit = kDigits.find(c) != std::string_view::npos;
    for (const std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{63}}) {
      std::string text(64, '7');
      text[at] = c;
      EXPECT_EQ(isLowerHex(text), digit) << b << " at " << at;
      EXPECT_EQ(attemptKey(text).has_value(), digit) << b << " at " << at;
    }
  }
  EXPECT_TRUE(isLowerHex(""));
}

// Every digit at every position lands in its byte's nibble; and a text of any length is hex
// only when each of its bytes is, the last of a length's words and the bytes after them alike.
TEST(JournalKeys, AttemptKeyDecodesEveryDigitAtEveryPosition) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  for (std::size_t at = 0; at < 64; ++at) {
    for (std::size_t d = 0; d < kDigits.size(); ++d) {
      std::string text(64, '0');
      text[at] = kDigits[d];
      text[63 - at] = text[63 - at] == '0' ? 'f' : text[63 - at];
      const auto key = attemptKey(text);
      ASSERT_TRUE(key.has_value()) << text;
      for (std::size_t i = 0; i < 32; ++i) {
        const auto value = [&](std::size_t k) { return static_cast<int>(kDigits.find(text[k])); };
        ASSERT_EQ((*key)[i], value(2 * i) * 16 + value(2 * i + 1)) << text << " byte " << i;
      }
    }
  }
  for (std::size_t size = 1; size <= 40; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (const char bad : {'/', ':', '`', 'g', 'F', '\x80', '\xb0', '\xe1'}) {
        std::string text(size, 'c');
        text[at] = bad;
        EXPECT_FALSE(isLowerHex(text)) << size << " " << at << " " << static_cast<int>(bad);
      }
    }
    EXPECT_TRUE(isLowerHex(std::string(size, '9')));
  }
}

TEST(JournalKeys, DigestPredicates) {
  const std::string zeros(64, '0');
  EXPECT_TRUE(isDigestHex(zeros));
  EXPECT_TRUE(isZeroDigestHex(zeros));
  EXPECT_FALSE(isDigestHex("A" + zeros.substr(1)));  // hexadecimal, but not lower case
  EXPECT_FALSE(isDigestHex(zeros.substr(1)));
  EXPECT_FALSE(isZeroDigestHex("1" + zeros.substr(1)));
  EXPECT_TRUE(isLowerHex("0123456789abcdef"));
  EXPECT_FALSE(isLowerHex("x"));

  using tools::ReplayClass;
  using tools::ReplayKind;
  struct Case {
    ReplayClass replayClass;
    bool valid;
  };
  const Case cases[] = {
      {{ReplayKind::Never, {}, ""}, true},
      {{ReplayKind::ReadOnly, {}, ""}, true},
      {{ReplayKind::Idempotent, {}, std::string(64, 'b')}, true},
      {{ReplayKind::Idempotent, {}, zeros}, false},
      {{ReplayKind::Idempotent, {}, std::string(64, 'B')}, false},
      {{ReplayKind::Reobservable, tools::ReobservableKind::HostResource, std::string(64, '1')}, true},
      {{ReplayKind::Reobservable, tools::ReobservableKind::FileTarget, zeros}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(replayClassIsValid(c.replayClass), c.valid) << c.replayClass.digest;

  EXPECT_TRUE(isCheckerFailureName("timeout"));
  EXPECT_TRUE(isCheckerFailureName("request_oversize"));
  EXPECT_TRUE(isCheckerFailureName("inconsistent_verdict"));
  EXPECT_FALSE(isCheckerFailureName("none"));
  EXPECT_FALSE(isCheckerFailureName("Timeout"));
  EXPECT_FALSE(isCheckerFailureName(""));
}

TEST(JournalKeys, BindingsCompareEveryField) {
  const std::string a(64, 'a'), b(64, 'b');
  const RuleBinding rule{7, 3, a, a, a};
  EXPECT_TRUE(sameRuleBinding(rule, RuleBinding{7, 3, a, a, a}));
  EXPECT_FALSE(sameRuleBinding(rule, RuleBinding{8, 3, a, a, a}));
  EXPECT_FALSE(sameRuleBinding(rule, RuleBinding{7, 4, a, a, a}));
  EXPECT_FALSE(sameRuleBinding(rule, RuleBinding{7, 3, a, a, b}));
  const FormalBinding formal{7, a, a, a, false};
  EXPECT_TRUE(sameFormalBinding(formal, FormalBinding{7, a, a, a, false}));
  EXPECT_FALSE(sameFormalBinding(formal, FormalBinding{7, a, a, a, true}));
  EXPECT_FALSE(sameFormalBinding(formal, FormalBinding{7, a, b, a, false}));
}

TEST(JournalKeys, RecurringTextDigestsAreTheTextDigestEveryTime) {
  // Texts of every length around the kept limit, texts that differ only in their last byte or
  // length, and many more texts than kept slots, in an order that revisits each several times.
  std::vector<std::string> texts = {""s, "a"s, "b"s, "ab"s, "ba"s, "bash"s, "bash\0"s, std::string(63, 'x'),
                                    std::string(64, 'x'), std::string(65, 'x'), std::string(64, 'y')};
  for (int i = 0; i < 40; ++i) texts.push_back("tool_" + std::to_string(i));
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string& t = texts[(i * 7 + static_cast<std::size_t>(round)) % texts.size()];
      ASSERT_EQ(digestRecurringText(t), sha(t)) << "round " << round << " text '" << t << "'";
      ASSERT_EQ(digestRecurringText(t), digestText(t));
    }
  }
}

}  // namespace
}  // namespace engine::journal
