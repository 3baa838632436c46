// The methods that take no argument read it with one rule in the started application: the empty
// object, white space allowed inside, within 4,096 bytes; anything else is InvalidBridgePayload.
#include <string>

#include <gtest/gtest.h>

#include "app/shell/driven_primary_test.h"

namespace app::shell::testing {
namespace {

constexpr std::string_view kConnect = R"({"contractId":"orvane.renderer-bridge","contractRevision":1})";

TEST(EmptyArguments, EveryMethodWithoutArgumentsTakesOnlyTheEmptyObject) {
  TestHome home;
  const std::string result = runDriven(home, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"generation\":\"1\""), std::string::npos);
    const std::string padded = "{" + std::string(4094, ' ') + "}";
    const std::string overLimit = "{" + std::string(4095, ' ') + "}";
    for (const char* method : {"orvane.models.refreshCatalog", "orvane.mcp.refreshCatalog",
                               "orvane.mcp.applyConfiguration", "orvane.skills.refreshCatalog"}) {
      SCOPED_TRACE(method);
      for (const std::string& bad : {std::string(R"({"x":1})"), std::string("null"), std::string("[]"), overLimit})
        EXPECT_EQ(d.call(method, bad), Driven::failed("InvalidBridgePayload")) << bad.substr(0, 16);
      for (const std::string& good : {std::string("{}"), std::string("{ \n\t}"), padded}) {
        const std::string reply = d.call(method, good);
        EXPECT_TRUE(reply.starts_with(R"({"ok":true,)")) << reply;
      }
    }
  });
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace app::shell::testing
