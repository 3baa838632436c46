// Catalogs and host Skill policies for the tests of the Skill policy and the Session binding:
// skill folders written into a fresh workspace, scanned the way a query scans them, and
// published into a registry with one reference, the host's box, the way a query publishes them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory_resource>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/skills/skill_catalog_query.h"
#include "engine/skills/skill_catalog_registry.h"
#include "engine/skills/skill_folder_fixture_test.h"
#include "engine/skills/skill_host_records.h"
#include "engine/skills/skill_scan.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::skills::testing_binding {

inline const std::string kScopeA(64, 'a');
inline const std::string kScopeB(64, 'b');

// A host's Skill policy record over owned skill id texts, with knobs to spoil it.
class HostPolicy {
 public:
  explicit HostPolicy(std::vector<std::string> ids) : ids_(std::move(ids)), count_(ids_.size()) {}
  // No entries and a null entries pointer.
  static HostPolicy empty() {
    HostPolicy p({});
    p.nullEntries_ = true;
    return p;
  }
  HostPolicy withCount(std::uint64_t count) && { count_ = count; return std::move(*this); }
  HostPolicy withSize(std::uint32_t size) && { size_ = size; return std::move(*this); }
  HostPolicy withReserved0(std::uint32_t word) && { reserved0_ = word; return std::move(*this); }
  HostPolicy withReserved1(std::size_t i, std::uint64_t word) && { reserved1_[i] = word; return std::move(*this); }
  HostPolicy withNullEntry(std::size_t i) && { nullEntry_ = i; return std::move(*this); }

  // The record; it points into this object until the object changes.
  SkillPolicyV1 record() const {
    texts_.clear();
    for (std::size_t i = 0; i < ids_.size(); ++i)
      texts_.push_back({i == nullEntry_ ? nullptr : reinterpret_cast<const std::uint8_t*>(ids_[i].data()),
                        ids_[i].size()});
    SkillPolicyV1 r{};
    r.struct_size = size_;
    r.reserved0 = reserved0_;
    r.entries = nullEntries_ ? nullptr : texts_.data();
    r.entry_count = count_;
    for (std::size_t i = 0; i < 4; ++i) r.reserved1[i] = reserved1_[i];
    return r;
  }

 private:
  std::vector<std::string> ids_;
  mutable std::vector<AbiText> texts_;
  std::uint64_t count_;
  std::uint32_t size_ = SKILL_POLICY_V1_SIZE;
  std::uint32_t reserved0_ = 0;
  std::uint64_t reserved1_[4] = {0, 0, 0, 0};
  std::size_t nullEntry_ = static_cast<std::size_t>(-1);
  bool nullEntries_ = false;
};

class SkillBindingFixture : public ::testing::Test {
 protected:
  std::string workspaceA() const { return temp_.file("a"); }
  std::string workspaceB() const { return temp_.file("b"); }

  // The catalog of `names`, each a small valid skill in the workspace's ".agents/skills".
  SkillCatalog scanWorkspace(const std::string& workspace, const std::vector<std::string>& names,
                             const std::string& scopeId = kScopeA) const {
    const std::string root = workspace + "/.agents/skills";
    for (const std::string& name : names)
      testing_folders::writeFile(root, name + "/SKILL.md",
                                 "---\nname: " + name + "\ndescription: The " + name + " skill.\n---\nDo " +
                                     name + ".\n");
    SkillSourceDescriptor source;
    source.rootDirectory = root;
    source.providerId = "agents.directory";
    source.sourceInstanceId = "agents.workspace.default";
    source.rank = 2;
    source.scope = SkillScope::Workspace;
    auto catalog = scanSkillSources(defaultSkillFileSystem(), scopeId, "", std::span(&source, 1));
    EXPECT_THAT(catalog, IsOk());
    return catalog ? std::move(*catalog) : SkillCatalog{};
  }

  // A query of the workspace on `registry`, as the host makes it: the box it is handed.
  static SkillCatalogBox* query(SkillCatalogRegistry& registry, const std::string& workspace) {
    SkillCatalogQueryV1 q{};
    q.struct_size = SKILL_CATALOG_QUERY_V1_SIZE;
    q.workspace_root = {reinterpret_cast<const std::uint8_t*>(workspace.data()), workspace.size()};
    SkillCatalogBox* box = nullptr;
    AbiBuffer document{};
    const SkillCallOutcome outcome = querySkillCatalog(&registry, &q, &box, &document);
    EXPECT_TRUE(outcome.ok()) << outcome.errorText();
    std::free(document.bytes);
    return box;
  }

  // The scope id a Session of the workspace keeps, as the Session code computes it.
  static std::string sessionScopeId(const SkillCatalogRegistry& registry, const std::string& workspace) {
    auto roots = resolveWorkspaceLayout(workspace, "");
    EXPECT_THAT(roots, IsOk());
    return roots ? computeCatalogScopeId(registry, *roots) : std::string();
  }

  testing_support::TempDir temp_;
};

}  // namespace engine::skills::testing_binding
