// Test helper: a store's folder over a temporary folder, reached through a FaultingIo.
#pragma once

#include <gtest/gtest.h>

#include "app/base/io.h"
#include "tests/support/temp_dir.h"

namespace app {

// Opens `tmp` through the POSIX store io into `folder` and points the store's io at `faulting`
// and its folder at `folder`. Call it under ASSERT_NO_FATAL_FAILURE: a folder that does not open
// ends the test.
template <class Store>
void openStoreFolder(const testing_support::TempDir& tmp, FaultingIo& faulting, int& folder, Store& store) {
  const IoInterface posix = posixStoreIo();
  ASSERT_EQ(posix.operations->openDirectoryAt(posix.context, kIoCurrentDirectory, Text(tmp.path()), &folder),
            PlatformError::Success);
  store.io = faulting.io();
  store.folder = folder;
}

}  // namespace app
