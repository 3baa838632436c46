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
// The scenarios settings-account, settings-oauth and the OAuth sign-ins (later-oauth-consent*,
// later-oauth-revoked, paths-oauth-*) start their HTTPS fake here, before the application: the account service
// (ORVANE_ACCOUNT_BASE_URL) or the OAuth-protected MCP server, whose test CA the application's
// client configurations trust, and make a desktop entry of the session's data folder the https
// handler, so that the URL the application opens is written to a file the scenario hands to the
// fake browser.
// Exit status: 0 when the scenario held, 1 when it failed (the reason on standard error), 2 for
// a usage error.
#include <gtk/gtk.h>

#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/account/account_channel.h"
#include "app/shell/app_composition.h"
#include "app/shell/app_shell.h"
#include "platform/http/client.h"
#include "tests/support/fake_account_service.h"
#include "tests/support/fake_oauth_server.h"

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

// The https (and http) handler of this session: a desktop entry in the user's data folder whose
// program appends the URL it is given to `log`.
bool installBrowserHandler(const std::string& log) {
  const std::string data = g_get_user_data_dir(), config = g_get_user_config_dir();
  const std::string script = data + "/orvane-e2e-browser.sh";
  std::error_code ec;
  std::filesystem::create_directories(data + "/applications", ec);
  std::filesystem::create_directories(config, ec);
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log << "'\n";
  if (::chmod(script.c_str(), 0700) != 0) return false;
  std::ofstream(data + "/applications/orvane-e2e-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=E2E browser\nExec=" << script
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n";
  std::ofstream(config + "/mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=orvane-e2e-browser.desktop\n"
                                               "x-scheme-handler/http=orvane-e2e-browser.desktop\n";
  return std::filesystem::exists(data + "/applications/orvane-e2e-browser.desktop");
}

// Today and the two days before it, local time, as YYYY-MM-DD.
std::vector<std::string> recentDays() {
  std::vector<std::string> days;
  const std::time_t now = std::time(nullptr);
  for (int back = 2; back >= 0; --back) {
    const std::time_t t = now - static_cast<std::time_t>(back) * 86'400;
    std::tm local{};
    localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    days.emplace_back(text);
  }
  return days;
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
  std::unique_ptr<testing_support::FakeAccountService> account;
  std::unique_ptr<testing_support::FakeOAuthServer> oauth;
  std::string oauthKept;
  platform::http::ClientConfig oauthConfig;
  // later-account-untrusted: the same service, whose CA only the browser trusts.
  const bool untrustedAccount = run.options.scenario == "later-account-untrusted";
  if (run.options.scenario == "settings-account" || run.options.scenario.starts_with("brought-account-") || untrustedAccount ||
      run.options.scenario.starts_with("paths-models-")) {
    account = std::make_unique<testing_support::FakeAccountService>();
    run.options.accountService = account.get();
    run.options.usageDays = recentDays();
    account->setUsageDays(run.options.usageDays);
    run.options.caFile = account->caFile();
    context.environment.set(app::account::kAccountBaseUrlVariable, account->origin());
    // A Run on the account's models goes to the service through the engine's own client, out of
    // the driver's reach: every client made without a CA file trusts the service's test CA.
    if (run.options.scenario == "brought-account-run" || run.options.scenario == "brought-account-revoked" ||
        run.options.scenario == "brought-account-switch" ||
        run.options.scenario == "brought-account-refresh-refused" ||
        run.options.scenario == "brought-account-expired" || run.options.scenario.starts_with("paths-models-"))
      platform::http::trustCaFileForTesting(account->caFile().c_str());
  } else if (run.options.scenario == "settings-oauth" || run.options.scenario.starts_with("later-oauth-consent") ||
             run.options.scenario == "later-oauth-revoked" || run.options.scenario.starts_with("paths-oauth-")) {
    // The paths-oauth scenarios' fake comes back on its port with what it knew, so a sign-in
    // outlives the run it was made in.
    if (const char* root = std::getenv("ORVANE_E2E_ROOT"); root != nullptr && run.options.scenario.starts_with("paths-oauth-")) {
      oauthKept = std::string(root) + "/paths-oauth-fake";
      std::ifstream in(oauthKept + ".port");
      unsigned port = 0;
      in >> port;
      oauth = std::make_unique<testing_support::FakeOAuthServer>(static_cast<std::uint16_t>(port), oauthKept + ".state");
    } else {
      oauth = std::make_unique<testing_support::FakeOAuthServer>();
    }
    run.options.caFile = oauth->caFile();
    run.options.mcpEndpoint = oauth->url("/mcp");
    run.options.oauthServer = oauth.get();
    oauthConfig.caFile = oauth->caFile();
  }
  // The journal scenarios record the session into the state root; the replay they start runs
  // the orvane program.
  if (run.options.scenario.starts_with("later-journal-record")) {
    if (const char* root = std::getenv("ORVANE_E2E_ROOT"))
      context.environment.set("DUREZI_ZAD_SESSION_RECORD", std::string(root) + "/session.journal");
  }
  // The home scenarios hand the application the session's home in another spelling of the same
  // folder: through a symbolic link beside it, or with a trailing slash.
  if (const char* home = std::getenv("HOME"); home != nullptr && run.options.scenario.starts_with("brought-home-")) {
    std::string spelt = home;
    if (run.options.scenario == "brought-home-link") {
      spelt += "-link";
      std::error_code ec;
      std::filesystem::remove(spelt, ec);
      std::filesystem::create_directory_symlink(home, spelt, ec);
      if (ec) return usage("the link to the home folder could not be made");
    } else if (run.options.scenario == "brought-home-slash") {
      spelt += "/";
    }
    context.environment.set("HOME", spelt);
  }
  // The workspace scenarios: between two starts the second workspace's folder goes away under
  // another name ("roads-ws-gone") and comes back ("roads-ws-back"), before the application looks.
  if (run.options.scenario == "roads-ws-gone" || run.options.scenario == "roads-ws-back") {
    const std::string folder = run.options.workspace + "/../ws-2", moved = run.options.workspace + "/../ws-2-moved";
    std::error_code ec;
    if (run.options.scenario == "roads-ws-gone") std::filesystem::rename(folder, moved, ec);
    else std::filesystem::rename(moved, folder, ec);
    if (ec) return usage("the second workspace's folder could not be renamed");
  }
  ::setenv("ORVANE_E2E_PROGRAM", program.c_str(), 1);
  if (!run.options.caFile.empty()) {
    run.options.openedUrls = std::string(g_get_user_data_dir()) + "/orvane-e2e-opened-urls";
    if (!installBrowserHandler(run.options.openedUrls)) return usage("the browser handler could not be written");
  }
  // The fake's test CA in the application's client configurations, before the start composes them.
  context.onComposed = [&](app::shell::AppShellState& shell) {
    if (shell.app == nullptr) return;
    if (account && !untrustedAccount) shell.app->account.clientConfig.caFile = account->caFile();
    if (oauth) {
      shell.app->mcpAuthorization.runtime.oauthClientConfig = &oauthConfig;
      // The token refresh speaks to the same server.
      shell.app->mcpAuthorization.refresh.clientConfig = &oauthConfig;
      shell.app->mcpAuthorization.runtime.config.inherited.caFile = oauth->caFile();
    }
  };
  context.arguments = {program};
  context.executablePath = program;
  context.onPlatform = [&](const ui::PlatformInterface& p, ui::host_gtk::Host* host) {
    run.platform = p;
    run.host = host;
    if (host != nullptr) g_timeout_add(300, startScenario, &run);
  };
  const std::string_view error = app::shell::appMain(context);
  if (oauth && !oauthKept.empty()) {
    std::ofstream(oauthKept + ".port") << oauth->http().port() << "\n";
    if (!oauth->saveState(oauthKept + ".state")) return usage("the fake OAuth server's state could not be kept");
  }
  platform::http::trustCaFileForTesting(nullptr);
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
