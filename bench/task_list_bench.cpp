// One status change on a 1,000-row in-session task list with a mirror file (process lock, file
// lock, reload, save through a temporary sibling with fsync and rename), against a plain
// write + fsync + rename of the same bytes. The reload is the expected extra.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine/tools/core/task_list.h"

namespace {

using engine::tools::SessionTask;
using engine::tools::SessionTaskList;
using engine::tools::SessionTaskStatus;

// An empty TMPDIR counts as unset and falls back to /tmp. mkdtemp replaces the six X characters in
// place, so it needs the string's writable buffer; a failure gives an empty string.
std::string makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvane-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

void fillList(SessionTaskList& list) {
  for (int i = 1; i <= 1000; ++i) {
    SessionTask row;
    row.id = std::to_string(i);
    row.subject = fmt::format("Task number {} of the benchmark list", i);
    row.description = "Run the step, check its output and record what changed.";
    // Each row names its successor, so row 500 is blocked by "501" and every row carries one
    // dependency to serialise.
    row.blockedBy = {std::to_string(i + 1)};
    list.rows.push_back(std::move(row));
  }
}

void BM_StatusChangeWithMirror(benchmark::State& state) {
  const std::string dir = makeTempDir();
  SessionTaskList list;
  list.path = dir + "/tasks.json";
  fillList(list);
  // This untimed save puts the mirror file in place before the first timed change has to reload
  // it.
  if (!engine::tools::saveSessionTaskList(list)) state.SkipWithError("save failed");
  bool flip = false;
  for (auto _ : state) {
    // Alternating the status makes every pass a real change: the first sets in_progress, the
    // second pending, and so on. Row 500 sits in the middle of the 1,000.
    flip = !flip;
    auto r = engine::tools::setSessionTaskStatus(
        list, "500", flip ? SessionTaskStatus::in_progress : SessionTaskStatus::pending);
    if (!r) {
      state.SkipWithError("status change failed");
      break;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StatusChangeWithMirror)->Unit(benchmark::kMicrosecond);

void BM_PlainWriteSyncRename(benchmark::State& state) {
  const std::string dir = makeTempDir();
  SessionTaskList list;
  fillList(list);
  // The text is built once, before the loop, so serialising is not part of the timed baseline. The
  // list has no path here because it only supplies the rows.
  const std::string text = engine::tools::sessionTaskListJson(list.rows);
  const std::string path = dir + "/tasks.json";
  const std::string temp = path + ".tmp";
  for (auto _ : state) {
    // The rename at the end of each pass takes the temporary name away, so O_CREAT makes a new
    // file every time.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The order matters: fsync comes before the rename, so the final name never points at bytes
    // that are not yet synced. The chain stops at the first failure, and a short write counts as
    // one.
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || std::rename(temp.c_str(), path.c_str()) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlainWriteSyncRename)->Unit(benchmark::kMicrosecond);

// The two halves of the change on their own: the reload, and the save.
void BM_LoadOnly(benchmark::State& state) {
  const std::string dir = makeTempDir();
  SessionTaskList list;
  list.path = dir + "/tasks.json";
  fillList(list);
  (void)engine::tools::saveSessionTaskList(list);
  for (auto _ : state) {
    // The list loads back into itself, so later passes replace rows that are already filled.
    if (!engine::tools::loadSessionTaskList(list)) state.SkipWithError("load");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadOnly)->Unit(benchmark::kMicrosecond);
void BM_SaveOnly(benchmark::State& state) {
  const std::string dir = makeTempDir();
  SessionTaskList list;
  list.path = dir + "/tasks.json";
  fillList(list);
  for (auto _ : state) {
    // The rows stay the same between passes and nothing is reloaded here.
    if (!engine::tools::saveSessionTaskList(list)) state.SkipWithError("save");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
