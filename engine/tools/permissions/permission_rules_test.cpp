/*
 * Checks with GoogleTest how one permission rule stands to one tool call, and how a chain of skill
 * scopes combines such rules. Most tests are tables: a row gives a specifier, a command or other
 * input and the expected answer, and a loop builds the rule, wraps the input as JSON and compares.
 * Shell rows go through bashInput and matchesBash, which give a plain yes or no, or through
 * coverageOf, which keeps Unknowable apart from Covered. The same command is often tested under
 * more than one list, because an allow rule must account for the whole command while a deny or ask
 * rule needs only one part of it.
 */
#include "engine/tools/permissions/permission_rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/support/json_escape.h"

namespace engine::tools {
namespace {

using Kind = PermissionRuleKind;
// RuleListKind is an alias of PermissionBehavior, so these constants can be passed as the list a
// rule is tested for.
constexpr auto kAllow = PermissionBehavior::Allow;
constexpr auto kDeny = PermissionBehavior::Deny;
constexpr auto kAsk = PermissionBehavior::Ask;

// Only the braces and the key are written here; the quotes and escapes of the value come from
// appendJsonString. A command holding a quote, a tab or a line break therefore still gives input
// that decodes, so a failed match is about the command and not about broken JSON.
std::string bashInput(std::string_view command) {
  std::string out = R"({"command":)";
  support::appendJsonString(out, command);
  out += "}";
  return out;
}

// The initializer follows the field order of PermissionRule: tool, specifier, flags, kind.
// Reordering those fields would change what each value here sets.
PermissionRule bashRule(std::string specifier) { return {"Bash", std::move(specifier), 0, Kind::BashPattern}; }

// Uses the overload that takes an input text, so each call decodes afresh, in an empty match
// context. Its bool merges two answers: for deny and ask lists, true can mean Covered or
// Unknowable. Use coverageOf where that difference matters.
bool matchesBash(const PermissionRule& rule, std::string_view command, RuleListKind list) {
  return ruleMatchesCall(rule, MatchContext{}, "Bash", bashInput(command), list);
}

// Each refused row starts with, or contains, a command the rule does name, so the refusal must
// come from the rest: a substitution, a redirection into a file, or a further simple command. The
// rows at the end guard the other side, so that making the reader stricter does not refuse
// harmless forms such as "2>&1" or ">" inside single quotes.
TEST(PermissionRules, AllowRulesDoNotCoverWhatTheWordsHide) {
  struct Case {
    std::string_view specifier;
    std::string_view command;
    bool allowed;
  };
  // Sixty "ls" parts and then one "rm", 61 simple commands in all. Only the last one is outside
  // "ls:*", so the expected refusal shows that a long chain is read to its end.
  std::string chained;
  for (int i = 0; i < 60; ++i) chained += "ls && ";
  chained += "rm -rf ~";
  // The table views the text of chained without owning it, so chained must be complete before this
  // point and must not change while the cases are in use.
  const std::vector<Case> cases = {
      {"git status:*", "git status $(rm -rf ~)", false},
      {"git status:*", "git status `rm -rf ~`", false},
      {"git status:*", "git status \"$(rm -rf ~)\"", false},
      {"git status:*", "git status \"`rm -rf ~`\"", false},
      {"git status:*", "git status <(rm -rf ~)", false},
      {"git status:*", "git status > ~/.bashrc", false},
      {"git status:*", "git status\nrm -rf ~", false},
      {"git status:*", "git status & rm -rf ~", false},
      {"git status:*", "git status |& rm -rf ~", false},
      {"ls:*", "ls $(rm -rf ~)", false},
      {"ls:*", "ls `rm -rf ~`", false},
      {"ls:*", "ls \"$(rm -rf ~)\"", false},
      {"ls:*", "ls \"`rm -rf ~`\"", false},
      {"ls:*", "ls >(rm -rf ~)", false},
      {"ls:*", "ls > ~/.bashrc", false},
      {"ls:*", "ls >> f", false},
      {"ls:*", "ls >&f", false},
      {"ls:*", "ls\nrm -rf ~", false},
      {"ls:*", "ls & rm -rf ~", false},
      {"ls:*", "ls |& rm -rf ~", false},
      {"ls:*", "env ls", false},
      {"ls:*", "nohup rm -rf ~", false},
      {"ls:*", chained, false},
      {"echo:*", "echo $(rm -rf ~)", false},
      {"echo:*", "echo `rm -rf ~`", false},
      {"echo:*", "echo \"$(rm -rf ~)\"", false},
      {"echo:*", "echo \"`rm -rf ~`\"", false},
      {"echo:*", "echo <(rm -rf ~)", false},
      {"echo:*", "echo hi > ~/.bashrc", false},
      {"echo:*", "echo hi >> f", false},
      {"echo:*", "echo hi >&f", false},
      {"echo:*", "echo hi\nrm -rf ~", false},
      {"echo:*", "echo hi & rm -rf ~", false},
      {"echo:*", "echo hi |& rm -rf ~", false},
      {"echo:*", "echo \"\\\"\" ; rm -rf ~", false},
      {"echo:*", "echo $'\\'' ; rm -rf ~", false},
      {"git status:*", "git status >&2x", false},
      {"git status:*", "git status >&1/../x", false},
      {"echo:*", "echo hi > /dev/nullx", false},
      // Bash keeps a carriage return in the word: these write the files "2\r" and "/dev/null\r".
      {"git status:*", "git status >&2\r", false},
      {"echo:*", "echo hi > /dev/null\r", false},
      {"ls:*", "ls >&2\r && ls", false},
      // What stays allowed.
      {"ls:*", "nohup ls", true},
      {"ls:*", "ls > /dev/null", true},
      {"ls:*", "ls 2>&1", true},
      {"git status:*", "git status >&2", true},
      {"git status:*", "git status >&-", true},
      {"echo:*", "echo hi > /dev/null", true},
      {"ls:*", "ls -la && ls src", true},
      {"git status:*", "git status", true},
      {"echo:*", "echo 'a > b' \"$HOME\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.specifier) + " / " + std::string(c.command));
    EXPECT_EQ(matchesBash(bashRule(std::string(c.specifier)), c.command, kAllow), c.allowed);
  }
}

// What makes an allow rule fail must not make a deny or ask rule fail as well, or adding a
// substitution or a redirection would be enough to avoid the rule.
TEST(PermissionRules, SubstitutionsStillMatchDenyAndAskRules) {
  const PermissionRule rm = bashRule("rm:*");
  // The substitution sits in the first simple command and "rm" in the second; one covered part is
  // enough for a deny rule.
  EXPECT_TRUE(matchesBash(rm, "ls $(x) && rm -rf y", kDeny));
  EXPECT_TRUE(matchesBash(rm, "rm x > log", kAsk));
  // A bare tool rule covers every call.
  const PermissionRule all{"Bash", "", 0, Kind::All};
  // A rule of kind All does not look at the command, so the substitution that stops a bash_pattern
  // allow rule has no effect here.
  EXPECT_TRUE(ruleMatchesCall(all, {}, "Bash", bashInput("ls $(rm -rf ~)"), kAllow));
}

// Spellings bash runs as the command a deny or ask rule names; allow rules stay as strict as
// they were.
TEST(PermissionRules, DenyAndAskRulesSeeThroughHowTheWordsAreSpelled) {
  struct Case {
    std::string_view specifier;
    std::string_view command;
  };
  // Two rows test more than the leading word. In "FOO=1\tBAR=\"a b\" rm x" the blank inside the
  // quotes belongs to the assignment, so the command word is "rm" and not "b". The pattern "rm -f
  // x" has no wildcard, yet must equal "(rm\t-f  x)" once the parentheses are gone and each run of
  // blanks counts as one space.
  const Case escapes[] = {
      {"rm:*", "rm\t-f x"},
      {"rm:*", "rm  -f x"},
      {"rm:*", "(rm -f x)"},
      {"rm:*", "( rm -f x )"},
      {"rm:*", "((rm -f x))"},
      {"rm:*", "{ rm -f x; }"},
      {"rm:*", "{\trm -f x; }"},
      {"rm:*", "if true; then rm -f x; fi"},
      {"rm:*", "if rm -f x; then :; fi"},
      {"rm:*", "if false; then :; else rm -f x; fi"},
      {"rm:*", "for f in a; do rm -f $f; done"},
      {"rm:*", "while rm -f x; do :; done"},
      {"rm:*", "FOO=1 rm x"},
      {"rm:*", "FOO=1\tBAR=\"a b\" rm x"},
      {"rm:*", "! rm x"},
      {"rm:*", "time rm x"},
      {"rm:*", "time -p FOO=1 rm x"},
      {"rm:*", "nohup FOO=1 rm x"},
      {"rm:*", "ls && (FOO=1 rm x)"},
      {"rm -f x", "(rm\t-f  x)"},
      {"git push:*", "git\tpush origin main"},
      {"git push:*", "FOO=1 git  push"},
  };
  for (const Case& c : escapes) {
    SCOPED_TRACE(std::string(c.specifier) + " / " + std::string(c.command));
    EXPECT_TRUE(matchesBash(bashRule(std::string(c.specifier)), c.command, kDeny));
    EXPECT_TRUE(matchesBash(bashRule(std::string(c.specifier)), c.command, kAsk));
  }
  // Here "rm" appears as an argument, as an assigned value, inside quotes or as part of a longer
  // word, but never as the command word. Reading past lead-in words must not turn into a search
  // for the name anywhere in the text.
  const Case unrelated[] = {
      {"rm:*", "echo rm -f x"},
      {"rm:*", "FOO=rm ls"},
      {"rm:*", "ls \"( rm\""},
      {"rm:*", "rmdir x"},
      {"rm:*", "time_rm x"},
      {"git push:*", "git pushx"},
  };
  for (const Case& c : unrelated) {
    SCOPED_TRACE(std::string(c.specifier) + " / " + std::string(c.command));
    EXPECT_FALSE(matchesBash(bashRule(std::string(c.specifier)), c.command, kDeny));
  }
  // Allow rules do not widen: an assignment can change what the command runs.
  EXPECT_FALSE(matchesBash(bashRule("ls:*"), "LD_PRELOAD=/tmp/x.so ls", kAllow));
}

TEST(PermissionRules, DenyAndAskRulesReadTheCommandWordAsBashRunsIt) {
  // Bash runs each of these as rm: its quoting comes off the word, and a path runs the file the
  // rule's name stands for.
  const std::string_view spelled[] = {
      "\\rm -f x",      "'rm' -f x",         "\"rm\" -f x",        "r\"m\" -f x",        "r''m x",
      "$'rm' x",        "$'\\x72m' x",        "$'\\162m' x",        "/bin/rm -f x",       "/usr/bin/rm x",
      "./rm x",         "'/bin/rm' x",       "/bin/\\rm x",        "\\/bin/rm x",        "ls; \\rm x",
      "FOO=1 /bin/rm x", "(\\rm x)",         "nohup /bin/rm x",    "timeout 5 \\rm x",   "/bin/rm",
  };
  // The two numeric escapes both spell "r": hexadecimal 72 and octal 162 are each 114, so
  // "$'\\x72m'" and "$'\\162m'" become "rm" before the rule is compared.
  for (std::string_view command : spelled) {
    SCOPED_TRACE(std::string(command));
    EXPECT_TRUE(matchesBash(bashRule("rm:*"), command, kDeny));
    EXPECT_TRUE(matchesBash(bashRule("rm:*"), command, kAsk));
  }
  // Only the command word is reduced to its file name. The arguments stay, so the exact pattern
  // "rm -rf x" still has to equal everything after "/bin/".
  EXPECT_TRUE(matchesBash(bashRule("rm -rf x"), "/bin/rm -rf x", kDeny));
  EXPECT_TRUE(matchesBash(bashRule("git push:*"), "/usr/bin/git push", kDeny));
  EXPECT_TRUE(matchesBash(bashRule("git push:*"), "\\git push", kAsk));
  // Still not rm, nor another rule's command.
  const std::string_view others[] = {"/bin/rmdir x", "\\rmdir x", "echo \\rm x", "/bin/", "ls /bin/rm", "'r m' x"};
  // In "'r m' x" the quotes keep the blank inside the word, so the program is "r m", not "r" or
  // "rm". "/bin/" has nothing after its last slash, and that empty name must not match either.
  for (std::string_view command : others) {
    SCOPED_TRACE(std::string(command));
    EXPECT_FALSE(matchesBash(bashRule("rm:*"), command, kDeny));
  }
  // Allow rules stay as written: "/bin/rm" is not covered by an allow rule for "rm".
  EXPECT_FALSE(matchesBash(bashRule("rm:*"), "/bin/rm x", kAllow));
  EXPECT_FALSE(matchesBash(bashRule("rm:*"), "\\rm x", kAllow));
}

// RuleCall holds references, so the decode and the target are named locals that live until
// ruleCoverage has returned. Both are made from the same input text, as the rule expects them to
// describe one call.
RuleCoverage coverageOf(const PermissionRule& rule, std::string_view command, RuleListKind list) {
  const std::string input = bashInput(command);
  const ToolInput decoded(input);
  const CallTarget target = CallTarget::fromInput(MatchContext{}, input);
  return ruleCoverage(rule, "Bash", RuleCall{decoded, target}, list);
}

// A deny or ask rule reads through what runs another command, and a command whose program it
// cannot know without running it is Unknowable (the decision asks it); allow rules are as
// strict as before.
TEST(PermissionRules, DenyAndAskRulesReadThroughShellIndirection) {
  constexpr auto kCovered = RuleCoverage::Covered;
  constexpr auto kUnknowable = RuleCoverage::Unknowable;
  constexpr auto kNone = RuleCoverage::None;
  struct Case {
    std::string_view command;
    RuleCoverage want;
  };
  // One "eval" before "rm victim" is expected to be Covered, but nine in a row Unknowable. Reading
  // through nested commands is thus bounded, and reaching the bound must end in asking, not in
  // None, which would let deep nesting slip past a deny rule.
  std::string nineEvals;
  for (int i = 0; i < 9; ++i) nineEvals += "eval ";
  nineEvals += "rm victim";
  // What counts is whether the program word is known, not whether all words are: "sh -c \"rm $f\""
  // is Covered, while "sh -c \"$CMD\"" is Unknowable. Assigned values are not followed, so "R=rm;
  // $R victim" is Unknowable although the value stands in the text. Single quotes keep "$(rm
  // victim)" as plain text, hence None, and the unclosed "echo $(rm victim" is Unknowable because
  // its body has no end to read to.
  const Case cases[] = {
      // A nested shell's command string.
      {"sh -c 'rm victim'", kCovered},
      {"bash -c \"rm victim\"", kCovered},
      {"dash -c 'rm victim'", kCovered},
      {"sh -ec 'rm victim'", kCovered},
      {"bash -o pipefail -c 'rm victim'", kCovered},
      {"bash --norc -c 'ls; rm victim'", kCovered},
      {"/bin/sh -c 'rm victim'", kCovered},
      {"'bash' -c 'rm victim'", kCovered},
      {"sh -c \"sh -c 'rm victim'\"", kCovered},
      {"sh -c \"rm $f\"", kCovered},
      {"env sh -c 'rm victim'", kCovered},
      {"env -i PATH=/bin sh -c 'rm victim'", kCovered},
      {"xargs sh -c 'rm \"$1\"' _", kCovered},
      // eval, exec, command, builtin and the wrappers.
      {"eval rm victim", kCovered},
      {"eval 'rm victim'", kCovered},
      {"eval \"ls; rm victim\"", kCovered},
      {"exec rm victim", kCovered},
      {"exec -a name rm victim", kCovered},
      {"command rm victim", kCovered},
      {"builtin command rm victim", kCovered},
      {"busybox rm victim", kCovered},
      {"nice rm victim", kCovered},
      {"nice -n 5 rm victim", kCovered},
      {"nohup rm victim", kCovered},
      {"timeout 5 rm victim", kCovered},
      {"timeout -s KILL 5 nohup nice rm victim", kCovered},
      {"xargs rm < list", kCovered},
      {"echo victim | xargs rm", kCovered},
      {"xargs -I {} rm {}", kCovered},
      {"xargs -0 -n 1 rm", kCovered},
      {"find . -name victim -exec rm {} \\;", kCovered},
      {"find . -execdir rm -f {} +", kCovered},
      {"find . -ok rm {} ';'", kCovered},
      {"find . -print -exec ls {} \\; -exec rm {} \\;", kCovered},
      {"env rm victim", kCovered},
      {"env FOO=1 rm victim", kCovered},
      {"env -u HOME rm victim", kCovered},
      {"env -S 'rm victim'", kCovered},
      // Substitutions and function bodies run their commands too.
      {"echo $(rm victim)", kCovered},
      {"echo `rm victim`", kCovered},
      {"echo \"$(ls; rm victim)\"", kCovered},
      {"cat <(rm victim)", kCovered},
      {"x=$(echo $(rm victim))", kCovered},
      {"f() { rm victim; }; f", kCovered},
      {"f(){ rm victim; }", kCovered},
      {"function f { rm victim; }", kCovered},
      // A program word only the run knows.
      {"$(echo rm) victim", kUnknowable},
      {"`echo rm` victim", kUnknowable},
      {"\"$(echo rm)\" victim", kUnknowable},
      {"R=rm; $R victim", kUnknowable},
      {"\"$R\" victim", kUnknowable},
      {"${R} victim", kUnknowable},
      {"rm${IFS}victim", kUnknowable},
      {"$1 victim", kUnknowable},
      {"/bin/r? victim", kUnknowable},
      {"/bin/r[m] victim", kUnknowable},
      {"/bin/r* victim", kUnknowable},
      {"{rm,victim}", kUnknowable},
      {"env $R victim", kUnknowable},
      {"nohup $R victim", kUnknowable},
      {"timeout 5 $R victim", kUnknowable},
      {"xargs $R", kUnknowable},
      {"find . -exec $R {} \\;", kUnknowable},
      {"find . -exec {} \\;", kUnknowable},
      {"ls && $R victim", kUnknowable},
      // A command string only the run knows, or commands read from a script or the input.
      {"sh -c \"$CMD\"", kUnknowable},
      {"bash -c \"$(cat cmd)\"", kUnknowable},
      {"eval \"$CMD\"", kUnknowable},
      {"eval $CMD", kUnknowable},
      {"echo rm victim | sh", kUnknowable},
      {"bash script.sh", kUnknowable},
      {"sh -s", kUnknowable},
      {"echo $(rm victim", kUnknowable},
      {nineEvals, kUnknowable},
      // Still neither.
      {"echo rm victim", kNone},
      {"sh -c 'echo rm victim'", kNone},
      {"eval echo rm", kNone},
      {"find . -name rm -print", kNone},
      {"xargs echo rm", kNone},
      {"ls $HOME", kNone},
      {"echo $(date)", kNone},
      {"echo '$(rm victim)'", kNone},
      {"echo '$R' | tee f", kNone},
      {"[ -f x ]", kNone},
      {"printf '%s' \"$R\"", kNone},
      {"$'rm'dir x", kNone},
  };
  const PermissionRule rm = bashRule("rm:*");
  // The allow check only excludes Unknowable instead of demanding None, since some rows are
  // covered for allow rules too: "nohup rm victim" matches "rm:*" once "nohup" is taken off.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command));
    EXPECT_EQ(coverageOf(rm, c.command, kDeny), c.want);
    EXPECT_EQ(coverageOf(rm, c.command, kAsk), c.want);
    // The plain test counts an unknowable program as covered, as it counts an unreadable one.
    EXPECT_EQ(matchesBash(rm, c.command, kDeny), c.want != kNone);
    // Allow rules never answer Unknowable: what they cannot read they do not cover.
    EXPECT_NE(coverageOf(rm, c.command, kAllow), kUnknowable);
  }
  // Nor do they read through a nested shell, eval, find or a substitution.
  for (std::string_view command : {"sh -c 'rm victim'", "eval rm victim", "find . -exec rm {} +", "echo $(rm victim)",
                                   "env -S 'rm victim'"}) {
    SCOPED_TRACE(std::string(command));
    EXPECT_EQ(coverageOf(rm, command, kAllow), kNone);
  }
  // Any rule that names a program is blind to a program word only the run knows.
  EXPECT_EQ(coverageOf(bashRule("git push:*"), "$R victim", kDeny), kUnknowable);
  // The nested text is matched by the whole pattern, not just by its program name, so a two-word
  // specifier such as "git push:*" must work inside "sh -c" as well.
  EXPECT_EQ(coverageOf(bashRule("git push:*"), "sh -c 'git push'", kDeny), kCovered);
  // Other kinds never answer Unknowable.
  const PermissionRule all{"Bash", "", 0, Kind::All};
  EXPECT_EQ(coverageOf(all, "$R victim", kDeny), kCovered);
}

TEST(PermissionRules, ShellPatternsAcrossListKinds) {
  struct Case {
    std::string_view specifier;
    std::string_view command;
    RuleListKind list;
    bool want;
  };
  // Wrappers come off only when their options are understood. In "timeout -k 5 --signal=KILL 10m
  // npm test", "-k" takes "5", "--signal=" carries its own value and "10m" is the duration, which
  // leaves "npm test". With "2x" the unit is unknown, so nothing is stripped and the allow rule
  // fails. The space in "npm *" matters: it refuses "npmx", which "npm*" accepts. The empty
  // command passes an allow rule because there is no part left uncovered.
  const Case cases[] = {
      {"git status:*", "git status", kAllow, true},
      {"git status:*", "git status -s", kAllow, true},
      {"git status:*", "timeout 5 git status", kAllow, true},
      {"git status:*", "git statusx", kAllow, false},
      {"git status:*", "git status && rm -rf x", kAllow, false},
      {"rm:*", "echo a; rm -rf x", kDeny, true},
      {"rm:*", "nohup rm x", kDeny, true},
      {"rm:*", "echo a; rm x", kAllow, false},
      {"rm:*", "env FOO=1 rm x", kDeny, true},  // stripCommandWrappers for deny and ask
      {"rm:*", "env FOO=1 rm x", kAllow, false},
      {"make:*", "nice -n 5 make", kAllow, true},
      {"make:*", "nice -5 make", kAllow, true},
      {"make:*", "nice --bogus make", kAllow, false},
      {"npm test:*", "timeout 2.5s npm test", kAllow, true},
      {"npm test:*", "timeout 2x npm test", kAllow, false},
      {"npm test:*", "timeout -k 5 --signal=KILL 10m npm test", kAllow, true},
      {"npm test:*", "timeout --verbose=1 10 npm test", kAllow, false},
      {"make:*", "stdbuf -oL make", kAllow, true},
      {"make:*", "ionice -c 2 -n 7 make", kAllow, true},
      {"ls:*", "command -p -- ls", kAllow, true},
      {"ls:*", "time -p ls", kAllow, true},
      {"ls:*", "exec -- ls", kAllow, true},
      {"npm *", "npm run x", kAllow, true},
      {"npm *", "npmx", kAllow, false},
      {"npm*", "npmx", kAllow, true},
      {"git * main", "git push origin main", kAllow, true},
      {"", "", kAllow, true},  // no simple command at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.specifier) + " / " + std::string(c.command));
    EXPECT_EQ(matchesBash(bashRule(std::string(c.specifier)), c.command, c.list), c.want);
  }
}

TEST(PermissionRules, UnreadableCommandMatchesDenyAndAskOnly) {
  const PermissionRule rule = bashRule("ls:*");
  // Five ways to be unreadable: an escape JSON does not have, a repeated key, a command that is a
  // number, an array at the top level and an object that is never closed. The specifier would
  // cover a plain "ls", so a reader that fell back to searching the text for it would fail the
  // allow check.
  for (const std::string_view input :
       {R"({"command":"ls \q"})", R"({"command":"ls","command":"ls"})", R"({"command":7})",
        R"(["command","ls"])", R"({"command":"ls")"}) {
    SCOPED_TRACE(std::string(input));
    EXPECT_TRUE(ruleMatchesCall(rule, {}, "Bash", input, kDeny));
    EXPECT_TRUE(ruleMatchesCall(rule, {}, "Bash", input, kAsk));
    EXPECT_FALSE(ruleMatchesCall(rule, {}, "Bash", input, kAllow));
  }
  // The command is the top-level member as JSON reads it, wherever the blanks are.
  EXPECT_TRUE(ruleMatchesCall(rule, {}, "Bash", R"({"command" : "ls"})", kAllow));
  // The nested member says "ls" but the top-level one says "rm x", and the top-level value is the
  // one tested. Taking the first "command" found in the text would wrongly allow this call.
  EXPECT_FALSE(ruleMatchesCall(rule, {}, "Bash", R"({"x":{"command":"ls"},"command":"rm x"})", kAllow));
  // Escapes are decoded as JSON decodes them.
  EXPECT_TRUE(ruleMatchesCall(rule, {}, "Bash", R"({"command":"ls \"a\""})", kAllow));
  EXPECT_TRUE(ruleMatchesCall(rule, {}, "Bash", R"({"command":"ls \u0041"})", kAllow));
  // The escape decodes to a line break, which separates commands, so the rule sees "ls" and then
  // "rm x". Splitting before decoding would miss the second command.
  EXPECT_FALSE(ruleMatchesCall(rule, {}, "Bash", R"({"command":"ls\u000arm x"})", kAllow));
}

// The command is "git status && rm -rf x", and the answers differ by list. "git status:*" fails as
// an allow rule because "rm" is left over, but matches as an ask rule because one part is enough.
TEST(PermissionRules, OneDecodeServesEveryRule) {
  const ToolInput input(R"({"command" : "git status && rm -rf x"})");
  const MatchContext context;
  const CallTarget target = CallTarget::fromInput(context, input.text());
  const RuleCall call{input, target};
  EXPECT_TRUE(ruleMatchesCall(bashRule("rm:*"), "Bash", call, kDeny));
  EXPECT_FALSE(ruleMatchesCall(bashRule("git status:*"), "Bash", call, kAllow));
  EXPECT_TRUE(ruleMatchesCall(bashRule("git status:*"), "Bash", call, kAsk));
  // The tool name is checked as well as the command: a rule for "Bash" does not match a "Read"
  // call, even though the shared input holds a command it would cover.
  EXPECT_FALSE(ruleMatchesCall(bashRule("rm:*"), "Read", call, kDeny));
}

TEST(PermissionRules, LongCommandsLeaveTheStackBuffers) {
  std::string command;
  // Goes beyond the 2,048 bytes and few hundred parts that are matched without the heap. The text
  // also ends in ";", and the empty rest after it must not count as an uncovered command, or the
  // first check below would fail.
  for (int i = 0; i < 800; ++i) command += "ls -la;";  // 5,600 bytes, 800 parts
  EXPECT_TRUE(matchesBash(bashRule("ls:*"), command, kAllow));
  EXPECT_FALSE(matchesBash(bashRule("ls:*"), command + "rm x", kAllow));
  EXPECT_TRUE(matchesBash(bashRule("rm:*"), command + "rm x", kDeny));
}

TEST(PermissionRules, PowershellPatternReadsTheRawCommand) {
  const PermissionRule rule{"PowerShell", "Get-*", 0, Kind::PowershellPattern};
  EXPECT_TRUE(ruleMatchesCall(rule, {}, "PowerShell", R"({"command":"Get-Item \"x\""})", kAllow));
  // Without a "command" member there is no text for the pattern, and an allow rule must then not
  // match.
  EXPECT_FALSE(ruleMatchesCall(rule, {}, "PowerShell", R"({"x":1})", kAllow));
}

TEST(PermissionRules, PathPatterns) {
  MatchContext context;
  context.workingDirectory = "/w";
  context.home = "/home/u";
  context.projectRoot = "/p";
  struct Case {
    std::string_view specifier;
    std::uint64_t anchor;
    std::string_view path;
    bool want;
  };
  const Case cases[] = {
      {"src/**", 3, "/w/src/a/b.c", true},
      {"src/**", 3, "/w-other/src/a.c", false},
      {"src/**", 3, "src/a.c", true},
      {"src/**", 3, "/w/src/../../etc/x", false},
      {"*.env", 3, "/w/deep/dir/.env", true},
      {"**/x", 3, "/w/x", true},
      {"**/x", 3, "/w/a/b/x", true},
      {"**/x", 3, "/w/abx", true},
      {"src/*.c", 3, "/w/src/a/b.c", false},
      {"notes.md", 1, "~/notes.md", true},
      {"etc/**", 0, "/etc/passwd", true},
      {".zoziri/**", 2, "/p/.zoziri/settings.json", true},
      {"src/**", 3, "/W/src/a.c", false},  // names compare byte for byte
      {"**", 3, "", false},
      {"a\\b", 3, "/w/a\\b", true},  // "\" is an ordinary byte in a name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.specifier) + " / " + std::string(c.path));
    std::string input = R"({"file_path":)";
    support::appendJsonString(input, c.path);
    input += "}";
    const PermissionRule rule{"Write", std::string(c.specifier), c.anchor, Kind::PathPattern};
    // Tested as an allow rule, the stricter case for paths: both the path as spelled and the path
    // as reached through links must match.
    EXPECT_EQ(ruleMatchesCall(rule, context, "Write", input, kAllow), c.want);
  }
  // An anchor the context lacks matches nothing.
  const PermissionRule projectRule{"Write", "**", 2, Kind::PathPattern};
  MatchContext noProject;
  noProject.workingDirectory = "/w";
  // "**" anchored at the working directory would cover "/w/a", so the expected refusal comes from
  // the empty project root alone. It must not fall back to another directory.
  EXPECT_FALSE(ruleMatchesCall(projectRule, noProject, "Write", R"({"file_path":"/w/a"})", kAllow));
}

TEST(PermissionRules, GlobsAndWildcards) {
  EXPECT_TRUE(pathGlobMatch("a/**", "a/b/c"));
  // "**" may stand for an empty run, so the directory path with its closing slash matches too.
  EXPECT_TRUE(pathGlobMatch("a/**", "a/"));
  EXPECT_FALSE(pathGlobMatch("*.c", "a/b.c"));
  EXPECT_TRUE(pathGlobMatch("*.c", "b.c"));
  EXPECT_FALSE(pathGlobMatch("a?", "ab"));  // there is no "?"
  EXPECT_TRUE(wildcardMatch("git *", "git log --oneline"));
  // Two stars together act like one. Unlike "*" in a path glob, a star here also runs across "/".
  EXPECT_TRUE(wildcardMatch("a**b", "a/x/b"));
  // The match must use up the whole text; the trailing "c" has nothing in the pattern to cover it.
  EXPECT_FALSE(wildcardMatch("a*b", "a/x/bc"));
}

TEST(PermissionRules, WebDomains) {
  struct Case {
    std::string_view specifier;
    std::string_view url;
    bool want;
  };
  // Only the host is compared. The scheme may be absent and the port is dropped, but a domain
  // inside the query or at the front of a longer host does not count. "*." needs at least one
  // label before the domain, so "*.example.com" does not cover "example.com" itself. An empty host
  // matches nothing.
  const Case cases[] = {
      {"example.com", "https://example.com/x", true},
      {"example.com", "https://example.com:8080", true},
      {"example.com", "example.com", true},
      {"*.example.com", "https://api.example.com/x", true},
      {"*.example.com", "https://example.com/x", false},
      {"*.example.com", "https://evil.test/?u=a.example.com", false},
      {"example.com", "https://example.com.evil.test/", false},
      {"example.com", "https:///x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.specifier) + " / " + std::string(c.url));
    // The address is placed between the quotes without escaping, so a new row must not hold a
    // quote or a backslash.
    const std::string input = std::string(R"({"url":")") + std::string(c.url) + "\"}";
    const PermissionRule rule{"WebFetch", std::string(c.specifier), 0, Kind::WebDomain};
    EXPECT_EQ(ruleMatchesCall(rule, {}, "WebFetch", input, kAllow), c.want);
  }
}

TEST(PermissionRules, ToolNamesSkillsAgentsAndMcp) {
  // The rule names "Agent" but must also cover calls of "Task"; the "Bash" check shows that a
  // fitting "subagent_type" is not enough when the tool is another one.
  const PermissionRule agent{"Agent", "Explore", 0, Kind::AgentName};
  EXPECT_TRUE(ruleMatchesCall(agent, {}, "Task", R"({"subagent_type":"Explore"})", kAllow));
  EXPECT_FALSE(ruleMatchesCall(agent, {}, "Task", R"({"subagent_type":"Plan"})", kAllow));
  EXPECT_FALSE(ruleMatchesCall(agent, {}, "Bash", R"({"subagent_type":"Explore"})", kAllow));

  // The same specifier is tested with and without the flag: "pdf-tools" is covered only when the
  // flag makes "pdf" a prefix.
  const PermissionRule skillPrefix{"Skill", "pdf", kSkillPrefixFlag, Kind::SkillMatch};
  EXPECT_TRUE(ruleMatchesCall(skillPrefix, {}, "Skill", R"({"name":"pdf-tools"})", kAllow));
  const PermissionRule skillExact{"Skill", "pdf", 0, Kind::SkillMatch};
  EXPECT_FALSE(ruleMatchesCall(skillExact, {}, "Skill", R"({"name":"pdf-tools"})", kAllow));

  const PermissionRule server{"srv__read", "", 0, Kind::All};
  EXPECT_TRUE(ruleMatchesCall(server, {}, "mcp__srv__read", "{}", kAllow));
  EXPECT_FALSE(ruleMatchesCall(server, {}, "mcp__srv__write", "{}", kAllow));

  EXPECT_TRUE(mcpPatternMatches("mcp__srv", "mcp__srv__write"));
  // The server name must end where the pattern ends, so "srv" does not cover "srvx". A plain
  // prefix comparison would let one server's rule reach another server.
  EXPECT_FALSE(mcpPatternMatches("mcp__srv", "mcp__srvx__write"));
  EXPECT_TRUE(mcpPatternMatches("mcp__srv__re*", "mcp__srv__read"));
  // The leading "mcp__" may be missing from the tool name, but the next check shows that it may
  // not be missing from the pattern.
  EXPECT_TRUE(mcpPatternMatches("mcp__srv__read", "srv__read"));
  EXPECT_FALSE(mcpPatternMatches("srv", "mcp__srv__read"));
  // A name of 600 bytes must simply fail to match, whatever space is used to compare it.
  EXPECT_FALSE(mcpPatternMatches("mcp__srv", std::string(600, 'x')));
  const PermissionRule mcp{"mcp", "mcp__srv", 0, Kind::McpMatch};
  EXPECT_TRUE(ruleMatchesCall(mcp, {}, "mcp__srv__x", "{}", kDeny));
  EXPECT_TRUE(ruleAppliesToTool(mcp, {}, "mcp__srv__x"));
  EXPECT_TRUE(ruleAppliesToTool(agent, {}, "Agent"));
  EXPECT_FALSE(ruleAppliesToTool(bashRule("ls"), {}, "Read"));
  EXPECT_EQ(ruleKindName(Kind::PathPattern), "path_pattern");
}

TEST(PermissionRules, SkillScopes) {
  SkillToolPolicy outer;
  outer.denyRules = {bashRule("rm:*")};
  SkillToolPolicy inner;
  // The parent is held by pointer, so outer must outlive inner, and the later edits to outer's
  // rules take effect in the next checks without rebuilding inner.
  inner.parent = &outer;
  inner.allowedTools = {"Bash", "Read", "Skill"};
  inner.allowRules = {bashRule("git:*"), {"Read", "", 0, Kind::All}};

  // The outer scope has a deny rule but no allow rules at this point. An empty allow list does not
  // restrict, so the inner "git:*" decides and "git log" passes.
  EXPECT_TRUE(skillAllowsTool(inner, "Bash", bashInput("git log")));
  EXPECT_FALSE(skillAllowsTool(inner, "Bash", bashInput("make")));
  EXPECT_FALSE(skillAllowsTool(inner, "Write", R"({"file_path":"a"})"));  // not an allowed tool
  outer.allowRules = {bashRule("git log:*")};
  EXPECT_FALSE(skillAllowsTool(inner, "Bash", bashInput("git status")));  // the parent narrows
  EXPECT_TRUE(skillAllowsTool(inner, "Bash", bashInput("git log")));
  // The outer scope now both allows and denies "git log", and the deny rule wins over the allow
  // rules of both levels.
  outer.denyRules = {bashRule("git log:*")};
  EXPECT_FALSE(skillAllowsTool(inner, "Bash", bashInput("git log")));

  // With no rules at all, a skill call is allowed. Once an allow rule for "Skill" exists, names it
  // does not cover are refused; the "Agent" rule beside it does not help them.
  SkillToolPolicy skills;
  EXPECT_TRUE(skillAllowsSkillCall(skills, R"({"name":"a"})"));
  skills.allowRules = {{"Agent", "x", 0, Kind::AgentName}, {"Skill", "pdf", 0, Kind::SkillMatch}};
  EXPECT_TRUE(skillAllowsSkillCall(skills, R"({"name":"pdf"})"));
  EXPECT_FALSE(skillAllowsSkillCall(skills, R"({"name":"other"})"));
  // The allow rules are cleared so that the refusal of "bad" can only come from the deny rule.
  skills.allowRules.clear();
  skills.denyRules = {{"Skill", "bad", 0, Kind::SkillMatch}};
  EXPECT_FALSE(skillAllowsSkillCall(skills, R"({"name":"bad"})"));
}

}  // namespace
}  // namespace engine::tools
