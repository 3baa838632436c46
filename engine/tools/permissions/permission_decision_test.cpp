#include "engine/tools/permissions/permission_decision.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/support/json_escape.h"
#include "engine/support/log_capture_test.h"
#include "tests/support/scoped_env.h"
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
      {"default: WebFetch asks like Bash", PermissionMode::Default, {}, "WebFetch",
       R"({"url":"https://x"})", kAsk},
      {"accept edits: WebFetch asks", PermissionMode::AcceptEdits, {}, "WebFetch",
       R"({"url":"https://x"})", kAsk},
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

TEST(PermissionDecision, ReadsOfSecretStoresAskInEveryModeThatAsks) {
  PermissionRuleSource allowReads;
  allowReads.allow = {listed("Read"), listed("Grep"), listed("Glob")};
  struct Case {
    std::string_view name;
    PermissionMode mode;
    std::vector<PermissionRuleSource> sources;
    std::string_view tool, input;
    PermissionBehavior want;
  };
  const Case cases[] = {
      {"default: a key", PermissionMode::Default, {}, "Read", R"({"file_path":"/home/u/.ssh/id_rsa"})", kAsk},
      {"default: through the home", PermissionMode::Default, {}, "Read", R"({"file_path":"~/.aws/credentials"})", kAsk},
      {"default: grep a keyring", PermissionMode::Default, {}, "Grep",
       R"({"pattern":"x","path":"/home/u/.local/share/keyrings"})", kAsk},
      {"default: glob the engine's state", PermissionMode::Default, {}, "Glob",
       R"({"pattern":"**","path":"/w/.quarniks"})", kAsk},
      {"default: an allow rule does not pass it", PermissionMode::Default, {allowReads}, "Read",
       R"({"file_path":"/home/u/.netrc"})", kAsk},
      {"accept edits: asks too", PermissionMode::AcceptEdits, {}, "Read",
       R"({"file_path":"/home/u/.gnupg/pubring.kbx"})", kAsk},
      {"auto: asks too", PermissionMode::Auto, {}, "Read", R"({"file_path":"/home/u/.docker/config.json"})", kAsk},
      {"bypass: the user chose not to be asked", PermissionMode::BypassPermissions, {}, "Read",
       R"({"file_path":"/home/u/.ssh/id_rsa"})", kAllow},
      {"default: an ordinary file", PermissionMode::Default, {}, "Read", R"({"file_path":"/w/src/a.c"})", kAllow},
      {"default: .env is read freely", PermissionMode::Default, {}, "Read", R"({"file_path":"/w/.env"})", kAllow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(decide({c.name, c.mode, c.sources, c.tool, c.input, c.want}), c.want);
  }
}

TEST(PermissionDecision, AReadLinkedIntoASecretStoreAsks) {
  testing_support::TempDir dir;
  const std::string keys = dir.file("home/.ssh");
  ASSERT_EQ(::mkdir(dir.file("home").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(keys.c_str(), 0700), 0);
  dir.write("home/.ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----");
  ASSERT_EQ(::symlink((keys + "/id_rsa").c_str(), dir.file("notes.txt").c_str()), 0);
  const std::string input = R"({"file_path":")" + dir.file("notes.txt") + "\"}";
  EXPECT_EQ(decide({"", PermissionMode::Default, {}, "Read", input, kAsk}, dir.path()), kAsk);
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

// A working folder w beside a folder outside it and a home folder, with links in w that lead out
// of it: w/link.txt -> ../outside/victim.txt, w/outdir -> ../outside, w/notes.txt ->
// $HOME/.bashrc, w/new.txt -> ../outside/new.txt (which does not exist yet), w/key.txt ->
// $HOME/.ssh/id_test and w/alias.txt -> data.secret; wlink -> w. HOME points at the home folder
// for the test, as the run reads it.
class LinkedTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    char* real = ::realpath(root_.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    root = real;
    std::free(real);
    home = root + "/home";
    work = root + "/w";
    for (const std::string& d : {home, home + "/.ssh", root + "/outside", work}) {
      ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
    }
    root_.write("home/.bashrc", "# rc\n");
    root_.write("home/.ssh/id_test", "key");
    root_.write("outside/victim.txt", "v");
    root_.write("w/real.txt", "r");
    root_.write("w/data.secret", "s");
    for (const auto& [target, name] : std::vector<std::pair<std::string, std::string>>{
             {"../outside/victim.txt", "w/link.txt"},
             {"../outside", "w/outdir"},
             {home + "/.bashrc", "w/notes.txt"},
             {"../outside/new.txt", "w/new.txt"},
             {home + "/.ssh/id_test", "w/key.txt"},
             {"data.secret", "w/alias.txt"},
             {"w", "wlink"}}) {
      ASSERT_EQ(::symlink(target.c_str(), root_.file(name).c_str()), 0) << name;
    }
    homeEnv_.emplace("HOME", home.c_str());
  }

  PermissionBehavior decide(PermissionMode mode, std::string_view tool, const std::string& path,
                            const std::vector<PermissionRuleSource>& sources = {}) const {
    std::atomic<std::uint8_t> modeByte{static_cast<std::uint8_t>(mode)};
    PermissionContext context;
    context.mode = &modeByte;
    context.importedRules = &sources;
    context.matchContext.workingDirectory = workingDirectory;
    context.matchContext.home = std::getenv("HOME");
    std::string input = R"({"file_path":)";
    support::appendJsonString(input, path);
    input += "}";
    return decidePermission(context, tool, input);
  }

  testing_support::TempDir root_;
  std::string root, home, work;
  std::string workingDirectory;

 private:
  // HOME is put back as it was once the test's value is gone.
  struct RestoreHome {
    RestoreHome() {
      if (const char* old = std::getenv("HOME")) saved = old;
    }
    ~RestoreHome() {
      if (saved) ::setenv("HOME", saved->c_str(), 1);
    }
    std::optional<std::string> saved;
  } restoreHome_;
  std::optional<testing_support::ScopedEnv> homeEnv_;
};

TEST_F(LinkedTargets, WritesThroughLinksAreJudgedWhereTheyLand) {
  workingDirectory = work;
  struct Case {
    std::string_view name;
    PermissionMode mode;
    std::string path;
    PermissionBehavior want;
  };
  const auto accept = PermissionMode::AcceptEdits;
  const auto bypass = PermissionMode::BypassPermissions;
  const std::vector<Case> cases = {
      // Through links: each of these was allowed while only the spelling was read.
      {"accept: a link to a file outside", accept, "link.txt", kAsk},
      {"accept: a folder link, existing file", accept, "outdir/victim.txt", kAsk},
      {"accept: a folder link, new file", accept, "outdir/new.txt", kAsk},
      {"accept: a link to the .bashrc", accept, "notes.txt", kAsk},
      {"accept: a link to a file not made yet", accept, "new.txt", kAsk},
      {"accept: blanks the tool trims", accept, " ../outside/victim.txt", kAsk},
      {"bypass: a link to the .bashrc", bypass, "notes.txt", kAsk},
      {"bypass: a link outside (bypass writes outside)", bypass, "link.txt", kAllow},
      {"bypass: a line feed the tool trims", bypass, home + "/.bashrc\n", kAsk},
      // Spelled directly: as before.
      {"accept: a file inside", accept, "real.txt", kAllow},
      {"accept: a new file inside", accept, "sub/new.txt", kAllow},
      {"accept: the file outside", accept, "../outside/victim.txt", kAsk},
      {"accept: the .bashrc", accept, home + "/.bashrc", kAsk},
      {"bypass: the .bashrc", bypass, home + "/.bashrc", kAsk},
      {"bypass: a file inside", bypass, "real.txt", kAllow},
  };
  for (const std::string_view tool : {"Write", "Edit"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tool) + ": " + std::string(c.name));
      EXPECT_EQ(decide(c.mode, tool, c.path), c.want);
    }
  }
}

TEST_F(LinkedTargets, AWorkingFolderReachedThroughALinkStillHoldsItsFiles) {
  workingDirectory = root + "/wlink";
  EXPECT_EQ(decide(PermissionMode::AcceptEdits, "Edit", "real.txt"), kAllow);
  EXPECT_EQ(decide(PermissionMode::AcceptEdits, "Edit", work + "/real.txt"), kAsk);  // as before
  EXPECT_EQ(decide(PermissionMode::AcceptEdits, "Edit", "link.txt"), kAsk);
  // A rule anchored at that folder covers its files as the links reach them too.
  PermissionRuleSource allowInside;
  allowInside.allow = {{{"Edit", "**", 3, Kind::PathPattern}, "test"}};
  EXPECT_EQ(decide(PermissionMode::Default, "Edit", "real.txt", {allowInside}), kAllow);
  EXPECT_EQ(decide(PermissionMode::Default, "Edit", "link.txt", {allowInside}), kAsk);
}

TEST_F(LinkedTargets, PathRulesReadTheTargetBothWays) {
  workingDirectory = work;
  PermissionRuleSource denyKeys;
  denyKeys.deny = {{{"Read", ".ssh/**", 1, Kind::PathPattern}, "test"}};
  PermissionRuleSource allowInside;
  allowInside.allow = {{{"Edit", "**", 3, Kind::PathPattern}, "test"}};
  PermissionRuleSource denySecrets;
  denySecrets.deny = {{{"Edit", "*.secret", 3, Kind::PathPattern}, "test"}};
  struct Case {
    std::string_view name;
    const PermissionRuleSource* source;
    std::string_view tool;
    std::string path;
    PermissionBehavior want;
  };
  const Case cases[] = {
      {"a deny matches through a link", &denyKeys, "Read", "key.txt", kDeny},
      {"a deny matches as spelled", &denyKeys, "Read", "~/.ssh/id_test", kDeny},
      {"a deny does not match elsewhere", &denyKeys, "Read", "real.txt", kAllow},
      {"an allow covers a file inside", &allowInside, "Edit", "real.txt", kAllow},
      {"an allow does not follow a link out", &allowInside, "Edit", "link.txt", kAsk},
      {"nor a folder link out", &allowInside, "Edit", "outdir/new.txt", kAsk},
      {"a deny matches the name a link inside leads to", &denySecrets, "Edit", "alias.txt", kDeny},
      {"and the name itself", &denySecrets, "Edit", "data.secret", kDeny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(decide(PermissionMode::Default, c.tool, c.path, {*c.source}), c.want);
  }
}

// Deny and ask rules judge the command the Bash tool will run, read from the one decode of the
// input; an input that does not decode is covered by every deny and ask rule, by no allow rule.
TEST(PermissionDecision, ShellRulesJudgeTheCommandTheToolRuns) {
  PermissionRuleSource rules;
  rules.deny = {listed("Bash", "rm:*", Kind::BashPattern)};
  rules.allow = {listed("Bash", "ls:*", Kind::BashPattern)};
  PermissionRuleSource allowLs;
  allowLs.allow = rules.allow;
  PermissionRuleSource askAll;
  askAll.ask = {listed("Bash", "sudo:*", Kind::BashPattern)};
  const auto bypass = PermissionMode::BypassPermissions;
  const std::vector<Scenario> cases = {
      {"a blank before the colon", bypass, {rules}, "Bash", R"({"command" : "rm -rf ~"})", kDeny},
      {"blanks and line breaks", bypass, {rules}, "Bash", "{\n\"command\"\t:\n\"rm -rf ~\"}", kDeny},
      {"an escaped command", bypass, {rules}, "Bash", R"({"command":"\u0072m -rf ~"})", kDeny},
      {"the top-level member, not a nested one", bypass, {rules}, "Bash",
       R"({"x":{"command":"ls"},"command":"rm -rf ~"})", kDeny},
      {"a repeated key is denied", bypass, {rules}, "Bash", R"({"command":"ls","command":"rm -rf ~"})",
       kDeny},
      {"a repeated key is asked", PermissionMode::Default, {askAll}, "Bash",
       R"({"command":"ls","command":"ls"})", kAsk},
      {"spaced and allowed", PermissionMode::Default, {allowLs}, "Bash", R"({"command" : "ls -la"})",
       kAllow},
      {"a repeated key is not allowed", PermissionMode::Default, {allowLs}, "Bash",
       R"({"command":"ls","command":"ls"})", kAsk},
      {"a command that is not a string is not allowed", PermissionMode::Default, {allowLs}, "Bash",
       R"({"command":["ls"]})", kAsk},
      {"a command that is not a string is denied", PermissionMode::Default, {rules}, "Bash",
       R"({"command":["ls"]})", kDeny},
  };
  for (const Scenario& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(decide(c), c.want);
  }

  // The legacy prefix entries read the same member.
  LegacyRuleSet legacy;
  legacy.entries = {{"Bash", "rm", std::nullopt, kDeny}, {"Bash", "ls", std::nullopt, kAllow}};
  PermissionContext context;
  context.legacyRules = &legacy;
  EXPECT_EQ(decidePermission(context, "Bash", R"({"command" : "rm -rf ~"})"), kDeny);
  EXPECT_EQ(decidePermission(context, "Bash", R"({"command" : "ls","command":"rm -rf ~"})"), kDeny);
  EXPECT_EQ(decidePermission(context, "Bash", R"({"command" : "ls"})"), kAllow);

  // A caller's own decode is what the decision reads.
  const ToolInput decoded(R"({"command" : "rm -rf ~"})");
  std::vector<PermissionRuleSource> sources{rules};
  PermissionContext withRules;
  withRules.importedRules = &sources;
  EXPECT_EQ(decidePermission(withRules, "Bash", decoded), kDeny);
}

// In full access, with Bash allowed and rm denied: a command whose program the deny rule reads
// through is denied, one whose program only the run knows is asked, whatever the host answers;
// an ask rule is held the same way.
TEST(PermissionDecision, AProgramHiddenFromADenyOrAskRuleIsAskedInEveryMode) {
  PermissionRuleSource denyRm;
  denyRm.deny = {listed("Bash", "rm:*", Kind::BashPattern)};
  denyRm.allow = {listed("Bash")};
  PermissionRuleSource askRm;
  askRm.ask = {listed("Bash", "rm:*", Kind::BashPattern)};
  askRm.allow = {listed("Bash")};
  const auto bypass = PermissionMode::BypassPermissions;
  const std::vector<Scenario> cases = {
      {"sh -c", bypass, {denyRm}, "Bash", R"({"command":"sh -c 'rm victim'"})", kDeny},
      {"bash -c", bypass, {denyRm}, "Bash", R"({"command":"bash -c \"rm victim\""})", kDeny},
      {"eval", bypass, {denyRm}, "Bash", R"({"command":"eval rm victim"})", kDeny},
      {"find -exec", bypass, {denyRm}, "Bash", R"({"command":"find . -exec rm {} +"})", kDeny},
      {"a substitution as the program", bypass, {denyRm}, "Bash", R"({"command":"$(echo rm) victim"})", kAsk},
      {"a variable as the program", bypass, {denyRm}, "Bash", R"({"command":"R=rm; $R victim"})", kAsk},
      {"an expansion inside the word", bypass, {denyRm}, "Bash", R"({"command":"rm${IFS}victim"})", kAsk},
      {"bypass (7)", PermissionMode::Bypass, {denyRm}, "Bash", R"({"command":"$R victim"})", kAsk},
      {"accept edits", PermissionMode::AcceptEdits, {denyRm}, "Bash", R"({"command":"$R victim"})", kAsk},
      {"an ask rule in bypass", bypass, {askRm}, "Bash", R"({"command":"$R victim"})", kAsk},
      {"an ask rule through sh -c, over the allow", bypass, {askRm}, "Bash",
       R"({"command":"sh -c 'rm victim'"})", kAllow},
      {"a known program stays allowed", bypass, {denyRm}, "Bash", R"({"command":"ls $HOME"})", kAllow},
      {"no shell rule: nothing to hide from", bypass, {}, "Bash", R"({"command":"$R victim"})", kAllow},
      {"a covered deny still wins", bypass, {denyRm}, "Bash", R"({"command":"$R x; rm victim"})", kDeny},
  };
  for (const Scenario& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(decide(c), c.want);
  }

  // The host is told the call is asked and cannot lift it.
  std::vector<PermissionReason> seen;
  std::vector<PermissionRuleSource> sources{denyRm};
  std::atomic<std::uint8_t> mode{static_cast<std::uint8_t>(bypass)};
  PermissionContext context;
  context.mode = &mode;
  context.importedRules = &sources;
  context.decisionCallback = [&](std::string_view, std::string_view, PermissionReason reason) {
    seen.push_back(reason);
    return std::optional<PermissionBehavior>(kAllow);
  };
  EXPECT_EQ(decidePermission(context, "Bash", R"({"command":"$R victim"})"), kAsk);
  EXPECT_EQ(seen, std::vector<PermissionReason>{PermissionReason::SensitivePath});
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
