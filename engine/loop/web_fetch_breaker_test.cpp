// A run start clears WebFetch's offline breaker, so a run refused by the last one's failures
// gets its own tries.
#include <gtest/gtest.h>

#include "engine/loop/loop_fixture_test.h"
#include "engine/tools/web/web_fetch.h"

namespace engine::loop {
namespace {

class WebFetchBreakerRun : public testing_loop::ToolLoopRun {};

TEST_F(WebFetchBreakerRun, ARunStartsWithTheBreakerCleared) {
  tools::setWebFetchBreakerForTesting(5);
  options_.maxTurns = 0;
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(tools::webFetchBreakerCountForTesting(), 0u);
}

}  // namespace
}  // namespace engine::loop
