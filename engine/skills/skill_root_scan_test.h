// One skill root scanned as the user's directory source, for the tests that need a real catalog
// of folders they wrote.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/skills/skill_file_system.h"
#include "engine/skills/skill_scan.h"

namespace engine::skills::testing_folders {

// The catalog of the skill folders under `root` (rank 1, host token of 64 'a'); empty, with a
// failed expectation, when the scan fails.
inline SkillCatalog scanUserRoot(const std::string& root) {
  SkillSourceDescriptor source;
  source.rootDirectory = root;
  source.providerId = "agents.directory";
  source.sourceInstanceId = "agents.user.default";
  source.rank = 1;
  auto catalog = scanSkillSources(defaultSkillFileSystem(), std::string(64, 'a'), "", std::vector{source});
  EXPECT_TRUE(catalog.has_value());
  return catalog ? std::move(*catalog) : SkillCatalog{};
}

}  // namespace engine::skills::testing_folders
