// The catalog document of 1,024 skills: the stored form, written twice (once to count, once
// into an exact-size buffer), against one pass into a growing buffer.
//
// BM_TwoPassExactSize runs serializeSkillCatalogDocument; BM_OnePassGrowingBuffer writes the
// same document through writeSkillCatalogDocument into a std::string that grows as it goes.
// The ratio of the two is the price of the exact-size allocation (aim: within 2.5x).
// BM_CopyFinishedDocument is the baseline of both: the least work that gives the same bytes, a
// new string holding a copy of the finished document (one allocation of its size and a copy;
// run it both ways of glibc's rep-movsb threshold, see bench/README.md).
#include <string>

#include <benchmark/benchmark.h>

#include "engine/skills/skill_catalog_document.h"

namespace {

namespace skills = engine::skills;

class GrowingWriter final : public skills::CatalogDocumentWriter {
 public:
  std::expected<void, engine::Error> write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

std::string hex64(std::size_t seed, char salt) {
  std::string s(64, salt);
  for (std::size_t i = 0; i < 16 && seed > 0; ++i, seed /= 16) s[i] = "0123456789abcdef"[seed % 16];
  return s;
}

// Skills with the sizes a workspace has: a short name, a sentence or two of description with
// a quote to escape, and a few argument names; a handful of issues.
const skills::SkillCatalog& catalogOf1024() {
  static const skills::SkillCatalog catalog = [] {
    skills::SkillCatalog c;
    c.catalogScopeId = hex64(1, 'a');
    c.catalogRevision = hex64(2, 'b');
    c.degraded = true;
    for (std::size_t i = 0; i < 1024; ++i) {
      skills::SkillEntry e;
      e.skillPolicyKey = "skill-" + std::to_string(i);
      e.providerId = "agents.directory";
      e.sourceInstanceId = i % 2 ? "agents.workspace.default" : "agents.user.default";
      e.scope = i % 2 ? skills::SkillScope::Workspace : skills::SkillScope::User;
      e.contributionId = hex64(i, 'c');
      e.contentRevision = hex64(i, 'd');
      e.skillId = hex64(i, 'e');
      e.definition.name = "Skill number " + std::to_string(i);
      e.definition.description =
          "Runs the \"" + e.skillPolicyKey + "\" workflow over the files it is given and reports what it found.";
      e.definition.argumentNames = {"target", "mode", "limit"};
      c.skills.push_back(std::move(e));
    }
    for (std::size_t i = 0; i < 16; ++i) {
      skills::SkillCatalogIssue issue;
      issue.skillPolicyKey = "broken-" + std::to_string(i);
      issue.subject = *issue.skillPolicyKey;
      issue.providerId = "agents.directory";
      issue.sourceInstanceId = "agents.workspace.default";
      issue.code = skills::IssueCode::InvalidResource;
      issue.reason = skills::IssueReason::UnsupportedEntry;
      issue.scope = skills::SkillScope::Workspace;
      c.issues.push_back(std::move(issue));
    }
    return c;
  }();
  return catalog;
}

void BM_TwoPassExactSize(benchmark::State& state) {
  const skills::SkillCatalog& c = catalogOf1024();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto doc = skills::serializeSkillCatalogDocument(c);
    if (!doc) state.SkipWithError("serialisation failed");
    bytes = doc->size();
    benchmark::DoNotOptimize(doc->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TwoPassExactSize);

void BM_OnePassGrowingBuffer(benchmark::State& state) {
  const skills::SkillCatalog& c = catalogOf1024();
  std::size_t bytes = 0;
  for (auto _ : state) {
    GrowingWriter w;
    if (!skills::writeSkillCatalogDocument(w, c)) state.SkipWithError("writing failed");
    bytes = w.text.size();
    benchmark::DoNotOptimize(w.text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_OnePassGrowingBuffer);

void BM_CopyFinishedDocument(benchmark::State& state) {
  const std::string finished = *skills::serializeSkillCatalogDocument(catalogOf1024());
  for (auto _ : state) {
    std::string doc(finished);
    benchmark::DoNotOptimize(doc.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * finished.size()));
}
BENCHMARK(BM_CopyFinishedDocument);

}  // namespace

BENCHMARK_MAIN();
