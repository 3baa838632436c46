// Test helper for tests that need a blob in the store: the bytes go through a real spool, its
// seal and the publication, the way a tool's capture ends up there.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/tools/artifacts/artifact_store.h"
#include "engine/tools/artifacts/spool.h"

namespace engine::tools::testing_artifacts {

// Publishes the bytes under the store root. Fails the test, and returns an empty record, when
// any step fails.
inline PublishedArtifact publishBytes(std::string_view root, std::string_view bytes) {
  auto spool = spoolCreate(root);
  EXPECT_TRUE(spool.has_value());
  if (!spool) return {};
  EXPECT_TRUE(spoolWrite(*spool, bytes).has_value());
  auto sealed = spoolSeal(*spool);
  EXPECT_TRUE(sealed.has_value());
  if (!sealed) return {};
  auto published = publishArtifact(*sealed);
  EXPECT_TRUE(published.has_value());
  return published ? std::move(*published) : PublishedArtifact{};
}

}  // namespace engine::tools::testing_artifacts
