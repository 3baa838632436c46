#include "tests/e2e/workbench/scenarios.h"

#include <cstdio>
#include <fstream>

namespace orvane_e2e {
namespace {

int failed(PageDriver& page, const std::string& step) {
  std::fprintf(stderr, "workbench-driver: %s: %s\n", step.c_str(), page.failure().c_str());
  return 1;
}

bool writePng(PageDriver& page, const std::string& path) {
  if (path.empty()) return true;
  const std::string png = page.snapshotPng();
  if (png.empty()) {
    page.fail("the web view gave no picture");
    return false;
  }
  std::ofstream out(path, std::ios::binary);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(out);
}

// The page is up: its bridge object, the helpers and a connection that was answered.
bool pageUp(PageDriver& page) {
  if (!page.waitFor("window.orbel && document.querySelector('.app [data-connection]')", 30'000, "the page")) return false;
  if (!page.installHelpers()) {
    page.fail("the helpers did not install");
    return false;
  }
  return page.waitFor("document.querySelector('[data-connection]').dataset.connection !== 'connecting'", 30'000,
                      "the page's connection");
}

int checkScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page)) return failed(page, "check");
  page.pump(500);
  auto connection = stringValue(page.eval("document.querySelector('[data-connection]').dataset.connection"));
  auto revision = stringValue(page.eval("document.querySelector('.body').dataset.revision"));
  auto banner = page.text("[data-banner]");
  std::printf("connection=%s revision=%s banner=%s\n", connection.value_or("?").c_str(), revision.value_or("?").c_str(),
              banner.value_or("").c_str());
  if (!writePng(page, o.pngPath)) return failed(page, "check");
  return connection == "connected" ? 0 : 1;
}

}  // namespace

int runScenario(PageDriver& page, const ScenarioOptions& options) {
  if (options.scenario == "check") return checkScenario(page, options);
  std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", options.scenario.c_str());
  return 2;
}

}  // namespace orvane_e2e
