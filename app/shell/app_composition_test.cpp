#include "app/shell/app_composition.h"

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/base/app_log.h"
#include "app/mcp/mcp_credentials.h"
#include "app/mcp/registry_samples_test.h"
#include "app/shell/driven_primary_test.h"
#include "ui/bridge/window_shell.h"

namespace app::shell::testing {
namespace {

std::string trayItems(const ui::null_platform::TrayEntry& tray) {
  std::string out;
  for (std::size_t i = 0; i < tray.itemCount; ++i) {
    const auto& item = tray.items[i];
    out += std::to_string(item.itemId) + " " + std::string(item.label.view()) + " " + std::string(item.command.view()) + ";";
  }
  return out;
}

TEST(ComposeOnStart, BindsWindowOneOpensTheEngineComposesTheStoresAndInstallsTheTray) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ComposedApplication& app = d.app();
    EXPECT_TRUE(app.started);
    ASSERT_NE(app.host, nullptr);
    EXPECT_NE(app.host->runtime, nullptr);
    ASSERT_NE(app.workbench, nullptr);
    EXPECT_EQ(app.workbench->sessionHost, app.host);
    ASSERT_NE(app.workbench->stores, nullptr);
    EXPECT_EQ(app.workbench->historyHealth, 1);  // a fresh state root: ready
    EXPECT_NE(app.executor, nullptr);
    EXPECT_TRUE(app.modelsEnabled);
    // Reviews reach the task's model through the installed configuration.
    EXPECT_NE(app.tasks.buildModelCallTarget.build, nullptr);
    EXPECT_EQ(app.reviewTargets.execution, &app.execution);
    EXPECT_NE(app.reviewTargets.transport, nullptr);
    // The MCP record over an empty "mcp" folder; the Task Sessions take its authority.
    ASSERT_NE(app.mcp, nullptr);
    EXPECT_TRUE(app.mcp->present);
    EXPECT_EQ(app.tasks.mcp, app.mcp.get());
    EXPECT_EQ(d.connection().workbench, app.workbench);

    // The tray request as the platform received it.
    ASSERT_EQ(d.platform.trayCount, 1u);
    const auto& tray = d.platform.trays[0];
    EXPECT_EQ(tray.id, kTrayId);
    EXPECT_EQ(tray.tooltip.view(), "Orvane");
    EXPECT_EQ(tray.icon.view(), "assets/icons/tray-icon.ico");
    EXPECT_EQ(trayItems(tray), "1 Open Orvane orvane.tray.open;2 Quit Orvane orvane.tray.quit;");
    EXPECT_TRUE(d.state.options.mainWindow.hideOnClose);

    // One start only.
    auto again = composeApplication(d.shell, d.state);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), Error::StartupWindowBindingAlreadyTaken);
  });
  EXPECT_EQ(result, "");
}

// The models workers (a catalog fetch, a model test) end with the application completion's wake,
// the one that ends the process when it is lost (the worker's result would never be seen), not
// with a wake that may quietly fail: their wake goes through the completion's wake operation.
// Counted per thread: workers the composition started may wake the application meanwhile, and
// only the test thread's own wakes are the ones asked about.
thread_local int tCompletionWakes = 0;
ui::PlatformError countCompletionWake(void*) {
  ++tCompletionWakes;
  return ui::PlatformError::Success;
}

TEST(ComposeOnStart, TheModelsWorkersWakeThroughTheApplicationCompletion) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ComposedApplication& app = d.app();
    ASSERT_TRUE(app.modelsFrontComposed);
    const ModelsCompletionWake wake = app.modelsFront.wake;
    ASSERT_NE(wake.wake, nullptr);
    // The platform's wake count is the whole process's: a worker's wake may land between two
    // readings, so each claim needs one quiet round out of a few, which a wrong road never has.
    constexpr int kRounds = 8;
    // As composed: the completion's wake is the platform's cross-thread wake.
    bool reachedThePlatform = false;
    for (int round = 0; round < kRounds && !reachedThePlatform; ++round) {
      const std::uint64_t before = d.platform.wakeRequests.load();
      wake.wake(wake.context);
      reachedThePlatform = d.platform.wakeRequests.load() == before + 1;
    }
    EXPECT_TRUE(reachedThePlatform);
    auto& slot = app.completion.platform.slots.requestFrameFromThread;
    auto* const kept = slot;
    slot = &countCompletionWake;
    bool onlyThroughTheCompletion = false;
    for (int round = 0; round < kRounds && !onlyThroughTheCompletion; ++round) {
      tCompletionWakes = 0;
      const std::uint64_t before = d.platform.wakeRequests.load();
      wake.wake(wake.context);
      onlyThroughTheCompletion = tCompletionWakes == 1 && d.platform.wakeRequests.load() == before;
    }
    slot = kept;
    EXPECT_TRUE(onlyThroughTheCompletion) << "woken past the completion, or not through it once";
  });
  EXPECT_EQ(result, "");
}

// A second start that asked for the window before it existed is answered right after the
// start: the main window is focused and shown; without one nothing is raised, and a window the
// platform would not focus is not shown either.
TEST(ComposeOnStart, AnActivationThatCameBeforeTheWindowBringsItForward) {
  struct Case {
    bool pending;
    bool focusRefused;
  };
  for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(std::to_string(c.pending) + " " + std::to_string(c.focusRefused));
    const bool pending = c.pending;
    TestHome home;
    const std::string result = runDriven(home, [c, pending](Driven& d) {
      ASSERT_TRUE(d.shell.instance.running);
      {
        std::lock_guard hold(d.shell.instance.lock);
        d.shell.instance.activationPending = pending;
      }
      // The host's main window exists before the start, as the GTK host makes it with itself.
      const ui::PlatformInterface& p = d.state.options.platform;
      ui::WindowOptions main{1, ui::Text("main"), ui::Text("Orvane"), {0, 0, 1180, 760}, 320, 520, 0, false, 2, 0, false};
      ui::WindowRecord record{};
      ASSERT_EQ(p.slots.createWindow(p.context, &main, &record), ui::PlatformError::Success);
      d.platform.operationLog.clear();
      auto& focus = d.state.options.platform.slots.focusWindow;
      const auto kept = focus;
      if (c.focusRefused) focus = nullptr;
      ASSERT_EQ(d.start(), ui::PlatformError::Success);
      focus = kept;
      std::vector<std::string> raised;
      for (const std::string& line : d.platform.operationLog)
        if (line.starts_with("focusWindow") || line.starts_with("showWindow")) raised.push_back(line);
      if (pending && !c.focusRefused) {
        EXPECT_EQ(raised, (std::vector<std::string>{"focusWindow 1 -> Success", "showWindow 1 -> Success"}));
      } else {
        EXPECT_TRUE(raised.empty()) << raised.front();
      }
      std::lock_guard hold(d.shell.instance.lock);
      EXPECT_FALSE(d.shell.instance.activationPending) << "taken";
    });
    EXPECT_EQ(result, "");
  }
}

// The shutdown ends the activation server first: an activation still pending is dropped, the
// guard shows it stopping and the server thread is joined before the shutdown returns.
TEST(ComposeOnStart, TheShutdownStopsTheActivationServerAndDropsAPendingActivation) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_TRUE(d.shell.instance.running);
    ASSERT_TRUE(d.shell.instance.server.joinable());
    {
      std::lock_guard hold(d.shell.instance.lock);
      d.shell.instance.activationPending = true;
    }
    ASSERT_EQ(d.stop(), ui::PlatformError::Success);
    EXPECT_FALSE(d.shell.instance.server.joinable());
    std::lock_guard hold(d.shell.instance.lock);
    EXPECT_TRUE(d.shell.instance.stopping);
    EXPECT_FALSE(d.shell.instance.activationPending);
  });
  EXPECT_EQ(result, "");
}

TEST(ComposeOnStart, RefusesTwoOpenWindowsAndAPlatformWithoutTheWindowFrame) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    // A fresh composition record over the same runtime, so the binding steps run again.
    std::unique_ptr<ComposedApplication> composed = std::move(d.shell.app);
    d.shell.app = std::make_unique<ComposedApplication>();

    ui::bridge::WindowShell& windows = *windowShellOf(d.state);
    auto second = ui::bridge::registerWindow(windows, 2, "second", "Second", nullptr, false, 0);
    ASSERT_TRUE(second.has_value());
    auto ambiguous = composeApplication(d.shell, d.state);
    ASSERT_FALSE(ambiguous.has_value());
    EXPECT_EQ(ambiguous.error(), Error::WindowIdentityAmbiguous);
    ui::bridge::removeWindowRecord(windows, d.state, *second);

    ui::bridge::WindowRecord& main = *mainWindowRecordOf(d.state);
    main.open = false;
    auto none = composeApplication(d.shell, d.state);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), Error::WindowUnavailable);
    // One open window that is not window 1 is not the main window.
    auto other = ui::bridge::registerWindow(windows, 2, "second", "Second", nullptr, false, 0);
    ASSERT_TRUE(other.has_value());
    auto mismatch = composeApplication(d.shell, d.state);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error(), Error::WindowIdentityMismatch);
    ui::bridge::removeWindowRecord(windows, d.state, *other);
    main.open = true;

    d.shell.app = std::make_unique<ComposedApplication>();
    auto frame = d.state.options.platform.slots.getWindowFrame;
    d.state.options.platform.slots.getWindowFrame = nullptr;
    auto chrome = composeApplication(d.shell, d.state);
    d.state.options.platform.slots.getWindowFrame = frame;
    ASSERT_FALSE(chrome.has_value());
    EXPECT_EQ(chrome.error(), Error::SystemWebViewChromeUnavailable);
    EXPECT_EQ(d.shell.app->host, nullptr);  // refused before the engine was opened

    d.shell.app = std::move(composed);
  });
  EXPECT_EQ(result, "");
}

// The MCP management record, the stored registry's text its start-up reads and the buffer it
// encodes the registry in are made from the start's allocator, which becomes the registry's:
// the authorization service over a stored registry then takes its registry buffer and its
// rebind job (held until the job is collected) from it too. With memory the record is composed
// and freed at the teardown; without, the start fails with OutOfMemory instead of going on
// without MCP, and nothing of the record is left.
TEST(ComposeOnStart, NoMemoryForTheMcpRecordFailsTheStart) {
  struct Case {
    const char* name;
    bool registry;         // a registry.json with one generation is stored
    std::uint64_t refuse;  // the request refused (0: none)
    std::uint64_t requests;
    std::uint64_t live;  // blocks held once composed
    ui::PlatformError start;
  };
  const Case cases[] = {
      {"memory for the record", false, 0, 1, 1, ui::PlatformError::Success},
      {"no memory for the record", false, 1, 1, 0, platformErrorOf(Error::OutOfMemory)},
      // The registry's document is read into the registry's memory: its list memory and arena.
      // So is the connection summary of the first configuration (its document's list memory and
      // arena), and the rebind job's summary, held until the job is collected. The rebind job
      // started over it reserves the runtime's list of leases kept for their demands: that
      // list's memory and its room, held with the runtime. The configuration's adapter, which
      // has no server, is built in it as well (its list memory, its record and its contact
      // round), held while that configuration is applied and runs.
      // Each of the three reads parses its text in a block of the document's memory, given
      // back once the text is read; the schema's prescan parses the registry's text once more
      // in the same memory (eight blocks, all given back).
      {"memory for the record and its registry", true, 0, 27, 13, ui::PlatformError::Success},
      {"no memory for the registry's text", true, 2, 2, 0, platformErrorOf(Error::OutOfMemory)},
      {"no memory for the registry's document", true, 3, 3, 0, platformErrorOf(Error::OutOfMemory)},
      {"no memory to parse the registry's text", true, 5, 5, 0, platformErrorOf(Error::OutOfMemory)},
      {"no memory for the schema's prescan", true, 6, 6, 0, platformErrorOf(Error::OutOfMemory)},
      {"no memory for the registry's encoding", true, 14, 14, 0, platformErrorOf(Error::OutOfMemory)},
      {"no memory for the first connection summary", true, 15, 15, 0, platformErrorOf(Error::OutOfMemory)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHome home;
    if (c.registry) {
      ASSERT_TRUE(createDirectories(home.stateRoot() + "/mcp"));
      home.dir.write("data/Orvane/mcp/registry.json", mcp::testing::textOf(mcp::testing::documentOf(1, {})));
    }
    TestStateAllocator memory;
    memory.refuseRequest(c.refuse);
    const std::string result = runDriven(
        home,
        [&](Driven& d) {
          EXPECT_EQ(d.start(), c.start);
          EXPECT_EQ(memory.requests(), c.requests);
          if (c.refuse == 0) {
            ASSERT_NE(d.app().mcp, nullptr);
            EXPECT_TRUE(d.app().mcp->present);
            EXPECT_EQ(d.app().mcp->registry.loaded, c.registry);
            EXPECT_EQ(d.app().tasks.mcp, d.app().mcp.get());
            EXPECT_EQ(memory.liveBlocks(), c.live);
          } else {
            EXPECT_EQ(d.app().mcp, nullptr);
            EXPECT_EQ(d.app().tasks.mcp, nullptr);
            EXPECT_FALSE(d.app().mcpAuthorization.composed);
            EXPECT_EQ(memory.liveBlocks(), 0u);
          }
        },
        {}, [&](StartupContext& context) { context.mcpAllocator = &memory.allocator(); });
    EXPECT_EQ(result, "");
    EXPECT_EQ(memory.liveBlocks(), 0u);
  }
}

// The MCP registry is read, and a transaction a previous process left is replayed, before the
// engine runtime opens: a start that fails there has already replayed the committed
// transaction and deleted its record.
TEST(ComposeOnStart, ALeftOverMcpTransactionIsReplayedBeforeTheEngineOpens) {
  TestHome home;
  ASSERT_TRUE(createDirectories(home.stateRoot() + "/mcp"));
  home.dir.write("data/Orvane/mcp/registry.json", mcp::testing::textOf(mcp::testing::documentOf(2, {})));
  home.dir.write("data/Orvane/mcp/transaction.json",
                 "{\"schema_version\":1,\"base_generation\":1,\"target_generation\":2,\"candidate_locators\":[],"
                 "\"retired_locators\":[]}");
  const std::string result = runDriven(
      home,
      [&](Driven& d) {
        EXPECT_NE(d.start(), ui::PlatformError::Success);
        EXPECT_EQ(d.app().host, nullptr) << "the engine runtime did not open";
      },
      {}, [](StartupContext& c) { c.engineAbi = [](std::uint32_t) -> const DuvadAvazAbi* { return nullptr; }; });
  EXPECT_EQ(result, "");
  EXPECT_FALSE(std::filesystem::exists(home.stateRoot() + "/mcp/transaction.json"));
}

// A transaction record left behind without any "registry.json" belongs to the first commit, made
// over the empty registry of generation 0: the start rolls it back (its candidate entries go,
// one already absent among them), deletes the record and starts MCP with nothing held back.
TEST(ComposeOnStart, ATransactionLeftWithoutARegistryIsRolledBackFromGenerationZero) {
  TestHome home;
  ASSERT_TRUE(createDirectories(home.stateRoot() + "/mcp"));
  home.dir.write("data/Orvane/mcp/transaction.json",
                 "{\"schema_version\":1,\"base_generation\":0,\"target_generation\":1,"
                 "\"candidate_locators\":[\"v1/stored-candidate\",\"v1/absent-candidate\"],\"retired_locators\":[]}");
  const auto stored = [](ui::null_platform::NullPlatformState& p, std::string_view locator) {
    const ui::PlatformInterface platform = ui::null_platform::nullPlatformInterface(p);
    const ui::CredentialKey key{ui::Text(mcp::kMcpCredentialService), ui::Text(locator)};
    char buffer[256];
    ui::Text out{};
    return platform.slots.getCredential(platform.context, &key, buffer, sizeof buffer, &out) ==
           ui::PlatformError::Success;
  };
  const std::string result = runDriven(
      home,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ASSERT_NE(d.app().mcp, nullptr);
        const mcp::McpRegistryState& registry = d.app().mcp->registry;
        EXPECT_EQ(registry.recovery, 0) << "nothing is held back";
        EXPECT_FALSE(registry.loaded) << "the registry is the empty one of generation 0";
        EXPECT_FALSE(stored(d.platform, "v1/stored-candidate")) << "the candidate entry goes";
        EXPECT_FALSE(std::filesystem::exists(home.stateRoot() + "/mcp/transaction.json"));
      },
      [](ui::null_platform::NullPlatformState& p) {
        const ui::PlatformInterface platform = ui::null_platform::nullPlatformInterface(p);
        ui::CredentialRecord record{};
        record.service = ui::Text(mcp::kMcpCredentialService);
        record.account = ui::Text("v1/stored-candidate");
        record.secret = ui::Text("candidate-secret");
        ASSERT_EQ(platform.slots.setCredential(platform.context, &record), ui::PlatformError::Success);
      });
  EXPECT_EQ(result, "");
}

// A transaction record that names neither the registry's generation nor the one after it, or
// whose credential entries cannot be removed, is left where it is: the start goes on, and MCP
// holds its changes back until the record is resolved.
TEST(ComposeOnStart, ATransactionThatCannotBeReplayedHoldsMcpBack) {
  struct Case {
    const char* name;
    std::uint64_t base;
    bool deletable;  // the platform can delete credential entries
  };
  for (const Case& c : {Case{"another generation", 5, true}, Case{"a cleanup that fails", 2, false}}) {
    SCOPED_TRACE(c.name);
    TestHome home;
    ASSERT_TRUE(createDirectories(home.stateRoot() + "/mcp"));
    home.dir.write("data/Orvane/mcp/registry.json", mcp::testing::textOf(mcp::testing::documentOf(2, {})));
    const std::string record = "{\"schema_version\":1,\"base_generation\":" + std::to_string(c.base) +
                               ",\"target_generation\":" + std::to_string(c.base + 1) +
                               ",\"candidate_locators\":[\"v1/left-candidate\"],\"retired_locators\":[]}";
    home.dir.write("data/Orvane/mcp/transaction.json", record);
    const std::string result = runDriven(home, [&](Driven& d) {
      auto& remove = d.state.options.platform.slots.deleteCredential;
      const auto kept = remove;
      if (!c.deletable) remove = nullptr;
      ASSERT_EQ(d.start(), ui::PlatformError::Success);
      remove = kept;
      ASSERT_NE(d.app().mcp, nullptr);
      EXPECT_EQ(d.app().mcp->registry.recovery, 1);
      EXPECT_EQ(testing_support::TempDir::read(home.stateRoot() + "/mcp/transaction.json"), record);
    });
    EXPECT_EQ(result, "");
  }
}

TEST(ComposeOnStart, TheTrayIconNextToTheInstallationFolderWinsOverTheRelativePath) {
  testing_support::TempDir dir;
  mkdir(dir.file("bin").c_str(), 0755);
  EXPECT_EQ(trayIconPath(dir.file("bin/orvane")), "assets/icons/tray-icon.ico");
  mkdir(dir.file("assets").c_str(), 0755);
  mkdir(dir.file("assets/icons").c_str(), 0755);
  // An installed program finds the window's icon beside its page, and the tray shows it.
  mkdir(dir.file("share").c_str(), 0755);
  mkdir(dir.file("share/orvane").c_str(), 0755);
  mkdir(dir.file("share/orvane/assets").c_str(), 0755);
  mkdir(dir.file("share/orvane/assets/icons").c_str(), 0755);
  dir.write("share/orvane/assets/icons/app-icon.png", "png");
  EXPECT_EQ(trayIconPath(dir.file("bin/orvane")), dir.file("share/orvane/assets/icons/app-icon.png"));
  // A folder of the icon's name is no icon file.
  mkdir(dir.file("assets/icons/tray-icon.ico").c_str(), 0755);
  EXPECT_EQ(trayIconPath(dir.file("bin/orvane")), dir.file("share/orvane/assets/icons/app-icon.png"));
  rmdir(dir.file("assets/icons/tray-icon.ico").c_str());
  dir.write("assets/icons/tray-icon.ico", "icon");
  EXPECT_EQ(trayIconPath(dir.file("bin/orvane")), dir.file("assets/icons/tray-icon.ico"));

  EXPECT_TRUE(checkTrayIcon(std::string(4096, 'a')).has_value());
  EXPECT_EQ(checkTrayIcon(std::string(4097, 'a')).error(), Error::TrayFieldTooLarge);
  EXPECT_EQ(checkTrayIcon(std::string("a\0b", 3)).error(), Error::InvalidTrayOptions);
}

// Stores that cannot be composed fail the start with their error: nothing is built over them,
// and no tray is shown for an application that did not start.
TEST(ComposeOnStart, StoresThatCannotBeComposedFailTheStart) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    // An archive tool the stores refuse (no absolute path), as a damaged setting would leave it.
    d.shell.archiveOverride = true;
    d.shell.archiveHelper = "archive-helper";
    EXPECT_EQ(d.start(), platformErrorOf(Error::InvalidArchiveTool));
    EXPECT_EQ(d.app().workbench, nullptr);
    EXPECT_FALSE(d.app().modelsEnabled);
    EXPECT_EQ(d.platform.trayCount, 0u);
  });
  EXPECT_EQ(result, "");
}

// The start asks the platform for the tray icon found beside the installation folder.
TEST(ComposeOnStart, TheTrayShowsTheIconFoundBesideTheInstallation) {
  TestHome home;
  mkdir(home.dir.file("assets").c_str(), 0755);
  mkdir(home.dir.file("assets/icons").c_str(), 0755);
  home.dir.write("assets/icons/tray-icon.ico", "icon");
  const std::string result = runDriven(home, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_EQ(d.platform.trayCount, 1u);
    EXPECT_EQ(d.platform.trays[0].icon.view(), home.dir.file("assets/icons/tray-icon.ico"));
  });
  EXPECT_EQ(result, "");
}

// The tray's items need a record of the runtime to route their actions; with every record taken
// the start fails with InvalidTrayOptions before the platform is asked to show an icon, so no
// icon is left behind that nothing would remove.
TEST(ComposeOnStart, NoFreeStatusRecordFailsTheStartBeforeAnIconIsShown) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    d.state.statusItemCount = ui::kMaxStatusItems;
    EXPECT_EQ(d.start(), platformErrorOf(Error::InvalidTrayOptions));
    EXPECT_EQ(d.platform.trayCount, 0u);
    EXPECT_FALSE(d.app().trayInstalled);
    d.state.statusItemCount = 0;
  });
  EXPECT_EQ(result, "");
}

// A desktop without a status item answers the tray request UnsupportedService: the start goes on
// without a tray, no record routes tray items, and closing the main window keeps quitting.
TEST(ComposeOnStart, WithoutAStatusItemTheStartGoesOnWithoutATray) {
  TestHome home;
  std::size_t itemsBefore = 0;
  const std::string result = runDriven(
      home,
      [&](Driven& d) {
        itemsBefore = d.state.statusItemCount;
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        EXPECT_FALSE(d.app().trayInstalled);
        EXPECT_EQ(d.state.statusItemCount, itemsBefore);
        EXPECT_FALSE(d.state.options.mainWindow.hideOnClose);
        ASSERT_NE(d.app().workbench, nullptr);
      },
      [](ui::null_platform::NullPlatformState& p) {
        // Every status item the platform has is taken by another icon.
        const ui::PlatformInterface platform = ui::null_platform::nullPlatformInterface(p);
        ui::TrayOptions other{};
        other.tooltip = ui::Text("other");
        for (std::uint32_t id = 101; id <= 108; ++id)
          ASSERT_EQ(platform.slots.updateTray(platform.context, id, &other), ui::PlatformError::Success);
      });
  EXPECT_EQ(result, "");
}

ui::RuntimeEvent runtimeEvent(ui::RuntimeEventKind kind) { return ui::makeRuntimeEvent(kind); }

TEST(HandleAppEvent, UnknownTagsAndOtherKindsChangeNothingAndTheTrayOpensAndQuits) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    // Before the page binds, an effects wake does its work and reports success: there is no page
    // to tell yet, which is no failure of the event.
    EXPECT_TRUE(handleApplicationEvent(d.shell, d.state, runtimeEvent(ui::RuntimeEventKind::effects_wake)).has_value());
    ASSERT_NE(d.call("orvane.events.connect", R"({"contractId":"orvane.renderer-bridge","contractRevision":1})")
                  .find("\"accepted\":true"),
              std::string::npos);
    ASSERT_EQ(d.wake(), ui::PlatformError::Success);
    Workbench& w = *d.app().workbench;
    w.revision += 1;  // a publication would emit now
    const std::size_t logged = d.platform.operationLog.size();
    const std::uint64_t emitted = d.platform.viewEventCount;
    const std::uint64_t revision = w.revision;
    ui::RuntimeEvent unknownTag = runtimeEvent(ui::RuntimeEventKind::timer);
    unknownTag.payload.timer.id = wakeTag("QZNOTHIN");
    ui::RuntimeEvent account = runtimeEvent(ui::RuntimeEventKind::timer);
    account.payload.timer.id = kAccountRefreshTag;  // no account runtime: an unknown tag
    for (const ui::RuntimeEvent& e : {unknownTag, account, runtimeEvent(ui::RuntimeEventKind::lifecycle),
                                      runtimeEvent(ui::RuntimeEventKind::shortcut),
                                      runtimeEvent(ui::RuntimeEventKind::timer)}) {
      EXPECT_TRUE(handleApplicationEvent(d.shell, d.state, e).has_value());
    }
    // The retry tag without an armed retry does nothing either.
    ui::RuntimeEvent retry = runtimeEvent(ui::RuntimeEventKind::timer);
    retry.payload.timer.id = kRevisionRetryTag;
    EXPECT_TRUE(handleApplicationEvent(d.shell, d.state, retry).has_value());
    EXPECT_EQ(d.platform.operationLog.size(), logged);
    EXPECT_EQ(d.platform.viewEventCount, emitted);
    EXPECT_EQ(w.revision, revision);

    // Open from the tray focuses, then shows, window 1.
    ASSERT_EQ(d.trayAction(1), ui::PlatformError::Success);
    ASSERT_GE(d.platform.operationLog.size(), logged + 2);
    EXPECT_EQ(d.platform.operationLog[logged], "focusWindow 1 -> Success");
    EXPECT_EQ(d.platform.operationLog[logged + 1], "showWindow 1 -> Success");

    // A failing close leaves the hide-on-close behaviour in place.
    d.platform.failNextCloseWindow = true;
    ui::CommandInvocation quit{};
    quit.source = ui::CommandSource::tray;
    quit.statusItemId = kTrayId;
    quit.itemId = 2;
    auto failed = handleApplicationEvent(d.shell, d.state, ui::makeCommandEvent(quit));
    EXPECT_FALSE(failed.has_value());
    EXPECT_TRUE(d.state.options.mainWindow.hideOnClose);
    EXPECT_FALSE(d.platform.quitRequested.load());
    // Then Quit closes window 1 for good and asks the runtime to quit.
    ASSERT_EQ(d.trayAction(2), ui::PlatformError::Success);
    EXPECT_FALSE(d.state.options.mainWindow.hideOnClose);
    EXPECT_TRUE(d.platform.quitRequested.load());
    EXPECT_FALSE(d.platform.windows[0].open);
  });
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace app::shell::testing
