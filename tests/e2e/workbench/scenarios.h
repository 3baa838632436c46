// The scenarios the workbench driver plays on the page. Each runs on the UI thread inside the
// application's main loop and answers the program's exit status.
#pragma once

#include <string>
#include <vector>

#include "tests/e2e/workbench/page_driver.h"

namespace testing_support {
class FakeOAuthServer;
class FakeAccountService;
}

namespace orvane_e2e {

struct ScenarioOptions {
  std::string scenario;
  std::string providerUrl;
  std::string workspace;
  std::string prompt;
  std::string pngPath;
  // The sign-in scenarios: the CA of the local HTTPS fake the browser trusts, the file the
  // session's browser handler appends every opened URL to, the fake MCP endpoint, and the
  // days the fake account service answers usage for.
  std::string caFile;
  std::string openedUrls;
  std::string mcpEndpoint;
  std::vector<std::string> usageDays;
  // The OAuth sign-in scenarios: the fake OAuth server itself, whose answers they turn.
  testing_support::FakeOAuthServer* oauthServer = nullptr;
  // The account scenarios ("brought-account-..."): the fake account service, whose answers they turn.
  testing_support::FakeAccountService* accountService = nullptr;
};

int runScenario(PageDriver& page, const ScenarioOptions& options);

}  // namespace orvane_e2e
