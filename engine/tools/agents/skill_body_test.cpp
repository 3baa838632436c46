/*
 * Renders small templates through renderSkillBody and compares the whole output, using real shell
 * commands, files, symbolic links and a FIFO in temporary directories. Most tests are tables of
 * cases that go through the render helper, with SCOPED_TRACE naming the failing row.
 * SkillBodyFileTest supplies a skill, a project and an outside directory, so that a reference can
 * be tried on either side of the boundary. Log lines are checked from a separate scenario whose
 * error output the parent test reads.
 */
#include "engine/tools/agents/skill_body.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/log_capture_test.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools::agents {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Sets (or, with null, unsets) one variable for a scope and puts the old value back after it,
// so the tests that follow in this binary see the environment they started with.
class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because the pointer getenv returned need not
    // survive setenv. The name is kept as a pointer, so it must outlive the object; the tests pass
    // literals.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvOverride() {
    // An empty optional means the variable was not set, which differs from set to an empty text,
    // so it is unset again instead of being given an empty value.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the old value a second time, possibly in the middle of another override.
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string render(std::string_view body, const SkillRenderOptions& options) {
  auto out = renderSkillBody(body, options);
  // A non-fatal check, since a fatal one cannot be used in a function that returns a value. The
  // "<error>" text then makes the caller's comparison fail as well.
  EXPECT_TRUE(out.has_value());
  return out.value_or("<error>");
}

TEST(SkillBodyTest, PlaceholdersFollowTheirRulesInOrder) {
  const std::vector<std::string> args = {"a", "b c"};
  // One name more than there are arguments, so "$third" is declared but has no value.
  const std::vector<std::string> names = {"first", "second", "third"};
  SkillRenderOptions options{.arguments = args, .argumentNames = names};
  options.skillDirectory = "/skill";
  options.projectDirectory = "/project";
  options.sessionId = "0123456789abcdef01234567";
  struct Case {
    std::string_view name, body, want;
  };
  // Rows that do not name "$ARGUMENTS" get the extra last line, which is why most rows carry it.
  // "$ARGUMENTS[x]" fails the index rule at "x", then matches the plain form because "[" ends the
  // word, leaving "[x]" as text. In the row with the longer brace name the "}" lies beyond the 20
  // bytes searched.
  const Case cases[] = {
      {"directories and id", "${ZOZIRI_SKILL_DIR}|${ZOZIRI_PROJECT_DIR}|${ZOZIRI_SESSION_ID}",
       "/skill|/project|0123456789abcdef01234567\nARGUMENTS: a b c\n"},
      {"all arguments", "run $ARGUMENTS.", "run a b c."},
      {"indexed argument", "$ARGUMENTS[1]/$ARGUMENTS[0]", "b c/a"},
      {"index past the end renders nothing", "[$ARGUMENTS[2]]", "[]"},
      {"non-numeric index joins, then the text", "$ARGUMENTS[x]", "a b c[x]"},
      {"ARGUMENTS glued to a letter is a name", "$ARGUMENTSx $ARGUMENTS", "$ARGUMENTSx a b c"},
      {"positional", "$0-$1-$2", "a-b c-\nARGUMENTS: a b c\n"},
      {"too large a position stays", "$99999999999999999999999 $ARGUMENTS", "$99999999999999999999999 a b c"},
      {"named", "$first+$second $ARGUMENTS", "a+b c a b c"},
      {"name without a value stays", "$third $ARGUMENTS", "$third a b c"},
      {"unknown name stays", "$other_1 $ARGUMENTS", "$other_1 a b c"},
      {"other braces stay", "${HOME} $ARGUMENTS", "${HOME} a b c"},
      {"a brace closed past the longest name stays", "${ZOZIRI_SKILL_DIR_AND_MORE} $ARGUMENTS",
       "${ZOZIRI_SKILL_DIR_AND_MORE} a b c"},
      {"an index with a letter before its bracket joins", "$ARGUMENTS[1x] $ARGUMENTS[1]", "a b c[1x] b c"},
      {"last byte dollar", "cost $ARGUMENTS $", "cost a b c $"},
      {"dollar and blank", "$ $ARGUMENTS", "$ a b c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.body, options), c.want);
  }
}

TEST(SkillBodyTest, AbsentDirectoriesLeaveTheirPlaceholders) {
  // With no arguments either, no last line is added, so the output must equal the body.
  const SkillRenderOptions options{};
  EXPECT_EQ(render("${ZOZIRI_SKILL_DIR}/${ZOZIRI_SESSION_ID}", options), "${ZOZIRI_SKILL_DIR}/${ZOZIRI_SESSION_ID}");
}

TEST(SkillBodyTest, ArgumentsLineIsAddedWhenNoTextNamesArguments) {
  const std::vector<std::string> two = {"x", "y"};
  struct Case {
    std::string_view name, body;
    std::span<const std::string> args;
    std::string_view want;
  };
  // In "$ARGUMENTS[5]!" the index is past the two arguments and renders as nothing, yet the name
  // was seen, so only "!" remains. The empty body does not end with a line feed, so one is put
  // before the added line.
  const Case cases[] = {
      {"body ending without a line feed", "Do it", two, "Do it\nARGUMENTS: x y\n"},
      {"body ending with a line feed", "Do it\n", two, "Do it\nARGUMENTS: x y\n"},
      {"empty body", "", two, "\nARGUMENTS: x y\n"},
      {"no arguments, no line", "Do it", {}, "Do it"},
      {"index form counts as a use", "$ARGUMENTS[5]!", two, "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.body, SkillRenderOptions{.arguments = c.args}), c.want);
  }
}

TEST(SkillBodyTest, ShellDisabledMarksEveryBlockAndRunsNothing) {
  TempDir dir;
  // Either command would create this file, so its absence at the end shows that no block ran in
  // either rendering.
  const std::string marker = dir.file("ran");
  const std::string body = "a !`touch " + marker + "` b\n```!\ntouch " + marker + "\n```\nend";
  SkillRenderOptions options{.shellDisabled = true};
  // The line feed before the fence belongs to the text and stays; the one after the closing fence
  // goes with the block, so "end" follows the marker directly.
  EXPECT_EQ(render(body, options), "a [shell command execution disabled by policy] b\n"
                                   "[shell command execution disabled by policy]end");
  // The disabled check comes first in the renderer, so it has to be switched off for the
  // powershell marker to appear.
  options.shellDisabled = false;
  options.shell = "powershell";
  EXPECT_EQ(render(body, options), "a [powershell shell not supported in quarniks] b\n"
                                   "[powershell shell not supported in quarniks]end");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(SkillBodyTest, ShellOutputTakesTheBlockPlaceWithOneFinalLineFeedDropped) {
  const SkillRenderOptions options{};
  struct Case {
    std::string_view name, body, want;
  };
  // In the two-line fenced row the shell prints "one\ntwo\n"; the last line feed is removed and
  // the closing line is consumed with its own, which gives "twoafter". In the last row the single
  // quotes keep the shell from expanding the word, and the renderer does not scan the output.
  const Case cases[] = {
      {"inline", "x !`echo hi` y", "x hi y"},
      {"carriage return before the line feed stays", "!`printf 'a\\r\\n'`", "a\r"},
      {"only one line feed goes", "!`printf 'a\\n\\n'`|", "a\n|"},
      {"fenced, two lines", "top\n```! shown nowhere\necho one\necho two\n```\nafter", "top\none\ntwoafter"},
      {"fenced without closing runs to the end", "```!\necho open\necho end", "open\nend"},
      {"opener on the last line is an empty command", "text\n```!", "text\n"},
      {"standard error is discarded", "!`echo out; echo err >&2`", "out"},
      {"output is not substituted", "!`echo '$ARGUMENTS'`", "$ARGUMENTS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.body, options), c.want);
  }
}

TEST(SkillBodyTest, TextThatOnlyLooksLikeShellStaysText) {
  const SkillRenderOptions options{};
  struct Case {
    std::string_view name, body;
  };
  // In the fence row neither the backticks nor the "!" can start a construct: the first follow a
  // blank but not a line start, and the "!" follows a backtick. The last line is a bare "```"
  // without the "!".
  const Case cases[] = {
      {"no closing backtick", "say !`echo never"},
      {"glued to a word", "say!`echo never`"},
      {"fence not at line start", "x ```!\necho never\n```"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.body, options), c.body);
  }
}

TEST(SkillBodyTest, ShellChildSeesTheSkillVariablesAndNotTheCredential) {
  TempDir skill;
  // Both variables are set in this process, from which the child's environment is copied, so the
  // expectations fail if either one is passed on.
  EnvOverride key("QUARNIKS_KG_API_KEY", "secret-key");
  EnvOverride stale("ZOZIRI_SESSION_ID", "inherited");
  SkillRenderOptions options;
  options.skillDirectory = skill.path();
  options.projectDirectory = "/work/project";
  EXPECT_EQ(render("!`echo \"$ZOZIRI_SKILL_DIR\"`", options), skill.path());
  EXPECT_EQ(render("!`echo \"$ZOZIRI_PROJECT_DIR\"`", options), "/work/project");
  // The "-unset" form gives its word only when the variable does not exist, so a variable that was
  // merely emptied would fail the test.
  EXPECT_EQ(render("!`echo \"${QUARNIKS_KG_API_KEY-unset}\"`", options), "unset");
  // An absent value is not passed on from the engine's own environment either.
  EXPECT_EQ(render("!`echo \"${ZOZIRI_SESSION_ID-unset}\"`", options), "unset");
  options.sessionId = "feedfacefeedfacefeedface";
  EXPECT_EQ(render("!`echo \"$ZOZIRI_SESSION_ID\"`", options), "feedfacefeedfacefeedface");
}

TEST(SkillBodyTest, ShellBlockRunsInAProcessGroupOfItsOwn) {
  const SkillRenderOptions options{};
  // Field 5 of the stat file is the process group, and "$$" is the shell's own process number.
  // They are equal exactly when the shell leads its group.
  EXPECT_EQ(render("!`[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] && echo own || echo shared`", options),
            "own");
}

TEST(SkillBodyTest, ShellFailuresBecomeMarkers) {
  // A short time-out keeps the test quick while the command would sleep far longer.
  SkillRenderOptions options{.shellTimeoutMs = 200};
  EXPECT_EQ(render("a !`sleep 30` b", options), "a [shell command failed: Timeout] b");
  support::AbortFlag abort{support::kAbortBit};
  // The usual time-out is put back so that the second rendering ends through the flag, which is
  // set before the command starts, and not through the 200 ms.
  options.shellTimeoutMs = kSkillShellTimeoutMs;
  options.abortFlag = &abort;
  EXPECT_EQ(render("!`sleep 30`", options), "[shell command failed: Aborted]");
}

TEST(SkillBodyTest, SandboxThatRequiresConfinementBlocksTheCommand) {
  TempDir dir;
  const std::string marker = dir.file("ran");
  // The two policies differ only in requireSandbox: the first blocks the command, the second lets
  // it run unwrapped. Both must outlive `options`, which holds only a pointer.
  const SandboxSettings required{.enabled = true, .requireSandbox = true};
  const SandboxSettings optional{.enabled = true};
  SkillRenderOptions options{.sandboxPolicy = &required};
  EXPECT_EQ(render("!`touch " + marker + "`", options), "[skill shell blocked: sandbox setup failed]");
  EXPECT_FALSE(fs::exists(marker));
  options.sandboxPolicy = &optional;
  EXPECT_EQ(render("!`echo ran`", options), "ran");
}

class SkillBodyFileTest : public ::testing::Test {
 protected:
  // The directory fields are views of the fixture's members, so the result must not outlive the
  // test. outside_ is left out on purpose: nothing in it counts as inside.
  SkillRenderOptions options() const {
    SkillRenderOptions o;
    o.skillDirectory = skill_.path();
    o.projectDirectory = project_.path();
    return o;
  }
  TempDir skill_;
  TempDir project_;
  TempDir outside_;
};

TEST_F(SkillBodyFileTest, ReferencesInsideTheSkillOrProjectAreInserted) {
  skill_.write("notes.md", "NOTES");
  skill_.write("with space.md", "SPACED");
  fs::create_directories(skill_.path() + "/docs");
  skill_.write("docs/a.md", "A\n");
  project_.write("p.md", "PROJECT");
  project_.write("empty.md", "");
  struct Case {
    std::string_view name;
    std::string body, want;
  };
  // In the bracketed row the "@" follows "[", which is no blank, so the whole body stays text. The
  // "./" row keeps the file's final line feed, unlike command output.
  const Case cases[] = {
      {"relative to the skill", "see @notes.md now", "see NOTES now"},
      {"leading ./", "@./docs/a.md |", "A\n |"},
      {"quoted with a space", "x @\"with space.md\" y", "x SPACED y"},
      {"absolute inside the project", "@" + project_.file("p.md"), "PROJECT"},
      {"a path runs to the next blank", "[@" + project_.file("empty.md") + "]", "[@" + project_.file("empty.md") + "]"},
      {"after a letter is text", "mail me@notes.md", "mail me@notes.md"},
      {"at a line start", "intro\n@notes.md", "intro\nNOTES"},
      {"missing file keeps the token", "@missing.md", "@missing.md"},
      {"lone @ stays", "a @ b", "a @ b"},
      {"empty quotes stay", "@\"\" x", "@\"\" x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.body, options()), c.want);
  }
  // With blanks around it the token is a reference, and an empty file replaces it with zero bytes;
  // the two blanks remain. An empty file is thus told apart from a missing one.
  EXPECT_EQ(render("[ @" + project_.file("empty.md") + " ]", options()), "[  ]");
}

TEST_F(SkillBodyFileTest, ReferencesOutsideOrThroughALinkKeepTheirToken) {
  outside_.write("secret.txt", "SECRET");
  // One link leads to a file and the other to a directory, so both a linked last component and a
  // linked parent are covered.
  ASSERT_EQ(::symlink(outside_.file("secret.txt").c_str(), skill_.file("link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.path().c_str(), skill_.file("out").c_str()), 0);
  // A sibling whose name begins with the skill directory's name and a backslash.
  const std::string sibling = skill_.path() + "\\x";
  fs::create_directories(sibling);
  const std::string siblingFile = sibling + "/f.txt";
  std::ofstream(siblingFile) << "SIB";
  // Every body must come back unchanged. The files behind these paths are written above, so the
  // token is meant to survive because of where the path resolves, not because nothing is there.
  const std::string cases[] = {
      "@" + outside_.file("secret.txt"),
      "@link.txt",
      "@out/secret.txt",
      "@../" + fs::path(outside_.path()).filename().string() + "/secret.txt",
      "@" + siblingFile,
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(render(body, options()), body);
  }
  // This directory stands beside the skill directory, not in it, so it is removed here.
  fs::remove_all(sibling);
}

TEST_F(SkillBodyFileTest, HomeReferencesResolveThroughTheHomeDirectory) {
  project_.write("h.md", "HOME FILE");
  {
    // The home directory is made the project directory, so the resolved file passes the
    // containment check.
    EnvOverride home("HOME", project_.path().c_str());
    EXPECT_EQ(render("@~/h.md", options()), "HOME FILE");
  }
  {
    // The same reference now resolves to an existing file outside both directories. A home path
    // gets no exception from the containment check.
    EnvOverride home("HOME", outside_.path().c_str());
    outside_.write("h.md", "OUTSIDE");
    EXPECT_EQ(render("@~/h.md", options()), "@~/h.md");
  }
}

TEST_F(SkillBodyFileTest, FileOfTheLimitIsInsertedAndOneByteMoreIsRefused) {
  skill_.write("limit.txt", std::string(kSkillFileReferenceLimit, 'l'));
  skill_.write("over.txt", std::string(kSkillFileReferenceLimit + 1, 'o'));
  // The limit is inclusive: 262,144 bytes are inserted whole, while 262,145 keep the token and
  // insert no part of the file.
  EXPECT_EQ(render("@limit.txt", options()), std::string(kSkillFileReferenceLimit, 'l'));
  EXPECT_EQ(render("@over.txt", options()), "@over.txt");
}

TEST_F(SkillBodyFileTest, AFifoOrADirectoryIsNotRead) {
  // Nobody opens the FIFO for writing, so a blocking open would hang this test instead of failing
  // it. The directory can be opened for reading and is turned away by the file-type check.
  ASSERT_EQ(::mkfifo(skill_.file("pipe").c_str(), 0600), 0);
  fs::create_directories(skill_.path() + "/sub");
  EXPECT_EQ(render("@pipe", options()), "@pipe");
  EXPECT_EQ(render("@sub", options()), "@sub");
}

TEST_F(SkillBodyFileTest, WithoutDirectoriesRelativeReferencesStay) {
  skill_.write("notes.md", "NOTES");
  // The file exists, but with neither directory given there is no base to join the path to, and
  // the token is kept before any lookup.
  EXPECT_EQ(render("@notes.md", SkillRenderOptions{}), "@notes.md");
}

TEST_F(SkillBodyFileTest, ContainmentResolvesLinksAndUsesOnlySlash) {
  ASSERT_EQ(::symlink(skill_.path().c_str(), outside_.file("skill-link").c_str()), 0);
  // The candidate is compared byte for byte, so it has to be canonical already; the directory
  // argument is resolved by the function and may be a link.
  const std::string real = fs::canonical(skill_.path()).string();
  struct Case {
    std::string name, candidate, directory;
    bool want;
  };
  // The sibling row appends "x" to the real path, which matches as a prefix but not at a "/"
  // boundary. The empty and the missing directory contain nothing.
  const Case cases[] = {
      {"the directory itself", real, skill_.path(), true},
      {"below it", real + "/a/b", skill_.path(), true},
      {"through a link to it", real + "/a", outside_.file("skill-link"), true},
      {"a sibling with the same prefix", real + "x/a", skill_.path(), false},
      {"a backslash is no separator", real + "\\a", skill_.path(), false},
      {"empty directory", real, "", false},
      {"missing directory", real, skill_.file("missing"), false},
      {"root holds everything", "/etc", "/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isWithinDirectory(c.candidate, c.directory), c.want);
  }
}

// Renders a refused reference, an oversized one and a command that times out; the parent
// reads the reasons from the log.
TEST(SkillBodyLogChild, DISABLED_Scenario) {
  TempDir skill;
  TempDir outside;
  outside.write("secret.txt", "SECRET");
  skill.write("over.txt", std::string(kSkillFileReferenceLimit + 1, 'o'));
  SkillRenderOptions options{.shellTimeoutMs = 200};
  options.skillDirectory = skill.path();
  const std::string body = "@" + outside.file("secret.txt") + " @over.txt !`sleep 30`";
  auto out = renderSkillBody(body, options);
  // Both references keep their tokens and only the command is replaced by a marker. Any other
  // result ends the child with status 3.
  if (!out || *out != "@" + outside.file("secret.txt") + " @over.txt [shell command failed: Timeout]") std::exit(3);
}

TEST(SkillBodyTest, RefusalsAndFailuresAreLoggedWithTheirReasons) {
  // The scenario's DISABLED_ prefix keeps it out of an ordinary run, so it is started by its full
  // name here.
  const auto run = support::testing_logs::runLoggerScenario("SkillBodyLogChild.DISABLED_Scenario", "log",
                                                            {"QUARNIKS_LOG=warn"});
  const std::string fileref = support::testing_logs::linePrefix(support::LogLevel::Warn, "skill.fileref");
  const std::string inject = support::testing_logs::linePrefix(support::LogLevel::Warn, "skill.inject");
  // A pattern is used because the temporary directory differs between runs. The path in
  // parentheses is the resolved one, while the text after "@" is the path as written.
  EXPECT_THAT(run.err, ::testing::ContainsRegex("resolves outside skill/project dir \\(/[^)]*/secret.txt\\); refusing"));
  EXPECT_THAT(run.err, ::testing::HasSubstr(fileref + "@/"));
  EXPECT_THAT(run.err, ::testing::HasSubstr(fileref + "@over.txt exceeds 262144 bytes; refusing\n"));
  EXPECT_THAT(run.err, ::testing::HasSubstr(inject + "failed: sleep 30: Timeout\n"));
}

TEST(SkillBodyTest, HomeReferenceWithoutAHomeKeepsItsToken) {
  EnvOverride home("HOME", nullptr);
  EnvOverride profile("USERPROFILE", nullptr);
  SkillRenderOptions options;
  // With the root as skill directory every absolute path counts as inside, so the containment
  // check cannot be what keeps the token.
  options.skillDirectory = "/";
  EXPECT_EQ(render("@~/x.md", options), "@~/x.md");
}

TEST(SkillBodyTest, JoinArgumentsUsesSingleSpaces) {
  EXPECT_EQ(joinArguments({}), "");
  const std::vector<std::string> args = {"a", "", "c"};
  // An empty argument keeps its place, so the spaces on both sides of it stand next to each other.
  EXPECT_EQ(joinArguments(args), "a  c");
}

}  // namespace
}  // namespace engine::tools::agents
