/*
 * Pins the success rule for Bash results and the byte lengths of the texts that may follow a
 * batch's results.
 */
#include "engine/loop/tool_results.h"

#include <gtest/gtest.h>

namespace engine::loop {
namespace {

TEST(BashResultSucceeded, OnlyABashResultWhoseOwnExitCodeIsZero) {
  struct Case {
    std::string_view output;
    bool want;
  };
  // The second and third rows put a zero exit code inside stdout and inside a nested object, so a
  // plain search for the text would accept them. The seventh has the string "0" where a number is
  // needed.
  const Case cases[] = {
      {R"({"schema_version":"quarniks.bash-result.v2","stdout":"","exit_code":0})", true},
      {R"({"schema_version":"quarniks.bash-result.v2","stdout":"\"exit_code\":0}","exit_code":1})", false},
      {R"({"schema_version":"quarniks.bash-result.v2","inner":{"exit_code":0},"exit_code":2})", false},
      {R"({"schema_version":"quarniks.bash-result.v1","exit_code":0})", false},
      {R"({"error":{"code":"other"},"exit_code":0})", false},
      {R"(ran fine "exit_code":0})", false},
      {R"({"schema_version":"quarniks.bash-result.v2","exit_code":"0"})", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(bashResultSucceeded(c.output), c.want);
  }
}

TEST(BatchTexts, HaveTheirFixedSizes) {
  // size() counts bytes, so each dash written as \xE2\x80\x94 adds three.
  EXPECT_EQ(kVerificationCheckpointText.size(), 694u);
  EXPECT_EQ(kRequirementLedgerInstructionText.size(), 1734u);
  EXPECT_EQ(kVerificationFreshnessText.size(), 317u);
  EXPECT_EQ(kLexicalCoverageObligationText.size(), 420u);
  EXPECT_EQ(kLexicalEvidenceObligationText.size(), 441u);
  EXPECT_TRUE(kRequirementLedgerInstructionText.starts_with("[requirement ledger]\n"));
}

}  // namespace
}  // namespace engine::loop
