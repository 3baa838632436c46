/*
 * Checks the life of a Runtime from outside: creation, the registry it builds, the refusals on bad
 * records, and the conditions under which destruction is turned away. Tests go through create and
 * destroy, which pack status, error text and handle into one value. The fixture points TMPDIR at a
 * fresh directory, so a leaked Runtime directory shows up in entriesIn. Refusal cases share
 * expectRefusal, which also checks the call without an error buffer. Admission tests hold the
 * Runtime in some way, see destroy refused, let go, and then destroy it for real. The last tests
 * call the limit and name parsers directly, without a Runtime.
 */
#include "engine/core/runtime.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/abi_status.h"
#include "engine/core/admission.h"
#include "engine/skills/plugins/package_fixture_test.h"
#include "engine/skills/skill_catalog_query.h"
#include "engine/support/process_protection.h"
#include "engine/core/abi_text_test.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

// Declared at global scope because inside engine::core the same line would name a different
// variable. The ripgrep test copies this list to build its child's environment.
extern char** environ;

namespace engine::core {
namespace {

namespace fs = std::filesystem;
using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The Runtime directories in a base; the tests' own temp folders may sit beside them.
std::vector<std::string> entriesIn(const std::string& path) {
  std::vector<std::string> names;
  // Only the top level is listed, and in no fixed order, so callers compare the count or take the
  // sole entry.
  for (const auto& e : fs::directory_iterator(path)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(kRuntimeTempPrefix)) names.push_back(std::move(name));
  }
  return names;
}

// Accepts the prefix followed by exactly 32 lowercase hex digits. The size is compared before the
// loop, so a short or long tail fails without its characters being looked at.
bool isRootName(std::string_view name) {
  if (!name.starts_with(kRuntimeTempPrefix) || name.size() != kRuntimeTempPrefix.size() + 32) return false;
  for (char c : name.substr(kRuntimeTempPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A RuntimeConfigV1 with its built-in names kept alive beside it.
struct Config {
  // The slices point into these strings and the record points into the slices. Moving a Config
  // keeps both heap arrays, so the pointers stay good; a copy would still point into its source
  // and is usable only while that source lives.
  std::vector<std::string> names;
  std::vector<AbiText> slices;
  RuntimeConfigV1 record{};

  explicit Config(std::vector<std::string> builtin = {}) : names(std::move(builtin)) {
    // The slices are taken from the member, not from the parameter, whose contents have been moved
    // out by now.
    for (const std::string& n : names) slices.push_back(text(n));
    record.struct_size = RUNTIME_CONFIG_V1_SIZE;
    // With no names the record carries a null array and a count of 0.
    record.builtin_tools = slices.empty() ? nullptr : slices.data();
    record.builtin_tool_count = slices.size();
  }
};

// The outcome of one call to createRuntime or destroyRuntime. After destroy the runtime field
// stays null, as only create fills it.
struct Created {
  AbiStatus status = 0;
  std::string error;
  Runtime* runtime = nullptr;
};

// Starts from a null handle and an empty buffer, so a refused call is seen to leave the handle
// null. On success the caller must pass the handle to destroy.
Created create(const RuntimeConfigV1* config, const RuntimeExtensionsV1* extensions = nullptr) {
  Created c;
  AbiBuffer error{};
  c.status = createRuntime(config, extensions, &c.runtime, &error);
  c.error = takeText(error);
  return c;
}

// A refused destroy leaves the Runtime alive, so a test that expects a refusal has to call this
// again once the obstacle is gone.
Created destroy(Runtime* runtime) {
  Created c;
  AbiBuffer error{};
  c.status = destroyRuntime(runtime, &error);
  c.error = takeText(error);
  return c;
}

// Host tools whose callbacks are never reached here: the Runtime only binds them.
std::uint32_t unusedInvoke(void*, const HostCallHeaderV1*, const std::uint8_t*, std::uint64_t, HostReplyV1*) {
  return 3;
}
std::uint32_t unusedStreamInvoke(void*, const HostCallHeaderV1*, const std::uint8_t*, std::uint64_t,
                                 const HostArtifactWriterV1*, std::uint32_t*, HostReplyV1*) {
  return 3;
}
void unusedRelease(void*, HostReplyV1*) {}

// Has exactly one property, path, which the host tool test reads back from the parsed schema in
// the registry.
constexpr std::string_view kObjectSchema = R"({"type":"object","properties":{"path":{"type":"string"}}})";

// The record holds slices of name and schema, so both must outlive it. The callers pass string
// literals, which last for the whole process.
HostToolV1 hostTool(std::string_view name, std::string_view schema = kObjectSchema) {
  HostToolV1 tool{};
  tool.struct_size = HOST_TOOL_V1_SIZE;
  tool.name = text(name);
  tool.input_schema = text(schema);
  tool.invoke = &unusedInvoke;
  tool.release = &unusedRelease;
  return tool;
}

// Differs from hostTool in the record size and in the invoke signature, which also takes an
// artifact writer.
HostStreamToolV1 hostStreamTool(std::string_view name) {
  HostStreamToolV1 tool{};
  tool.struct_size = HOST_STREAM_TOOL_V1_SIZE;
  tool.name = text(name);
  tool.input_schema = text(kObjectSchema);
  tool.invoke = &unusedStreamInvoke;
  tool.release = &unusedRelease;
  return tool;
}

// Every test makes its Runtimes under a TMPDIR of its own, so what they leave behind is seen.
class RuntimeTest : public ::testing::Test {
 protected:
  // Declared before tmpdir_, which reads its path while being constructed. Members go in reverse
  // order, so the directory also outlives the variable that names it.
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
};

TEST_F(RuntimeTest, ARuntimeClosesTheProcessToItsChildrenAndTakesTheKgKey) {
  // Set before create because the value is taken from the environment during creation.
  ScopedEnv key("QUARNIKS_KG_API_KEY", "kg-secret");
  Config config({"Read"});
  Created c = create(&config.record);
  ASSERT_EQ(c.status, 0u) << c.error;
  // Not dumpable: a child of the same user cannot read the engine's memory or attach to it.
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  // The variable is gone although key is still in scope, so the Runtime's creation removed it. The
  // next check shows the value is still to be had inside the process.
  EXPECT_EQ(::getenv("QUARNIKS_KG_API_KEY"), nullptr);
  EXPECT_EQ(support::takeKgApiKeyFromEnvironment().value_or(""), "kg-secret");
  // The taken value is process-wide and would otherwise outlast this Runtime and reach later
  // tests.
  support::forgetKgApiKeyForTesting();
  EXPECT_EQ(destroy(c.runtime).status, 0u);
}

TEST_F(RuntimeTest, EachRuntimeHasAPrivateTempDirectoryThatDestroyRemoves) {
  Config config({"Read", "Write", "Bash"});
  Created first = create(&config.record);
  ASSERT_EQ(first.status, 0u) << first.error;
  EXPECT_EQ(first.error, "");
  ASSERT_NE(first.runtime, nullptr);
  const std::vector<std::string> one = entriesIn(tmp_.path());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(isRootName(one[0])) << one[0];
  const std::string path = tmp_.path() + "/" + one[0];
  // The path is compared as text: the TMPDIR value, a slash and the directory's name.
  EXPECT_EQ(runtimeTempRoot(*first.runtime).path, path);
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a directory would fail the S_ISDIR check.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 keeps the set-id and sticky bits as well, so the mode has to be exactly 0700
  // and not merely include it.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  Created second = create(&config.record);
  ASSERT_EQ(second.status, 0u) << second.error;
  EXPECT_EQ(entriesIn(tmp_.path()).size(), 2u);

  // A link planted inside points at a file and a directory outside; both stay.
  TempDir outside;
  // Removal has to unlink the two links themselves. If it followed them, target.txt would be
  // deleted through either one, since dir-link leads to its parent directory.
  const std::string target = outside.write("target.txt", "kept");
  fs::create_symlink(target, path + "/file-link");
  fs::create_symlink(outside.path(), path + "/dir-link");
  EXPECT_EQ(destroy(first.runtime).status, 0u);
  // symlink_status looks at the path itself, so a dangling link left in its place would count as
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(TempDir::read(target), "kept");
  // Destroying the first Runtime must leave the second one's directory alone.
  EXPECT_EQ(entriesIn(tmp_.path()).size(), 1u);
  EXPECT_EQ(destroy(second.runtime).status, 0u);
  EXPECT_TRUE(entriesIn(tmp_.path()).empty());
}

// The host names ReadArtifact second, yet it comes out last and only once: Bash, ReadArtifact,
// Read becomes Bash, Read, ReadArtifact. The other names keep the host's order.
TEST_F(RuntimeTest, TheRegistryHoldsTheNamedBuiltinsThenTheKernelPluginsReadArtifact) {
  Config config({"Bash", "ReadArtifact", "Read"});
  Created c = create(&config.record);
  ASSERT_EQ(c.status, 0u) << c.error;
  const ToolRegistry& registry = runtimeToolRegistry(*c.runtime);
  ASSERT_EQ(registry.entries.size(), 3u);
  struct Want {
    std::string_view name;
    std::uint8_t effect, toolClass;
  };
  const Want want[] = {{"Bash", 2, 0}, {"Read", 0, 1}, {"ReadArtifact", 0, 1}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].name);
    const ToolRegistryEntry& e = registry.entries[i];
    EXPECT_EQ(e.name, want[i].name);
    EXPECT_EQ(e.kind, ToolEntryKind::Builtin);
    EXPECT_TRUE(e.tableRow);
    // Asserted rather than expected because the next line reads through the pointer.
    ASSERT_NE(e.row, nullptr);
    EXPECT_EQ(e.row->name, want[i].name);
    EXPECT_EQ(e.effect, want[i].effect);
    EXPECT_EQ(e.toolClass, want[i].toolClass);
  }
  ASSERT_NE(registry.pluginSet, nullptr);
  EXPECT_EQ(registry.pluginSet->tag, 1u);
  EXPECT_EQ(destroy(c.runtime).status, 0u);
}

// Needs a ripgrep executable on the machine running it; without one createRuntime refuses Glob and
// Grep and the first assertion fails.
TEST_F(RuntimeTest, GlobAndGrepRegisterWhenRipgrepIsThere) {
  Config config({"Glob", "Grep", "WebFetch", "AskUserQuestion", "Read", "Bash"});
  Created c = create(&config.record);
  ASSERT_EQ(c.status, 0u) << c.error;
  const ToolRegistry& registry = runtimeToolRegistry(*c.runtime);
  // Six names were asked for and ReadArtifact is added without being named, which makes seven.
  ASSERT_EQ(registry.entries.size(), 7u);
  // createRuntime installed the handler of every listed tool.
  for (const ToolRegistryEntry& e : registry.entries) {
    SCOPED_TRACE(e.name);
    EXPECT_TRUE(tools::builtinHandler(*e.row).present());
  }
  EXPECT_EQ(destroy(c.runtime).status, 0u);
}

// ---- Refusals ----

struct Refusal {
  std::string name;
  AbiStatus status;
  std::string text;
};

// Runs the same refused call twice, once with an error buffer and once without, and looks for a
// leftover temporary directory after each. The records must stay valid for both calls.
void expectRefusal(const Refusal& want, const RuntimeConfigV1* config, const RuntimeExtensionsV1* extensions,
                   const std::string& tmp) {
  SCOPED_TRACE(want.name);
  Created c = create(config, extensions);
  EXPECT_EQ(c.status, want.status);
  EXPECT_EQ(c.error, want.text);
  EXPECT_EQ(c.runtime, nullptr);
  EXPECT_TRUE(entriesIn(tmp).empty());
  // Without out_error: the same status, and nothing to free.
  Runtime* runtime = reinterpret_cast<Runtime*>(0x1);
  // The handle starts as a non-null marker, so finding null afterwards proves that a refused call
  // writes to out_runtime and does not just leave it untouched.
  EXPECT_EQ(createRuntime(config, extensions, &runtime, nullptr), want.status);
  EXPECT_EQ(runtime, nullptr);
  EXPECT_TRUE(entriesIn(tmp).empty());
}

TEST_F(RuntimeTest, RefusalsLeaveNothingBehind) {
  TempDir packages;
  const std::string empty = packages.path() + "/empty";
  fs::create_directories(empty);
  const std::string hostTool = skills::plugins::testing::writePackage(
      packages.path(), "host-tool",
      skills::plugins::testing::manifestJson("acme.host", "1.0.0", "\"host_tool\""));

  // The record only points at the bytes of path, so the string has to outlive it. That is why the
  // relative path below is a named variable and not a temporary.
  auto root = [](const std::string& path, std::uint32_t layer = 1) {
    PluginRootV1 r{};
    r.struct_size = PLUGIN_ROOT_V1_SIZE;
    r.layer = layer;
    r.path = {reinterpret_cast<const std::uint8_t*>(path.data()), path.size()};
    return r;
  };
  // The extensions record points into the caller's vector. The calls with an empty list leave a
  // count of 0, so there is no element to read once the temporary vector is gone.
  auto withRoots = [](const std::vector<PluginRootV1>& roots) {
    RuntimeExtensionsV1 e{};
    e.struct_size = RUNTIME_EXTENSIONS_V1_SIZE;
    e.plugin_roots = roots.data();
    e.plugin_root_count = roots.size();
    return e;
  };

  Config plain({"Read"});
  {
    Runtime* out = nullptr;
    AbiBuffer error{};
    // The two required pointers are checked with a text each. Here the config is missing; below
    // the config is good and the place for the result is missing.
    EXPECT_EQ(createRuntime(nullptr, nullptr, &out, &error), 1u);
    EXPECT_EQ(takeText(error), "runtime config is required");
    EXPECT_EQ(createRuntime(&plain.record, nullptr, nullptr, &error), 1u);
    EXPECT_EQ(takeText(error), "out_runtime is required");
  }

  struct ConfigCase {
    Refusal want;
    Config config;
  };
  std::vector<ConfigCase> configCases;
  configCases.push_back({{"a built-in name beginning with a digit", 1, "invalid builtin tool name"}, Config({"9Read"})});
  // The hyphen is allowed in a tool name, so Read-x passes the shape check and is refused only
  // because no built-in has that name. 9Read above fails on its shape and gets another text.
  configCases.push_back(
      {{"a well-formed name that is not a built-in tool", 1, "invalid argument: UnsupportedBuiltinTool"},
       Config({"Read-x"})});
  configCases.push_back({{"a built-in listed twice", 1, "invalid argument: DuplicateToolName"}, Config({"Read", "Read"})});
  // The byte 0xff never occurs in UTF-8. The answer is InvalidUtf8 and not the text for a badly
  // shaped name, so the encoding is judged first.
  configCases.push_back({{"a name that is not UTF-8", 1, "invalid argument: InvalidUtf8"}, Config({"R\xff"})});
  {
    // 1,024 names is the most allowed, and one host tool makes 1,025. The names are all duplicates
    // and the host record is all zero, so the expected text also shows that the total is checked
    // before either of those.
    std::vector<std::string> many(1024, "Read");
    Config c(many);
    HostToolV1 tool{};
    c.record.host_tools = &tool;
    c.record.host_tool_count = 1;
    expectRefusal({"1,024 built-in names and one host tool", 10, "Runtime tool count exceeds DuvadAvaz ABI v1 limit"},
                  &c.record, nullptr, tmp_.path());
  }
  {
    Config c({"Read"});
    c.record.struct_size = 95;
    expectRefusal({"a config of the wrong size", 1, "invalid RuntimeConfigV1"}, &c.record, nullptr, tmp_.path());
    // The right size is put back so that the reserved word alone causes the second refusal.
    c.record.struct_size = RUNTIME_CONFIG_V1_SIZE;
    c.record.reserved1[3] = 1;
    expectRefusal({"a reserved tail word", 1, "invalid RuntimeConfigV1"}, &c.record, nullptr, tmp_.path());
  }
  {
    Config c({"Read"});
    c.record.host_tool_count = 1;
    expectRefusal({"host tools without their array", 1, "host_tools is required"}, &c.record, nullptr, tmp_.path());
  }
  {
    Config c({"Read"});
    RuntimeLimitsV1 limits{};
    limits.struct_size = 63;
    c.record.limits = &limits;
    expectRefusal({"limits of the wrong size", 1, "invalid argument: InvalidArgument"}, &c.record, nullptr, tmp_.path());
    // Now the size is right and one value is out of range: 65 servers against a maximum of 64. The
    // status changes from 1, a malformed record, to 10, a limit exceeded.
    limits = {.struct_size = RUNTIME_LIMITS_V1_SIZE, .reserved0 = 0, .mcp_server_max = 65, .mcp_server_name_max = 24,
              .mcp_third_limit = 4096, .reserved1 = {}};
    expectRefusal({"a server maximum of 65", 10, "resource limit: ResourceLimit"}, &c.record, nullptr, tmp_.path());
  }
  {
    Config c({"Read"});
    c.record.mcp_server_count = 1;
    expectRefusal({"MCP servers without their array", 1, "invalid argument: InvalidArgument"}, &c.record, nullptr,
                  tmp_.path());
  }
  for (const ConfigCase& c : configCases) expectRefusal(c.want, &c.config.record, nullptr, tmp_.path());

  struct RootCase {
    Refusal want;
    std::vector<PluginRootV1> roots;
  };
  const std::string relative = "plugins/acme";
  // Each case spoils one thing. The empty folder with the default layer 1 gets past the path and
  // layer checks and fails on its manifest; the same folder with layer 0 or 6 is refused earlier.
  const RootCase rootCases[] = {
      {{"a relative plugin root", 1, "invalid argument: InvalidArgument"}, {root(relative)}},
      {{"layer 6", 1, "invalid argument: InvalidArgument"}, {root(empty, 6)}},
      {{"layer 0", 1, "invalid argument: InvalidArgument"}, {root(empty, 0)}},
      {{"an empty folder", 1, "invalid argument: PackageManifestMissing"}, {root(empty)}},
      {{"a package declaring host_tool", 1, "invalid argument: ProcessPluginsUnsupported"}, {root(hostTool)}},
  };
  for (const RootCase& c : rootCases) {
    // Built from c.roots, which lives as long as the table, so the pointer in the record stays
    // good through both calls in expectRefusal.
    const RuntimeExtensionsV1 ext = withRoots(c.roots);
    expectRefusal(c.want, &plain.record, &ext, tmp_.path());
  }
  {
    RuntimeExtensionsV1 ext = withRoots({});
    ext.struct_size = 71;
    expectRefusal({"extensions of the wrong size", 1, "invalid argument: InvalidArgument"}, &plain.record, &ext,
                  tmp_.path());
    ext = withRoots({});
    // A count of 65 with no roots behind it: the limit has to be applied before the array is read.
    ext.plugin_root_count = 65;
    expectRefusal({"65 plugin roots", 10, "resource limit: ResourceLimit"}, &plain.record, &ext, tmp_.path());
    ext = withRoots({});
    ext.host_stream_tool_count = 1025;
    expectRefusal({"1,025 host stream tools", 10, "Host stream tool count exceeds DuvadAvaz ABI v1 limit"},
                  &plain.record, &ext, tmp_.path());
    // With the count back within its limit, the null array becomes the reason. The previous case
    // had a null array too, so the count is checked first.
    ext.host_stream_tool_count = 1;
    expectRefusal({"host stream tools without their array", 1, "host_stream_tools is required"}, &plain.record, &ext,
                  tmp_.path());
  }
}

// ripgrep is looked up once per process, so the machine without it is a child process whose
// RG_BIN and PATH lead nowhere.
TEST(RuntimeChild, DISABLED_GlobWithoutRipgrep) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  Config config({"Read", "Glob"});
  Created c = create(&config.record);
  EXPECT_EQ(c.status, 1u);
  EXPECT_EQ(c.error,
            "ToolDependencyUnavailable: Glob/Grep require a ripgrep executable; provide rg via RG_BIN, PATH, or next "
            "to the host executable, or omit Glob/Grep from builtin_tools");
  EXPECT_EQ(c.runtime, nullptr);
  EXPECT_TRUE(entriesIn(tmp.path()).empty());
}

TEST_F(RuntimeTest, GlobWithoutRipgrepIsRefusedWithTheRipgrepText) {
  TempDir emptyPath;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    // GoogleTest reads its settings from GTEST_ variables, so an inherited filter or shard setting
    // could stop the child from running its one test. RG_BIN and PATH are dropped here and given
    // new values below, which avoids duplicate entries.
    if (v.starts_with("GTEST_") || v.starts_with("RG_BIN=") || v.starts_with("PATH=")) continue;
    env.emplace_back(v);
  }
  env.push_back("RG_BIN=" + emptyPath.path() + "/no-rg");
  env.push_back("PATH=" + emptyPath.path());
  std::vector<char*> envp;
  // Pointers are taken only once env is complete. A later push_back could reallocate the vector
  // and move short strings, whose bytes lie inside the string object, leaving dangling pointers.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string outPath = tmp_.file("child.out");
  // Names the running test binary, so the child is this same program. These strings are not const
  // because argv needs writable char pointers.
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=RuntimeChild.DISABLED_GlobWithoutRipgrep";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The output is read only after the child has ended, so the file is complete.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string out = TempDir::read(outPath);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // Exit status 0 is not enough: GoogleTest also returns it when the filter matches nothing. This
  // line proves that one test really ran.
  EXPECT_THAT(out, ::testing::HasSubstr("[  PASSED  ] 1 test."));
  fs::remove(outPath);
}

TEST_F(RuntimeTest, HostToolsAndHostStreamToolsFollowTheBuiltinsBoundToTheRuntime) {
  Config config({"Read"});
  // The lowercase name skill is accepted, while Skill is reserved; the comparison is
  // case-sensitive.
  const HostToolV1 tools[] = {hostTool("deploy"), hostTool("skill")};
  config.record.host_tools = tools;
  config.record.host_tool_count = 2;
  const HostStreamToolV1 streams[] = {hostStreamTool("render")};
  RuntimeExtensionsV1 ext{};
  ext.struct_size = RUNTIME_EXTENSIONS_V1_SIZE;
  ext.host_stream_tools = streams;
  ext.host_stream_tool_count = 1;
  Created c = create(&config.record, &ext);
  ASSERT_EQ(c.status, 0u) << c.error;
  const ToolRegistry& registry = runtimeToolRegistry(*c.runtime);
  ASSERT_EQ(registry.entries.size(), 5u);
  struct Want {
    std::string_view name;
    ToolEntryKind kind;
    const HostToolBinding* binding;
  };
  // The addresses are taken from the finished Runtime, so the check below is for identity: a
  // registry entry must point at the Runtime's own binding record, not at an equal copy. Built-ins
  // have none.
  const Want want[] = {{"Read", ToolEntryKind::Builtin, nullptr},
                       {"ReadArtifact", ToolEntryKind::Builtin, nullptr},
                       {"deploy", ToolEntryKind::HostBuffered, &c.runtime->hostToolBindings[0]},
                       {"skill", ToolEntryKind::HostBuffered, &c.runtime->hostToolBindings[1]},
                       {"render", ToolEntryKind::HostStreamed, &c.runtime->hostStreamToolBindings[0]}};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(want[i].name);
    const ToolRegistryEntry& e = registry.entries[i];
    EXPECT_EQ(e.name, want[i].name);
    EXPECT_EQ(e.kind, want[i].kind);
    EXPECT_EQ(e.binding, want[i].binding);
    if (want[i].kind != ToolEntryKind::Builtin) {
      EXPECT_EQ(e.effect, 2u);
      EXPECT_EQ(e.toolClass, 0u);
      EXPECT_FALSE(e.tableRow);
      EXPECT_EQ(e.inputSchema.type, "object");
      ASSERT_EQ(e.inputSchema.properties.size(), 1u);
      EXPECT_EQ(e.inputSchema.properties[0].first, "path");
    }
  }
  EXPECT_EQ(c.runtime->hostToolBindings[0].invoke, &unusedInvoke);
  EXPECT_EQ(c.runtime->hostStreamToolBindings[0].invokeStream, &unusedStreamInvoke);
  EXPECT_EQ(destroy(c.runtime).status, 0u);
}

// Host tool names share one namespace with the built-ins and with each other, so a clash of either
// kind gives DuplicateToolName.
TEST_F(RuntimeTest, HostToolRefusalsLeaveNothingBehind) {
  struct Case {
    Refusal want;
    std::vector<std::string> builtin;
    std::vector<HostToolV1> tools;
  };
  const std::vector<Case> cases = {
      {{"a host tool named Skill", 1, "Host tool name 'Skill' is reserved by DuvadAvaz"}, {"Read"}, {hostTool("Skill")}},
      {{"a host tool beside the built-in of its name", 1, "invalid argument: DuplicateToolName"},
       {"Read"},
       {hostTool("Read")}},
      {{"two host tools of one name", 1, "invalid argument: DuplicateToolName"},
       {"Read"},
       {hostTool("deploy"), hostTool("deploy")}},
      {{"a schema with a title", 1, "invalid argument: InvalidSchema"},
       {"Read"},
       {hostTool("deploy", R"({"type":"object","title":"x"})")}},
      {{"a host tool name beginning with a digit", 1, "invalid Host tool name"}, {"Read"}, {hostTool("9deploy")}},
  };
  for (const Case& c : cases) {
    Config config(c.builtin);
    config.record.host_tools = c.tools.data();
    config.record.host_tool_count = c.tools.size();
    expectRefusal(c.want, &config.record, nullptr, tmp_.path());
  }
  const HostStreamToolV1 skill[] = {hostStreamTool("Skill")};
  RuntimeExtensionsV1 ext{};
  ext.struct_size = RUNTIME_EXTENSIONS_V1_SIZE;
  ext.host_stream_tools = skill;
  ext.host_stream_tool_count = 1;
  Config config({"Read"});
  expectRefusal({"a host stream tool named Skill", 1, "Host stream tool name 'Skill' is reserved by DuvadAvaz"},
                &config.record, &ext, tmp_.path());
}

// ---- Admission ----

TEST_F(RuntimeTest, DestroyIsRefusedWhileAnotherThreadHoldsTheRuntime) {
  Config config({"Read"});
  Created c = create(&config.record);
  ASSERT_EQ(c.status, 0u) << c.error;
  RuntimeAdmission& admission = runtimeCatalogRegistry(*c.runtime).admission;
  // held makes sure the other thread has its hold before destroy is tried, and done keeps that
  // hold until the refusal has been seen. Without them the result would depend on scheduling.
  std::latch held(1);
  std::latch done(1);
  std::thread holder([&] {
    auto hold = acquireRuntimeHold(admission);
    ASSERT_THAT(hold, IsOk());
    held.count_down();
    done.wait();
  });
  held.wait();
  Created refused = destroy(c.runtime);
  EXPECT_EQ(refused.status, 3u);
  EXPECT_EQ(refused.error, "busy: RuntimeBusy");
  // Still open: another entry gets its hold.
  EXPECT_THAT(acquireRuntimeHold(admission), IsOk());
  done.count_down();
  // The hold ends when the thread's function returns, so joining first guarantees it is gone
  // before the last destroy.
  holder.join();
  EXPECT_EQ(destroy(c.runtime).status, 0u);
  EXPECT_TRUE(entriesIn(tmp_.path()).empty());
}

// The catalog box comes from the table's Skill slot 0, as a host gets it.
TEST_F(RuntimeTest, DestroyIsRefusedWhileACatalogBoxIsUnreleased) {
  const DuvadAvazAbi* abi = getDuvadAvazAbi(DUVADAVAZ_ABI_VERSION);
  ASSERT_NE(abi, nullptr);
  Config config({"Read"});
  Created c = create(&config.record);
  ASSERT_EQ(c.status, 0u) << c.error;
  TempDir workspace;
  SkillCatalogQueryV1 query{};
  query.struct_size = SKILL_CATALOG_QUERY_V1_SIZE;
  query.workspace_root = text(workspace.path());
  DuvadAvazSkillCatalog* box = nullptr;
  AbiBuffer document{};
  AbiBuffer error{};
  ASSERT_EQ(abi->skill->querySkillCatalog(c.runtime, &query, &box, &document, &error), 0u) << takeText(error);
  EXPECT_THAT(takeText(document),
              ::testing::StartsWith(R"({"schema":"sorvik.skill-catalog/v1","catalog_scope_id":)"));

  Created refused = destroy(c.runtime);
  EXPECT_EQ(refused.status, 3u);
  EXPECT_EQ(refused.error, "busy: RuntimeBusy");
  EXPECT_THAT(acquireRuntimeHold(runtimeCatalogRegistry(*c.runtime).admission), IsOk());
  // The box has to be released while the Runtime still exists; only then does destroy succeed.
  ASSERT_EQ(abi->skill->releaseSkillCatalog(box, &error), 0u) << takeText(error);
  EXPECT_EQ(destroy(c.runtime).status, 0u);
  EXPECT_TRUE(entriesIn(tmp_.path()).empty());
}

TEST_F(RuntimeTest, OnceClosingHasBegunHoldsAndASecondDestroyAreRefused) {
  Config config({"Read"});
  Created c = create(&config.record);
  ASSERT_EQ(c.status, 0u) << c.error;
  skills::SkillCatalogRegistry& registry = runtimeCatalogRegistry(*c.runtime);
  // Begins closing by hand, which freezes the Runtime in the state destroy passes through. A
  // second destroy then gets status 6, unavailable, rather than 3, busy.
  ASSERT_THAT(beginRuntimeClose(registry), IsOk());
  EXPECT_THAT(acquireRuntimeHold(registry.admission), ErrorIs(Error::RuntimeUnavailable));
  Created second = destroy(c.runtime);
  EXPECT_EQ(second.status, 6u);
  EXPECT_EQ(second.error, "invalid state: RuntimeUnavailable");
  // Takes the closing back. Without this the Runtime could not be destroyed and its directory
  // would remain.
  abandonRuntimeClose(registry);
  EXPECT_EQ(destroy(c.runtime).status, 0u);
}

TEST_F(RuntimeTest, DestroyIsRefusedWhileASessionHoldsTheRegistryAndTheRuntimeStaysOpen) {
  Config config({"Read"});
  Created c = create(&config.record);
  ASSERT_EQ(c.status, 0u) << c.error;
  // The accessor gives only a const view, and the test sets the hold count itself in place of a
  // real Session. The count is written under the registry's lock, which each block releases before
  // destroy is called.
  ToolRegistry& registry = const_cast<ToolRegistry&>(runtimeToolRegistry(*c.runtime));
  {
    std::lock_guard lock(registry.lock);
    registry.holds = 1;
  }
  Created refused = destroy(c.runtime);
  EXPECT_EQ(refused.status, 3u);
  EXPECT_EQ(refused.error, "busy: RuntimeBusy");
  // The refusal must leave admission open, so a new hold is still granted; a Runtime stuck in
  // closing would answer RuntimeUnavailable.
  EXPECT_THAT(acquireRuntimeHold(runtimeCatalogRegistry(*c.runtime).admission), IsOk());
  {
    std::lock_guard lock(registry.lock);
    registry.holds = 0;
  }
  EXPECT_EQ(destroy(c.runtime).status, 0u);
  Created none = destroy(nullptr);
  EXPECT_EQ(none.status, 1u);
  EXPECT_EQ(none.error, "runtime is required");
}

// ---- Record checks ----

TEST(RuntimeLimitsTest, DefaultsRangesAndReservedWords) {
  EXPECT_THAT(parseRuntimeLimits(nullptr), IsOk());
  struct Case {
    std::string_view name;
    RuntimeLimitsV1 record;
    Error want;
  };
  auto make = [](std::uint64_t servers, std::uint64_t nameMax, std::uint64_t third) {
    return RuntimeLimitsV1{.struct_size = RUNTIME_LIMITS_V1_SIZE, .reserved0 = 0, .mcp_server_max = servers,
                           .mcp_server_name_max = nameMax, .mcp_third_limit = third, .reserved1 = {}};
  };
  // All three limits are 1, which is in range, so only the reserved word can cause the refusal.
  RuntimeLimitsV1 reserved = make(1, 1, 1);
  reserved.reserved0 = 1;
  RuntimeLimitsV1 tail = make(1, 1, 1);
  tail.reserved1[2] = 1;
  const Case cases[] = {
      {"no servers", make(0, 24, 4096), Error::ResourceLimit},
      {"65 servers", make(65, 24, 4096), Error::ResourceLimit},
      {"a name maximum of 25", make(64, 25, 4096), Error::ResourceLimit},
      {"a third limit of 4,097", make(64, 24, 4097), Error::ResourceLimit},
      {"a third limit of 0", make(64, 24, 0), Error::ResourceLimit},
      {"the reserved word", reserved, Error::InvalidArgument},
      {"the reserved tail", tail, Error::InvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(parseRuntimeLimits(&c.record), ErrorIs(c.want));
  }
  // Both ends of the ranges are inclusive: 1 and 4,096 pass, while 0 and 4,097 were refused above.
  // The byte limit is not part of the record and keeps its fixed 64 MiB.
  const RuntimeLimitsV1 edge = make(1, 1, 4096);
  auto parsed = parseRuntimeLimits(&edge);
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(parsed->mcpServerMax, 1u);
  EXPECT_EQ(parsed->mcpThirdLimit, 4096u);
  EXPECT_EQ(parsed->mcpByteLimit, 67108864u);
}

TEST(BuiltinNamesTest, CountSizeAndTotalLimits) {
  // One byte past 1 MiB, which is 1,048,576.
  const std::string big(1048577, 'a');
  const AbiText oneBig[] = {text(big)};
  const AbiText nullName[] = {{nullptr, 3}};
  std::uint64_t total = 0;
  EXPECT_THAT(copyBuiltinToolNames(oneBig, 1, total, 16777216), ErrorIs(Error::ResourceLimit));
  // The total is an in-out argument that runs on between calls, so each case sets its own start.
  total = 0;
  EXPECT_THAT(copyBuiltinToolNames(nullName, 1, total, 16777216), ErrorIs(Error::InvalidArgument));
  total = 0;
  EXPECT_THAT(copyBuiltinToolNames(nullptr, 1, total, 16777216), ErrorIs(Error::InvalidArgument));
  // 1,025 names of 4 bytes are only 4,100 bytes, so it is the count and not the size that is
  // refused.
  std::vector<AbiText> many(1025, text("Read"));
  total = 0;
  EXPECT_THAT(copyBuiltinToolNames(many.data(), 1025, total, 16777216), ErrorIs(Error::ResourceLimit));
  // Read adds 4 bytes: 16,777,214 + 4 is 16,777,218, two past the limit. Starting from 16,777,212
  // below, the sum is exactly 16,777,216, which is allowed and is left in total.
  total = 16777214;
  EXPECT_THAT(copyBuiltinToolNames(many.data(), 1, total, 16777216), ErrorIs(Error::ResourceLimit));
  total = 16777212;
  EXPECT_THAT(copyBuiltinToolNames(many.data(), 1, total, 16777216), IsOkAndHolds(::testing::ElementsAre("Read")));
  EXPECT_EQ(total, 16777216u);
}

TEST(ToolNamesTest, ValidNamesAndTheTwelveBuiltins) {
  const std::string name64(64, 'a');
  const std::string name65(65, 'a');
  // A name starts with a letter or underscore, may go on with digits and hyphens, and has at most
  // 64 bytes. The bad list breaks these one at a time, including a two-byte UTF-8 letter, which is
  // valid text but not ASCII.
  for (std::string_view good : {std::string_view("Read"), std::string_view("_x"), std::string_view("a-b_c9"),
                                std::string_view(name64)}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(isValidToolName(good));
  }
  for (std::string_view bad : {std::string_view(""), std::string_view("9Read"), std::string_view("-x"),
                               std::string_view("a b"), std::string_view("a.b"), std::string_view("\xc3\xa9"),
                               std::string_view(name65)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(isValidToolName(bad));
  }
  int count = 0;
  // Counts the table rows that a host may name. The filter is needed because a name such as
  // ApplyPatch is refused, and the match is case-sensitive, so read is not Read.
  for (const tools::ToolRecord& row : tools::builtinTools()) count += isFacadeBuiltinToolName(row.name) ? 1 : 0;
  EXPECT_EQ(count, 12);
  EXPECT_FALSE(isFacadeBuiltinToolName("ApplyPatch"));
  EXPECT_FALSE(isFacadeBuiltinToolName("read"));
}

}  // namespace
}  // namespace engine::core
