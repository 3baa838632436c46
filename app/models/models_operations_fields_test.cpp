// The field check of a declared model, as "add", "replace" and the coordinator's operations use
// it: its bounds, strict UTF-8, and the order in which it names the first rule broken.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/models/models_operations.h"
#include "tests/support/matchers.h"

namespace app::models {
namespace {

using testing_support::ErrorIs;

// Runs validateModelFields over a table in which each row names the exact error expected, or none
// for a valid model. Checking the error and not just the failure is what pins the order of the
// rules.
TEST(ModelFields, BoundsEncodingAndLimitsInTheirOrder) {
  // The pairs sit on either side of the 256 byte limit: 256 must pass and 257 must fail. The table
  // keeps only views of these strings, so they have to outlive it.
  const std::string id256(256, 'i');
  const std::string id257(257, 'i');
  const std::string name256(256, 'n');
  const std::string name257(257, 'n');
  struct Case {
    std::string_view name;
    std::string_view id;
    std::string_view displayName;
    std::optional<std::uint64_t> maxInput;
    std::optional<std::uint64_t> maxOutput;
    std::optional<Error> want;  // none: valid
  };
  // The last four rows break several rules at once. With an empty id, a name of 257 bytes and both
  // limits 0, the answer is FieldEmpty, because the id is tested before the name and the name
  // before the limits.
  const Case kCases[] = {
      {"the shortest", "m", "", std::nullopt, std::nullopt, std::nullopt},
      {"the longest texts and limits of 1", id256, name256, 1, 1, std::nullopt},
      {"an empty id", "", "", std::nullopt, std::nullopt, Error::FieldEmpty},
      {"an id of 257 bytes", id257, "", std::nullopt, std::nullopt, Error::FieldTooLarge},
      {"an overlong encoding in the id", "\xc0\xaf", "", std::nullopt, std::nullopt, Error::InvalidEncoding},
      {"an encoded surrogate in the id", "\xed\xa0\x80", "", std::nullopt, std::nullopt, Error::InvalidEncoding},
      {"a code point past U+10FFFF in the id", "\xf4\x90\x80\x80", "", std::nullopt, std::nullopt,
       Error::InvalidEncoding},
      {"a truncated sequence in the id", "m\xe2\x82", "", std::nullopt, std::nullopt, Error::InvalidEncoding},
      {"a display name of 257 bytes", "m", name257, std::nullopt, std::nullopt, Error::FieldTooLarge},
      {"a truncated display name", "m", "\xc3", std::nullopt, std::nullopt, Error::InvalidEncoding},
      {"an input limit of 0", "m", "", 0, std::nullopt, Error::InvalidMetadata},
      {"an output limit of 0", "m", "", std::nullopt, 0, Error::InvalidMetadata},
      // The first rule broken names the fault.
      {"an empty id before a long display name", "", name257, 0, 0, Error::FieldEmpty},
      {"a long id before a bad display name", id257, "\xc3", 0, 0, Error::FieldTooLarge},
      {"a bad id before a long display name", "\xc3", name257, 0, 0, Error::InvalidEncoding},
      {"a long display name before a limit of 0", "m", name257, 0, 0, Error::FieldTooLarge},
  };
  for (const Case& c : kCases) {
    // Adds the row's name to a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    ModelDefinition d{c.id, c.displayName, {}};
    // Copied as optionals, so a row without a limit leaves it absent and does not turn it into 0,
    // which would be refused.
    d.metadata.maxInputTokens = c.maxInput;
    d.metadata.maxOutputTokens = c.maxOutput;
    if (c.want) {
      EXPECT_THAT(validateModelFields(d), ErrorIs(*c.want));
    } else {
      EXPECT_TRUE(validateModelFields(d).has_value());
    }
  }
}

}  // namespace
}  // namespace app::models
