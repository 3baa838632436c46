#include "app/stores/budget.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/known_secrets.h"
#include "app/stores/history_vocabulary.h"
#include "tests/support/matchers.h"

namespace app {
namespace {

class BudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wb->allocator = &alloc.allocator();
    ASSERT_TRUE(createKnownSecretRecord(*wb).has_value());
  }
  void TearDown() override {
    releaseKnownSecretRecord(*wb);
    EXPECT_EQ(alloc.liveBlocks(), 0u);
  }
  void setPrimary(std::string_view secret) {
    std::memcpy(wb->knownSecrets.primary, secret.data(), secret.size());
    wb->knownSecrets.primaryLength = secret.size();
  }
  TaskSlot& bindTask(std::size_t row, std::uint8_t bindingState, const std::string& secret) {
    TaskSlot& t = wb->tasks[row];
    t.present = 1;
    t.bindingState = bindingState;
    t.bindingSecret = byteText(secret);
    return t;
  }
  std::string take(const BudgetedText& t) {
    std::string s(t.pointer, t.length);
    freeBudgeted(*wb, t.pointer, t.length);
    return s;
  }

  TestStateAllocator alloc;
  std::unique_ptr<Workbench> wb = std::make_unique<Workbench>();
};

TEST_F(BudgetTest, CopiesCutBeforeTheFirstCharacterThatDoesNotFit) {
  struct Case { std::string_view name; std::string text; std::uint64_t limit; std::string want; bool truncated; };
  const Case cases[] = {
      {"abc limit 2", "abc", 2, "ab", true},
      {"limit inside a three-byte character", "a\xE2\x82\xAC" "b", 2, "a", true},
      {"limit just after it", "a\xE2\x82\xAC" "b", 4, "a\xE2\x82\xAC", true},
      {"whole text", "a\xE2\x82\xAC" "b", 100, "a\xE2\x82\xAC" "b", false},
      {"a stray continuation byte is one character", "\x80\x80z", 2, "\x80\x80", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = copyTextWithinBudget(*wb, c.text, c.limit, {});
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->truncated, c.truncated ? 1 : 0);
    EXPECT_EQ(copy->redacted, 0);
    EXPECT_EQ(wb->budgetUsed, c.want.size());
    EXPECT_EQ(take(*copy), c.want);
    EXPECT_EQ(wb->budgetUsed, 0u);
  }
}

TEST_F(BudgetTest, MasksEachOccurrenceWithAtMostThreeStars) {
  struct Case { std::string_view name; std::string text, secret, want; };
  const Case cases[] = {
      {"four-byte secret", "k3y!", "k3y!", "***"},
      {"two-byte secret", "ab", "ab", "**"},
      {"one-byte secret", "xqx", "q", "x*x"},
      {"twice", "a-SECRET-b-SECRET", "SECRET", "a-***-b-***"},
      {"ends inside a multi-byte character", "xy\xE2\x82\xAC" "z", "y\xE2", "x***z"},
      {"starts inside a multi-byte character", "\xE2\x82\xAC" "z", "\x82\xAC" "z", "***"},
      {"overlapping occurrences", "aaaa", "aa", "****"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = copyTextWithinBudget(*wb, c.text, 1000, c.secret);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->redacted, 1);
    EXPECT_EQ(copy->truncated, 0);
    EXPECT_EQ(take(*copy), c.want);
  }
  // Masks that do not fit the limit end the copy before them.
  auto cut = copyTextWithinBudget(*wb, "ab SECRET", 5, "SECRET");
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->truncated, 1);
  EXPECT_EQ(cut->redacted, 0);
  EXPECT_EQ(take(*cut), "ab ");
}

// The copier finds occurrences by a substring search; this is the character-by-character rule
// it must agree with, run over random texts of ASCII, multi-byte and stray bytes.
std::string referenceCopy(std::string_view text, std::uint64_t limit, std::string_view secret, bool& truncated) {
  const std::size_t c = std::min<std::size_t>(text.size(), limit);
  std::string out;
  std::size_t p = 0;
  while (p < text.size()) {
    if (auto e = findUtf8Substring(text, p, secret)) {
      const std::size_t k = std::min<std::size_t>(*e - p, 3);
      if (k > c - out.size()) break;
      out.append(k, '*');
      p = *e;
      continue;
    }
    const std::size_t k = utf8CharLength(text, p);
    if (k > c - out.size()) break;
    out.append(text.substr(p, k));
    p += k;
  }
  truncated = p != text.size();
  return out;
}

TEST_F(BudgetTest, TheFastCopyAgreesWithTheCharacterRule) {
  std::mt19937 rng(7);
  const std::string pieces[] = {"a", "b", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "ab", "\x80", "\xFF"};
  // Half the rounds draw valid UTF-8 only (the copier's fast path), half any bytes; long texts
  // cross the 16-byte blocks of the ASCII scan.
  for (int round = 0; round < 6000; ++round) {
    const std::size_t kinds = round % 2 == 0 ? 6 : 8;
    std::string text, secret;
    const int n = static_cast<int>(rng() % (round % 3 == 0 ? 60 : 12));
    for (int i = 0; i < n; ++i) text += pieces[rng() % kinds];
    const int m = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < m; ++i) secret += pieces[rng() % 8];
    if (rng() % 3 == 0 && secret.size() > 1) secret = secret.substr(1);  // start mid-character
    const std::uint64_t limit = rng() % (text.size() + 4);
    bool truncated = false;
    const std::string want = referenceCopy(text, limit, secret, truncated);
    auto copy = copyTextWithinBudget(*wb, text, limit, secret);
    ASSERT_TRUE(copy.has_value());
    ASSERT_EQ(take(*copy), want) << "text " << ::testing::PrintToString(text) << " secret "
                                 << ::testing::PrintToString(secret) << " limit " << limit;
    ASSERT_EQ(copy->truncated, truncated ? 1 : 0);
  }
}

TEST_F(BudgetTest, ASecretBeginningInsideAMatchIsMaskedToItsEnd) {
  // "abc" and "bcdefghij" overlap in "abcdefghij": masking "abc" alone would leave "defghij",
  // the tail of the second, in the clear.
  setPrimary("abc");
  std::string other = "bcdefghij", third = "hijklm";
  bindTask(3, 2, other);
  EXPECT_EQ(matchSecretAt(*wb, "abcdefghij!", 0), 10u);
  // The span grows as far as a chain of overlapping secrets reaches.
  bindTask(4, 2, third);
  EXPECT_EQ(matchSecretAt(*wb, "abcdefghijklm!", 0), 13u);
  // A secret that begins after the span is not part of it.
  EXPECT_EQ(matchSecretAt(*wb, "abc bcdefghij", 0), 3u);
  // Nor is one that begins right at the span's end: it is the next match.
  EXPECT_EQ(matchSecretAt(*wb, "abcbcdefghij", 0), 3u);
}

// A secret whose end repeats its beginning can occur twice overlapping. The mask covers both:
// stopping at the first one's end would show the second one's tail, and with the head that
// tail repeats, the whole secret ("abcXabc" in "abcXabcXabc" would leave "***Xabc"). Both
// walks of the copier (valid UTF-8 and not), and a mask that must fit the limit.
TEST_F(BudgetTest, ASecretOverlappingItselfIsMaskedToTheLastOccurrencesEnd) {
  struct Case { std::string_view name; std::string text, secret, want; };
  const Case cases[] = {
      {"aba in ababa", "ababa", "aba", "***"},
      {"a key repeating its head", "<abcXabcXabc>", "abcXabc", "<***>"},
      {"a chain of three", "abcXabcXabcXabc!", "abcXabc", "***!"},
      {"a two-byte secret over three bytes", "aaa", "aa", "***"},
      {"back to back is two masks", "abcabc", "abc", "******"},
      {"the second ends inside a character", "\xC3x\xC3x\xC3\xA9!", "\xC3x\xC3", "***!"},
      {"beside a stray byte", "\xFF" "ababa", "aba", "\xFF***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = copyTextWithinBudget(*wb, c.text, 1000, c.secret);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->redacted, 1);
    EXPECT_EQ(copy->truncated, 0);
    EXPECT_EQ(take(*copy), c.want);
  }
  auto cut = copyTextWithinBudget(*wb, "x ababa y", 6, "aba");
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->truncated, 1);
  EXPECT_EQ(take(*cut), "x *** ");
}

// A captured secret that occurs in the text is masked in a block of its own before the copy;
// when that block cannot be had the copy fails as out of memory, charging nothing, rather than
// letting the secret into the state.
TEST_F(BudgetTest, ACopyThatCannotMaskACapturedSecretFails) {
  ASSERT_TRUE(rememberKnownSecret("test/premask", "captured-token-1"));
  alloc.refuseRequest(alloc.requests() + 1);
  EXPECT_THAT(copyTextWithinBudget(*wb, "a captured-token-1 b", 100, {}), ErrorIs(Error::OutOfMemory));
  EXPECT_EQ(wb->budgetUsed, 0u);
  wb->budgetUsed = 40;
  alloc.refuseRequest(alloc.requests() + 1);
  EXPECT_THAT(copyTextWithinBudgetRefunding(*wb, "a captured-token-1 b", 100, {}, 30), ErrorIs(Error::OutOfMemory));
  EXPECT_EQ(wb->budgetUsed, 40u);
  wb->budgetUsed = 0;
  alloc.refuseRequest(0);
  auto copy = copyTextWithinBudget(*wb, "a captured-token-1 b", 100, {});
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->redacted, 1);
  EXPECT_EQ(take(*copy), "a *** b");
  forgetKnownSecret("test/premask");
}

// Captured secrets are masked together: one that begins inside another's occurrence and runs
// past it is masked to its own end, whichever of them the set visits first, so neither the tail
// of the second nor the head of the first is left in the clear. A mask starts with the longest
// captured secret found at its start, and keeps growing while any of them begins inside it and
// runs past it, also one the set visited before the secret that made the mask grow.
TEST_F(BudgetTest, CapturedSecretsThatOverlapAreMaskedTogether) {
  struct Case { std::string_view name; std::string text, want; };
  struct Secret { std::string_view key, text; };
  struct Set { std::string_view name; std::vector<Secret> secrets; std::vector<Case> cases; };
  const Set sets[] = {
      {"two that overlap",
       {{"test/overlap-first", "token-one-abcdef"}, {"test/overlap-second", "abcdef-token-two"}},
       {
           {"the second begins inside the first", "x token-one-abcdef-token-two y", "x *** y"},
           {"a chain of both and the first again", "<token-one-abcdef-token-two-abcdef>", "<***-abcdef>"},
           {"each alone", "token-one-abcdef | abcdef-token-two", "*** | ***"},
           {"back to back", "token-one-abcdefabcdef-token-two", "******"},
       }},
      {"a mask that grows",
       {{"test/grow-first", "xxxx-yyyy"}, {"test/grow-second", "yyyy-xxxx"}, {"test/grow-longer", "xxxx-yyyy-zzzz"}},
       {
           {"the first again inside the second", "<xxxx-yyyy-xxxx-yyyy>", "<***>"},
           {"the first again twice", "xxxx-yyyy-xxxx-yyyy-xxxx-yyyy.", "***."},
           {"a longer one at the same start", "a xxxx-yyyy-zzzz b", "a *** b"},
           {"a longer one, then the second", "xxxx-yyyy-zzzz yyyy-xxxx", "*** ***"},
       }},
  };
  for (const Set& set : sets) {
    SCOPED_TRACE(set.name);
    for (const Secret& secret : set.secrets) ASSERT_TRUE(rememberKnownSecret(secret.key, secret.text));
    for (const Case& c : set.cases) {
      SCOPED_TRACE(c.name);
      auto copy = copyTextWithinBudget(*wb, c.text, 1000, {});
      ASSERT_TRUE(copy.has_value());
      EXPECT_EQ(copy->redacted, 1);
      EXPECT_EQ(take(*copy), c.want);
    }
    for (const Secret& secret : set.secrets) forgetKnownSecret(secret.key);
  }
}

TEST_F(BudgetTest, TheLongerMatchOfTheMaskingSetWins) {
  setPrimary("abc");
  std::string longer = "abcdef", same = "xyz";
  bindTask(3, 2, longer);
  EXPECT_EQ(matchSecretAt(*wb, "abcdefg", 0), 6u);
  setPrimary("abcdefg");
  EXPECT_EQ(matchSecretAt(*wb, "abcdefg", 0), 7u);
  // A match starting at any byte of the character counts; the furthest end wins.
  setPrimary("\x82\xAC" "q");
  EXPECT_EQ(matchSecretAt(*wb, "\xE2\x82\xAC" "q", 0), 4u);
  EXPECT_EQ(matchSecretAt(*wb, "\xE2\x82\xAC" "r", 0), std::nullopt);
  // A match that ends inside a multi-byte character reaches that character's end.
  setPrimary("y\xE2");
  EXPECT_EQ(matchSecretAt(*wb, "xy\xE2\x82\xAC" "z", 1), 5u);
  EXPECT_EQ(matchSecretAt(*wb, "xy\xE2", 1), 3u);
  // A task secret equal in length to an earlier one does not extend the match.
  setPrimary("zz");
  std::string first = "pq1", second = "pq2";
  bindTask(4, 1, first);
  bindTask(5, 2, second);
  EXPECT_EQ(matchSecretAt(*wb, "pq2!", 0), 3u);
  EXPECT_EQ(matchSecretAt(*wb, "pq", 0), std::nullopt);  // does not fit the rest of the text
  // A shorter task secret later in the table does not cut the longer match of an earlier one.
  std::string whole = "mnopqr", start = "mno";
  bindTask(6, 2, whole);
  bindTask(7, 1, start);
  EXPECT_EQ(matchSecretAt(*wb, "mnopqrs", 0), 6u);
  EXPECT_EQ(matchSecretAt(*wb, "mnopq", 0), 3u);
}

TEST_F(BudgetTest, TheFirstSecretStartIsTheEarliestOfTheMaskingSetInTheWindow) {
  std::string none = "none-key", pending = "pend-key", bound = "bound-key";
  bindTask(0, 0, none);
  bindTask(1, 1, pending);
  bindTask(2, 2, bound);
  setPrimary("prim-key");
  ASSERT_TRUE(rememberKnownSecret("test/first-start", "captured-key"));
  const std::string text = "..none-key..pend-key..bound-key..prim-key..captured-key..";
  struct Case {
    std::uint64_t from, to, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0, text.size(), 12},      // the pending task's key; the unbound one does not count
           {13, text.size(), 22},     // the bound task's key
           {23, text.size(), 33},     // the account secret
           {34, text.size(), 43},     // a captured secret
           {44, text.size(), text.size()},
           {0, 13, 12},               // an occurrence running past the window's end counts
           {0, 12, 12},               // one beginning at the end does not: the window's end
           {12, 12, 12},
           {20, 400, 22},             // the window clipped to the text
       }) {
    EXPECT_EQ(firstSecretStart(*wb, text, c.from, c.to), c.want) << c.from << ".." << c.to;
  }
  forgetKnownSecret("test/first-start");
  EXPECT_EQ(firstSecretStart(*wb, text, 34, text.size()), text.size());
}

TEST_F(BudgetTest, TheFirstSecretStartIsWhereAByteSearchOfEachSecretFindsOne) {
  // Secrets of every source and of odd shapes: a one-byte account secret, a bound key that
  // begins inside a multi-byte character, a pending key longer than a 4 KiB window, and two
  // captured secrets each of which comes first in one of the texts (so the answer holds
  // whatever order the captured set is visited in). At every start and for windows from empty
  // to past the text, the answer is the first byte at which one of them occurs whole.
  std::string longKey;
  for (int i = 0; longKey.size() < 5000; ++i) longKey += "long-key-" + std::to_string(i) + ";";
  const std::string midChar = "\x82\xAC-mid";
  bindTask(0, 2, midChar);
  bindTask(1, 1, longKey);
  setPrimary("^");
  ASSERT_TRUE(rememberKnownSecret("test/first-alpha", "captured-alpha"));
  ASSERT_TRUE(rememberKnownSecret("test/first-beta", "captured-beta"));
  const std::vector<std::string> secrets = {"^", midChar, longKey, "captured-alpha", "captured-beta"};
  const std::string euro = "\xE2\x82\xAC";
  const std::vector<std::string> texts = {
      "..captured-alpha..captured-beta..^.." + euro + "-mid.." + longKey + "..",
      "..captured-beta..captured-alpha.." + euro + "-mid..^.." + longKey,
      std::string(30, '.') + longKey.substr(0, longKey.size() - 1) + euro + "-mi",  // only prefixes
      "^",
      "",
  };
  for (const std::string& text : texts) {
    std::vector<bool> begins(text.size(), false);
    for (std::size_t s = 0; s < text.size(); ++s)
      for (const std::string& secret : secrets)
        if (secret.size() <= text.size() - s && text.compare(s, secret.size(), secret) == 0) begins[s] = true;
    for (std::uint64_t from = 0; from <= text.size() + 1; ++from) {
      for (const std::uint64_t width : {0ull, 1ull, 2ull, 14ull, 4096ull, 1ull << 40}) {
        const std::uint64_t to = from + width;
        std::uint64_t want = std::min<std::uint64_t>(to, text.size());
        for (std::uint64_t s = from; s < want; ++s)
          if (begins[s]) want = s;
        ASSERT_EQ(firstSecretStart(*wb, text, from, to), want) << text.size() << ": " << from << ".." << to;
      }
    }
  }
  forgetKnownSecret("test/first-alpha");
  forgetKnownSecret("test/first-beta");
}

TEST_F(BudgetTest, OnlyPendingAndBoundTasksJoinTheMaskingSet) {
  std::string s0 = "none-secret", s1 = "pending-secret", s2 = "bound-secret";
  EXPECT_FALSE(containsKnownSecret(*wb, "none-secret pending-secret bound-secret"));
  bindTask(0, 0, s0);
  EXPECT_FALSE(containsKnownSecret(*wb, "x none-secret x"));
  EXPECT_EQ(matchSecretAt(*wb, "none-secret", 0), std::nullopt);
  bindTask(1, 1, s1);
  bindTask(2, 2, s2);
  EXPECT_TRUE(containsKnownSecret(*wb, "x pending-secret x"));
  EXPECT_TRUE(containsKnownSecret(*wb, "xbound-secret"));
  EXPECT_EQ(matchSecretAt(*wb, "bound-secret", 0), 12u);
  wb->tasks[2].present = 0;
  EXPECT_FALSE(containsKnownSecret(*wb, "xbound-secret"));
  setPrimary("primary");
  EXPECT_TRUE(containsKnownSecret(*wb, "the primary one"));
  EXPECT_TRUE(historyContainsSecret(*wb, "the primary one"));
  EXPECT_FALSE(containsKnownSecret(*wb, "the primar"));
}

// Tasks bound to one provider share its key, and each bound task keeps it in the captured set
// too: the check and the first secret start search each distinct text once and still find every
// distinct one, those of the same length as another, a captured one, and those past the distinct
// texts a search remembers.
TEST_F(BudgetTest, TheSecretCheckFindsEveryDistinctSecretOfARepeatingSet) {
  const std::string shared = "shared-provider-key";
  setPrimary(shared);
  std::vector<std::string> keys;
  for (int row = 0; row < 50; ++row) keys.push_back(row % 2 == 0 ? shared : "task-key-" + std::to_string(1000 + row));
  for (std::size_t row = 0; row < keys.size(); ++row) bindTask(row, 2, keys[row]);
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i) {
    names.push_back("test/repeat-" + std::to_string(i));
    ASSERT_TRUE(rememberKnownSecret(names.back(), i % 5 == 0 ? shared : "captured-key-" + std::to_string(2000 + i)));
  }
  const std::pair<std::string, bool> cases[] = {
      {"x shared-provider-key x", true},  {"x task-key-1001 x", true},      {"x task-key-1049 x", true},
      {"x captured-key-2001 x", true},    {"x captured-key-2049 x", true},  {"x task-key-1000 x", false},
      {"x captured-key-2000 x", false},   {"shared-provider-ke", false},    {"", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(containsKnownSecret(*wb, text), want) << text;
    EXPECT_EQ(firstSecretStart(*wb, text, 0, text.size()), want ? 2u : text.size()) << text;
  }
  for (const std::string& name : names) forgetKnownSecret(name);
}

// One secret may begin or end with another: each is its own text to search, whichever of the
// account secret, a task's key or a captured secret holds it and whichever is searched first.
// A text that holds only the shorter one is found, and the first secret start of one that holds
// the longer is where the longer begins, though the shorter one it ends with begins later.
TEST_F(BudgetTest, TheSecretSearchesTellASecretFromOneItBeginsOrEndsWith) {
  struct Case {
    std::string_view name;
    std::string primary, key, captured, text;
    std::uint64_t first;  // the text's size for none
  };
  const Case cases[] = {
      {"the key begins the account secret", "long-key-abcdef", "long-key-abc", "", "xx long-key-abc xx", 3},
      {"the account secret begins the key", "long-key-abc", "long-key-abcdef", "", "xx long-key-abcdef", 3},
      {"the key ends the account secret", "the-tail-key-xyz", "tail-key-xyz", "", "ab tail-key-xyz", 3},
      {"the account secret ends the key", "tail-key-xyz", "the-tail-key-xyz", "", "ab the-tail-key-xyz", 3},
      {"a captured secret begins the key", "", "captured-key-long", "captured-key", "- captured-key -", 2},
      {"a captured secret ends the key", "", "key-captured", "the-key-captured", "-- the-key-captured", 3},
      {"neither is there", "long-key-abcdef", "long-key-abc", "long-key-abcd", "long-key-ab long-key-ac", 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setPrimary(c.primary);
    bindTask(0, 2, c.key);
    if (!c.captured.empty()) {
      ASSERT_TRUE(rememberKnownSecret("test/affix", c.captured));
    }
    EXPECT_EQ(containsKnownSecret(*wb, c.text), c.first != c.text.size());
    EXPECT_EQ(firstSecretStart(*wb, c.text, 0, c.text.size()), c.first);
    forgetKnownSecret("test/affix");
  }
}

TEST_F(BudgetTest, ACopyPastTheBudgetFailsAndChargesNothing) {
  wb->budgetUsed = wb->limits.budgetLimit - 3;
  EXPECT_THAT(copyTextWithinBudget(*wb, "abcd", 10, {}), ErrorIs(Error::ProjectionCapacity));
  EXPECT_EQ(wb->budgetUsed, wb->limits.budgetLimit - 3);
  // Masking shrinks the output: ten secret bytes become three, which fit.
  auto fits = copyTextWithinBudget(*wb, "0123456789", 10, "0123456789");
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(take(*fits), "***");
  wb->budgetUsed = wb->limits.budgetLimit - 2;
  EXPECT_THAT(copyTextWithinBudget(*wb, "0123456789", 10, "0123456789"), ErrorIs(Error::ProjectionCapacity));
  EXPECT_EQ(wb->budgetUsed, wb->limits.budgetLimit - 2);

  // The refunding form credits the replaced text first and charges it back on failure.
  EXPECT_THAT(copyTextWithinBudgetRefunding(*wb, "abcdef", 10, {}, 3), ErrorIs(Error::ProjectionCapacity));
  EXPECT_EQ(wb->budgetUsed, wb->limits.budgetLimit - 2);
  auto replaced = copyTextWithinBudgetRefunding(*wb, "abcde", 10, {}, 3);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(wb->budgetUsed, wb->limits.budgetLimit);
  EXPECT_EQ(take(*replaced), "abcde");

  wb->budgetUsed = 0;
  alloc.refuseRequest(alloc.requests() + 1);
  EXPECT_THAT(copyTextWithinBudget(*wb, "abc", 10, {}), ErrorIs(Error::OutOfMemory));
  alloc.refuseRequest(alloc.requests() + 1);
  EXPECT_THAT(copyTextWithinBudgetRefunding(*wb, "abc", 10, {}, 0), ErrorIs(Error::OutOfMemory));
  EXPECT_EQ(wb->budgetUsed, 0u);
}

TEST_F(BudgetTest, AZeroLengthCopyIsTheSentinelAndChargesNothing) {
  const auto before = alloc.requests();
  for (std::uint64_t limit : {0u, 5u}) {
    auto copy = copyTextWithinBudget(*wb, limit == 0 ? "abc" : "", limit, {});
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->pointer, budgetSentinel());
    EXPECT_NE(copy->pointer, nullptr);
    EXPECT_EQ(copy->length, 0u);
    EXPECT_EQ(copy->truncated, limit == 0 ? 1 : 0);
  }
  auto block = allocWithinStateBudget(*wb, 0);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->pointer, budgetSentinel());
  freeBudgeted(*wb, block->pointer, 0);
  EXPECT_EQ(alloc.requests(), before);
  EXPECT_EQ(wb->budgetUsed, 0u);
}

TEST_F(BudgetTest, CopyRedactedTextReportsTheMaskButNotTheCut) {
  auto copy = copyRedactedText(*wb, "xSECRETyz", 6, "SECRET");
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->redacted, 1);
  EXPECT_EQ(std::string(copy->pointer, copy->length), "x***yz");
  freeBudgeted(*wb, copy->pointer, copy->length);
}

TEST_F(BudgetTest, BlocksAreChargedAndRefusedPastTheBudgetOrTheLimit) {
  EXPECT_THAT(reserveBudget(*wb, wb->limits.budgetLimit + 1), ErrorIs(Error::ProjectionCapacity));
  EXPECT_EQ(wb->budgetUsed, 0u);
  ASSERT_TRUE(reserveBudget(*wb, 100).has_value());
  EXPECT_EQ(stateBudgetRemaining(*wb, 10), 10 + wb->limits.budgetLimit - 100);
  refundStateBudget(*wb, 100);
  adjustStateBudget(*wb, 0, 7);
  EXPECT_EQ(wb->budgetUsed, 7u);
  adjustStateBudget(*wb, 7, 0);

  auto dup = dupeBudgetedString(*wb, "hello", 5);
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(std::string(dup->pointer, dup->length), "hello");
  EXPECT_EQ(wb->budgetUsed, 5u);
  EXPECT_THAT(dupeBudgetedString(*wb, "hello", 4), ErrorIs(Error::ProjectionCapacity));
  freeBudgeted(*wb, dup->pointer, dup->length);

  alloc.refuseRequest(alloc.requests() + 1);
  EXPECT_THAT(allocWithinStateBudget(*wb, 8), ErrorIs(Error::OutOfMemory));
  EXPECT_EQ(wb->budgetUsed, 0u);
  wb->budgetUsed = wb->limits.budgetLimit;
  EXPECT_THAT(allocWithinStateBudget(*wb, 1), ErrorIs(Error::ProjectionCapacity));
  EXPECT_EQ(stateBudgetRemaining(*wb, 3), 3u);

  // A request of exactly what is left fits, and takes the budget to its limit.
  const std::uint64_t almost = wb->limits.budgetLimit - 5;
  wb->budgetUsed = almost;
  ASSERT_TRUE(reserveBudget(*wb, 5).has_value());
  EXPECT_EQ(wb->budgetUsed, wb->limits.budgetLimit);
  wb->budgetUsed = almost;
  auto exact = allocWithinStateBudget(*wb, 5);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(wb->budgetUsed, wb->limits.budgetLimit);
  freeBudgeted(*wb, exact->pointer, exact->length);
  auto exactDup = dupeBudgetedString(*wb, "hello", 5);
  ASSERT_TRUE(exactDup.has_value());
  EXPECT_EQ(wb->budgetUsed, wb->limits.budgetLimit);
  freeBudgeted(*wb, exactDup->pointer, exactDup->length);
  wb->budgetUsed = 0;

  auto scratch = static_cast<char*>(wb->allocator->allocate(16));
  freeStateBytes(*wb, scratch, 16);
  EXPECT_EQ(wb->budgetUsed, 0u);
}

TEST_F(BudgetTest, BuffersGrowByHalfTheirCapacityAndAtLeast1024Bytes) {
  struct Case { std::uint64_t capacity, more, limit, want; };
  const Case cases[] = {
      {4096, 10, 1 << 20, 6144},
      {1000, 10, 1 << 20, 2024},
      {0, 10, 1 << 20, 1024},
      {4096, 10, 5000, 5000},        // never above the limit
      {4096, 5000, 1 << 20, 9096},   // never below what is needed
      {1000, 24, 1024, 1024},        // up to exactly the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    StateBuffer b;
    if (c.capacity > 0) {
      b.data = static_cast<char*>(wb->allocator->allocate(c.capacity));
      std::memset(b.data, 'o', c.capacity);
      b.capacity = b.length = c.capacity;
      wb->budgetUsed = c.capacity;
    }
    const std::string more(c.more, 'n');
    ASSERT_TRUE(growBufferWithinBudget(*wb, b, more, c.limit).has_value());
    EXPECT_EQ(b.capacity, c.want);
    EXPECT_EQ(b.length, c.capacity + c.more);
    EXPECT_EQ(wb->budgetUsed, c.want);
    EXPECT_EQ(std::string(b.data + c.capacity, c.more), more);
    if (c.capacity > 0) {
      EXPECT_EQ(b.data[c.capacity - 1], 'o');
    }
    freeBudgeted(*wb, b.data, b.capacity);
  }
  // The growth may take exactly what is left of the budget.
  StateBuffer b;
  b.data = static_cast<char*>(wb->allocator->allocate(1000));
  b.capacity = b.length = 1000;
  wb->budgetUsed = wb->limits.budgetLimit - 1024;
  ASSERT_TRUE(growBufferWithinBudget(*wb, b, "0123456789", 1 << 20).has_value());
  EXPECT_EQ(b.capacity, 2024u);
  EXPECT_EQ(wb->budgetUsed, wb->limits.budgetLimit);
  freeBudgeted(*wb, b.data, b.capacity);
  wb->budgetUsed = 0;
}

TEST_F(BudgetTest, AFailedGrowthLeavesTheBufferAsItWas) {
  StateBuffer b;
  ASSERT_TRUE(growBufferWithinBudget(*wb, b, std::string(1000, 'a'), 1 << 20).has_value());
  const StateBuffer before = b;
  EXPECT_THAT(growBufferWithinBudget(*wb, b, "xy", 1001), ErrorIs(Error::ProjectionCapacity));
  wb->budgetUsed = wb->limits.budgetLimit - 10;
  EXPECT_THAT(growBufferWithinBudget(*wb, b, std::string(100, 'b'), 1 << 20), ErrorIs(Error::ProjectionCapacity));
  wb->budgetUsed = 1024;
  // A refused remap falls back to allocate and copy; refusing that too is OutOfMemory.
  alloc.refuseRequest(alloc.requests() + 1);
  ASSERT_TRUE(growBufferWithinBudget(*wb, b, std::string(100, 'b'), 1 << 20).has_value());
  EXPECT_EQ(std::string(b.data, 1000), std::string(1000, 'a'));
  EXPECT_EQ(b.data[1000], 'b');
  const StateBuffer grown = b;
  alloc.refuseAllFrom(alloc.requests() + 1);
  const std::uint64_t used = wb->budgetUsed;
  EXPECT_THAT(growBufferWithinBudget(*wb, b, std::string(2000, 'c'), 1 << 20), ErrorIs(Error::OutOfMemory));
  EXPECT_EQ(b.data, grown.data);
  EXPECT_EQ(b.length, grown.length);
  EXPECT_EQ(b.capacity, grown.capacity);
  EXPECT_EQ(wb->budgetUsed, used);
  EXPECT_EQ(before.length, 1000u);
  alloc.refuseRequest(0);
  freeBudgeted(*wb, b.data, b.capacity);
}

// The application's secret is the record's text up to its length, never past its buffer: no
// secret set is empty, and a length beyond the capacity is cut at the capacity.
TEST_F(BudgetTest, ThePrimarySecretIsBoundedByTheRecordsBuffer) {
  EXPECT_TRUE(primarySecret(*wb).empty());
  setPrimary("the-primary-secret");
  EXPECT_EQ(primarySecret(*wb), "the-primary-secret");
  KnownSecretRecord& k = wb->knownSecrets;
  std::memset(k.primary, 'p', k.primaryCapacity);
  k.primaryLength = k.primaryCapacity + 10;
  EXPECT_EQ(primarySecret(*wb).size(), k.primaryCapacity);
  k.primaryLength = 0;
}

// The record holds three zeroed buffers of 4,096, 256 and 2,048 bytes, and every byte of them is
// zero again before it is freed, so no secret it held is left in freed memory. A refused buffer
// gives back the ones already taken.
TEST_F(BudgetTest, TheKnownSecretRecordIsZeroedWhenMadeAndWipedWhenReleased) {
  const KnownSecretRecord& k = wb->knownSecrets;
  ASSERT_EQ(k.primaryCapacity, 4096u);
  ASSERT_EQ(k.secondCapacity, 256u);
  ASSERT_EQ(k.thirdCapacity, 2048u);
  EXPECT_EQ(k.primaryLength, 0u);
  EXPECT_EQ(std::string(k.primary, k.primaryCapacity), std::string(4096, '\0'));
  EXPECT_EQ(std::string(k.second, k.secondCapacity), std::string(256, '\0'));
  EXPECT_EQ(std::string(k.third, k.thirdCapacity), std::string(2048, '\0'));
  setPrimary("the-primary-secret");
  std::memset(k.second, 's', k.secondCapacity);
  std::memset(k.third, 't', k.thirdCapacity);
  const std::uint64_t unzeroed = alloc.freedUnzeroed();
  releaseKnownSecretRecord(*wb);
  EXPECT_EQ(alloc.freedUnzeroed(), unzeroed);
  EXPECT_EQ(alloc.liveBlocks(), 0u);
  EXPECT_EQ(wb->knownSecrets.primary, nullptr);
  EXPECT_EQ(wb->knownSecrets.primaryLength, 0u);
  for (std::uint64_t refused = 1; refused <= 3; ++refused) {
    SCOPED_TRACE(refused);
    alloc.refuseRequest(alloc.requests() + refused);
    EXPECT_THAT(createKnownSecretRecord(*wb), ErrorIs(Error::OutOfMemory));
    EXPECT_EQ(alloc.liveBlocks(), 0u);
  }
  alloc.refuseRequest(0);
  ASSERT_TRUE(createKnownSecretRecord(*wb).has_value());
}

TEST_F(BudgetTest, RedactSecretCallbackForwardsToItsSlot) {
  redactSecretCallback(*wb, "nobody listens");  // an empty slot does nothing
  std::string seen;
  wb->redactSecretEverywhere = {[](void* ctx, std::string_view s) { *static_cast<std::string*>(ctx) = s; }, &seen};
  redactSecretCallback(*wb, "old-key");
  EXPECT_EQ(seen, "old-key");
}

TEST_F(BudgetTest, TheCallbacksActOnTheirState) {
  setPrimary("SECRET");
  const StateBudgetCallbacks c = stateBudgetCallbacks(*wb);
  ASSERT_TRUE(c.reserveBudget(c.state, 10).has_value());
  c.refundStateBudget(c.state, 4);
  c.chargeStateBudget(c.state, 1);
  c.adjustStateBudget(c.state, 7, 0);
  EXPECT_EQ(wb->budgetUsed, 0u);
  EXPECT_EQ(c.stateBudgetRemaining(c.state, 0), wb->limits.budgetLimit);
  auto copy = c.copyTextWithinBudgetRefunding(c.state, "a SECRET b", 100, "SECRET", 0);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(std::string(copy->pointer, copy->length), "a *** b");
  EXPECT_TRUE(c.containsKnownSecret(c.state, "xSECRETx"));
  c.freeBudgeted(c.state, copy->pointer, copy->length);
  auto block = c.allocWithinStateBudget(c.state, 4);
  ASSERT_TRUE(block.has_value());
  c.freeBudgeted(c.state, block->pointer, block->length);
  StateBuffer buffer;
  ASSERT_TRUE(c.growBufferWithinBudget(c.state, buffer, "abc", 100).has_value());
  EXPECT_EQ(wb->budgetUsed, 100u);
  c.freeBudgeted(c.state, buffer.data, buffer.capacity);
  void* scratch = wb->allocator->allocate(3);
  c.freeStateBytes(c.state, scratch, 3);
  std::string seen;
  wb->redactSecretEverywhere = {[](void* ctx, std::string_view s) { *static_cast<std::string*>(ctx) = s; }, &seen};
  c.redactSecret(c.state, "old");
  EXPECT_EQ(seen, "old");
  EXPECT_EQ(wb->budgetUsed, 0u);
}

}  // namespace
}  // namespace app
