/*
 * Checks the journal's typed reading rules and its body writers against fixed JSON text. The
 * reading tests run tables: JSON text is parsed into a value tree, which goes to
 * readJournalInteger or journalUnionMember, and a nullopt expectation means the value must be
 * refused. The writer test goes the other way, from records built by hand to the exact bytes
 * appended, so a change of key order, spacing or word spelling fails it. The tests share no state
 * and can run in any order.
 */
#include "engine/journal/run_events.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/json/parse.h"

namespace engine::journal {
namespace {

struct IntegerCase {
  std::string json;  // the value as it stands in a record
  // nullopt: the value is valid JSON but the reader must refuse it.
  std::optional<long long> expected;
};

// Integers come as numbers or numeric strings; inside strings a sign and underscores between
// digits are read too.
TEST(JournalInteger, ReadingRuleOfNumbersAndNumericStrings) {
  // The refusals have different causes. "1_" and "_1" have an underscore without a digit on both
  // sides, while "1__0" passes as 10 because a run of underscores still stands between digits.
  // "-1" and "1000001" are well-formed and fail only on the range 0 to 1000000 passed below; "-0"
  // equals 0 and so stays inside it.
  const IntegerCase cases[] = {
      {"1000", 1000},          {"\"1000\"", 1000},   {"\"1_000\"", 1000},  {"\"1_0_0_0\"", 1000},
      {"\"1__0\"", 10},        {"\"+7\"", 7},        {"\"-0\"", 0}, {"\"-00\"", 0},
      {"\"_1\"", std::nullopt}, {"\"1_\"", std::nullopt}, {"\"_\"", std::nullopt},
      {"\"-_1\"", std::nullopt}, {"\"+\"", std::nullopt}, {"\"\"", std::nullopt},
      {"\"1 000\"", std::nullopt}, {"\"0x10\"", std::nullopt}, {"\"-1\"", std::nullopt},
      {"7.0", 7},              {"7e0", 7},           {"7.5", std::nullopt}, {"\"1000001\"", std::nullopt},
      {"255", 255},            {"\"2_55\"", 255},    {"\"1_000_001\"", std::nullopt}, {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = platform::json::parse(c.json);
    // Parsing is asserted on its own, so a refusal below can come only from the integer rule and
    // not from broken JSON.
    ASSERT_TRUE(value.has_value()) << c.json;
    auto n = readJournalInteger(*value, 0, 1000000);
    if (c.expected) {
      ASSERT_TRUE(n.has_value()) << c.json;
      EXPECT_EQ(static_cast<long long>(*n), *c.expected) << c.json;
    } else {
      EXPECT_FALSE(n.has_value()) << c.json;
    }
  }
}

// A number with a fraction or exponent, bare or inside a string, is read as a real and must be
// whole; large ones read as the double they name.
TEST(JournalInteger, IntegralRealsInNumbersAndStrings) {
  struct Case {
    std::string json;
    // Unsigned, because 1.8e19 is above the largest signed 64-bit value, about 9.2e18.
    std::optional<unsigned long long> expected;
  };
  // "70E-1" is 7.0 and therefore whole, while "7.5" is not. Underscores are accepted in plain
  // integers only, so "1_0.0" fails although "1_0" would pass. 1e400 overflows a double, and 1e39
  // fits a double but not a signed 128-bit integer, whose limit is about 1.7e38.
  const Case cases[] = {
      {"\"7.0\"", 7},
      {"\"7e0\"", 7},
      {"\"70E-1\"", 7},
      {"\"+7.0\"", 7},
      {"\"-0.0\"", 0},
      {"-0.0", 0},
      {"\"7.5\"", std::nullopt},
      {"\"-7.0\"", std::nullopt},
      {"\"7.\"", std::nullopt},
      {"\".5\"", std::nullopt},
      {"\"1e\"", std::nullopt},
      {"\" 7.0\"", std::nullopt},
      {"\"7.0 \"", std::nullopt},
      {"\"1_0.0\"", std::nullopt},
      {"\"inf\"", std::nullopt},
      {"\"nan\"", std::nullopt},
      {"\"0x1p3\"", std::nullopt},
      {"\"1e400\"", std::nullopt},
      {"8999999999999999.0", 8999999999999999ULL},
      {"9e15", 9000000000000000ULL},
      {"9.0e15", 9000000000000000ULL},
      {"1e16", 10000000000000000ULL},
      {"\"1.5e16\"", 15000000000000000ULL},
      {"1.8e19", 18000000000000000000ULL},
      // 2^64 as a double: one past the largest u64.
      {"1.8446744073709551615e19", std::nullopt},
      {"1e39", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = platform::json::parse(c.json);
    ASSERT_TRUE(value.has_value());
    // The operand is unsigned, so it widens to 2^64 - 1; a signed ~0 would widen to -1 and leave
    // an empty range.
    auto n = readJournalInteger(*value, 0, static_cast<Int128>(~0ULL));
    if (c.expected) {
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(static_cast<unsigned long long>(*n), *c.expected);
    } else {
      EXPECT_FALSE(n.has_value());
    }
  }
}

// The bodies as the journal writes them: compact, in field order, words by name.
TEST(RunEventWriters, WriteCompactBodiesInFieldOrder) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  RunStartedBody started{5, PromptManifestRecord{a, {{"host:x", -2, PromptOrigin::Host, PromptClass::Generated, b},
                                                     {"quarniks:y", 3, PromptOrigin::Kernel, PromptClass::Locked, a}}}};
  // One-letter texts are enough here: the writer puts them out as given, without applying the
  // identity rule.
  ProviderAttemptRecord intent;
  intent.schemaVersion = "s";
  intent.attemptId = "x";
  intent.actorId = "y";
  intent.requestSha256 = "z";
  intent.logicalTurn = 1;
  intent.contextGeneration = 0;
  intent.physicalAttempt = 2;
  intent.maxAttempts = 3;
  // The copy keeps the actor id, request hash and counts set, so the expected finished text also
  // proves that this phase leaves them out.
  ProviderAttemptRecord result = intent;
  result.phase = ProviderAttemptPhase::Finished;
  result.outcome = ProviderAttemptOutcome::ApiError;
  result.metering = ProviderMetering{1, 2, 3, 4};
  ProviderAttemptRecord unmetered = result;
  unmetered.metering = std::nullopt;

  std::string out;
  writeRunStartedBody(out, started);
  EXPECT_EQ(out, "{\"started_wall_ns\":5,\"prompt\":{\"sha256\":\"" + a +
                     "\",\"sections\":[{\"id\":\"host:x\",\"order\":-2,\"origin\":\"host\",\"class\":"
                     "\"generated\",\"sha256\":\"" + b +
                     "\"},{\"id\":\"quarniks:y\",\"order\":3,\"origin\":\"kernel\",\"class\":\"locked\","
                     "\"sha256\":\"" + a + "\"}]}}");
  out.clear();
  writeRunStartedBody(out, RunStartedBody{7, std::nullopt});
  // Without a manifest the prompt key is left out altogether, not written as null.
  EXPECT_EQ(out, "{\"started_wall_ns\":7}");
  out.clear();
  writeProviderAttemptEvent(out, intent);
  EXPECT_EQ(out, "{\"started\":{\"schema_version\":\"s\",\"attempt_id\":\"x\",\"actor_id\":\"y\","
                 "\"request_sha256\":\"z\",\"logical_turn\":1,\"context_generation\":0,\"physical_attempt\":2,"
                 "\"max_attempts\":3}}");
  out.clear();
  writeProviderAttemptEvent(out, result);
  EXPECT_EQ(out, "{\"finished\":{\"schema_version\":\"s\",\"attempt_id\":\"x\",\"outcome\":\"api_error\","
                 "\"metering\":{\"known\":{\"input_tokens\":1,\"output_tokens\":2,\"cache_read_input_tokens\":3,"
                 "\"cache_creation_input_tokens\":4}}}}");
  out = "[";  // a writer appends to what is there
  writeProviderAttemptEvent(out, unmetered);
  // The expected text has no comma between the two bodies: separators are left to the caller.
  writeRunFinishedBody(out, RunFinishedBody{"end_turn", 9});
  EXPECT_EQ(out, "[{\"finished\":{\"schema_version\":\"s\",\"attempt_id\":\"x\",\"outcome\":\"api_error\","
                 "\"metering\":{\"unknown\":{}}}}{\"stop_reason\":\"end_turn\",\"finished_wall_ns\":9}");
}

// A union is an object of exactly one member; anything else has no member to read.
TEST(JournalUnion, OneMemberObjectsOnly) {
  struct UnionCase {
    std::string json;
    std::optional<std::string> key;
  };
  // The member count decides, not the content: {"unknown":{}} passes with an empty value, and an
  // array around a one-member object is refused.
  const UnionCase cases[] = {
      {R"({"known":{"a":1}})", "known"}, {R"({"unknown":{}})", "unknown"}, {"{}", std::nullopt},
      {R"({"a":1,"b":2})", std::nullopt}, {R"([{"a":1}])", std::nullopt},  {R"("a")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = platform::json::parse(c.json);
    ASSERT_TRUE(value.has_value()) << c.json;
    const auto* member = journalUnionMember(*value);
    if (c.key) {
      ASSERT_NE(member, nullptr) << c.json;
      EXPECT_EQ(member->key, *c.key) << c.json;
      // Comparing addresses shows that the result points into the parsed tree and is no copy, so
      // it must not outlive that tree.
      EXPECT_EQ(&member->value, &value->asObject()->front().value) << c.json;
    } else {
      EXPECT_EQ(member, nullptr) << c.json;
    }
  }
}

}  // namespace
}  // namespace engine::journal
