/*
 * Checks the host-value path with a table of requests and records, then the bare mode-code check
 * on its own. Each table row holds either the expected mode code or a Refusal, and the loop
 * compares refusals field by field because SkillCallOutcome is a different type.
 */
#include "engine/skills/permission_mode_request.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::skills {
namespace {

// What the entry reports for a refusal: its status, its engine error and out_error's text.
struct Refusal {
  std::uint32_t status;
  std::optional<Error> error;
  std::string text;
};
const Refusal kUnknown{1, std::nullopt, "unknown permission mode"};
// The check itself leaves the outcome's text empty for a disabled mode; this text is what
// errorText() gives for the error.
const Refusal kDisabled{1, Error::PermissionModeDisabled, "invalid argument: PermissionModeDisabled"};

TEST(PermissionModeRequest, RefusesUnknownValuesAndDisabledModes) {
  const std::vector<PermissionModeSettings> none;
  // The first record disables nothing, so a check that stopped at the first record would wrongly
  // let full access through.
  const std::vector<PermissionModeSettings> noFullAccess = {{}, {.fullAccessDisabled = true}};
  const std::vector<PermissionModeSettings> noAuto = {{.autoDisabled = true}};
  const std::vector<PermissionModeSettings> both = {{.fullAccessDisabled = true, .autoDisabled = true}};
  struct Case {
    const char* name;
    std::uint32_t host;
    // Points at one of the vectors above, which outlive the table.
    const std::vector<PermissionModeSettings>* records;
    std::expected<std::uint8_t, Refusal> want;
  };
  // Host values 1 and 2 become codes 0 and 1, while 3, 4 and 5 keep their number, so the expected
  // codes are not simply the host value minus one.
  const std::vector<Case> cases = {
      {"0 names no mode", 0, &none, std::unexpected(kUnknown)},
      {"6 names no mode", 6, &none, std::unexpected(kUnknown)},
      {"6 names no mode whatever the records", 6, &both, std::unexpected(kUnknown)},
      {"u32 max", 0xFFFFFFFFu, &none, std::unexpected(kUnknown)},
      {"default", 1, &none, 0},
      {"accept_edits", 2, &none, 1},
      {"auto", 3, &none, 3},
      {"dont_ask", 4, &none, 4},
      {"full_access", 5, &none, 5},
      {"full_access disabled by the second record", 5, &noFullAccess, std::unexpected(kDisabled)},
      {"dont_ask beside disabled full access", 4, &noFullAccess, 4},
      {"auto beside disabled full access", 3, &noFullAccess, 3},
      {"auto disabled", 3, &noAuto, std::unexpected(kDisabled)},
      {"full_access beside disabled auto", 5, &noAuto, 5},
      {"default with both disabled", 1, &both, 0},
      {"accept_edits with both disabled", 2, &both, 1},
      {"dont_ask with both disabled", 4, &both, 4},
      {"auto with both disabled", 3, &both, std::unexpected(kDisabled)},
      {"full_access with both disabled", 5, &both, std::unexpected(kDisabled)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = checkPermissionModeRequest(c.host, *c.records);
    if (c.want) {
      EXPECT_THAT(got, IsOkAndHolds(*c.want));
      continue;
    }
    // Stops the test here if a value came back, since calling error() on an expected that holds a
    // value is undefined.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, c.want.error().status);
    EXPECT_EQ(got.error().error, c.want.error().error);
    EXPECT_EQ(got.error().errorText(), c.want.error().text);
  }
}

TEST(PermissionModeRequest, TheCommitsRecheckSeesTheSameRecords) {
  // Passes mode codes directly, without the mapping from host values, so code 7 can be tried
  // although no host value in the table above yields it.
  const std::vector<PermissionModeSettings> noFullAccess = {{.fullAccessDisabled = true}};
  EXPECT_THAT(checkPermissionModeAllowed(5, noFullAccess), ErrorIs(Error::PermissionModeDisabled));
  EXPECT_THAT(checkPermissionModeAllowed(4, noFullAccess), IsOk());
  // Codes a host cannot set are the Session's own business, never refused here.
  EXPECT_THAT(checkPermissionModeAllowed(7, noFullAccess), IsOk());
  // With no records nothing is disabled, so even full access passes.
  EXPECT_THAT(checkPermissionModeAllowed(5, {}), IsOk());
}

}  // namespace
}  // namespace engine::skills
