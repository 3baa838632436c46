// Scenarios "outcomes-...": the Run's outcome against what happened: cut streams, large tool calls and answers, signals.
#include <cstdio>

#include "tests/e2e/workbench/scenario_steps.h"

namespace orvane_e2e {

int outcomesScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
  return 2;
}

}  // namespace orvane_e2e
