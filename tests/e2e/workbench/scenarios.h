// The scenarios the workbench driver plays on the page. Each runs on the UI thread inside the
// application's main loop and answers the program's exit status.
#pragma once

#include <string>

#include "tests/e2e/workbench/page_driver.h"

namespace orvane_e2e {

struct ScenarioOptions {
  std::string scenario;
  std::string providerUrl;
  std::string workspace;
  std::string prompt;
  std::string pngPath;
};

int runScenario(PageDriver& page, const ScenarioOptions& options);

}  // namespace orvane_e2e
