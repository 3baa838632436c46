// The skill source scan over 1,024 skills of 4 small files each, against a bare walk that
// opens, stats and reads the same files once.
//
// BM_ScanSkillSources runs scanSkillSources over one root (discovery, the winners read whole,
// SKILL.md parsed, entries, revision and document); BM_BareWalk opens each folder and each of
// its files through the same descriptor calls, stats and reads them, and keeps nothing. The
// ratio is the price of the scan's checks and digests over the reads it cannot avoid (aim:
// within 3x). BM_QuerySkillCatalog is the host's whole query over the same folders, named as one
// host source: the record's checks, the roots, the scope id, the scan, the charge, the document
// copy, and the release that frees it all (aim: within 3x of the bare walk).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/skills/skill_catalog_query.h"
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

AbiText text(const std::string& s) { return AbiText{reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

void BM_QuerySkillCatalog(benchmark::State& state) {
  skills::SkillCatalogRegistry registry;
  registry.scopeKey.fill(0x5a);
  const std::string root = skillRoot();
  const std::string workspace = root + "/workspace";  // absent: its default source adds nothing
  const std::string id = "bench.skills";
  const std::string token = "bench";
  const SkillCatalogSourceV1 source{.struct_size = SKILL_CATALOG_SOURCE_V1_SIZE,
                                    .scope_kind = SKILL_SOURCE_SCOPE_WORKSPACE,
                                    .path = text(root),
                                    .source_id = text(id),
                                    .reserved = {0, 0, 0}};
  const SkillCatalogQueryV1 query{.struct_size = SKILL_CATALOG_QUERY_V1_SIZE,
                                  .reserved0 = 0,
                                  .workspace_root = text(workspace),
                                  .home = AbiText{nullptr, 0},
                                  .host_revision_token = text(token),
                                  .sources = &source,
                                  .source_count = 1,
                                  .reserved1 = 0};
  for (auto _ : state) {
    skills::SkillCatalogBox* box = nullptr;
    AbiBuffer document{nullptr, 0};
    skills::SkillCallOutcome outcome = skills::querySkillCatalog(&registry, &query, &box, &document);
    if (!outcome.ok() || box->handle->catalog->skills.size() != 1024) {
      state.SkipWithError("query failed");
      break;
    }
    benchmark::DoNotOptimize(document.bytes);
    std::free(document.bytes);
    if (!skills::releaseSkillCatalog(box).ok()) state.SkipWithError("release failed");
  }
}
BENCHMARK(BM_QuerySkillCatalog)->Unit(benchmark::kMillisecond);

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
