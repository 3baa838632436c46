// Shared pieces of the Skill Run and Skill tool tests: the Run ground (run_fixture_test.h) with a
// real skill folder under the workspace, its catalog queried through the entry table and bound
// when the Session is created, with every skill enabled.
#pragma once

#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/run_fixture_test.h"
#include "engine/core/runtime.h"
#include "engine/core/temp_root.h"
#include "engine/providers/transcript.h"
#include "engine/skills/skill_catalog_registry.h"

namespace engine::core::testing_run {

class SkillRunFixture : public RunFixture {
 public:
  void TearDown() override {
    if (catalog != nullptr) {
      AbiBuffer error{};
      EXPECT_EQ(abi->skill->releaseSkillCatalog(catalog, &error), 0u) << takeText(error);
      catalog = nullptr;
    }
    RunFixture::TearDown();
  }

  // One skill folder "<workspace>/.agents/skills/<name>" with its SKILL.md: the name, a
  // description, the extra front matter lines given and the body; `files` are resource files
  // (relative path, content) beside it.
  void writeSkill(const std::string& name, std::string_view frontMatter, std::string_view body,
                  const std::vector<std::pair<std::string, std::string>>& files = {}) {
    const std::string dir = workspace + "/.agents/skills/" + name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/SKILL.md") << "---\nname: " << name << "\ndescription: Runs " << name << ".\n"
                                     << frontMatter << "---\n"
                                     << body;
    for (const auto& [path, content] : files) {
      std::filesystem::create_directories(std::filesystem::path(dir + "/" + path).parent_path());
      std::ofstream(dir + "/" + path) << content;
    }
  }

  // Queries the workspace's catalog and opens the Session with it bound, every skill enabled.
  void openWithSkills() {
    SkillCatalogQueryV1 query{};
    query.struct_size = SKILL_CATALOG_QUERY_V1_SIZE;
    query.workspace_root = text(workspace);
    AbiBuffer descriptor{};
    AbiBuffer error{};
    ASSERT_EQ(abi->skill->querySkillCatalog(runtime, &query, &catalog, &descriptor, &error), 0u) << takeText(error);
    freeAbiBuffer(&descriptor);
    const skills::SkillCatalog& bound = boundCatalog();
    ASSERT_TRUE(bound.issues.empty()) << bound.document;
    enabled.clear();
    for (const skills::SkillEntry& entry : bound.skills) enabled.push_back(text(entry.skillId));
    policy.struct_size = SKILL_POLICY_V1_SIZE;
    policy.entries = enabled.data();
    policy.entry_count = enabled.size();
    host.skill_catalog = catalog;
    host.skill_policy = &policy;
    ASSERT_NO_FATAL_FAILURE(openSession());
  }

  const skills::SkillCatalog& boundCatalog() const {
    return *reinterpret_cast<skills::SkillCatalogBox*>(catalog)->handle->catalog;
  }
  const skills::SkillEntry& entryNamed(std::string_view name) const {
    for (const skills::SkillEntry& entry : boundCatalog().skills) {
      if (entry.skillPolicyKey == name) return entry;
    }
    ADD_FAILURE() << "no skill " << name;
    return boundCatalog().skills.front();
  }

  // A SkillInvocation Run of the named skill.
  RunAnswer startSkill(std::uint64_t runId, std::string_view skillName, std::string_view arguments,
                       std::string_view revision = {}) {
    const skills::SkillEntry& entry = entryNamed(skillName);
    const std::string rev = revision.empty() ? boundCatalog().catalogRevision : std::string(revision);
    RunInputV1 input{};
    input.struct_size = RUN_INPUT_V1_SIZE;
    input.kind = RUN_INPUT_SKILL_INVOCATION;
    input.skill_id = reinterpret_cast<const std::uint8_t*>(entry.skillId.data());
    input.skill_id_length = entry.skillId.size();
    input.catalog_revision = reinterpret_cast<const std::uint8_t*>(rev.data());
    input.catalog_revision_length = rev.size();
    input.skill_arguments = arguments.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(arguments.data());
    input.skill_arguments_length = arguments.size();
    const RunOptionsV1 opts = options();
    return start(runId, &input, &opts);
  }

  // The transcript's messages as (role, joined text) pairs.
  std::vector<std::pair<bool, std::string>> transcriptTexts() const {
    std::vector<std::pair<bool, std::string>> out;
    providers::Transcript& t = session->core->transcript;
    std::shared_lock guard(t.lock);
    for (const providers::TranscriptMessage& m : t.messages) {
      std::string joined;
      for (const providers::ContentBlock& b : m.blocks) joined += b.first;
      out.emplace_back(m.assistant, joined);
    }
    return out;
  }

  RuntimeTempRoot& tempRoot() const { return *runtime->tempRoot; }

  // The names under the temp root that begin with "activation-".
  std::vector<std::string> activationDirectories() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tempRoot().path)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("activation-")) out.push_back(e.path().string());
    }
    return out;
  }

  DuvadAvazSkillCatalog* catalog = nullptr;
  std::vector<AbiText> enabled;
  SkillPolicyV1 policy{};
};

}  // namespace engine::core::testing_run
