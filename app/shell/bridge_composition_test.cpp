// The composed application's bridge table: after the start every one of the 98 entries has left
// the placeholder that answers "NotImplemented", so no method the page may call is unserved.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/bridge_table.h"
#include "app/shell/driven_primary_test.h"

namespace app::shell::testing {
namespace {

TEST(BridgeComposition, AComposedApplicationServesEveryMethodOfTheTable) {
  TestHome home;
  // The placeholders a freshly written table holds, to tell them from a real handler.
  BridgeTable fresh;
  composeBridgeTable(fresh, nullptr, false);
  std::vector<std::string> unserved;
  const std::string result = runDriven(home, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    const BridgeTable& table = d.shell.connection->bridge;
    for (std::size_t i = 0; i < table.sync.size(); ++i) {
      ASSERT_EQ(table.sync[i].name, kBridgeMethodNames[i]);
      if (table.sync[i].handler == nullptr || table.sync[i].handler == fresh.sync[i].handler)
        unserved.emplace_back(table.sync[i].name);
    }
    for (std::size_t i = 0; i < table.deferred.size(); ++i) {
      ASSERT_EQ(table.deferred[i].name, kBridgeMethodNames[kSyncBridgeMethodCount + i]);
      if (table.deferred[i].handler == nullptr || table.deferred[i].handler == fresh.deferred[i].handler)
        unserved.emplace_back(table.deferred[i].name);
    }
  });
  EXPECT_EQ(result, "");
  std::string names;
  for (const std::string& n : unserved) names += n + " ";
  EXPECT_TRUE(unserved.empty()) << "still on the placeholder: " << names;
}

}  // namespace
}  // namespace app::shell::testing
