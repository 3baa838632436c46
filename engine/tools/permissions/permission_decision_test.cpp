#include "engine/tools/permissions/permission_decision.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/support/log_capture_test.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using Kind = PermissionRuleKind;
constexpr auto kAllow = PermissionBehavior::Allow;
constexpr auto kDeny = PermissionBehavior::Deny;
constexpr auto kAsk = PermissionBehavior::Ask;

ListedRule listed(std::string tool, std::string specifier = {}, Kind kind = Kind::All) {
  return {{std::move(tool), std::move(specifier), 0, kind}, "test"};
}

// One decision scenario: a mode, rule sources and the call.
struct Scenario {
  std::string_view name;
  PermissionMode mode;
  std::vector<PermissionRuleSource> sources;
  std::string_view tool;
  std::string_view input;
  PermissionBehavior want;
};

PermissionBehavior decide(const Scenario& s, std::string workingDirectory = "/w") {
  std::atomic<std::uint8_t> mode{static_cast<std::uint8_t>(s.mode)};
  PermissionContext context;
  context.mode = &mode;
  context.importedRules = &s.sources;
  context.matchContext.workingDirectory = std::move(workingDirectory);
  context.matchContext.home = "/home/u";
  return decidePermission(context, s.tool, s.input);
}

std::vector<Scenario> edgeCases() {
  PermissionRuleSource noBypass;
  noBypass.bypassDisabled = true;
  PermissionRuleSource noAuto;
  noAuto.autoDisabled = true;
  PermissionRuleSource gitStatus;
  gitStatus.allow = {listed("Bash", "git status:*", Kind::BashPattern)};
  PermissionRuleSource allowAndAsk;
  allowAndAsk.allow = {listed("Bash", "ls:*", Kind::BashPattern)};
  allowAndAsk.ask = {listed("Bash")};
  PermissionRuleSource allowWrite;
  allowWrite.allow = {listed("Write")};
  PermissionRuleSource denyWrite;
  denyWrite.deny = {listed("Write")};
  return {
      {"bypass disabled by a source: write asks", PermissionMode::BypassPermissions, {noBypass},
       "Write", R"({"file_path":"/w/a.txt"})", kAsk},
      {"bypass (7) disabled by a source", PermissionMode::Bypass, {noBypass}, "Bash",
       R"({"command":"make"})", kAsk},
      {"auto disabled by a source", PermissionMode::Auto, {noAuto}, "Bash", R"({"command":"make"})",
       kAsk},
      {"bypass allows a write", PermissionMode::BypassPermissions, {}, "Write",
       R"({"file_path":"/w/a.txt"})", kAllow},
      {".env in bypass asks", PermissionMode::BypassPermissions, {}, "Write", R"({"file_path":".env"})",
       kAsk},
      {".env in bypass with an allow rule asks", PermissionMode::BypassPermissions, {allowWrite},
       "Edit", R"({"file_path":"/w/.git/config"})", kAsk},
      {"dont_ask on Read denies", PermissionMode::DontAsk, {}, "Read", R"({"file_path":"/w/a"})", kDeny},
      {"git status:* allows timeout 5 git status", PermissionMode::Default, {gitStatus}, "Bash",
       R"({"command":"timeout 5 git status"})", kAllow},
      {"git status:* does not allow a chained rm", PermissionMode::Default, {gitStatus}, "Bash",
       R"({"command":"git status && rm -rf x"})", kAsk},
      {"allow and ask rules: allowed", PermissionMode::Default, {allowAndAsk}, "Bash",
       R"({"command":"ls"})", kAllow},
      {"allow and a deny in another source: denied", PermissionMode::BypassPermissions,
       {allowWrite, denyWrite}, "Write", R"({"file_path":"/w/a"})", kDeny},
      {"default: WebFetch without rules is read", PermissionMode::Default, {}, "WebFetch",
       R"({"url":"https://x"})", kAllow},
      {"default: Bash without rules asks", PermissionMode::Default, {}, "Bash", R"({"command":"ls"})", kAsk},
      {"accept edits: inside the working directory", PermissionMode::AcceptEdits, {}, "Edit",
       R"({"file_path":"src/a.c"})", kAllow},
      {"accept edits: outside every working directory", PermissionMode::AcceptEdits, {}, "Edit",
       R"({"file_path":"/etc/hosts"})", kAsk},
      {"accept edits: no path at all", PermissionMode::AcceptEdits, {}, "Edit", R"({"x":1})", kAllow},
      {"accept edits: Bash asks", PermissionMode::AcceptEdits, {}, "Bash", R"({"command":"ls"})", kAsk},
      {"a mode past 7 is bypass", static_cast<PermissionMode>(9), {}, "Bash", R"({"command":"ls"})", kAllow},
  };
}

TEST(PermissionDecision, EdgeCaseMatrix) {
  for (const Scenario& s : edgeCases()) {
    SCOPED_TRACE(std::string(s.name));
    EXPECT_EQ(decide(s), s.want);
  }
}

TEST(PermissionDecision, ApplyPatchTargetUnderAWriteDenyIsRefused) {
  PermissionRuleSource source;
  source.deny = {{{"Write", "src/**", 3, Kind::PathPattern}, "test"}};
  const Scenario s{"", PermissionMode::BypassPermissions, {source}, "Write",
                   R"({"file_path":"/w/src/a.c"})", kDeny};
  EXPECT_EQ(decide(s), kDeny);
}

TEST(PermissionDecision, ExplicitCategoryOverridesTheBuiltInOne) {
  PermissionContext context;
  EXPECT_EQ(decidePermission(context, "mcp__srv__x", "{}"), kAllow);
  EXPECT_EQ(decidePermission(context, "mcp__srv__x", "{}", ToolCategory::Execute), kAsk);
  EXPECT_EQ(classifyBuiltinToolEffect("KgRemember"), ToolCategory::Write);
  EXPECT_EQ(classifyBuiltinToolEffect("Glob"), ToolCategory::Read);
  EXPECT_EQ(classifyBuiltinToolEffect("Bash"), ToolCategory::Execute);
}

TEST(PermissionDecision, SessionGrants) {
  SessionGrants grants;
  EXPECT_TRUE(grants.recordAllowed("Bash"));
  EXPECT_FALSE(grants.recordAllowed(std::string(65, 'x')));
  PermissionContext context;
  context.sessionGrants = &grants;
  EXPECT_EQ(decidePermission(context, "Bash", R"({"command":"make"})"), kAllow);

  // A denied name wins over an allow rule.
  std::vector<PermissionRuleSource> sources(1);
  sources[0].allow = {listed("Write")};
  context.importedRules = &sources;
  EXPECT_TRUE(grants.recordDenied("Write"));
  EXPECT_EQ(decidePermission(context, "Write", R"({"file_path":"/w/a"})"), kDeny);

  SessionGrants full;
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(full.recordAllowed("t" + std::to_string(i)));
  EXPECT_FALSE(full.recordAllowed("one-more"));
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(full.recordDenied("d" + std::to_string(i)));
  EXPECT_FALSE(full.recordDenied("no-slot"));
}

TEST(PermissionDecision, CallbackOverridesOnlyWhatIsNotFinal) {
  std::vector<PermissionReason> seen;
  std::optional<PermissionBehavior> answer = kDeny;
  PermissionContext context;
  context.decisionCallback = [&](std::string_view, std::string_view, PermissionReason reason) {
    seen.push_back(reason);
    return answer;
  };
  std::vector<PermissionRuleSource> sources(1);
  sources[0].allow = {listed("Bash", "ls:*", Kind::BashPattern)};
  sources[0].deny = {listed("Bash", "rm:*", Kind::BashPattern)};
  context.importedRules = &sources;

  EXPECT_EQ(decidePermission(context, "Bash", R"({"command":"ls"})"), kDeny);  // over an allow rule
  answer = kAllow;
  EXPECT_EQ(decidePermission(context, "Bash", R"({"command":"rm x"})"), kDeny);  // only notified
  EXPECT_EQ(decidePermission(context, "Write", R"({"file_path":".bashrc"})"), kAsk);
  context.preToolUseHooks = [](std::string_view tool, std::string_view) { return tool == "Read"; };
  EXPECT_EQ(decidePermission(context, "Read", "{}"), kDeny);
  EXPECT_EQ(decidePermission(context, "Read", "{}", std::nullopt, HookPass::AlreadyRan), kAllow);
  EXPECT_EQ(seen, (std::vector<PermissionReason>{PermissionReason::AllowRule, PermissionReason::DenyRule,
                                                 PermissionReason::SensitivePath,
                                                 PermissionReason::HookBlocked, PermissionReason::NoRule}));
}

TEST(PermissionDecision, ActiveSkillExcludesTools) {
  SkillToolPolicy policy;
  policy.allowedTools = {"Read"};
  ActiveSkill skill{"reviewer", &policy};
  PermissionContext context;
  context.activeSkill = &skill;
  EXPECT_EQ(decidePermission(context, "Read", "{}"), kAllow);
  EXPECT_EQ(decidePermission(context, "Grep", "{}"), kDeny);
}

TEST(PermissionDecision, LegacyRulesDecideBeforeTheFallback) {
  LegacyRuleSet legacy;
  legacy.entries = {{"Bash", "git", std::nullopt, kAllow}};
  PermissionContext context;
  context.legacyRules = &legacy;
  EXPECT_EQ(decidePermission(context, "Bash", R"({"command":"git log"})"), kAllow);
  EXPECT_EQ(decidePermission(context, "Bash", R"({"command":"git log > out"})"), kAsk);
}

TEST(PermissionDecision, MemoryDirectoryWrites) {
  testing_support::TempDir dir;
  const std::string mem = dir.file("mem");
  ASSERT_EQ(::mkdir(mem.c_str(), 0700), 0);
  ASSERT_EQ(::symlink("/etc", (mem + "/etc-link").c_str()), 0);
  PermissionContext context;
  context.memoryDirectory = mem;
  const auto write = [&](const std::string& path) {
    return decidePermission(context, "Write", R"({"file_path":")" + path + "\"}");
  };
  EXPECT_EQ(write(mem + "/note.md"), kAllow);
  EXPECT_EQ(write(mem + "/missing/note.md"), kAsk);
  EXPECT_EQ(write(mem + "/etc-link/passwd"), kAsk);  // the link leads out of the folder
  EXPECT_EQ(write(mem + "/etc-link"), kAsk);         // a link itself is never written through
  EXPECT_EQ(write(dir.file("other.md")), kAsk);
  EXPECT_EQ(decidePermission(context, "NotebookEdit", R"({"notebook_path":")" + mem + "/n.ipynb\"}"), kAsk);
}

TEST(PermissionDecision, ModeNames) {
  EXPECT_EQ(permissionModeName(PermissionMode::Unused), "auto");
  EXPECT_EQ(permissionModeName(PermissionMode::BypassPermissions), "bypass_permissions");
  EXPECT_EQ(permissionModeName(static_cast<PermissionMode>(200)), "bypass");
}

// The decision's log lines, seen through a child process whose logger runs at debug.
TEST(PermissionDecision, DISABLED_LogChild) {
  PermissionRuleSource noBypass;
  noBypass.bypassDisabled = true;
  const Scenario s{"", PermissionMode::BypassPermissions, {noBypass}, "Write",
                   R"({"file_path":"/w/a.txt"})", kAsk};
  EXPECT_EQ(decide(s), kAsk);
  const Scenario env{"", PermissionMode::BypassPermissions, {}, "Write", R"({"file_path":".env"})", kAsk};
  EXPECT_EQ(decide(env), kAsk);
}

TEST(PermissionDecision, LogLinesNameTheChosenMode) {
  const auto run = support::testing_logs::runLoggerScenario("PermissionDecision.DISABLED_LogChild",
                                                            "decide", {"QUARNIKS_LOG=permission:debug"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("mode bypass_permissions is disabled by settings; deciding tool=Write as default"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("decide tool=Write mode=default category=write risk=medium -> ask"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("protected path tool=Write -> ask"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace engine::tools
