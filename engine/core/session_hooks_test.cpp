/*
 * Checks copySessionHooks from both sides: one test follows accepted groups into their event
 * lists, the other breaks a valid record one way at a time and expects the matching error. Both
 * start from Record, which is valid as built, so an error can be traced to the one change made.
 */
#include "engine/core/session_hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace engine::core {
namespace {

// Borrows the characters, so the string behind s must outlive the record that uses it.
AbiText text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The pointers lead to this object's own members. A copied Record would still point into the one
// it was copied from, so tests build a new one each time.
struct Record {
  std::vector<AbiText> commands{text("sh check.sh"), text("./second.sh")};
  std::vector<std::uint32_t> timeouts{0, 700'000};
  SessionHookGroupV1 group{SESSION_HOOK_GROUP_V1_SIZE, SESSION_HOOK_PRE_TOOL_USE, text("Bash|Write"), nullptr, nullptr, 2};
  SessionHooksV1 hooks{SESSION_HOOKS_V1_SIZE, 0, nullptr, 1, {0, 0}};
  Record() {
    group.commands = commands.data();
    group.timeouts_ms = timeouts.data();
    hooks.groups = &group;
  }
};

TEST(SessionHooks, CopiesEachGroupIntoItsEventsList) {
  Record r;
  // Both copies share the command array inside r. The changes below make the second a Stop group
  // with an empty matcher, no time-outs and only the first of the two commands.
  SessionHookGroupV1 groups[2] = {r.group, r.group};
  groups[1].event = SESSION_HOOK_STOP;
  groups[1].matcher = {};
  groups[1].timeouts_ms = nullptr;
  groups[1].command_count = 1;
  r.hooks.groups = groups;
  r.hooks.group_count = 2;
  auto copied = copySessionHooks(r.hooks);
  ASSERT_TRUE(copied.has_value());
  ASSERT_EQ(copied->preToolUse.size(), 1u);
  EXPECT_EQ(copied->preToolUse[0].matcher, "Bash|Write");
  EXPECT_EQ(copied->preToolUse[0].commands, (std::vector<std::string>{"sh check.sh", "./second.sh"}));
  // A time-out past ten minutes is held to ten minutes; 0 stays the runner's default.
  EXPECT_EQ(copied->preToolUse[0].timeouts, (std::vector<std::uint32_t>{0, kSessionHookTimeoutMaxMs}));
  ASSERT_EQ(copied->stop.size(), 1u);
  EXPECT_EQ(copied->stop[0].commands, (std::vector<std::string>{"sh check.sh"}));
  EXPECT_EQ(copied->stop[0].timeouts, (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(copied->postToolUse.empty());
  EXPECT_FALSE(hookConfigEmpty(*copied));
  EXPECT_TRUE(hookConfigEmpty(tools::HookConfig{}));
}

TEST(SessionHooks, RefusesRecordsThatCannotStand) {
  // One byte past the limit, the smallest length that must be refused.
  const std::string longMatcher(kSessionHookMatcherMaxBytes + 1, 'a');
  // The byte 0xff never occurs in valid UTF-8.
  const std::string badUtf8 = "sh \xff.sh";
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so the two long-lived strings
    // are passed in as arguments.
    void (*change)(Record&, const std::string&, const std::string&);
    Error want;
  };
  // The count cases raise only the number and leave the short array as it is, so the limit must be
  // applied before any element past its end is read. Events 0 and 6 are both values that no list
  // stands for.
  const Case cases[] = {
      {"record size", [](Record& r, const std::string&, const std::string&) { r.hooks.struct_size = 48; }, Error::InvalidArgument},
      {"reserved word", [](Record& r, const std::string&, const std::string&) { r.hooks.reserved1[1] = 1; }, Error::InvalidArgument},
      {"groups missing", [](Record& r, const std::string&, const std::string&) { r.hooks.groups = nullptr; }, Error::InvalidArgument},
      {"too many groups", [](Record& r, const std::string&, const std::string&) { r.hooks.group_count = kSessionHookGroupsMax + 1; },
       Error::ResourceLimit},
      {"group size", [](Record& r, const std::string&, const std::string&) { r.group.struct_size = 40; }, Error::InvalidArgument},
      {"unknown event", [](Record& r, const std::string&, const std::string&) { r.group.event = 6; }, Error::InvalidArgument},
      {"no event", [](Record& r, const std::string&, const std::string&) { r.group.event = 0; }, Error::InvalidArgument},
      {"commands missing", [](Record& r, const std::string&, const std::string&) { r.group.commands = nullptr; }, Error::InvalidArgument},
      {"too many commands",
       [](Record& r, const std::string&, const std::string&) { r.group.command_count = kSessionHookCommandsMax + 1; },
       Error::ResourceLimit},
      {"empty command", [](Record& r, const std::string&, const std::string&) { r.commands[1] = {}; }, Error::InvalidArgument},
      {"matcher too long", [](Record& r, const std::string& m, const std::string&) { r.group.matcher = text(m); },
       Error::ResourceLimit},
      {"command not UTF-8", [](Record& r, const std::string&, const std::string& b) { r.commands[0] = text(b); },
       Error::InvalidUtf8},
      {"text without bytes", [](Record& r, const std::string&, const std::string&) { r.commands[0] = {nullptr, 3}; },
       Error::InvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    c.change(r, longMatcher, badUtf8);
    auto copied = copySessionHooks(r.hooks);
    // Stops here when the copy succeeds, since reading error() from a result that holds a value is
    // undefined behaviour.
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error(), c.want);
  }
  // A record of many groups up to the limit stands.
  Record r;
  // Exactly 256 groups must pass, so the limit itself is allowed. All of them point to the same
  // commands, and each gets its own entry in the one list.
  std::vector<SessionHookGroupV1> groups(kSessionHookGroupsMax, r.group);
  r.hooks.groups = groups.data();
  r.hooks.group_count = groups.size();
  auto copied = copySessionHooks(r.hooks);
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->preToolUse.size(), kSessionHookGroupsMax);
}

}  // namespace
}  // namespace engine::core
