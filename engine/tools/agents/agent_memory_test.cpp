/*
 * Checks the naming of agent memory directories and their resolution against real temporary
 * directories, symbolic links included. Expected names are built from a literal readable part and
 * a digest computed here, so a change in sanitising shows up as a mismatch. The refusal tests also
 * look at the file system afterwards, because an error alone would not show that nothing was
 * created outside the base.
 */
#include "engine/tools/agents/agent_memory.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/digest.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools::agents {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Takes the digest of the raw agent name, as the code under test must; hashing the sanitised name
// would make the cases below fail wherever the two differ.
std::string digest32(std::string_view name) { return support::sha256Hex(name).substr(0, 32); }

TEST(AgentMemoryDirectoryName, SanitisedNameAndDigest) {
  struct Case {
    const char* name;
    std::string agent;
    std::string readable;
  };
  // In the last case the space becomes a dash as byte 48, which fills the limit before "zz" is
  // reached; trimming then removes that dash and leaves 47 letters. Trimming has to come after the
  // cut for this to hold.
  const Case kCases[] = {
      {"kept as is", "general-purpose", "general-purpose"},
      {"only other bytes", "...", "agent"},
      {"only foreign bytes", "\xE2\x82\xAC!?", "agent"},
      {"runs fold, leading ones vanish", "  my  agent//x", "my-agent-x"},
      {"trailing dash and dot dropped", "a b.-", "a-b"},
      {"60 letters keep 48", std::string(60, 'q'), std::string(48, 'q')},
      {"cut then trimmed", std::string(47, 'q') + " zz", std::string(47, 'q')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agentMemoryDirectoryName(c.agent), c.readable + "-" + digest32(c.agent));
  }
  // Names that sanitise alike keep apart through the digest.
  EXPECT_NE(agentMemoryDirectoryName("a b"), agentMemoryDirectoryName("a/b"));
  // Shows that the pair above differs in the digest alone: "a b" has the readable part "a-b", and
  // so does "a/b".
  EXPECT_TRUE(agentMemoryDirectoryName("a b").starts_with("a-b-"));
}

// The state and working directories are distinct, so a scope that used the wrong base would give a
// different path.
TEST(ResolveAgentMemoryDir, ScopesPickTheirBase) {
  const TempDir cwd;
  const TempDir state;
  const std::string name = "general-purpose";
  const std::string leaf = "general-purpose-" + digest32(name);
  struct Case {
    const char* name;
    MemoryScope scope;
    std::string want;
  };
  const Case kCases[] = {
      {"project", MemoryScope::Project, cwd.path() + "/.quarniks/agent-memory/" + leaf},
      {"local", MemoryScope::Local, cwd.path() + "/.quarniks/agent-memory-local/" + leaf},
      {"user", MemoryScope::User, state.path() + "/agent-memory/" + leaf},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto dir = resolveAgentMemoryDir(name, c.scope, state.path(), cwd.path());
    ASSERT_TRUE(dir.has_value()) << errorName(dir.error());
    // Compares with the path as joined from the base, since the lexical form is returned and not
    // the one with links resolved.
    EXPECT_EQ(*dir, c.want);
    EXPECT_TRUE(fs::is_directory(c.want));
    // A second resolution finds the same directory.
    EXPECT_THAT(resolveAgentMemoryDir(name, c.scope, state.path(), cwd.path()),
                IsOkAndHolds(std::optional<std::string>(c.want)));
  }
  // Success without a value, which is distinct from an error: no memory was asked for.
  EXPECT_THAT(resolveAgentMemoryDir(name, MemoryScope::None, state.path(), cwd.path()),
              IsOkAndHolds(std::optional<std::string>()));
}

TEST(ResolveAgentMemoryDir, Errors) {
  const TempDir cwd;
  const TempDir outside;
  fs::create_directories(cwd.path() + "/linked");
  // The link takes the place of ".quarniks" itself, so the nearest existing ancestor already
  // resolves to the outside directory.
  fs::create_directory_symlink(outside.path(), cwd.path() + "/linked/.quarniks");
  fs::create_directories(cwd.path() + "/deep");
  fs::create_directory_symlink(outside.path(), cwd.path() + "/deep/escape");
  struct Case {
    const char* name;
    std::string agent;
    MemoryScope scope;
    std::string cwd;
    Error want;
  };
  // A missing base reports an escape and not an unavailable base: the climb does find an existing
  // ancestor above it, but the base has no real path for anything to be inside. The long base has
  // 1 + 98302 bytes, past the limit, and is refused by length before any lookup.
  const Case kCases[] = {
      {"empty working directory", "x", MemoryScope::Project, "", Error::AgentMemoryBaseUnavailable},
      {"empty user base", "x", MemoryScope::User, cwd.path(), Error::AgentMemoryBaseUnavailable},
      {"empty name", "", MemoryScope::Project, cwd.path(), Error::InvalidAgentMemoryName},
      {"base too long", "x", MemoryScope::Project, "/" + std::string(kAgentMemoryPathLimit, 'a'),
       Error::AgentMemoryPathTooLong},
      {"base missing", "x", MemoryScope::Project, cwd.path() + "/missing",
       Error::AgentMemoryPathEscapesBase},
      {"link below the base", "x", MemoryScope::Project, cwd.path() + "/linked",
       Error::AgentMemoryPathEscapesBase},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The user base is always empty here, which is what the "empty user base" case relies on; the
    // other cases do not use it.
    EXPECT_THAT(resolveAgentMemoryDir(c.agent, c.scope, "", c.cwd), ErrorIs(c.want));
  }
  // Nothing was made: not under the empty base's stand-ins, not behind the link.
  EXPECT_FALSE(fs::exists(cwd.path() + "/.quarniks"));
  // An empty target shows that the refusal came before any directory was made through the link.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Here the link sits one level deeper, at the scope's own subdirectory, while ".quarniks" is a
// real directory. The check therefore has to resolve the nearest existing ancestor, not just the
// first component under the base.
TEST(ResolveAgentMemoryDir, LinkInsideTheSubdirectoryIsRefused) {
  const TempDir cwd;
  const TempDir outside;
  fs::create_directories(cwd.path() + "/.quarniks");
  fs::create_directory_symlink(outside.path(), cwd.path() + "/.quarniks/agent-memory");
  EXPECT_THAT(resolveAgentMemoryDir("x", MemoryScope::Project, "", cwd.path()),
              ErrorIs(Error::AgentMemoryPathEscapesBase));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // The local scope beside it is unaffected.
  EXPECT_TRUE(resolveAgentMemoryDir("x", MemoryScope::Local, "", cwd.path()).has_value());
}

TEST(CanonicalMemoryPath, LexicalAbsoluteForm) {
  // "." vanishes, "b/.." cancels out and the trailing slash is dropped. None of these directories
  // needs to exist.
  EXPECT_THAT(canonicalMemoryPath("/a/./b/../c/"), IsOkAndHolds(std::string("/a/c")));
  // Both inputs are relative and differ by one byte around the limit. At 98301 bytes the length
  // check passes and making the absolute form fails; at 98302 the length check itself refuses.
  EXPECT_THAT(canonicalMemoryPath(std::string(kAgentMemoryPathLimit - 1, 'a')),
              ErrorIs(Error::AgentMemoryBaseUnavailable));
  EXPECT_THAT(canonicalMemoryPath(std::string(kAgentMemoryPathLimit, 'a')),
              ErrorIs(Error::AgentMemoryPathTooLong));
}

}  // namespace
}  // namespace engine::tools::agents
