// workbench-driver: runs the application (appMain) in this process on the state root its
// environment names, with the real GTK host, and drives the workbench page through the host's
// test aids. The e2e tests and scripts/run use it.
//
//   workbench-driver --program PATH --scenario NAME [options]
//     --program PATH      the orvane program whose folder holds frontend/dist (the locator's
//                         first candidate)
//     --scenario NAME     check | seed | play | e2e | restart-check | chrome | bench
//     --provider-url URL  the fake provider's messages endpoint (seed, play, e2e)
//     --workspace DIR     the workspace folder to choose (play, e2e)
//     --prompt TEXT       the prompt to send (play, e2e)
//     --png PATH          where the window's picture goes
// Exit status: 0 when the scenario held, 1 when it failed (the reason on standard error), 2 for
// a usage error.
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "app/shell/app_main.h"
#include "tests/e2e/workbench/scenarios.h"
#include "ui/host_gtk/host.h"
#include "ui/runtime/platform_interface.h"

extern char** environ;

namespace {

struct Run {
  orvane_e2e::ScenarioOptions options;
  ui::PlatformInterface platform{};
  ui::host_gtk::Host* host = nullptr;
  int status = 1;
  bool started = false;
};

gboolean startScenario(gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (run->started) return G_SOURCE_REMOVE;
  run->started = true;
  orvane_e2e::PageDriver page(run->host);
  run->status = orvane_e2e::runScenario(page, run->options);
  // Closing the main window ends the application (no status item: the close policy is quit);
  // a scenario may have closed it already.
  if (run->platform.slots.closeWindow != nullptr) (void)run->platform.slots.closeWindow(run->platform.context, 1);
  if (run->platform.slots.quit != nullptr) (void)run->platform.slots.quit(run->platform.context);
  return G_SOURCE_REMOVE;
}

int usage(const char* why) {
  std::fprintf(stderr, "workbench-driver: %s\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Run run;
  std::string program;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--program") ok = value(program);
    else if (arg == "--scenario") ok = value(run.options.scenario);
    else if (arg == "--provider-url") ok = value(run.options.providerUrl);
    else if (arg == "--workspace") ok = value(run.options.workspace);
    else if (arg == "--prompt") ok = value(run.options.prompt);
    else if (arg == "--png") ok = value(run.options.pngPath);
    else return usage(("unknown argument " + arg).c_str());
    if (!ok) return usage(("missing value for " + arg).c_str());
  }
  if (program.empty() || run.options.scenario.empty()) return usage("--program and --scenario are required");

  app::shell::StartupContext context;
  context.environment = app::shell::Environment::fromBlock(environ);
  context.arguments = {program};
  context.executablePath = program;
  context.onPlatform = [&](const ui::PlatformInterface& p, ui::host_gtk::Host* host) {
    run.platform = p;
    run.host = host;
    if (host != nullptr) g_timeout_add(300, startScenario, &run);
  };
  const std::string_view error = app::shell::appMain(context);
  if (!error.empty()) {
    std::fprintf(stderr, "workbench-driver: the application ended with %.*s\n", static_cast<int>(error.size()), error.data());
    return 1;
  }
  if (!run.started) {
    std::fprintf(stderr, "workbench-driver: the scenario never started (no window)\n");
    return 1;
  }
  return run.status;
}
