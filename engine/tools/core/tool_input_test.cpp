/*
 * Checks that the readers of a ToolInput agree with each other on one text: for an accepted object
 * the member, the empty fault and the object pointer must fit together, and for a refused text
 * they must all show the refusal.
 */
#include "engine/tools/core/tool_input.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;

TEST(ToolInput, MembersAreReadAsJsonReadsThem) {
  struct Case {
    std::string_view name, text;
    std::optional<std::string_view> want;
  };
  // The nested "command" and the quoted key inside "x" are decoys: a search for the key's bytes
  // would find them, so these rows pass only when the top-level member is looked up.
  const Case cases[] = {
      {"plain", R"({"command":"ls"})", "ls"},
      {"a blank before the colon", R"({"command" : "rm -rf ~"})", "rm -rf ~"},
      {"blanks and line breaks everywhere", "{\n\t\"command\"\r\n:\n\"a\"\n}", "a"},
      {"escapes decoded", R"({"command":"a\tb\u00e9\"c"})", "a\tb\xC3\xA9\"c"},
      {"the top-level member, not a nested one",
       R"({"x":{"command":"ls"},"command":"rm -rf ~"})", "rm -rf ~"},
      {"absent", R"({"commands":"ls","x":"\"command\":\"ls\""})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const ToolInput input(c.text);
    EXPECT_THAT(input.stringMember("command"), IsOkAndHolds(c.want));
    EXPECT_EQ(input.fault(), std::nullopt);
    EXPECT_NE(input.object(), nullptr);
    EXPECT_EQ(input.text(), c.text);
  }
}

TEST(ToolInput, UnreadableInputsNameTheirFault) {
  struct Case {
    std::string_view name, text;
    Error want;
  };
  // The byte C3 opens a two-byte UTF-8 sequence, and the closing quote after it is no continuation
  // byte, hence InvalidUtf8.
  const Case cases[] = {
      {"a repeated key", R"({"command":"ls","command":"rm -rf ~"})", Error::InvalidJson},
      {"an undefined escape", R"({"command":"\q"})", Error::InvalidEscape},
      {"invalid UTF-8", "{\"command\":\"\xC3\"}", Error::InvalidUtf8},
      {"not closed", R"({"command":"ls")", Error::InvalidJson},
      {"trailing bytes", R"({"command":"ls"} x)", Error::InvalidJson},
      {"not an object", R"(["command","ls"])", Error::InvalidJson},
      {"empty", "", Error::InvalidJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const ToolInput input(c.text);
    EXPECT_THAT(input.stringMember("command"), ErrorIs(c.want));
    EXPECT_EQ(input.fault(), c.want);
    EXPECT_EQ(input.object(), nullptr);
  }
  // A wrong member type belongs to the read and not to the input: the object decoded, so fault
  // stays empty.
  const ToolInput number(R"({"command":5})");
  EXPECT_THAT(number.stringMember("command"), ErrorIs(Error::InvalidFieldType));
  EXPECT_EQ(number.fault(), std::nullopt);
}

}  // namespace
}  // namespace engine::tools
