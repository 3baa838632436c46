/*
 * Tests the classifier and the run counter from the outside in. A table of command lines goes
 * through both the plain-text and the JSON entry point, so the two must agree; further tests
 * derive near-miss program names, probe one length bound and call the helper steps directly. The
 * counting tests feed batches to a counter that keeps its state between calls, so the order of
 * batches and of calls inside them decides the result.
 */
#include "engine/context/exploration.h"

#include <array>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/context/gate_batch_fixture_test.h"

namespace engine::context {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of ToolCallClass and outside the unnamed one below; otherwise a failed comparison prints raw
// bytes instead of a word.
void PrintTo(ToolCallClass value, std::ostream* os) {
  // Indexed by the enumerator's value, so the words must keep the order 0, 1, 2 of the enum, and a
  // new enumerator needs its word here.
  static constexpr std::string_view kWords[] = {"exploration", "bookkeeping", "other"};
  *os << kWords[static_cast<int>(value)];
}

namespace {

using gate_testing::bashInput;
using gate_testing::GateBatchTest;
using gate_testing::pathInput;
using gate_testing::writeInput;

constexpr ToolCallClass E = ToolCallClass::Exploration;
constexpr ToolCallClass B = ToolCallClass::Bookkeeping;
constexpr ToolCallClass O = ToolCallClass::Other;

// One row: a command line as the shell would receive it, after C++ unescaping, and the class it
// must get. The view points at a string literal, so rows own nothing.
struct CommandCase {
  std::string_view command;
  ToolCallClass want;
};

// Rows often come in pairs that differ by one detail, so keep both halves when editing. For
// example "uniq a.txt b.txt" is other because uniq writes to its second operand, while "uniq a
// 2>&1" stays exploration because the duplication is gone before operands are judged. In "cd src;
// timeout 10 git --no-pager -C .. log --oneline -5" the wrapper and git's global options are
// passed over, which leaves "log" as the subcommand to judge.
const CommandCase kCommands[] = {
    {"ls -la && cat README.md | head -50", E},
    {"ls > files.txt", O},
    {"ls >> files.txt", O},
    {"ls >| files.txt", O},
    {"grep -r foo . 2>/dev/null", E},
    {"grep foo > /dev/null", E},
    {"grep foo > /dev/nullx", O},
    {"grep foo >&2", E},
    {"grep foo 2>&1 | head", E},
    {"ls 1<&0", E},
    // A duplication target that does not end its word names a file.
    {"ls >&2x", O},
    {"ls >&file", O},
    {"ls 2>&1x", O},
    {"ls >&-", E},
    {"cat < in.txt", E},
    {"cd src; timeout 10 git --no-pager -C .. log --oneline -5", E},
    {"git -c core.pager=cat log", O},
    {"git --no-pager", O},
    {"git status", E},
    {"git --no-optional-locks status --short", E},
    {"git branch -a", E},
    {"git branch --list 'feat*'", E},
    {"git branch", E},
    {"git branch feature-x", O},
    {"git branch -d old", O},
    {"git branch --sort=-committerdate", E},
    {"git diff --output=patch.txt", O},
    {"git log -ofile", O},
    {"git commit -m x", O},
    {"git config --get user.name", E},
    {"git config user.name me", O},
    {"git remote", E},
    {"git remote -v", E},
    {"git remote add origin x", O},
    {"sed -n '1,20p' file.txt", E},
    {"sed -n -e '/^#/d' -e 's/a/b/g' f", E},
    {"sed -ne 's/a/b/p' f", E},
    {"sed -nes/a/b/p f", E},
    {"sed --expression=1p f", E},
    {"sed --quiet --posix 5q f", E},
    {"sed -i 's/a/b/' f", O},
    {"sed 's/a/b/w out' f", O},
    {"sed '1r other' f", O},
    {"sed \"s/x/$HOME/\" f", O},
    {"sed 's/x/$HOME/' f", E},
    {"sed -n", O},
    {"sed -e", O},
    {"sed 's/a/b", O},
    {"sed '1p'x f", O},
    {"sed -n '\\,x,p' f", E},
    {"sed -n '/unterminated' f", O},
    {"awk '{print $1}' data.csv", E},
    {"awk -F, -v n=1 '{print $n}' data.csv", E},
    {"awk -F", O},
    {"awk -f prog.awk data", O},
    {"awk '{print $1 > \"out\"}' data", O},
    {"awk '{print $1 | \"sort\"}' data", O},
    {"awk 'BEGIN{system (\"rm x\")}'", O},
    {"awk \"{print $1}\" data", O},
    {"gawk '{print $1}' data.csv", O},
    {"find . -name '*.py'", E},
    {"find . -name '*.tmp' -delete", O},
    {"find . -exec rm {} ;", O},
    {"sort -o out.txt in.txt", O},
    {"sort -oout.txt in", O},
    {"sort --output=x in", O},
    {"sort -r in", E},
    {"uniq a.txt b.txt", O},
    {"uniq -c a.txt", E},
    {"tree -o out", O},
    {"xxd -r dump", O},
    {"yq -i '.a=1' f.yaml", O},
    {"rg --pre=cat x", O},
    {"rg -n foo", E},
    {"date -s now", O},
    {"date +%s", E},
    {"fd -x rm", O},
    {"fdfind --exec-batch rm", O},
    {"echo $(whoami)", O},
    {"echo '$(whoami)'", O},
    {"cat <(ls)", O},
    {"ls `pwd`", O},
    {"for f in *.c; do wc -l $f; done", E},
    {"true", E},
    {"{ }", B},
    {"{\n}", B},
    {"", B},
    {"   ", B},
    {"case $x in a) ls;; esac", O},
    {"if true; then select f in *; do ls; done; fi", O},
    {"if test -f x; then cat x; else echo none; fi", E},
    {"while read l; do echo $l; done < f", E},
    {"! grep -q x f", E},
    {"python script.py", O},
    {"npm test", O},
    {"/bin/ls", O},
    {"env", E},
    {"env FOO=1 rm x", O},
    {"timeout 5 cat f", E},
    {"find . | xargs rm", O},
    {"find . | xargs grep x", E},
    {"ls; rm -rf x", O},
    // Keywords are whole words: a longer or shorter word is a program name.
    {"fii", O},
    {"dones", O},
    {"iff true", O},
    {"If true", O},
    {"do ls", E},
    {"then ls", E},
    {"elif test x", E},
    {"until false; do ls; done", E},
    {"{ ls; }", E},
    {"esac", B},
    {"in", B},
    {"selects", O},
    {"cases x", O},
    {"select", O},
    // A wrapper is stripped before the program is judged, and the screen reads the whole segment.
    {"nice -n 5 cat f", E},
    {"nohup cat f", E},
    {"time ls", E},
    {"command ls", E},
    {"exec cat f", E},
    {"stdbuf -oL grep x f", E},
    {"ionice -c3 ls", E},
    {"timeout 5 cat f > out", O},
    {"timeoutx 5 cat f", O},
    {"nicer cat f", O},
    {"env -i ls", E},
    {"time", O},
    // Duplications are dropped wherever they stand; a redirection beside one still counts.
    {"ls 2>&1 > out", O},
    {"ls 12>&2 | head", E},
    {"ls 2<&0", E},
    {"uniq a 2<&0", E},
    {"uniq a 2>&1", E},
    {"uniq a 2&1", O},
    {"ls x2>&1", E},
    {"ls &2", O},
    {"ls >& 2", O},
    {"ls 2>&1", E},
    {"ls >&1 2>&1 && cat f 2>&1", E},
    // The program rules by name.
    {"tree -L 2", E},
    {"xxd f", E},
    {"yq .a f.yaml", E},
    {"date -u", E},
    {"fd -e py", E},
    {"fdfind -x rm", O},
    {"sort --temporary-directory=/t in", O},
    {"find . -fls out", O},
    {"uniq -c", E},
};

// Every reading program, and words near them that are not reading programs.
TEST(ExplorationClassification, ReadingProgramNames) {
  // Each name must read when given one plain operand, since the loop below tries it with " p"; a
  // program that needs more than that would need its own case, as sed and awk have for the bare
  // form.
  static constexpr std::string_view kReaders[] = {
      "ls",       "cat",     "pwd",      "echo",     "printf",  "head",      "tail",    "grep",
      "egrep",    "fgrep",   "find",     "wc",       "which",   "type",      "diff",    "stat",
      "du",       "df",      "file",     "sort",     "uniq",    "cut",       "tr",      "awk",
      "sed",      "cd",      "true",     "false",    "id",      "whoami",    "uname",   "hostname",
      "rg",       "read",    "test",     "[",        "[[",      ":",         "local",   "declare",
      "fd",       "fdfind",  "tree",     "nl",       "od",      "xxd",       "hexdump", "strings",
      "tac",      "rev",     "column",   "comm",     "paste",   "jq",        "yq",      "date",
      "basename", "dirname", "realpath", "readlink", "md5sum",  "shasum",    "sha256sum", "sha1sum",
      "cksum",    "printenv",
  };
  // A word derived from one reader can be another reader: "egrep" without its first byte is
  // "grep", and "[[" without its last is "[". The expectation is therefore looked up, not assumed
  // to be other.
  const auto isReader = [](std::string_view name) {
    for (std::string_view reader : kReaders) {
      if (reader == name) return true;
    }
    return false;
  };
  for (std::string_view name : kReaders) {
    SCOPED_TRACE(name);
    // The operand is "p" because it has to suit every reader: for sed it is taken as the script,
    // and "p" is one the script check accepts.
    EXPECT_EQ(classifyShellCommandText(std::string(name) + " p"), E);
    // sed and awk need a script.
    EXPECT_EQ(classifyShellCommandText(name), name == "sed" || name == "awk" ? O : E);
    // Five mutations: a byte added, the last dropped, the first replaced, the first dropped, and
    // the first with bit 0x20 flipped, which swaps the case of a letter. "ls" gives "lsx", "l",
    // "xs", "s" and "Ls". For "[" the flip gives "{", a keyword, and the line is still other
    // because "a" is then the program.
    const std::string near[] = {std::string(name) + "x", std::string(name.substr(0, name.size() - 1)),
                                "x" + std::string(name.substr(1)), std::string(name.substr(1)),
                                std::string(1, static_cast<char>(name.front() ^ 0x20)) + std::string(name.substr(1))};
    for (const std::string& word : near) {
      SCOPED_TRACE(word);
      // One-byte names such as "[" and ":" leave nothing once their only byte is dropped.
      if (word.empty()) continue;
      // A wrapper's own name is not what gets judged, but the word after it, so the lookup in the
      // reader list would predict nothing about it.
      const bool wrapper = word == "time" || word == "nice" || word == "exec" || word == "env";
      if (wrapper) continue;
      EXPECT_EQ(classifyShellCommandText(word + " a"), isReader(word) ? E : O);
    }
  }
  // env is a wrapper: alone it reads the environment, before a word it runs that word.
  EXPECT_EQ(classifyShellCommandText("env"), E);
  EXPECT_EQ(classifyShellCommandText("env a"), O);
}

// The expectations do not abort the loop, so one run reports each row that fails, and the trace
// names its command.
TEST(ExplorationClassification, CommandTable) {
  for (const CommandCase& c : kCommands) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(classifyShellCommandText(c.command), c.want);
    // The same through the Bash input JSON.
    EXPECT_EQ(classifyBashCommand(bashInput(c.command)), c.want);
  }
}

TEST(ExplorationClassification, BashInputThatDoesNotDecodeIsOther) {
  EXPECT_EQ(classifyBashCommand("{}"), O);
  EXPECT_EQ(classifyBashCommand(R"({"command":5})"), O);
  EXPECT_EQ(classifyBashCommand(R"({"command":"ls \q"})"), O);
  EXPECT_EQ(classifyBashCommand(R"({"command":"ls\u0020-la"})"), E);
}

TEST(ExplorationClassification, GitTextRebuiltWithinItsBound) {
  // The rebuilt "git " + the rest must fit 512 bytes; a longer one keeps its global options and
  // is no longer read as a subcommand.
  const std::string fits = "git --no-pager log " + std::string(512 - 8, 'a');
  const std::string over = "git --no-pager log " + std::string(512 - 7, 'a');
  EXPECT_EQ(classifyShellCommandText(fits), E);
  EXPECT_EQ(classifyShellCommandText(over), O);
  // Without global options the length does not matter: this line is well over 512 bytes and still
  // reads as "git log".
  EXPECT_EQ(classifyShellCommandText("git log " + std::string(600, 'a')), E);
}

// The tools in the table are decided by name alone, so an empty object is enough input. Names
// compare case-sensitively, hence "read" is other although "Read" explores. Bash stands apart
// below because its class depends on the command.
TEST(ExplorationClassification, ToolNames) {
  struct Case {
    std::string_view name;
    ToolCallClass want;
  };
  const Case kCases[] = {
      {"Read", E},          {"Grep", E},          {"Glob", E},          {"CodeMap", E},
      {"FindSymbol", E},    {"ReadArtifact", E},  {"WebFetch", E},      {"WebSearch", E},
      {"ReadMcpResourceTool", E}, {"ListMcpResourcesTool", E}, {"KgRecall", E}, {"KgContext", E},
      {"TaskCreate", B},    {"TaskUpdate", B},    {"TaskList", B},      {"TaskGet", B},
      {"KgRemember", B},    {"ToolSearch", B},    {"BashOutput", B},    {"KillShell", B},
      {"TaskOutput", B},    {"TaskStop", B},      {"Monitor", B},       {"PushNotification", B},
      {"AskUserQuestion", B}, {"CronCreate", B},  {"CronDelete", B},    {"CronList", B},
      {"SendMessage", B},   {"FormalAuditTask", B}, {"Skill", B},
      {"Write", O},         {"Edit", O},          {"ApplyPatch", O},    {"NotebookEdit", O},
      {"Task", O},          {"mcp__srv__tool", O}, {"read", O},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyToolCall(c.name, "{}"), c.want);
  }
  EXPECT_EQ(classifyToolCall("Bash", bashInput("ls")), E);
  EXPECT_EQ(classifyToolCall("Bash", bashInput("make")), O);
}

TEST(ExplorationClassification, Steps) {
  const std::array<std::string_view, 2> output = {"-o", "--output"};
  EXPECT_TRUE(hasForbiddenFlag("-ofile x", output));
  EXPECT_TRUE(hasForbiddenFlag("x --output=", output));
  EXPECT_TRUE(hasForbiddenFlag("x\t--output", output));
  // "--outputs" is neither equal to "--output" nor followed by "=", "--oneline" has "-" as its
  // second byte rather than "o", and a lone "o" has no dash.
  EXPECT_FALSE(hasForbiddenFlag("--outputs --oneline o", output));

  auto script = readSedScriptWord("'1,20p' file.txt");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->script, "1,20p");
  EXPECT_EQ(script->rest, " file.txt");
  // The escaped quote inside the script must not close it, and the script comes back with its
  // backslash still in place, not unescaped.
  script = readSedScriptWord("\"s/\\\"/x/\" f");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->script, "s/\\\"/x/");
  EXPECT_FALSE(readSedScriptWord("'open").has_value());
  EXPECT_FALSE(readSedScriptWord("\"a\"b").has_value());
  EXPECT_FALSE(readSedScriptWord("s/$/x/").has_value());

  // Covers what the scanner has to step over without misreading: an escaped delimiter inside an
  // address, "$" as an address, a delimiter other than "/", a label, and a comment that ends at
  // the newline so that the "p" after it is judged as a command.
  for (std::string_view safe : {"", "p", "1,5p;10q", "/a\\/b/d", "$!N;P;D", "s|a|b|gI2", "y/ab/cd/",
                                ":a;N;ba", "# note\np", "/x/{p;q}"}) {
    SCOPED_TRACE(safe);
    EXPECT_TRUE(isSafeSedScript(safe));
  }
  // Besides commands that write, run or insert text, this holds scripts refused because they
  // cannot be read with certainty: an "s" without its closing delimiter, an unterminated address,
  // a backslash as delimiter and the "1~2" step address.
  for (std::string_view unsafe : {"w out", "1r f", "e ls", "a text", "i text", "c text", "s/a/b/w f",
                                  "s/a/b/e", "s/a/b", "/open", "s\\a\\b\\", "1~2p"}) {
    SCOPED_TRACE(unsafe);
    EXPECT_FALSE(isSafeSedScript(unsafe));
  }

  EXPECT_TRUE(isReadOnlyGitRemote(""));
  EXPECT_TRUE(isReadOnlyGitRemote(" get-url origin"));
  EXPECT_FALSE(isReadOnlyGitRemote(" rename a b"));
  // The reading option counts even behind "--global", whereas for "git remote" the first word
  // alone decides.
  EXPECT_TRUE(isReadOnlyGitConfig(" --global --list"));
  EXPECT_FALSE(isReadOnlyGitConfig(" --unset x"));
}

// GoogleTest builds a new fixture object for each test, so the counter starts at zero every time
// and carries over only between calls within one test.
class ExplorationCountTest : public GateBatchTest {
 protected:
  ExplorationCounter counter_;
};

// The first three calls bring the count to 3 and the Write sets producing, so the Read after it in
// the same batch is not counted. The second batch shows that the state outlives a batch: its Read
// leaves the count at 3.
TEST_F(ExplorationCountTest, CountsExplorationUntilTheFirstProducingCall) {
  work_.write("a.txt", "alpha\n");
  work_.write("b.txt", "beta\n");
  auto batch = runBatch({{"Read", pathInput(work_.file("a.txt"))},
                         {"Bash", bashInput("ls && cat b.txt")},
                         {"Read", pathInput(work_.file("b.txt"))},
                         {"Write", writeInput(work_.file("c.txt"), "gamma\n")},
                         {"Read", pathInput(work_.file("a.txt"))}});
  // Index 3 is the Write call; the counts below mean little unless it really recorded a change.
  ASSERT_FALSE(batch[3].fileChanges.empty());
  countExplorationCalls(counter_, batch);
  EXPECT_EQ(counter_.explorations, 3u);
  EXPECT_TRUE(counter_.producing);
  countExplorationCalls(counter_, runBatch({{"Read", pathInput(work_.file("a.txt"))}}));
  EXPECT_EQ(counter_.explorations, 3u);
}

TEST_F(ExplorationCountTest, OtherCommandsProduceBookkeepingCountsNothing) {
  work_.write("a.txt", "alpha\n");
  // "true" is a reading program and counts, while "{ }" holds only keywords and moves neither
  // field, so the total is 1.
  countExplorationCalls(counter_, runBatch({{"Bash", bashInput("true")}, {"Bash", bashInput("{ }")}}));
  EXPECT_EQ(counter_.explorations, 1u);
  EXPECT_FALSE(counter_.producing);
  // A call the loop answered itself did not run.
  auto refused = runBatch({{"Bash", bashInput("touch made.txt")}});
  refused[0].status = tools::QueuedCallStatus::Resolved;
  countExplorationCalls(counter_, refused);
  EXPECT_FALSE(counter_.producing);
  // The same call with only its status changed now counts as run, and "touch" is no reading
  // program, so it ends the exploration phase. This shows that the status alone held it back
  // before.
  refused[0].status = tools::QueuedCallStatus::Pending;
  countExplorationCalls(counter_, refused);
  EXPECT_TRUE(counter_.producing);
}

// Write is of class other, which would normally set producing; with no output and no sign of a
// change the call is passed over before its class matters.
TEST(ExplorationCount, ACallWithoutOutputThatProducedNothingIsSkipped) {
  ExplorationCounter counter;
  tools::QueuedToolCall silent;
  silent.toolName = "Write";
  // The span views the local object without copying it, so the field set below is seen by the next
  // call.
  countExplorationCalls(counter, std::span(&silent, 1));
  EXPECT_FALSE(counter.producing);
  // A lost change report may hide a change: that produced something.
  silent.changesLost = true;
  countExplorationCalls(counter, std::span(&silent, 1));
  EXPECT_TRUE(counter.producing);
}

}  // namespace
}  // namespace engine::context
