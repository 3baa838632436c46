// The diagnostics wait of an edit of a file that clangd has open, against clangd's own time to
// publish for the version sent:
// - BM_ClangdPublishForVersion: a change sent as a new version until clangd's publication for
//   that version reaches the client (the floor: nothing of the edit's bookkeeping);
// - BM_EditOfAnOpenFile: what an Edit spends on diagnostics for such a file: the baseline of its
//   previous text (which clangd holds already) and the wait for the new text's publication;
// - BM_FormerFullWaitOfAnOpenFile: the wait as it was before the wait knew versions: the
//   previous text shown again, which clangd does not publish for, so the wait ran to its 8.1 s
//   deadline before the new text was even sent (one iteration).
// Times are wall-clock per edit; the texts alternate between two versions of a small C file, one
// with an error, so every change gives clangd something to publish.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/lsp/edit_diagnostics.h"
#include "engine/lsp/language_servers.h"
#include "engine/lsp/lsp_manager.h"
#include "engine/lsp/lsp_requests.h"
#include "engine/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace lsp = engine::lsp;

constexpr std::string_view kClean =
    "int add(int a, int b) {\n  return a + b;\n}\n\nint main(void) { return add(1, 2); }\n";
constexpr std::string_view kBroken =
    "int add(int a, int b) {\n  return a + c;\n}\n\nint main(void) { return add(1, 2); }\n";

// A git repository clangd roots at, with a C file in it, and a manager over it.
struct ClangdRepository {
  testing_support::TempDir dir;
  std::string repo = dir.file("repo");
  std::string path = repo + "/src/a.c";
  std::unique_ptr<lsp::LspManager> manager;
  lsp::LspClient* client = nullptr;

  bool open() {
    std::filesystem::create_directories(repo + "/src");
    auto init = engine::support::runProcess(std::vector<std::string>{"git", "init", "-q", repo}, {});
    if (!init || init->exitCode != 0) return false;
    std::ofstream(repo + "/compile_flags.txt") << "-std=c11\n";
    std::ofstream(path) << kClean;
    manager = std::make_unique<lsp::LspManager>(lsp::LspManagerOptions{repo});
    const lsp::LspWorkspace workspace = lsp::resolveLspWorkspace(repo, path);
    if (workspace.status != lsp::LspWorkspaceStatus::Found) return false;
    client = lsp::acquireLspClient(*manager, *workspace.row, workspace.root);
    if (client == nullptr) return false;
    // The file open, its first publication in.
    auto mark = lsp::syncLspDocument(*client, path, kClean);
    return mark && client->waitForDocumentDiagnostics(path, *mark, 30000).end ==
                       lsp::DiagnosticsWaitEnd::Published;
  }
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ClangdPublishForVersion(benchmark::State& state) {
  ClangdRepository r;
  if (!r.open()) return state.SkipWithError("clangd did not start");
  bool broken = false;
  for (auto _ : state) {
    broken = !broken;
    const auto start = std::chrono::steady_clock::now();
    auto mark = lsp::syncLspDocument(*r.client, r.path, broken ? kBroken : kClean);
    if (!mark) return state.SkipWithError("sync failed");
    if (r.client->waitForDocumentDiagnostics(r.path, *mark, 30000).end != lsp::DiagnosticsWaitEnd::Published) {
      return state.SkipWithError("no publication");
    }
    state.SetIterationTime(secondsSince(start));
  }
}
BENCHMARK(BM_ClangdPublishForVersion)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_EditOfAnOpenFile(benchmark::State& state) {
  ClangdRepository r;
  if (!r.open()) return state.SkipWithError("clangd did not start");
  bool broken = false;
  std::uint64_t published = 0;
  r.manager->setDiagnosticsWaitObserverForTesting([&published](const lsp::DiagnosticsWaitEvent& e) {
    if (e.result.end == lsp::DiagnosticsWaitEnd::Published) ++published;
  });
  for (auto _ : state) {
    const std::string_view before = broken ? kBroken : kClean;
    broken = !broken;
    const std::string_view after = broken ? kBroken : kClean;
    const auto start = std::chrono::steady_clock::now();
    lsp::recordPreEditDiagnostics(r.manager.get(), r.path, before);
    std::string out = "{";
    if (!lsp::attachEditDiagnostics(r.manager.get(), out, r.path, after)) return state.SkipWithError("attach failed");
    state.SetIterationTime(secondsSince(start));
  }
  // Both waits of every edit ended on a publication, none at a deadline.
  state.counters["published_waits"] = static_cast<double>(published);
}
BENCHMARK(BM_EditOfAnOpenFile)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_FormerFullWaitOfAnOpenFile(benchmark::State& state) {
  ClangdRepository r;
  if (!r.open()) return state.SkipWithError("clangd did not start");
  std::uint64_t version = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The former pre-edit step: the held text sent again as a new version, then a wait for any
    // publication at all.
    const std::uint64_t generation = r.client->diagnosticsGeneration();
    const std::string params = R"({"textDocument":{"uri":")" + lsp::fileUriFromPath(r.path) +
                               R"(","version":)" + std::to_string(100 + ++version) +
                               R"(},"contentChanges":[{"text":"int add(int a, int b) {\n  return a + b;\n}\n\nint main(void) { return add(1, 2); }\n"}]})";
    if (!lsp::sendLspNotification(*r.client, "textDocument/didChange", params)) return state.SkipWithError("send failed");
    (void)r.client->waitForDiagnosticsAfter(generation, lsp::kPreEditDiagnosticsWaitMs);
    // Then the new text and its publication, as now.
    std::string out = "{";
    if (!lsp::attachEditDiagnostics(r.manager.get(), out, r.path, kBroken)) return state.SkipWithError("attach failed");
    state.SetIterationTime(secondsSince(start));
  }
}
BENCHMARK(BM_FormerFullWaitOfAnOpenFile)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
