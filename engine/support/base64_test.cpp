#include "engine/support/base64.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace engine::support {
namespace {

TEST(DecodeBase64, Cases) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"empty", "", std::string()},
      {"whole group", "QUJD", "ABC"},
      {"one pad", "QUI=", "AB"},
      {"two pads", "QQ==", "A"},
      {"two groups", "QUJDRA==", "ABCD"},
      {"plus and slash", "+/+/", std::string("\xFB\xFF\xBF", 3)},
      {"NUL bytes", "AAAA", std::string(3, '\0')},
      {"short", "QUJ", std::nullopt},
      {"pad in a group before the last", "QQ==QUJD", std::nullopt},
      {"digit after pad", "QQ=A", std::nullopt},
      {"pad in the second place", "Q===", std::nullopt},
      {"URL-safe alphabet", "-_-_", std::nullopt},
      {"line break", "QUJ\nQUJD", std::nullopt},
      {"space", "QU D", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeBase64(c.text), c.want);
  }
}

}  // namespace
}  // namespace engine::support
