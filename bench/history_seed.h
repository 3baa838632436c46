// A history file of full tasks for the benches that play turns on a seeded state root: `tasks`
// tasks of 16 completed Runs each (history_bench::makeTask), all in workspace 1 over `folder`.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/stores/history_frames.h"
#include "app/stores/history_invariants.h"
#include "app/stores/persist.h"
#include "bench/history_bench_support.h"

namespace history_bench {

// The encoded history file; a failed encode ends the program (the shape is fixed, so it is a
// fault of the bench).
inline std::string seededHistory(std::uint64_t tasks, const std::string& folder) {
  using namespace app;
  Storage storage;
  std::vector<TaskImage> images;
  images.reserve(tasks);
  TaskShape shape{.inputBytes = 120, .assistantBytes = 900, .toolsPerRun = 1, .toolContentBytes = 240,
                  .fileRefs = false};
  for (std::uint64_t id = 1; id <= tasks; ++id) {
    shape.id = shape.recentOrder = id;
    shape.title = "Fix the reader " + std::to_string(id);
    TaskImage t = makeTask(storage, shape);
    t.workspaceId = 1;
    t.workspaceEpoch = 1;
    t.workspaceRoot = storage.keep(folder);
    images.push_back(t);
  }
  HistoryWorkspaceRecord workspace{1, 1, storage.keep("manual"), storage.keep(folder), storage.keep("ws"), 1, 1};
  WorkbenchImage image;
  image.defaultPermissionProfile = storage.keep("approval_required");
  image.defaultApprovalMode = storage.keep("manual");
  image.nextWorkspaceId = 2;
  image.nextWorkspaceRecentOrder = 2;
  image.nextTaskId = tasks + 1;
  image.nextTaskRecentOrder = tasks + 1;
  image.workspaces = {&workspace, 1};
  image.tasks = {images.data(), images.size()};
  std::vector<char> buffer(kHistorySaveBufferBytes);
  HistoryLimits limits;
  auto encoded = encodeWorkbenchHistory(image, buffer.data(), buffer.size(), limits);
  if (!encoded) {
    std::fprintf(stderr, "seeding failed: %s\n", std::string(errorName(encoded.error())).c_str());
    std::abort();
  }
  return std::string(encoded->bytes, encoded->length);
}

}  // namespace history_bench
