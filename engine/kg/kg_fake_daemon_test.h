// The fake side tool's daemon ("fake-vexlin serve") for the daemon tests, with a fixed API key,
// build id and schema digest; faults are scripted in faults.json.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/fake_vexlin/fake_daemon.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {

inline const std::string kBuildId = "sha256:" + std::string(64, 'b');
inline const std::string kDigest(64, 'c');
inline constexpr std::string_view kApiKey = "test-key-1";

// The fake daemon with the values above; a daemon that does not come up fails the test.
class FakeDaemon {
 public:
  explicit FakeDaemon(const testing_support::TempDir& dir)
      : daemon_(ORVANE_FAKE_VEXLIN_PROGRAM, dir.path(), kApiKey, kBuildId, kDigest) {
    EXPECT_TRUE(daemon_.up()) << "the fake daemon wrote no port";
  }

  std::string baseUrl() const { return daemon_.baseUrl(); }
  void setFaults(std::string_view json) const { daemon_.setFaults(json); }

 private:
  testing_support::FakeVexlinDaemon daemon_;
};

}  // namespace engine::tools
