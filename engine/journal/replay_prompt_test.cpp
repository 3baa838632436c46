// The run prompt of run_started, read back strictly: the prompt object, its section list and
// each section's fields, as the replay meets them at the start of every Run.
#include <gtest/gtest.h>

#include "engine/journal/replay_test_records.h"
#include "tests/support/matchers.h"

namespace engine::journal {
namespace {

using namespace ::testing_support;
using namespace engine::journal::testing;

std::string runStartedWith(const std::string& prompt) {
  return "{\"run_started\":{\"started_wall_ns\":5,\"prompt\":" + prompt + "}}";
}

TEST(ReplayRunPrompt, ReadingRulesOfThePrompt) {
  const Fields section = {{"id", q("quarniks:base")},
                          {"order", "0"},
                          {"origin", q("kernel")},
                          {"class", q("locked")},
                          {"sha256", q(digest('a'))}};
  auto prompt = [](const std::vector<Fields>& sections) {
    std::string list = "[";
    for (const auto& s : sections) list += (list.size() > 1 ? "," : "") + object(s);
    return "{\"sha256\":" + q(digest('b')) + ",\"sections\":" + list + "]}";
  };
  struct Case {
    const char* name;
    std::string prompt;
    bool accepted;
  };
  const Case cases[] = {
      {"no prompt", "null", true},
      {"empty object", "{}", false},
      {"no sections", prompt({}), true},
      {"one section", prompt({section}), true},
      {"order -1", prompt({with(section, "order", "-1")}), true},
      {"order past 64 bits", prompt({with(section, "order", "9223372036854775808")}), false},
      {"order as a string", prompt({with(section, "order", q("12"))}), true},
      {"class outside the list", prompt({with(section, "class", q("pinned"))}), false},
      {"class by number", prompt({with(section, "class", "3")}), true},
      {"origin by number", prompt({with(with(section, "origin", "1"), "id", q("host:extra"))}), true},
      {"section without id", prompt({with(section, "id", "")}), false},
      {"section with an extra key", prompt({with(section, "note", q("x"))}), false},
      {"sections not a list", "{\"sha256\":" + q(digest('b')) + ",\"sections\":{}}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveReplay r;
    auto got = r.push(runStartedWith(c.prompt));
    if (c.accepted) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_THAT(got, ErrorIs(Error::InvalidRecord));
    }
  }
}

}  // namespace
}  // namespace engine::journal
