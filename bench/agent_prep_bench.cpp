// Subagent preparation's hot paths: the UTF-8 budget cuts over 1 MiB of mixed text against the
// least work that finds the same cut (a step back from the limit over continuation bytes; the
// validity check of the whole text is kept beside them as the cost of reading every byte), and the subagent system prompt with four 64 KiB instruction
// files (git left out by an empty project root) against reading the four files once.
#include <fcntl.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/support/text.h"
#include "engine/tools/agents/subagent_prompt.h"

namespace {

constexpr std::size_t kTextBytes = 1 << 20;
constexpr std::size_t kInstructionBytes = 64 * 1024;

// ASCII with two-, three- and four-byte characters mixed in, cut to whole characters.
std::string mixedText() {
  const std::string_view pieces[] = {"plain ascii words ", "\xC3\xA9t\xC3\xA9 ",
                                     "\xE2\x82\xAC\xE2\x80\xA6 ", "\xF0\x9F\x98\x80 "};
  std::string text;
  for (std::size_t i = 0; text.size() < kTextBytes; ++i) text += pieces[i % 4];
  return std::string(engine::support::utf8BudgetPrefix(text, kTextBytes));
}

void BM_IsValidUtf8(benchmark::State& state) {
  const std::string text = mixedText();
  for (auto _ : state) benchmark::DoNotOptimize(engine::support::isValidUtf8(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_IsValidUtf8);

// The baseline of the cuts: from the limit, step back over continuation bytes to the lead byte
// of the character the limit falls in, and cut before it unless that character ends at the
// limit. On valid text (this one) it finds the cut the library finds.
std::size_t stepBackCut(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  std::size_t at = limit;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

void BM_StepBackCut(benchmark::State& state) {
  const std::string text = mixedText();
  if (stepBackCut(text, text.size() - 1) != engine::support::utf8PrefixWithin(text, text.size() - 1)) {
    state.SkipWithError("the baseline cuts elsewhere");
  }
  for (auto _ : state) {
    std::string_view view = text;
    benchmark::DoNotOptimize(view);
    benchmark::DoNotOptimize(stepBackCut(view, view.size() - 1));
  }
}
BENCHMARK(BM_StepBackCut);

void BM_Utf8PrefixWithin(benchmark::State& state) {
  const std::string text = mixedText();
  for (auto _ : state) {
    std::string_view view = text;
    benchmark::DoNotOptimize(view);
    benchmark::DoNotOptimize(engine::support::utf8PrefixWithin(view, view.size() - 1));
  }
}
BENCHMARK(BM_Utf8PrefixWithin);

void BM_Utf8BudgetPrefix(benchmark::State& state) {
  const std::string text = mixedText();
  for (auto _ : state) {
    std::string_view view = text;
    benchmark::DoNotOptimize(view);
    benchmark::DoNotOptimize(engine::support::utf8BudgetPrefix(view, view.size() - 1));
  }
}
BENCHMARK(BM_Utf8BudgetPrefix);

// A fresh HOME, state root and project with the four instruction files.
struct PromptFixture {
  std::string root;
  std::string home, state, project;

  PromptFixture() {
    const char* base = std::getenv("TMPDIR");
    root = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvane-bench-XXXXXX";
    if (::mkdtemp(root.data()) == nullptr) root.clear();
    home = root + "/home";
    state = root + "/state";
    project = root + "/project";
    std::filesystem::create_directories(home + "/.zoziri");
    std::filesystem::create_directories(state);
    std::filesystem::create_directories(project);
    const std::string bytes(kInstructionBytes, 'r');
    for (const std::string& path : files()) write(path, bytes);
    ::setenv("HOME", home.c_str(), 1);
  }
  ~PromptFixture() {
    if (!root.empty()) std::filesystem::remove_all(root);
  }
  std::vector<std::string> files() const {
    return {home + "/.zoziri/VUZOVI.du", state + "/VUZOVI.du", project + "/VUZOVI.du",
            project + "/ZOZIRI.local.md"};
  }
  static void write(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
  }
};

void BM_ReadInstructionFiles(benchmark::State& state) {
  const PromptFixture fixture;
  const std::vector<std::string> files = fixture.files();
  std::string buffer(kInstructionBytes, '\0');
  for (auto _ : state) {
    std::size_t total = 0;
    for (const std::string& path : files) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ssize_t got = 0;
      while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<std::size_t>(got);
      ::close(fd);
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ReadInstructionFiles);

// The fair baseline of the prompt with a project: the four files read into one string, and
// one attempt to start git with a PATH without it (posix_spawnp of "git" with stdout on a pipe,
// then waitpid when it started), which is the work the prompt must do to find no git.
void BM_ReadFilesAndTryGit(benchmark::State& state) {
  const PromptFixture fixture;
  const std::vector<std::string> files = fixture.files();
  const char* oldPath = std::getenv("PATH");
  const std::string savedPath = oldPath != nullptr ? oldPath : "";
  ::setenv("PATH", fixture.root.c_str(), 1);
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const std::string& path : files) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const std::size_t at = out.size();
      out.resize(at + kInstructionBytes);
      ssize_t got = ::read(fd, out.data() + at, kInstructionBytes);
      out.resize(at + (got > 0 ? static_cast<std::size_t>(got) : 0));
      ::close(fd);
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
      char* argv[] = {const_cast<char*>("git"), const_cast<char*>("status"), nullptr};
      pid_t pid = 0;
      if (::posix_spawnp(&pid, "git", &actions, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
      posix_spawn_file_actions_destroy(&actions);
      ::close(fds[0]);
      ::close(fds[1]);
    }
    benchmark::DoNotOptimize(out.data());
  }
  ::setenv("PATH", savedPath.c_str(), 1);
}
BENCHMARK(BM_ReadFilesAndTryGit);

// All four files are read; git is left out of the picture by a PATH without it, so the run's
// one attempt to start git fails at once (that attempt is part of the figure).
void BM_BuildSubagentSystemPrompt(benchmark::State& state) {
  const PromptFixture fixture;
  engine::tools::AgentDefinition definition;
  definition.name = "general-purpose";
  definition.prompt = "You help.";
  engine::tools::agents::SubagentPromptContext context;
  context.workingDirectory = fixture.project;
  context.projectRoot = fixture.project;
  context.stateRoot = fixture.state;
  context.parentModel = "model";
  const char* oldPath = std::getenv("PATH");
  const std::string savedPath = oldPath != nullptr ? oldPath : "";
  ::setenv("PATH", fixture.root.c_str(), 1);  // no git here: the snapshot is left out
  for (auto _ : state) {
    auto prompt = engine::tools::agents::buildSubagentSystemPrompt(definition, context);
    benchmark::DoNotOptimize(prompt);
  }
  ::setenv("PATH", savedPath.c_str(), 1);
}
BENCHMARK(BM_BuildSubagentSystemPrompt);

// The same without a project root: the home's and the state root's files only, no git start.
void BM_BuildSubagentSystemPromptNoProject(benchmark::State& state) {
  const PromptFixture fixture;
  engine::tools::AgentDefinition definition;
  definition.name = "general-purpose";
  definition.prompt = "You help.";
  engine::tools::agents::SubagentPromptContext context;
  context.workingDirectory = fixture.project;
  context.stateRoot = fixture.state;
  context.parentModel = "model";
  for (auto _ : state) {
    auto prompt = engine::tools::agents::buildSubagentSystemPrompt(definition, context);
    benchmark::DoNotOptimize(prompt);
  }
}
BENCHMARK(BM_BuildSubagentSystemPromptNoProject);

}  // namespace

BENCHMARK_MAIN();
