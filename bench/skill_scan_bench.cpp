// The skill source scan over 1,024 skills of 4 small files each, against a bare walk that
// opens, stats and reads the same files once.
//
// BM_ScanSkillSources runs scanSkillSources over one root (discovery, the winners read whole,
// SKILL.md parsed, entries, revision and document); BM_BareWalk opens each folder and each of
// its files through the same descriptor calls, stats and reads them, and keeps nothing. The
// ratio is the price of the scan's checks and digests over the reads it cannot avoid (aim:
// within 3x).
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/skills/skill_scan.h"

namespace {

namespace skills = engine::skills;

// The folders live in a temp directory that is removed when the program ends.
struct BenchRoot {
  std::string dir;
  ~BenchRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

const std::string& skillRoot() {
  static const BenchRoot root{[] {
    const std::string dir = std::filesystem::temp_directory_path().string() + "/skill_scan_bench_" +
                            std::to_string(::getpid());
    for (int i = 0; i < 1024; ++i) {
      const std::string folder = dir + "/skill-" + std::to_string(i);
      std::filesystem::create_directories(folder + "/docs");
      std::ofstream(folder + "/SKILL.md") << "---\nname: skill-" << i
                                          << "\ndescription: Does thing " << i << ".\n---\nDo the thing.\n";
      std::ofstream(folder + "/docs/guide.md") << "A guide of a few lines.\nTwo.\n";
      std::ofstream(folder + "/docs/notes.md") << "Notes.\n";
      std::ofstream(folder + "/run.sh") << "#!/bin/sh\necho run\n";
    }
    return dir;
  }()};
  return root.dir;
}

void BM_ScanSkillSources(benchmark::State& state) {
  skills::SkillSourceDescriptor source;
  source.rootDirectory = skillRoot();
  source.providerId = "agents.directory";
  source.sourceInstanceId = "agents.workspace.default";
  source.rank = 2;
  source.scope = skills::SkillScope::Workspace;
  const std::string scope(64, 'a');
  for (auto _ : state) {
    auto catalog = skills::scanSkillSources(skills::defaultSkillFileSystem(), scope, "bench", std::span(&source, 1));
    if (!catalog || catalog->skills.size() != 1024) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(catalog);
  }
}
BENCHMARK(BM_ScanSkillSources)->Unit(benchmark::kMillisecond);

void BM_BareWalk(benchmark::State& state) {
  skills::SkillFileSystem& fs = skills::defaultSkillFileSystem();
  for (auto _ : state) {
    std::uint64_t bytes = 0;
    auto root = fs.openRoot(skillRoot());
    for (int i = 0; i < 1024; ++i) {
      auto folder = fs.openDirectoryAt(root->get(), "skill-" + std::to_string(i));
      auto docs = fs.openDirectoryAt(folder->get(), "docs");
      for (auto [dir, name] : {std::pair{folder->get(), "SKILL.md"}, std::pair{docs->get(), "guide.md"},
                               std::pair{docs->get(), "notes.md"}, std::pair{folder->get(), "run.sh"}}) {
        auto file = fs.openFileAt(dir, name);
        auto st = fs.statHandle(file->get());
        auto content = fs.readToEnd(file->get(), st->size, 1 << 24);
        bytes += content->size();
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
