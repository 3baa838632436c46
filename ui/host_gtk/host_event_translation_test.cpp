/*
 * Feeds hand-made host events through translateHostEvent and checks what the runtime's callback
 * receives, then checks the platform's feature answers and the window transparency rule. The
 * translation tests share a fixture whose RunRecord points at a context and at a recorder, and the
 * recorder keeps each event and returns an answer the test can choose. Text and path lists are
 * copied inside the callback, since the path array is gone when the call returns. The feature test
 * creates a context of its own and tears it down after its last use.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/host_gtk/linux_platform.h"

namespace ui::host_gtk {
namespace {

// What the callback saw, in order of arrival. The kinds and events grow with each call, while
// paths, labels, titles and frames grow only for their own event kind, so their indexes count
// those events alone.
struct Seen {
  std::vector<PlatformEventKind> kinds;
  std::vector<std::vector<std::string>> paths;
  std::vector<std::string> labels, titles;
  std::vector<Rect> frames;
  std::vector<PlatformEvent> events;
  // Returned by record for each event; a test sets it to an error to play a failing runtime.
  PlatformError answer = PlatformError::Success;
};

PlatformError record(void* userData, const PlatformEvent* e) {
  auto& seen = *static_cast<Seen*>(userData);
  seen.kinds.push_back(e->eventKind());
  // This copies the event itself and not what its pointers lead to. Numbers and flags can be read
  // from it later, but the dropped paths have to come from the strings gathered below.
  seen.events.push_back(*e);
  if (e->eventKind() == PlatformEventKind::files_dropped) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < e->payload.filesDropped.pathCount; ++i) {
      paths.emplace_back(e->payload.filesDropped.paths[i].view());
    }
    seen.paths.push_back(paths);
  }
  if (e->eventKind() == PlatformEventKind::window_frame_changed) {
    seen.labels.emplace_back(e->payload.windowFrame.label.view());
    seen.titles.emplace_back(e->payload.windowFrame.title.view());
    seen.frames.push_back(e->payload.windowFrame.frame);
  }
  return seen.answer;
}

class TranslationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.defaultTitle = "Orvane";
    context_.mainWindow = WindowDeclaration{1, "main", "Main title", Rect{0, 0, 1180, 760}, 320, 520, 0, false, 0, 0};
    // The run borrows the fixture's own members, which live as long as the test does. The
    // context's declaredWindows is left alone, so the main window set above is the one declaration
    // the translation finds.
    run_ = RunRecord{&context_, record, &seen_, false};
  }
  // Takes the event by value, so a test can change one field of its own copy and send it again.
  void send(HostEvent e) { translateHostEvent(&run_, &e); }

  LinuxPlatformContext context_;
  Seen seen_;
  RunRecord run_;
};

// The table uses plain numbers and not enumerators, which pins the numeric values of
// HostEventType: renumbering one breaks this test. The last two rows, 23 and 999, have no case of
// their own and must arrive as app_start.
TEST_F(TranslationTest, MapsEveryHostTypeToItsKind) {
  const std::pair<std::uint32_t, PlatformEventKind> kTable[] = {
      {0, PlatformEventKind::app_start},         {1, PlatformEventKind::frame_requested},
      {2, PlatformEventKind::app_shutdown},      {3, PlatformEventKind::surface_resized},
      {4, PlatformEventKind::window_frame_changed}, {5, PlatformEventKind::shortcut},
      {6, PlatformEventKind::native_command},    {7, PlatformEventKind::app_activated},
      {8, PlatformEventKind::app_deactivated},   {9, PlatformEventKind::files_dropped},
      {10, PlatformEventKind::menu_command},     {11, PlatformEventKind::tray_action},
      {12, PlatformEventKind::gpu_surface_frame}, {13, PlatformEventKind::gpu_surface_resized},
      {14, PlatformEventKind::gpu_surface_input}, {15, PlatformEventKind::wake},
      {16, PlatformEventKind::timer},            {17, PlatformEventKind::appearance_changed},
      {18, PlatformEventKind::audio},            {19, PlatformEventKind::context_menu_action},
      {20, PlatformEventKind::view_focused},     {21, PlatformEventKind::tray_command},
      {22, PlatformEventKind::notification_command}, {23, PlatformEventKind::app_start},
      {999, PlatformEventKind::app_start},
  };
  for (const auto& [type, kind] : kTable) {
    HostEvent e{};
    e.type = static_cast<HostEventType>(type);
    send(e);
    // A fatal check, because back() on an empty vector is undefined.
    ASSERT_FALSE(seen_.kinds.empty());
    EXPECT_EQ(seen_.kinds.back(), kind) << "host type " << type;
  }
}

TEST_F(TranslationTest, SplitsDroppedPathsAtZeroBytes) {
  HostEvent e{};
  e.type = HostEventType::filesDropped;
  // The length is given because a string built from the literal alone would end at the first zero
  // byte. The doubled zero in the middle and the one at the end must not produce empty paths.
  const std::string two("a\0\0b\0", 5);
  e.droppedPaths = Text(two.data(), two.size());
  send(e);
  // A drop made of separators alone is still reported, as an event with no paths; that is why two
  // entries are expected below.
  const std::string none("\0\0", 2);
  e.droppedPaths = Text(none.data(), none.size());
  send(e);
  ASSERT_EQ(seen_.paths.size(), 2u);
  EXPECT_EQ(seen_.paths[0], (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(seen_.paths[1].empty());
}

TEST_F(TranslationTest, WindowFramesWithoutALabelComeFromTheDeclarations) {
  HostEvent e{};
  e.type = HostEventType::windowFrame;
  // Window 1 matches the main declaration, so its title and 1180 width come back. Window 7 matches
  // nothing and gets the empty label, the default title and the 720 by 480 frame.
  e.windowId = 1;
  send(e);
  e.windowId = 7;
  send(e);
  ASSERT_EQ(seen_.labels.size(), 2u);
  EXPECT_EQ(seen_.labels[0], "main");
  EXPECT_EQ(seen_.titles[0], "Main title");
  EXPECT_EQ(seen_.frames[0].width, 1180);
  EXPECT_EQ(seen_.labels[1], "");
  EXPECT_EQ(seen_.titles[1], "Orvane");
  EXPECT_EQ(seen_.frames[1].width, 720);
  EXPECT_EQ(seen_.frames[1].height, 480);
}

TEST_F(TranslationTest, PayloadsCarryTheHostFields) {
  HostEvent e{};
  e.type = HostEventType::audio;
  // Outside the range 0 to 4, so the kind falls back to 3.
  e.audioState = 9;
  send(e);
  EXPECT_EQ(seen_.events.back().payload.audio.kind, 3);
  // Starting again from an empty event keeps the fields of the previous block out of the next one.
  e = HostEvent{};
  e.type = HostEventType::gpuSurfaceInput;
  // The last entry of the kind table: it becomes 5 and is the one input kind that also sets
  // scrollIsDetented.
  e.inputKind = 15;
  send(e);
  EXPECT_EQ(seen_.events.back().payload.gpuSurfaceInput.kind, 5);
  EXPECT_TRUE(seen_.events.back().payload.gpuSurfaceInput.scrollIsDetented);
  e.inputKind = 11;
  send(e);
  EXPECT_EQ(seen_.events.back().payload.gpuSurfaceInput.kind, 2);
  e = HostEvent{};
  e.type = HostEventType::appearance;
  e.darkMode = 1;
  e.reducedMotion = 1;
  send(e);
  EXPECT_EQ(seen_.events.back().payload.appearance.colorScheme, 1);
  EXPECT_TRUE(seen_.events.back().payload.appearance.reduceMotion);
  EXPECT_FALSE(seen_.events.back().payload.appearance.highContrast);
  e = HostEvent{};
  e.type = HostEventType::shortcut;
  // This is 21, bits 1, 4 and 16. The two bits left out, 2 and 8, must show up as command and
  // option being false.
  e.modifiers = 5 | 16;
  send(e);
  const ModifierFlags m = seen_.events.back().payload.shortcut.modifiers;
  EXPECT_TRUE(m.primary && m.control && m.shift);
  EXPECT_FALSE(m.command || m.option);
  e = HostEvent{};
  e.type = HostEventType::surfaceResized;
  e.windowId = 1;
  e.width = 800;
  e.height = 600;
  e.scale = 2;
  send(e);
  // Read from the context and not from the event, to check that a resize is also remembered there.
  EXPECT_EQ(context_.currentSurface.width, 800);
  EXPECT_EQ(context_.currentSurface.scaleFactor, 2);
  e = HostEvent{};
  e.type = HostEventType::trayCommand;
  // A window id other than 1, so that the status item id checked below cannot have been copied
  // from it.
  e.windowId = 2;
  send(e);
  EXPECT_EQ(seen_.events.back().payload.trayCommand.statusItemId, 1u);
}

// Covers both ways into the callback, host events and bridge messages.
TEST_F(TranslationTest, AFailingCallbackMarksTheRunFailed) {
  seen_.answer = PlatformError::InvalidCommand;
  HostEvent e{};
  send(e);
  EXPECT_TRUE(run_.failed);
  // Cleared so that the second check can pass only if the bridge message sets the flag by itself.
  run_.failed = false;
  forwardBridgeMessage(&run_, 1, Text("main"), Text("{}"), Text("orbel://app"));
  EXPECT_TRUE(run_.failed);
  EXPECT_EQ(seen_.kinds.back(), PlatformEventKind::bridge_message);
}

}  // namespace
}  // namespace ui::host_gtk

namespace ui::host_gtk {
namespace {

// Asks the platform's supports slot about one feature after another. The answers depend on the
// context, so it is created for real and passed to each call.
TEST(LinuxSupports, AnswersTheFeaturesTheHostHas) {
  LinuxPlatformSettings settings;
  LinuxPlatformContext* context = createLinuxPlatformContext(nullptr, settings);
  const PlatformInterface p = linuxPlatformInterface(*context);
  EXPECT_EQ(p.name.view(), "linux");
  EXPECT_EQ(p.slots.servicesContext, context);
  struct Case {
    PlatformFeature feature;
    bool want;
  };
  static constexpr Case kCases[] = {
      {PlatformFeature::main_webview, true},       {PlatformFeature::child_webviews, true},
      {PlatformFeature::menus, true},              {PlatformFeature::shortcuts, true},
      {PlatformFeature::notifications, true},      {PlatformFeature::file_drops, true},
      {PlatformFeature::app_activation_events, true}, {PlatformFeature::context_menus, true},
      {PlatformFeature::dialogs, true},            {PlatformFeature::open_url, true},
      {PlatformFeature::reveal_path, true},        {PlatformFeature::recent_documents, true},
      {PlatformFeature::clipboard_text, true},     {PlatformFeature::native_views, true},
      {PlatformFeature::native_control_commands, true},
      {PlatformFeature::gpu_surfaces, true},       {PlatformFeature::audio_playback, true},
      {PlatformFeature::audio_streaming, true},    {PlatformFeature::microphone_capture, true},
      {PlatformFeature::system_audio_capture, true}, {PlatformFeature::audio_spectrum, true},
      {PlatformFeature::video_playback, false},    {PlatformFeature::window_hide_on_close, false},
      {PlatformFeature::none, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.feature));
    // The slot takes the feature as a raw byte, so it can also be asked about a number with no
    // named feature, as the check after the loop does.
    EXPECT_EQ(p.slots.supports(context, static_cast<std::uint8_t>(c.feature)), c.want);
  }
  EXPECT_TRUE(p.slots.supports(context, 31));  // past the list: the default row
  // The same feature was false in the table above: hiding a window on close is supported only once
  // a tray has been declared.
  context->trayDeclared = true;
  EXPECT_TRUE(p.slots.supports(context, static_cast<std::uint8_t>(PlatformFeature::window_hide_on_close)));
  EXPECT_NE(p.slots.showOpenDialog, nullptr);
  EXPECT_NE(p.slots.setCredential, nullptr);
  EXPECT_NE(p.slots.formatLocalDateTime, nullptr);
  EXPECT_NE(p.slots.readClipboardText, nullptr);
  EXPECT_NE(p.slots.loadAudio, nullptr);
  EXPECT_NE(p.slots.startMicrophoneCapture, nullptr);
  // Video is refused with its reason on standard error, once per call.
  for (auto* slot : {p.slots.loadVideo, p.slots.playVideo}) {
    // Fatal, since the next step calls through the pointer.
    ASSERT_NE(slot, nullptr);
    const VideoSource source{};
    ::testing::internal::CaptureStderr();
    // The capture starts anew in each round and the text is compared whole, so one call that
    // printed the message twice, or not at all, would fail.
    EXPECT_EQ(slot(context, &source), PlatformError::UnsupportedService);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "video playback is not implemented on linux yet: the GTK host has no decode path into the "
              "media-surface texture channel - the app receives one failed video event (scope video sources to "
              "macos builds, or compose a media-surface with your own producer)\n");
  }
  EXPECT_FALSE(p.slots.supports(context, static_cast<std::uint8_t>(PlatformFeature::video_playback)));
  // Empty until their host work exists, or reserved.
  EXPECT_EQ(p.slots.checkForUpdates, nullptr);
  // The context is read and changed up to here, so teardown has to stay last.
  teardownLinuxPlatform(context);
}

// The arguments are the titlebar style, whether the window is transparent, and whether there are
// menus. A transparent window passes with style 3 and no menus; style 0 fails and so does adding
// menus, while an opaque window with menus is accepted.
TEST(LinuxWindowPolicy, TransparentWindowsMustBeChromelessWithoutMenus) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(validateWindowPolicy(3, true, false), PlatformError::Success);
  EXPECT_EQ(validateWindowPolicy(0, false, true), PlatformError::Success);
  EXPECT_EQ(validateWindowPolicy(0, true, false), PlatformError::UnsupportedWindowTransparency);
  EXPECT_EQ(validateWindowPolicy(3, true, true), PlatformError::UnsupportedWindowTransparency);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Searched for and not compared whole, because the refused calls above share one capture.
  EXPECT_NE(err.find("transparent windows on linux require titlebar = \"chromeless\""), std::string::npos) << err;
}

}  // namespace
}  // namespace ui::host_gtk
