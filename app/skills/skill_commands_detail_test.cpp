// The detail command on one installed asset over a real home and workspace folder: the order of
// its refusals (the asset, shutdown, its workspace, the store and coordinator, the scope's root,
// an operation under way, the folder) and the reason word each answers; none changes the store.
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/skills/skill_commands.h"
#include "app/skills/skill_state.h"
#include "app/skills/skill_test_support.h"

namespace app::skills {
namespace {

using testing::SkillTree;

// detail() sends this id by default as lowercase hex, two digits a byte: 0xab is "ab", 10 is "0a",
// 16 is "10". A change to either spelling needs the same change in the other, or each lookup ends
// in asset_unavailable.
const InstallId kId = {0xab, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::string kDefinition = "---\nname: pdf\ndescription: Reads PDFs\n---\nPdf.\n";

// Spells out the whole reply, so a refusal that leaks a definition or a nonzero count fails the
// comparison even when its reason is right.
std::string unavailable(std::string_view reason) {
  return R"({"available":false,"definition":null,"fileCount":0,"totalBytes":0,"reason":")" + std::string(reason) +
         "\"}";
}

// One asset "pdf" installed in the home and in workspace 7 (epoch 3) alike, with the hooks a
// test steers: the pump, shutdown and the registry's word on the workspace.
struct Detail {
  Detail() {
    tree_.write("home/.agents/skills/pdf/SKILL.md", kDefinition);
    tree_.write("ws/.agents/skills/pdf/SKILL.md", kDefinition);
    state_.io = posixStoreIo();
    state_.stores.management.loaded = true;
    state_.stores.managementHealth = SkillStoreHealth::ready;
    state_.catalogs.home = tree_.file("home");
    state_.catalogs.catalogAvailable = true;
    // The hooks get this address back as their context, so a Detail must stay where it was built;
    // a copied or moved one would steer the old object.
    state_.commands.context = this;
    state_.commands.runPump = [](void* self) {
      auto& t = *static_cast<Detail*>(self);
      ++t.pumps_;
      // onPump_ is empty unless a test sets it, and calling an empty std::function throws.
      if (t.onPump_) t.onPump_(t.state_);
    };
    state_.commands.shuttingDown = [](void* self) { return static_cast<Detail*>(self)->shuttingDown_; };
    // Notes which workspace and epoch were asked about, then answers registryWord_; 0 lets the
    // call go on, an error number refuses it.
    state_.commands.checkAssetWorkspace = [](void* self, std::uint64_t id, std::uint64_t epoch) -> std::uint16_t {
      auto& t = *static_cast<Detail*>(self);
      t.askedId_ = id;
      t.askedEpoch_ = epoch;
      return t.registryWord_;
    };
    SkillAssetRecord a;
    a.installId = kId;
    a.targetEntry = "pdf";
    a.installedAt = 1'700'000'000;
    state_.stores.management.assets.push_back(a);
    SkillCatalogWorkspace w;
    w.id = 7;
    w.epoch = 3;
    w.root = tree_.file("ws");
    w.catalogReady = 1;
    w.present = true;
    state_.catalogs.workspaces.push_back(w);
  }

  // Valid only while the list has its one record; after a pump that clears the list this must not
  // be called.
  SkillAssetRecord& asset() { return state_.stores.management.assets[0]; }
  // Workspace 7 is the row the constructor added, so the project asset resolves to epoch 3 and the
  // "ws" root.
  void makeProject() {
    asset().isProject = true;
    asset().workspaceId = 7;
  }

  // The id goes into the JSON unescaped, so it must hold no quote or backslash.
  std::string detail(std::string_view id = "ab02030405060708090a0b0c0d0e0f10") {
    return detailPayload(R"({"installId":")" + std::string(id) + R"("})");
  }
  std::string detailPayload(const std::string& payload) {
    ui::bridge::BridgeCall c{"1", kSkillDetailMethod, payload, "orbel://app", 1, "main"};
    auto r = handleSkillDetail(&state_, c, buffer_, sizeof buffer_);
    // A failed call is marked by "error ", which no JSON reply starts with, so tests can tell it
    // from a refusal, which is a successful call with "available":false.
    if (!r) return "error " + std::string(r.error());
    return std::string(*r);
  }

  SkillTree tree_;
  SkillManagementState state_;
  std::function<void(SkillManagementState&)> onPump_;
  bool shuttingDown_ = false;
  std::uint16_t registryWord_ = 0;
  std::uint64_t askedId_ = 0;
  std::uint64_t askedEpoch_ = 0;
  int pumps_ = 0;
  char buffer_[4096];
};

TEST(SkillDetail, ReadsThePersonalAndTheProjectCopyWithAnyCaseOfItsId) {
  Detail t;
  // The raw literal keeps each \n as the two characters of the JSON escape, while totalBytes
  // counts the file's own bytes, with a newline as one: 47 here.
  const std::string available = R"({"available":true,"definition":"---\nname: pdf\ndescription: Reads PDFs\n---\nPdf.\n",)"
                                R"("fileCount":1,"totalBytes":)" +
                                std::to_string(kDefinition.size()) + R"(,"reason":null})";
  EXPECT_EQ(t.detail("AB02030405060708090A0B0C0D0E0F10"), available);
  EXPECT_EQ(t.pumps_, 1);
  // The project copy is the workspace's: the home's folder is gone, the workspace's is read.
  std::filesystem::remove_all(t.tree_.file("home/.agents/skills/pdf"));
  t.makeProject();
  EXPECT_EQ(t.detail(), available);
  // Both fields start at 0, so 7 and 3 also prove that the hook was asked.
  EXPECT_EQ(t.askedId_, 7u);
  EXPECT_EQ(t.askedEpoch_, 3u);
  // An id of 31 or 33 characters or with a non-hexadecimal one is unavailable before the pump.
  for (std::string_view bad : {"ab02030405060708090a0b0c0d0e0f1", "ab02030405060708090a0b0c0d0e0f100",
                               "ab02030405060708090a0b0c0d0e0f1g"}) {
    EXPECT_EQ(t.detail(bad), unavailable("asset_unavailable")) << bad;
  }
  // One pump for each of the two successful reads; the three bad ids added none.
  EXPECT_EQ(t.pumps_, 2);
}

// The argument is one object with one string member "installId" in at most 4,096 bytes; any
// other shape fails the call before the store or the pump is touched.
TEST(SkillDetail, AnArgumentOfAnyOtherShapeFailsTheCall) {
  const std::string good = R"({"installId":"ab02030405060708090a0b0c0d0e0f10"})";
  // Pads with spaces before the closing brace, which keeps the JSON valid: the good payload has 48
  // bytes, so a total of 4096 adds 4048 spaces. A total below 48 would wrap the unsigned
  // subtraction.
  auto padded = [&](std::size_t total) {
    return good.substr(0, good.size() - 1) + std::string(total - good.size(), ' ') + "}";
  };
  const struct {
    std::string payload;
    bool accepted;
  } cases[] = {
      {padded(4096), true},
      {padded(4097), false},
      {R"({"installId":"ab02030405060708090a0b0c0d0e0f10","extra":1})", false},
      {R"({"installId":"ab02030405060708090a0b0c0d0e0f10","installId":"ab02030405060708090a0b0c0d0e0f10"})", false},
      {R"({"install":"ab02030405060708090a0b0c0d0e0f10"})", false},
      {R"({})", false},
      {R"({"installId":null})", false},
      {R"({"installId":["ab02030405060708090a0b0c0d0e0f10"]})", false},
      {R"(["ab02030405060708090a0b0c0d0e0f10"])", false},
      {R"("ab02030405060708090a0b0c0d0e0f10")", false},
      {R"({"installId":"ab02030405060708090a0b0c0d0e0f10")", false},
  };
  for (const auto& c : cases) {
    // The padded payloads are traced by their size, to keep thousands of spaces out of a failure
    // message.
    SCOPED_TRACE(c.payload.size() > 200 ? std::to_string(c.payload.size()) + " bytes" : c.payload);
    Detail t;
    const std::string reply = t.detailPayload(c.payload);
    if (c.accepted) {
      EXPECT_NE(reply.find(R"("available":true)"), std::string::npos) << reply;
      EXPECT_EQ(t.pumps_, 1);
    } else {
      EXPECT_EQ(reply, "error InvalidBridgePayload");
      EXPECT_EQ(t.pumps_, 0);
    }
  }
}

// Each refusal in its place of the order; the first one met is the one answered.
TEST(SkillDetail, EachRefusalAnswersItsWord) {
  // Several cases arrange a second fault that belongs to a later check; the expected word then
  // proves which check comes first.
  struct Case {
    const char* name;
    std::function<void(Detail&)> arrange;
    std::string reply;
    int pumps;  // the pump runs only once the asset and shutdown passed
  };
  const Case cases[] = {
      {"unknown asset", [](Detail& t) { t.asset().installId[0] = 0; }, unavailable("asset_unavailable"), 0},
      {"store not loaded", [](Detail& t) { t.state_.stores.management.loaded = false; },
       unavailable("asset_unavailable"), 0},
      {"workspace unknown to the coordinator",
       [](Detail& t) {
         // Shutdown is set as well, yet the missing workspace row is answered: that lookup comes
         // before the shutdown check.
         t.makeProject();
         t.state_.catalogs.workspaces.clear();
         t.shuttingDown_ = true;
       },
       unavailable("workspace_unavailable"), 0},
      {"shutting down",
       [](Detail& t) {
         // The failed store health would answer local_storage_failed, so this word shows that
         // shutdown is checked ahead of it.
         t.shuttingDown_ = true;
         t.state_.stores.managementHealth = SkillStoreHealth::writeFailed;
       },
       unavailable("shutting_down"), 0},
      {"registry: another epoch",
       [](Detail& t) {
         // The registry's refusal wins over the failed store health. The pump has run by then,
         // unlike in the cases above.
         t.makeProject();
         t.registryWord_ = errorNumber(Error::WorkspaceEpochMismatch);
         t.state_.stores.managementHealth = SkillStoreHealth::writeFailed;
       },
       unavailable("workspace_changed"), 1},
      {"registry: not usable", [](Detail& t) {
         // Same word as for a workspace without a row, but here the row exists and the registry
         // refuses it, after the pump.
         t.makeProject();
         t.registryWord_ = errorNumber(Error::WorkspaceUnavailable);
       },
       unavailable("workspace_unavailable"), 1},
      {"store health not ready",
       [](Detail& t) {
         // The recovery record alone would answer source_changed; the store's health is judged
         // first.
         t.state_.stores.managementHealth = SkillStoreHealth::outcomeUnknown;
         t.asset().recovery.emplace();
       },
       unavailable("local_storage_failed"), 1},
      {"coordinator closing", [](Detail& t) { t.state_.catalogs.closing = true; },
       unavailable("local_storage_failed"), 1},
      {"asset removed by the pump",
       [](Detail& t) { t.onPump_ = [](SkillManagementState& s) { s.stores.management.assets.clear(); }; },
       unavailable("asset_unavailable"), 1},
      {"workspace moved to another epoch by the pump",
       [](Detail& t) {
         // The registry's word stays 0 here, so the refusal can only come from noticing that the
         // row went from epoch 3 to 4 during the pump.
         t.makeProject();
         t.onPump_ = [](SkillManagementState& s) { s.catalogs.workspaces[0].epoch = 4; };
       },
       unavailable("workspace_changed"), 1},
      {"home unknown",
       [](Detail& t) {
         // The scope's root is resolved before the recovery record is looked at, or this would
         // answer source_changed.
         t.state_.catalogs.home.reset();
         t.asset().recovery.emplace();
       },
       unavailable("detail_unavailable"), 1},
      {"operation under way",
       [](Detail& t) {
         // With the folder gone too, local_storage_failed would mean that the disk was read before
         // the recovery record was checked.
         t.asset().recovery.emplace();
         std::filesystem::remove_all(t.tree_.file("home/.agents"));
       },
       unavailable("source_changed"), 1},
      {"no skills folder", [](Detail& t) { std::filesystem::remove_all(t.tree_.file("home/.agents")); },
       unavailable("local_storage_failed"), 1},
      {"folder gone", [](Detail& t) { std::filesystem::remove_all(t.tree_.file("home/.agents/skills/pdf")); },
       unavailable("local_storage_failed"), 1},
      {"front matter lost",
       [](Detail& t) { t.tree_.write("home/.agents/skills/pdf/SKILL.md", "Pdf without its front matter.\n"); },
       unavailable("source_changed"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Detail t;
    c.arrange(t);
    // Counted after arrange, so the comparison below sees only what the call itself did.
    const std::size_t assets = t.state_.stores.management.assets.size();
    EXPECT_EQ(t.detail(), c.reply);
    EXPECT_EQ(t.pumps_, c.pumps);
    // Where the pump runs, its hook may empty the list itself, so the count is compared only where
    // it did not run.
    if (c.pumps == 0) {
      EXPECT_EQ(t.state_.stores.management.assets.size(), assets);
    }
    // The arrangements and pump hooks change records without setting dirty, so a true value here
    // would come from the command.
    EXPECT_FALSE(t.state_.stores.management.dirty);
  }
}

}  // namespace
}  // namespace app::skills
