/*
 * Starts from one verdict line that is right in every member and changes small pieces of it to see
 * which error readFormalVerdict gives. verdictLine edits the admitting line by text replacement,
 * blocking turns it into a refusal with the given codes, and binding supplies the request that
 * both must answer. The last test ties the word table to its lookup in both directions.
 */
#include "engine/tools/tasks/formal/formal_verdict.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::tools::formal {
namespace {

using testing::ElementsAre;
using testing_support::ErrorIs;
using testing_support::IsOk;

// Each digest repeats a different digit, so a reader that swapped two of the fields would fail to
// match, and a test can find one field in the line by its run of digits.
FormalVerdictBinding binding() {
  return {"task_audit", std::string(64, '1'), std::string(64, '2'), std::string(64, '3'),
          std::string(64, '4')};
}

// An admitting verdict for binding(); `from` replaced by `to` when given.
std::string verdictLine(std::string_view from = {}, std::string_view to = {}) {
  std::string line =
      "{\"schema_version\":\"quarniks-formal-verdict-v2\","
      "\"checker_version\":\"quarniks-formal-kernel-v2\",\"operation\":\"task_audit\","
      "\"request_id\":\"" + std::string(64, '1') + "\",\"proposal_sha256\":\"" +
      std::string(64, '2') + "\",\"snapshot_sha256\":\"" + std::string(64, '3') +
      "\",\"snapshot_revision\":\"" + std::string(64, '4') +
      "\",\"decision\":\"admit\",\"admitted\":true,\"reason_codes\":[],"
      "\"checks\":{\"counts_consistent\":true,\"claims_owned\":true,"
      "\"hierarchy_recoverable\":true,\"terminal_evidence_preserved\":true,"
      "\"references_valid\":true,\"preservation_obligations\":true}}";
  // Only the first occurrence is replaced. A piece that isn't in the line fails the test here,
  // since the unchanged line would otherwise be tested as if it had been edited.
  if (!from.empty()) {
    auto at = line.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) line.replace(at, from.size(), to);
  }
  return line;
}

// Takes the codes as raw JSON text, quotes included, so a test can also pass a bare number or
// nothing at all. The checks stay all true.
std::string blocking(std::string_view codes) {
  std::string line = verdictLine("\"decision\":\"admit\",\"admitted\":true",
                                 "\"decision\":\"block\",\"admitted\":false");
  auto at = line.find("\"reason_codes\":[]");
  // 17 is the length of "reason_codes":[] with its quotes, colon and brackets, so the whole empty
  // member is swapped for the filled one.
  line.replace(at, 17, "\"reason_codes\":[" + std::string(codes) + "]");
  return line;
}

TEST(FormalVerdict, AcceptsAnAdmittingVerdictOfTheRequest) {
  auto verdict = readFormalVerdict(verdictLine(), binding());
  ASSERT_THAT(verdict, IsOk());
  EXPECT_TRUE(verdict->admitted);
  EXPECT_TRUE(verdict->reasonCodes.empty());
  EXPECT_TRUE(allVerdictChecksPass(verdict->checks));
}

TEST(FormalVerdict, BlockKeepsItsReasonCodesInOrder) {
  auto verdict = readFormalVerdict(
      blocking("\"snapshot_truncated\",\"claim_without_owner\""), binding());
  ASSERT_THAT(verdict, IsOk());
  EXPECT_FALSE(verdict->admitted);
  // The values are table positions: "snapshot_truncated" is 2 and "claim_without_owner" is 4.
  EXPECT_THAT(verdict->reasonCodes, ElementsAre(2, 4));
  // A blocking verdict's checks may take any value.
  std::string line = blocking("\"invalid_reference\"");
  // 19 is the length of the searched text, from its opening quote to the end of true.
  line.replace(line.find("\"claims_owned\":true"), 19, "\"claims_owned\":false");
  EXPECT_THAT(readFormalVerdict(line, binding()), IsOk());
}

TEST(FormalVerdict, RefusalsNameTheirReason) {
  std::string many;
  // Gives "x0" to "x27", one entry more than kReasonCodeCount. The size test comes before the word
  // lookup, so the count is what refuses the line.
  for (int i = 0; i < 28; ++i) many += std::string(i ? "," : "") + "\"x" + std::to_string(i) + "\"";
  // Wrong in two ways at once, schema and request id, to pin down that the schema is compared
  // first.
  std::string schemaAndId = verdictLine("verdict-v2", "verdict-v1");
  schemaAndId.replace(schemaAndId.find(std::string(64, '1')), 1, "9");
  struct Case {
    std::string name, line;
    Error want;
  };
  // Apart from schemaAndId, the mismatch cases alter a single member. "Invalid_reference" has the
  // right length of 17, so it gets past the length filter and fails on the comparison of the text
  // itself. The repeated operation shows that a matching second value doesn't rescue the line.
  const std::vector<Case> cases = {
      {"extra member", verdictLine("{\"schema_version\"", "{\"extra\":1,\"schema_version\""),
       Error::InvalidJson},
      {"missing member", verdictLine("\"admitted\":true,", ""), Error::InvalidJson},
      {"admitted as a string", verdictLine("\"admitted\":true", "\"admitted\":\"true\""),
       Error::InvalidJson},
      {"checks with an extra flag",
       verdictLine("{\"counts_consistent\"", "{\"x\":true,\"counts_consistent\""),
       Error::InvalidJson},
      {"reason code not a string", blocking("1"), Error::InvalidJson},
      {"trailing bytes", verdictLine() + "x", Error::InvalidJson},
      {"not an object", "[1]", Error::InvalidJson},
      {"operation not a string", verdictLine("\"operation\":\"task_audit\"", "\"operation\":1"),
       Error::InvalidJson},
      {"other operation",
       verdictLine("\"operation\":\"task_audit\"", "\"operation\":\"artifact_transition\""),
       Error::BindingMismatch},
      {"operation twice, the first another one",
       verdictLine("\"operation\":\"task_audit\"",
                   "\"operation\":\"artifact_transition\",\"operation\":\"task_audit\""),
       Error::InvalidJson},
      {"schema and request id wrong", schemaAndId, Error::SchemaMismatch},
      {"kernel", verdictLine("kernel-v2", "kernel-v1"), Error::VersionMismatch},
      {"request id", verdictLine(std::string(64, '1'), std::string(64, '0')), Error::BindingMismatch},
      {"proposal", verdictLine(std::string(64, '2'), std::string(64, '0')), Error::BindingMismatch},
      {"snapshot", verdictLine(std::string(64, '3'), std::string(64, '0')), Error::BindingMismatch},
      {"revision", verdictLine(std::string(64, '4'), std::string(64, '0')), Error::BindingMismatch},
      {"decision disagrees", verdictLine("\"decision\":\"admit\"", "\"decision\":\"block\""),
       Error::Inconsistent},
      {"admit with a reason code",
       verdictLine("\"reason_codes\":[]", "\"reason_codes\":[\"invalid_reference\"]"),
       Error::Inconsistent},
      {"admit with a check false",
       verdictLine("\"references_valid\":true", "\"references_valid\":false"),
       Error::Inconsistent},
      {"block without codes", blocking(""), Error::Inconsistent},
      {"same code twice", blocking("\"invalid_reference\",\"invalid_reference\""),
       Error::Inconsistent},
      {"unknown code", blocking("\"Invalid_reference\""), Error::Inconsistent},
      {"28 entries", blocking(many), Error::Inconsistent},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all of them share the one expectation below.
    SCOPED_TRACE(c.name);
    EXPECT_THAT(readFormalVerdict(c.line, binding()), ErrorIs(c.want));
  }

  // A binding digest in capitals does not match the line's lower-case one.
  FormalVerdictBinding upper = binding();
  upper.snapshotRevision = std::string(64, 'A');
  // The line carries 64 times "a" and the binding 64 times "A", so letter case is the only
  // difference between them.
  EXPECT_THAT(readFormalVerdict(verdictLine(std::string(64, '4'), std::string(64, 'a')), upper),
              ErrorIs(Error::BindingMismatch));
}

TEST(FormalVerdict, ReasonCodeTableRoundTrips) {
  for (std::uint8_t code = 0; code < kReasonCodeCount; ++code) {
    SCOPED_TRACE(code);
    std::string_view word = reasonCodeWord(code);
    // 17 and 32 are the bounds lookupReasonCode filters by. A new word outside them fails here as
    // well as in the round trip.
    EXPECT_GE(word.size(), 17u);
    EXPECT_LE(word.size(), 32u);
    EXPECT_EQ(lookupReasonCode(word), code);
  }
  EXPECT_EQ(lookupReasonCode("artifact_transition_illegal"), 26);
  // The same 18 characters as a real word except for case, so the length filter lets it through
  // and the comparison refuses it.
  EXPECT_EQ(lookupReasonCode("SNAPSHOT_TRUNCATED"), std::nullopt);
}

}  // namespace
}  // namespace engine::tools::formal
