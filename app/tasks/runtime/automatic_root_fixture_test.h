// Tests only: the road fixture with an automatic root held in the test's temp folder, the
// composed stores over it and the history store's folder open, for the tests of scheduled Runs,
// which land in automatic workspaces made under that root.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/stores/budget.h"
#include "app/stores/compose.h"
#include "app/stores/history_file_store.h"
#include "app/tasks/runtime/automatic_workspace.h"
#include "app/tasks/runtime/road_fixture_test.h"

namespace app::road_test {

class AutomaticRootRoad : public RoadFixture {
 protected:
  // Names the fixture's workspace, holds the root "<temp>/auto" as the automatic root, opens the
  // history folder and points the workbench at the given history store over io.
  void holdAutomaticRoot(HistoryFileStore& history, IoInterface historyIo) {
    wb_->workspaces[0].displayName = byteText("ws");
    wb_->workspaces[0].recentOrder = 1;
    wb_->nextWorkspaceId = 2;
    root_ = std::filesystem::canonical(temp_.path()).string() + "/auto";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(temp_.path() + "/workbench");
    AutomaticRootState& r = stores_->automaticRoot;
    r.io = io_;
    r.held.fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(r.held.fd, 0);
    auto copy = copyOwnedPath(*r.allocator, root_);
    ASSERT_TRUE(copy.has_value());
    r.held.path = *copy;
    r.hasHeld = 1;
    r.health = kRootReady;
    wb_->stores = stores_.get();
    folder_ = ::open((temp_.path() + "/workbench").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder_, 0);
    history.io = historyIo;
    history.folder = folder_;
    wb_->historyFile = historyFileAccessFor(&history);
    wb_->historyHealth = 1;
    ASSERT_TRUE(createKnownSecretRecord(*wb_).has_value());
  }
  // After RoadFixture::TearDown: keeps the folders made, rolls the automatic rows back and lets
  // the root, the known-secret record and the history folder go.
  void releaseAutomaticRoot() {
    for (std::size_t i = 0; i < kWorkspaceRows; ++i) {
      keepCreatedDirectory(wb_->createdFolders[i]);
      if (wb_->workspaces[i].automatic != 0) rollbackCreatedWorkspace(*wb_, i);
    }
    releaseKnownSecretRecord(*wb_);
    AutomaticRootState& r = stores_->automaticRoot;
    if (r.hasHeld != 0) {
      ::close(r.held.fd);
      freeOwnedPath(*r.allocator, r.held.path);
    }
    if (folder_ >= 0) ::close(folder_);
    folder_ = -1;
  }
  TaskSlot* task(std::uint64_t id) {
    for (TaskSlot& t : wb_->tasks)
      if (t.present != 0 && t.id == id) return &t;
    return nullptr;
  }

  std::string root_;
  std::unique_ptr<ComposedStores> stores_ = std::make_unique<ComposedStores>();
  int folder_ = -1;
};

}  // namespace app::road_test
