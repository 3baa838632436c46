// Tests only: the durable stores composed over a real state root in a temp folder (the
// "workbench" folder with the history, the scheduled tasks and the automatic-root store, the
// system default root "state/workspaces"), with the start-up reads a real start makes, and a
// restart that tears the stores down and composes them again from what is on disk.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/base/io.h"
#include "app/stores/compose.h"
#include "app/stores/history_file_store.h"
#include "app/stores/scheduled_file_store.h"
#include "app/stores/store_release.h"
#include "tests/support/temp_dir.h"

namespace app::snapshot {

class ComposedState {
 public:
  explicit ComposedState(const testing_support::TempDir& tmp) : tmp_(tmp) {
    ::mkdir(tmp_.file("workbench").c_str(), 0700);
    folder_ = ::open(tmp_.file("workbench").c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    systemDefault_ = tmp_.file("state/workspaces");
  }
  ~ComposedState() {
    tearDown();
    if (folder_ >= 0) ::close(folder_);
  }
  ComposedState(const ComposedState&) = delete;
  ComposedState& operator=(const ComposedState&) = delete;

  // Composes over `io` (the real table unless a test gives a faulting one).
  Workbench* compose(IoInterface io = posixStoreIo()) {
    tearDown();
    history_ = HistoryFileStore{};
    history_.io = io;
    history_.folder = folder_;
    scheduled_ = ScheduledTasksFileStore{};
    scheduled_.io = io;
    scheduled_.folder = folder_;
    historyBytes_ = HistoryBytes{};
    scheduledBytes_ = HistoryBytes{};
    DurableStoreInputs in;
    in.stateDirectory = folder_;
    in.systemDefaultRoot = systemDefault_;
    in.history = historyFileAccessFor(&history_);
    if (auto bytes = readWorkbenchHistoryBytes(history_)) {
      historyBytes_ = std::move(*bytes);
      in.history.startupBytes = historyBytes_.data();
      in.history.startupLength = historyBytes_.size();
    } else {
      in.history.startupReadFailed = 1;
    }
    auto scheduledBytes = loadScheduledTasksFile(scheduled_);
    if (scheduledBytes) scheduledBytes_ = std::move(*scheduledBytes);
    in.scheduledTasks = scheduledTasksFileAccessFor(&scheduled_, scheduledBytes ? &scheduledBytes_ : nullptr,
                                                    !scheduledBytes.has_value());
    auto wb = composeDurableStores(io, nullptr, in);
    EXPECT_TRUE(wb.has_value()) << errorName(wb.error());
    workbench_ = wb ? *wb : nullptr;
    return workbench_;
  }
  void tearDown() {
    if (workbench_ != nullptr) tearDownStores(workbench_);
    workbench_ = nullptr;
  }

  [[nodiscard]] Workbench* workbench() const { return workbench_; }
  [[nodiscard]] int folder() const { return folder_; }
  [[nodiscard]] const std::string& systemDefault() const { return systemDefault_; }
  [[nodiscard]] std::string storeFile(std::string_view name) const { return tmp_.file("workbench/" + std::string(name)); }

 private:
  const testing_support::TempDir& tmp_;
  int folder_ = -1;
  std::string systemDefault_;
  HistoryFileStore history_;
  ScheduledTasksFileStore scheduled_;
  HistoryBytes historyBytes_;
  HistoryBytes scheduledBytes_;
  Workbench* workbench_ = nullptr;
};

inline std::string realPathOf(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

}  // namespace app::snapshot
