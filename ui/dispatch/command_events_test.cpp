// Commands, timers, wakes, tray actions, bridge messages, shortcuts and drops.
#include <cstring>
#include <string>

#include "ui/dispatch/dispatch_test_support.h"
#include "ui/runtime/runtime_commands.h"

namespace ui {
namespace {

// A WakeTag is the u64 of its eight ASCII letters in little-endian order.
std::uint64_t wakeTag(const char (&letters)[9]) {
  std::uint64_t tag = 0;
  std::memcpy(&tag, letters, 8);
  return tag;
}

class CommandEventsTest : public DispatchTest {};

TEST_F(CommandEventsTest, ATimerCarriesItsWakeTagAndTimeAndAWakeCarriesNothingNeitherAsksForAFrame) {
  start();
  clearFramePending();
  PlatformEvent timer = makePlatformEvent(PlatformEventKind::timer);
  timer.payload.timer = TimerPayload{wakeTag("QZREVRYR"), 1'234'567};
  ASSERT_EQ(dispatch(timer), PlatformError::Success);
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::wake)), PlatformError::Success);
  ASSERT_EQ(app_.events.size(), 2u);
  EXPECT_EQ(app_.events[0].eventKind(), RuntimeEventKind::timer);
  EXPECT_EQ(app_.events[0].payload.timer.id, 0x5259525645525A51u);
  EXPECT_EQ(app_.events[0].payload.timer.timestampNs, 1'234'567u);
  EXPECT_EQ(app_.events[1].eventKind(), RuntimeEventKind::effects_wake);
  const RuntimeEvent zero = makeRuntimeEvent(RuntimeEventKind::effects_wake);
  EXPECT_EQ(std::memcmp(&app_.events[1].payload, &zero.payload, sizeof zero.payload), 0);
  EXPECT_EQ(runtime_->pendingFrame.pending, 0);
}

TEST_F(CommandEventsTest, EachCommandKindCarriesItsSource) {
  start();
  ViewRecord& bar = runtime_->views[runtime_->viewCount++];
  bar = ViewRecord{};
  bar.windowId = 1;
  std::memcpy(bar.label, "bar", 3);
  bar.labelLength = 3;
  bar.kind = static_cast<std::uint8_t>(ViewKind::toolbar);

  PlatformEvent menu = makePlatformEvent(PlatformEventKind::menu_command);
  menu.payload.menuCommand = MenuCommandPayload{Text("app.about"), 1};
  PlatformEvent native = makePlatformEvent(PlatformEventKind::native_command);
  native.payload.nativeCommand = NativeCommandPayload{Text("view.reload"), 1, Text("nowhere")};
  PlatformEvent toolbar = makePlatformEvent(PlatformEventKind::native_command);
  toolbar.payload.nativeCommand = NativeCommandPayload{Text("view.save"), 1, Text("bar")};
  PlatformEvent tray = makePlatformEvent(PlatformEventKind::tray_command);
  tray.payload.trayCommand = TrayCommandPayload{Text("tray.open"), 0, 1};
  PlatformEvent notification = makePlatformEvent(PlatformEventKind::notification_command);
  notification.payload.notificationCommand = MenuCommandPayload{Text("note.open"), 2};
  for (const PlatformEvent& e : {menu, native, toolbar, tray, notification}) ASSERT_EQ(dispatch(e), PlatformError::Success);

  struct Want { std::string_view id; CommandSource source; std::uint64_t window; std::uint32_t statusItem; std::string_view label; };
  const Want wants[] = {{"app.about", CommandSource::menu, 1, 0, ""},
                        {"view.reload", CommandSource::native_view, 1, 0, "nowhere"},
                        {"view.save", CommandSource::toolbar, 1, 0, "bar"},
                        {"tray.open", CommandSource::tray, 0, 1, ""},
                        {"note.open", CommandSource::notification, 2, 0, ""}};
  ASSERT_EQ(app_.events.size(), std::size(wants));
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    SCOPED_TRACE(std::string(wants[i].id));
    const CommandInvocation& c = app_.events[i].payload.command;
    EXPECT_EQ(app_.commands[i], wants[i].id);
    EXPECT_EQ(c.source, wants[i].source);
    EXPECT_EQ(c.windowId, wants[i].window);
    EXPECT_EQ(c.statusItemId, wants[i].statusItem);
    EXPECT_EQ(c.itemId, 0u);
    EXPECT_EQ(c.viewLabel.view(), wants[i].label);
  }
  EXPECT_EQ(runtime_->pendingFrame.pending, 1);
  EXPECT_EQ(runtime_->pendingFrame.reason, 2);
}

TEST_F(CommandEventsTest, ARefusedCommandNameFailsTheDispatch) {
  start();
  PlatformEvent menu = makePlatformEvent(PlatformEventKind::menu_command);
  menu.payload.menuCommand = MenuCommandPayload{Text("a/b"), 1};
  EXPECT_EQ(dispatch(menu), PlatformError::InvalidCommand);
  EXPECT_TRUE(app_.events.empty());
}

TEST_F(CommandEventsTest, ATrayItemWithoutACommandIsTheTrayActionCommandAndIsLogged) {
  start();
  PlatformEvent action = makePlatformEvent(PlatformEventKind::tray_action);
  action.payload.trayAction = TrayActionPayload{3, 9};
  ASSERT_EQ(dispatch(action), PlatformError::Success);
  ASSERT_EQ(app_.commands, std::vector<std::string>{"tray.action"});
  const CommandInvocation& c = app_.events[0].payload.command;
  EXPECT_EQ(c.source, CommandSource::tray);
  EXPECT_EQ(c.statusItemId, 3u);
  EXPECT_EQ(c.itemId, 9u);
  EXPECT_EQ(c.windowId, 0u);
  auto logged = recordsNamed("tray.action");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]->message, "tray item selected");
  EXPECT_EQ(logged[0]->field("status_item_id"), "3");
  EXPECT_EQ(logged[0]->field("item_id"), "9");
}

TEST_F(CommandEventsTest, ABridgeMessageIsAnsweredToTheViewThatSentIt) {
  start();
  PlatformEvent e = makePlatformEvent(PlatformEventKind::bridge_message);
  const std::string request = R"({"id":"7","command":"no.such","payload":null})";
  e.payload.bridgeMessage = BridgeMessagePayload{Text(request), Text("orbel://app"), 2, Text("side")};
  ASSERT_EQ(dispatch(e), PlatformError::Success);
  EXPECT_EQ(platformState_->bridgeReplyWindow, 2u);
  EXPECT_EQ(platformState_->bridgeReplyLabel.view(), "side");
  EXPECT_NE(platformState_->bridgeReply.view().find("\"id\":\"7\""), std::string_view::npos);
  EXPECT_NE(platformState_->bridgeReply.view().find("\"ok\":false"), std::string_view::npos);
}

TEST_F(CommandEventsTest, WithoutARouterABridgeMessageIsUnsupported) {
  start();
  runtime_->bridge = nullptr;
  PlatformEvent e = makePlatformEvent(PlatformEventKind::bridge_message);
  e.payload.bridgeMessage = BridgeMessagePayload{Text("{}"), Text("orbel://app"), 1, Text("main")};
  EXPECT_EQ(dispatch(e), PlatformError::UnsupportedService);
}

PlatformEvent shortcutEvent(std::string_view id, std::string_view key, ModifierFlags modifiers) {
  PlatformEvent e = makePlatformEvent(PlatformEventKind::shortcut);
  e.payload.shortcut = ShortcutPayload{Text(id), Text(key), 1, modifiers};
  return e;
}

TEST_F(CommandEventsTest, AShortcutRunsItsCommandThenTellsTheApplicationThenThePage) {
  start();
  clearFramePending();
  ASSERT_EQ(dispatch(shortcutEvent("settings.open", ",", {true, false, false, false, false})), PlatformError::Success);
  ASSERT_EQ(app_.events.size(), 2u);
  EXPECT_EQ(app_.events[0].eventKind(), RuntimeEventKind::command);
  EXPECT_EQ(app_.events[0].payload.command.source, CommandSource::shortcut);
  EXPECT_EQ(app_.commands[0], "settings.open");
  EXPECT_EQ(app_.events[1].eventKind(), RuntimeEventKind::shortcut);
  EXPECT_EQ(app_.events[1].payload.shortcut.key.view(), ",");
  EXPECT_EQ(viewEventName(), "shortcut");
  EXPECT_EQ(viewEventDetail(),
            R"({"id":"settings.open","command":"settings.open","key":",","windowId":1,)"
            R"("modifiers":{"primary":true,"command":false,"control":false,"option":false,"shift":false}})");
  EXPECT_EQ(runtime_->pendingFrame.pending, 1);
  EXPECT_EQ(runtime_->pendingFrame.reason, 2);
}

TEST_F(CommandEventsTest, AShortcutIdThatIsNoCommandIdFailsAndSendsNothing) {
  start();
  const std::string tooLong(129, 'a');
  EXPECT_EQ(dispatch(shortcutEvent(tooLong, "k", {})), PlatformError::InvalidCommand);
  EXPECT_TRUE(app_.events.empty());
  EXPECT_EQ(platformState_->viewEventCount, 0u);
}

TEST_F(CommandEventsTest, AShortcutDetailPastItsBufferIsLoggedAndTheEventStillSucceeds) {
  start();
  clearFramePending();
  const std::string controls(128, '\x01');  // valid as a command id; each byte escapes to six
  ASSERT_EQ(dispatch(shortcutEvent(controls, "k", {})), PlatformError::Success);
  EXPECT_EQ(platformState_->viewEventCount, 0u);
  auto logged = recordsNamed("shortcut.emit_failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]->message, "WriteFailed");
  EXPECT_EQ(logged[0]->field("id"), controls);
  EXPECT_EQ(runtime_->pendingFrame.pending, 1);
}

TEST_F(CommandEventsTest, AShortcutKeyWithQuotesIsEscapedAndWithoutTheSlotTheFailureIsLogged) {
  customizePlatform_ = [](PlatformInterface& p) { p.slots.emitViewEvent = nullptr; };
  start();
  ASSERT_EQ(dispatch(shortcutEvent("find", "\"", {false, false, false, false, true})), PlatformError::Success);
  auto logged = recordsNamed("shortcut.emit_failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]->message, "UnsupportedService");
}

PlatformEvent dropEvent(const Text* paths, std::size_t count, std::string_view label = "", bool point = false) {
  PlatformEvent e = makePlatformEvent(PlatformEventKind::files_dropped);
  e.payload.filesDropped = FilesDroppedPayload{1, Text(label), paths, count, 12.5f, 4, point};
  return e;
}

TEST_F(CommandEventsTest, ADropTellsTheApplicationAndThePage) {
  start();
  clearFramePending();
  const Text paths[] = {Text("/tmp/a b"), Text("/tmp/c\"d")};
  ASSERT_EQ(dispatch(dropEvent(paths, 2)), PlatformError::Success);
  ASSERT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(app_.events[0].eventKind(), RuntimeEventKind::files_dropped);
  EXPECT_EQ(app_.events[0].payload.filesDropped.pathCount, 2u);
  EXPECT_EQ(viewEventName(), "drop:files");
  EXPECT_EQ(viewEventDetail(), R"({"windowId":1,"paths":["/tmp/a b","/tmp/c\"d"]})");
  EXPECT_EQ(runtime_->pendingFrame.reason, 2);
  EXPECT_EQ(runtime_->pendingFrame.pending, 1);
}

TEST_F(CommandEventsTest, ADropDetailNamesTheViewAndPointWhenGivenAndMayHoldNoPaths) {
  start();
  ASSERT_EQ(dispatch(dropEvent(nullptr, 0, "canvas", true)), PlatformError::Success);
  EXPECT_EQ(viewEventDetail(), R"({"windowId":1,"viewLabel":"canvas","x":12.5,"y":4,"paths":[]})");
}

TEST_F(CommandEventsTest, DropPathsPastTheDetailBufferAreLoggedAndTheApplicationStillHears) {
  start();
  const std::string longPath(5000, 'p');
  const Text paths[] = {Text(longPath), Text(longPath)};
  ASSERT_EQ(dispatch(dropEvent(paths, 2)), PlatformError::Success);
  EXPECT_EQ(app_.count(RuntimeEventKind::files_dropped), 1u);
  EXPECT_EQ(platformState_->viewEventCount, 0u);
  auto logged = recordsNamed("drop.files.emit_failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]->message, "WriteFailed");
  EXPECT_EQ(logged[0]->field("window_id"), "1");
}

// Point routing decides whether a canvas widget hears of the drop; only "not there" answers are
// passed over.
struct RouteAnswer {
  PlatformError error;
  bool takes;
};
void answerRoute(void* context, ViewPointRoute* route, RuntimeState*, const FilesDroppedPayload*) {
  const auto* answer = static_cast<const RouteAnswer*>(context);
  route->error = answer->error;
  route->canvasTakesDrop = answer->takes;
  route->canvasDrop[0] = 0x5A;
}

TEST_F(CommandEventsTest, PointRoutingDecidesTheCanvasDropAndOnlyOtherErrorsFail) {
  start();
  RouteAnswer answer{};
  runtime_->layerServices.context = &answer;
  runtime_->layerServices.routeViewPoint = answerRoute;
  struct Case { PlatformError error; bool takes; PlatformError want; std::size_t canvasEvents; };
  const Case cases[] = {{PlatformError::Success, true, PlatformError::Success, 1},
                        {PlatformError::Success, false, PlatformError::Success, 0},
                        {PlatformError::WindowNotFound, true, PlatformError::Success, 0},
                        {PlatformError::ViewNotFound, false, PlatformError::Success, 0},
                        {PlatformError::InvalidViewOptions, false, PlatformError::Success, 0},
                        {PlatformError::OutOfMemory, false, PlatformError::OutOfMemory, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(platformErrorName(c.error)));
    app_.events.clear();
    app_.kinds.clear();
    answer = RouteAnswer{c.error, c.takes};
    EXPECT_EQ(dispatch(dropEvent(nullptr, 0)), c.want);
    EXPECT_EQ(app_.count(RuntimeEventKind::canvas_widget_file_drop), c.canvasEvents);
    if (c.canvasEvents == 1) {
      EXPECT_EQ(app_.events[0].payload.canvasDrop[0], 0x5A);
    }
    EXPECT_EQ(app_.count(RuntimeEventKind::files_dropped), failed(c.want) ? 0u : 1u);
  }
}

}  // namespace
}  // namespace ui
