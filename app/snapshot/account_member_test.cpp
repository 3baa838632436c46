/*
 * Checks the account object as exact text, by running writeAccountSnapshot over records and
 * comparing or searching the resulting string. The fixture owns the Workbench that supplies the
 * known secret, and its write helper gives each test a sink with ample room. everyField supplies a
 * fully filled record that tests use whole or alter field by field. The last test bypasses the
 * helper, since it needs sinks that are too small.
 */
#include "app/snapshot/account_member.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/snapshot/known_secret_test.h"

namespace app::snapshot {
namespace {

class AccountMemberTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a secret set in one test does not reach the
  // next.
  void SetUp() override { workbench_ = std::make_unique<Workbench>(); }
  void setSecret(std::string_view secret) { setPrimarySecret(*workbench_, primary_, secret); }
  std::string write(const AccountSnapshotRecord& record) {
    // 65536 bytes leave ample room for these records, so a failure here is not about space.
    std::vector<char> buffer(1u << 16);
    OutputSink sink{buffer.data(), buffer.size()};
    auto written = writeAccountSnapshot(workbench_.get(), sink, record);
    // EXPECT rather than ASSERT, because the fatal macros only work in functions returning void.
    // After a failure the text written so far is still returned.
    EXPECT_TRUE(written.has_value());
    // The buffer has no terminator to rely on; the sink's length says how much was written.
    return std::string(buffer.data(), sink.length);
  }

  std::unique_ptr<Workbench> workbench_;
  std::string primary_;
};

// Every text of the record distinct, so that each lands under its own key and nowhere else.
AccountSnapshotRecord everyField(const AccountUsageDay* days, std::size_t dayCount) {
  // The record holds views and a pointer, not copies. The literals last for the whole program, but
  // the caller's days array must outlive the write.
  AccountSnapshotRecord r;
  r.signInState = 2;
  r.canCancel = true;
  r.accountId = "acct-1";
  // The quotes inside the name make the expected output show escaping as well.
  r.displayName = "Ann \"A\"";
  r.emailHint = "a***@x.org";
  r.phoneHint = "+1***9";
  r.hasConcurrencyLimit = true;
  r.concurrencyLimit = 4294967295u;
  // The four error codes differ from one another (9, 14, 15 and 23), so a swap between account,
  // wallet, usage and history would show up in the words.
  r.accountError = 9;
  r.accountDiagnostic = "acct diag";
  r.summaryOperation = 1;
  // 3 is the second value that reads "enabled", next to 2.
  r.usageEligibility = 3;
  r.walletAvailability = 3;
  r.walletBalance = "12.50";
  r.walletSyncedAt = "w-sync";
  r.walletError = 14;
  r.walletDiagnostic = "wallet diag";
  r.usageAvailability = 1;
  r.usageSummaryPresent = true;
  r.todayInputTokens = "t1";
  r.todayOutputTokens = "t2";
  r.todayCacheCreationTokens = "t3";
  r.todayCacheReadTokens = "t4";
  r.todayTotalTokens = "t5";
  r.todayActualCost = "t6";
  r.totalTokens = "s1";
  r.totalActualCost = "s2";
  r.usageSyncedAt = "u-sync";
  r.usageError = 15;
  r.usageDiagnostic = "usage diag";
  r.historyAvailability = 2;
  r.historyStartDate = "2026-11-01";
  r.historyEndDate = "2026-11-30";
  r.days = days;
  r.dayCount = dayCount;
  r.historySyncedAt = "h-sync";
  r.historyError = 23;
  r.historyDiagnostic = "history diag";
  return r;
}

TEST_F(AccountMemberTest, EveryFieldUnderItsOwnKeyInOrder) {
  // The initialisers follow the member order of AccountUsageDay: date, input, output, cache
  // creation, cache read, total, cost. Three days cover the first, a middle and the last array
  // element, and so the commas between them.
  const AccountUsageDay days[] = {{"d1", "a1", "a2", "a3", "a4", "a5", "a6"},
                                  {"d2", "b1", "b2", "b3", "b4", "b5", "b6"},
                                  {"d3", "c1", "c2", "c3", "c4", "c5", "c6"}};
  // Compares the whole object, so a missing comma, a brace in the wrong place or a changed key
  // order fails the test. The adjacent raw literals join into one string without line breaks.
  EXPECT_EQ(write(everyField(days, 3)),
            R"({"state":"authorizing","canCancel":true,"accountId":"acct-1","displayName":"Ann \"A\"",)"
            R"("emailHint":"a***@x.org","phoneHint":"+1***9","concurrencyLimit":4294967295,)"
            R"("errorCode":"user_cancelled","safeDiagnostic":"acct diag",)"
            R"("summary":{"operation":"refreshing","usageEligibility":"enabled",)"
            R"("wallet":{"availability":"stale","balanceU":"12.50","syncedAt":"w-sync",)"
            R"("errorCode":"sorvik_service_unavailable","safeDiagnostic":"wallet diag"},)"
            R"("usage":{"availability":"loading","today":{"inputTokens":"t1","outputTokens":"t2",)"
            R"("cacheCreationTokens":"t3","cacheReadTokens":"t4","totalTokens":"t5","actualCostU":"t6"},)"
            R"("total":{"totalTokens":"s1","actualCostU":"s2"},"syncedAt":"u-sync",)"
            R"("errorCode":"sorvik_protocol_invalid","safeDiagnostic":"usage diag"},)"
            R"("history":{"availability":"ready","startDate":"2026-11-01","endDate":"2026-11-30","days":[)"
            R"({"date":"d1","inputTokens":"a1","outputTokens":"a2","cacheCreationTokens":"a3","cacheReadTokens":"a4",)"
            R"("totalTokens":"a5","actualCostU":"a6"},)"
            R"({"date":"d2","inputTokens":"b1","outputTokens":"b2","cacheCreationTokens":"b3","cacheReadTokens":"b4",)"
            R"("totalTokens":"b5","actualCostU":"b6"},)"
            R"({"date":"d3","inputTokens":"c1","outputTokens":"c2","cacheCreationTokens":"c3","cacheReadTokens":"c4",)"
            R"("totalTokens":"c5","actualCostU":"c6"}],)"
            R"("syncedAt":"h-sync","errorCode":"local_resource_exhausted","safeDiagnostic":"history diag"}}})");
}

// Each state word by its code; a summary that is not present hides its texts, however they are.
TEST_F(AccountMemberTest, TheWordsOfEachCode) {
  struct Case {
    std::uint8_t code;
    std::string_view signIn, eligibility, availability;
  };
  const Case cases[] = {{0, "checking", "unknown", "unavailable"},
                        {1, "signed_out", "disabled", "loading"},
                        {2, "authorizing", "enabled", "ready"},
                        {3, "authenticated", "enabled", "stale"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A null array with a count of 0 is a valid record: the writer's loop makes no pass and leaves
    // the pointer alone.
    AccountSnapshotRecord r = everyField(nullptr, 0);
    r.signInState = c.code;
    // The same code drives all the state fields, so code 3 expects "authenticated", "enabled" and
    // "stale" in a single pass.
    r.usageEligibility = c.code;
    r.walletAvailability = c.code;
    r.usageAvailability = c.code;
    r.historyAvailability = c.code;
    r.summaryOperation = 0;
    // The today and total texts keep their values from everyField, so the nulls expected below
    // come from this flag alone.
    r.usageSummaryPresent = false;
    const std::string a = write(r);
    EXPECT_NE(a.find("{\"state\":\"" + std::string(c.signIn) + "\","), std::string::npos) << a;
    // The key "availability" occurs in three objects, so each search includes the name of the
    // enclosing object to tell them apart.
    EXPECT_NE(a.find("\"summary\":{\"operation\":\"idle\",\"usageEligibility\":\"" + std::string(c.eligibility) +
                     "\",\"wallet\":{\"availability\":\"" + std::string(c.availability) + "\","),
              std::string::npos)
        << a;
    EXPECT_NE(a.find("\"usage\":{\"availability\":\"" + std::string(c.availability) +
                     "\",\"today\":null,\"total\":null,\"syncedAt\":\"u-sync\","),
              std::string::npos)
        << a;
    EXPECT_NE(a.find("\"history\":{\"availability\":\"" + std::string(c.availability) + "\",\"startDate\":"),
              std::string::npos)
        << a;
    EXPECT_NE(a.find("\"days\":[],"), std::string::npos) << a;
  }
}

// The texts written as null when empty are the balance, the three synced-at texts and the two
// dates; every other empty text is an empty string.
TEST_F(AccountMemberTest, EmptyTextsAreNullOnlyWhereTheyMeanUnknown) {
  const AccountUsageDay days[] = {{"", "", "", "", "", "", ""}};
  // Starts from the defaults, so this also pins down the signed-out record: state 1, no limit and
  // every error code 0.
  AccountSnapshotRecord r;
  // Without the flag "today" and "total" would be null as a whole, and their empty texts would
  // never be written. The single day does the same job for the day texts.
  r.usageSummaryPresent = true;
  r.days = days;
  r.dayCount = 1;
  EXPECT_EQ(write(r),
            R"({"state":"signed_out","canCancel":false,"accountId":"","displayName":"","emailHint":"",)"
            R"("phoneHint":"","concurrencyLimit":null,"errorCode":"none","safeDiagnostic":"",)"
            R"("summary":{"operation":"idle","usageEligibility":"unknown","wallet":{"availability":"unavailable",)"
            R"("balanceU":null,"syncedAt":null,"errorCode":"none","safeDiagnostic":""},)"
            R"("usage":{"availability":"unavailable","today":{"inputTokens":"","outputTokens":"",)"
            R"("cacheCreationTokens":"","cacheReadTokens":"","totalTokens":"","actualCostU":""},)"
            R"("total":{"totalTokens":"","actualCostU":""},"syncedAt":null,"errorCode":"none","safeDiagnostic":""},)"
            R"("history":{"availability":"unavailable","startDate":null,"endDate":null,"days":[{"date":"",)"
            R"("inputTokens":"","outputTokens":"","cacheCreationTokens":"","cacheReadTokens":"","totalTokens":"",)"
            R"("actualCostU":""}],"syncedAt":null,"errorCode":"none","safeDiagnostic":""}}})");
}

// Each of the 25 account error codes under its own word, and the codes a 5-bit field can hold
// past the table as the last one; the same word for each of the four codes the member shows.
TEST_F(AccountMemberTest, EveryErrorCodeUnderItsWord) {
  // The words are spelled out again instead of being taken from the writer's table, so an entry
  // moved or renamed there makes the test fail.
  constexpr std::string_view kWords[] = {
      "none", "invalid_command", "invalid_state", "operation_in_progress", "oauth_bind_failed",
      "oauth_browser_open_failed", "oauth_callback_rejected", "oauth_state_mismatch", "oauth_exchange_failed",
      "user_cancelled", "deadline_exceeded", "token_refresh_failed", "sorvik_unauthorized", "sorvik_rate_limited",
      "sorvik_service_unavailable", "sorvik_protocol_invalid", "sorvik_platform_unsupported",
      "credential_store_read_failed", "credential_store_write_failed", "credential_store_delete_failed",
      "generation_mismatch", "recovery_state_invalid", "refresh_schedule_failed", "local_resource_exhausted",
      "account_operation_failed"};
  // Codes 0 to 24 expect their own word; 25 to 31 expect the last one, "account_operation_failed".
  for (std::uint8_t code = 0; code < 32; ++code) {
    SCOPED_TRACE(code);
    const std::string_view want = code < std::size(kWords) ? kWords[code] : kWords[std::size(kWords) - 1];
    EXPECT_EQ(accountErrorCodeWord(code), want);
    AccountSnapshotRecord r;
    // One code in all four fields, so a single write shows it for account, wallet, usage and
    // history.
    r.accountError = r.walletError = r.usageError = r.historyError = code;
    const std::string a = write(r);
    std::size_t shown = 0;
    // Counts the occurrences, each search starting one character after the previous hit. The
    // quotes around the word make the match exact, so a longer word that merely contains it is not
    // counted.
    for (std::size_t at = a.find("\"errorCode\":\"" + std::string(want) + "\""); at != std::string::npos;
         at = a.find("\"errorCode\":\"" + std::string(want) + "\"", at + 1)) {
      ++shown;
    }
    EXPECT_EQ(shown, 4u) << a;
  }
}

// The concurrency limit is a bare number whenever it is present, 0 and the largest u32 among
// them; only an absent limit is null.
TEST_F(AccountMemberTest, APresentConcurrencyLimitIsANumberEvenWhenZero) {
  struct Case {
    bool present;
    std::uint32_t value;
    std::string_view shown;
  };
  // The last case carries 7 without the flag: the stored number must be ignored and null written.
  const Case cases[] = {{true, 0, "0"}, {true, 1, "1"}, {true, 4294967295u, "4294967295"}, {false, 7, "null"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    AccountSnapshotRecord r;
    r.hasConcurrencyLimit = c.present;
    r.concurrencyLimit = c.value;
    const std::string a = write(r);
    // The key that follows is part of the search, so the number has to end where expected; a limit
    // of 1 would not match an output of 10.
    EXPECT_NE(a.find(",\"concurrencyLimit\":" + std::string(c.shown) + ",\"errorCode\":\"none\","), std::string::npos)
        << a;
  }
}

// A known secret is masked in every kind of text the member shows: identity, diagnostic,
// optional text and a day's text.
TEST_F(AccountMemberTest, AKnownSecretIsMaskedInEveryText) {
  // Has to come before the write, since the secret is read from the Workbench passed to the
  // writer.
  setSecret("sk-SECRET-42");
  const AccountUsageDay days[] = {{"d1", "sk-SECRET-42", "", "", "", "", ""}};
  // The secret then replaces one text of each kind: an identity text, a diagnostic, an optional
  // text and a summary text, besides the day above.
  AccountSnapshotRecord r = everyField(days, 1);
  r.accountId = "id sk-SECRET-42";
  r.historyDiagnostic = "failed: sk-SECRET-42.";
  r.walletSyncedAt = "sk-SECRET-42";
  r.todayActualCost = "xsk-SECRET-42";
  const std::string a = write(r);
  // Looks for the middle part of the secret only, so a mask that left a fragment such as
  // "SECRET-42" would fail too.
  EXPECT_EQ(a.find("SECRET"), std::string::npos) << a;
  // Only the secret is replaced by ***; the text around it stays.
  EXPECT_NE(a.find(R"("accountId":"id ***")"), std::string::npos) << a;
  EXPECT_NE(a.find(R"("safeDiagnostic":"failed: ***.")"), std::string::npos) << a;
  EXPECT_NE(a.find(R"("balanceU":"12.50","syncedAt":"***")"), std::string::npos) << a;
  // The secret is found inside a longer word as well: "xsk-SECRET-42" becomes "x***".
  EXPECT_NE(a.find(R"("actualCostU":"x***")"), std::string::npos) << a;
  EXPECT_NE(a.find(R"({"date":"d1","inputTokens":"***")"), std::string::npos) << a;
}

// Any piece that does not fit, literal or escaped text, fails the member with SnapshotTooLarge.
TEST_F(AccountMemberTest, EveryShortBufferIsSnapshotTooLarge) {
  setSecret("sk-SECRET-42");
  // The secret sits in the last text of the first day, and in the display name set below, so some
  // capacities end inside or next to masked text. The second day adds the separating comma and
  // empty texts.
  const AccountUsageDay days[] = {{"d1", "1", "2", "3", "4", "5", "sk-SECRET-42"}, {"d2", "", "", "", "", "", ""}};
  AccountSnapshotRecord r = everyField(days, 2);
  r.displayName = "Ann sk-SECRET-42";
  // The length is measured on the masked output, which is what has to fit, and not on the record's
  // texts.
  const std::size_t whole = write(r).size();
  // Every capacity from 0 to one byte short is tried, so the output is cut at each possible
  // position, in literals and in escaped text alike.
  for (std::size_t capacity = 0; capacity < whole; ++capacity) {
    // The extra byte keeps the vector non-empty at capacity 0, so data() is a real pointer. The
    // sink is told only the smaller capacity.
    std::vector<char> buffer(capacity + 1);
    OutputSink sink{buffer.data(), capacity};
    auto written = writeAccountSnapshot(workbench_.get(), sink, r);
    // ASSERT, because error() may only be called when there is no value.
    ASSERT_FALSE(written.has_value()) << capacity;
    EXPECT_EQ(written.error(), Error::SnapshotTooLarge);
  }
  // The exact length succeeds, which fixes the limit from the other side: the writer needs no
  // spare byte, not even for a terminator.
  std::vector<char> buffer(whole);
  OutputSink sink{buffer.data(), whole};
  EXPECT_TRUE(writeAccountSnapshot(workbench_.get(), sink, r).has_value());
}

}  // namespace
}  // namespace app::snapshot
