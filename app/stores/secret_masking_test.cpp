/*
 * Checks the two masking rules as tables of text, secret and expected bytes, then the sources of
 * secrets that feed them: task credentials, the application's secret and captured secrets. The
 * tables go through helpers that work on a copy, since masking writes in place. Each Workbench is
 * fresh, but captured secrets live in a set outside it, so a test that remembers one has to forget
 * it again; the last test counts that set's entries.
 */
#include "app/stores/secret_masking.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/known_secrets.h"
#include "app/stores/budget.h"

namespace app {
namespace {

// One table row; masked is the expected return value, which must be false exactly where want
// equals text.
struct Case {
  std::string name, text, secret, want;
  bool masked;
};

// The masking call lowers length to what remains, and the bytes behind it are leftovers, so the
// result is cut to length before it is compared.
std::string shrink(const std::string& text, const std::string& secret, bool& masked) {
  std::string bytes = text;
  std::uint64_t length = bytes.size();
  masked = maskSecretShrinking(bytes.data(), length, secret);
  return bytes.substr(0, length);
}

// Returns the whole buffer, because this rule has no new length to report.
std::string sameLength(const std::string& text, const std::string& secret, bool& masked) {
  std::string bytes = text;
  masked = maskSecretInPlace(bytes.data(), bytes.size(), secret);
  return bytes;
}

// A mark is three asterisks, or fewer when the match is shorter: "ab" gives two. A match that
// begins inside a character takes the whole character: in x C3 A9 y z the secret starts at A9, yet
// C3 goes too and "x***" is left. In "aaaa" the secret "aaa" matches at 0 and at 1; the
// overlapping matches share one mark, so no fourth byte survives.
TEST(SecretMasking, TheShrinkingRule) {
  const std::string e = "\xC3\xA9";        // é, two bytes
  const std::string euro = "\xE2\x82\xAC";  // €, three bytes
  const std::vector<Case> cases = {
      {"empty secret", "abc", "", "abc", false},
      {"empty text", "", "k", "", false},
      {"one occurrence of ten bytes", "0123456789", "0123456789", "***", true},
      {"two ASCII bytes", "xxabyy", "ab", "xx**yy", true},
      {"one ASCII byte", "a-b-c", "-", "a*b*c", true},
      {"inside text", "key=sk-12345;", "sk-12345", "key=***;", true},
      {"starts in the second byte of a character", "x" + e + "yz", "\xA9yz", "x***", true},
      {"one character of three bytes", "a" + euro + "b", euro, "a***b", true},
      {"back to back", "secsecsec", "sec", "*********", true},
      {"overlapping the previous, masked with it", "aaaa", "aaa", "***", true},
      {"absent", "hello", "world", "hello", false},
      {"a stray continuation byte is kept", "\x80" "abc", "b", "\x80" "a*c", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool masked = false;
    EXPECT_EQ(shrink(c.text, c.secret, masked), c.want);
    EXPECT_EQ(masked, c.masked);
  }
}

// One asterisk per byte, widened to whole characters at both ends. In "ab", E2 82 AC, "cd" the
// secret is b and E2, two bytes, but the remaining 82 AC are masked as well, which makes four
// asterisks. A lone continuation byte would otherwise stay behind as broken UTF-8.
TEST(SecretMasking, TheSameLengthRule) {
  const std::string e = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  const std::vector<Case> cases = {
      {"empty secret", "abc", "", "abc", false},
      {"text shorter than the secret", "ab", "abc", "ab", false},
      {"exactly one occurrence", "secret", "secret", "******", true},
      {"twice", "a-sk-b-sk", "sk", "a-**-b-**", true},
      {"one byte three times", "x.y.z.", ".", "x*y*z*", true},
      {"ends inside a multi-byte character", "ab" + euro + "cd", "b\xE2", "a****cd", true},
      {"starts inside a multi-byte character", "x" + e + "yz", "\xA9y", "x***z", true},
      {"back to back", "keykey!", "key", "******!", true},
      {"absent", "hello", "world", "hello", false},
      {"at the very end", "abcKEY", "KEY", "abc***", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool masked = false;
    const std::string out = sameLength(c.text, c.secret, masked);
    EXPECT_EQ(out, c.want);
    // Callers mask stored text whose length is recorded elsewhere, so a match must never change
    // the size.
    EXPECT_EQ(out.size(), c.text.size());
    EXPECT_EQ(masked, c.masked);
  }
  // Both names are the one rule.
  std::string text = "a-sk";
  EXPECT_TRUE(maskSecretText(text.data(), text.size(), "sk"));
  EXPECT_EQ(text, "a-**");
}

TEST(SecretMasking, TaskCredentialsAndTheApplicationSecret) {
  auto state = std::make_unique<Workbench>();
  // The digit in each credential equals its kind, so the masked text shows directly which kinds
  // took part.
  const std::string credentials[] = {"KIND0", "KIND1", "KIND2", "KIND3", "KIND4"};
  for (std::uint8_t kind = 0; kind < 5; ++kind) {
    TaskSlot& task = state->tasks[kind];
    task.present = 1;
    task.bindingState = kind;
    task.bindingSecret = byteText(credentials[kind]);
  }
  // A credential that is not in use adds nothing either.
  state->tasks[5].bindingState = 1;
  // Kind 1 would take part, so only the present byte, left at zero, keeps this credential out.
  state->tasks[5].bindingSecret = byteText(std::string_view("ABSENT"));

  std::string text = "KIND0 KIND1 KIND2 KIND3 KIND4 ABSENT";
  EXPECT_TRUE(maskTaskCredentials(state->tasks, kTaskRows, text.data(), text.size()));
  EXPECT_EQ(text, "KIND0 ***** ***** KIND3 KIND4 ABSENT");

  // A credential as long as the text is masked; one longer than the text is skipped, leaving
  // the text untouched.
  std::string exact = "KIND2";
  EXPECT_TRUE(maskTaskCredentials(state->tasks, kTaskRows, exact.data(), exact.size()));
  EXPECT_EQ(exact, "*****");
  std::string shortText = "KIND";
  EXPECT_FALSE(maskTaskCredentials(state->tasks, kTaskRows, shortText.data(), shortText.size()));
  EXPECT_EQ(shortText, "KIND");

  // The buffer is larger than the secret and padded with zeros. Only the first primaryLength
  // bytes, 6 here, are the secret; matching the whole capacity would never hit "APPKEY" in a text.
  // The record points into this string, so it has to stay alive through the calls below.
  std::string primary(kPrimarySecretBytes, '\0');
  const std::string appSecret = "APPKEY";
  primary.replace(0, appSecret.size(), appSecret);
  state->knownSecrets.primary = primary.data();
  state->knownSecrets.primaryCapacity = primary.size();
  state->knownSecrets.primaryLength = appSecret.size();
  // Two sources hit in one text: the application's secret first, then the credential of task 2,
  // with the slash between them untouched.
  std::string both = "APPKEY/KIND2";
  EXPECT_TRUE(maskKnownSecrets(*state, both.data(), both.size()));
  EXPECT_EQ(both, "******/*****");
  std::string onlyApp = "=APPKEY";
  EXPECT_TRUE(maskKnownSecrets(*state, onlyApp.data(), onlyApp.size()));
  EXPECT_EQ(onlyApp, "=******");
  std::string none = "nothing here";
  EXPECT_FALSE(maskKnownSecrets(*state, none.data(), none.size()));
  // A secret longer than the buffer leaves it untouched.
  std::string tiny = "APP";
  EXPECT_FALSE(maskKnownSecrets(*state, tiny.data(), tiny.size()));
  EXPECT_EQ(tiny, "APP");
}

// The captured secrets (an MCP server's token, a task's provider key) are masked in every state
// text the masking set reaches, from the moment they are captured until they are forgotten.
TEST(SecretMasking, CapturedSecretsJoinTheMaskingSet) {
  auto state = std::make_unique<Workbench>();
  const std::string token = "mcp-token-4f9a2c";
  const std::string text = "the server said " + token + " twice: " + token + ".";
  EXPECT_FALSE(containsKnownSecret(*state, text));
  ASSERT_TRUE(rememberKnownSecret("mcp/locator-1", token));
  // The destructor also runs when an ASSERT leaves the test early, so the token cannot stay in the
  // set and disturb later tests.
  struct Forget {
    ~Forget() { forgetKnownSecret("mcp/locator-1"); }
  } forget;

  EXPECT_TRUE(containsKnownSecret(*state, text));
  const std::size_t at = text.find(token);
  // The result is the offset just past the match: the token starts at 16 and has 16 bytes, so 32.
  // One byte earlier stands a space, where nothing matches.
  EXPECT_EQ(matchSecretAt(*state, text, at), at + token.size());
  EXPECT_FALSE(matchSecretAt(*state, text, at - 1).has_value());

  auto copy = copyTextWithinBudget(*state, text, 1000, {});
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(std::string(copy->pointer, copy->length), "the server said *** twice: ***.");
  // Two occurrences were masked, yet the value is 1: it tells that masking happened, not how
  // often.
  EXPECT_EQ(copy->redacted, 1);
  // The budget is charged for the masked bytes, 31, not for the 57 of the source text.
  EXPECT_EQ(state->budgetUsed, copy->length);
  freeBudgeted(*state, copy->pointer, copy->length);
  // With the copy's own secret as well, and cut by the limit after masking.
  auto cut = copyTextWithinBudget(*state, "the server said " + token + " to KEYKEYKEY", 24, "KEYKEYKEY");
  ASSERT_TRUE(cut.has_value());
  // Masked, the text has 26 bytes. A plain cut at 24 would keep one asterisk of the last mark; the
  // expected 23 bytes show that a mark that does not fit is dropped whole.
  EXPECT_EQ(std::string(cut->pointer, cut->length), "the server said *** to ");
  freeBudgeted(*state, cut->pointer, cut->length);

  std::string held = text;
  EXPECT_TRUE(maskKnownSecrets(*state, held.data(), held.size()));
  EXPECT_EQ(held, "the server said " + std::string(token.size(), '*') + " twice: " + std::string(token.size(), '*') + ".");

  // Forgotten here to see the text pass unmasked again; the guard's later call repeats this for
  // the same key.
  forgetKnownSecret("mcp/locator-1");
  EXPECT_FALSE(containsKnownSecret(*state, text));
  auto plain = copyTextWithinBudget(*state, text, 1000, {});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(std::string(plain->pointer, plain->length), text);
  freeBudgeted(*state, plain->pointer, plain->length);
}

// Every secret in the text is masked, whatever was masked before it: the application's key, a
// task's credential and two captured secrets in one text all lose their bytes.
TEST(SecretMasking, EverySecretOfOneTextIsMasked) {
  auto state = std::make_unique<Workbench>();
  std::string primary(kPrimarySecretBytes, '\0');
  primary.replace(0, 6, "APPKEY");
  state->knownSecrets.primary = primary.data();
  state->knownSecrets.primaryCapacity = primary.size();
  state->knownSecrets.primaryLength = 6;
  TaskSlot& task = state->tasks[0];
  task.present = 1;
  task.bindingState = 1;
  task.bindingSecret = byteText(std::string_view("TASKKEY"));
  ASSERT_TRUE(rememberKnownSecret("mcp/first", "first-token-1"));
  ASSERT_TRUE(rememberKnownSecret("mcp/second", "second-token-2"));
  struct Forget {
    ~Forget() {
      forgetKnownSecret("mcp/first");
      forgetKnownSecret("mcp/second");
    }
  } forget;
  // The order and the mix of sources vary, so a hit by one source cannot hide that a later one was
  // skipped.
  for (const std::string text : {"APPKEY first-token-1 second-token-2", "first-token-1 second-token-2",
                                 "TASKKEY second-token-2 first-token-1"}) {
    std::string held = text;
    EXPECT_TRUE(maskKnownSecrets(*state, held.data(), held.size()));
    // Each word of these texts is a secret, so only asterisks and spaces may remain.
    EXPECT_EQ(held.find_first_not_of("* "), std::string::npos) << text << " -> " << held;
  }
}

TEST(SecretMasking, ATaskCredentialJoinsTheSetWhileItsBindingHoldsIt) {
  auto state = std::make_unique<Workbench>();
  TaskSlot& task = state->tasks[0];
  task.id = 42;
  const std::string key = "sk-provider-key-0042";
  task.bindingSecret = byteText(key);
  rememberTaskCredential(task);
  // The exact count holds only if earlier tests in the same process emptied the set. The task's
  // present byte is not set: remembering does not look at it.
  EXPECT_EQ(knownSecretCount(), 1u);
  forgetTaskCredential(task);
  EXPECT_EQ(knownSecretCount(), 0u);
}

}  // namespace
}  // namespace app
