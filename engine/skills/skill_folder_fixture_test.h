// Skill folders on disk for the tests of entries, documents and revisions: write a folder,
// then read, parse and build its entry the way the scan does.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/skills/skill_entry.h"
#include "tests/support/matchers.h"

namespace engine::skills::testing_folders {

// Writes `rel` (parents made) under `root`.
inline void writeFile(const std::string& root, const std::string& rel, std::string_view bytes) {
  const std::filesystem::path path = std::filesystem::path(root) / rel;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline SkillCandidate candidate(std::string name, SkillScope scope, std::string instance,
                                std::string root = "/work/.agents/skills") {
  SkillCandidate c;
  c.invocationName = name;
  c.providerId = "agents.directory";
  c.sourceInstanceId = std::move(instance);
  c.folderName = std::move(name);
  c.sourceRoot = std::move(root);
  c.scope = scope;
  return c;
}

// The entry of the skill folder at `folder`: read whole, SKILL.md parsed, digests computed.
inline SkillEntry entryFromFolder(const std::string& folder, const SkillCandidate& c) {
  auto fd = defaultSkillFileSystem().openRoot(folder);
  EXPECT_THAT(fd, IsOk()) << folder;
  std::uint64_t queryEntries = 0;
  auto contents = readSkillFolder(defaultSkillFileSystem(), fd->get(), queryEntries);
  EXPECT_THAT(contents, IsOk()) << folder;
  auto md = std::find_if(contents->files.begin(), contents->files.end(),
                         [](const SkillFile& f) { return f.relativePath == "SKILL.md"; });
  EXPECT_NE(md, contents->files.end()) << folder;
  auto def = parseSkillDefinition(md->content, c.folderName);
  EXPECT_THAT(def, IsOk()) << folder;
  return buildSkillEntry(c, std::move(*def), std::move(*contents));
}

}  // namespace engine::skills::testing_folders
