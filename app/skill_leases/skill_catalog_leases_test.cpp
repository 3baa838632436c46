#include "app/skill_leases/skill_catalog_leases.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/skill_leases/skill_group_script_test.h"
#include "tests/support/scripted_abi.h"
#include "tests/support/temp_dir.h"

namespace app::skills {
namespace {

namespace fs = std::filesystem;
using testing::SkillGroupScript;
using testing::SeenQuery;

bool wakeOk(void*) noexcept { return true; }

// The engine gives the catalog back but answers with a refusal.
AbiStatus refusingRelease(DuvadAvazSkillCatalog* catalog, AbiBuffer* error) {
  (void)SkillGroupScript::release(catalog, error);
  return DUVADAVAZ_INVALID_ARGUMENT;
}

// The engine's release held until the host has begun draining, so that the drain waits on the
// host for this release to end.
SessionHost* gDrainingHost = nullptr;
std::atomic<bool> gReleaseEntered{false};
AbiStatus releaseOnceDrainBegins(DuvadAvazSkillCatalog* catalog, AbiBuffer* error) {
  gReleaseEntered.store(true);
  while (gDrainingHost->closing.load(std::memory_order_acquire) == 0) std::this_thread::yield();
  return SkillGroupScript::release(catalog, error);
}

void writeFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << bytes;
}

class SkillCatalogLeases : public ::testing::Test {
 protected:
  void SetUp() override {
    SkillGroupScript::current() = &script_;
    scripted_.skill.querySkillCatalog = &SkillGroupScript::query;
    scripted_.skill.releaseSkillCatalog = &SkillGroupScript::release;
    home_ = fs::canonical(tmp_.path()).string() + "/home";
    workspace_ = fs::canonical(tmp_.path()).string() + "/ws";
    writeFile(home_ + "/.agents/skills/alpha/SKILL.md", "---\nname: alpha\narguments: [path]\n---\nAlpha.\n");
    writeFile(home_ + "/.agents/skills/beta/SKILL.md", "Beta.\n");
    writeFile(home_ + "/.agents/skills/gamma/SKILL.md", "Gamma.\n");
    writeFile(home_ + "/.agents/skills/my.skill/SKILL.md", "Not a valid name.\n");
    writeFile(workspace_ + "/.agents/skills/lint/SKILL.md", "Lint.\n");
    fs::create_directories(home_ + "/.zoziri/skills");
    host_ = open();
  }
  void TearDown() override {
    if (host_ != nullptr) {
      EXPECT_EQ(drainSessionHost(*host_), 0);
      destroySessionHost(host_);
    }
    SkillGroupScript::current() = nullptr;
  }
  SessionHost* open(const StateAllocator& allocator = systemStateAllocator()) {
    RuntimeOpenConfig c;
    c.allocator = allocator;
    c.io = posixStoreIo();
    c.ownerWake = MainLoopWake{nullptr, &wakeOk};
    c.getAbi = &testing_support::ScriptedAbi::get;
    auto h = openDuvadAvazRuntime(c);
    EXPECT_TRUE(h.has_value());
    return h ? *h : nullptr;
  }
  SkillCatalogRequest personal() const {
    SkillCatalogRequest r;
    r.homeDirectory = home_;
    return r;
  }
  std::uint64_t inFlight() {
    return host_->inFlight[0] + host_->inFlight[1] + host_->inFlight[2];
  }

  testing_support::TempDir tmp_;
  testing_support::ScriptedAbi scripted_;
  SkillGroupScript script_;
  std::string home_, workspace_;
  SessionHost* host_ = nullptr;
};

TEST_F(SkillCatalogLeases, APersonalRequestOfTheRealEngineIsReadWholeAndCounted) {
  SkillCatalogRequest r = personal();
  r.roots.push_back({home_ + "/.zoziri/skills", "compat.zoziri.user", false});
  SkillCatalogLeaseResult result;
  std::thread worker([&] { result = acquireSkillCatalogLease(*host_, r); });
  const std::thread::id workerId = worker.get_id();
  worker.join();
  ASSERT_TRUE(result.ok()) << errorName(result.error);
  ASSERT_EQ(script_.seen.size(), 1u);
  const SeenQuery& q = script_.seen[0];
  EXPECT_EQ(q.thread, workerId);
  EXPECT_EQ(q.workspaceRoot, home_);
  EXPECT_EQ(q.home, home_);
  EXPECT_EQ(q.token, "");
  EXPECT_TRUE(q.emptyTokenPointerNull);
  ASSERT_EQ(q.sources.size(), 1u);
  EXPECT_EQ(q.sources[0], (std::pair<std::uint32_t, std::string>{2, "compat.zoziri.user"}));

  // The engine's own descriptor: three skills and the issue of the folder with a dot.
  ASSERT_EQ(result.catalog.skillCount, 3u);
  EXPECT_EQ(result.catalog.skills[0].skillPolicyKey, "alpha");
  ASSERT_EQ(result.catalog.skills[0].argumentNames.size(), 1u);
  EXPECT_EQ(result.catalog.skills[0].argumentNames[0], "path");
  ASSERT_EQ(result.catalog.issueCount, 1u);
  EXPECT_EQ(result.catalog.issues[0].code, SkillIssueCode::invalidInvocationName);
  EXPECT_TRUE(result.catalog.degraded);
  EXPECT_TRUE(isCatalogDigest(result.catalog.revision));
  ASSERT_NE(result.lease, nullptr);
  EXPECT_EQ(result.lease->sentRoot, home_);
  EXPECT_EQ(result.lease->sentIdText, "");
  EXPECT_EQ(outstandingCatalogLeases(*host_), 1u);
  EXPECT_EQ(inFlight(), 0u);

  // The storage and the lease are given back apart; the runtime can then be destroyed.
  freeSkillCatalogCopy(result.catalog);
  EXPECT_EQ(releaseSkillCatalogLease(*host_, result.lease), static_cast<Error>(0));
  EXPECT_EQ(outstandingCatalogLeases(*host_), 0u);
  EXPECT_EQ(script_.releases, 1);
}

TEST_F(SkillCatalogLeases, AWorkspaceRequestSendsItsRootItsIdAndScopeKinds) {
  SkillCatalogRequest r = personal();
  r.hasWorkspace = true;
  r.workspaceRoot = workspace_;
  r.workspaceIdText = "7";
  r.roots.push_back({home_ + "/.zoziri/skills", "compat.zoziri.user", false});
  fs::create_directories(workspace_ + "/.codex/skills");
  r.roots.push_back({workspace_ + "/.codex/skills", "compat.codex.workspace", true});
  SkillCatalogLeaseResult result = acquireSkillCatalogLease(*host_, r);
  ASSERT_TRUE(result.ok()) << errorName(result.error);
  const SeenQuery& q = script_.seen.at(0);
  EXPECT_EQ(q.workspaceRoot, workspace_);
  EXPECT_EQ(q.home, home_);
  EXPECT_EQ(q.token, "7");
  ASSERT_EQ(q.sources.size(), 2u);
  EXPECT_EQ(q.sources[0].first, 1u);
  EXPECT_EQ(q.sources[1].first, 2u);
  EXPECT_EQ(result.lease->sentIdText, "7");
  EXPECT_TRUE(result.lease->hasWorkspace);
  // Both the home's and the workspace's agents skills are listed.
  std::vector<std::string_view> keys;
  for (const SkillEntry& e : result.catalog.skillSpan()) keys.push_back(e.skillPolicyKey);
  EXPECT_THAT(keys, ::testing::IsSupersetOf({std::string_view("alpha"), std::string_view("lint")}));
  freeSkillCatalogCopy(result.catalog);
  releaseCatalogLeaseOrAbort(*host_, result.lease);
  EXPECT_EQ(outstandingCatalogLeases(*host_), 0u);

  // An empty id text is lent as an empty text with a null pointer.
  r.workspaceIdText.clear();
  r.workspaceIdText.reserve(16);
  SkillCatalogLeaseResult unnamed = acquireSkillCatalogLease(*host_, r);
  ASSERT_TRUE(unnamed.ok()) << errorName(unnamed.error);
  EXPECT_EQ(script_.seen.at(1).token, "");
  EXPECT_TRUE(script_.seen.at(1).emptyTokenPointerNull);
  freeSkillCatalogCopy(unnamed.catalog);
  releaseCatalogLeaseOrAbort(*host_, unnamed.lease);
}

TEST_F(SkillCatalogLeases, RequestsAreCheckedBeforeAnyEngineCall) {
  struct Case {
    std::string name;
    std::function<void(SkillCatalogRequest&)> edit;
    Error want;
    bool textRule = true;  // refused by validateSkillCatalogRequest itself, not the folder checks
  };
  const std::string root = home_ + "/.zoziri/skills";
  const Case cases[] = {
      {"64 roots", [&](SkillCatalogRequest& r) { r.roots.assign(64, {root, "compat.zoziri.user", false}); },
       static_cast<Error>(0)},
      {"65 roots", [&](SkillCatalogRequest& r) { r.roots.assign(65, {root, "compat.zoziri.user", false}); },
       Error::CatalogResourceLimit},
      {"a workspace-scoped root in a personal request",
       [&](SkillCatalogRequest& r) { r.roots.push_back({root, "compat.zoziri.workspace", true}); },
       Error::InvalidCatalogQuery},
      {"a home with a trailing slash", [&](SkillCatalogRequest& r) { r.homeDirectory += "/"; }, Error::InvalidCatalogQuery, false},
      {"a home with a dot part", [&](SkillCatalogRequest& r) { r.homeDirectory += "/."; }, Error::InvalidCatalogQuery, false},
      {"a home in another case",
       [&](SkillCatalogRequest& r) { r.homeDirectory = r.homeDirectory.substr(0, r.homeDirectory.size() - 4) + "HOME"; },
       Error::InvalidCatalogQuery, false},
      {"a relative home", [&](SkillCatalogRequest& r) { r.homeDirectory = "home"; }, Error::InvalidCatalogQuery},
      {"an empty home", [&](SkillCatalogRequest& r) { r.homeDirectory.clear(); }, Error::InvalidCatalogQuery},
      {"a NUL in a source id", [&](SkillCatalogRequest& r) { r.roots.push_back({root, std::string("a\0b", 3), false}); },
       Error::InvalidCatalogQuery},
      {"an empty source id", [&](SkillCatalogRequest& r) { r.roots.push_back({root, "", false}); },
       Error::InvalidCatalogQuery},
      {"a root that does not exist",
       [&](SkillCatalogRequest& r) { r.roots.push_back({home_ + "/none", "compat.zoziri.user", false}); },
       Error::InvalidCatalogQuery, false},
      {"texts past the budget",
       [&](SkillCatalogRequest& r) { r.roots.push_back({"/" + std::string(4'194'304, 'a'), "x", false}); },
       Error::CatalogResourceLimit},
      // The home is charged twice (as the home and as the sent root), then the root's two texts.
      {"texts filling the budget exactly",
       [&](SkillCatalogRequest& r) {
         r.roots.push_back({"/" + std::string(4'194'304 - 2 * home_.size() - 2, 'a'), "x", false});
       },
       static_cast<Error>(0)},
      {"texts one byte past the budget",
       [&](SkillCatalogRequest& r) {
         r.roots.push_back({"/" + std::string(4'194'304 - 2 * home_.size() - 1, 'a'), "x", false});
       },
       Error::CatalogResourceLimit},
      {"a source id not UTF-8", [&](SkillCatalogRequest& r) { r.roots.push_back({root, "compat.\xff", false}); },
       Error::InvalidCatalogQuery},
      {"a relative root path", [&](SkillCatalogRequest& r) { r.roots.push_back({"skills", "compat.zoziri.user", false}); },
       Error::InvalidCatalogQuery},
      {"a workspace request without its root",
       [&](SkillCatalogRequest& r) {
         r.hasWorkspace = true;
         r.workspaceIdText = "7";
       },
       Error::InvalidCatalogQuery},
      {"a relative workspace root",
       [&](SkillCatalogRequest& r) {
         r.hasWorkspace = true;
         r.workspaceRoot = "ws";
         r.workspaceIdText = "7";
       },
       Error::InvalidCatalogQuery},
      {"a NUL in the workspace id",
       [&](SkillCatalogRequest& r) {
         r.hasWorkspace = true;
         r.workspaceRoot = workspace_;
         r.workspaceIdText = std::string("7\0", 2);
       },
       Error::InvalidCatalogQuery},
      {"a workspace id not UTF-8",
       [&](SkillCatalogRequest& r) {
         r.hasWorkspace = true;
         r.workspaceRoot = workspace_;
         r.workspaceIdText = "7\xc3";
       },
       Error::InvalidCatalogQuery},
      {"a workspace request with an empty id",
       [&](SkillCatalogRequest& r) {
         r.hasWorkspace = true;
         r.workspaceRoot = workspace_;
       },
       static_cast<Error>(0)},
      // The home is checked on its own when the workspace root is what is sent as the root.
      {"a workspace request whose home is not its real spelling",
       [&](SkillCatalogRequest& r) {
         r.hasWorkspace = true;
         r.workspaceRoot = workspace_;
         r.workspaceIdText = "7";
         r.homeDirectory += "/";
       },
       Error::InvalidCatalogQuery, false},
      {"a workspace root that does not exist",
       [&](SkillCatalogRequest& r) {
         r.hasWorkspace = true;
         r.workspaceRoot = workspace_ + "/none";
         r.workspaceIdText = "7";
       },
       Error::InvalidCatalogQuery, false},
      // A personal request sends the home as its root; a workspace's id text is not sent.
      {"a personal request with a workspace root of its own left unread",
       [&](SkillCatalogRequest& r) {
         r.workspaceRoot = "relative";
         r.workspaceIdText = std::string("\0", 1);
       },
       static_cast<Error>(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SkillCatalogRequest r = personal();
    c.edit(r);
    EXPECT_EQ(validateSkillCatalogRequest(r), c.textRule ? c.want : static_cast<Error>(0));
    if (c.want == static_cast<Error>(0)) continue;
    script_.seen.clear();
    SkillCatalogLeaseResult result = acquireSkillCatalogLease(*host_, r);
    EXPECT_EQ(result.error, c.want);
    EXPECT_TRUE(script_.seen.empty());
    EXPECT_EQ(inFlight(), 0u);
  }
}

TEST_F(SkillCatalogLeases, EngineRefusalsReleaseTheCatalogItReturned) {
  struct Case {
    AbiStatus status;
    Error want;
  };
  const Case cases[] = {{10, Error::CatalogResourceLimit},
                        {11, Error::SkillCatalogInvalid},
                        {27, Error::SkillCatalogIncomplete},
                        {26, Error::CoreCallFailed},
                        {99, Error::CoreCallFailed},
                        {2, Error::CoreCallFailed},
                        {1, Error::InvalidCatalogQuery}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    script_.releases = 0;
    script_.status = [&] { return c.status; };
    SkillCatalogLeaseResult result = acquireSkillCatalogLease(*host_, personal());
    EXPECT_EQ(result.error, c.want);
    EXPECT_EQ(result.lease, nullptr);
    EXPECT_EQ(script_.releases, 1);
    EXPECT_EQ(outstandingCatalogLeases(*host_), 0u);
    EXPECT_EQ(inFlight(), 0u);
  }
}

TEST_F(SkillCatalogLeases, ADescriptorPastFourMegabytesOrNotReadableIsRefused) {
  auto padded = [](std::size_t total) {
    const std::string body = "{\"schema\":\"sorvik.skill-catalog/v1\",\"catalog_scope_id\":\"" + std::string(64, 'a') +
                             "\",\"catalog_revision\":\"" + std::string(64, 'b') +
                             "\",\"health\":\"healthy\",\"skills\":[],\"issues\":[]}";
    return body + std::string(total - body.size(), ' ');
  };
  struct Case {
    std::size_t size;
    Error want;
  };
  for (const Case& c : {Case{4'194'304, static_cast<Error>(0)}, Case{4'194'305, Error::CatalogResourceLimit}}) {
    SCOPED_TRACE(c.size);
    script_.releases = 0;
    script_.descriptor = [&] { return padded(c.size); };
    SkillCatalogLeaseResult result = acquireSkillCatalogLease(*host_, personal());
    EXPECT_EQ(result.error, c.want);
    if (result.ok()) {
      EXPECT_EQ(result.catalog.skillCount, 0u);
      freeSkillCatalogCopy(result.catalog);
      releaseCatalogLeaseOrAbort(*host_, result.lease);
    }
    EXPECT_EQ(script_.releases, 1);
  }
  script_.descriptor = [] { return std::string("{\"schema\":1}"); };
  EXPECT_EQ(acquireSkillCatalogLease(*host_, personal()).error, Error::InvalidCatalogDescriptor);
  EXPECT_EQ(outstandingCatalogLeases(*host_), 0u);
}

// Success without a catalog, and a descriptor that is empty or has a length without bytes: each
// refused with the catalog the engine returned given back and nothing held.
TEST_F(SkillCatalogLeases, AnEngineAnswerWithoutAUsableCatalogIsRefused) {
  auto dropDescriptor = [](AbiBuffer* d) {
    getDuvadAvazAbi(1)->freeAbiBuffer(d);
    *d = AbiBuffer{};
  };
  struct Case {
    std::string name;
    std::function<void(DuvadAvazSkillCatalog**, AbiBuffer*)> answer;
    Error want;
    int releases;
  };
  const Case cases[] = {
      {"no catalog handle",
       [](DuvadAvazSkillCatalog** out, AbiBuffer*) {
         AbiBuffer error{};
         (void)getDuvadAvazAbi(1)->skill->releaseSkillCatalog(*out, &error);
         if (error.length != 0) getDuvadAvazAbi(1)->freeAbiBuffer(&error);
         *out = nullptr;
       },
       Error::CoreCallFailed, 0},
      {"a length without bytes",
       [&](DuvadAvazSkillCatalog**, AbiBuffer* d) {
         dropDescriptor(d);
         d->length = 5;
       },
       Error::InvalidCatalogDescriptor, 1},
      {"an empty descriptor", [&](DuvadAvazSkillCatalog**, AbiBuffer* d) { dropDescriptor(d); },
       Error::InvalidCatalogDescriptor, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_.releases = 0;
    script_.answer = c.answer;
    SkillCatalogLeaseResult result = acquireSkillCatalogLease(*host_, personal());
    EXPECT_EQ(result.error, c.want);
    EXPECT_EQ(result.lease, nullptr);
    EXPECT_EQ(script_.releases, c.releases);
    EXPECT_EQ(outstandingCatalogLeases(*host_), 0u);
    EXPECT_EQ(inFlight(), 0u);
  }
  script_.answer = nullptr;
}

// A host whose engine runtime is gone admits no query and takes no lease back.
TEST_F(SkillCatalogLeases, AHostWithoutItsRuntimeRefusesBothCalls) {
  SkillCatalogLeaseResult held = acquireSkillCatalogLease(*host_, personal());
  ASSERT_TRUE(held.ok());
  freeSkillCatalogCopy(held.catalog);
  Runtime* const runtime = host_->runtime;
  host_->runtime = nullptr;
  script_.seen.clear();
  EXPECT_EQ(acquireSkillCatalogLease(*host_, personal()).error, Error::RuntimeShuttingDown);
  EXPECT_TRUE(script_.seen.empty());
  EXPECT_EQ(releaseSkillCatalogLease(*host_, held.lease), Error::CatalogBindingMismatch);
  EXPECT_EQ(script_.releases, 0);
  EXPECT_EQ(outstandingCatalogLeases(*host_), 1u);
  EXPECT_EQ(inFlight(), 0u);
  host_->runtime = runtime;
  EXPECT_EQ(releaseSkillCatalogLease(*host_, held.lease), static_cast<Error>(0));
}

TEST_F(SkillCatalogLeases, AClosingHostRefusesAndAQueryOvertakenByClosingGivesItsLeaseBack) {
  // Closing while the engine works: the new lease goes straight back.
  script_.during = [&] { host_->closing.store(1); };
  SkillCatalogLeaseResult overtaken = acquireSkillCatalogLease(*host_, personal());
  EXPECT_EQ(overtaken.error, Error::RuntimeShuttingDown);
  EXPECT_EQ(script_.releases, 1);
  EXPECT_EQ(outstandingCatalogLeases(*host_), 0u);
  EXPECT_EQ(inFlight(), 0u);

  // Closed before: refused without an engine call, the in-flight count unchanged.
  script_.during = nullptr;
  script_.seen.clear();
  EXPECT_EQ(acquireSkillCatalogLease(*host_, personal()).error, Error::RuntimeShuttingDown);
  EXPECT_TRUE(script_.seen.empty());
  EXPECT_EQ(inFlight(), 0u);
  host_->closing.store(0);
}

TEST_F(SkillCatalogLeases, ALeaseGoesBackOnlyThroughItsOwnHost) {
  SessionHost* other = open();
  ASSERT_NE(other, nullptr);
  SkillCatalogLeaseResult result = acquireSkillCatalogLease(*host_, personal());
  ASSERT_TRUE(result.ok());
  freeSkillCatalogCopy(result.catalog);
  EXPECT_EQ(releaseSkillCatalogLease(*other, result.lease), Error::CatalogBindingMismatch);
  EXPECT_EQ(outstandingCatalogLeases(*host_), 1u);
  EXPECT_EQ(script_.releases, 0);
  // Also when the other host holds a lease of its own.
  SkillCatalogLeaseResult others = acquireSkillCatalogLease(*other, personal());
  ASSERT_TRUE(others.ok());
  freeSkillCatalogCopy(others.catalog);
  EXPECT_EQ(releaseSkillCatalogLease(*other, result.lease), Error::CatalogBindingMismatch);
  EXPECT_EQ(outstandingCatalogLeases(*other), 1u);
  EXPECT_EQ(script_.releases, 0);
  EXPECT_EQ(releaseSkillCatalogLease(*other, others.lease), static_cast<Error>(0));
  // While the lease is out the host's drain reports it.
  EXPECT_EQ(releaseSkillCatalogLease(*host_, result.lease), static_cast<Error>(0));
  EXPECT_EQ(drainSessionHost(*other), 0);
  destroySessionHost(other);
}

// A lease of this host that arrives when none is outstanding (one already given back) is refused
// before the engine sees its catalog again, and is left to its holder.
TEST_F(SkillCatalogLeases, ALeaseWhenNoneIsOutstandingIsRefusedUntouched) {
  SkillCatalogLeaseResult result = acquireSkillCatalogLease(*host_, personal());
  ASSERT_TRUE(result.ok());
  freeSkillCatalogCopy(result.catalog);
  auto* again = new SkillCatalogLease(*result.lease);
  ASSERT_EQ(releaseSkillCatalogLease(*host_, result.lease), static_cast<Error>(0));
  EXPECT_EQ(releaseSkillCatalogLease(*host_, again), Error::CatalogBindingMismatch);
  EXPECT_EQ(script_.releases, 1);
  EXPECT_EQ(outstandingCatalogLeases(*host_), 0u);
  EXPECT_EQ(inFlight(), 0u);
  delete again;
}

TEST_F(SkillCatalogLeases, AnEngineRefusalOfTheReleaseStillGivesTheLeaseBack) {
  SkillCatalogLeaseResult result = acquireSkillCatalogLease(*host_, personal());
  ASSERT_TRUE(result.ok());
  freeSkillCatalogCopy(result.catalog);
  scripted_.skill.releaseSkillCatalog = &refusingRelease;
  EXPECT_EQ(releaseSkillCatalogLease(*host_, result.lease), Error::CatalogReleaseFailed);
  EXPECT_EQ(script_.releases, 1);
  EXPECT_EQ(outstandingCatalogLeases(*host_), 0u);
  EXPECT_EQ(inFlight(), 0u);
}

// The lease, its texts and the query's source records come from the host's allocator: each of
// its requests refused in turn is a failed acquire with every block given back, no engine
// catalog held and the counts as before; the acquire that goes through holds its lease in a
// block of that allocator until the release gives it back.
TEST_F(SkillCatalogLeases, TheLeaseAndTheQueryComeFromTheHostsAllocator) {
  TestStateAllocator books;
  SessionHost* host = open(books.allocator());
  ASSERT_NE(host, nullptr);
  SkillCatalogRequest r = personal();
  r.hasWorkspace = true;
  r.workspaceRoot = workspace_;
  r.workspaceIdText = "42";
  r.roots.push_back({home_ + "/.zoziri/skills", "compat.zoziri.user", false});
  const std::uint64_t before = books.liveBlocks();
  bool completed = false;
  for (std::uint64_t n = 1; n < 10'000 && !completed; ++n) {
    SCOPED_TRACE(n);
    books.resetCounts();
    books.refuseRequest(n);
    const std::size_t queries = script_.seen.size();
    SkillCatalogLeaseResult result = acquireSkillCatalogLease(*host, r);
    books.refuseRequest(0);
    if (!result.ok()) {
      EXPECT_EQ(result.lease, nullptr);
      EXPECT_EQ(books.liveBlocks(), before);
      EXPECT_EQ(outstandingCatalogLeases(*host), 0u);
      EXPECT_EQ(script_.releases, static_cast<int>(script_.seen.size()));
      // Refused after the engine answered (the catalog's storage, the lease): out of memory.
      if (script_.seen.size() > queries) {
        EXPECT_EQ(result.error, Error::OutOfMemory);
      }
      continue;
    }
    completed = true;
    ASSERT_NE(result.lease, nullptr);
    EXPECT_TRUE(books.holds(result.lease));
    EXPECT_EQ(result.lease->sentRoot, workspace_);
    EXPECT_EQ(result.lease->homeDirectory, home_);
    EXPECT_EQ(result.lease->sentIdText, "42");
    EXPECT_TRUE(result.lease->hasWorkspace);
    freeSkillCatalogCopy(result.catalog);
    EXPECT_GT(books.liveBlocks(), before);  // the lease is still out
    EXPECT_EQ(releaseSkillCatalogLease(*host, result.lease), static_cast<Error>(0));
    EXPECT_EQ(books.liveBlocks(), before);
  }
  EXPECT_TRUE(completed);
  EXPECT_EQ(drainSessionHost(*host), 0);
  destroySessionHost(host);
}

// The engine's descriptor is read into scratch memory of the host's allocator and goes back once
// its rules have passed, before the catalog's storage is taken from that allocator, so the
// descriptor and the storage are never held at once.
TEST_F(SkillCatalogLeases, TheDescriptorGoesBackBeforeTheCatalogIsBuilt) {
  TestStateAllocator books;
  SessionHost* host = open(books.allocator());
  ASSERT_NE(host, nullptr);
  struct Seen {
    TestStateAllocator* books = nullptr;
    std::uint64_t atQuery = 0;
    std::vector<std::uint64_t> atFree;
  };
  static Seen seen;
  seen = Seen{&books, 0, {}};
  script_.during = [] { seen.atQuery = seen.books->liveBlocks(); };
  scripted_.abi.freeAbiBuffer = [](AbiBuffer* buffer) {
    seen.atFree.push_back(seen.books->liveBlocks());
    getDuvadAvazAbi(1)->freeAbiBuffer(buffer);
  };
  SkillCatalogLeaseResult result = acquireSkillCatalogLease(*host, personal());
  ASSERT_TRUE(result.ok()) << errorName(result.error);
  ASSERT_GT(result.catalog.skillCount, 0u);
  ASSERT_EQ(seen.atFree.size(), 1u);  // the descriptor; the empty error buffer is not freed
  EXPECT_GT(seen.atFree[0], seen.atQuery);      // the reading's scratch, held until the catalog is built
  EXPECT_GT(books.liveBlocks(), seen.atQuery);  // the storage and the lease, taken after
  freeSkillCatalogCopy(result.catalog);
  EXPECT_EQ(releaseSkillCatalogLease(*host, result.lease), static_cast<Error>(0));

  // Nothing of the catalog is asked for before the descriptor goes back: refusing every request
  // from then on refuses the storage, with the scratch given back and no catalog held.
  const std::uint64_t before = books.liveBlocks();
  const int releases = script_.releases;
  scripted_.abi.freeAbiBuffer = [](AbiBuffer* buffer) {
    seen.books->refuseAllFrom(seen.books->requests() + 1);
    getDuvadAvazAbi(1)->freeAbiBuffer(buffer);
  };
  books.resetCounts();
  EXPECT_EQ(acquireSkillCatalogLease(*host, personal()).error, Error::OutOfMemory);
  books.refuseRequest(0);
  EXPECT_EQ(books.liveBlocks(), before);
  EXPECT_EQ(script_.releases, releases + 1);
  EXPECT_EQ(outstandingCatalogLeases(*host), 0u);
  scripted_.abi.freeAbiBuffer = scripted_.real()->freeAbiBuffer;
  script_.during = nullptr;
  EXPECT_EQ(drainSessionHost(*host), 0);
  destroySessionHost(host);
}

// The end of a release wakes the threads waiting on the host: a drain that began while the
// engine was giving the catalog back returns once the release is done.
TEST_F(SkillCatalogLeases, AReleaseWakesADrainWaitingForIt) {
  SkillCatalogLeaseResult result = acquireSkillCatalogLease(*host_, personal());
  ASSERT_TRUE(result.ok());
  freeSkillCatalogCopy(result.catalog);
  gDrainingHost = host_;
  scripted_.skill.releaseSkillCatalog = &releaseOnceDrainBegins;
  Error released = Error::CatalogBindingMismatch;
  gReleaseEntered.store(false);
  std::thread releaser([&] { released = releaseSkillCatalogLease(*host_, result.lease); });
  while (!gReleaseEntered.load()) std::this_thread::yield();  // the release is in flight
  std::mutex m;
  std::condition_variable cv;
  bool drained = false;
  std::uint16_t drainResult = 1;
  std::thread drainer([&] {
    const std::uint16_t r = drainSessionHost(*host_);
    std::lock_guard lock(m);
    drainResult = r;
    drained = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    const bool woke = cv.wait_for(lock, std::chrono::seconds(10), [&] { return drained; });
    EXPECT_TRUE(woke) << "the drain was not woken by the end of the release";
  }
  releaser.join();
  if (!drained) {
    // Free the stuck drain so that the test can end.
    FutexGuard guard(host_->io, host_->lock);
    notifyAllWaiters(host_->io, host_->drainCondition);
  }
  drainer.join();
  EXPECT_EQ(released, static_cast<Error>(0));
  EXPECT_EQ(drainResult, 0);
  EXPECT_EQ(outstandingCatalogLeases(*host_), 0u);
  gDrainingHost = nullptr;
}

using SkillCatalogLeasesDeathTest = SkillCatalogLeases;

TEST_F(SkillCatalogLeasesDeathTest, ARejectedReleaseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SessionHost* other = open();
        SkillCatalogLeaseResult result = acquireSkillCatalogLease(*host_, personal());
        releaseCatalogLeaseOrAbort(*other, result.lease);
      },
      "Agent rejected a Product Skill catalog lease");
}

TEST_F(SkillCatalogLeasesDeathTest, AnEngineRefusedReleaseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SkillCatalogLeaseResult result = acquireSkillCatalogLease(*host_, personal());
        scripted_.skill.releaseSkillCatalog = &refusingRelease;
        releaseCatalogLeaseOrAbort(*host_, result.lease);
      },
      "Agent rejected a Product Skill catalog lease");
}

// The provider the store composition installs is this host's acquire and the fatal release.
TEST_F(SkillCatalogLeasesDeathTest, TheInstalledProviderReleasesFatally) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SkillCatalogLeaseProvider provider = sessionHostLeaseProvider(*host_);
  EXPECT_EQ(provider.context, static_cast<void*>(host_));
  SkillCatalogLeaseResult result = provider.acquire(provider.context, personal());
  ASSERT_TRUE(result.ok()) << errorName(result.error);
  freeSkillCatalogCopy(result.catalog);
  EXPECT_EQ(outstandingCatalogLeases(*host_), 1u);
  EXPECT_DEATH(
      {
        scripted_.skill.releaseSkillCatalog = &refusingRelease;
        provider.release(provider.context, result.lease);
      },
      "Agent rejected a Product Skill catalog lease");
  provider.release(provider.context, result.lease);
  EXPECT_EQ(outstandingCatalogLeases(*host_), 0u);
}

}  // namespace
}  // namespace app::skills
