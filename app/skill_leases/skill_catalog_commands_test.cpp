// The skill catalog methods through the real bridge router on the null platform, over stores
// composed in a temp folder, catalogs from the real engine on a real job queue.
#include "app/skills/skill_catalog_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/skill_leases/skill_catalog_leases.h"
#include "app/skill_leases/skill_group_script_test.h"
#include "app/skills/skill_state.h"
#include "app/stores/job_queue.h"
#include "tests/support/scripted_abi.h"
#include "tests/support/temp_dir.h"
#include "ui/bridge/bridge_test_support.h"

namespace app::skills {
namespace {

namespace fs = std::filesystem;
using testing::SkillGroupScript;

// The temporary stream is destroyed at the end of its statement, so the bytes are handed to the
// file before the function returns and code that reads the path next sees them. An existing file
// is replaced, not appended to.
void writeFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << bytes;
}
// A file that cannot be opened reads as an empty string, the same as an empty file. Comparing two
// reads therefore works for a file that does not exist yet, but telling "missing" from "empty"
// needs a separate fs::exists check.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The runtime host's own wake goes nowhere. The tests wait on the coordinator's wake instead,
// which is counted by Wakes.
bool wakeOk(void*) noexcept { return true; }

// Counts the wakes of the catalog jobs, which arrive from another thread, so the count changes
// under the mutex. It is a running total and is not reset: a wake that comes before the test
// starts to wait still counts.
struct Wakes {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  static void wake(void* self) noexcept {
    auto* w = static_cast<Wakes*>(self);
    std::lock_guard lock(w->m);
    ++w->count;
    w->cv.notify_all();
  }
  // n is a total since the fixture was set up, not a number of further wakes. The time limit turns
  // a job that does not report back into a false result instead of a hanging test.
  bool waitFor(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
  }
};

// Fits the job queue to the coordinator's hook: the queue arrives as an untyped pointer, the three
// job pointers are packed into a WorkItem, and the queue's status number goes back unchanged.
std::uint16_t submitToQueue(void* queue, void* job, void (*run)(void*), void (*cancel)(void*)) noexcept {
  const WorkItem item{0, job, run, cancel};
  return submitStoreJob(queue, &item);
}

// The application side of the command hooks. It holds what the tests read back: the page's
// revision, which starts at 1 so that the first visible change makes it 2, and the number of page
// wakes. Setting closing makes the commands see a shutdown.
struct Shell {
  std::uint64_t revision = 1;
  int uiWakes = 0;
  bool closing = false;
  SkillManagementState* state = nullptr;
  // Takes finished loads in and starts requested ones on the calling thread. It passes whatever
  // budget the coordinator holds at that moment, so a test that replaces the budget changes later
  // pumps too.
  static void pump(void* self) {
    SkillManagementState& s = *static_cast<Shell*>(self)->state;
    (void)pumpSkillCatalogs(s, s.catalogs.budget, {}, {});
  }
  static bool shuttingDown(void* self) { return static_cast<Shell*>(self)->closing; }
  // Counts wakes of the page, which are apart from the job wakes in Wakes: a command can wake the
  // page without a job having run, and a finished job does not raise this count by itself.
  static void wake(void* self) { ++static_cast<Shell*>(self)->uiWakes; }
};

// Builds the path a real request takes: route() goes through the bridge router and its policies to
// a handler, the handler works on state_, and loads run as jobs on a real queue against a scripted
// engine. A finished job only signals wakes_; its result enters state_ when the test thread pumps,
// normally through harvest(). Between a request and its harvest the catalog is therefore still
// loading, and a test that expects marks must harvest first.
class SkillCatalogCommandsTest : public ui::bridge::BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // The script's query and release are static functions without a context, so they find their
    // script through this pointer. It has to be set before a job can run and must stay set until
    // the last lease is released.
    SkillGroupScript::current() = &script_;
    scripted_.skill.querySkillCatalog = &SkillGroupScript::query;
    scripted_.skill.releaseSkillCatalog = &SkillGroupScript::release;
    const std::string base = fs::canonical(tmp_.path()).string();
    home_ = base + "/home";
    // The one skill of the tests. Its folder name is the policy key "foo" used in the requests,
    // and as the sole entry it is skills[0] of a loaded catalog.
    writeFile(home_ + "/.agents/skills/foo/SKILL.md", "Foo.\n");
    fs::create_directories(base + "/workbench");
    // The startup files carry an open directory descriptor that belongs to the fixture; TearDown
    // closes it after the stores have stopped using it.
    files_ = readSkillStartupFiles(posixStoreIo(), base + "/workbench");
    enablementFile_ = base + "/workbench/skill-enablement.json";
    ASSERT_TRUE(composeSkillStores(state_, files_.sources, files_.load, posixStoreIo()).has_value());

    RuntimeOpenConfig config;
    config.io = posixStoreIo();
    config.ownerWake = MainLoopWake{nullptr, &wakeOk};
    config.getAbi = &testing_support::ScriptedAbi::get;
    auto host = openDuvadAvazRuntime(config);
    ASSERT_TRUE(host.has_value());
    host_ = *host;
    auto queue = createJobQueue(posixStoreIo(), systemStateAllocator(), 2, 8);
    ASSERT_TRUE(queue.has_value());
    queue_ = *queue;
    SkillCatalogCoordinator& c = state_.catalogs;
    c.io = posixStoreIo();
    c.queue = {queue_, &submitToQueue};
    // Leases come from the real session host, which is what lets the tests ask it how many
    // catalogs are still held.
    c.leases = sessionHostLeaseProvider(*host_);
    c.wake = {&wakes_, &Wakes::wake};
    c.home = home_;
    c.catalogAvailable = true;
    installSkillCatalogHooks(state_);
    shell_.state = &state_;
    // The revision is handed over by address: commands advance shell_.revision itself, and the
    // tests read the result there.
    state_.commands = {&shell_, &Shell::pump, &Shell::wake, &shell_.revision, nullptr, &Shell::shuttingDown};

    appOrigins_ = {"orbel://app"};
    // The policies hold views and pointers into fixture members, not copies. appOrigins_ must not
    // grow or be reassigned after this line, or both policies would point at freed storage.
    policies_[0] = {kSetSkillEnabledMethod, {}, {appOrigins_.data(), 1}};
    policies_[1] = {kRefreshSkillCatalogMethod, {}, {appOrigins_.data(), 1}};
    handlers_ = skillCatalogHandlerEntries(state_);
    ui::bridge::BridgeConfig& bc = settings_.config;
    bc.present = true;
    bc.policy.policyEnabled = true;
    bc.policy.commandPolicies = {policies_.data(), policies_.size()};
    bc.dispatcher = {handlers_.data(), handlers_.size(), nullptr, 0};
    start();
  }
  // The order matters. The catalogs are closed before the queue so that no new load is wanted, and
  // they are finished once the queue has closed and its jobs are settled. The queue is then
  // destroyed, and the host goes after the leases are counted. The script pointer is cleared last
  // because a lease release still goes through it.
  void TearDown() override {
    BridgeTest::TearDown();
    closeSkillCatalogs(state_);
    closeJobQueue(queue_);
    finishSkillCatalogs(state_);
    destroyJobQueue(queue_);
    // Checked after every test of the fixture, so a path that drops a catalog without returning
    // its lease fails here even if the test itself did not look.
    EXPECT_EQ(outstandingCatalogLeases(*host_), 0u);
    EXPECT_EQ(drainSessionHost(*host_), 0);
    destroySessionHost(host_);
    ::close(files_.storeDirectory);
    SkillGroupScript::current() = nullptr;
  }
  // Waits for one more job wake than the harvests before it and then pumps, so call it once per
  // load started. A load left unharvested would let the next harvest return on the old wake and
  // find the newer catalog not ready. The ASSERT leaves this helper alone, not the calling test,
  // which is why callers check ready() themselves.
  void harvest() {
    ASSERT_TRUE(wakes_.waitFor(++expectedWakes_)) << "no wake from the catalog job";
    Shell::pump(&shell_);
  }
  // Sends the personal catalog's current revision, so through this helper only the selection
  // revision can be stale. Workspace id and epoch are fixed to null, which makes a "project" scope
  // sent this way malformed. Tests that need other values build their payload by hand.
  std::string setEnabled(std::string_view id, std::string_view key, std::string_view scope, std::string_view value,
                         std::string_view selection) {
    const std::string payload = std::string(R"({"skillPolicyKey":")") + std::string(key) + R"(","scope":")" +
                                std::string(scope) + R"(","state":")" + std::string(value) +
                                R"(","workspaceId":null,"expectedWorkspaceEpoch":null,"expectedCatalogRevision":")" +
                                revision() + R"(","expectedSelectionRevision":")" + std::string(selection) + R"("})";
    return route(request(id, kSetSkillEnabledMethod, payload));
  }
  // Copies the text, because the catalog it comes from is replaced by a later load or dropped by
  // an unload.
  std::string revision() const { return std::string(state_.catalogs.personal.slot.catalog.revision); }
  // The router's envelope for an answered call. A refusal such as applied:false with a reason also
  // comes in this form, since the handler did its work and has a result.
  static std::string ok(std::string_view id, std::string_view result) {
    return std::string(R"({"id":")") + std::string(id) + R"(","ok":true,"result":)" + std::string(result) + "}";
  }
  // The envelope for a call whose handler returned an error: the error's name becomes the message
  // under the code handler_failed. Malformed requests end here, while refusals for a reason of
  // state use ok().
  static std::string failed(std::string_view id, std::string_view name) {
    return std::string(R"({"id":")") + std::string(id) + R"(","ok":false,"error":{"code":"handler_failed","message":")" +
           std::string(name) + R"("}})";
  }

  testing_support::TempDir tmp_;
  testing_support::ScriptedAbi scripted_;
  SkillGroupScript script_;
  std::string home_, enablementFile_;
  SkillStartupFiles files_;
  SkillManagementState state_;
  Shell shell_;
  SessionHost* host_ = nullptr;
  JobQueue* queue_ = nullptr;
  Wakes wakes_;
  // The number of job wakes harvest() has asked for so far; it moves in step with the running
  // total in wakes_.
  int expectedWakes_ = 0;
  std::vector<std::string_view> appOrigins_;
  std::array<ui::bridge::CommandPolicy, 2> policies_;
  std::array<ui::bridge::BridgeHandlerEntry, 2> handlers_;
};

// Covers the accepted refresh and its three refusals, resetting the state between them so that one
// condition is in force at a time.
TEST_F(SkillCatalogCommandsTest, RefreshStartsOneLoadAtATime) {
  // The test holds this mutex while the scripted query tries to take it, so the first load cannot
  // finish before the second request has arrived. Without it "catalog_loading" would depend on
  // which thread is faster.
  std::mutex hold;
  hold.lock();
  script_.during = [&] { std::lock_guard wait(hold); };
  EXPECT_EQ(route(request("1", kRefreshSkillCatalogMethod, "{}")), ok("1", R"({"accepted":true,"reason":null})"));
  // An accepted refresh is visible to the page at once, before the load is done: the revision goes
  // from 1 to 2. The refused second request leaves it at 2.
  EXPECT_EQ(shell_.revision, 2u);
  EXPECT_EQ(state_.catalogs.personal.generation, 1u);
  EXPECT_EQ(route(request("2", kRefreshSkillCatalogMethod, "{}")), ok("2", R"({"accepted":false,"reason":"catalog_loading"})"));
  EXPECT_EQ(shell_.revision, 2u);
  hold.unlock();
  harvest();
  EXPECT_TRUE(state_.catalogs.personal.slot.ready());
  // Refresh takes an empty object. An unexpected member is an error of the call, not a refusal
  // with accepted:false.
  EXPECT_EQ(route(request("3", kRefreshSkillCatalogMethod, R"({"x":1})")), failed("3", "InvalidBridgePayload"));
  // Changed only after the harvest, when the job that used the callback has finished; earlier it
  // would be written while the job thread may be reading it.
  script_.during = nullptr;
  state_.stores.sourceSettingsLoaded = false;
  EXPECT_EQ(route(request("4", kRefreshSkillCatalogMethod, "{}")), ok("4", R"({"accepted":false,"reason":"catalog_unavailable"})"));
  // Put back so that the next request gets past this condition and is refused for the generation
  // alone.
  state_.stores.sourceSettingsLoaded = true;
  // At the largest generation there is no next number to give a load, so the request is refused.
  // It does not wrap, unlike the window chrome's generation, which goes back to 1.
  state_.catalogs.personal.generation = UINT64_MAX;
  EXPECT_EQ(route(request("5", kRefreshSkillCatalogMethod, "{}")), ok("5", R"({"accepted":false,"reason":"capacity_reached"})"));
}

// Follows one key from enabled to disabled, then repeats the change and tries requests that must
// leave everything as it is.
TEST_F(SkillCatalogCommandsTest, SetEnabledWritesFirstAndThenSwapsTheMarks) {
  requestPersonalSkillCatalogNow(state_);
  harvest();
  ASSERT_TRUE(state_.catalogs.personal.slot.ready());
  ASSERT_TRUE(state_.catalogs.personal.slot.catalog.skills[0].enabled);
  // The page sends the selection revision it last saw, 1, and gets back the one its change
  // produced, 2. The next request has to name 2.
  EXPECT_EQ(setEnabled("1", "foo", "personal", "disabled", "1"), ok("1", R"({"applied":true,"selectionRevision":"2","reason":null})"));
  EXPECT_NE(readFile(enablementFile_).find("\"foo\""), std::string::npos);
  EXPECT_FALSE(state_.catalogs.personal.slot.catalog.skills[0].enabled);
  EXPECT_EQ(state_.catalogs.personal.slot.selectionRevision, 2u);
  const std::uint64_t afterChange = shell_.revision;
  // Loading and harvesting the catalog directly left the page's revision at 1; the applied change
  // alone accounts for the step to 2.
  EXPECT_EQ(afterChange, 2u);

  // The same change again: applied with the same revision, nothing written, the page woken.
  const auto mtime = fs::last_write_time(enablementFile_);
  const int wakes = shell_.uiWakes;
  EXPECT_EQ(setEnabled("2", "foo", "personal", "disabled", "2"), ok("2", R"({"applied":true,"selectionRevision":"2","reason":null})"));
  EXPECT_EQ(fs::last_write_time(enablementFile_), mtime);
  EXPECT_EQ(shell_.uiWakes, wakes + 1);
  EXPECT_EQ(shell_.revision, afterChange);

  struct Case {
    std::string name, key, scope, value, selection, want;
  };
  // At this point "foo" is disabled under selection revision 2. The second case asks for exactly
  // that state but names revision 1 and is still refused, so the revision is compared before a
  // change is recognised as already made. The last three cases are malformed and fail the call
  // instead of being refused.
  const Case cases[] = {
      {"an old selection revision", "foo", "personal", "enabled", "1",
       ok("3", R"({"applied":false,"selectionRevision":null,"reason":"state_changed"})")},
      {"the same change under an old selection revision", "foo", "personal", "disabled", "1",
       ok("3", R"({"applied":false,"selectionRevision":null,"reason":"state_changed"})")},
      {"an unknown key", "nope", "personal", "disabled", "2",
       ok("3", R"({"applied":false,"selectionRevision":null,"reason":"asset_unavailable"})")},
      {"inherit for the personal scope", "foo", "personal", "inherit", "2", failed("3", "InvalidBridgePayload")},
      {"a project without a workspace", "foo", "project", "disabled", "2", failed("3", "InvalidBridgePayload")},
      {"a selection revision with a leading zero", "foo", "personal", "enabled", "02", failed("3", "InvalidBridgeId")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(setEnabled("3", c.key, c.scope, c.value, c.selection), c.want);
  }
  // A catalog revision other than the one shown, with the selection revision still current.
  std::string otherRevision = revision();
  otherRevision.back() = otherRevision.back() == '0' ? '1' : '0';
  // Built by hand because setEnabled() always sends the current catalog revision. The altered one
  // keeps its length and differs in its last character: an ending of '0' becomes '1', and another
  // ending becomes '0'.
  const std::string stale = R"({"skillPolicyKey":"foo","scope":"personal","state":"enabled","workspaceId":null,)"
                            R"("expectedWorkspaceEpoch":null,"expectedCatalogRevision":")" +
                            otherRevision + R"(","expectedSelectionRevision":"2"})";
  EXPECT_EQ(route(request("3", kSetSkillEnabledMethod, stale)),
            ok("3", R"({"applied":false,"selectionRevision":null,"reason":"state_changed"})"));
  // Covers the whole run of refusals above: neither the marks nor the page's revision moved.
  EXPECT_FALSE(state_.catalogs.personal.slot.catalog.skills[0].enabled);
  EXPECT_EQ(shell_.revision, afterChange);
}

// The request is read whole before the state is looked at, except the selection revision: a
// bad member fails the call with its own error even without an application state, and only a
// non-canonical selection revision comes after RuntimeUnavailable.
TEST(SkillSetEnabledRequest, MembersAreCheckedInTheirOrderAroundTheMissingState) {
  // Only the form of a catalog revision is needed here. With no application state there is no
  // catalog to compare it with.
  const std::string digest(64, 'a');
  // The arguments are raw JSON, quotes included, so a case can pass null, a bare number or a text
  // that closes its value and adds a member. For example, "1","x":1 as the selection becomes the
  // value "1" followed by an extra member x.
  const auto payload = [&](std::string_view key, std::string_view scope, std::string_view value,
                           std::string_view workspace, std::string_view epoch, std::string_view catalog,
                           std::string_view selection) {
    return std::string(R"({"skillPolicyKey":)") + std::string(key) + R"(,"scope":)" + std::string(scope) +
           R"(,"state":)" + std::string(value) + R"(,"workspaceId":)" + std::string(workspace) +
           R"(,"expectedWorkspaceEpoch":)" + std::string(epoch) + R"(,"expectedCatalogRevision":)" +
           std::string(catalog) + R"(,"expectedSelectionRevision":)" + std::string(selection) + "}";
  };
  const std::string cat = "\"" + digest + "\"";
  struct Case {
    std::string name, payload, error;
  };
  // RuntimeUnavailable means the request got through its reading and stopped at the missing state;
  // the other errors come before that. So "01" as a selection revision ends in RuntimeUnavailable
  // here, while "02" in the fixture's test, where a state exists, gives InvalidBridgeId. The epoch
  // 18446744073709551616 is one above the 64-bit maximum. The last case inserts 4096 spaces after
  // the opening brace, which leaves the JSON valid, so its size alone is what refuses it.
  const Case cases[] = {
      {"personal, well formed", payload(R"("foo")", R"("personal")", R"("disabled")", "null", "null", cat, R"("0")"),
       "RuntimeUnavailable"},
      {"project, well formed", payload(R"("foo")", R"("project")", R"("inherit")", R"("5")", R"("3")", cat, R"("7")"),
       "RuntimeUnavailable"},
      {"a selection revision with a leading zero",
       payload(R"("foo")", R"("personal")", R"("enabled")", "null", "null", cat, R"("01")"), "RuntimeUnavailable"},
      {"a workspace id with a leading zero",
       payload(R"("foo")", R"("project")", R"("enabled")", R"("05")", R"("3")", cat, R"("1")"), "InvalidBridgeId"},
      {"an epoch past the u64 maximum",
       payload(R"("foo")", R"("project")", R"("enabled")", R"("5")", R"("18446744073709551616")", cat, R"("1")"),
       "InvalidBridgeId"},
      {"a project without a workspace id",
       payload(R"("foo")", R"("project")", R"("enabled")", "null", R"("3")", cat, R"("1")"), "InvalidBridgePayload"},
      {"a project without an epoch",
       payload(R"("foo")", R"("project")", R"("enabled")", R"("5")", "null", cat, R"("1")"), "InvalidBridgePayload"},
      {"a personal change naming a workspace",
       payload(R"("foo")", R"("personal")", R"("enabled")", R"("5")", "null", cat, R"("1")"), "InvalidBridgePayload"},
      {"inherit for the personal scope",
       payload(R"("foo")", R"("personal")", R"("inherit")", "null", "null", cat, R"("1")"), "InvalidBridgePayload"},
      {"another scope", payload(R"("foo")", R"("team")", R"("enabled")", "null", "null", cat, R"("1")"),
       "InvalidBridgePayload"},
      {"another state", payload(R"("foo")", R"("personal")", R"("on")", "null", "null", cat, R"("1")"),
       "InvalidBridgePayload"},
      {"an empty key", payload(R"("")", R"("personal")", R"("enabled")", "null", "null", cat, R"("1")"),
       "InvalidBridgePayload"},
      {"an empty catalog revision",
       payload(R"("foo")", R"("personal")", R"("enabled")", "null", "null", R"("")", R"("1")"), "InvalidBridgePayload"},
      {"a workspace id as a number",
       payload(R"("foo")", R"("project")", R"("enabled")", "5", R"("3")", cat, R"("1")"), "InvalidBridgePayload"},
      {"a selection revision as a number",
       payload(R"("foo")", R"("personal")", R"("enabled")", "null", "null", cat, "1"), "InvalidBridgePayload"},
      {"a member missing",
       R"({"skillPolicyKey":"foo","scope":"personal","state":"enabled","workspaceId":null,"expectedWorkspaceEpoch":null,)"
       R"("expectedSelectionRevision":"1"})",
       "InvalidBridgePayload"},
      {"a member more", payload(R"("foo")", R"("personal")", R"("enabled")", "null", "null", cat, R"("1","x":1)"),
       "InvalidBridgePayload"},
      {"a member twice", payload(R"("foo","skillPolicyKey":"foo")", R"("personal")", R"("enabled")", "null", "null",
                                 cat, R"("1")"),
       "InvalidBridgePayload"},
      {"over 4096 bytes",
       payload(R"("foo")", R"("personal")", R"("enabled")", "null", "null", cat, R"("1")").insert(1, 4096, ' '),
       "InvalidBridgePayload"},
  };
  char buffer[256];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ui::bridge::BridgeCall call{"1", kSetSkillEnabledMethod, c.payload, "orbel://app", 1, "main"};
    // Called directly, without the router, so the null state reaches the handler and the bare
    // error name can be compared.
    auto r = handleSetSkillEnabled(nullptr, call, buffer, sizeof buffer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

// When the flush after the rename fails, the new file may or may not survive, so neither the old
// nor the new marks can be shown as true. The store records that the outcome is unknown, and
// catalogs built on it are dropped.
TEST_F(SkillCatalogCommandsTest, AWriteOfUnknownOutcomeDropsEveryCatalogAndRefusesWhatFollows) {
  requestPersonalSkillCatalogNow(state_);
  harvest();
  ASSERT_TRUE(state_.catalogs.personal.slot.ready());
  FaultingIo faulting(posixStoreIo());
  faulting.arm(IoOp::fsync, 2);  // the final file's flush after the rename
  // Only the state's own io is made to fail. The coordinator was given its io separately in SetUp,
  // so the reload further down is not hit by this fault.
  state_.io = faulting.io();
  // Taken before the write, since the catalog it names is gone afterwards. The same payload is
  // sent a second time at the end of the test.
  const std::string rev = revision();
  const std::string payload = R"({"skillPolicyKey":"foo","scope":"personal","state":"disabled","workspaceId":null,)"
                              R"("expectedWorkspaceEpoch":null,"expectedCatalogRevision":")" +
                              rev + R"(","expectedSelectionRevision":"1"})";
  EXPECT_EQ(route(request("1", kSetSkillEnabledMethod, payload)),
            ok("1", R"({"applied":false,"selectionRevision":null,"reason":"local_storage_failed"})"));
  state_.io = posixStoreIo();
  EXPECT_EQ(state_.stores.enablementHealth, SkillStoreHealth::outcomeUnknown);
  EXPECT_FALSE(state_.catalogs.personal.slot.ready());
  // The lease is returned within the failing call itself, before the next pump.
  EXPECT_EQ(outstandingCatalogLeases(*host_), 0u);
  EXPECT_EQ(shell_.revision, 2u);  // the health changed
  // The reload the unload asked for finds no usable enablement: unavailable.
  Shell::pump(&shell_);
  harvest();
  EXPECT_FALSE(state_.catalogs.personal.slot.ready());
  EXPECT_EQ(state_.catalogs.personal.availability, CatalogAvailability::unavailable);
  // The repeated payload names a catalog that is no longer loaded, yet the reason is the storage
  // and not the catalog: the store's health is checked first.
  EXPECT_EQ(route(request("2", kSetSkillEnabledMethod, payload)),
            ok("2", R"({"applied":false,"selectionRevision":null,"reason":"local_storage_failed"})"));
}

// The counterpart to the unknown outcome: here the first flush fails, before the rename, so the
// document on disk is certainly the old one. The catalogs can stay, and the health becomes
// writeFailed, which a later save can clear.
TEST_F(SkillCatalogCommandsTest, AFailedWriteKeepsTheMarksAndTheNextSaveMakesTheHealthReady) {
  requestPersonalSkillCatalogNow(state_);
  harvest();
  ASSERT_TRUE(state_.catalogs.personal.slot.ready());
  // The byte budget sees the swap only: old charge for new, once per catalog.
  static std::vector<std::pair<std::uint64_t, std::uint64_t>> moves;
  // The budget callbacks are plain function pointers and cannot capture, so the record is static.
  // It outlives the test and has to be emptied for a repeated run in the same process.
  moves.clear();
  // The first callback reports unlimited room, so the budget refuses nothing here; the second
  // notes the old and new charge of a swap.
  state_.catalogs.budget = {nullptr, [](void*, std::uint64_t) noexcept { return UINT64_MAX; },
                            [](void*, std::uint64_t from, std::uint64_t to) noexcept { moves.emplace_back(from, to); }};
  // Kept from before the swap, because afterwards the slot shows the charge of the new copy.
  const std::uint64_t charge = state_.catalogs.personal.slot.charge;
  const std::string before = readFile(enablementFile_);
  FaultingIo faulting(posixStoreIo());
  faulting.arm(IoOp::fsync, 1);  // the temporary file's flush
  state_.io = faulting.io();
  const int wakes = shell_.uiWakes;
  EXPECT_EQ(setEnabled("1", "foo", "personal", "disabled", "1"),
            ok("1", R"({"applied":false,"selectionRevision":null,"reason":"local_storage_failed"})"));
  state_.io = posixStoreIo();
  EXPECT_EQ(state_.stores.enablementHealth, SkillStoreHealth::writeFailed);
  // The stored settings in memory were not moved ahead of the file: after a failed write the
  // document, the marks and the selection revision still agree on the old state.
  EXPECT_TRUE(state_.stores.enablement.userDisabledKeys.empty());
  ASSERT_TRUE(state_.catalogs.personal.slot.ready());
  EXPECT_TRUE(state_.catalogs.personal.slot.catalog.skills[0].enabled);
  EXPECT_EQ(state_.catalogs.personal.slot.selectionRevision, 1u);
  EXPECT_EQ(readFile(enablementFile_), before);
  EXPECT_EQ(shell_.revision, 2u);  // the health changed, so the page is told
  EXPECT_EQ(shell_.uiWakes, wakes);  // but a refusal does not wake it
  EXPECT_TRUE(moves.empty());
  // write_failed still takes commands; the next save is the same request.
  EXPECT_EQ(setEnabled("2", "foo", "personal", "disabled", "1"),
            ok("2", R"({"applied":true,"selectionRevision":"2","reason":null})"));
  EXPECT_EQ(state_.stores.enablementHealth, SkillStoreHealth::ready);
  EXPECT_FALSE(state_.catalogs.personal.slot.catalog.skills[0].enabled);
  // The health turning ready and the new marks reach the page as one step, from 2 to 3.
  EXPECT_EQ(shell_.revision, 3u);
  // A single entry for two requests: the failed one did not get as far as a swap and moved no
  // bytes.
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].first, charge);
  EXPECT_EQ(moves[0].second, state_.catalogs.personal.slot.charge);
  state_.catalogs.budget = {};
  // Unreadable or corrupt documents refuse changes before anything is looked at.
  for (SkillStoreHealth h : {SkillStoreHealth::unavailable, SkillStoreHealth::readFailed, SkillStoreHealth::corrupt}) {
    // The health is set by hand. The request is otherwise valid for the current state, so the
    // refusal can come from the health alone.
    state_.stores.enablementHealth = h;
    EXPECT_EQ(setEnabled("3", "foo", "personal", "enabled", "2"),
              ok("3", R"({"applied":false,"selectionRevision":null,"reason":"local_storage_failed"})"));
  }
  EXPECT_EQ(shell_.revision, 3u);
  state_.stores.enablementHealth = SkillStoreHealth::ready;
  // Without its folder the document cannot be written: refused before a write is tried, so the
  // health stays ready and the page's revision where it was.
  const int directory = state_.stores.enablementDirectory;
  state_.stores.enablementDirectory = -1;
  EXPECT_EQ(setEnabled("3", "foo", "personal", "enabled", "2"),
            ok("3", R"({"applied":false,"selectionRevision":null,"reason":"local_storage_failed"})"));
  state_.stores.enablementDirectory = directory;
  EXPECT_EQ(state_.stores.enablementHealth, SkillStoreHealth::ready);
  EXPECT_EQ(shell_.revision, 3u);
  // Again a request that would otherwise apply, with key and selection revision current; only the
  // shutdown refuses it.
  shell_.closing = true;
  EXPECT_EQ(setEnabled("4", "foo", "personal", "enabled", "2"),
            ok("4", R"({"applied":false,"selectionRevision":null,"reason":"shutting_down"})"));
}

// A selection copy is charged to the state's byte budget in place of the catalog it replaces:
// when the budget no longer holds it the change is refused before anything is written, and the
// catalog keeps its marks.
TEST_F(SkillCatalogCommandsTest, ASelectionThatNoLongerFitsTheBudgetIsRefusedBeforeTheWrite) {
  requestPersonalSkillCatalogNow(state_);
  harvest();
  ASSERT_TRUE(state_.catalogs.personal.slot.ready());
  static std::uint64_t room;
  static int moves;
  static std::uint64_t released;  // the charge the budget was asked to count as given back
  // One byte less than the loaded catalog is charged. The retry below sets room to exactly that
  // charge and succeeds, so the two requests stand on either side of the limit.
  room = state_.catalogs.personal.slot.charge - 1;
  moves = 0;
  released = 0;
  state_.catalogs.budget = {nullptr,
                            [](void*, std::uint64_t oldCharge) noexcept {
                              released = oldCharge;
                              return room;
                            },
                            [](void*, std::uint64_t, std::uint64_t) noexcept { ++moves; }};
  // Asked separately because readFile() gives an empty text for a missing file, and a refused
  // change must not create the document either.
  const bool existed = fs::exists(enablementFile_);
  const std::string before = existed ? readFile(enablementFile_) : std::string();
  const std::uint64_t pageRevision = shell_.revision;
  EXPECT_EQ(setEnabled("1", "foo", "personal", "disabled", "1"),
            ok("1", R"({"applied":false,"selectionRevision":null,"reason":"capacity_reached"})"));
  EXPECT_EQ(released, state_.catalogs.personal.slot.charge) << "the catalog replaced is counted as given back";
  EXPECT_EQ(fs::exists(enablementFile_), existed);
  if (existed) {
    EXPECT_EQ(readFile(enablementFile_), before);
  }
  EXPECT_TRUE(state_.stores.enablement.userDisabledKeys.empty());
  EXPECT_TRUE(state_.catalogs.personal.slot.catalog.skills[0].enabled);
  EXPECT_EQ(state_.catalogs.personal.slot.selectionRevision, 1u);
  // Lack of room is not a storage fault, so the store's health does not change and the page's
  // revision has no reason to move.
  EXPECT_EQ(state_.stores.enablementHealth, SkillStoreHealth::ready);
  EXPECT_EQ(shell_.revision, pageRevision);
  EXPECT_EQ(moves, 0);
  // With room for the copy the same request goes through.
  room = state_.catalogs.personal.slot.charge;
  EXPECT_EQ(setEnabled("2", "foo", "personal", "disabled", "1"),
            ok("2", R"({"applied":true,"selectionRevision":"2","reason":null})"));
  EXPECT_EQ(moves, 1);
  state_.catalogs.budget = {};
}

// A workspace catalog: a project override changes its marks only; a personal change reaches it
// through its own scope.
TEST_F(SkillCatalogCommandsTest, ProjectOverridesAndPersonalChangesReachTheWorkspaceCatalog) {
  const std::string root = fs::canonical(tmp_.path()).string() + "/ws";
  fs::create_directories(root);
  // The registry: workspace 5 is usable at epoch 3, and already at epoch 4 where the coordinator
  // still holds 3; 7 is not usable, the rest unknown.
  state_.commands.checkWorkspace = [](void*, std::uint64_t id, std::uint64_t epoch) -> std::uint16_t {
    // The hook answers with an error number, where 0 means the workspace may be used at that
    // epoch.
    if (id == 7) return errorNumber(Error::WorkspaceUnavailable);
    if (id != 5) return errorNumber(Error::UnknownWorkspace);
    return epoch == 3 || epoch == 4 ? 0 : errorNumber(Error::WorkspaceEpochMismatch);
  };
  ASSERT_TRUE(syncSkillCatalogWorkspace(state_, 5, 3, root, true, false).has_value());
  Shell::pump(&shell_);
  // Syncing a workspace only registers it; the pump before this line starts the load being waited
  // for. A personal load begun with requestPersonalSkillCatalogNow() needs no such pump.
  harvest();
  SkillCatalogWorkspace* w = findSkillCatalogWorkspace(state_, 5);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->scope.slot.ready());
  // The personal catalog is left unloaded on purpose: the first personal change further down
  // depends on it.
  ASSERT_FALSE(state_.catalogs.personal.slot.ready());
  SkillCatalogSlot& slot = w->scope.slot;
  ASSERT_EQ(slot.catalog.skillCount, 1u);
  ASSERT_TRUE(slot.catalog.skills[0].enabled);
  // The revision of the workspace's catalog. Inside this test the name hides the fixture's
  // revision(), which setEnabled() still uses for the personal catalog.
  const std::string revision(slot.catalog.revision);
  auto project = [&](std::string_view id, std::string_view workspace, std::string_view epoch, std::string_view value,
                     std::uint64_t selection) {
    const std::string payload = std::string(R"({"skillPolicyKey":"foo","scope":"project","state":")") +
                                std::string(value) + R"(","workspaceId":")" + std::string(workspace) +
                                R"(","expectedWorkspaceEpoch":")" + std::string(epoch) +
                                R"(","expectedCatalogRevision":")" + revision + R"(","expectedSelectionRevision":")" +
                                std::to_string(selection) + R"("})";
    return route(request(id, kSetSkillEnabledMethod, payload));
  };
  const std::uint64_t first = slot.selectionRevision;
  const std::string refused = R"({"applied":false,"selectionRevision":null,"reason":")";
  // Two checks lead to workspace_changed. Epoch 4 passes the registry but differs from the 3 the
  // coordinator holds, while epoch 9 is refused by the registry itself. Workspaces 6, unknown, and
  // 7, not usable, both become workspace_unavailable. Epoch "0" is a well-formed number, so it is
  // refused like the other wrong epochs and not as a bad id.
  EXPECT_EQ(project("1", "5", "4", "disabled", first), ok("1", refused + R"(workspace_changed"})"));
  EXPECT_EQ(project("1", "5", "9", "disabled", first), ok("1", refused + R"(workspace_changed"})"));
  EXPECT_EQ(project("1", "6", "3", "disabled", first), ok("1", refused + R"(workspace_unavailable"})"));
  EXPECT_EQ(project("1", "7", "3", "disabled", first), ok("1", refused + R"(workspace_unavailable"})"));
  EXPECT_EQ(project("1", "5", "0", "disabled", first), ok("1", refused + R"(workspace_changed"})"));
  EXPECT_TRUE(slot.catalog.skills[0].enabled);

  const std::string applied = R"({"applied":true,"selectionRevision":")";
  const std::uint64_t second = first + 1;
  EXPECT_EQ(project("2", "5", "3", "disabled", first), ok("2", applied + std::to_string(second) + R"(","reason":null})"));
  EXPECT_FALSE(slot.catalog.skills[0].enabled);
  EXPECT_EQ(slot.selectionRevision, second);
  // The override is stored under the workspace; the user's own list of disabled keys stays empty,
  // so other workspaces are not affected by it.
  EXPECT_TRUE(state_.stores.enablement.userDisabledKeys.empty());
  // The same override again: applied under the same revision, nothing written (a write would
  // put a new file in place), the page woken and its revision left.
  const auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(enablementFile_.c_str(), &st), 0);
    return st.st_ino;
  };
  const ino_t written = inode();
  const int wakes = shell_.uiWakes;
  const std::uint64_t pageRevision = shell_.revision;
  EXPECT_EQ(project("2", "5", "3", "disabled", second), ok("2", applied + std::to_string(second) + R"(","reason":null})"));
  EXPECT_EQ(inode(), written);
  EXPECT_EQ(shell_.uiWakes, wakes + 1);
  EXPECT_EQ(shell_.revision, pageRevision);
  const std::uint64_t third = second + 1;
  // "inherit" takes the override away, and the mark falls back to the user's setting, which still
  // has "foo" enabled. It is a change like the others and gets a new selection revision.
  EXPECT_EQ(project("3", "5", "3", "inherit", second), ok("3", applied + std::to_string(third) + R"(","reason":null})"));
  EXPECT_TRUE(slot.catalog.skills[0].enabled);

  // A personal change with only the workspace catalog loaded: the workspace's copy follows it.
  const std::string personal = R"({"skillPolicyKey":"foo","scope":"personal","state":"disabled","workspaceId":null,)"
                               R"("expectedWorkspaceEpoch":null,"expectedCatalogRevision":")" +
                               revision + R"(","expectedSelectionRevision":"0"})";
  // A personal change needs the personal catalog even when a workspace catalog with the same key
  // is loaded. Its absence fails the call, where a stale revision would only be refused.
  EXPECT_EQ(route(request("4", kSetSkillEnabledMethod, personal)),
            failed("4", "CatalogUnavailable"));  // the personal catalog is not loaded
  requestPersonalSkillCatalogNow(state_);
  harvest();
  ASSERT_TRUE(state_.catalogs.personal.slot.ready());
  // The personal harvest asked for the workspace catalog again; take that one in too.
  harvest();
  // Looked up again after the pumps in between instead of relying on the earlier pointer.
  w = findSkillCatalogWorkspace(state_, 5);
  ASSERT_TRUE(w->scope.slot.ready());
  const std::uint64_t workspaceBefore = w->scope.slot.selectionRevision;
  // Project and personal changes draw their numbers from one sequence in the document: the two
  // project changes before used up the numbers below, so this personal one is answered with 4.
  EXPECT_EQ(setEnabled("5", "foo", "personal", "disabled", std::to_string(state_.catalogs.personal.slot.selectionRevision)),
            ok("5", R"({"applied":true,"selectionRevision":"4","reason":null})"));  // the document's next
  EXPECT_FALSE(state_.catalogs.personal.slot.catalog.skills[0].enabled);
  EXPECT_FALSE(w->scope.slot.catalog.skills[0].enabled);
  EXPECT_NE(w->scope.slot.selectionRevision, workspaceBefore);

  // A personal change whose personal copy no longer fits the budget is refused whole, though the
  // workspace's copy, prepared after it, would fit: nothing written, neither catalog marked.
  static int asks;
  // Static because the callback cannot capture. It answers the first question with no room and
  // later ones with unlimited room, which would let the workspace's copy through if it were still
  // prepared.
  asks = 0;
  state_.catalogs.budget = {nullptr,
                            [](void*, std::uint64_t) noexcept -> std::uint64_t { return asks++ == 0 ? 0 : UINT64_MAX; },
                            nullptr};
  const ino_t beforeRefusal = inode();
  EXPECT_EQ(setEnabled("6", "foo", "personal", "enabled", "4"), ok("6", refused + R"(capacity_reached"})"));
  state_.catalogs.budget = {};
  EXPECT_EQ(asks, 1) << "nothing is prepared after the first refusal";
  EXPECT_EQ(inode(), beforeRefusal);
  EXPECT_FALSE(state_.catalogs.personal.slot.catalog.skills[0].enabled);
  EXPECT_FALSE(w->scope.slot.catalog.skills[0].enabled);
  EXPECT_EQ(state_.catalogs.personal.slot.selectionRevision, 4u);
}

// The reply is written whole or not at all: one byte short of it the call fails with
// NoSpaceLeft instead of handing the page a cut text.
TEST_F(SkillCatalogCommandsTest, AReplyThatDoesNotFitTheBufferFailsWithNoSpaceLeft) {
  // A shutdown is refused before a catalog is needed, so a fixed reply of known length is
  // available without loading anything. The "r" in the payload only has to be a text that is not
  // empty.
  shell_.closing = true;
  const std::string payload = R"({"skillPolicyKey":"foo","scope":"personal","state":"disabled","workspaceId":null,)"
                              R"("expectedWorkspaceEpoch":null,"expectedCatalogRevision":"r",)"
                              R"("expectedSelectionRevision":"1"})";
  // The handler's own text, without the envelope with the id that the router puts around it.
  constexpr std::string_view kWant = R"({"applied":false,"selectionRevision":null,"reason":"shutting_down"})";
  const ui::bridge::BridgeCall call{"1", kSetSkillEnabledMethod, payload, "orbel://app", 1, "main"};
  // Exactly as long as the reply: the first call shows that no extra byte, such as a terminator,
  // is needed, and the second is told there is one byte less.
  std::string buffer(kWant.size(), '\0');
  auto whole = handleSetSkillEnabled(&state_, call, buffer.data(), buffer.size());
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(*whole, kWant);
  auto cut = handleSetSkillEnabled(&state_, call, buffer.data(), buffer.size() - 1);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "NoSpaceLeft");
  shell_.closing = false;
}

// A personal-only workspace's catalog follows the user's settings alone when a personal change
// marks it again: the workspace's own override of the key plays no part.
TEST_F(SkillCatalogCommandsTest, APersonalChangeMarksAPersonalOnlyWorkspaceByTheUsersSettings) {
  const std::string root = fs::canonical(tmp_.path()).string() + "/ws";
  fs::create_directories(root);
  state_.commands.checkWorkspace = [](void*, std::uint64_t id, std::uint64_t epoch) -> std::uint16_t {
    return id == 5 && epoch == 3 ? 0 : errorNumber(Error::UnknownWorkspace);
  };
  SkillEnablementDocument& doc = state_.stores.enablement;
  // Placed in memory before the workspace is synced, so the override is there when its catalog is
  // first marked. With lastRevision at 2, the first change below is answered with 3.
  doc.lastRevision = 2;
  doc.workspaces = {WorkspaceSkillOverrides{5, 2, {}, {"foo"}}};
  // The last argument makes the workspace personal-only; it is false in the sync of the test with
  // project overrides.
  ASSERT_TRUE(syncSkillCatalogWorkspace(state_, 5, 3, root, true, true).has_value());
  Shell::pump(&shell_);
  harvest();
  requestPersonalSkillCatalogNow(state_);
  harvest();
  ASSERT_TRUE(state_.catalogs.personal.slot.ready());
  harvest();
  SkillCatalogWorkspace* w = findSkillCatalogWorkspace(state_, 5);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->scope.slot.ready());
  ASSERT_EQ(w->scope.slot.catalog.skillCount, 1u);
  // The mark follows the user's setting three times: enabled here, disabled after the first change
  // and enabled after the second. An override that took part could not agree with both values.
  EXPECT_TRUE(w->scope.slot.catalog.skills[0].enabled);

  // Refers to the slot and not to the catalog in it: a change swaps the catalog inside the slot,
  // so later reads through this reference see the new marks.
  const SkillCatalogSlot& personal = state_.catalogs.personal.slot;
  EXPECT_EQ(setEnabled("1", "foo", "personal", "disabled", std::to_string(personal.selectionRevision)),
            ok("1", R"({"applied":true,"selectionRevision":"3","reason":null})"));
  EXPECT_FALSE(w->scope.slot.catalog.skills[0].enabled);
  EXPECT_EQ(setEnabled("2", "foo", "personal", "enabled", "3"),
            ok("2", R"({"applied":true,"selectionRevision":"4","reason":null})"));
  EXPECT_TRUE(personal.catalog.skills[0].enabled);
  EXPECT_TRUE(w->scope.slot.catalog.skills[0].enabled);
  // The workspace's copy carries the same selection revision as the personal change that marked
  // it.
  EXPECT_EQ(w->scope.slot.selectionRevision, 4u);
}

}  // namespace
}  // namespace app::skills
