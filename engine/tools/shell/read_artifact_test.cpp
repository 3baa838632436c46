/*
 * Publishes artifacts into a temporary store, reads them back through the tool and checks the JSON
 * it returns, down to page sizes, encodings and error codes. The fixture ties the two halves
 * together: storing and reading use the same directory, so an id returned by one resolves in the
 * other. The remaining tests need no store. They cover argument parsing, the planner that marks
 * queued calls as deferred once an allowance is spent, and the answer text for a deferred call.
 */
#include "engine/tools/shell/read_artifact.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/digest.h"
#include "engine/support/text.h"
#include "engine/tools/artifacts/artifact_store.h"
#include "engine/tools/artifacts/publish_test.h"
#include "engine/tools/core/queued_call.h"
#include "engine/tools/core/tool_context.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing_support::ErrorIs;
using testing_support::TempDir;

class ReadArtifactTest : public ::testing::Test {
 protected:
  // Stores the bytes as a published artifact; returns its id.
  std::string store(std::string_view bytes) {
    return testing_artifacts::publishBytes(dir_.path(), bytes).artifactId;
  }

  // Runs the tool with result budget R and parses its document.
  platform::json::Value run(std::string_view input, std::size_t budget = 25000) {
    auto out = call(input, budget);
    // These expectations do not stop the test, so a failed call goes on with "{}" and the later
    // lookups report sentinels. The check on out keeps error() from being called on a result that
    // holds a value.
    EXPECT_TRUE(out.has_value()) << (out ? "" : errorName(out.error()));
    auto doc = platform::json::parse(out ? *out : "{}");
    EXPECT_TRUE(doc.has_value());
    return doc ? std::move(*doc) : platform::json::Value::object();
  }

  std::expected<std::string, Error> call(std::string_view input, std::size_t budget = 25000) {
    ToolContext context;
    context.artifactStoreRoot = dir_.path();
    context.resultBudgetBytes = budget;
    // The context lives for one call but points at the fixture's counters, so counts add up over
    // the calls of a test and start from zero in the next.
    context.artifactReadCounters = &counters_;
    return readArtifactTool(context, input);
  }

  static std::string args(std::string_view id, std::string_view extra = "") {
    // Doubled braces are literal braces to fmt. The extra text goes in right after the id's
    // closing quote, so it must bring its own leading comma, as in ,"limit":40.
    return fmt::format(R"({{"artifact_id":"{}"{}}})", id, extra);
  }

  static std::uint64_t num(const platform::json::Value& doc, std::string_view key) {
    const auto* v = doc.find(key);
    // A missing or mistyped field gives the largest uint64 rather than 0, so it cannot pass for an
    // expected count of 0.
    return v != nullptr && v->asUint64() ? *v->asUint64() : ~std::uint64_t{0};
  }
  static std::string str(const platform::json::Value& doc, std::string_view key) {
    const auto* v = doc.find(key);
    return v != nullptr && v->asString() ? std::string(*v->asString()) : std::string("<none>");
  }

  TempDir dir_;
  ArtifactReadCounters counters_;
};

TEST_F(ReadArtifactTest, ReadsWholeSmallArtifact) {
  const std::string id = store("hello\nworld");
  const auto out = call(args(id));
  ASSERT_TRUE(out.has_value());
  // Comparing the whole text also pins field order and spacing. In the raw string \n is a
  // backslash and an n, the escaped form, yet the byte count is 11: five letters, one newline,
  // five letters.
  EXPECT_EQ(*out, R"({"schema_version":"quarniks.read-artifact.v1","artifact_id":")" + id +
                      R"(","offset":0,"returned_bytes":11,"total_bytes":11,"next_offset":null,)"
                      R"("truncated":false,"encoding":"utf-8","data":"hello\nworld"})");
  EXPECT_EQ(counters_.reads.load(), 1U);
  EXPECT_EQ(counters_.bytes.load(), 11U);
}

TEST_F(ReadArtifactTest, LimitAndOffsetPage) {
  const std::string body(1000, 'x');
  const std::string id = store(body);
  auto doc = run(args(id, R"(,"limit":40)"));
  EXPECT_EQ(num(doc, "returned_bytes"), 40U);
  EXPECT_EQ(num(doc, "next_offset"), 40U);
  EXPECT_EQ(doc.find("truncated")->asBool(), true);
  // Only 10 of the 40 bytes asked for are left after 990, so the page is shortened and next_offset
  // is null.
  doc = run(args(id, R"(,"offset":990,"limit":40)"));
  EXPECT_EQ(num(doc, "returned_bytes"), 10U);
  EXPECT_TRUE(doc.find("next_offset")->isNull());
  // An offset equal to the size is an empty last page, not an error; ArgumentErrors covers one
  // byte further.
  doc = run(args(id, R"(,"offset":1000)"));
  EXPECT_EQ(num(doc, "returned_bytes"), 0U);
  EXPECT_TRUE(doc.find("next_offset")->isNull());
  EXPECT_EQ(doc.find("truncated")->asBool(), false);
}

TEST_F(ReadArtifactTest, DataStaysWithinCeilingLessEnvelope) {
  // 200K window: R = 25000, J = 25000, data budget 24744.
  const std::string id = store(std::string(40000, 'a'));
  auto doc = run(args(id), 25000);
  EXPECT_EQ(num(doc, "returned_bytes"), 24744U);
  EXPECT_EQ(num(doc, "next_offset"), 24744U);
  // Quotes cost two each.
  const std::string quotes = store(std::string(30000, '"'));
  doc = run(args(quotes), 25000);
  // The budget counts escaped output while returned_bytes counts source bytes: 12372 quotes fill
  // 24744 bytes as \" pairs.
  EXPECT_EQ(num(doc, "returned_bytes"), 24744U / 2);
  // A budget under 256 leaves no room for data.
  doc = run(args(id), 200);
  EXPECT_EQ(num(doc, "returned_bytes"), 0U);
}

TEST_F(ReadArtifactTest, CutMovesBackToCharacterStart) {
  // 8192 - 256 = 7936 budget; "é" is two bytes: 7935 'a' then "é" would end at 7937.
  std::string body(7935, 'a');
  body += "\xC3\xA9";
  body += "tail";
  const std::string id = store(body);
  const auto doc = run(args(id), 8192);
  // Stopping at 7936 would split the character and leave the page invalid as UTF-8, so the page
  // gives up one byte of budget.
  EXPECT_EQ(num(doc, "returned_bytes"), 7935U);
  EXPECT_EQ(str(doc, "encoding"), "utf-8");
}

TEST_F(ReadArtifactTest, InvalidUtf8IsBase64WithinBudget) {
  const std::string body(10000, '\xFF');
  const std::string id = store(body);
  const auto doc = run(args(id), 8192);
  EXPECT_EQ(str(doc, "encoding"), "base64");
  // The budget applies to the encoded text: 7936 / 4 = 1984 groups of 3 bytes, so 5952 source
  // bytes encode to exactly 7936 characters.
  EXPECT_EQ(num(doc, "returned_bytes"), 7936U / 4 * 3);
  EXPECT_EQ(str(doc, "data").size(), 4 * ((7936U / 4 * 3 + 2) / 3));
}

TEST_F(ReadArtifactTest, ArgumentErrors) {
  const std::string id = store("abc");
  struct Case {
    std::string name;
    std::string input;
    Error want;
  };
  const std::vector<Case> cases = {
      {"no id", R"({"offset":1})", Error::MissingArtifactId},
      {"limit 0", args(id, R"(,"limit":0)"), Error::InvalidReadLimit},
      {"limit 40000", args(id, R"(,"limit":40000)"), Error::InvalidReadLimit},
      {"negative offset", args(id, R"(,"offset":-1)"), Error::InvalidArtifactArgs},
      {"string offset", args(id, R"(,"offset":"3")"), Error::InvalidArtifactArgs},
      {"fractional limit", args(id, R"(,"limit":1.5)"), Error::InvalidArtifactArgs},
      {"not json", R"({"artifact_id":"x",)", Error::InvalidArtifactArgs},
      {"bad id", args("sha256:xyz"), Error::InvalidArtifactId},
      {"missing blob", args("sha256:" + std::string(64, '0')), Error::ArtifactNotFound},
      {"offset past end", args(id, R"(,"offset":4)"), Error::InvalidReadOffset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(call(c.input), ErrorIs(c.want));
  }
  // None of the refused calls may count as a read, including those that fail only after the id was
  // accepted.
  EXPECT_EQ(counters_.reads.load(), 0U);
}

TEST(ParseReadArtifactArgs, ReadsNonNegativeIntegers) {
  EXPECT_EQ(parseReadArtifactArgs(R"({"offset":12})", "offset").value(), 12U);
  EXPECT_EQ(parseReadArtifactArgs(R"({"a":1})", "offset").value(), std::nullopt);
  EXPECT_THAT(parseReadArtifactArgs("[1]", "offset"), ErrorIs(Error::InvalidArtifactArgs));
  // An explicit null is an error, whereas an absent key gives an empty optional.
  EXPECT_THAT(parseReadArtifactArgs(R"({"offset":null})", "offset"),
              ErrorIs(Error::InvalidArtifactArgs));
}

std::vector<QueuedToolCall> readCalls(std::size_t n) {
  std::vector<QueuedToolCall> calls(n);
  for (std::size_t i = 0; i < n; ++i) {
    calls[i].toolName = "ReadArtifact";
    calls[i].input = fmt::format(R"({{"artifact_id":"sha256:{}","offset":{}}})",
                                 std::string(64, 'a'), i * 100);
  }
  return calls;
}

TEST(PlanRecoveryAllowance, LargeWindowDefersFifthCall) {
  // 200K window: R 25000, T 204800, allowance 102400, charge 25000.
  auto calls = readCalls(6);
  // The unrelated call sits among the reads, so they land at indexes 0, 1, 3, 4, 5 and 6. It stays
  // Pending and adds nothing to the charge.
  calls.insert(calls.begin() + 2, QueuedToolCall{});
  calls[2].toolName = "Read";
  const RecoveryPlan plan = planRecoveryAllowance(calls, 25000, 204800);
  EXPECT_EQ(plan.allowance, 102400U);
  EXPECT_EQ(plan.chargePerCall, 25000U);
  // Four charges make 100000; a fifth would reach 125000, over the 102400 allowance, so the last
  // two reads are deferred.
  EXPECT_EQ(plan.charged, 100000U);
  EXPECT_EQ(plan.deferred, 2U);
  std::vector<QueuedCallStatus> statuses;
  for (const auto& c : calls) statuses.push_back(c.status);
  using S = QueuedCallStatus;
  EXPECT_EQ(statuses, (std::vector<S>{S::Pending, S::Pending, S::Pending, S::Pending, S::Pending,
                                      S::Deferred, S::Deferred}));
}

TEST(PlanRecoveryAllowance, SmallWindowChargesFirstDefersSecond) {
  // 8000-token window: R 8192 (floor), T 16384 (floor), allowance 8192.
  auto calls = readCalls(2);
  const RecoveryPlan plan = planRecoveryAllowance(calls, 8192, 16384);
  // A charge equal to the whole allowance still fits, so even the smallest window lets one read
  // through.
  EXPECT_EQ(plan.charged, 8192U);
  EXPECT_EQ(plan.deferred, 1U);
  EXPECT_EQ(calls[0].status, QueuedCallStatus::Pending);
  EXPECT_EQ(calls[1].status, QueuedCallStatus::Deferred);
}

TEST(PlanRecoveryAllowance, ResolvedCallsAreNotCharged) {
  auto calls = readCalls(2);
  // Were the resolved call charged, it would use up all 8192 and the second would be deferred, as
  // in the test above.
  calls[0].status = QueuedCallStatus::Resolved;
  const RecoveryPlan plan = planRecoveryAllowance(calls, 8192, 16384);
  EXPECT_EQ(plan.deferred, 0U);
  EXPECT_EQ(calls[1].status, QueuedCallStatus::Pending);
}

TEST(RecoveryDeferralAnswer, CarriesResumePoint) {
  const RecoveryPlan plan{.allowance = 8192, .chargePerCall = 8192, .charged = 8192, .deferred = 1};
  EXPECT_EQ(recoveryDeferralAnswer(R"({"artifact_id":"sha256:a\u0062","offset":300})", plan),
            R"({"error":"recovery_allowance_exhausted","artifact_id":"sha256:ab","offset":300,)"
            R"("allowance_bytes":8192,"charged_bytes":8192,"hint":"the recovery allowance for )"
            R"(this turn is spent; call ReadArtifact again from this offset in the next turn"})");
  // Unusable arguments still get an answer, with a null id and offset 0.
  EXPECT_EQ(recoveryDeferralAnswer(R"({"offset":"x"})", plan),
            R"({"error":"recovery_allowance_exhausted","artifact_id":null,"offset":0,)"
            R"("allowance_bytes":8192,"charged_bytes":8192,"hint":"the recovery allowance for )"
            R"(this turn is spent; call ReadArtifact again from this offset in the next turn"})");
}

}  // namespace
}  // namespace engine::tools
