/*
 * Drives commits, roll-backs and start-up replays against real files in a temporary folder and a
 * file-backed keyring, then looks at what is left on disk and in memory. The usual path is to seed
 * a registry, call start(), build a commit, disturb one step, run it, and often start again to see
 * the replay. A step is disturbed by a fault armed in the file operations, by a swapped callback,
 * or by killing a forked child. From executeMcpRegistryCommit, 1 means committed, 2 committed with
 * cleanup pending, 4 abandoned or refused and 5 outcome unknown; value_or(0) lets an error match
 * none of them.
 */
#include "app/mcp/mcp_registry_transaction.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/base/app_log.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/mcp/registry_samples_test.h"
#include "app/mcp/registry_store_test.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"
#include "ui/null_platform/null_platform.h"

namespace app::mcp {
namespace {

using testing::documentOf;
using testing::locator;
using testing::McpRegistryStore;
using testing::Samples;
using testing::textOf;
using testing_support::ErrorIs;
using testing_support::TempDir;

// Wraps the real callbacks of a registry so a test sees each step as it happens.
struct Steps {
  // The registry's own callbacks, kept so that each wrapper can pass its call on.
  McpStoreFileCallbacks files;
  McpCredentialCallbacks credentials;
  // Must be set before a commit runs: calling an empty std::function throws.
  std::function<void(std::string_view step)> after;

  static Steps* self(void* c) { return static_cast<Steps*>(c); }
  // Saves the registry's callbacks, then puts wrappers in their place with this object as context,
  // so it must outlive the commits it watches. Installing it twice on one registry would save the
  // wrappers themselves, and each call would then recurse without end. The available flags stay as
  // they were.
  void install(McpRegistryState& r) {
    files = r.files;
    credentials = r.credentials;
    r.files.context = this;
    r.files.writeTransaction = [](void* c, std::string_view b) {
      const int rc = self(c)->files.writeTransaction(self(c)->files.context, b);
      self(c)->after("record written");
      return rc;
    };
    r.files.writeRegistry = [](void* c, std::string_view b) {
      // Reported on both sides of the call, so a test can look at the moment when the entries are
      // stored and the registry is still the old one.
      self(c)->after("before registry");
      const int rc = self(c)->files.writeRegistry(self(c)->files.context, b);
      self(c)->after("registry replaced");
      return rc;
    };
    r.files.deleteTransaction = [](void* c) {
      self(c)->after("before record deleted");
      return self(c)->files.deleteTransaction(self(c)->files.context);
    };
    r.credentials.context = this;
    // Passed on without a report, so the lists of steps in the tests do not show the probes that
    // come before the record.
    r.credentials.probe = [](void* c, std::string_view l) { return self(c)->credentials.probe(self(c)->credentials.context, l); };
    r.credentials.store = [](void* c, std::string_view l, std::string_view s) {
      const bool ok = self(c)->credentials.store(self(c)->credentials.context, l, s);
      self(c)->after("secret stored");
      return ok;
    };
    r.credentials.remove = [](void* c, std::string_view l) {
      const bool ok = self(c)->credentials.remove(self(c)->credentials.context, l);
      self(c)->after("entry deleted");
      return ok;
    };
  }
};

// Adds one server with a new locator and looks at the store from inside the commit, at the two
// points where the order matters: right after the record and just before the registry.
TEST_F(McpRegistryStore, ACommitWritesTheRecordFirstAndLeavesNoSecretOnDisk) {
  seed(documentOf(1, {samples_.stdio("files", "files")}));
  auto s = start();
  ASSERT_TRUE(s->present);
  ASSERT_TRUE(s->registry.loaded);
  EXPECT_EQ(s->registry.recovery, 0);
  const std::string l = locator('a');
  const std::string secret = "Bearer top-secret-value-0123456789";
  McpSettingsDocument candidate = documentOf(2, {samples_.stdio("files", "files"), samples_.http("docs", "docs", l)});
  McpRegistryCommit commit = commitOf(*s, candidate, {{l, secret}});
  std::vector<std::string> seen;
  Steps steps;
  steps.after = [&](std::string_view step) {
    seen.emplace_back(step);
    if (step == "record written") {
      // The record is compared whole, so a change in key order or spacing fails here too. It names
      // the locator and holds nothing of the secret.
      EXPECT_EQ(TempDir::read(mcpFile("transaction.json")),
                "{\"schema_version\":1,\"base_generation\":1,\"target_generation\":2,\"candidate_locators\":[\"" + l +
                    "\"],\"retired_locators\":[]}");
      EXPECT_FALSE(stored(l)) << "the record comes before the secret";
      // The comma closes the number; without it the text would match generation 10 as well.
      EXPECT_NE(TempDir::read(mcpFile("registry.json")).find("\"generation\":1,"), std::string::npos);
    }
    if (step == "before registry") {
      EXPECT_TRUE(stored(l));
    }
  };
  steps.install(s->registry);
  const auto result = executeMcpRegistryCommit(s->registry, commit);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 1);
  // Nothing is retired by this commit, so no "entry deleted" appears between the last two steps.
  EXPECT_THAT(seen, ::testing::ElementsAre("record written", "secret stored", "before registry", "registry replaced",
                                           "before record deleted"));
  EXPECT_FALSE(exists("transaction.json"));
  EXPECT_EQ(s->registry.document.generation, 2u);
  EXPECT_TRUE(stored(l));
  EXPECT_TRUE(commit.secrets.empty());
  // A part of the secret is sought in each file left in the folder, so a copy in an unexpected
  // file would fail the test as well.
  for (const std::string& name : mcpNames()) {
    EXPECT_EQ(TempDir::read(mcpFile(name)).find("top-secret"), std::string::npos) << name;
  }
  EXPECT_THAT(mcpNames(), ::testing::ElementsAre("registry.json"));
}

// With both locator lists empty the credential store is not called, yet the record is written and
// deleted as usual. An uncertain registry write can then still be settled by comparing generations
// at the next start.
TEST_F(McpRegistryStore, ACommitWithoutLocatorsStillWritesAndDeletesTheRecord) {
  seed(baseDocument());
  auto s = start();
  McpSettingsDocument candidate = baseDocument();
  candidate.generation = 2;
  candidate.servers[0].display_name = "Renamed";
  McpRegistryCommit commit = commitOf(*s, candidate, {});
  std::vector<std::string> seen;
  Steps steps;
  steps.after = [&](std::string_view step) { seen.emplace_back(step); };
  steps.install(s->registry);
  EXPECT_EQ(executeMcpRegistryCommit(s->registry, commit).value_or(0), 1);
  EXPECT_THAT(seen, ::testing::ElementsAre("record written", "before registry", "registry replaced",
                                           "before record deleted"));
  EXPECT_FALSE(exists("transaction.json"));
}

// The probe finds an entry under the new locator, so the transaction returns before the record is
// written. It must return without a roll-back: that deletes the candidates and would take the
// entry that was there before with them.
TEST_F(McpRegistryStore, ACandidateThatExistsAbandonsBeforeAnyWrite) {
  seed(baseDocument());
  auto s = start();
  const std::string l = locator('b');
  put(l, "someone else's");
  McpRegistryCommit commit = commitOf(*s, nextDocument(l), {{l, "mine"}});
  const std::string before = TempDir::read(mcpFile("registry.json"));
  // Counting starts here, so that the opens made by seed and start do not hide the zero expected
  // below.
  faulting_.resetCounts();
  EXPECT_EQ(executeMcpRegistryCommit(s->registry, commit).value_or(0), 4);
  EXPECT_EQ(faulting_.count(IoOp::openAt), 0u) << "no file was touched";
  EXPECT_EQ(TempDir::read(mcpFile("registry.json")), before);
  EXPECT_EQ(s->registry.recovery, 0);
  EXPECT_EQ(s->registry.document.generation, 1u);
  EXPECT_TRUE(commit.secrets.empty()) << "released and wiped";
}

TEST_F(McpRegistryStore, RetiredEntriesGoAfterTheRegistry) {
  put("v1/old-docs-key", "old");
  seed(baseDocument());
  auto s = start();
  const std::string l = locator('c');
  // The next document refers to l where the base one refers to v1/old-docs-key, so the plan
  // creates one entry and retires the other.
  McpRegistryCommit commit = commitOf(*s, nextDocument(l), {{l, "new"}});
  EXPECT_THAT(commit.plan.transaction.retired_locators, ::testing::ElementsAre("v1/old-docs-key"));
  EXPECT_EQ(executeMcpRegistryCommit(s->registry, commit).value_or(0), 1);
  EXPECT_FALSE(stored("v1/old-docs-key"));
  EXPECT_TRUE(stored(l));
}

TEST_F(McpRegistryStore, AFailedRegistryWriteUndoesTheNewEntries) {
  put("v1/old-docs-key", "old");
  seed(baseDocument());
  auto s = start();
  // Two new entries, both stored before the registry write: the roll-back deletes each.
  const std::string l = locator('f');
  const std::string second = locator('e');
  const McpSettingsDocument candidate = nextDocumentWithTwoNewEntries(l, second);
  McpRegistryCommit commit = commitOf(*s, candidate, {{l, "new"}, {second, "two"}});
  ASSERT_EQ(commit.plan.transaction.candidate_locators.size(), 2u);
  faulting_.arm(IoOp::renameAt, 2);  // the record's rename passes, the registry's fails
  // The registry write answers 1, so the transaction passes both candidates to the roll-back. That
  // deletes them and then the record, which leaves nothing for a later start and recovery at 0.
  EXPECT_EQ(executeMcpRegistryCommit(s->registry, commit).value_or(0), 4);
  EXPECT_EQ(s->registry.recovery, 0) << "the roll-back finished";
  EXPECT_FALSE(stored(l));
  EXPECT_FALSE(stored(second));
  // Retired entries are deleted after the registry write, so a commit that fails at that write
  // still has them.
  EXPECT_TRUE(stored("v1/old-docs-key"));
  EXPECT_FALSE(exists("transaction.json"));
  EXPECT_EQ(s->registry.document.generation, 1u);
}

TEST_F(McpRegistryStore, AnUnknownRegistryWriteKeepsTheOldDocumentAndHoldsCommits) {
  seed(baseDocument());
  auto s = start();
  McpSettingsDocument candidate = baseDocument();
  candidate.generation = 2;
  candidate.servers[0].display_name = "Renamed";
  McpRegistryCommit commit = commitOf(*s, candidate, {});
  faulting_.arm(IoOp::openAt, 4);  // record: create, re-open; registry: create, re-open fails
  // The rename has already put generation 2 on disk when the step after it fails, so writeRegistry
  // answers 2. Memory keeps generation 1 while the disk is ahead, and recovery 2 stops a further
  // commit from building on the older document.
  EXPECT_EQ(executeMcpRegistryCommit(s->registry, commit).value_or(0), 5);
  EXPECT_EQ(s->registry.recovery, 2);
  EXPECT_EQ(s->registry.document.generation, 1u);
  EXPECT_TRUE(exists("transaction.json"));
  // The next start finds the registry at the target and finishes the commit.
  auto next = start();
  EXPECT_EQ(next->registry.recovery, 0);
  EXPECT_EQ(next->registry.document.generation, 2u);
  EXPECT_FALSE(exists("transaction.json"));
}

TEST_F(McpRegistryStore, RetiredEntriesThatCannotGoLeaveTheRecord) {
  put("v1/old-docs-key", "old");
  seed(baseDocument());
  auto s = start();
  const std::string l = locator('9');
  McpRegistryCommit commit = commitOf(*s, nextDocument(l), {{l, "new"}});
  // Replaced in this state alone; the second start has callbacks of its own, so its replay can
  // delete the entry.
  s->registry.credentials.remove = [](void*, std::string_view) { return false; };
  EXPECT_EQ(executeMcpRegistryCommit(s->registry, commit).value_or(0), 2);
  EXPECT_EQ(s->registry.recovery, 1);
  EXPECT_EQ(s->registry.document.generation, 2u) << "the new document is in force";
  EXPECT_TRUE(exists("transaction.json"));
  // The registry stands at 2, the target of the record, so the replay takes the retired list and
  // leaves the new entry in place.
  auto next = start();
  EXPECT_EQ(next->registry.recovery, 0);
  EXPECT_FALSE(stored("v1/old-docs-key"));
  EXPECT_FALSE(exists("transaction.json"));
}

// The crash tests: a child process starts, commits, and dies by SIGKILL right after one step;
// a fresh start in this process then finishes or undoes the commit.
struct Crash {
  // Must spell a step exactly as Steps reports it. Otherwise the child runs to its end, exits with
  // 3 and fails the signal check.
  const char* step;
  int nth;            // die after this use of the step
  bool atTarget;      // the registry was replaced before the death
};

TEST_F(McpRegistryStore, ACrashAtEachStepIsRecoveredAtTheNextStart) {
  // The first two die with the registry at 1, the base of the record, so the start undoes them;
  // the last two die at 2 and are finished. After "secret stored" one of the two entries exists,
  // and after "entry deleted" the retired one is already gone, so these replays must also cope
  // with deleting something absent.
  const Crash crashes[] = {
      {"record written", 1, false},
      {"secret stored", 1, false},
      {"registry replaced", 1, true},
      {"entry deleted", 1, true},
  };
  const std::string first = locator('d');
  const std::string second = locator('e');
  for (const Crash& crash : crashes) {
    SCOPED_TRACE(crash.step);
    ::system(("rm -rf '" + tmp_.path() + "/mcp' && rm -f '" + keyringDir_.path() + "'/*").c_str());
    put("v1/old-docs-key", "old");
    seed(baseDocument());
    // The child works on a copy of the fixture's memory but on the same files. It has to end by
    // the signal or by _exit: returning from here would run the rest of the test program a second
    // time.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto s = start();
      McpSettingsDocument candidate = nextDocument(first);
      // A second new header gives the commit two candidates, so that a death at the first "secret
      // stored" falls between the two stores.
      candidate.servers[1].transport.headers.push_back({"X-Second", OptText(second)});
      samples_.approve(candidate.servers[1]);
      McpRegistryCommit commit = commitOf(*s, candidate, {{first, "one"}, {second, "two"}});
      Steps steps;
      int uses = 0;
      steps.after = [&](std::string_view step) {
        // SIGKILL cannot be caught, so no destructor or handler tidies up before the process is
        // gone, as in a real crash.
        if (step == crash.step && ++uses == crash.nth) ::raise(SIGKILL);
      };
      steps.install(s->registry);
      (void)executeMcpRegistryCommit(s->registry, commit);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An exit code of 3 shows up here as a normal exit: the child then passed the chosen step
    // without dying.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Deleting the record is the last step of a commit, and each of the four deaths comes before
    // it.
    ASSERT_TRUE(exists("transaction.json"));

    auto s = start();
    EXPECT_EQ(s->registry.recovery, 0);
    EXPECT_FALSE(exists("transaction.json"));
    ASSERT_TRUE(s->registry.loaded);
    if (crash.atTarget) {
      EXPECT_EQ(s->registry.document.generation, 2u);
      EXPECT_FALSE(stored("v1/old-docs-key")) << "the retired entry goes";
      EXPECT_TRUE(stored(first));
      EXPECT_TRUE(stored(second));
    } else {
      EXPECT_EQ(s->registry.document.generation, 1u);
      EXPECT_TRUE(stored("v1/old-docs-key"));
      EXPECT_FALSE(stored(first)) << "the candidates go";
      EXPECT_FALSE(stored(second));
    }
    EXPECT_THAT(mcpNames(), ::testing::ElementsAre("registry.json")) << "no temporary file is left";
  }
}

// A record the start cannot act on must leave recovery at 1, its own file untouched and the entry
// v1/x in place. The test then tries the ways to a commit in turn: staging, the transaction
// itself, and the full commit.
TEST_F(McpRegistryStore, ADamagedOrForeignRecordHoldsEveryCommit) {
  // Generations 5 and 6 against a registry at 1: neither rolling back nor rolling forward applies.
  const std::string neither =
      "{\"schema_version\":1,\"base_generation\":5,\"target_generation\":6,\"candidate_locators\":[\"v1/x\"],"
      "\"retired_locators\":[]}";
  // The generations fit the registry, so it is the additional key that gets this record refused.
  const std::string extraKey =
      "{\"schema_version\":1,\"base_generation\":1,\"target_generation\":2,\"candidate_locators\":[],"
      "\"retired_locators\":[],\"note\":\"\"}";
  std::string oversized(65'537, ' ');
  oversized.replace(0, extraKey.size() - 12, extraKey.substr(0, extraKey.size() - 12) + "}");
  for (const std::string& record : {neither, extraKey, oversized}) {
    SCOPED_TRACE(record.substr(0, 60));
    ::system(("rm -rf '" + tmp_.path() + "/mcp'").c_str());
    put("v1/x", "kept");
    seed(baseDocument());
    tmp_.write("mcp/transaction.json", record);
    AppLogCapture log;
    auto s = start();
    EXPECT_EQ(s->registry.recovery, 1);
    EXPECT_TRUE(exists("transaction.json")) << "left as it is";
    EXPECT_TRUE(stored("v1/x"));
    EXPECT_EQ(s->summary.status, (McpSummaryStatus{2, 1}));
    EXPECT_FALSE(s->proofs.present);
    McpSettingsDocument candidate = baseDocument();
    candidate.generation = 2;
    candidate.servers[0].display_name = "Edit";
    EXPECT_EQ(stageMcpServerEdit(s->registry, 1, candidate).kind, 1);
    McpRegistryCommit commit = commitOf(*s, candidate, {});
    std::vector<CapturedSecret> none;
    // Called directly, past the staging that has just refused, to show that the transaction checks
    // the recovery state by itself. The fallback value committed makes an error fail the
    // comparison too.
    EXPECT_EQ(runMcpRegistryTransaction(s->registry.allocator, s->registry.recovery, s->registry.files, s->registry.credentials, commit.plan,
                                        none, s->registry.limits)
                  .value_or(McpTransactionOutcome::committed),
              McpTransactionOutcome::refusedRecoveryPending);
    EXPECT_EQ(executeMcpRegistryCommit(s->registry, commit).value_or(0), 4);
  }
}

// A left-over record the start replays but cannot delete stays, and so does the recovery state:
// the next start finds it again, and no commit builds on it meanwhile.
TEST_F(McpRegistryStore, ARecordTheStartCannotDeleteHoldsEveryCommit) {
  put("v1/x", "left over");
  seed(baseDocument());
  // Base 1 is the generation of the seeded registry, so the replay rolls back: it deletes v1/x and
  // then tries to delete the record.
  tmp_.write("mcp/transaction.json",
             "{\"schema_version\":1,\"base_generation\":1,\"target_generation\":2,\"candidate_locators\":[\"v1/x\"],"
             "\"retired_locators\":[]}");
  // The first deletion of a file is that of the record. Entries go through the keyring and do not
  // count here, as the single deletion checked below confirms.
  faulting_.arm(IoOp::deleteAt, 1);
  auto s = start();
  EXPECT_EQ(faulting_.count(IoOp::deleteAt), 1u);
  EXPECT_EQ(s->registry.recovery, 1);
  EXPECT_FALSE(stored("v1/x")) << "the roll-back deleted the candidate";
  EXPECT_TRUE(exists("transaction.json"));
  ASSERT_TRUE(s->registry.loaded);
  McpSettingsDocument candidate = baseDocument();
  candidate.generation = 2;
  candidate.servers[0].display_name = "Edit";
  EXPECT_EQ(stageMcpServerEdit(s->registry, 1, candidate).kind, 1);
  // Once the file can go, the next start finishes the replay.
  auto next = start();
  EXPECT_EQ(next->registry.recovery, 0);
  EXPECT_FALSE(exists("transaction.json"));
}

// The seeded registry stands at generation 3 with an operation open. The start ends it through a
// commit of its own, which brings generation 4 and retires the two token entries; the client entry
// is not among them and stays.
TEST_F(McpRegistryStore, AnInterruptedOAuthOperationEndsInReauthorization) {
  seedInterruptedOperation();
  auto s = start();
  EXPECT_EQ(s->registry.recovery, 0);
  ASSERT_TRUE(s->registry.loaded);
  EXPECT_EQ(s->registry.document.generation, 4u);
  EXPECT_FALSE(s->registry.document.oauth_operation);
  const McpServerRecord& t = s->registry.document.servers[0];
  EXPECT_EQ(t.auth.oauth->status, kOAuthReauthRequired);
  EXPECT_FALSE(t.auth.oauth->grant);
  EXPECT_TRUE(t.auth.oauth->consent) << "the consent stays";
  EXPECT_FALSE(stored("tracker/access"));
  EXPECT_FALSE(stored("tracker/refresh"));
  EXPECT_TRUE(stored("tracker/client"));
  EXPECT_FALSE(exists("transaction.json"));
  // The checks above look at the document in memory; this one reads the file back to show that the
  // change was saved as well.
  const auto reread = readMcpSettingsDocument(TempDir::read(mcpFile("registry.json")), kMcpRegistryLimits);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->generation, 4u);
  ASSERT_EQ(s->summary.states.size(), 2u);
  EXPECT_EQ(s->summary.states[0].state, 4) << "authorizing";
  EXPECT_EQ(s->summary.states[1].state, 0);
  EXPECT_TRUE(s->proofs.present);
}

// A start converts a file of schema version 1 and writes it back at once. The literal header value
// is dropped and its reference left null, and the server comes back disabled although the file has
// it enabled.
TEST_F(McpRegistryStore, AVersionOneFileIsRewrittenWithoutItsLiteralValues) {
  ::mkdir((tmp_.path() + "/mcp").c_str(), 0700);
  tmp_.write("mcp/registry.json",
             "{\"schema_version\":1,\"generation\":6,\"servers\":[{\"id\":\"docs\",\"namespace\":\"docs\","
             "\"display_name\":\"Docs\",\"enabled\":true,\"negotiation\":\"automatic\",\"timeout_ms\":5000,"
             "\"transport\":{\"kind\":\"streamable_http\",\"url\":\"https://mcp.example.com/mcp\",\"headers\":[{"
             "\"name\":\"Authorization\",\"value\":{\"literal\":\"Bearer literal-on-disk\"}}]}}]}");
  auto s = start();
  EXPECT_EQ(s->registry.recovery, 0);
  const std::string now = TempDir::read(mcpFile("registry.json"));
  EXPECT_EQ(now.find("literal-on-disk"), std::string::npos);
  // The conversion is not counted as a commit: the schema version goes from 1 to 2, the generation
  // stays 6.
  EXPECT_NE(now.find("\"schema_version\":2,\"generation\":6,"), std::string::npos);
  EXPECT_NE(now.find("\"credential_ref\":null"), std::string::npos);
  EXPECT_EQ(s->summary.states.at(0).state, 1) << "converted servers come back disabled";
}

// Without a file there is no document, so loaded is false. That is not damage: recovery stays 0
// and the first commit may go ahead.
TEST_F(McpRegistryStore, TheFirstStartMakesAPrivateFolder) {
  auto s = start();
  ASSERT_TRUE(s->present);
  struct stat st {};
  ASSERT_EQ(::stat((tmp_.path() + "/mcp").c_str(), &st), 0);
  // The mask keeps the permission bits; st_mode holds the file type as well.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(s->registry.loaded);
  EXPECT_EQ(s->registry.recovery, 0);
  EXPECT_EQ(s->summary.status, (McpSummaryStatus{0, 0}));
  EXPECT_TRUE(s->proofs.present);
  // The first commit creates generation 1 from base 0.
  McpSettingsDocument first = documentOf(1, {samples_.stdio("files", "files")});
  // The three stagings here show the kinds apart: 2 is a commit ready to run, 1 a refusal, here
  // for a base of 0 when the registry is at 1, and 0 nothing to change.
  McpRegistryCommit stage = stageMcpServerEdit(s->registry, 0, first);
  ASSERT_EQ(stage.kind, 2);
  EXPECT_EQ(executeMcpRegistryCommit(s->registry, stage).value_or(0), 1);
  EXPECT_EQ(s->registry.document.generation, 1u);
  EXPECT_EQ(stageMcpServerEdit(s->registry, 0, first).kind, 1) << "stale now";
  McpSettingsDocument same = first;
  // The next generation with the same servers: a higher number by itself is not a change worth a
  // commit.
  same.generation = 2;
  EXPECT_EQ(stageMcpServerEdit(s->registry, 1, same).kind, 0);
}

// Text that does not parse leaves the start successful but without a document, and recovery 1
// keeps a commit from replacing the file.
TEST_F(McpRegistryStore, AnUnreadableRegistryNeverFailsTheStart) {
  ::mkdir((tmp_.path() + "/mcp").c_str(), 0700);
  tmp_.write("mcp/registry.json", "{not json");
  auto s = start();
  EXPECT_TRUE(s->present);
  EXPECT_FALSE(s->registry.loaded);
  EXPECT_EQ(s->registry.recovery, 1);
  EXPECT_EQ(TempDir::read(mcpFile("registry.json")), "{not json") << "kept for the user";
}

// Out of memory while reading "registry.json" or "transaction.json" fails the start; any other
// failed read starts MCP held back.
TEST_F(McpRegistryStore, OutOfMemoryReadingTheRegistryOrItsRecordFailsTheStart) {
  struct Case {
    const char* name;
    IoOp op;
    std::uint32_t nth;  // the registry's file is read first, then the record's
    PlatformError error;
    bool fails;
  };
  // Each file takes one size call and one pread in these rows, so the count picks the file: the
  // first hits registry.json, the second transaction.json. The last two rows repeat the read
  // faults with another error, which must hold commits and let the start succeed.
  const Case cases[] = {
      {"registry.json opened", IoOp::openAt, 1, PlatformError::OutOfMemory, true},
      {"registry.json read", IoOp::pread, 1, PlatformError::OutOfMemory, true},
      {"transaction.json sized", IoOp::size, 2, PlatformError::OutOfMemory, true},
      {"transaction.json read", IoOp::pread, 2, PlatformError::OutOfMemory, true},
      {"registry.json read fails otherwise", IoOp::pread, 1, PlatformError::IoFailed, false},
      {"transaction.json read fails otherwise", IoOp::pread, 2, PlatformError::IoFailed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(baseDocument());
    // The record has to exist, or its size and read calls would not take place and the faults
    // armed for them would not strike.
    tmp_.write("mcp/transaction.json", "{}");
    faulting_.arm(c.op, c.nth, c.error);
    McpManagementState state;
    // Called directly because the test needs the error itself, not a started state.
    const auto opened = openMcpManagementAtStartup(state, faulting_.io(), root_, store_);
    faulting_.arm(IoOp::count, 0);
    if (c.fails) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), Error::OutOfMemory);
    } else {
      ASSERT_TRUE(opened.has_value());
      EXPECT_TRUE(state.present);
      EXPECT_EQ(state.registry.recovery, 1);
    }
  }
}

// ---- the store files ---------------------------------------------------------------------------

class McpStoreFiles : public McpRegistryStore {
 protected:
  // The directory is opened by hand and paired with the faulting operations, so these tests reach
  // the file functions without a start and can fail each single call. The base fixture is set up
  // first, since its temporary folder is used here.
  void SetUp() override {
    McpRegistryStore::SetUp();
    ::mkdir((tmp_.path() + "/mcp").c_str(), 0700);
    dir_.io = faulting_.io();
    dir_.fd = ::open((tmp_.path() + "/mcp").c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ASSERT_GE(dir_.fd, 0);
  }
  // Gives the descriptor back while the base fixture still stands; dir_ itself does not close it
  // in these tests.
  void TearDown() override {
    ::close(dir_.fd);
    McpRegistryStore::TearDown();
  }
  McpStoreDirectory dir_;
};

// Flush, write and rename are failed in turn, each before the target has changed. The old text
// must stay and the temporary must be gone, so that failed writes do not pile up files in the
// folder.
TEST_F(McpStoreFiles, AFailedFlushDeletesTheTemporaryAndKeepsTheTarget) {
  ASSERT_EQ(writeMcpRegistryFile(&dir_, "old"), 0);
  faulting_.arm(IoOp::fsync, 1);
  EXPECT_THAT(replaceStoreFileAtomically(&dir_, "new", "registry.json", ".registry"), ErrorIs(Error::WriteFailed));
  EXPECT_EQ(TempDir::read(mcpFile("registry.json")), "old");
  EXPECT_THAT(mcpNames(), ::testing::ElementsAre("registry.json"));
  faulting_.arm(IoOp::pwrite, 1);
  // The same kind of failure seen through the wrapper is 1, the code after which the transaction
  // may roll back because the old registry is still in force.
  EXPECT_EQ(writeMcpRegistryFile(&dir_, "new"), 1);
  faulting_.arm(IoOp::renameAt, 1);
  EXPECT_EQ(writeMcpTransactionFile(&dir_, "new"), 1);
  // Without random bytes for its name no temporary file is made at all.
  faulting_.arm(IoOp::randomBytes, 1);
  EXPECT_EQ(writeMcpRegistryFile(&dir_, "new"), 1);
  EXPECT_EQ(TempDir::read(mcpFile("registry.json")), "old");
  EXPECT_THAT(mcpNames(), ::testing::ElementsAre("registry.json"));
}

// A full disk has a code of its own, 3, so that the transaction can tell its caller why the commit
// was abandoned. For the files it means the same as 1: the target is untouched.
TEST_F(McpStoreFiles, AFullDiskIsNamedAndKeepsTheTarget) {
  ASSERT_EQ(writeMcpRegistryFile(&dir_, "old"), 0);
  faulting_.arm(IoOp::pwrite, 1, ui::PlatformError::NoSpaceLeft);
  EXPECT_THAT(replaceStoreFileAtomically(&dir_, "new", "registry.json", ".registry"), ErrorIs(Error::NoSpaceLeft));
  // These are the steps up to and including the rename, where the target is still the old file.
  // The fault is armed anew before each write, so both wrappers meet it at their first call.
  for (const IoOp op : {IoOp::openAt, IoOp::pwrite, IoOp::fsync, IoOp::renameAt}) {
    faulting_.arm(op, 1, ui::PlatformError::NoSpaceLeft);
    EXPECT_EQ(writeMcpRegistryFile(&dir_, "new"), 3) << static_cast<int>(op);
    faulting_.arm(op, 1, ui::PlatformError::NoSpaceLeft);
    EXPECT_EQ(writeMcpTransactionFile(&dir_, "new"), 3) << static_cast<int>(op);
  }
  EXPECT_EQ(TempDir::read(mcpFile("registry.json")), "old");
  EXPECT_THAT(mcpNames(), ::testing::ElementsAre("registry.json"));
}

// After the rename the new bytes are in place, but without the flush it is not known whether they
// outlast a power cut. The code must then be 2: with 1 the transaction would roll back and delete
// entries that the new registry names.
TEST_F(McpStoreFiles, ARenameWithoutAFlushAfterItIsAnUnknownOutcome) {
  faulting_.arm(IoOp::openAt, 2);  // the first creates the temporary, the second re-opens the target
  EXPECT_THAT(replaceStoreFileAtomically(&dir_, "new", "registry.json", ".registry"),
              ErrorIs(Error::PersistenceOutcomeUnknown));
  EXPECT_EQ(TempDir::read(mcpFile("registry.json")), "new");
  // The first flush is that of the temporary file, the second comes after the rename.
  faulting_.arm(IoOp::fsync, 2);
  EXPECT_EQ(writeMcpRegistryFile(&dir_, "newer"), 2) << "never 1 once the rename happened";
  faulting_.arm(IoOp::openAt, 2);
  EXPECT_EQ(writeMcpTransactionFile(&dir_, "t"), 2);
}

TEST_F(McpStoreFiles, BoundsAndTemporaryNames) {
  EXPECT_EQ(writeMcpRegistryFile(&dir_, ""), 1);
  // 262,145 is one byte past 256 KiB and 65,537 one byte past 64 KiB, so the record's ceiling is
  // the lower of the two.
  EXPECT_EQ(writeMcpRegistryFile(&dir_, std::string(262'145, 'x')), 1);
  EXPECT_EQ(writeMcpTransactionFile(&dir_, std::string(65'537, 'x')), 1);
  EXPECT_EQ(writeMcpRegistryFile(nullptr, "x"), 1);
  // This lets a replay or a roll-back be repeated after the file has already gone.
  EXPECT_EQ(deleteMcpTransactionFile(&dir_), 0) << "an absent record counts as deleted";
  for (const auto& [target, prefix] : {std::pair{"registry.json", ".registry"}, {"transaction.json", ".transaction"}}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child dies at the rename, when the temporary is written and still has its own name, so
      // the parent can find it in the folder.
      faulting_.armKill(IoOp::renameAt, 1);
      (void)replaceStoreFileAtomically(&dir_, "bytes", target, prefix);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    bool found = false;
    // Prefix, dot, 16 hexadecimal digits and ".tmp": for ".registry" that is 10 + 16 + 4 = 30
    // characters. The length is tested first, so the substr that follows starts inside the string.
    const auto isTemporary = [&](std::string_view n) {
      const std::string head = std::string(prefix) + ".";
      if (n.size() != head.size() + 16 + 4 || !n.starts_with(head) || !n.ends_with(".tmp")) return false;
      return n.substr(head.size(), 16).find_first_not_of("0123456789abcdef") == std::string_view::npos;
    };
    for (const std::string& n : mcpNames()) {
      if (isTemporary(n)) {
        found = true;
        ::unlink(mcpFile(n).c_str());
      }
    }
    EXPECT_TRUE(found) << prefix;
  }
  // readStoreFile: absent, empty, past the ceiling.
  EXPECT_FALSE(readStoreFile(&dir_, "none.json", 10).value().has_value());
  tmp_.write("mcp/empty.json", "");
  EXPECT_THAT(readStoreFile(&dir_, "empty.json", 10), ErrorIs(Error::ReadFailed));
  tmp_.write("mcp/big.json", std::string(11, 'b'));
  // The ceiling itself is allowed: the same 11 bytes fail against 10 and pass against 11.
  EXPECT_THAT(readStoreFile(&dir_, "big.json", 10), ErrorIs(Error::ReadFailed));
  EXPECT_EQ(std::string_view(readStoreFile(&dir_, "big.json", 11).value().value()), std::string(11, 'b'));
}

// Deleting the retired entries goes on past one that cannot go, so that as few as possible are
// left for the next start.
TEST_F(McpRegistryStore, EveryRetiredEntryIsTriedWhenOneCannotGo) {
  // One server with two references. The next document drops the server whole, so both locators are
  // retired in one commit.
  McpServerRecord docs = samples_.http("docs", "docs", "v1/old-docs-key");
  docs.transport.headers.push_back({"X-Extra", OptText("v1/old-extra")});
  samples_.approve(docs);
  put("v1/old-docs-key", "old");
  put("v1/old-extra", "extra");
  seed(documentOf(1, {samples_.stdio("files", "files"), docs}));
  auto s = start();
  ASSERT_TRUE(s->registry.loaded);
  McpRegistryCommit commit = commitOf(*s, documentOf(2, {samples_.stdio("files", "files")}), {});
  // The order matters: the refused entry has to come first, or a loop that stopped at the failure
  // would pass the test as well.
  ASSERT_THAT(commit.plan.transaction.retired_locators, ::testing::ElementsAre("v1/old-docs-key", "v1/old-extra"));
  // A captureless lambda holds no state, so the real callbacks travel in the context. The object
  // sits in the frame of this test, and the registry must not be used through it once the frame is
  // gone.
  struct Refusing {
    McpCredentialCallbacks real;
    static Refusing* self(void* c) { return static_cast<Refusing*>(c); }
  } refusing{s->registry.credentials};
  McpCredentialCallbacks& k = s->registry.credentials;
  k.context = &refusing;
  k.probe = [](void* c, std::string_view l) { return Refusing::self(c)->real.probe(Refusing::self(c)->real.context, l); };
  k.store = [](void* c, std::string_view l, std::string_view v) {
    return Refusing::self(c)->real.store(Refusing::self(c)->real.context, l, v);
  };
  k.remove = [](void* c, std::string_view l) {
    // Answers false without reaching the real store, so the entry stays where it is.
    return l != "v1/old-docs-key" && Refusing::self(c)->real.remove(Refusing::self(c)->real.context, l);
  };
  // The answer is 2 and not 4: the registry was replaced before the failure, and a failed cleanup
  // does not take a commit back.
  EXPECT_EQ(executeMcpRegistryCommit(s->registry, commit).value_or(0), 2);
  EXPECT_EQ(s->registry.recovery, 1);
  EXPECT_TRUE(stored("v1/old-docs-key"));
  EXPECT_FALSE(stored("v1/old-extra")) << "the entry after the one that could not go is deleted too";
  EXPECT_TRUE(exists("transaction.json"));
}

// A roll-back deletes every new entry, past one that cannot go: the commit is abandoned with its
// cleanup pending, the record stays for the next start, and commits wait for it.
TEST_F(McpRegistryStore, ARollBackTriesEveryNewEntryWhenOneCannotGo) {
  put("v1/old-docs-key", "old");
  seed(baseDocument());
  auto s = start();
  const std::string l = locator('f');
  const std::string second = locator('e');
  const McpSettingsDocument candidate = nextDocumentWithTwoNewEntries(l, second);
  McpRegistryCommit commit = commitOf(*s, candidate, {{l, "new"}, {second, "two"}});
  ASSERT_EQ(commit.plan.transaction.candidate_locators.size(), 2u);
  // Static so that the lambda below can read it: with a captured local the lambda would no longer
  // convert to a function pointer.
  static std::string refused;
  // Taken from the plan, whose order the roll-back follows, so the refused entry is the first one
  // it tries.
  refused = commit.plan.transaction.candidate_locators[0];
  const std::string other(commit.plan.transaction.candidate_locators[1]);
  struct Refusing {
    McpCredentialCallbacks real;
    static Refusing* self(void* c) { return static_cast<Refusing*>(c); }
  } refusing{s->registry.credentials};
  McpCredentialCallbacks& k = s->registry.credentials;
  k.context = &refusing;
  k.probe = [](void* c, std::string_view x) { return Refusing::self(c)->real.probe(Refusing::self(c)->real.context, x); };
  k.store = [](void* c, std::string_view x, std::string_view v) {
    return Refusing::self(c)->real.store(Refusing::self(c)->real.context, x, v);
  };
  k.remove = [](void* c, std::string_view x) {
    return x != refused && Refusing::self(c)->real.remove(Refusing::self(c)->real.context, x);
  };
  faulting_.arm(IoOp::renameAt, 2);  // the record's rename passes, the registry's fails
  // A plain abandoned commit and one with its cleanup pending both show as 4 here; the recovery
  // state of 1 is what tells them apart.
  EXPECT_EQ(executeMcpRegistryCommit(s->registry, commit).value_or(0), 4);
  EXPECT_EQ(s->registry.recovery, 1);
  EXPECT_TRUE(stored(refused));
  EXPECT_FALSE(stored(other)) << "the entry after the one that could not go is deleted too";
  EXPECT_TRUE(exists("transaction.json"));
  EXPECT_EQ(s->registry.document.generation, 1u);
  s->registry.credentials = refusing.real;
  // The registry is still at 1, the base, so the replay goes through both candidates again. One is
  // already absent, which counts as deleted, and the other can now go.
  auto next = start();
  EXPECT_EQ(next->registry.recovery, 0);
  EXPECT_FALSE(stored(refused));
  EXPECT_FALSE(exists("transaction.json"));
}

// The transaction wipes the secrets it was given on every way out, before its caller releases
// anything.
TEST_F(McpRegistryStore, TheTransactionWipesItsSecretsOnEveryWayOut) {
  put("v1/old-docs-key", "old");
  seed(baseDocument());
  auto s = start();
  const std::string l = locator('7');
  struct Case {
    const char* name;
    McpRegistryRecoveryState recovery;
    McpTransactionOutcome want;
  };
  // The refusal comes first because it stores nothing. After the commit l would exist, and the
  // next round's probe would abandon.
  const Case cases[] = {
      {"refused while recovery is pending", 1, McpTransactionOutcome::refusedRecoveryPending},
      {"committed", 0, McpTransactionOutcome::committed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McpRegistryCommit commit = commitOf(*s, nextDocument(l), {{l, "fresh-secret"}});
    ASSERT_EQ(commit.secrets.size(), 1u);
    // A local value, so that the refused case does not mark the state of the registry itself.
    McpRegistryRecoveryState recovery = c.recovery;
    const auto outcome = runMcpRegistryTransaction(s->registry.allocator, recovery, s->registry.files,
                                                   s->registry.credentials, commit.plan, commit.secrets,
                                                   s->registry.limits);
    ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
    EXPECT_EQ(*outcome, c.want);
    // The vector still has its one element: the transaction clears the secret through the span and
    // leaves the element to the caller.
    EXPECT_TRUE(commit.secrets[0].secret.empty()) << "wiped before the transaction returns";
  }
}

// The commit that ends an interrupted operation at start may leave its record's write uncertain;
// the start then says that the outcome is unknown, not merely that recovery is required.
TEST_F(McpRegistryStore, AnUncertainEndOfAnInterruptedOperationIsAnUnknownOutcome) {
  seedInterruptedOperation();
  faulting_.arm(IoOp::openAt, 4);  // the re-open of the transaction record after its rename
  auto s = start();
  // The transaction answers abandonedCleanupPending here, the same outcome as after a failed
  // roll-back, so the value 2 in recovery is what carries the uncertainty on to the caller.
  EXPECT_EQ(s->registry.recovery, 2);
  ASSERT_TRUE(s->registry.loaded);
  EXPECT_EQ(s->registry.document.generation, 3u) << "the old document stays";
  EXPECT_TRUE(s->registry.document.oauth_operation);
  // The rename went through, so the record is there; no token was touched, since entries are
  // retired after the registry write, which was not reached.
  EXPECT_TRUE(exists("transaction.json"));
  EXPECT_TRUE(stored("tracker/access"));
}

// Ending an interrupted operation commits even when its retired tokens cannot be deleted: the
// new document is in force, the record stays for the next start, and commits wait for it.
TEST_F(McpRegistryStore, AnInterruptedOperationWhoseTokensCannotGoStillEnds) {
  seedInterruptedOperation();
  // Set on the platform, beneath the credential operations, because the commit runs inside start()
  // and the test cannot swap a callback in time.
  platform_.slots.deleteCredential = [](void*, const ui::CredentialKey*) { return ui::PlatformError::IoFailed; };
  auto s = start();
  EXPECT_EQ(s->registry.recovery, 1);
  ASSERT_TRUE(s->registry.loaded);
  EXPECT_EQ(s->registry.document.generation, 4u) << "the new document is in force";
  EXPECT_FALSE(s->registry.document.oauth_operation);
  EXPECT_EQ(s->registry.document.servers[0].auth.oauth->status, kOAuthReauthRequired);
  EXPECT_TRUE(exists("transaction.json"));
  EXPECT_TRUE(stored("tracker/access"));
  // Deletion works again. The registry stands at 4, the target of the record, so the replay
  // deletes the retired tokens and then the record.
  platform_.slots.deleteCredential = &testing::FileKeyring::remove;
  auto next = start();
  EXPECT_EQ(next->registry.recovery, 0);
  EXPECT_EQ(next->registry.document.generation, 4u);
  EXPECT_FALSE(stored("tracker/access"));
  EXPECT_FALSE(stored("tracker/refresh"));
  EXPECT_FALSE(exists("transaction.json"));
}

// A plan whose secrets or document do not agree with its record is refused before anything is
// written.
TEST_F(McpRegistryStore, APlanAtOddsWithItsSecretsOrItsDocumentIsRefusedUnwritten) {
  put("v1/old-docs-key", "old");
  seed(baseDocument());
  auto s = start();
  const std::string l = locator('6');
  const std::string before = TempDir::read(mcpFile("registry.json"));
  struct Case {
    const char* name;
    bool dropSecret;
    bool skewGeneration;
  };
  // Each case puts one detail out of step after commitOf has made a sound plan, so the refusal can
  // be traced to that detail.
  const Case cases[] = {
      {"a candidate locator without its secret", true, false},
      {"a document not at the target generation", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McpRegistryCommit commit = commitOf(*s, nextDocument(l), {{l, "fresh"}});
    std::span<CapturedSecret> secrets(commit.secrets);
    // An empty span against one candidate: the counts differ, so the transaction refuses before it
    // looks at a single secret.
    if (c.dropSecret) secrets = secrets.first(0);
    // The record of this plan has 2 as its target, so a document at 3 does not belong to it.
    if (c.skewGeneration) commit.plan.committed.generation = 3;
    McpRegistryRecoveryState recovery = 0;
    const auto outcome = runMcpRegistryTransaction(s->registry.allocator, recovery, s->registry.files,
                                                   s->registry.credentials, commit.plan, secrets, s->registry.limits);
    EXPECT_THAT(outcome, ErrorIs(Error::InvalidMutation));
    // A refusal before the first write leaves nothing to recover, so the next commit must not be
    // held.
    EXPECT_EQ(recovery, 0);
    EXPECT_FALSE(exists("transaction.json"));
    EXPECT_FALSE(stored(l));
    EXPECT_EQ(TempDir::read(mcpFile("registry.json")), before);
  }
}

// The start's replay tries every entry of the list it deletes, past one that cannot go, and
// still holds commits until the next start.
TEST_F(McpRegistryStore, TheReplayTriesEveryEntryPastOneThatCannotGo) {
  seed(baseDocument());
  auto s = start();
  ASSERT_EQ(s->registry.recovery, 0);
  // Entries and record are put in place after the start, so the start has nothing to replay and
  // the direct call below is the first to see them.
  put("v1/c-one", "1");
  put("v1/c-two", "2");
  tmp_.write("mcp/transaction.json",
             "{\"schema_version\":1,\"base_generation\":1,\"target_generation\":2,\"candidate_locators\":[\"v1/c-one\","
             "\"v1/c-two\"],\"retired_locators\":[]}");
  struct Refusing {
    McpCredentialCallbacks real;
    static Refusing* self(void* c) { return static_cast<Refusing*>(c); }
  } refusing{s->registry.credentials};
  // A copy: the callbacks of the registry stay as they are.
  McpCredentialCallbacks k = s->registry.credentials;
  k.context = &refusing;
  k.remove = [](void* c, std::string_view l) {
    return l != "v1/c-one" && Refusing::self(c)->real.remove(Refusing::self(c)->real.context, l);
  };
  // The last argument is the generation of the registry. It equals the base of the record, so the
  // candidates are the list to delete.
  const auto recovered = recoverMcpRegistryTransaction(std::pmr::get_default_resource(), &s->directory, k, 1);
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(*recovered, 1);
  EXPECT_TRUE(stored("v1/c-one"));
  EXPECT_FALSE(stored("v1/c-two")) << "the entry after the one that could not go is deleted too";
  EXPECT_TRUE(exists("transaction.json")) << "the record stays for the next start";
}


// Captured secrets must match the candidate locators one to one, each 1 to the longest secret's
// bytes; anything else is refused before a file or an entry is written.
TEST_F(McpRegistryStore, SecretsThatDoNotMatchTheCandidatesOneToOneAreRefusedUnwritten) {
  put("v1/old-docs-key", "old");
  seed(baseDocument());
  auto s = start();
  const std::string l = locator('f');
  const std::string second = locator('e');
  const McpSettingsDocument candidate = nextDocumentWithTwoNewEntries(l, second);
  const std::string before = TempDir::read(mcpFile("registry.json"));
  struct Case {
    const char* name;
    void (*edit)(std::span<CapturedSecret> secrets);
  };
  // The count of secrets stays 2 in each case, so the check of the single secrets has to refuse
  // them: by length in the first and last case, by repeat in the second and by an unknown locator
  // in the third.
  const Case cases[] = {
      {"an empty secret", [](std::span<CapturedSecret> v) { v[0].secret.clear(); }},
      {"two secrets for one locator", [](std::span<CapturedSecret> v) { v[1].locator = v[0].locator; }},
      {"a secret for a locator the commit does not create",
       [](std::span<CapturedSecret> v) { v[1].locator = "v1/not-a-candidate"; }},
      {"a secret past the longest one",
       [](std::span<CapturedSecret> v) { v[0].secret = oauth::SecretBytes(std::string(kMaxMcpSecretBytes + 1, 's')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McpRegistryCommit commit = commitOf(*s, candidate, {{l, "new"}, {second, "two"}});
    ASSERT_EQ(commit.plan.transaction.candidate_locators.size(), 2u);
    // Edited after the plan is made, so plan and document are sound and the secrets alone
    // disagree.
    c.edit(commit.secrets);
    McpRegistryRecoveryState recovery = 0;
    const auto outcome = runMcpRegistryTransaction(s->registry.allocator, recovery, s->registry.files,
                                                   s->registry.credentials, commit.plan, commit.secrets,
                                                   s->registry.limits);
    EXPECT_THAT(outcome, ErrorIs(Error::InvalidMutation));
    EXPECT_EQ(recovery, 0);
    // No record and no temporary file either: the checks come before the first file is opened for
    // writing.
    EXPECT_THAT(mcpNames(), ::testing::ElementsAre("registry.json"));
    EXPECT_FALSE(stored(l));
    EXPECT_FALSE(stored(second));
    EXPECT_EQ(TempDir::read(mcpFile("registry.json")), before);
  }
  // The longest secret itself is stored.
  McpRegistryCommit commit = commitOf(*s, candidate, {{l, std::string(kMaxMcpSecretBytes, 's')}, {second, "two"}});
  McpRegistryRecoveryState recovery = 0;
  const auto outcome = runMcpRegistryTransaction(s->registry.allocator, recovery, s->registry.files,
                                                 s->registry.credentials, commit.plan, commit.secrets,
                                                 s->registry.limits);
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(*outcome, McpTransactionOutcome::committed);
  EXPECT_TRUE(stored(l));
}

// Each way a commit can stop half-way, with the outcome the transaction answers, what it leaves
// on disk and in the credential store, and whether commits are held until the next start.
TEST_F(McpRegistryStore, ACommitStoppedHalfWayIsUndoneOrLeftForTheNextStart) {
  const std::string l = locator('f');
  const std::string second = locator('e');
  // Passes calls on to the real store but can refuse to store one chosen locator. An empty
  // refuseStore matches no candidate.
  struct Wrapped {
    McpCredentialCallbacks real;
    std::string refuseStore;
    static Wrapped* self(void* c) { return static_cast<Wrapped*>(c); }
  };
  enum class Fault { SecondStoreFails, NoStoreDirectory, RegistryFailsAndRecordStays, RecordStaysAfterCommit };
  struct Case {
    const char* name;
    Fault fault;
    McpTransactionOutcome want;
    McpRegistryRecoveryState recovery;
    bool recordLeft;
    bool committed;
  };
  // In each row a record left on disk goes with recovery 1: unfinished work must also hold later
  // commits. The last column decides which entries have to exist, the two new ones or the old one,
  // and which generation the file holds.
  const Case cases[] = {
      {"a secret that cannot be stored", Fault::SecondStoreFails, McpTransactionOutcome::abandoned, 0, false, false},
      {"no store directory", Fault::NoStoreDirectory, McpTransactionOutcome::abandoned, 0, false, false},
      {"a failed registry write whose record cannot go", Fault::RegistryFailsAndRecordStays,
       McpTransactionOutcome::abandonedCleanupPending, 1, true, false},
      {"a commit whose record cannot go", Fault::RecordStaysAfterCommit,
       McpTransactionOutcome::committedCleanupPending, 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(mcpFile("transaction.json").c_str());
    ::unlink(keyring_.path(l).c_str());
    ::unlink(keyring_.path(second).c_str());
    // Each round begins at generation 1 with the old entry. The unlinks above matter: a candidate
    // left by the round before would make the probe abandon the commit too early.
    put("v1/old-docs-key", "old");
    seed(baseDocument());
    auto s = start();
    ASSERT_EQ(s->registry.recovery, 0);
    const McpSettingsDocument candidate = nextDocumentWithTwoNewEntries(l, second);
    McpRegistryCommit commit = commitOf(*s, candidate, {{l, "new"}, {second, "two"}});
    ASSERT_EQ(commit.plan.transaction.candidate_locators.size(), 2u);
    Wrapped wrapped{s->registry.credentials, ""};
    // The faults go into local copies of the tables, so the state that start() made keeps its own
    // callbacks.
    McpCredentialCallbacks credentials = s->registry.credentials;
    McpStoreFileCallbacks files = s->registry.files;
    switch (c.fault) {
      case Fault::SecondStoreFails:
        // The second candidate is refused, so the first is already stored and the roll-back has
        // something to delete.
        wrapped.refuseStore = std::string(commit.plan.transaction.candidate_locators[1]);
        credentials.context = &wrapped;
        credentials.probe = [](void* x, std::string_view k) {
          return Wrapped::self(x)->real.probe(Wrapped::self(x)->real.context, k);
        };
        credentials.store = [](void* x, std::string_view k, std::string_view v) {
          return k != Wrapped::self(x)->refuseStore && Wrapped::self(x)->real.store(Wrapped::self(x)->real.context, k, v);
        };
        credentials.remove = [](void* x, std::string_view k) {
          return Wrapped::self(x)->real.remove(Wrapped::self(x)->real.context, k);
        };
        break;
      case Fault::NoStoreDirectory:
        // Stops the commit at the test of available, after the probes and before the record, so
        // nothing has to be undone.
        files.available = false;
        break;
      case Fault::RegistryFailsAndRecordStays:
        faulting_.arm(IoOp::renameAt, 2);  // the record's rename passes, the registry's fails
        // Answers 1, failed, while the file stays. The roll-back has deleted both new entries by
        // then, so the record is all that is left over.
        files.deleteTransaction = [](void*) { return 1; };
        break;
      case Fault::RecordStaysAfterCommit:
        // By the time this fails the new registry is in place and the retired entry is gone, so
        // the outcome stays on the committed side.
        files.deleteTransaction = [](void*) { return 1; };
        break;
    }
    McpRegistryRecoveryState recovery = 0;
    const auto outcome = runMcpRegistryTransaction(s->registry.allocator, recovery, files, credentials, commit.plan,
                                                   commit.secrets, s->registry.limits);
    // Done before the checks and the next start, which work through the same file operations.
    faulting_.disarm();
    ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
    EXPECT_EQ(*outcome, c.want);
    EXPECT_EQ(recovery, c.recovery);
    EXPECT_EQ(exists("transaction.json"), c.recordLeft);
    EXPECT_EQ(stored(l), c.committed);
    EXPECT_EQ(stored(second), c.committed);
    // The old entry and the new ones exclude each other: it goes once the commit is through and
    // stays in each abandoned case.
    EXPECT_EQ(stored("v1/old-docs-key"), !c.committed);
    EXPECT_EQ(TempDir::read(mcpFile("registry.json")).find("\"generation\":2,") != std::string::npos, c.committed);
    if (c.recordLeft) {
      // The next start finishes what the record names, either way.
      auto next = start();
      EXPECT_EQ(next->registry.recovery, 0);
      EXPECT_FALSE(exists("transaction.json"));
      EXPECT_EQ(stored(l), c.committed);
    }
  }
}

// The temporary name carries the eight random bytes as drawn, each as two lower-case digits,
// the high nibble first.
TEST_F(McpStoreFiles, TheTemporaryNameSpellsTheRandomBytesInOrder) {
  static IoOperations ops;
  // Static because the lambda that fills it is captureless.
  static std::string renamedFrom;
  // Starts as a copy of the real operations; two are replaced below, so the remaining file work is
  // genuine.
  ops = *posixStoreIo().operations;
  ops.randomBytes = [](void*, void* out, std::size_t n) {
    static constexpr std::uint8_t kDrawn[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    // Another length fails the write, so the test also fixes how many bytes are drawn for a name.
    if (n != sizeof kDrawn) return ui::PlatformError::IoFailed;
    std::memcpy(out, kDrawn, n);
    return ui::PlatformError::Success;
  };
  // Notes the name of the temporary file and then lets the real rename run, so that the target can
  // be read afterwards.
  ops.renameAt = [](void* ctx, int dir, ui::Text from, ui::Text to) {
    renamedFrom = std::string(from.view());
    return posixStoreIo().operations->renameAt(ctx, dir, from, to);
  };
  // Shares the descriptor of the fixture, which TearDown closes.
  McpStoreDirectory fixed{IoInterface{nullptr, &ops}, dir_.fd};
  for (const auto& [target, prefix] : {std::pair{"registry.json", ".registry"}, {"transaction.json", ".transaction"}}) {
    // Cleared so that a round without a rename cannot be judged by the name from the round before.
    renamedFrom.clear();
    ASSERT_TRUE(replaceStoreFileAtomically(&fixed, "bytes", target, prefix).has_value());
    EXPECT_EQ(renamedFrom, std::string(prefix) + ".0123456789abcdef.tmp");
    EXPECT_EQ(TempDir::read(mcpFile(target)), "bytes");
  }
}

// The commit that ends an interrupted operation is refused for a document it cannot apply to.
TEST_F(McpRegistryStore, MarkingReauthorizationRefusesADocumentWithoutAnOAuthOperationToEnd) {
  seed(baseDocument());
  auto s = start();
  struct Case {
    const char* name;
    void (*edit)(McpSettingsDocument& d, Samples& samples);
    Error want;
  };
  // Each edit spoils one precondition. The second case keeps its operation, since a missing one is
  // refused before the generation is looked at; without that check, adding 1 to the last
  // generation would give 0.
  const Case cases[] = {
      {"no operation", [](McpSettingsDocument& d, Samples&) { d.oauth_operation.reset(); }, Error::InvalidMutation},
      {"the last generation", [](McpSettingsDocument& d, Samples&) { d.generation = ~std::uint64_t{0}; },
       Error::GenerationExhausted},
      {"an operation on a server not in the document",
       [](McpSettingsDocument& d, Samples& samples) {
         d.oauth_operation->server_id = samples.keep("mcp-00000000000000000000");
       },
       Error::InvalidMutation},
      {"an operation on a server without OAuth",
       [](McpSettingsDocument& d, Samples&) { d.oauth_operation->server_id = d.servers[1].id; },
       Error::InvalidMutation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first server has OAuth and the second, a stdio server, has none; the last case points
    // the operation at the second.
    McpSettingsDocument d = documentOf(3, {samples_.oauth("tracker", "tracker"), samples_.stdio("files", "files")});
    d.oauth_operation = samples_.refreshOf(d.servers[0]);
    c.edit(d, samples_);
    // The function plans and writes nothing, so the store needs no reset between the cases.
    EXPECT_THAT(markMcpServerReauthRequired(s->registry.allocator, d, s->registry.limits), ErrorIs(c.want));
  }
}

}  // namespace
}  // namespace app::mcp
