// The run prompt of run_started, read back strictly: the prompt object, its section list and
// each section's fields, as the replay meets them at the start of every Run.
#include <gtest/gtest.h>

#include "engine/journal/replay_test_records.h"
#include "tests/support/matchers.h"

namespace engine::journal {
namespace {

using namespace ::testing_support;
using namespace engine::journal::testing;

// The prompt is spliced in as raw JSON text, not quoted, so a case can pass null, a well-formed
// object or one of the wrong shape and it reaches the reader unchanged.
std::string runStartedWith(const std::string& prompt) {
  return "{\"run_started\":{\"started_wall_ns\":5,\"prompt\":" + prompt + "}}";
}

// Each case differs from an accepted prompt in one respect, so a refusal points at that field or
// shape. The exception is the case of origin by number, which also moves the id under "host:".
TEST(ReplayRunPrompt, ReadingRulesOfThePrompt) {
  // The baseline that the section cases alter through with(). The case "one section" shows that it
  // passes unaltered; without that, the refusals below would prove nothing about the altered
  // field.
  const Fields section = {{"id", q("quarniks:base")},
                          {"order", "0"},
                          {"origin", q("kernel")},
                          {"class", q("locked")},
                          {"sha256", q(digest('a'))}};
  auto prompt = [](const std::vector<Fields>& sections) {
    std::string list = "[";
    // The list starts as "[", of size 1, so the first section gets no comma and each later one
    // does: two sections A and B give [A,B].
    for (const auto& s : sections) list += (list.size() > 1 ? "," : "") + object(s);
    return "{\"sha256\":" + q(digest('b')) + ",\"sections\":" + list + "]}";
  };
  struct Case {
    const char* name;
    std::string prompt;
    bool accepted;
  };
  // The order cases mark out a signed 64-bit range: -1 passes, while 9223372036854775808 is 2^63,
  // one more than the largest such value, and is refused. An order given as the string "12" passes
  // too, and a class may be a listed word or a number, but not an unlisted word.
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
    // A fresh replay for each case: an accepted run_started leaves its Run open, and a second one
    // would then be refused whatever its prompt says.
    LiveReplay r;
    auto got = r.push(runStartedWith(c.prompt));
    if (c.accepted) {
      EXPECT_THAT(got, IsOk());
    } else {
      // The kind of error is checked too, so a failure for some other reason, such as OutOfMemory,
      // does not count as the expected refusal.
      EXPECT_THAT(got, ErrorIs(Error::InvalidRecord));
    }
  }
}

// The rules a manifest meets beyond its fields: ascending order, ids ascending within one
// order, no section twice, ids under "host:" or "quarniks:", lower-case hex digests, at most
// 128 sections.
TEST(ReplayRunPrompt, OrderRepeatAndPrefixRulesOfTheSections) {
  // The order is inserted as bare JSON, so "2" becomes the number 2, while the id is quoted.
  auto section = [](const std::string& id, const std::string& order) {
    return Fields{{"id", q(id)},
                  {"order", order},
                  {"origin", q("kernel")},
                  {"class", q("locked")},
                  {"sha256", q(digest('a'))}};
  };
  // The manifest digest defaults to a valid one. The two cases that pass another use an empty
  // section list, which the test above accepts, so only the digest can cause their refusal.
  auto prompt = [](const std::vector<Fields>& sections, const std::string& sha = digest('b')) {
    std::string list = "[";
    for (const auto& s : sections) list += (list.size() > 1 ? "," : "") + object(s);
    return "{\"sha256\":" + q(sha) + ",\"sections\":" + list + "]}";
  };
  std::vector<Fields> many;
  // All 129 sections share one id but have the orders 0 to 128. They ascend, and one id under
  // different orders is no repeat, so the count alone can get this list refused.
  for (int i = 0; i < 129; ++i) many.push_back(section("quarniks:s", std::to_string(i)));
  // The first 128 of them, orders 0 to 127, are the longest list that passes.
  const std::vector<Fields> most(many.begin(), many.begin() + 128);
  struct Case {
    const char* name;
    std::string prompt;
    bool accepted;
  };
  // The order is compared before the id, so "quarniks:b" at 0 may precede "quarniks:a" at 1.
  // Within one order the bytes of the ids decide: "host:z" comes before "quarniks:a" because h is
  // less than q, and "quarniks:B" before "quarniks:a" because B is 0x42 and a is 0x61.
  const Case cases[] = {
      {"orders ascending", prompt({section("quarniks:b", "0"), section("quarniks:a", "1")}), true},
      {"orders descending", prompt({section("quarniks:a", "1"), section("quarniks:b", "0")}), false},
      {"one order, ids ascending", prompt({section("host:z", "2"), section("quarniks:a", "2")}), true},
      {"one order, ids descending", prompt({section("quarniks:a", "2"), section("host:z", "2")}), false},
      {"ids compared bytewise", prompt({section("quarniks:B", "0"), section("quarniks:a", "0")}), true},
      {"one section twice", prompt({section("quarniks:a", "0"), section("quarniks:a", "0")}), false},
      {"one id under two orders", prompt({section("quarniks:a", "0"), section("quarniks:a", "1")}), true},
      {"a repeat after another section",
       prompt({section("quarniks:a", "0"), section("quarniks:b", "0"), section("quarniks:a", "0")}), false},
      {"bare host prefix", prompt({section("host:", "0")}), true},
      {"no prefix", prompt({section("base", "0")}), false},
      {"prefix without its colon", prompt({section("quarniksbase", "0")}), false},
      {"host prefix without its colon", prompt({section("hostname", "0")}), false},
      {"prefix in capitals", prompt({section("Host:x", "0")}), false},
      {"prefix not at the start", prompt({section("x-host:y", "0")}), false},
      {"upper-case manifest digest", prompt({}, digest('B')), false},
      {"non-hex manifest digest", prompt({}, digest('g')), false},
      {"upper-case section digest",
       prompt({with(section("quarniks:a", "0"), "sha256", q(digest('F')))}), false},
      {"128 sections", prompt(most), true},
      {"129 sections", prompt(many), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As above, no Run may be left open from the case before, or the refusal would not come from
    // the sections.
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
