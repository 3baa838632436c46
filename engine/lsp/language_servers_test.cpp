/*
 * Checks the decisions made before a language server is started: which row serves a file, where
 * its program is, which root it gets and which text explains a refusal. The path and workspace
 * tests build real directory trees under a TempDir, and the program searches replace PATH through
 * ScopedEnv, so their answers depend on the file system and environment at the moment of each
 * call. Rows are compared by address through rowNamed, which reads the same registry as the
 * functions under test. Several tests change the tree between two calls, so the order of their
 * statements matters.
 */
#include "engine/lsp/language_servers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/lsp/lsp_fixture_test.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace engine::lsp {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Returns the registry's own element, so comparing the result with a looked-up row tests identity.
// An unknown name gives null, which would equal the answer for a file without a row, so names
// passed here must match the registry exactly.
const LanguageServerRow* rowNamed(std::string_view name) {
  for (const LanguageServerRow& row : languageServerRegistry()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// The mode is set after writing because the PATH search accepts executable files only. The script
// is just looked up, never run, so its content is of no importance.
std::string executable(const TempDir& dir, const std::string& name) {
  const std::string path = dir.write(name, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(LanguageServerRegistry, HoldsTheSixRowsInOrder) {
  const auto registry = languageServerRegistry();
  // Must be an ASSERT: the loop indexes two six-element arrays by registry position, and the
  // checks after it read rows 1, 2 and 5 directly.
  ASSERT_EQ(registry.size(), 6u);
  const char* names[] = {"kls", "pyright", "typescript", "gopls", "rust-analyzer", "clangd"};
  const char* commands[] = {"kls", "pyright-langserver", "typescript-language-server", "gopls",
                            "rust-analyzer", "clangd"};
  for (std::size_t i = 0; i < registry.size(); ++i) {
    EXPECT_EQ(registry[i].name, names[i]);
    EXPECT_EQ(registry[i].command, commands[i]);
    EXPECT_EQ(registry[i].firstPublishPartial, i == 2) << names[i];
  }
  EXPECT_THAT(registry[5].arguments, ::testing::ElementsAre("--background-index", "--clang-tidy"));
  EXPECT_THAT(registry[1].arguments, ::testing::ElementsAre("--stdio"));
  EXPECT_THAT(registry[2].stopMarkers, ::testing::ElementsAre("deno.json", "deno.jsonc"));
}

TEST(FindLanguageServerForFile, GoesByTheLastExtensionInAnyCase) {
  struct Case {
    const char* path;
    const char* row;  // null: none
  };
  // The less obvious rows: "a.tar.py" counts only ".py", "SRC\\LIB.PY" needs both the backslash
  // and the case rule, "name." has nothing after its dot, and the dot in "dir.py/readme" belongs
  // to the directory, not the base name.
  const Case cases[] = {
      {"src/App.TSX", "typescript"}, {"SRC\\LIB.PY", "pyright"}, {"a.tar.py", "pyright"},
      {"x.kiln", "kls"},             {"/w/a.c", "clangd"},       {"lib.hpp", "clangd"},
      {"main.go", "gopls"},          {"lib.rs", "rust-analyzer"}, {"notes.md", nullptr},
      {"Makefile", nullptr},         {"name.", nullptr},         {"dir.py/readme", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const LanguageServerRow* row = findLanguageServerForFile(c.path);
    if (c.row == nullptr) {
      EXPECT_EQ(row, nullptr);
    } else {
      EXPECT_EQ(row, rowNamed(c.row));
    }
  }
}

TEST(FindExecutableInPath, TakesRegularExecutablesAlongPathOnly) {
  TempDir dir;
  const std::string bin = dir.file("bin");
  fs::create_directory(bin);
  TempDir other;
  const std::string tool = executable(other, "tool");
  // The copy keeps the executable mode. The original stays in a directory that is not on PATH, so
  // only an absolute path can reach it.
  fs::copy_file(tool, bin + "/tool");
  dir.write("bin/plain", "not executable");
  fs::create_directory(bin + "/dir");
  // Three entries: a relative one, an empty one between the two colons, and bin. The lookups below
  // succeed only by passing over the first two.
  ScopedEnv path("PATH", ("relative-entry::" + bin).c_str());

  EXPECT_EQ(findExecutableInPath("tool"), bin + "/tool");
  EXPECT_EQ(findExecutableInPath("plain"), std::nullopt);
  EXPECT_EQ(findExecutableInPath("dir"), std::nullopt);
  EXPECT_EQ(findExecutableInPath("missing"), std::nullopt);
  EXPECT_EQ(findExecutableInPath(""), std::nullopt);
  // A path is taken only when absolute: a relative one would name a file below whatever the
  // current directory is.
  EXPECT_EQ(findExecutableInPath(tool), tool);
  EXPECT_EQ(findExecutableInPath(bin + "/plain"), std::nullopt);
  // This names an existing executable, so the refusal comes from the path's form and not from a
  // missing file.
  const std::string relative = fs::relative(tool, fs::current_path()).string();
  // Without a slash the text would be a bare name, looked up along PATH, and the next check would
  // test another rule.
  ASSERT_NE(relative.find('/'), std::string::npos);
  EXPECT_EQ(findExecutableInPath(relative), std::nullopt);
  // A found path that does not fit the caller's capacity is not used.
  EXPECT_EQ(findExecutableInPath("tool", bin.size() + 5), std::nullopt);
  // "/tool" adds 5 bytes to bin, so the path is bin.size() + 5 long. A capacity equal to the
  // length is refused, and one byte more is enough.
  EXPECT_EQ(findExecutableInPath("tool", bin.size() + 6), bin + "/tool");
}

TEST(ToAbsolutePath, JoinsRelativePathsToTheBaseWithoutNormalising) {
  EXPECT_EQ(toAbsolutePath("/a/../b"), "/a/../b");
  EXPECT_EQ(toAbsolutePath("x/./y", "/w"), "/w/x/./y");
  EXPECT_EQ(toAbsolutePath("x", ""), fs::current_path().string() + "/x");
  EXPECT_EQ(toAbsolutePath(""), std::nullopt);
  EXPECT_EQ(toAbsolutePath("/" + std::string(kLspMaxPathBytes, 'a')), std::nullopt);
  // "/w" and the joining slash take 3 bytes, so a name of the limit less 3 lands exactly on the
  // limit, and one byte more is refused.
  EXPECT_EQ(toAbsolutePath(std::string(kLspMaxPathBytes - 3, 'a'), "/w").value().size(), kLspMaxPathBytes);
  EXPECT_EQ(toAbsolutePath(std::string(kLspMaxPathBytes - 2, 'a'), "/w"), std::nullopt);
  // The slash is added even after a base that ends in one: the result starts with "//", which
  // makes the limit less 3 plus 2 bytes.
  EXPECT_EQ(toAbsolutePath(std::string(kLspMaxPathBytes - 3, 'a'), "/").value().size(),
            kLspMaxPathBytes - 1);
}

TEST(FindGitRoot, FindsTheNearestDirectoryHoldingGit) {
  TempDir dir;
  const std::string repo = dir.file("repo");
  fs::create_directories(repo + "/.git");
  fs::create_directories(repo + "/a/b");
  fs::create_directories(repo + "/sub");
  dir.write("repo/sub/.git", "gitdir: elsewhere\n");  // a worktree's .git is a file
  const std::string plain = testing_lsp::beyondAnyRepository(dir);

  EXPECT_EQ(findGitRoot(repo + "/a/b"), repo);
  // Trailing slashes on the start directory do not show up in the root returned.
  EXPECT_EQ(findGitRoot(repo + "/a/b///"), repo);
  EXPECT_EQ(findGitRoot(repo), repo);
  // The .git file in sub wins over the .git directory of repo one level up.
  EXPECT_EQ(findGitRoot(repo + "/sub"), repo + "/sub");
  EXPECT_EQ(findGitRoot(plain), std::nullopt);
  // 66 levels down nothing is found (the search climbs 64); a repository right there is.
  fs::create_directories(plain + "/.git");
  EXPECT_EQ(findGitRoot(plain + "/e"), plain);
}

class ResolveLspWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(repo_ + "/.git");
    fs::create_directories(repo_ + "/src/deep");
  }
  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string repo_ = dir_.file("repo");
};

TEST_F(ResolveLspWorkspaceTest, TheInnermostRootMarkerUnlessAStopMarkerComesFirst) {
  const std::string file = repo_ + "/src/deep/x.ts";
  // The empty workspace directory leaves the file's own git root as the bound. x.ts is never
  // created: the answer comes from its path and the directories above it.
  LspWorkspace w = resolveLspWorkspace({}, file);
  EXPECT_EQ(w.status, LspWorkspaceStatus::Found);
  EXPECT_EQ(w.row, rowNamed("typescript"));
  EXPECT_EQ(w.root, repo_);  // no marker at all: the git root

  dir_.write("repo/src/package.json", "{}");
  EXPECT_EQ(resolveLspWorkspace({}, file).root, repo_ + "/src");
  dir_.write("repo/src/deep/deno.json", "{}");
  // Climbing from src/deep, deno.json is met before src/package.json, so the search stops there
  // and falls back to the git root, not to src.
  EXPECT_EQ(resolveLspWorkspace({}, file).root, repo_);
  // A marker above the git root is never reached.
  dir_.write("package.json", "{}");
  // Starts directly in repo, so that the markers written below src are not on the way up.
  EXPECT_EQ(resolveLspWorkspace({}, repo_ + "/x.ts").root, repo_);
}

TEST_F(ResolveLspWorkspaceTest, NoRowAndNoRepositoryAreStatuses) {
  EXPECT_EQ(resolveLspWorkspace({}, repo_ + "/README.md").status, LspWorkspaceStatus::NoServerRow);
  const std::string loose = testing_lsp::beyondAnyRepository(dir_);
  // TempDir::write takes a name relative to its directory, hence the prefix and its slash are cut
  // off. The file written beside a.c does not make up for the missing repository.
  dir_.write(loose.substr(dir_.path().size() + 1) + "/compile_flags.txt", "");
  const LspWorkspace w = resolveLspWorkspace({}, loose + "/a.c");
  EXPECT_EQ(w.status, LspWorkspaceStatus::NoGitRepository);
  // The row is filled in even though no root was found.
  EXPECT_EQ(w.row, rowNamed("clangd"));
}

TEST_F(ResolveLspWorkspaceTest, TheWorkspaceDirectorysRepositoryHoldsItsFiles) {
  // A nested repository inside the workspace's: the workspace's git root bounds the search.
  fs::create_directories(repo_ + "/vendor/lib/.git");
  const std::string nested = repo_ + "/vendor/lib/a.c";
  EXPECT_EQ(resolveLspWorkspace(repo_, nested).root, repo_);
  EXPECT_EQ(resolveLspWorkspace({}, nested).root, repo_ + "/vendor/lib");
  // A file of another repository gets its own.
  const std::string other = dir_.file("other");
  fs::create_directories(other + "/.git");
  EXPECT_EQ(resolveLspWorkspace(repo_, other + "/a.c").root, other);
  // "repo" is no prefix of "repo2".
  fs::create_directories(repo_ + "2/.git");
  // The text of repo_ does begin this path, but the next character is "2" and not a slash, so the
  // file lies outside the workspace.
  EXPECT_EQ(resolveLspWorkspace(repo_, repo_ + "2/a.c").root, repo_ + "2");
}

TEST(LspUnavailableReason, GivesEachKindsText) {
  struct Case {
    LspUnavailability reason;
    const char* text;
  };
  const std::string longName(300, 'n');
  const Case cases[] = {
      {{"", LspUnavailableKind::NoManager},
       "language server integration is not available in this context (it is on by default in "
       "the main session; --no-lsp turns it off)"},
      {{"", LspUnavailableKind::NoServerRegistered}, "no language server is registered for this file type"},
      {{"pyright-langserver", LspUnavailableKind::NotInstalled},
       "the 'pyright-langserver' language server is not installed (not found in PATH)"},
      {{longName, LspUnavailableKind::NotInstalled},
       "the language server for this file type is not installed (not found in PATH)"},
      {{"clangd", LspUnavailableKind::CouldNotStart}, "the 'clangd' language server could not be started"},
      {{longName, LspUnavailableKind::CouldNotStart},
       "the language server for this file type could not be started"},
      {{"", LspUnavailableKind::OutsideGit},
       "this file is outside a git workspace, where language servers are not started"},
      {{"", LspUnavailableKind::NotAbsolute}, "this file path could not be resolved to an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lspUnavailableReason(c.reason), c.text);
  }
  // The name fits as long as the whole text stays within 256 bytes.
  const std::string fits(256 - std::string_view("the '' language server could not be started").size(), 'f');
  // The text around an empty name is 43 bytes, so fits holds 213 characters and the whole comes to
  // exactly 256. One more "f" switches to the text without a name.
  EXPECT_EQ(lspUnavailableReason({fits, LspUnavailableKind::CouldNotStart}).size(), 256u);
  EXPECT_EQ(lspUnavailableReason({fits + "f", LspUnavailableKind::CouldNotStart}),
            "the language server for this file type could not be started");
}

TEST(CheckLspAvailability, SearchesPathOncePerRowAndCall) {
  TempDir dir;
  const std::string server = executable(dir, "pyright-langserver");
  // PATH holds this directory alone, so a gopls installed on the machine cannot upset the last
  // check below.
  ScopedEnv path("PATH", dir.path().c_str());

  // Without a manager the answer is NoManager for an installed server, a file type without a row
  // and a missing server alike.
  LspAvailabilityCache off(false);
  for (const char* file : {"a.py", "notes.md", "x.go"}) {
    SCOPED_TRACE(file);
    const LspAvailability a = checkLspAvailability(off, file);
    ASSERT_FALSE(a.available());
    EXPECT_EQ(a.unavailable->kind, LspUnavailableKind::NoManager);
  }

  LspAvailabilityCache cache(true);
  const LspAvailability first = checkLspAvailability(cache, "src/a.py");
  ASSERT_TRUE(first.available());
  EXPECT_EQ(first.row, rowNamed("pyright"));
  // The answer is remembered for the row: twenty more files need no search (the program is
  // gone, yet they are still found).
  fs::remove(server);
  // ".pyi" shares its row with ".py", which shows that answers are kept by row and not by
  // extension or path.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(checkLspAvailability(cache, "b" + std::to_string(i) + ".pyi").available());
  LspAvailabilityCache fresh(true);
  // A new cache searches again and misses, which proves that the loop above was answered from
  // memory.
  EXPECT_FALSE(checkLspAvailability(fresh, "a.py").available());

  const LspAvailability md = checkLspAvailability(cache, "notes.md");
  EXPECT_EQ(md.unavailable, (LspUnavailability{"", LspUnavailableKind::NoServerRegistered}));
  const LspAvailability go = checkLspAvailability(cache, "main.go");
  // The first Go file asked of this cache, so its row gets a search of its own, whatever was
  // remembered for pyright.
  EXPECT_EQ(go.unavailable, (LspUnavailability{"gopls", LspUnavailableKind::NotInstalled}));
}

TEST(SetPathNotFoundDetail, StoresTheDetailText) {
  // Starts non-empty to show that the text replaces the old content instead of being appended.
  std::string slot = "old";
  setPathNotFoundDetail(&slot, "src/missing.c");
  EXPECT_EQ(slot, "path not found: 'src/missing.c' (用绝对路径或 ~/...?)");
  setPathNotFoundDetail(nullptr, "x");  // no slot: nothing happens
}

}  // namespace
}  // namespace engine::lsp
