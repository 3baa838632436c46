#include "app/snapshot/workspace_methods.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/snapshot/composed_state_test.h"
#include "app/snapshot/snapshot_document.h"
#include "app/base/io.h"
#include "app/skills/skill_enablement.h"
#include "app/skills/skill_management_store.h"
#include "app/stores/history_vocabulary.h"
#include "app/stores/workspace_registry.h"
#include "app/tasks/runtime/task_runtime.h"
#include "ui/bridge/bridge_test_support.h"

namespace app::snapshot {
namespace {

class WorkspaceMethodsTest : public ui::bridge::BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    bridge_.inFlight = &inFlight_;
    methods_.bridge = &bridge_;
    methods_.wake = {&wakes_, [](void* c) noexcept -> std::uint16_t {
                       ++*static_cast<int*>(c);
                       return 0;
                     }};
    const auto entries = workspaceBridgeEntries(methods_);
    handlers_[0] = {"orvane.events.connect", &bridge_, connectUiConnectionForTesting};
    handlers_[1] = {"orvane.events.disconnect", &bridge_, disconnectUiConnectionForTesting};
    for (std::size_t i = 0; i < entries.size(); ++i) handlers_[2 + i] = entries[i];
    for (std::size_t i = 0; i < handlers_.size(); ++i)
      policies_[i] = {handlers_[i].name, {}, {origins_.data(), origins_.size()}};
    settings_.config.present = true;
    settings_.config.dispatcher = {handlers_.data(), handlers_.size(), nullptr, 0};
    settings_.config.policy.policyEnabled = true;
    settings_.config.policy.commandPolicies = {policies_.data(), policies_.size()};
    start();
    platform_ = ui::null_platform::nullPlatformInterface(*platformState_);
    methods_.dialog = {this, [](void* self, const ui::OpenDialogOptions* o, char* buffer, std::size_t capacity,
                                std::size_t* count, std::size_t* bytes) {
                         auto* t = static_cast<WorkspaceMethodsTest*>(self);
                         const ui::PlatformError e =
                             t->platform_.slots.showOpenDialog(t->platform_.context, o, buffer, capacity, count, bytes);
                         if (t->duringDialog_) t->duringDialog_();
                         return e;
                       }};
    composed_ = std::make_unique<ComposedState>(tmp_);
    restart();
    connect();
  }
  void TearDown() override {
    methods_.workbench = nullptr;
    composed_.reset();
    BridgeTest::TearDown();
  }
  Workbench& wb() { return *composed_->workbench(); }
  void restart(IoInterface io = posixStoreIo()) { methods_.workbench = composed_->compose(io); }

  std::string call(std::string_view command, std::string_view payload, std::uint64_t window = 1) {
    const std::string id = std::to_string(++counter_);
    const std::string reply = route(request(id, command, payload), "orbel://app", window);
    const std::string prefix = "{\"id\":\"" + id + "\",";
    EXPECT_TRUE(reply.starts_with(prefix)) << reply;
    return reply.starts_with(prefix) ? "{" + reply.substr(prefix.size()) : reply;
  }
  static std::string ok(std::string_view result) { return "{\"ok\":true,\"result\":" + std::string(result) + "}"; }
  static std::string failed(std::string_view name) {
    return "{\"ok\":false,\"error\":{\"code\":\"handler_failed\",\"message\":\"" + std::string(name) + "\"}}";
  }
  void connect() { ASSERT_NE(call("orvane.events.connect", "{}").find("\"ok\":true"), std::string::npos); }
  void answer(std::vector<std::string> paths) {
    ui::null_platform::queueDialogAnswer(*platformState_, {ui::null_platform::DialogAnswer::Kind::paths,
                                                           std::move(paths), ui::PlatformError::Success});
  }
  void cancel() {
    ui::null_platform::queueDialogAnswer(*platformState_,
                                         {ui::null_platform::DialogAnswer::Kind::cancel, {}, ui::PlatformError::Success});
  }
  std::string choose(const std::string& path) {
    answer({path});
    return call("orvane.workspaces.choose", "{}");
  }
  std::string folder(const std::string& name) {
    const std::string path = tmp_.file(name);
    ::mkdir(path.c_str(), 0700);
    return realPathOf(path);
  }
  // One member of the snapshot document, built over the composed state.
  std::string member(std::string_view key) {
    SnapshotState state;
    state.workbench = &wb();
    std::vector<char> buffer(4u << 20);
    auto text = buildWorkbenchSnapshot(state, buffer.data(), buffer.size());
    EXPECT_TRUE(text.has_value());
    if (!text) return {};
    const std::string doc(*text);
    const std::string lead = ",\"" + std::string(key) + "\":";
    std::size_t from = doc.find(lead);
    if (key == "workspaces") from = doc.find(lead, doc.find("\"mcp\":"));
    if (from == std::string::npos) return {};
    from += lead.size();
    std::size_t depth = 0;
    std::size_t to = from;
    bool inString = false;
    for (; to < doc.size(); ++to) {
      const char ch = doc[to];
      if (inString) {
        if (ch == '\\') ++to;
        else if (ch == '"') inString = false;
        continue;
      }
      if (ch == '"') inString = true;
      else if (ch == '{' || ch == '[') ++depth;
      else if (ch == '}' || ch == ']') {
        if (depth == 0) break;
        if (--depth == 0) {
          ++to;
          break;
        }
      } else if (ch == ',' && depth == 0) {
        break;
      }
    }
    return doc.substr(from, to - from);
  }
  std::string rootMember() { return member("automaticWorkspaceRoot"); }
  std::string generationPayload(std::string_view g) {
    return "{\"expectedGeneration\":\"" + std::string(g) + "\"}";
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  testing_support::TempDir tmp_;
  // Outlives the composed state, which a test may compose over it.
  FaultingIo faulting_{posixStoreIo()};
  std::unique_ptr<ComposedState> composed_;
  std::uint64_t inFlight_ = 0;  // the page connection's in-flight counter
  SnapshotBridgeContext bridge_;
  WorkspaceMethodsContext methods_;
  ui::PlatformInterface platform_{};
  std::function<void()> duringDialog_;
  int wakes_ = 0;
  std::array<ui::bridge::BridgeHandlerEntry, 6> handlers_{};
  std::array<ui::bridge::CommandPolicy, 6> policies_{};
  std::uint64_t counter_ = 0;
};

TEST_F(WorkspaceMethodsTest, ChoosingAFolderThroughALinkRegistersItsResolvedPath) {
  const std::string real = folder("Proj");
  const std::string link = tmp_.file("link-to-proj");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

  EXPECT_EQ(choose(link), ok(R"({"selected":true,"workspaceId":"1"})"));
  const ui::null_platform::DialogRecord& asked = platformState_->lastDialog;
  EXPECT_EQ(asked.title, "Choose a workspace");
  EXPECT_EQ(asked.defaultPath, "");
  EXPECT_TRUE(asked.patterns.empty());
  EXPECT_TRUE(asked.allowDirectories);
  EXPECT_FALSE(asked.allowMultiple);
  EXPECT_EQ(wakes_, 1);
  const std::string listed = member("workspaces");
  EXPECT_TRUE(listed.starts_with(R"([{"id":"1","epoch":"1","kind":"manual","displayName":"Proj",)"
                                 R"("canonicalRoot":")" + real + "\"")) << listed;
  EXPECT_NE(listed.find(R"("recentOrder":"1")"), std::string::npos) << listed;
  // The catalog slot follows the row: enabled for a visible manual workspace.
  const WorkspaceSkillSlot* slot = findWorkspaceEntry(wb(), 1);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->enabled, 1);
  EXPECT_EQ(slot->text.view(), real);

  // The same folder again keeps the id and the epoch and moves the recent order forward.
  EXPECT_EQ(choose(real), ok(R"({"selected":true,"workspaceId":"1"})"));
  EXPECT_NE(member("workspaces").find(R"("epoch":"1")"), std::string::npos);
  EXPECT_NE(member("workspaces").find(R"("recentOrder":"2")"), std::string::npos);

  // A restart reads it back from the history.
  restart();
  const std::string reloaded = member("workspaces");
  EXPECT_TRUE(reloaded.starts_with(R"([{"id":"1","epoch":"1","kind":"manual","displayName":"Proj",)"))
      << reloaded;
  EXPECT_NE(reloaded.find(R"("recentOrder":"2")"), std::string::npos) << reloaded;

  // A closed dialog answers that nothing was chosen and changes nothing.
  const std::uint64_t revision = wb().revision;
  const std::uint64_t nextOrder = wb().nextWorkspaceRecentOrder;
  cancel();
  EXPECT_EQ(call("orvane.workspaces.choose", "{}"), ok(R"({"selected":false})"));
  EXPECT_EQ(wb().revision, revision);
  EXPECT_EQ(wb().nextWorkspaceRecentOrder, nextOrder);
  EXPECT_EQ(inFlight_, 0u);
}

TEST_F(WorkspaceMethodsTest, FoldersThatDifferOnlyInCaseAreTwoWorkspaces) {
  const std::string upper = folder("Proj");
  const std::string lower = folder("proj");
  EXPECT_EQ(choose(upper), ok(R"({"selected":true,"workspaceId":"1"})"));
  EXPECT_EQ(choose(lower), ok(R"({"selected":true,"workspaceId":"2"})"));
}

TEST_F(WorkspaceMethodsTest, RefusedChoicesChangeNothing) {
  const std::string file = tmp_.write("plain.txt", "x");
  const std::string automaticRoot = realPathOf(composed_->systemDefault());
  ASSERT_FALSE(automaticRoot.empty());
  ::mkdir((automaticRoot + "/inside").c_str(), 0700);
  const std::string a = folder("a");
  const std::string b = folder("b");
  struct Case {
    const char* name;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"relative", {"relative/folder"}},
      {"a regular file", {file}},
      {"the automatic root", {automaticRoot}},
      {"inside the automatic root", {automaticRoot + "/inside"}},
      {"two paths", {a, b}},
      {"too long", {"/" + std::string(16'384, 'x')}},
      {"missing", {tmp_.file("missing")}},
  };
  for (const Case& c : cases) {
    answer(c.paths);
    EXPECT_EQ(call("orvane.workspaces.choose", "{}"), failed("InvalidWorkspace")) << c.name;
  }
  EXPECT_EQ(member("workspaces"), "[]");
  EXPECT_EQ(inFlight_, 0u);

  // A reconnect while the dialog is open: the choice came from another page.
  duringDialog_ = [this] { connect(); };
  EXPECT_EQ(choose(a), failed("WorkspaceNotTrusted"));
  duringDialog_ = [this] { bridge_.connection.open = false; };
  EXPECT_EQ(choose(a), failed("NoConnection"));
  duringDialog_ = nullptr;
  connect();
  EXPECT_EQ(member("workspaces"), "[]");
  // A dialog that fails answers with its own error; one the application's table has no name for
  // is a dialog that could not be served.
  const std::pair<ui::PlatformError, const char*> dialogErrors[] = {
      {ui::PlatformError::NoSpaceLeft, "NoSpaceLeft"},
      {ui::PlatformError::OutOfMemory, "OutOfMemory"},
      {ui::PlatformError::WriteFailed, "WriteFailed"},
      {ui::PlatformError::InvalidArgument, "InvalidArgument"},
      {ui::PlatformError::PermissionDenied, "RuntimeUnavailable"},
  };
  const std::uint64_t order = wb().nextWorkspaceRecentOrder;
  for (const auto& [error, name] : dialogErrors) {
    ui::null_platform::queueDialogAnswer(*platformState_,
                                         {ui::null_platform::DialogAnswer::Kind::error, {}, error});
    EXPECT_EQ(call("orvane.workspaces.choose", "{}"), failed(name)) << name;
  }
  EXPECT_EQ(wb().nextWorkspaceRecentOrder, order);
  EXPECT_EQ(member("workspaces"), "[]");
  EXPECT_EQ(inFlight_, 0u);
  // Without a runtime serving dialogs.
  methods_.dialog.show = nullptr;
  EXPECT_EQ(call("orvane.workspaces.choose", "{}"), failed("RuntimeUnavailable"));
}

// A folder name on Linux is any bytes; the page reads the snapshot as UTF-8, so a root that is
// not UTF-8 never becomes a row whose texts the snapshot would write, whether or not the history
// can be saved (a store that cannot save keeps a choice without encoding it).
TEST_F(WorkspaceMethodsTest, AFolderWhosePathIsNotUtf8IsRefused) {
  const std::string parent = folder("caf\xE9");
  ::mkdir((parent + "/inner").c_str(), 0700);
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"a stray byte", folder("odd\xFF" "name")},
      {"a Latin-1 name", parent},
      {"a valid name inside a folder that is not UTF-8", parent + "/inner"},
      {"an overlong form", folder("\xC0\xAF")},
      {"a surrogate", folder("\xED\xA0\x80")},
      {"a sequence cut short", folder("x\xE2\x82")},
  };
  const auto snapshotIsUtf8 = [&] {
    SnapshotState state;
    state.workbench = &wb();
    std::vector<char> buffer(4u << 20);
    auto text = buildWorkbenchSnapshot(state, buffer.data(), buffer.size());
    return text.has_value() && isValidUtf8(*text);
  };
  for (const bool saves : {true, false}) {
    SCOPED_TRACE(saves ? "a history that saves" : "a history that cannot be read");
    if (!saves) {
      // A folder where the history file belongs: the start-up read fails and nothing is saved.
      ::mkdir(composed_->storeFile("workbench-history.store").c_str(), 0700);
      restart();
      connect();
    }
    const std::uint8_t health = wb().historyHealth;
    for (const Case& c : cases) {
      EXPECT_EQ(choose(c.path), failed("InvalidWorkspace")) << c.name;
    }
    EXPECT_EQ(member("workspaces"), "[]");
    EXPECT_EQ(wb().historyHealth, health);
    EXPECT_TRUE(snapshotIsUtf8());
  }
  // A name in UTF-8 beyond ASCII is a workspace like any other.
  const std::string cafe = folder("caf\xC3\xA9");
  EXPECT_EQ(choose(cafe), ok(R"({"selected":true,"workspaceId":"1"})"));
  EXPECT_EQ(wb().workspaces[0].displayName.view(), "caf\xC3\xA9");
  EXPECT_TRUE(snapshotIsUtf8());
}

TEST_F(WorkspaceMethodsTest, TheManualLimitEvictsOnlyAnIdleHiddenRow) {
  wb().manualWorkspaceLimit = 2;
  const std::string first = folder("first");
  const std::string second = folder("second");
  const std::string third = folder("third");
  ASSERT_EQ(choose(first), ok(R"({"selected":true,"workspaceId":"1"})"));
  ASSERT_EQ(choose(second), ok(R"({"selected":true,"workspaceId":"2"})"));
  EXPECT_EQ(choose(third), failed("WorkspaceCapacity"));
  // A hidden row that a task still uses stays.
  WorkspaceRow& hidden = wb().workspaces[0];
  hidden.visible = 0;
  ASSERT_TRUE(setWorkspaceVisible(wb(), hidden.id, hidden.epoch, false, stateBudgetCallbacks(wb())).has_value());
  wb().tasks[0].present = 1;
  wb().tasks[0].workspaceId = hidden.id;
  EXPECT_EQ(choose(third), failed("WorkspaceCapacity"));
  // Once idle it makes room: the new workspace takes its element, its slot goes.
  wb().tasks[0] = TaskSlot{};
  const std::uint64_t budgetBefore = wb().budgetUsed;
  EXPECT_EQ(choose(third), ok(R"({"selected":true,"workspaceId":"3"})"));
  EXPECT_EQ(wb().workspaces[0].id, 3u);
  EXPECT_EQ(findWorkspaceEntry(wb(), 1), nullptr);
  EXPECT_NE(findWorkspaceEntry(wb(), 3), nullptr);
  EXPECT_EQ(wb().budgetUsed, budgetBefore - first.size() * 2 - std::string("first").size() + third.size() * 2 +
                                 std::string("third").size());
}

TEST_F(WorkspaceMethodsTest, AnEvictedWorkspaceTakesItsSkillDataAlong) {
  // Both skill stores loaded over a folder of their own, each holding something of workspaces
  // 1 and 2.
  const std::string skillDir = folder("skill-store");
  const int skillFd = ::open(skillDir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  ASSERT_GE(skillFd, 0);
  skills::SkillManagementState& state = wb().stores->skills;
  skills::SkillStores& s = state.stores;
  state.io = posixStoreIo();
  s.enablementDirectory = skillFd;
  s.enablementHealth = skills::SkillStoreHealth::ready;
  s.enablement = skills::defaultSkillEnablementDocument({});
  for (std::uint64_t id : {1u, 2u}) s.enablement.workspaces.push_back({id, 1, {"alpha"}, {}});
  s.management.io = posixStoreIo();
  s.management.directory = skillFd;
  s.management.loaded = true;
  s.managementHealth = skills::SkillStoreHealth::ready;
  // (A workspace with skill assets is never evicted: only workspace 2 has one.)
  skills::SkillAssetRecord asset;
  asset.workspaceId = 2;
  asset.isProject = true;
  asset.targetEntry = "skill-1";
  asset.installedAt = 1;
  asset.installId[0] = 1;
  s.management.assets.push_back(asset);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closeSkillFd{skillFd};

  wb().manualWorkspaceLimit = 2;
  ASSERT_EQ(choose(folder("first")), ok(R"({"selected":true,"workspaceId":"1"})"));
  ASSERT_EQ(choose(folder("second")), ok(R"({"selected":true,"workspaceId":"2"})"));
  ASSERT_TRUE(setWorkspaceVisible(wb(), 1, 1, false, stateBudgetCallbacks(wb())).has_value());
  wb().workspaces[0].visible = 0;
  ASSERT_EQ(choose(folder("third")), ok(R"({"selected":true,"workspaceId":"3"})"));

  ASSERT_EQ(s.enablement.workspaces.size(), 1u);
  EXPECT_EQ(s.enablement.workspaces[0].workspaceId, 2u);
  EXPECT_EQ(s.enablementHealth, skills::SkillStoreHealth::ready);
  const std::string enablement = read(skillDir + "/" + std::string(skills::kSkillEnablementFileName));
  EXPECT_NE(enablement.find(R"("workspace_id":2,)"), std::string::npos) << enablement;
  EXPECT_EQ(enablement.find(R"("workspace_id":1,)"), std::string::npos) << enablement;
  ASSERT_EQ(s.management.assets.size(), 1u);
  EXPECT_EQ(s.management.assets[0].workspaceId, 2u);
  EXPECT_EQ(s.managementHealth, skills::SkillStoreHealth::ready);
  const std::string managementFile = skillDir + "/" + std::string(skills::kSkillManagementFileName);
  EXPECT_NE(read(managementFile).find("skill-1"), std::string::npos);

  // A workspace with nothing in either document is evicted the same way: both are written again.
  const std::string enablementFile = skillDir + "/" + std::string(skills::kSkillEnablementFileName);
  ASSERT_EQ(::unlink(enablementFile.c_str()), 0);
  ASSERT_EQ(::unlink(managementFile.c_str()), 0);
  ASSERT_TRUE(setWorkspaceVisible(wb(), 3, 1, false, stateBudgetCallbacks(wb())).has_value());
  wb().workspaces[0].visible = 0;
  ASSERT_EQ(choose(folder("fourth")), ok(R"({"selected":true,"workspaceId":"4"})"));
  EXPECT_NE(read(enablementFile).find(R"("workspace_id":2,)"), std::string::npos);
  EXPECT_NE(read(managementFile).find("skill-1"), std::string::npos);
  EXPECT_EQ(s.enablementHealth, skills::SkillStoreHealth::ready);
  EXPECT_EQ(s.managementHealth, skills::SkillStoreHealth::ready);
}

TEST_F(WorkspaceMethodsTest, AChoiceMasksTheSecretInShownRootsByTheShrinkingRuleAndAsksForTheCatalog) {
  const std::string secret = "tok-0123456789";
  const std::string first = folder("a-" + secret);
  ASSERT_EQ(choose(first), ok(R"({"selected":true,"workspaceId":"1"})"));
  ASSERT_EQ(wb().workspaces[0].displayName.view(), "a-" + secret);
  // The secret becomes known; the next choice masks the rows made before it.
  ASSERT_NE(wb().knownSecrets.primary, nullptr);
  std::memcpy(wb().knownSecrets.primary, secret.data(), secret.size());
  wb().knownSecrets.primaryLength = secret.size();
  struct Due {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  } due;
  TaskRuntime runtime;
  runtime.workbench = &wb();
  runtime.workspaceCatalogs = {&due, [](void* c, std::uint64_t id, std::uint64_t epoch) noexcept -> std::uint16_t {
                                 static_cast<Due*>(c)->calls.emplace_back(id, epoch);
                                 return 0;
                               }};
  methods_.tasks = &runtime;
  // (The history refuses an image holding the secret: this choice is not persisted.)
  wb().historyHealth = 0;
  wb().historyFile.available = 0;
  const std::uint64_t budget = wb().budgetUsed;
  ASSERT_EQ(choose(folder("plain")), ok(R"({"selected":true,"workspaceId":"2"})"));
  const WorkspaceRow& masked = wb().workspaces[0];
  EXPECT_EQ(masked.displayName.view(), "a-***");
  EXPECT_EQ(masked.displayRoot.view(), first.substr(0, first.size() - secret.size()) + "***");
  EXPECT_EQ(masked.canonicalRoot.view(), first);
  EXPECT_EQ(masked.redacted, 1);
  // The masked texts keep their blocks: only the new row's texts are charged.
  const std::string plain = folder("plain");
  EXPECT_EQ(wb().budgetUsed, budget + plain.size() * 2 + std::string("plain").size());
  // The chosen workspace's catalog is asked for at once.
  ASSERT_EQ(due.calls.size(), 1u);
  EXPECT_EQ(due.calls[0], std::make_pair(std::uint64_t{2}, std::uint64_t{1}));
  methods_.tasks = nullptr;
  wb().knownSecrets.primaryLength = 0;
  // The masked row, taken out, gives back exactly what its texts were charged.
  const std::uint64_t before = wb().budgetUsed;
  ASSERT_EQ(removeWorkspaceEntry(wb(), 1, stateBudgetCallbacks(wb())), 1);
  releaseWorkspaceRowTexts(wb(), wb().workspaces[0]);
  EXPECT_EQ(before - wb().budgetUsed, first.size() * 2 + ("a-" + secret).size());
}

// Refusals met once the page is known to be the same: a shutdown and exhausted recent orders
// take no recent order; exhausted ids and a skill store that cannot be trusted come after the
// order was taken and leave a gap in the orders. None of them makes a row or a catalog slot.
TEST_F(WorkspaceMethodsTest, RefusalsBeforeTheRowIsMadeLeaveOnlyTheirGapInTheRecentOrders) {
  const std::string path = folder("refused");
  skills::SkillStores& stores = wb().stores->skills.stores;
  struct Case {
    const char* name;
    std::function<void()> set;
    std::function<void()> reset;
    const char* error;
    bool orderTaken;
  };
  const std::uint64_t order = wb().nextWorkspaceRecentOrder;
  const std::uint64_t id = wb().nextWorkspaceId;
  const Case kCases[] = {
      {"shutting down", [&] { wb().shuttingDown = 1; }, [&] { wb().shuttingDown = 0; }, "ExecutorShuttingDown", false},
      {"last recent order", [&] { wb().nextWorkspaceRecentOrder = UINT64_MAX; },
       [&] {
         EXPECT_EQ(wb().nextWorkspaceRecentOrder, UINT64_MAX);
         wb().nextWorkspaceRecentOrder = order;
       },
       "WorkspaceOrderExhausted", false},
      {"recent order zero", [&] { wb().nextWorkspaceRecentOrder = 0; },
       [&] {
         EXPECT_EQ(wb().nextWorkspaceRecentOrder, 0u);
         wb().nextWorkspaceRecentOrder = order;
       },
       "WorkspaceOrderExhausted", false},
      {"last workspace id", [&] { wb().nextWorkspaceId = UINT64_MAX; },
       [&] {
         EXPECT_EQ(wb().nextWorkspaceId, UINT64_MAX);
         wb().nextWorkspaceId = id;
       },
       "WorkspaceIdentityExhausted", true},
      {"management store corrupt", [&] { stores.managementHealth = skills::SkillStoreHealth::corrupt; },
       [&] { stores.managementHealth = skills::SkillStoreHealth::unavailable; }, "WorkspaceIdentityUntrusted", true},
      {"enablement store unreadable", [&] { stores.enablementHealth = skills::SkillStoreHealth::readFailed; },
       [&] { stores.enablementHealth = skills::SkillStoreHealth::unavailable; }, "WorkspaceIdentityUntrusted", true},
      {"management outcome unknown", [&] { stores.managementHealth = skills::SkillStoreHealth::outcomeUnknown; },
       [&] { stores.managementHealth = skills::SkillStoreHealth::unavailable; }, "WorkspaceIdentityUntrusted", true},
  };
  std::uint64_t expectedOrder = order;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.set();
    EXPECT_EQ(choose(path), failed(c.error));
    c.reset();
    if (c.orderTaken) ++expectedOrder;
    wb().nextWorkspaceRecentOrder = expectedOrder;
    EXPECT_EQ(wb().nextWorkspaceId, id);
    EXPECT_EQ(member("workspaces"), "[]");
    EXPECT_EQ(findWorkspaceEntry(wb(), id), nullptr);
    EXPECT_EQ(inFlight_, 0u);
  }
  // The last case's gap: the next choice takes the order after it.
  EXPECT_EQ(expectedOrder, order + 4);
  EXPECT_EQ(choose(path), ok(R"({"selected":true,"workspaceId":"1"})"));
  EXPECT_EQ(wb().workspaces[0].recentOrder, order + 4);
}

// A write of the history that fails keeps the choice (the store reports its own health and
// writes later); a history that cannot be encoded undoes it, the counters and the budget with it.
TEST_F(WorkspaceMethodsTest, PersistingTheChoiceKeepsItOnAFailedWriteAndUndoesItOnAnEncodingError) {
  restart(faulting_.io());
  ASSERT_EQ(choose(folder("first")), ok(R"({"selected":true,"workspaceId":"1"})"));

  // The secret inside the new root keeps the history from being encoded.
  const std::string secret = "tok-0123456789";
  const std::string secretFolder = folder("b-" + secret);
  ASSERT_NE(wb().knownSecrets.primary, nullptr);
  std::memcpy(wb().knownSecrets.primary, secret.data(), secret.size());
  wb().knownSecrets.primaryLength = secret.size();
  const std::uint64_t order = wb().nextWorkspaceRecentOrder;
  const std::uint64_t id = wb().nextWorkspaceId;
  const std::uint64_t budget = wb().budgetUsed;
  const std::string rows = member("workspaces");
  const std::string stored = read(composed_->storeFile("workbench-history.store"));
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(choose(secretFolder), failed("TaskStoreEncodeFailed"));
  EXPECT_EQ(wb().nextWorkspaceRecentOrder, order);
  EXPECT_EQ(wb().nextWorkspaceId, id);
  EXPECT_EQ(wb().budgetUsed, budget);
  EXPECT_EQ(member("workspaces"), rows);
  EXPECT_EQ(wb().workspaces[1].present, 0);
  EXPECT_EQ(findWorkspaceEntry(wb(), id), nullptr);
  EXPECT_EQ(read(composed_->storeFile("workbench-history.store")), stored);
  wb().knownSecrets.primaryLength = 0;

  faulting_.arm(IoOp::pwrite, 1);
  const std::string second = folder("second");
  EXPECT_EQ(choose(second), ok(R"({"selected":true,"workspaceId":"2"})"));
  faulting_.disarm();
  EXPECT_EQ(wb().workspaces[1].present, 1);
  EXPECT_EQ(wb().workspaces[1].canonicalRoot.view(), second);
  EXPECT_EQ(wb().nextWorkspaceRecentOrder, order + 1);
  ASSERT_NE(findWorkspaceEntry(wb(), 2), nullptr);
  EXPECT_EQ(wb().historyHealth, 5);
}

// A choice the history refuses is undone in full: a hidden row shown again gets back its epoch,
// authorization state, recent order, visibility and trust root (a new one the choice brought is
// given back), and a hidden row evicted for a new one comes back with its catalog slot; the next
// id and the next recent order are as before. The row's root holds the known secret, so every
// write of the history fails while the row exists.
TEST_F(WorkspaceMethodsTest, AChoiceTheHistoryRefusesPutsBackTheRowItShowedOrEvicted) {
  const std::string secret = "tok-0123456789";
  // Chosen first through the automation surface, the row's trust root is its own folder.
  static std::string trustFolder;
  trustFolder = folder("a-" + secret);
  const std::string path = trustFolder;
  methods_.override = {nullptr, [](void*) noexcept { return true; },
                       [](void*) noexcept -> std::optional<std::string_view> { return trustFolder; }};
  ASSERT_EQ(call("orvane.workspaces.choose", "{}"), ok(R"({"selected":true,"workspaceId":"1"})"));
  methods_.override = {};
  WorkspaceRow& row = wb().workspaces[0];
  ASSERT_EQ(row.secondRoot.view(), trustFolder);
  row.visible = 0;
  row.removalState = 2;  // hidden by a removal that completed
  row.availability = 2;  // and waiting for its folder to be authorized again
  ASSERT_TRUE(setWorkspaceVisible(wb(), 1, 1, false, stateBudgetCallbacks(wb())).has_value());
  std::memcpy(wb().knownSecrets.primary, secret.data(), secret.size());
  wb().knownSecrets.primaryLength = secret.size();

  const std::uint64_t order = wb().nextWorkspaceRecentOrder;
  const std::uint64_t id = wb().nextWorkspaceId;
  const std::uint64_t rowOrder = row.recentOrder;
  const std::uint64_t budget = wb().budgetUsed;
  const auto unchanged = [&] {
    EXPECT_EQ(row.present, 1);
    EXPECT_EQ(row.id, 1u);
    EXPECT_EQ(row.canonicalRoot.view(), path);
    EXPECT_EQ(row.epoch, 1u);
    EXPECT_EQ(row.visible, 0);
    EXPECT_EQ(row.removalState, 2);
    EXPECT_EQ(row.availability, 2);
    EXPECT_EQ(row.recentOrder, rowOrder);
    EXPECT_EQ(row.hasSecondRoot, 1);
    EXPECT_EQ(row.secondRoot.view(), trustFolder);
    EXPECT_EQ(wb().nextWorkspaceRecentOrder, order);
    EXPECT_EQ(wb().nextWorkspaceId, id);
    EXPECT_EQ(wb().budgetUsed, budget);
    const WorkspaceSkillSlot* slot = findWorkspaceEntry(wb(), 1);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->epoch, 1u);
    EXPECT_EQ(slot->enabled, 0);
  };
  {
    SCOPED_TRACE("shown again");
    EXPECT_EQ(choose(path), failed("TaskStoreEncodeFailed"));
    unchanged();
  }
  {
    // Through the automation surface the edit puts a new trust root into the row: undone, that
    // copy goes back to the budget and the row's own trust root is back.
    SCOPED_TRACE("shown again with a new trust root");
    methods_.override = {nullptr, [](void*) noexcept { return true; },
                         [](void*) noexcept -> std::optional<std::string_view> { return trustFolder; }};
    EXPECT_EQ(call("orvane.workspaces.choose", "{}"), failed("TaskStoreEncodeFailed"));
    methods_.override = {};
    unchanged();
  }
  {
    SCOPED_TRACE("evicted");
    wb().manualWorkspaceLimit = 1;
    EXPECT_EQ(choose(folder("b-" + secret)), failed("TaskStoreEncodeFailed"));
    unchanged();
  }
  wb().knownSecrets.primaryLength = 0;
}

// A choice that meets a refused allocation at any step, or that the history cannot take (the
// folder's name holds the known secret, so every attempt ends there), gives back all it took:
// no block stays, and the row, its catalog slot, the budget and the next id are as before (the
// recent order taken stays taken).
TEST_F(WorkspaceMethodsTest, EachRefusedAllocationOfAChoiceLeavesNothingBehind) {
  const std::string secret = "tok-0123456789";
  const std::string path = folder("b-" + secret);
  std::memcpy(wb().knownSecrets.primary, secret.data(), secret.size());
  wb().knownSecrets.primaryLength = secret.size();
  const std::uint64_t id = wb().nextWorkspaceId;
  const std::uint64_t budget = wb().budgetUsed;
  bool reachedTheEnd = false;
  for (std::uint64_t refused = 1; refused < 100 && !reachedTheEnd; ++refused) {
    SCOPED_TRACE(refused);
    TestStateAllocator counted;
    counted.refuseRequest(refused);
    const StateAllocator* system = wb().allocator;
    wb().allocator = &counted.allocator();
    answer({path});
    const std::string reply = call("orvane.workspaces.choose", "{}");
    wb().allocator = system;
    reachedTheEnd = counted.requests() < refused;
    EXPECT_EQ(reply, failed(reachedTheEnd ? "TaskStoreEncodeFailed" : refused == 1 ? "InvalidWorkspace" : "OutOfMemory"));
    EXPECT_EQ(counted.liveBlocks(), 0u);
    EXPECT_EQ(wb().nextWorkspaceId, id);
    EXPECT_EQ(wb().budgetUsed, budget);
    EXPECT_EQ(wb().workspaces[0].present, 0);
    EXPECT_EQ(findWorkspaceEntry(wb(), id), nullptr);
  }
  EXPECT_TRUE(reachedTheEnd);
  wb().knownSecrets.primaryLength = 0;
}

// The limit on a root's length applies to the resolved folder: a link shorter than the limit to
// a folder longer than it is refused, and a folder exactly at the limit is taken.
TEST_F(WorkspaceMethodsTest, ACanonicalRootLongerThanTheLimitIsProjectionCapacity) {
  const std::string real = folder("a-folder-with-a-long-name");
  const std::string link = tmp_.file("l");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const std::uint64_t limit = wb().limits.pathBytes;
  wb().limits.pathBytes = real.size() - 1;
  ASSERT_LT(link.size(), wb().limits.pathBytes);
  EXPECT_EQ(choose(link), failed("ProjectionCapacity"));
  EXPECT_EQ(member("workspaces"), "[]");
  EXPECT_EQ(findWorkspaceEntry(wb(), 1), nullptr);
  wb().limits.pathBytes = real.size();
  EXPECT_EQ(choose(link), ok(R"({"selected":true,"workspaceId":"1"})"));
  EXPECT_EQ(wb().workspaces[0].canonicalRoot.view(), real);
  wb().limits.pathBytes = limit;
}

TEST_F(WorkspaceMethodsTest, AHiddenRowShownAgainRaisesItsEpoch) {
  const std::string path = folder("again");
  ASSERT_EQ(choose(path), ok(R"({"selected":true,"workspaceId":"1"})"));
  wb().workspaces[0].visible = 0;
  ASSERT_TRUE(setWorkspaceVisible(wb(), 1, 1, false, stateBudgetCallbacks(wb())).has_value());
  EXPECT_EQ(member("workspaces"), "[]");
  EXPECT_EQ(choose(path), ok(R"({"selected":true,"workspaceId":"1"})"));
  EXPECT_NE(member("workspaces").find(R"("id":"1","epoch":"2")"), std::string::npos);
  EXPECT_EQ(findWorkspaceEntry(wb(), 1)->epoch, 2u);
  EXPECT_EQ(findWorkspaceEntry(wb(), 1)->enabled, 1);
  // A removal that completed hid the row: the folder chosen again shows it, its removal over, so
  // that its tasks may run again; a removal still waiting for its tasks refuses the choice.
  WorkspaceRow& row = wb().workspaces[0];
  row.visible = 0;
  row.removalState = 2;
  ASSERT_TRUE(setWorkspaceVisible(wb(), 1, 2, false, stateBudgetCallbacks(wb())).has_value());
  EXPECT_EQ(choose(path), ok(R"({"selected":true,"workspaceId":"1"})"));
  EXPECT_EQ(row.epoch, 3u);
  EXPECT_EQ(row.visible, 1);
  EXPECT_EQ(row.removalState, 0);
  EXPECT_EQ(findWorkspaceEntry(wb(), 1)->enabled, 1);
  row.removalState = 1;
  EXPECT_EQ(choose(path), failed("WorkspaceRemovalInProgress"));
  row.removalState = 0;
  // An automatic row and a row being removed are refused.
  wb().workspaces[0].availability = 1;
  EXPECT_EQ(choose(path), failed("WorkspaceRemovalInProgress"));
  wb().workspaces[0].availability = 0;
  wb().workspaces[0].automatic = 1;
  EXPECT_EQ(choose(path), failed("InvalidWorkspace"));
  wb().workspaces[0].automatic = 0;
  wb().workspaces[0].visible = 0;
  wb().workspaces[0].epoch = UINT64_MAX;
  EXPECT_EQ(choose(path), failed("WorkspaceEpochExhausted"));
}

TEST_F(WorkspaceMethodsTest, AnOverrideFolderIsTheTrustRoot) {
  static std::string overrideFolder;
  overrideFolder = folder("automation");
  methods_.override = {nullptr, [](void*) noexcept { return true; },
                       [](void*) noexcept -> std::optional<std::string_view> { return overrideFolder; }};
  EXPECT_EQ(call("orvane.workspaces.choose", "{}"), ok(R"({"selected":true,"workspaceId":"1"})"));
  EXPECT_EQ(wb().workspaces[0].hasSecondRoot, 1);
  EXPECT_EQ(wb().workspaces[0].secondRoot.view(), overrideFolder);
  EXPECT_EQ(platformState_->openDialogs, 0u);
  // Chosen again, the row's trust root is replaced, and the one it carried is given back.
  const std::uint64_t budget = wb().budgetUsed;
  EXPECT_EQ(call("orvane.workspaces.choose", "{}"), ok(R"({"selected":true,"workspaceId":"1"})"));
  EXPECT_EQ(wb().workspaces[0].secondRoot.view(), overrideFolder);
  EXPECT_EQ(wb().budgetUsed, budget);
  // Chosen through the dialog, the row keeps no trust root.
  const auto override = methods_.override;
  methods_.override = {};
  EXPECT_EQ(choose(overrideFolder), ok(R"({"selected":true,"workspaceId":"1"})"));
  EXPECT_EQ(wb().workspaces[0].hasSecondRoot, 0);
  EXPECT_EQ(wb().budgetUsed, budget - overrideFolder.size());
  methods_.override = override;
  methods_.override.folder = [](void*) noexcept -> std::optional<std::string_view> { return std::nullopt; };
  EXPECT_EQ(call("orvane.workspaces.choose", "{}"), failed("AutomationWorkspaceUnavailable"));
}

TEST_F(WorkspaceMethodsTest, TheAutomaticRootOnAFirstStartAndItsThreeMethods) {
  const std::string systemRoot = realPathOf(composed_->systemDefault());
  EXPECT_EQ(read(composed_->storeFile("automatic-workspace-root.store")),
            R"({"schema_version":1,"mode":"system_default","custom_root":null})");
  EXPECT_EQ(rootMember(), R"({"generation":"1","mode":"system_default","canonicalRoot":")" + systemRoot +
                              R"(","health":"ready","redacted":false,"canChoose":true,"canReset":false,"canRetry":false})");

  const std::string custom = folder("custom-root");
  answer({custom});
  EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("1")), ok(R"({"outcome":"applied"})"));
  EXPECT_EQ(platformState_->lastDialog.title, "Choose the Automatic Workspace location");
  EXPECT_EQ(platformState_->lastDialog.defaultPath, systemRoot);
  EXPECT_TRUE(platformState_->lastDialog.allowDirectories);
  EXPECT_FALSE(platformState_->lastDialog.allowMultiple);
  EXPECT_EQ(rootMember(), R"({"generation":"2","mode":"custom","canonicalRoot":")" + custom +
                              R"(","health":"ready","redacted":false,"canChoose":true,"canReset":true,"canRetry":false})");
  EXPECT_EQ(read(composed_->storeFile("automatic-workspace-root.store")),
            R"({"schema_version":1,"mode":"custom","custom_root":")" + custom + "\"}");

  answer({custom});
  EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("1")),
            failed("AutomaticWorkspaceRootGenerationMismatch"));
  EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("0")), failed("InvalidBridgeId"));
  EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("02")), failed("InvalidBridgeId"));
  EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", R"({"expectedGeneration":"2","x":1})"),
            failed("InvalidBridgePayload"));
  EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", R"({"expectedGeneration":2})"),
            failed("InvalidBridgePayload"));
  // A closed dialog does not look at the generation.
  cancel();
  EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("7")), ok(R"({"outcome":"cancelled"})"));
  EXPECT_EQ(call("orvane.workspaces.retryAutomaticRoot", generationPayload("2")), failed("WorkspaceUnavailable"));

  // A manual workspace's root, or a folder inside an automatic workspace, cannot be the root.
  const std::string manual = folder("manual");
  ASSERT_EQ(choose(manual), ok(R"({"selected":true,"workspaceId":"1"})"));
  answer({manual});
  EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("2")), failed("InvalidWorkspace"));

  EXPECT_EQ(call("orvane.workspaces.resetAutomaticRoot", generationPayload("2")), ok(R"({"outcome":"applied"})"));
  EXPECT_EQ(rootMember(), R"({"generation":"3","mode":"system_default","canonicalRoot":")" + systemRoot +
                              R"(","health":"ready","redacted":false,"canChoose":true,"canReset":false,"canRetry":false})");
  EXPECT_EQ(read(composed_->storeFile("automatic-workspace-root.store")),
            R"({"schema_version":1,"mode":"system_default","custom_root":null})");
  wb().shuttingDown = 1;
  EXPECT_EQ(call("orvane.workspaces.resetAutomaticRoot", generationPayload("3")), failed("ExecutorShuttingDown"));
  wb().shuttingDown = 0;
  EXPECT_EQ(inFlight_, 0u);
}

// A store the start could not use holds no record, but it is not a dead end: the page names
// generation 1 and choosing or resetting the root rewrites the store through the journaled write,
// which keeps the damaged file aside as a quarantine.
TEST_F(WorkspaceMethodsTest, DamagedStoreFilesLoadWithoutARecordAndAChoiceOrAResetRepairsThem) {
  const std::string store = composed_->storeFile("automatic-workspace-root.store");
  const std::string systemRoot = realPathOf(composed_->systemDefault());
  const std::string defaultRecord = R"({"schema_version":1,"mode":"system_default","custom_root":null})";
  // The recovery files of the workbench folder with their contents, quarantines apart.
  const auto recoveryFiles = [&](bool quarantines) {
    std::vector<std::string> out;
    DIR* d = ::opendir(tmp_.file("workbench").c_str());
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.starts_with(".automatic-workspace-root.recovery.") && name.ends_with(".quarantine") == quarantines)
        out.push_back(read(tmp_.file("workbench/" + name)));
    }
    ::closedir(d);
    return out;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* health;
  };
  const Case cases[] = {
      {"schema 2", R"({"schema_version":2,"mode":"system_default","custom_root":null})", "corrupt"},
      {"unknown key", R"({"schema_version":1,"mode":"system_default","custom_root":null,"x":1})", "corrupt"},
      {"repeated key", R"({"schema_version":1,"mode":"system_default","mode":"custom","custom_root":null})", "corrupt"},
      {"custom without root", R"({"schema_version":1,"mode":"custom","custom_root":null})", "corrupt"},
      {"empty file", "", "read_failed"},
  };
  bool byChoice = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmp_.write("workbench/automatic-workspace-root.store", c.bytes);
    restart();
    EXPECT_EQ(rootMember(), std::string(R"({"generation":"1","mode":null,"canonicalRoot":null,"health":")") + c.health +
                                R"(","redacted":false,"canChoose":true,"canReset":true,"canRetry":false})");
    EXPECT_EQ(wb().stores->automaticRoot.hasHeld, 0);
    EXPECT_EQ(call("orvane.workspaces.retryAutomaticRoot", generationPayload("1")), failed("WorkspaceUnavailable"));
    EXPECT_EQ(call("orvane.workspaces.resetAutomaticRoot", generationPayload("2")),
              failed("AutomaticWorkspaceRootGenerationMismatch"));
    EXPECT_EQ(read(store), c.bytes);
    const std::size_t kept = recoveryFiles(true).size();
    const std::string custom = folder("repaired");
    if (byChoice) {
      answer({custom});
      EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("1")), ok(R"({"outcome":"applied"})"));
      EXPECT_EQ(read(store), R"({"schema_version":1,"mode":"custom","custom_root":")" + custom + "\"}");
      EXPECT_TRUE(isInsideAutomaticRoot(wb(), custom + "/a"));
    } else {
      EXPECT_EQ(call("orvane.workspaces.resetAutomaticRoot", generationPayload("1")), ok(R"({"outcome":"applied"})"));
      EXPECT_EQ(read(store), defaultRecord);
      EXPECT_TRUE(isInsideAutomaticRoot(wb(), systemRoot + "/a"));
    }
    byChoice = !byChoice;
    EXPECT_NE(rootMember().find(R"("generation":"2","mode":)"), std::string::npos);
    EXPECT_NE(rootMember().find(R"("health":"ready")"), std::string::npos);
    EXPECT_EQ(wb().stores->automaticRoot.recoveryNeeded, 0);
    // The damaged file is kept aside, and no journal file is left.
    const std::vector<std::string> quarantined = recoveryFiles(true);
    EXPECT_EQ(quarantined.size(), kept + 1);
    EXPECT_NE(std::find(quarantined.begin(), quarantined.end(), c.bytes), quarantined.end());
    EXPECT_TRUE(recoveryFiles(false).empty());
  }
  // A leftover marker of a cut journaled write: read failed, whatever the file says, until a
  // reset clears the journal.
  tmp_.write("workbench/automatic-workspace-root.store", defaultRecord);
  tmp_.write("workbench/.automatic-workspace-root.recovery.0123456789abcdef.pending", "");
  restart();
  EXPECT_NE(rootMember().find(R"("generation":"1","mode":null)"), std::string::npos);
  EXPECT_NE(rootMember().find(R"("health":"read_failed")"), std::string::npos);
  EXPECT_EQ(call("orvane.workspaces.resetAutomaticRoot", generationPayload("1")), ok(R"({"outcome":"applied"})"));
  EXPECT_TRUE(recoveryFiles(false).empty());
  restart();
  EXPECT_EQ(rootMember(), R"({"generation":"1","mode":"system_default","canonicalRoot":")" + systemRoot +
                              R"(","health":"ready","redacted":false,"canChoose":true,"canReset":false,"canRetry":false})");
}

// A first start that could not write the default record holds none either: a failed write
// leaves no store and the next write is the plain one; an unknown outcome leaves a store that
// may be whole, so the next write is journaled and keeps it aside.
TEST_F(WorkspaceMethodsTest, AFirstStartWhoseDefaultWasNotWrittenIsRepairedByAResetOrAChoice) {
  const std::string store = composed_->storeFile("automatic-workspace-root.store");
  const std::string systemRoot = realPathOf(composed_->systemDefault());
  const std::string defaultRecord = R"({"schema_version":1,"mode":"system_default","custom_root":null})";
  const auto quarantines = [&] {
    std::vector<std::string> out;
    DIR* d = ::opendir(tmp_.file("workbench").c_str());
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.starts_with(".automatic-workspace-root.recovery.") && name.ends_with(".quarantine"))
        out.push_back(read(tmp_.file("workbench/" + name)));
    }
    ::closedir(d);
    return out;
  };
  const auto unwritten = [](std::string_view health) {
    return std::string(R"({"generation":"1","mode":null,"canonicalRoot":null,"health":")") + std::string(health) +
           R"(","redacted":false,"canChoose":true,"canReset":true,"canRetry":false})";
  };
  struct stat st {};

  // The temporary's rename over the store name fails: nothing is stored.
  ASSERT_EQ(::unlink(store.c_str()), 0);
  faulting_.arm(IoOp::renameAt, 1);
  restart(faulting_.io());
  faulting_.disarm();
  EXPECT_EQ(rootMember(), unwritten("write_failed"));
  EXPECT_NE(member("capabilities").find(R"("automaticWorkspaces":false)"), std::string::npos);
  EXPECT_NE(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(wb().stores->automaticRoot.recoveryNeeded, 0);
  EXPECT_EQ(call("orvane.workspaces.resetAutomaticRoot", generationPayload("1")), ok(R"({"outcome":"applied"})"));
  EXPECT_EQ(read(store), defaultRecord);
  EXPECT_TRUE(quarantines().empty());
  EXPECT_EQ(rootMember(), R"({"generation":"2","mode":"system_default","canonicalRoot":")" + systemRoot +
                              R"(","health":"ready","redacted":false,"canChoose":true,"canReset":false,"canRetry":false})");
  EXPECT_NE(member("capabilities").find(R"("automaticWorkspaces":true)"), std::string::npos);

  // The flush under the store name fails: the record is there, but not known to be durable.
  ASSERT_EQ(::unlink(store.c_str()), 0);
  faulting_.arm(IoOp::fsync, 2);
  restart(faulting_.io());
  faulting_.disarm();
  EXPECT_EQ(rootMember(), unwritten("outcome_unknown"));
  EXPECT_NE(member("capabilities").find(R"("automaticWorkspaces":false)"), std::string::npos);
  EXPECT_EQ(read(store), defaultRecord);
  EXPECT_EQ(wb().stores->automaticRoot.recoveryNeeded, 1);
  const std::string custom = folder("after-unknown");
  answer({custom});
  EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("1")), ok(R"({"outcome":"applied"})"));
  EXPECT_EQ(read(store), R"({"schema_version":1,"mode":"custom","custom_root":")" + custom + "\"}");
  EXPECT_EQ(quarantines(), std::vector<std::string>{defaultRecord});
  EXPECT_NE(rootMember().find(R"("generation":"2","mode":"custom")"), std::string::npos);
  EXPECT_EQ(wb().stores->automaticRoot.recoveryNeeded, 0);
  EXPECT_NE(member("capabilities").find(R"("automaticWorkspaces":true)"), std::string::npos);
}

TEST_F(WorkspaceMethodsTest, ARemovedCustomRootCanBeRetried) {
  const std::string custom = folder("removable");
  answer({custom});
  ASSERT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("1")), ok(R"({"outcome":"applied"})"));
  ASSERT_EQ(::rmdir(custom.c_str()), 0);
  restart();
  EXPECT_EQ(rootMember(), R"({"generation":"1","mode":"custom","canonicalRoot":")" + custom +
                              R"(","health":"path_unavailable","redacted":false,"canChoose":true,"canReset":true,"canRetry":true})");
  EXPECT_EQ(call("orvane.workspaces.retryAutomaticRoot", generationPayload("1")), failed("WorkspaceUnavailable"));
  ASSERT_EQ(::mkdir(custom.c_str(), 0700), 0);
  EXPECT_EQ(call("orvane.workspaces.retryAutomaticRoot", generationPayload("1")), ok(R"({"outcome":"applied"})"));
  EXPECT_NE(rootMember().find(R"("generation":"2","mode":"custom")"), std::string::npos);
  EXPECT_NE(rootMember().find(R"("health":"ready")"), std::string::npos);
}

TEST_F(WorkspaceMethodsTest, AnUnknownWriteOutcomeIsRepairedByTheNextJournaledWrite) {
  FaultingIo faulting(posixStoreIo());
  restart(faulting.io());
  const std::string custom = folder("journaled");
  // The plain write: the temporary's flush, then the store file's after the rename.
  faulting.arm(IoOp::fsync, 2);
  answer({custom});
  EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("1")),
            failed("AutomaticWorkspaceRootPersistenceOutcomeUnknown"));
  faulting.disarm();
  EXPECT_EQ(rootMember(), R"({"generation":"1","mode":null,"canonicalRoot":null,"health":"outcome_unknown",)"
                          R"("redacted":false,"canChoose":true,"canReset":true,"canRetry":false})");
  EXPECT_FALSE(isInsideAutomaticRoot(wb(), custom));
  EXPECT_EQ(wb().stores->automaticRoot.hasHeld, 0);

  // What earlier journaled writes left behind.
  const std::string prefix = "workbench/.automatic-workspace-root.recovery.";
  tmp_.write(prefix + "00112233445566AA.bak", "old");
  tmp_.write(prefix + "0011223344556677.tmp", "half");
  tmp_.write(prefix + "8899aabbccddeeff.pending", "");
  tmp_.write(prefix + "not-a-recovery-name.tmp", "kept");
  answer({custom});
  EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("1")), ok(R"({"outcome":"applied"})"));
  EXPECT_EQ(read(tmp_.file(prefix + "00112233445566AA.quarantine")), "old");
  struct stat st {};
  EXPECT_NE(::stat(tmp_.file(prefix + "00112233445566AA.bak").c_str(), &st), 0);
  EXPECT_NE(::stat(tmp_.file(prefix + "0011223344556677.tmp").c_str(), &st), 0);
  EXPECT_NE(::stat(tmp_.file(prefix + "8899aabbccddeeff.pending").c_str(), &st), 0);
  EXPECT_EQ(::stat(tmp_.file(prefix + "not-a-recovery-name.tmp").c_str(), &st), 0);
  EXPECT_EQ(read(composed_->storeFile("automatic-workspace-root.store")),
            R"({"schema_version":1,"mode":"custom","custom_root":")" + custom + "\"}");
  EXPECT_NE(rootMember().find(R"("generation":"2","mode":"custom")"), std::string::npos);
  EXPECT_NE(rootMember().find(R"("health":"ready")"), std::string::npos);
  EXPECT_EQ(wb().stores->automaticRoot.recoveryNeeded, 0);
  // The store file it replaced was kept as a quarantine too; no journal file is left.
  std::size_t quarantines = 0, journal = 0;
  DIR* d = ::opendir(tmp_.file("workbench").c_str());
  ASSERT_NE(d, nullptr);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!name.starts_with(".automatic-workspace-root.recovery.")) continue;
    if (name.ends_with(".quarantine")) ++quarantines;
    else if (name.find("not-a-recovery") == std::string::npos) ++journal;
  }
  ::closedir(d);
  EXPECT_EQ(quarantines, 2u);
  EXPECT_EQ(journal, 0u);
  restart();
  EXPECT_NE(rootMember().find(R"("health":"ready")"), std::string::npos);
}

TEST_F(WorkspaceMethodsTest, AJournaledWriteThatCannotPlaceTheNewFilePutsTheOldOneBack) {
  restart(faulting_.io());
  const std::string store = composed_->storeFile("automatic-workspace-root.store");
  const std::string custom = folder("journaled-again");
  // An unknown outcome first: every later write is journaled.
  faulting_.arm(IoOp::fsync, 2);
  answer({custom});
  ASSERT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("1")),
            failed("AutomaticWorkspaceRootPersistenceOutcomeUnknown"));
  const auto journalFiles = [&] {
    std::size_t n = 0;
    DIR* d = ::opendir(tmp_.file("workbench").c_str());
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.starts_with(".automatic-workspace-root.recovery.") && !name.ends_with(".quarantine")) ++n;
    }
    ::closedir(d);
    return n;
  };
  // The store file went to its backup (rename 1); the new file cannot take its name (rename 2):
  // the backup is put back (rename 3) and the journal removed.
  faulting_.arm(IoOp::renameAt, 2);
  answer({custom});
  EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("1")),
            failed("AutomaticWorkspaceRootPersistenceFailed"));
  EXPECT_EQ(read(store), R"({"schema_version":1,"mode":"custom","custom_root":")" + custom + "\"}");
  EXPECT_EQ(journalFiles(), 0u);
  EXPECT_EQ(wb().stores->automaticRoot.recoveryNeeded, 1);
  EXPECT_NE(rootMember().find(R"("health":"outcome_unknown")"), std::string::npos);
  // When the backup cannot be put back either, the outcome is unknown and the journal stays.
  faulting_.arm(IoOp::renameAt, 2, PlatformError::IoFailed, 2);
  answer({custom});
  EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("1")),
            failed("AutomaticWorkspaceRootPersistenceOutcomeUnknown"));
  faulting_.disarm();
  EXPECT_GE(journalFiles(), 2u);
  restart();
  EXPECT_NE(rootMember().find(R"("health":"read_failed")"), std::string::npos);
}

TEST_F(WorkspaceMethodsTest, TheFolderRules) {
  EXPECT_TRUE(isSameOrInsideFolder("/a/b", "/a/b"));
  EXPECT_TRUE(isSameOrInsideFolder("/a/b", "/a/b/c"));
  EXPECT_TRUE(isSameOrInsideFolder("/a/b/", "/a/b/c"));
  EXPECT_FALSE(isSameOrInsideFolder("/a/b", "/a/bc"));
  EXPECT_FALSE(isSameOrInsideFolder("/a/b", "/a/c"));  // a sibling of the same length
  EXPECT_FALSE(isSameOrInsideFolder("/a/b", "/a"));
  EXPECT_FALSE(isSameOrInsideFolder("/a/B", "/a/b/c"));
  EXPECT_FALSE(isSameOrInsideFolder("/a/b", "/a/b\\c"));
  EXPECT_TRUE(isSameOrInsideFolder("", "/x"));
  Workbench& w = wb();
  EXPECT_FALSE(validateAutomaticRootPath(w, "relative").has_value());
  EXPECT_FALSE(validateAutomaticRootPath(w, "").has_value());
  EXPECT_FALSE(validateAutomaticRootPath(w, "/" + std::string(w.limits.pathBytes - 17, 'x')).has_value());
  EXPECT_TRUE(validateAutomaticRootPath(w, "/" + std::string(w.limits.pathBytes - 18, 'x')).has_value());
  EXPECT_FALSE(validateAutomaticRootPath(w, std::string("/a\0b", 4)).has_value());

  // A manual workspace refuses only its own root; an automatic one its root and all inside it.
  const std::string automaticRoot = "/srv/auto";
  const std::string manualRoot = "/srv/manual";
  WorkspaceRow& automatic = w.workspaces[0];
  automatic.present = 1;
  automatic.automatic = 1;
  automatic.canonicalRoot = byteText(automaticRoot);
  WorkspaceRow& manual = w.workspaces[1];
  manual.present = 1;
  manual.canonicalRoot = byteText(manualRoot);
  struct Case {
    const char* path;
    bool accepted;
  };
  const Case kCases[] = {
      {"/srv/auto", false},   {"/srv/auto/a/b", false}, {"/srv/autox", true}, {"/srv", true},
      {"/srv/manual", false}, {"/srv/manual/in", true}, {"/srv/Manual", true},
  };
  for (const Case& c : kCases) EXPECT_EQ(validateAutomaticRootPath(w, c.path).has_value(), c.accepted) << c.path;
  automatic = WorkspaceRow{};
  manual = WorkspaceRow{};
}

TEST_F(WorkspaceMethodsTest, AProbeStoppedByARefusedAllocationLeavesTheRootUnavailable) {
  AutomaticRootState& s = wb().stores->automaticRoot;
  TestStateAllocator refusing;
  refusing.refuseAllFrom(1);
  const StateAllocator* kept = s.allocator;
  s.allocator = &refusing.allocator();
  EXPECT_EQ(call("orvane.workspaces.resetAutomaticRoot", generationPayload("1")), failed("WorkspaceUnavailable"));
  s.health = kRootPathUnavailable;
  EXPECT_EQ(call("orvane.workspaces.retryAutomaticRoot", generationPayload("1")), failed("WorkspaceUnavailable"));
  // The probe's copy of the path given, the encoding of the record refused.
  refusing.resetCounts();
  refusing.refuseRequest(2);
  s.health = kRootReady;
  EXPECT_EQ(call("orvane.workspaces.resetAutomaticRoot", generationPayload("1")), failed("InvalidWorkspace"));
  s.allocator = kept;
  EXPECT_EQ(s.generation, 1u);
  EXPECT_EQ(s.hasHeld, 1);
  EXPECT_EQ(refusing.liveBlocks(), 0u);
}

TEST_F(WorkspaceMethodsTest, AFailedPlainWriteKeepsTheRecordAndTurnsReadyIntoWriteFailed) {
  restart(faulting_.io());
  const std::string systemRoot = realPathOf(composed_->systemDefault());
  const std::string defaultRecord = R"({"schema_version":1,"mode":"system_default","custom_root":null})";
  const std::string custom = folder("unwritten");
  const std::string shown = R"({"generation":"1","mode":"system_default","canonicalRoot":")" + systemRoot +
                            R"(","health":"write_failed","redacted":false,"canChoose":true,"canReset":true,)"
                            R"("canRetry":false})";
  // The temporary's rename over the store file fails: nothing on disk changed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::uint64_t revision = wb().revision;
    faulting_.arm(IoOp::renameAt, 1);
    answer({custom});
    EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("1")),
              failed("AutomaticWorkspaceRootPersistenceFailed"));
    faulting_.disarm();
    // Only the first failure moves the health, and with it the revision.
    EXPECT_EQ(wb().revision, revision + (attempt == 0 ? 1 : 0));
    EXPECT_EQ(rootMember(), shown);
    EXPECT_EQ(wb().stores->automaticRoot.recoveryNeeded, 0);
    EXPECT_EQ(wb().stores->automaticRoot.hasHeld, 1);
    EXPECT_EQ(read(composed_->storeFile("automatic-workspace-root.store")), defaultRecord);
  }
  answer({custom});
  EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("1")), ok(R"({"outcome":"applied"})"));
  EXPECT_NE(rootMember().find(R"("generation":"2","mode":"custom")"), std::string::npos);
  EXPECT_NE(rootMember().find(R"("health":"ready")"), std::string::npos);
}

TEST_F(WorkspaceMethodsTest, ARootThatOpensAsAnotherPathIsRefused) {
  const std::string target = folder("target");
  const std::string link = tmp_.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // A real-path service that hands the link back as it is: the probe finds the target instead.
  methods_.realPath.resolve = [](void*, std::string_view path, char* out, std::size_t, std::size_t* length) noexcept
      -> std::uint16_t {
    std::memcpy(out, path.data(), path.size());
    *length = path.size();
    return 0;
  };
  answer({link});
  EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("1")), failed("InvalidWorkspace"));
  methods_.realPath.resolve = resolveRealPath;
  EXPECT_EQ(wb().stores->automaticRoot.generation, 1u);
  EXPECT_EQ(wb().stores->automaticRoot.record.mode, AutomaticRootMode::systemDefault);

  // A stored custom root reached through the link cannot be opened at start-up, nor retried.
  tmp_.write("workbench/automatic-workspace-root.store",
             R"({"schema_version":1,"mode":"custom","custom_root":")" + link + R"("})");
  restart();
  EXPECT_NE(rootMember().find(R"("health":"path_unavailable")"), std::string::npos);
  EXPECT_EQ(call("orvane.workspaces.retryAutomaticRoot", generationPayload("1")), failed("InvalidWorkspace"));
  EXPECT_EQ(wb().stores->automaticRoot.hasHeld, 0);
}

// Every refusal of the three root methods leaves the record, the generation, the store file and
// the revision as they were, and wakes nothing.
TEST_F(WorkspaceMethodsTest, RefusedRootChangesChangeNothingAndWakeNothing) {
  const std::string store = composed_->storeFile("automatic-workspace-root.store");
  const std::string stored = read(store);
  const std::string shown = rootMember();
  AutomaticRootState& s = wb().stores->automaticRoot;
  const std::uint64_t revision = wb().revision;
  const int wakes = wakes_;
  const std::string custom = folder("refused-root");
  const auto unchanged = [&](const char* after) {
    SCOPED_TRACE(after);
    EXPECT_EQ(rootMember(), shown);
    EXPECT_EQ(read(store), stored);
    EXPECT_EQ(wb().revision, revision);
    EXPECT_EQ(wakes_, wakes);
    EXPECT_EQ(inFlight_, 0u);
  };

  // The payload holds at most 4,096 bytes.
  const auto padded = [](std::size_t size) {
    const std::string body = R"({"expectedGeneration":"1")";
    return body + std::string(size - body.size() - 1, ' ') + "}";
  };
  cancel();
  EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", padded(4096)), ok(R"({"outcome":"cancelled"})"));
  EXPECT_EQ(call("orvane.workspaces.resetAutomaticRoot", padded(4097)), failed("InvalidBridgePayload"));
  unchanged("payloads");

  // The dialog's path: at most 16,384 bytes, then resolved by the real-path service, whose error
  // is the answer.
  answer({"/" + std::string(16'384, 'x')});
  EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("1")), failed("InvalidWorkspace"));
  answer({"/" + std::string(16'383, 'x')});
  EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("1")), failed("FileNotFound"));
  answer({tmp_.file("missing")});
  EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("1")), failed("FileNotFound"));
  unchanged("dialog paths");

  // The shutdown and the generation are looked at once the dialog has returned.
  duringDialog_ = [this] { wb().shuttingDown = 1; };
  answer({custom});
  EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("1")), failed("ExecutorShuttingDown"));
  wb().shuttingDown = 0;
  duringDialog_ = [&s] { s.generation = 5; };
  answer({custom});
  EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("1")),
            failed("AutomaticWorkspaceRootGenerationMismatch"));
  duringDialog_ = nullptr;
  s.generation = 1;
  unchanged("the dialog's wait");

  // A retry is refused while shutting down and for another generation before its health is read.
  s.health = kRootPathUnavailable;
  wb().shuttingDown = 1;
  EXPECT_EQ(call("orvane.workspaces.retryAutomaticRoot", generationPayload("1")), failed("ExecutorShuttingDown"));
  wb().shuttingDown = 0;
  EXPECT_EQ(call("orvane.workspaces.retryAutomaticRoot", generationPayload("2")),
            failed("AutomaticWorkspaceRootGenerationMismatch"));
  s.health = kRootReady;
  unchanged("retries");

  // Without a store directory nothing can be written; without a system default there is nothing
  // to reset to, which is said first.
  const int directory = s.storeDirectory;
  s.storeDirectory = -1;
  answer({custom});
  EXPECT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("1")),
            failed("AutomaticWorkspaceRootPersistenceUnavailable"));
  EXPECT_EQ(call("orvane.workspaces.resetAutomaticRoot", generationPayload("1")),
            failed("AutomaticWorkspaceRootPersistenceUnavailable"));
  const OwnedPath systemDefault = s.systemDefaultRoot;
  s.systemDefaultRoot = {};
  EXPECT_EQ(call("orvane.workspaces.resetAutomaticRoot", generationPayload("1")), failed("WorkspaceUnavailable"));
  s.systemDefaultRoot = systemDefault;
  s.storeDirectory = directory;
  unchanged("no store directory");

  // Without the application state, once the payload was read.
  Workbench* const kept = methods_.workbench;
  methods_.workbench = nullptr;
  for (const char* method : {"orvane.workspaces.chooseAutomaticRoot", "orvane.workspaces.resetAutomaticRoot",
                             "orvane.workspaces.retryAutomaticRoot"}) {
    EXPECT_EQ(call(method, "{}"), failed("InvalidBridgePayload")) << method;
    EXPECT_EQ(call(method, generationPayload("1")), failed("RuntimeUnavailable")) << method;
  }
  methods_.workbench = kept;
  unchanged("no application state");
}

// Each applied change advances the revision once and wakes the UI once; a write whose outcome is
// unknown advances the revision for the health it shows, without a wake.
TEST_F(WorkspaceMethodsTest, AppliedRootChangesAdvanceTheRevisionAndWakeTheUi) {
  restart(faulting_.io());
  const std::string systemRoot = realPathOf(composed_->systemDefault());
  const std::string custom = folder("woken");
  const auto step = [&](const char* name, const std::function<std::string()>& run, const std::string& reply,
                        std::uint64_t revisions, int woken) {
    SCOPED_TRACE(name);
    const std::uint64_t revision = wb().revision;
    const int wakes = wakes_;
    EXPECT_EQ(run(), reply);
    EXPECT_EQ(wb().revision, revision + revisions);
    EXPECT_EQ(wakes_, wakes + woken);
  };
  step("choose", [&] {
    answer({custom});
    return call("orvane.workspaces.chooseAutomaticRoot", generationPayload("1"));
  }, ok(R"({"outcome":"applied"})"), 1, 1);
  // The system default folder is made again when it went away.
  ASSERT_EQ(::rmdir(systemRoot.c_str()), 0);
  step("reset", [&] { return call("orvane.workspaces.resetAutomaticRoot", generationPayload("2")); },
       ok(R"({"outcome":"applied"})"), 1, 1);
  struct stat st {};
  ASSERT_EQ(::stat(systemRoot.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(isInsideAutomaticRoot(wb(), systemRoot + "/a"));
  wb().stores->automaticRoot.health = kRootPathUnavailable;
  step("retry", [&] { return call("orvane.workspaces.retryAutomaticRoot", generationPayload("3")); },
       ok(R"({"outcome":"applied"})"), 1, 1);
  faulting_.arm(IoOp::fsync, 2);  // the plain write's flush under the store name
  step("unknown outcome", [&] {
    answer({custom});
    return call("orvane.workspaces.chooseAutomaticRoot", generationPayload("4"));
  }, failed("AutomaticWorkspaceRootPersistenceOutcomeUnknown"), 1, 0);
  faulting_.disarm();
  EXPECT_EQ(wb().stores->automaticRoot.generation, 4u);
}

// A retry opens the configured root again only where a root may be: not on a manual workspace.
TEST_F(WorkspaceMethodsTest, ARetriedRootMustStillBeAllowedAsTheRoot) {
  const std::string custom = folder("retried");
  answer({custom});
  ASSERT_EQ(call("orvane.workspaces.chooseAutomaticRoot", generationPayload("1")), ok(R"({"outcome":"applied"})"));
  ASSERT_EQ(::rmdir(custom.c_str()), 0);
  restart();
  ASSERT_EQ(::mkdir(custom.c_str(), 0700), 0);
  WorkspaceRow& manual = wb().workspaces[0];
  ASSERT_EQ(manual.present, 0);
  manual.present = 1;
  manual.canonicalRoot = byteText(custom);
  EXPECT_EQ(call("orvane.workspaces.retryAutomaticRoot", generationPayload("1")), failed("InvalidWorkspace"));
  manual = WorkspaceRow{};
  EXPECT_EQ(wb().stores->automaticRoot.hasHeld, 0);
  EXPECT_NE(rootMember().find(R"("generation":"1","mode":"custom")"), std::string::npos);
  EXPECT_NE(rootMember().find(R"("health":"path_unavailable")"), std::string::npos);
  EXPECT_EQ(call("orvane.workspaces.retryAutomaticRoot", generationPayload("1")), ok(R"({"outcome":"applied"})"));
}

TEST_F(WorkspaceMethodsTest, TheGenerationWrapsToOneAndNeverToZero) {
  AutomaticRootState& s = wb().stores->automaticRoot;
  s.generation = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(call("orvane.workspaces.resetAutomaticRoot", generationPayload("18446744073709551615")),
            ok(R"({"outcome":"applied"})"));
  EXPECT_EQ(s.generation, 1u);
  EXPECT_NE(rootMember().find(R"("generation":"1")"), std::string::npos);
  EXPECT_EQ(call("orvane.workspaces.resetAutomaticRoot", generationPayload("18446744073709551616")),
            failed("InvalidBridgeId"));
}

}  // namespace
}  // namespace app::snapshot
