/*
 * Drives Session creation, aborting and teardown through the engine's ABI function tables,
 * checking both the returned status and text and the internal state left behind. Most tests share
 * a fixture that makes a Runtime and fills the host, config and callback records; a test edits a
 * few fields, creates a Session, looks into its core and destroys it again. Sessions have to go
 * before the Runtime, because destroying the Runtime answers busy while one still holds it. The
 * abort test writes the core's state fields by hand to reach a running Run without starting one,
 * so each step depends on the values the step before it left. Claiming, profile lookup and issue
 * copying are tested without a Runtime.
 */
#include "engine/core/session.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/abi_status.h"
#include "engine/core/runtime.h"
#include "engine/core/abi_text_test.h"
#include "engine/core/session_ground_test.h"
#include "engine/providers/dialect.h"
#include "engine/tools/shell/shell_launcher.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"

namespace engine::core {
namespace {

namespace fs = std::filesystem;

// Serves only as a non-null hostRequest for the record checks. The row that uses it expects a
// refusal, so no Session is made with it.
std::uint32_t unusedRequest(void*, const HostRequestV1*, const std::uint8_t*, std::uint64_t, HostReplyV1*) {
  return 1;
}
// Counterpart of unusedRequest. Set without a hostRequest it is accepted, while a hostRequest
// without it is refused.
void unusedRelease(void*, HostReplyV1*) {}

using Answer = EntryAnswer;

// A Runtime with Read, Write and Bash, a workspace folder, a fake provider to point Sessions
// at, and the three Session records filled for a Session that opens.
class SessionFixture : public SessionGroundFixture {
 public:
  // Runs before SetUp, so these values are in place when the Runtime is made and the records are
  // filled. The host's list leaves out Write, which lets tests tell the Session's tools from the
  // Runtime's.
  SessionFixture() {
    builtin = {"Read", "Write", "Bash"};
    apiKey = "sk-session-test-credential";
    toolNames = {"Read", "Bash"};
  }

  // A fatal failure inside createRuntime returns only from that function. The macro makes SetUp
  // return too, so the records are not filled for a Runtime that was never made.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(createRuntime());
    fillRecords(config_);
  }

  // Reads config_ and callbacks as they stand at the call, so a test edits the records first and
  // then creates. On a refusal the tests expect *out to be null.
  Answer create(Session** out) {
    return answerOf([&](AbiBuffer* e) { return abi->session->createSession(runtime, &config_, &callbacks, out, e); });
  }
  Answer destroySession(Session* session) {
    return answerOf([&](AbiBuffer* e) { return abi->session->destroySession(session, e); });
  }
  // Forgets the handle only on status 0. After a busy answer runtime is still usable for another
  // try; a test that needs the old value after success has to copy it first.
  Answer destroyRuntime() {
    Answer a = answerOf([&](AbiBuffer* e) { return abi->runtime->destroyRuntime(runtime, e); });
    if (a.status == 0) runtime = nullptr;
    return a;
  }
  Answer abort(Session* session, std::uint64_t id, std::uint32_t reason) {
    return answerOf([&](AbiBuffer* e) { return abi->session->abortRun(session, id, reason, e); });
  }

  // Points at the fixture's host record, so an edit to host reaches the next create without
  // filling this record again.
  SessionConfig config_{};
};

// Calls with a handle that was destroyed answer stale and touch nothing behind it: a second
// destroySession no longer reads freed memory, a second destroyRuntime no longer waits forever.
TEST_F(SessionFixture, CallsOnDestroyedHandlesAnswerStale) {
  // destroySession takes the handle by value, so this variable keeps the old value, which is what
  // the stale calls below pass on.
  Session* session = nullptr;
  ASSERT_EQ(create(&session).status, 0);
  ASSERT_EQ(destroySession(session).status, 0);
  const Answer stale{6, "stale Session handle: it was destroyed or never made"};
  EXPECT_EQ(destroySession(session), stale);
  EXPECT_EQ(abort(session, 1, 1), stale);
  // The second argument is null here and the answer is still the stale one: the handle is judged
  // before that argument matters.
  EXPECT_EQ(answerOf([&](AbiBuffer* e) { return abi->settings->describeSession(session, nullptr, e); }), stale);
  EXPECT_EQ(answerOf([&](AbiBuffer* e) { return abi->settings->setPermissionMode(session, 1, e); }), stale);

  // Copied first because the destroyRuntime helper sets runtime to null when it succeeds.
  Runtime* gone = runtime;
  ASSERT_EQ(destroyRuntime().status, 0);
  const Answer staleRuntime{6, "stale Runtime handle: it was destroyed or never made"};
  EXPECT_EQ(answerOf([&](AbiBuffer* e) { return abi->runtime->destroyRuntime(gone, e); }), staleRuntime);
  int fake = 0;
  // Starts as a non-null address so that the null found afterwards proves createSession wrote it,
  // even when it refused the Runtime.
  Session* out = reinterpret_cast<Session*>(&fake);
  EXPECT_EQ(answerOf([&](AbiBuffer* e) { return abi->session->createSession(gone, &config_, &callbacks, &out, e); }),
            staleRuntime);
  EXPECT_EQ(out, nullptr);
}

TEST_F(SessionFixture, ASessionThatStoredNothingLeavesNoFolder) {
  Session* session = nullptr;
  ASSERT_EQ(create(&session).status, 0);
  // Copied out as a string because the core that holds the path goes away with the Session.
  const std::string directory = session->core->artifactDirectory;
  ASSERT_TRUE(fs::is_directory(directory));
  ASSERT_EQ(destroySession(session).status, 0);
  EXPECT_FALSE(fs::exists(directory));
  // One that holds something keeps it.
  ASSERT_EQ(create(&session).status, 0);
  const std::string kept = session->core->artifactDirectory;
  { std::ofstream(kept + "/journal.jsonl") << "{}\n"; }
  ASSERT_EQ(destroySession(session).status, 0);
  EXPECT_TRUE(fs::exists(kept + "/journal.jsonl"));
}

// True for an empty string as well, so the caller checks the length separately.
bool isLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// What the secret release observer saw: every released buffer of the credential's length.
std::mutex gReleasedLock;
// Holds copies, not pointers, because the observed buffers are freed after they are reported.
std::vector<std::string> gReleased;
// Set from the key before the observer is installed. With the fixture's key it is 26.
std::size_t gWatchedSize = 0;
// Copies the bytes at the moment of release, which shows whether they were already zeroed. Buffers
// of another length are ignored, so a different secret that happened to be as long as the key
// would be counted too.
void recordRelease(const char* bytes, std::size_t size) {
  std::lock_guard guard(gReleasedLock);
  if (size == gWatchedSize) gReleased.emplace_back(bytes, size);
}

TEST_F(SessionFixture, ASessionHasItsPrivateDirectoryAndHoldsTheRuntimeUntilDestroyed) {
  // These globals outlive a test, so both are reset before the observer can run; entries from an
  // earlier run in the same process would break the count of one below.
  gWatchedSize = apiKey.size();
  gReleased.clear();
  // Installed before create, so a copy of the key released during creation would be counted as
  // well.
  providers::setSecretReleaseObserverForTesting(recordRelease);

  Session* session = nullptr;
  Answer created = create(&session);
  ASSERT_EQ(created.status, 0) << created.error;
  ASSERT_NE(session, nullptr);
  const std::string id = session->core->identity;
  EXPECT_EQ(id.size(), 24u);
  EXPECT_TRUE(isLowerHex(id)) << id;
  const std::string directory = workspace + "/.quarniks/duvadavaz/sessions/" + id;
  struct stat st {};
  ASSERT_EQ(::stat(directory.c_str(), &st), 0) << directory;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 keeps the setuid, setgid and sticky bits too, so the mode has to be exactly
  // owner read, write and search.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(session->core->artifactDirectory, directory);
  EXPECT_EQ(session->core->runJournalDirectory, directory);
  // "ReadArtifact" came last although the host did not list it.
  ASSERT_EQ(session->core->tools.size(), 3u);
  EXPECT_EQ(session->core->tools.back()->name, "ReadArtifact");

  // The first policy snapshot and fingerprint over the visible tools.
  ASSERT_NE(session->policySnapshot, nullptr);
  // The host's two tools in the host's order, then the added one. Write is known to the Runtime
  // but was not selected, so it does not appear.
  EXPECT_THAT(session->policySnapshot->visibleToolNames, testing::ElementsAre("Read", "Bash", "ReadArtifact"));
  EXPECT_EQ(session->policySnapshot->layoutMode, 2);
  EXPECT_EQ(session->policySnapshot->projectRoot, session->core->layout.workspaceRoot);
  const std::vector<std::string> visible{"Read", "Bash", "ReadArtifact"};
  const skills::PolicyIdentity identity{session->core->layout.workspaceRoot, session->core->layout.home, 2};
  // Computed again from the Session's own roots, layout mode 2 and the visible names instead of
  // being compared with a fixed hash. This checks which inputs the Session fed in, not the hash
  // function itself.
  auto expected = skills::computePolicyFingerprint(0, nullptr, identity, visible);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(session->policyFingerprint, *expected);
  EXPECT_EQ(session->grants.generation(), 1u);

  // Refused because the Session is open. The helper keeps the handle on this path, and the last
  // destroy of the test relies on that.
  Answer busy = destroyRuntime();
  EXPECT_EQ(busy.status, 3);
  EXPECT_EQ(busy.error, "busy: RuntimeBusy");

  EXPECT_EQ(destroySession(session).status, 0);
  // Taken out before the ASSERT below, which would otherwise leave the test with the observer
  // still installed.
  providers::setSecretReleaseObserverForTesting(nullptr);
  // The Session's copy, the one copy of the key (its provider borrows it), was zeroed before it
  // was freed.
  ASSERT_EQ(gReleased.size(), 1u);
  for (const std::string& released : gReleased) EXPECT_EQ(released, std::string(apiKey.size(), '\0'));

  Answer destroyed = destroyRuntime();
  EXPECT_EQ(destroyed.status, 0) << destroyed.error;
}

// One edit to the fixture and the answer expected from create; status 0 marks an accepted row. The
// views do not own their text, so rows use literals.
struct RefusalCase {
  std::string_view name;
  std::function<void(SessionFixture&)> change;
  AbiStatus status;
  std::string_view error;
};

TEST_F(SessionFixture, CreateSessionChecksItsRecordsInOrder) {
  // Gives a non-null address for handles that must not be read. It is static so that lambdas
  // without a capture can name it.
  static int dummy = 0;
  const std::string missing = temp.path() + "/missing";
  // One byte more than 1 MiB (1,048,576), the smallest model text over the limit.
  const std::string bigModel(1048577, 'm');
  // Rows start from records that are accepted as they are, so a refusal comes from the row's own
  // edit. The protocol depends on the provider: protocol 1 passes with provider 2 and is refused
  // with the base provider 1 and with 3.
  const std::vector<RefusalCase> cases{
      {"provider 2 with protocol 1", [](SessionFixture& f) { f.host.provider = 2; f.host.protocol = 1; }, 0, ""},
      {"provider 1 with protocol 1", [](SessionFixture& f) { f.host.protocol = 1; }, 1,
       "unknown protocol for provider"},
      {"provider 3 with protocol 1", [](SessionFixture& f) { f.host.provider = 3; f.host.protocol = 1; }, 1,
       "unknown protocol for provider"},
      {"protocol 2", [](SessionFixture& f) { f.host.provider = 2; f.host.protocol = 2; }, 1,
       "unknown protocol for provider"},
      {"provider 4", [](SessionFixture& f) { f.host.provider = 4; }, 1, "unknown provider"},
      {"permission mode 6", [](SessionFixture& f) { f.host.permission_mode = 6; }, 1, "unknown permission mode"},
      {"shell policy 0", [](SessionFixture& f) { f.host.shell_policy = 0; }, 1, "unknown shell policy"},
      {"journal mode 2", [](SessionFixture& f) { f.host.run_journal_mode = 2; }, 1, "unknown Run journal mode"},
      {"shell policy 2", [](SessionFixture& f) { f.host.shell_policy = 2; }, 1, "invalid argument: UnsupportedOs"},
      {"an empty model", [](SessionFixture& f) { f.config_.model = {}; }, 1,
       "api_key, model and workspace_root are required"},
      {"a model over 1 MiB", [&](SessionFixture& f) { f.config_.model = text(bigModel); }, 10,
       "resource limit: ResourceLimit"},
      {"an invalid UTF-8 key", [](SessionFixture& f) { f.host.api_key = text("\xff"); }, 1,
       "invalid argument: InvalidUtf8"},
      {"hostRequest without releaseHostResponse", [](SessionFixture& f) { f.callbacks.hostRequest = unusedRequest; },
       1, "invalid Session create, Host, or callback config"},
      {"releaseHostResponse alone", [](SessionFixture& f) { f.callbacks.releaseHostResponse = unusedRelease; }, 0,
       ""},
      {"no on_event", [](SessionFixture& f) { f.callbacks.on_event = nullptr; }, 1,
       "invalid Session create, Host, or callback config"},
      {"a reserved word", [](SessionFixture& f) { f.host.reserved[0] = 1; }, 1,
       "invalid Session create, Host, or callback config"},
      {"an image input word past 2", [](SessionFixture& f) { f.host.image_input = 3; }, 1,
       "unknown image input setting"},
      {"the word after the image input", [](SessionFixture& f) { f.host.reserved0 = 1; }, 1,
       "unknown image input setting"},
      {"Bash with shell policy 1", [](SessionFixture& f) { f.host.shell_policy = 1; }, 1,
       "invalid argument: ShellToolDisabled"},
      {"ReadArtifact twice", [](SessionFixture& f) { f.setTools({"ReadArtifact", "Read", "ReadArtifact"}); }, 1,
       "invalid argument: DuplicateToolName"},
      {"a tool the Runtime lacks", [](SessionFixture& f) { f.setTools({"Edit"}); }, 1,
       "invalid argument: ToolNotInRuntime"},
      {"a nonexistent workspace root", [&](SessionFixture& f) { f.host.workspace_root = text(missing); }, 1,
       "invalid argument: InvalidWorkspace"},
      {"a catalog without a policy",
       [](SessionFixture& f) { f.host.skill_catalog = reinterpret_cast<DuvadAvazSkillCatalog*>(&dummy); }, 1,
       "Skill Catalog and policy must be bound together"},
      {"a policy without a catalog",
       [](SessionFixture& f) { f.host.skill_policy = reinterpret_cast<const SkillPolicyV1*>(&dummy); }, 1,
       "Skill Catalog and policy must be bound together"},
      {"an MCP selection without an MCP manager",
       [](SessionFixture& f) {
         // Static because the lambda returns before createSession reads the record through the
         // pointer.
         static McpSelectionV1 none{};
         none.struct_size = MCP_SELECTION_V1_SIZE;
         f.host.mcp_selection = &none;
         // This flag lives in the Runtime, not in the records, so the loop has to switch it back
         // on before each row.
         f.runtime->hasMcpManager = false;
       },
       25,
       "invalid MCP selection: InvalidMcpBinding"},
  };
  // Permission rules: one list each time, allow.
  static std::vector<std::string> ruleTexts;
  // The rules record points at this array, and the slices point at the strings in ruleTexts. Both
  // are static so that they still exist when create runs, after the lambda has returned.
  static std::vector<AbiText> ruleSlices;
  static PermissionRulesV1 rules{};
  // Gives back a change that carries its own copy of the texts. When it runs it replaces the
  // strings first, then the slices, then the record; slices made before the strings were replaced
  // would point at freed text.
  auto withRules = [](std::vector<std::string> texts) {
    return [texts](SessionFixture& f) {
      ruleTexts = texts;
      ruleSlices.clear();
      for (const std::string& t : ruleTexts) ruleSlices.push_back(text(t));
      // Clears what the row before left, so only the allow list is filled.
      rules = PermissionRulesV1{};
      rules.struct_size = 88;
      rules.allow = ruleSlices.data();
      rules.allow_count = ruleSlices.size();
      f.host.permission_rules = &rules;
    };
  };
  // A bad rule is found behind a good one: the list Read, bash(rm:*) is refused and the message
  // quotes the second entry. Names shaped like MCP tools pass without such a tool in the Runtime.
  std::vector<RefusalCase> ruleCases{
      {"two valid rules", withRules({"Read(./src/**)", "Bash(git status:*)"}), 0, ""},
      {"WebFetch(x)", withRules({"WebFetch(x)"}), 1, "invalid argument: InvalidRule"},
      {"1,025 rules", withRules(std::vector<std::string>(1025, "Read")), 10, "resource limit: ResourceLimit"},
      {"a lower-case tool", withRules({"Read", "bash(rm:*)"}), 1,
       "permission rule \"bash(rm:*)\" names no tool this engine knows: \"bash\""},
      {"no such tool", withRules({"NoSuchTool"}), 1,
       "permission rule \"NoSuchTool\" names no tool this engine knows: \"NoSuchTool\""},
      {"an MCP rule and an MCP tool name", withRules({"mcp__files__read", "files__read", "Skill(deploy)"}), 0, ""},
  };
  std::vector<RefusalCase> all = cases;
  all.insert(all.end(), ruleCases.begin(), ruleCases.end());
  // Taken before the loop, because the changes write straight into the fixture's members.
  const SessionHostConfig baseHost = host;
  const SessionConfig baseConfig = config_;
  const SessionCallbacks baseCallbacks = callbacks;
  const std::vector<std::string> baseTools = toolNames;
  for (const RefusalCase& c : all) {
    SCOPED_TRACE(c.name);
    // Restored before the row's change runs, so rows do not add up. The assignment is in place,
    // and the config goes on pointing at this same object.
    host = baseHost;
    config_ = baseConfig;
    config_.host = &host;
    callbacks = baseCallbacks;
    setTools(baseTools);
    runtime->hasMcpManager = true;
    c.change(*this);
    // Non-null on purpose: a refusal has to overwrite it with null.
    Session* session = reinterpret_cast<Session*>(&dummy);
    Answer a = create(&session);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error, c.error);
    if (a.status == 0) {
      // An accepted Session is destroyed at once, so the checks for leftovers below hold for
      // accepted and refused rows alike.
      EXPECT_EQ(destroySession(session).status, 0);
    } else {
      EXPECT_EQ(session, nullptr);
    }
    // Nothing is left behind: no registry hold, no identity, no Runtime hold.
    EXPECT_EQ(runtime->tools->holds, 0u);
    EXPECT_TRUE(runtime->tools->identities.empty());
    EXPECT_EQ(runtime->catalogs.admission.activeCalls, 0u);
  }
  Session* session = nullptr;
  AbiBuffer error{};
  // With no error buffer there is nowhere to put a text, so only the status can be compared.
  EXPECT_EQ(abi->session->createSession(nullptr, &config_, &callbacks, &session, nullptr), 1);
  EXPECT_EQ(abi->session->createSession(runtime, nullptr, &callbacks, &session, &error), 1);
  EXPECT_EQ(takeText(error), "session config is required");
}

TEST_F(SessionFixture, AnIdentityGeneratorThatOnlyRepeatsItselfGivesUpAfterEightTries) {
  static int calls = 0;
  // Always gives the same identity. The first create takes it, and every try of the second then
  // collides with a Session that is still open.
  setSessionIdGeneratorForTesting([] {
    ++calls;
    return std::string("0123456789abcdef01234567");
  });
  Session* first = nullptr;
  ASSERT_EQ(create(&first).status, 0);
  // The first create also called the generator, so the count restarts here to cover the second
  // create alone.
  calls = 0;
  Session* second = nullptr;
  Answer a = create(&second);
  // The generator is shared by later tests, so it is put back before the checks.
  setSessionIdGeneratorForTesting(nullptr);
  EXPECT_EQ(a.status, 7);
  EXPECT_EQ(a.error, "DuvadAvaz error: SessionIdGeneratorBroken");
  EXPECT_EQ(calls, 8);
  EXPECT_EQ(second, nullptr);
  // Only the first Session's hold remains; the create that gave up has returned its own.
  EXPECT_EQ(runtime->tools->holds, 1u);
  EXPECT_EQ(destroySession(first).status, 0);
  EXPECT_TRUE(runtime->tools->identities.empty());
}

TEST_F(SessionFixture, AbortRunTellsUnknownFinishedAndRunningRunsApart) {
  Session* session = nullptr;
  ASSERT_EQ(create(&session).status, 0);
  // The steps below set this core's fields directly, in place of a real Run.
  SessionCore& core = *session->core;

  struct Row {
    std::uint64_t id;
    std::uint32_t reason;
    AbiStatus status;
    std::string_view error;
  };
  // The first row breaks two rules, run id 0 and reason 3, and hears about the reason, so the
  // reason is checked before the id. Run 7 is stale here because this Session has seen no Run yet.
  const Row idle[] = {
      {0, 3, 1, "unknown abort reason"},
      {5, 0, 1, "unknown abort reason"},
      {0, 1, 1, "run_id must be nonzero"},
      {7, 1, 4, "stale run: StaleRun"},
  };
  for (const Row& r : idle) {
    Answer a = abort(session, r.id, r.reason);
    EXPECT_EQ(a.status, r.status) << r.id << " " << r.reason;
    EXPECT_EQ(a.error, r.error);
  }
  EXPECT_EQ(abort(nullptr, 1, 1).error, "session is required");

  // The Run that ended last is told apart from one never seen.
  core.lastRunId = 7;
  Answer late = abort(session, 7, 1);
  EXPECT_EQ(late.status, 5);
  EXPECT_EQ(late.error, "abort too late: AbortTooLate");

  // A running Run: the first reason wins, a second abort changes nothing, another id is stale.
  core.state = static_cast<std::uint8_t>(CoreState::Run);
  core.activeRunId = 8;
  core.lastRunId = 8;
  EXPECT_EQ(abort(session, 8, 1).status, 0);
  EXPECT_EQ(core.state, static_cast<std::uint8_t>(CoreState::AbortRequested));
  EXPECT_EQ(core.abortFlag.load(), 1);
  // Reason 1 is stored as code 5. The second abort, with reason 2, leaves that 5 in place.
  EXPECT_EQ(core.abortCode.load(), 5);
  EXPECT_EQ(abort(session, 8, 2).status, 0);
  EXPECT_EQ(core.abortCode.load(), 5);
  EXPECT_EQ(abort(session, 9, 1).status, 4);
  // Calls inside abort are counted here and have to count themselves out again. A count left above
  // zero would make the core look busy to a later claim.
  EXPECT_EQ(core.cancelCalls, 0u);
  // A code stored before the abort (a failed host callback) is kept.
  core.state = static_cast<std::uint8_t>(CoreState::Run);
  core.abortCode.store(6);
  EXPECT_EQ(abort(session, 8, 2).status, 0);
  EXPECT_EQ(core.abortCode.load(), 6);

  // Teardown waits for the Run; a compaction refuses aborts with InvalidSessionState.
  Answer busy = destroySession(session);
  EXPECT_EQ(busy.status, 3);
  EXPECT_EQ(busy.error, "busy: SessionBusy");
  // Ends the pretended Run, so the answer below comes from the compaction and not from an active
  // id.
  core.activeRunId = 0;
  core.state = static_cast<std::uint8_t>(CoreState::Compacting);
  Answer compacting = abort(session, 3, 1);
  EXPECT_EQ(compacting.status, 6);
  EXPECT_EQ(compacting.error, "invalid state: InvalidSessionState");
  core.state = static_cast<std::uint8_t>(CoreState::Idle);

  // An admitted facade call holds destroySession off at the gate.
  session->admission.callState = static_cast<std::uint8_t>(SessionCallState::RunAdmitted);
  Answer gated = destroySession(session);
  EXPECT_EQ(gated.status, 3);
  EXPECT_EQ(gated.error, "Session has an active facade call");
  session->admission.callState = 0;

  // A snapshot holder keeps teardown off until it gives the core back.
  auto held = acquireSnapshotHold(core);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->identity, core.identity);
  EXPECT_EQ(held->model, "zoziri-sonnet-4-5");
  EXPECT_EQ(destroySession(session).error, "busy: SessionBusy");
  EXPECT_EQ(acquireSnapshotHold(core).error(), Error::SessionBusy);
  releaseSessionCore(core, CoreState::SnapshotHold);

  // A poisoned Session refuses aborts but is destroyed, a failed core too.
  markSessionPoisoned(session->admission);
  Answer poisoned = abort(session, 8, 1);
  EXPECT_EQ(poisoned.status, 6);
  EXPECT_EQ(poisoned.error, "Session is poisoned by a previous admitted Run failure");
  // A failed core can no longer be claimed for work, but teardown has to accept it, or the Session
  // could never be removed.
  core.state = static_cast<std::uint8_t>(CoreState::Failed);
  EXPECT_EQ(destroySession(session).status, 0);
  EXPECT_EQ(destroySession(nullptr).error, "session is required");
}

TEST_F(SessionFixture, ASkillCatalogIsBoundOnlyForItsOwnWorkspaceAndOutlivesTheHostsBox) {
  const std::string other = temp.path() + "/other";
  fs::create_directories(other);
  DuvadAvazSkillCatalog* own = querySkillCatalogAt(workspace);
  DuvadAvazSkillCatalog* foreign = querySkillCatalogAt(other);
  SkillPolicyV1 policy{};
  policy.struct_size = SKILL_POLICY_V1_SIZE;
  // Stays set for the whole test, because a catalog without a policy is refused before the
  // workspace is compared.
  host.skill_policy = &policy;

  host.skill_catalog = foreign;
  Session* session = nullptr;
  Answer wrong = create(&session);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.error, "invalid argument: WrongWorkspace");
  // The rules are checked before the catalog is bound, so a bad rule is what the host hears.
  const AbiText badRule = text("WebFetch(x)");
  PermissionRulesV1 rules{};
  rules.struct_size = 88;
  rules.allow = &badRule;
  rules.allow_count = 1;
  host.permission_rules = &rules;
  // The foreign catalog is still selected, so both the rule and the catalog are wrong; the answer
  // shows which check comes first.
  EXPECT_EQ(create(&session).error, "invalid argument: InvalidRule");
  host.permission_rules = nullptr;

  host.skill_catalog = own;
  Answer bound = create(&session);
  ASSERT_EQ(bound.status, 0) << bound.error;
  EXPECT_TRUE(session->skills.bound);
  AbiBuffer error{};
  // The host gives up both of its references while the Session is open. The Session must have one
  // of its own for the bound catalog to stay alive.
  EXPECT_EQ(abi->skill->releaseSkillCatalog(own, &error), 0);
  EXPECT_EQ(abi->skill->releaseSkillCatalog(foreign, &error), 0);
  // The Session's reference alone keeps the Runtime busy.
  EXPECT_EQ(destroyRuntime().status, 3);
  EXPECT_EQ(destroySession(session).status, 0);
  EXPECT_EQ(destroyRuntime().status, 0);
}

TEST_F(SessionFixture, ThePromptProfileIsCheckedAndKeptAsItsRecord) {
  PromptProfileEntryV1 entries[2]{};
  // Both entries get the same id on purpose. With a count of 1 only the first is seen, and the
  // clash appears once the count is 2.
  for (PromptProfileEntryV1& e : entries) {
    e.struct_size = sizeof(PromptProfileEntryV1);
    e.op = PROMPT_PROFILE_OP_ADD;
    e.id = text("host:a");
    e.order = 5;
    e.text = text("x");
  }
  PromptProfileV1 profile{};
  profile.struct_size = sizeof(PromptProfileV1);
  profile.entries = entries;
  profile.count = 1;
  config_.prompt_profile = &profile;
  Session* session = nullptr;
  ASSERT_EQ(create(&session).status, 0);
  EXPECT_EQ(session->promptProfileRecord.size(), 47u);
  EXPECT_EQ(session->core->promptProfile.entries().size(), 1u);
  EXPECT_EQ(destroySession(session).status, 0);

  // The config points at this local record, so changing the count is enough for the next create.
  // The message counts entries from 0: section 1 is the second one.
  profile.count = 2;
  Answer twice = create(&session);
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.error, "prompt profile section 1 (host:a): the id appears in more than one profile entry");
  EXPECT_EQ(session, nullptr);
}

TEST(SessionCoreClaim, OnlyAnIdleCoreCanBeClaimedAndAFailedOneOnlyTornDown) {
  // A core made by itself is idle and can be claimed without a Session around it.
  SessionCore core;
  EXPECT_TRUE(claimSessionCore(core, CoreState::SettingsUpdate).has_value());
  EXPECT_EQ(claimSessionCore(core, CoreState::SnapshotHold).error(), Error::SessionBusy);
  releaseSessionCore(core, CoreState::SettingsUpdate);
  // The state is idle again, yet a pending cancel call is enough to refuse a claim.
  core.cancelCalls = 1;
  EXPECT_EQ(claimSessionCore(core, CoreState::SnapshotHold).error(), Error::SessionBusy);
  core.cancelCalls = 0;
  // Failed and Closed answer with another error than busy, because no release by a holder will
  // make such a core claimable.
  core.state = static_cast<std::uint8_t>(CoreState::Failed);
  EXPECT_EQ(claimSessionCore(core, CoreState::Run).error(), Error::InvalidSessionState);
  core.state = static_cast<std::uint8_t>(CoreState::Closed);
  EXPECT_EQ(claimSessionCore(core, CoreState::Run).error(), Error::InvalidSessionState);
}

TEST(ModelProfileLookup, TheLongestMatchingPrefixOfTheFamilyWinsAndTheFirstOfEqualOnes) {
  // Puts a distinct mark into the context field, so the looked-up table tells which profile won.
  auto profile = [](std::string prefix, std::uintptr_t mark, std::uint8_t family) {
    ModelProfile p;
    p.prefix = std::move(prefix);
    p.table.context = mark;
    p.family = family;
    return p;
  };
  // For the first case below, the matching prefixes have 0, 7, 13 and 13 characters. The two
  // longest tie and the earlier one, mark 12, wins. Mark 14 is longer than the model id itself and
  // cannot match.
  const std::vector<ModelProfile> profiles{
      profile("", 10, 0),           profile("Zoziri-", 11, 0),        profile("zoziri-sonnet", 12, 0),
      profile("ZOZIRI-SONNET", 13, 0), profile("zoziri-sonnet-4-5-x", 14, 0), profile("gpt", 15, 1),
  };
  struct Case {
    const char* model;
    std::uint8_t kind;
    std::uintptr_t want;
  };
  // Kind 5 is binary 101, and its low two bits give family 1; kind 4 is binary 100 and gives
  // family 0.
  const Case cases[] = {
      {"zoziri-sonnet-4-5", 0, 12},  // 13 is as long, and later
      {"ZOZIRI-OPUS", 0, 11},        // letters compare without case
      {"other", 0, 10},              // the empty prefix matches every id
      {"GPT-5", 1, 15},
      {"GPT-5", 5, 15},              // only the low 2 bits of the kind count
      {"zoziri-sonnet-4-5", 4, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(lookupModelProfile(profiles, c.kind, c.model).context, c.want);
  }
  // No profile of the family: the provider client's own choice.
  const auto fallback = providers::selectDialect(providers::WireFamily::Gemini, "gemini-2.5-pro");
  // The empty prefix belongs to family 0, so it does not catch a model of kind 2.
  EXPECT_EQ(lookupModelProfile(profiles, 2, "gemini-2.5-pro").context, fallback.context);
  EXPECT_EQ(lookupModelProfile(profiles, 2, "gemini-2.5-pro").writeReasoningFields, fallback.writeReasoningFields);
  // An empty profile list falls back in the same way.
  EXPECT_EQ(lookupModelProfile({}, 1, "gpt-5").context, providers::selectDialect(providers::WireFamily::OpenAi, "gpt-5").context);
}

TEST_F(SessionFixture, AShellSessionKeepsItsJobsWhichHoldOffSnapshotsAndEndWithTheSession) {
  Session* session = nullptr;
  ASSERT_EQ(create(&session).status, 0u);
  SessionCore& core = *session->core;
  ASSERT_NE(core.shellJobs, nullptr);
  // The tool context borrows the table that the core owns, so it must not be used after the core
  // is gone.
  EXPECT_EQ(core.toolContext.jobTable, core.shellJobs.get());
  tools::SpawnJobOptions options;
  // Runs long enough to be active through the checks below; the test does not wait for it, since
  // destroying the Session ends it.
  options.command = "sleep 30";
  auto job = tools::spawnShellJob(*core.shellJobs, options);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(countActiveWorkEntries(*core.shellJobs), 1u);
  // The core itself is idle here. The running job alone makes the hold fail.
  EXPECT_EQ(acquireSnapshotHold(core).error(), Error::SessionBusy);
  EXPECT_EQ(core.state, 0u);  // the claim was given back
  EXPECT_EQ(destroySession(session).status, 0u);
  // Signal 0 sends nothing and only asks whether the process exists. A process that has ended but
  // was not waited for still exists, so this also needs the job to have been reaped.
  EXPECT_NE(::kill(job->pid, 0), 0);  // the job's process is gone with the Session

  // A Session without shell tools has no job table.
  setTools({"Read"});
  ASSERT_EQ(create(&session).status, 0u);
  EXPECT_EQ(session->core->shellJobs, nullptr);
  auto hold = acquireSnapshotHold(*session->core);
  ASSERT_TRUE(hold.has_value());
  releaseSessionCore(*session->core, CoreState::SnapshotHold);
  EXPECT_EQ(destroySession(session).status, 0u);
}

TEST(SessionAuthorityIssues, AuthorityIssuesAreCheckedCountedAndCopied) {
  // The skill issue carries no canonical name and is accepted, while the MCP issue needs one.
  AuthorityIssue skill;
  skill.subsystem = 0;
  skill.skillId.fill('a');
  AuthorityIssue mcp;
  mcp.subsystem = 2;
  mcp.serverBindingId.fill(7);
  // Kept in its own string so it can be changed after the copy, which shows whether the copy still
  // depends on it.
  std::string name = "mcp__docs__search";
  mcp.canonicalName = name;
  const std::vector<AuthorityIssue> issues{skill, mcp};
  auto copies = copyAuthorityIssues(issues);
  ASSERT_TRUE(copies.has_value());
  ASSERT_EQ(copies->size(), 2u);
  name.assign("changed");  // the copy keeps its own name
  EXPECT_EQ((*copies)[1].canonicalName, "mcp__docs__search");
  // The ids were not set on the input; copying derives them from each issue's content, so two
  // different issues get different ids.
  EXPECT_EQ((*copies)[0].issueId, *deriveAuthorityIssueId(skill));
  EXPECT_NE((*copies)[0].issueId, (*copies)[1].issueId);

  AuthorityIssue unnamed = mcp;
  unnamed.canonicalName = {};
  // One bad entry fails the whole copy, even behind a good one.
  EXPECT_EQ(copyAuthorityIssues(std::vector<AuthorityIssue>{skill, unnamed}).error(), Error::InvalidState);
  // 4,096 is the largest count accepted and 4,097 the first refused. The entries are all alike, so
  // repeated issues are no error.
  EXPECT_TRUE(copyAuthorityIssues(std::vector<AuthorityIssue>(4096, skill)).has_value());
  EXPECT_EQ(copyAuthorityIssues(std::vector<AuthorityIssue>(4097, skill)).error(), Error::ResourceLimit);
}

TEST_F(SessionFixture, ASessionJustBuiltIsTakenBackOnlyWhenNoCallIsActive) {
  Session* session = nullptr;
  ASSERT_EQ(create(&session).status, 0u);
  // Changes the state under the admission lock and lets go of it on return, before tryBeginClose
  // is called.
  auto setCallState = [&](SessionCallState state) {
    std::lock_guard guard(session->admission.lock);
    session->admission.callState = static_cast<std::uint8_t>(state);
  };
  setCallState(SessionCallState::Snapshot);
  EXPECT_FALSE(tryBeginClose(*session));
  // A refused close leaves the active call's state as it was.
  EXPECT_EQ(session->admission.callState, static_cast<std::uint8_t>(SessionCallState::Snapshot));
  setCallState(SessionCallState::Idle);
  EXPECT_TRUE(tryBeginClose(*session));
  EXPECT_EQ(session->admission.callState, static_cast<std::uint8_t>(SessionCallState::Closing));
  // Takes the Session down by hand in place of destroySession: close the gate, tear down the core,
  // then release what is bound to the Runtime. The handle is not used after the last step.
  ASSERT_TRUE(teardownSessionState(session->core).has_value());
  releaseSessionBindings(session, *runtime);
  // Nothing of the Session holds the Runtime any more.
  EXPECT_EQ(destroyRuntime().status, 0u);
}

}  // namespace
}  // namespace engine::core
