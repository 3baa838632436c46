/*
 * Checks the shell plan and the scene, coordination and activation code around it, mostly by
 * starting a test application and reading back the runtime's view records and the platform's
 * operation log. Several hook tests run one scenario twice, with the built-in rules and through a
 * test hook that works the same rules out from the request bytes, and demand the same text from
 * both. The hooks are plain functions, so their switches, counters and recorded requests live in
 * globals that a test or its SetUp resets before use. Broken answers are covered by death tests,
 * because they end the process.
 */
#include "ui/bridge/views/shell_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ui/bridge/view_coordination.h"
#include "ui/bridge/views/scene_check.h"
#include "ui/bridge/views/shell_coordination.h"
#include "ui/bridge/views/view_commands.h"
#include "ui/bridge/views/view_removal.h"
#include "ui/dispatch/dispatch_test_support.h"
#include "ui/runtime/view_lookup.h"

namespace ui::bridge {
namespace {

// The value-initialised declaration has no parent, size, position or docking, and would be
// invisible and disabled without the two flags. The label's characters are borrowed, so the string
// behind it must outlive the declaration.
ViewDeclaration declare(std::string_view label, ViewKind kind) {
  ViewDeclaration d{};
  d.label = Text(label);
  d.kind = static_cast<std::uint8_t>(kind);
  d.visible = d.enabled = 1;
  return d;
}

// Edges are numbered clockwise from the top: 0 top, 1 right, 2 bottom, 3 left.
ViewDeclaration docked(std::string_view label, ViewKind kind, std::uint8_t edge) {
  ViewDeclaration d = declare(label, kind);
  d.docked = 1;
  d.dockEdge = edge;
  return d;
}

// OptionalFloat holds the value first and the presence flag second.
OptionalFloat some(float v) { return {v, 1}; }

// Looks in window 1 only. An unknown label gives -1 on all four fields, a size no plan produces,
// so a comparison fails visibly instead of reading a bad index.
Rect frameOf(const RuntimeState& runtime, std::string_view label) {
  auto index = findViewByLabel(runtime, 1, label);
  return index ? runtime.views[*index].frame : Rect{-1, -1, -1, -1};
}

// Exact comparison works because the expected frames are whole numbers, which a float holds
// without rounding.
void expectRect(Rect got, Rect want) {
  EXPECT_EQ(got.x, want.x);
  EXPECT_EQ(got.y, want.y);
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
}

// The declarations of the window chrome: a toolbar on top, a status bar at the bottom, a sidebar
// on the left, a floating GPU surface and a 400 × 100 stack of three buttons.
struct Chrome {
  std::vector<ViewDeclaration> views;
  Chrome() {
    // Other tests address these views by position: toolbar 0, status 1, sidebar 2, canvas 3,
    // buttons 4, b1 to b3 at 5 to 7. A view added to the list belongs at the end, as in
    // FullChrome.
    views.push_back(docked("toolbar", ViewKind::toolbar, 0));
    views.push_back(docked("status", ViewKind::statusbar, 2));
    views.push_back(docked("sidebar", ViewKind::sidebar, 3));
    ViewDeclaration surface = declare("canvas", ViewKind::gpu_surface);
    surface.floating = 1;
    views.push_back(surface);
    // No axis is set, so the buttons stand in a row and are centred in the 100-high stack.
    ViewDeclaration stack = declare("buttons", ViewKind::stack);
    stack.width = some(400);
    stack.height = some(100);
    views.push_back(stack);
    for (const char* b : {"b1", "b2", "b3"}) {
      ViewDeclaration button = declare(b, ViewKind::button);
      // Makes the frames of the buttons relative to the stack, not to the window.
      button.parent = Text("buttons");
      views.push_back(button);
    }
  }
};

// Starts an application with one 1000 x 700 main window. Tests put a scene provider or hooks into
// descriptor_ before startWithViews and change runtime_->hooks directly once the application runs.
class ShellPlanTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    platformState_->config.gpuSurfaces = true;
    // The surface report names window 1, the same id as the main window, so its insets apply to
    // that window's content rect. Both inset lists are zero here, which makes the content the
    // whole window.
    platformState_->config.initialSurface = SurfaceRecord{1, 0, 1000, 700, 1.0f, {}, {}};
    options_.mainWindow.id = 1;
    options_.mainWindow.label = Text("main");
    options_.mainWindow.frame = Rect{0, 0, 1000, 700};
    options_.mainWindow.activateOnShow = true;
    descriptor_.mainWindowSource.text = Text("https://example.invalid/app");
    descriptor_.mainWindowSource.sourceKind = 1;
  }
  void startWithViews() {
    start();
    router_->shell->webLayerBuilt = true;
    installViewCommands(*router_);
  }
  // The keyboard inset goes into the third slot because the edges are ordered top, right, bottom,
  // left.
  PlatformEvent resized(float width, float height, float keyboardBottom = 0) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::surface_resized);
    e.payload.surfaceResized = SurfaceRecord{1, 0, width, height, 1.0f, {}, {0, 0, keyboardBottom, 0}};
    return e;
  }
  // Keeps the order of the log, so a test can check in which order views were closed and not only
  // which.
  std::vector<std::string> closes() const {
    std::vector<std::string> out;
    for (const std::string& line : platformState_->operationLog)
      if (line.starts_with("closeView ")) out.push_back(line);
    return out;
  }
  // provide has no access to the fixture, so the scene reaches it through this pointer. A test
  // sets it before the application starts and keeps the scene alive as long as it may be asked
  // for.
  static inline const AppScene* scene_ = nullptr;
  // Copies the AppScene alone; its windows and declarations still point into the test's own
  // arrays.
  static PlatformError provide(void*, void* out) noexcept {
    *static_cast<AppScene*>(out) = *scene_;
    return PlatformError::Success;
  }
};

// Follows one scene through start, two resizes and a closed view. The canvas is the best witness:
// it floats over the main area, so its frame changes whenever a docked strip or the content rect
// does.
TEST_F(ShellPlanTest, ASceneDocksItsChromeAndRePlansOnEveryResize) {
  Chrome chrome;
  SceneWindow window{};
  window.label = Text("main");
  window.width = 1000;
  window.height = 700;
  window.declarations = chrome.views.data();
  window.declarationCount = chrome.views.size();
  AppScene scene{};
  scene.windows = &window;
  scene.windowCount = 1;
  scene_ = &scene;
  descriptor_.sceneProvider = provide;
  startWithViews();
  startApplication();
  // One view for each declaration of the chrome; the main web view has no declaration here and is
  // not counted.
  ASSERT_EQ(runtime_->viewCount, 8u);
  expectRect(frameOf(*runtime_, "toolbar"), {0, 0, 1000, 48});
  expectRect(frameOf(*runtime_, "status"), {0, 672, 1000, 28});
  // The sidebar is declared after the two bars and so gets the height they leave: 700 - 48 - 28 =
  // 624.
  expectRect(frameOf(*runtime_, "sidebar"), {0, 48, 240, 624});
  expectRect(frameOf(*runtime_, "canvas"), {240, 48, 760, 624});
  // Relative to the stack: y is (100 - 32) / 2 = 34, and each button starts 96 + 8 = 104 after the
  // one before it, at 8, 112 and 216.
  expectRect(frameOf(*runtime_, "b1"), {8, 34, 96, 32});
  expectRect(frameOf(*runtime_, "b2"), {112, 34, 96, 32});
  expectRect(frameOf(*runtime_, "b3"), {216, 34, 96, 32});
  EXPECT_EQ(recordsNamed("scene.load").size(), 1u);

  ASSERT_EQ(dispatch(resized(1200, 800)), PlatformError::Success);
  // 1200 - 240 = 960 wide and 800 - 48 - 28 = 724 high.
  expectRect(frameOf(*runtime_, "canvas"), {240, 48, 960, 724});
  ASSERT_EQ(dispatch(resized(1200, 800, 100)), PlatformError::Success);
  // The keyboard cuts the content to 700 high, so the canvas is 624 high again, and the status bar
  // below moves up to 700 - 28 = 672, just above the keyboard.
  expectRect(frameOf(*runtime_, "canvas"), {240, 48, 960, 624});
  expectRect(frameOf(*runtime_, "status"), {0, 672, 1200, 28});
  EXPECT_EQ(runtime_->viewCount, 8u) << "a re-plan moves views, it creates none";
  // A view closed meanwhile does not stop the re-plan.
  ASSERT_EQ(closeViewByLabel(*router_, 1, "b2"), PlatformError::Success);
  ASSERT_EQ(dispatch(resized(1000, 700)), PlatformError::Success);
  // The plan still holds a declaration for b2. Moving it finds no view, and in update mode that
  // counts as moved, so the relayout reports no failure.
  EXPECT_TRUE(recordsNamed("shell.relayout_failed").empty());
  expectRect(frameOf(*runtime_, "canvas"), {240, 48, 760, 624});
}

// The table checks the refusals of checkAppScene directly; the end of the test shows that a
// refusal at start leaves no view behind.
TEST_F(ShellPlanTest, BrokenScenesAreRefusedBeforeAnyViewExists) {
  ViewDeclaration stack = declare("s", ViewKind::stack);
  ViewDeclaration web = declare("w", ViewKind::webview);
  SceneCommand one{Text("app.one"), Text("One"), Text("")};
  struct Case {
    // change edits the parts of a scene that is valid without it, so the expected error can come
    // only from the edit.
    std::string name;
    std::function<void(SceneWindow&, std::vector<ViewDeclaration>&, AppScene&)> change;
    PlatformError want;
  };
  const std::vector<Case> cases = {
      {"one command", [&](SceneWindow&, std::vector<ViewDeclaration>&, AppScene& s) {
         // A scene may have no commands, but a single one is refused; the accepted lists in these
         // tests have two.
         s.commands = &one;
         s.commandCount = 1;
       }, PlatformError::InvalidLayout},
      {"width 0", [](SceneWindow& w, std::vector<ViewDeclaration>&, AppScene&) { w.width = 0; },
       PlatformError::InvalidDimension},
      {"a web view without url", [&](SceneWindow&, std::vector<ViewDeclaration>& d, AppScene&) { d.push_back(web); },
       PlatformError::MissingRequiredField},
      {"http:// alone", [&](SceneWindow&, std::vector<ViewDeclaration>& d, AppScene&) {
         d.push_back(web);
         d.back().url = Text("http://");
       }, PlatformError::InvalidUrl},
      {"a two-cycle", [&](SceneWindow&, std::vector<ViewDeclaration>& d, AppScene&) {
         // Both parents exist, so looking each label up is not enough to refuse this pair; the
         // chain of parents has to be followed.
         d.push_back(declare("a", ViewKind::stack));
         d.back().parent = Text("b");
         d.push_back(declare("b", ViewKind::stack));
         d.back().parent = Text("a");
       }, PlatformError::InvalidLayout},
      {"GPU settings on a stack", [&](SceneWindow&, std::vector<ViewDeclaration>& d, AppScene&) {
         d.push_back(stack);
         // Value 1, present 1. A setting that is present is enough for the refusal, since a stack
         // is no GPU surface.
         d.back().gpu[0] = {1, 1};
       }, PlatformError::InvalidViewKind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ViewDeclaration> declarations{declare("ok", ViewKind::button)};
    SceneWindow window{};
    window.label = Text("main");
    window.width = 1000;
    window.height = 700;
    AppScene scene{};
    c.change(window, declarations, scene);
    // Taken after change has run, because push_back may move the vector's storage and would leave
    // an earlier pointer dangling.
    window.declarations = declarations.data();
    window.declarationCount = declarations.size();
    scene.windows = &window;
    scene.windowCount = 1;
    EXPECT_EQ(checkAppScene(scene), c.want);
  }
  // Through app_start nothing of a refused scene is created.
  std::vector<ViewDeclaration> declarations{declare("ok", ViewKind::button)};
  SceneWindow window{};
  window.label = Text("main");
  // The one defect of this scene; its single button would be accepted in a window with a width.
  window.width = 0;
  window.height = 700;
  window.declarations = declarations.data();
  window.declarationCount = 1;
  AppScene scene{&window, 1, nullptr, 0, {}, 0};
  scene_ = &scene;
  descriptor_.sceneProvider = provide;
  startWithViews();
  // The event is dispatched directly so that the error it returns can be compared.
  EXPECT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_start)), PlatformError::InvalidDimension);
  EXPECT_EQ(runtime_->viewCount, 0u);
}

// Needs no running application: checkAppScene works on the scene alone. The tables cover
// declarations, URLs, command references and duplicate names in turn.
TEST(SceneCheck, NamesUrlsCommandsAndReferences) {
  struct Case {
    std::string name;
    std::function<void(ViewDeclaration&)> change;
    PlatformError want;
  };
  // One byte more than the 64 a label may have.
  const std::string longLabel(65, 'x');
  // The declaration under test is a button labelled v, which is why the parent v is a cycle of
  // one. The two bad commands give different errors: a tab is refused as a command, a slash as a
  // name.
  const std::vector<Case> declarations = {
      {"65-byte label", [&](ViewDeclaration& d) { d.label = Text(longLabel); }, PlatformError::InvalidName},
      {"a button with a url", [](ViewDeclaration& d) { d.url = Text("https://a.example/"); }, PlatformError::InvalidUrl},
      {"its own parent", [](ViewDeclaration& d) { d.parent = Text("v"); }, PlatformError::InvalidLayout},
      {"a missing parent", [](ViewDeclaration& d) { d.parent = Text("nobody"); }, PlatformError::InvalidLayout},
      {"a negative minimum", [](ViewDeclaration& d) { d.minWidth = some(-1); }, PlatformError::InvalidDimension},
      {"minimum over maximum", [](ViewDeclaration& d) {
         // Each bound is valid by itself; only the pair is refused.
         d.minHeight = some(50);
         d.maxHeight = some(40);
       }, PlatformError::InvalidDimension},
      {"a NaN width", [](ViewDeclaration& d) { d.width = some(std::nanf("")); }, PlatformError::InvalidDimension},
      {"a command with a tab", [](ViewDeclaration& d) { d.command = Text("a\tb"); }, PlatformError::InvalidCommand},
      {"a command with a slash", [](ViewDeclaration& d) { d.command = Text("a/b"); }, PlatformError::InvalidName},
      {"a reserved bit on a button", [](ViewDeclaration& d) { d.reserved = 1; }, PlatformError::InvalidLayout},
  };
  for (const Case& c : declarations) {
    SCOPED_TRACE(c.name);
    std::vector<ViewDeclaration> views{declare("v", ViewKind::button)};
    // Edits the only view in place, so the vector does not grow and its data pointer can be taken
    // afterwards.
    c.change(views[0]);
    SceneWindow window{};
    window.label = Text("w");
    window.width = window.height = 10;
    window.declarations = views.data();
    window.declarationCount = 1;
    EXPECT_EQ(checkAppScene(AppScene{&window, 1, nullptr, 0, {}, 0}), c.want);
  }
  struct UrlCase {
    std::string_view url;
    PlatformError want;
  };
  for (const UrlCase& u : std::vector<UrlCase>{{"https://a.example/with space", PlatformError::Success},
                                               {"https://a b/", PlatformError::InvalidUrl},
                                               {"orbel://app", PlatformError::Success},
                                               {"file://", PlatformError::InvalidUrl},
                                               {"ftp://a.example/", PlatformError::InvalidUrl}}) {
    SCOPED_TRACE(u.url);
    std::vector<ViewDeclaration> views{declare("page", ViewKind::webview)};
    views[0].url = Text(u.url);
    SceneWindow window{};
    window.label = Text("w");
    window.width = window.height = 10;
    window.declarations = views.data();
    window.declarationCount = 1;
    EXPECT_EQ(checkAppScene(AppScene{&window, 1, nullptr, 0, {}, 0}), u.want);
  }
  struct RefCase {
    std::string_view reference;
    PlatformError want;
  };
  // The app: prefix is optional. What follows it must not be empty and may hold digits, a dash and
  // an underscore, but no upper-case letter.
  for (const RefCase& r : std::vector<RefCase>{{"app:", PlatformError::InvalidName},
                                               {"app:open-2_x", PlatformError::Success},
                                               {"open-2_x", PlatformError::Success},
                                               {"app:Open", PlatformError::InvalidName}}) {
    SCOPED_TRACE(r.reference);
    // Two commands, because a scene with only one is refused for that reason and would hide the
    // result of the reference.
    const SceneCommand commands[2] = {{Text("a.one"), Text("One"), Text(r.reference)}, {Text("a.two"), Text("Two"), Text("")}};
    EXPECT_EQ(checkAppScene(AppScene{nullptr, 0, commands, 2, {}, 0}), r.want);
  }
  // The titles differ, so the id alone makes the duplicate.
  const SceneCommand twice[2] = {{Text("a.one"), Text("One"), Text("")}, {Text("a.one"), Text("Two"), Text("")}};
  EXPECT_EQ(checkAppScene(AppScene{nullptr, 0, twice, 2, {}, 0}), PlatformError::DuplicateCommand);
  // The fields are given by position, so a change to the order of SceneWindow's members has to be
  // carried over here. Only the equal label is wrong with the pair.
  const SceneWindow windows[2] = {SceneWindow{Text("w"), Text(nullptr, 0), nullptr, 0, 1, 1, {}, {}, 0, 0, 0, 0, false,
                                              false, false, true, false, false, false},
                                  SceneWindow{Text("w"), Text(nullptr, 0), nullptr, 0, 1, 1, {}, {}, 0, 0, 0, 0, false,
                                              false, false, true, false, false, false}};
  EXPECT_EQ(checkAppScene(AppScene{windows, 2, nullptr, 0, {}, 0}), PlatformError::DuplicateWindow);
}

// Five entries succeed before the sixth fails: the main web view is moved, and v1 to v4 are
// created. The rollback therefore has two parts, closing the four views and putting the main web
// view's frame, layer and pinned flag back.
TEST_F(ShellPlanTest, AFailedCoordinationClosesWhatItCreatedLastFirstAndRestoresTheMainWebView) {
  startWithViews();
  startApplication();
  std::vector<ViewDeclaration> views;
  ViewDeclaration main = declare("main", ViewKind::webview);
  main.url = Text("https://example.invalid/app");
  main.docked = 1;
  main.dockEdge = 2;
  main.height = some(200);
  // The plan gives the main web view another frame and another layer, so the comparison with
  // before shows that both were restored.
  main.layer = 3;
  views.push_back(main);
  for (const char* label : {"v1", "v2", "v3", "v4"}) views.push_back(declare(label, ViewKind::button));
  ViewDeclaration refused = declare("v5", ViewKind::gpu_surface);
  refused.gpu[4] = {2, 1};  // display_p3: no surface takes it
  views.push_back(refused);
  // A copy, not a reference: the record itself changes during the coordination.
  const WindowRecord before = router_->shell->windows[0];
  // Leaves only the closes of the coordination below in the log.
  platformState_->operationLog.clear();
  EXPECT_EQ(coordinateShellAdmission(*router_, 1, views.data(), views.size(), shellContentRect(*router_, 1)),
            PlatformError::UnsupportedViewKind);
  // Last created, first closed. The main web view does not appear, since it was moved and not
  // created.
  EXPECT_EQ(closes(), (std::vector<std::string>{"closeView 1 v4 -> Success", "closeView 1 v3 -> Success",
                                                "closeView 1 v2 -> Success", "closeView 1 v1 -> Success"}));
  EXPECT_EQ(runtime_->viewCount, 0u);
  const WindowRecord& after = router_->shell->windows[0];
  EXPECT_EQ(after.mainWebViewFramePinned, before.mainWebViewFramePinned);
  expectRect(after.mainWebViewFrame, before.mainWebViewFrame);
  EXPECT_EQ(after.mainWebViewLayer, before.mainWebViewLayer);
  // The failed plan keeps no declarations either, so a later relayout of the window has nothing to
  // place.
  EXPECT_EQ(runtime_->shellWindowCount, 0u);

  // Labels that clash and too little room are refused before anything is created.
  std::vector<ViewDeclaration> twice{declare("x", ViewKind::button), declare("x", ViewKind::label)};
  // The kinds differ; the equal label is enough for the clash.
  EXPECT_EQ(coordinateShellAdmission(*router_, 1, twice.data(), 2, {0, 0, 10, 10}), PlatformError::DuplicateViewLabel);
  // The label main belongs to the window's main web view, so a button cannot take it even when it
  // is the only declaration.
  std::vector<ViewDeclaration> mainButton{declare("main", ViewKind::button)};
  EXPECT_EQ(coordinateShellAdmission(*router_, 1, mainButton.data(), 1, {0, 0, 10, 10}),
            PlatformError::DuplicateViewLabel);
  std::vector<ViewDeclaration> many;
  std::vector<std::string> labels;
  for (int i = 0; i < 33; ++i) labels.push_back("n" + std::to_string(i));
  // A second loop, because the declarations borrow the label strings: adding to labels while they
  // are borrowed could move the strings away. The 33 views are one more than the 32 that
  // coordinationRuleHook allows.
  for (const std::string& l : labels) many.push_back(declare(l, ViewKind::label));
  EXPECT_EQ(coordinateShellAdmission(*router_, 1, many.data(), many.size(), {0, 0, 10, 10}),
            PlatformError::ViewLimitReached);
  EXPECT_EQ(runtime_->viewCount, 0u);
}

// A window whose record was made but whose first frame report has not come yet: its main web
// view follows the record's default 720 x 480 frame, so a failed plan puts that frame back.
TEST_F(ShellPlanTest, AFailedPlanBeforeTheFirstFrameReportGivesTheMainWebViewBackTheDefaultFrame) {
  // Complements the rollback test above: there the main web view has a reported frame to return
  // to, here only the one registerWindow put into the record.
  startWithViews();
  startApplication();
  auto index = registerWindow(shell(), 2, "side", "Side", nullptr, true, 1);
  ASSERT_TRUE(index.has_value());
  expectRect(shell().windows[*index].mainWebViewFrame, Rect{0, 0, 720, 480});
  WindowOptions request{};
  request.windowId = 2;
  request.label = Text("side");
  request.frame = Rect{0, 0, 720, 480};
  ui::WindowRecord report{};
  // Makes the window known to the platform without an event to the shell, so the calls for its web
  // view succeed while no frame report has arrived.
  ASSERT_EQ(options_.platform.slots.createWindow(options_.platform.context, &request, &report), PlatformError::Success);
  std::vector<ViewDeclaration> views;
  ViewDeclaration main = declare("main", ViewKind::webview);
  main.docked = 1;
  main.dockEdge = 2;
  main.height = some(200);
  views.push_back(main);
  ViewDeclaration refused = declare("v1", ViewKind::gpu_surface);
  refused.gpu[4] = {2, 1};  // display_p3: no surface takes it
  views.push_back(refused);
  platformState_->operationLog.clear();
  // The last surface report names window 1, so window 2 gets its full frame as content, without
  // insets.
  EXPECT_EQ(coordinateShellAdmission(*router_, 2, views.data(), views.size(), shellContentRect(*router_, 2)),
            PlatformError::UnsupportedViewKind);
  std::vector<std::string> frames;
  for (const std::string& line : platformState_->operationLog)
    if (line.starts_with("setWebViewFrame ")) frames.push_back(line);
  ASSERT_FALSE(frames.empty());
  // The plan docks the web view first, so the last setWebViewFrame in the log is the one that puts
  // it back. The log line shows the call and its result; the frame itself is compared below.
  EXPECT_EQ(frames.back(), "setWebViewFrame 2 main -> Success");
  EXPECT_FALSE(shell().windows[*index].mainWebViewFramePinned);
  expectRect(shell().windows[*index].mainWebViewFrame, Rect{0, 0, 720, 480});
}

// The flag of a view follows the focus of its window and the activity of the application. Views
// made while the application is active start focused, lose the flag on deactivation and get it
// back on activation.
TEST_F(ShellPlanTest, DeactivationClearsEveryWindowActiveFlag) {
  startWithViews();
  startApplication();
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_activated)), PlatformError::Success);
  std::vector<ViewDeclaration> views{declare("a", ViewKind::button), declare("b", ViewKind::label)};
  // Runs after the activation, since the next check expects the first view to be focused from the
  // moment it is created.
  ASSERT_EQ(coordinateShellAdmission(*router_, 1, views.data(), views.size(), {0, 0, 100, 100}), PlatformError::Success);
  ASSERT_TRUE(runtime_->views[0].windowFocused);
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_deactivated)), PlatformError::Success);
  EXPECT_EQ(runtime_->applicationActive, 0u);
  EXPECT_FALSE(runtime_->views[0].windowFocused);
  EXPECT_FALSE(runtime_->views[1].windowFocused);
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_activated)), PlatformError::Success);
  EXPECT_TRUE(runtime_->views[1].windowFocused);
}

// The first window of the scene is the running main window; the second is opened for it. Its plan
// works on its own size and its own declarations.
TEST_F(ShellPlanTest, FurtherSceneWindowsOpenWithTheirOwnViews) {
  std::vector<ViewDeclaration> mainViews{docked("toolbar", ViewKind::toolbar, 0)};
  ViewDeclaration surface = declare("canvas", ViewKind::gpu_surface);
  surface.floating = 1;
  std::vector<ViewDeclaration> toolViews{surface};
  SceneWindow windows[2]{};
  windows[0].label = Text("main");
  windows[0].width = 1000;
  windows[0].height = 700;
  windows[0].declarations = mainViews.data();
  windows[0].declarationCount = mainViews.size();
  windows[1].label = Text("tools");
  windows[1].title = Text("Tools");
  windows[1].width = 300;
  windows[1].height = 200;
  windows[1].activateOnShow = false;
  windows[1].declarations = toolViews.data();
  windows[1].declarationCount = toolViews.size();
  AppScene scene{windows, 2, nullptr, 0, {}, 0};
  scene_ = &scene;
  descriptor_.sceneProvider = provide;
  startWithViews();
  startApplication();
  auto tools = findWindowByLabel(*router_->shell, "tools");
  ASSERT_TRUE(tools);
  const WindowRecord& record = router_->shell->windows[*tools];
  EXPECT_EQ(record.sourceMode, 2) << "a window that declares a surface and no main web view shows no web content";
  auto canvas = findViewByLabel(*runtime_, record.id, "canvas");
  ASSERT_TRUE(canvas);
  // Nothing is docked in this window, so the floating surface gets all of its 300 x 200.
  expectRect(runtime_->views[*canvas].frame, {0, 0, 300, 200});
  // One record for each window with declarations, the main window included. relayoutShellWindow
  // finds the declarations there.
  EXPECT_EQ(runtime_->shellWindowCount, 2u);
  const std::vector<const KeptRecord*> loaded = recordsNamed("scene.load");
  // The scene is logged once, with the number of its windows, not once for each window.
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->message, "loaded app scene");
  EXPECT_EQ(loaded[0]->field("windows"), "2");
  // A scene whose further window cannot be coordinated leaves no such window behind.
  std::vector<ViewDeclaration> clash{declare("x", ViewKind::button), declare("x", ViewKind::label)};
  // Takes the size of the tools window and changes only the label and the declarations, so the
  // clash of the two x labels is what fails.
  SceneWindow broken = windows[1];
  broken.label = Text("broken");
  broken.declarations = clash.data();
  broken.declarationCount = clash.size();
  EXPECT_EQ(openSceneWindow(*router_, broken, nullptr, false, 2).error(), PlatformError::DuplicateViewLabel);
  auto left = findWindowByLabel(*router_->shell, "broken");
  // Both outcomes are accepted: the record may be gone, or still there but no longer open.
  EXPECT_TRUE(!left || !router_->shell->windows[*left].open);
}

// A scene without windows is not an error. The main window then loads the web source of the
// descriptor, as the webview.load record shows.
TEST_F(ShellPlanTest, AnEmptySceneLoadsTheWebSourceAndSaysSo) {
  AppScene scene{nullptr, 0, nullptr, 0, {}, 0};
  scene_ = &scene;
  descriptor_.sceneProvider = provide;
  startWithViews();
  startApplication();
  const std::vector<const KeptRecord*> loaded = recordsNamed("scene.load");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->message, "loaded empty app scene");
  EXPECT_EQ(loaded[0]->field("app"), "Orvane");
  EXPECT_EQ(recordsNamed("webview.load").size(), 1u) << "the main window's web source";
}

// Crosses two facts, whether the window declares a GPU surface and whether it is native only. The
// surface makes a difference only with web content: 0 without it, 1 with it. A native-only window
// gives 2 in both cases.
TEST_F(ShellPlanTest, SceneWindowsTellThePlatformWhatTheyShow) {
  ViewDeclaration surface = declare("canvas", ViewKind::gpu_surface);
  surface.floating = 1;
  // surface is copied into the list, but its label points to a literal and so needs no owner.
  std::vector<ViewDeclaration> surfaceViews{surface}, buttonViews{declare("ok", ViewKind::button)};
  struct Case {
    const char* label;
    const std::vector<ViewDeclaration>* views;
    bool nativeOnly;
    std::uint8_t surfaceMode;
  };
  const Case kCases[] = {
      {"web", &buttonViews, false, 0},
      {"drawn", &surfaceViews, false, 1},
      {"native", &buttonViews, true, 2},
      {"native drawn", &surfaceViews, true, 2},
  };
  startWithViews();
  startApplication();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    SceneWindow w{};
    w.label = Text(c.label);
    w.width = 300;
    w.height = 200;
    w.declarations = c.views->data();
    w.declarationCount = c.views->size();
    w.nativeOnly = c.nativeOnly;
    // The last argument is the source mode, 2 for a window without web content and 1 for one with
    // it, and it has to agree with nativeOnly.
    ASSERT_TRUE(openSceneWindow(*router_, w, &descriptor_.mainWindowSource, false, c.nativeOnly ? 2 : 1));
    // Found by label, since the table also holds the windows of the rounds before.
    const null_platform::WindowEntry* entry = nullptr;
    for (std::size_t i = 0; i < platformState_->windowCount; ++i)
      if (platformState_->windows[i].label.view() == c.label) entry = &platformState_->windows[i];
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->options.surfaceMode, c.surfaceMode);
  }
}

// Opens and closes one window more often than there are shell records.
TEST_F(ShellPlanTest, AClosedSceneWindowGivesUpItsDeclarationRecord) {
  startWithViews();
  startApplication();
  // The count before the loop is the base line; what the started application already holds does
  // not matter.
  const std::size_t records = runtime_->shellWindowCount;
  std::vector<ViewDeclaration> views{declare("ok", ViewKind::button)};
  SceneWindow window{};
  window.label = Text("panel");
  window.width = window.height = 100;
  window.declarations = views.data();
  window.declarationCount = views.size();
  // More openings than there are shell records: each close hands its record back.
  for (std::size_t round = 0; round <= kMaxSceneWindows; ++round) {
    SCOPED_TRACE(round);
    // Opening the same label again also depends on the close, because two open windows cannot
    // share it.
    auto opened = openSceneWindow(*router_, window, nullptr, false, 2);
    ASSERT_TRUE(opened.has_value()) << platformErrorName(opened.error());
    EXPECT_EQ(runtime_->shellWindowCount, records + 1);
    ASSERT_EQ(closeShellWindow(*router_->shell, *runtime_, opened->id), PlatformError::Success);
    EXPECT_EQ(runtime_->shellWindowCount, records);
    // The view goes with its window; a later round declares ok again under a new window.
    EXPECT_FALSE(findViewByLabel(*runtime_, opened->id, "ok").has_value());
  }
}

// Calls dockDeclarationFrame directly, so no application is needed.
TEST(ShellPlanFrames, DockedFramesAndContainerCursors) {
  ViewDeclaration right = docked("r", ViewKind::sidebar, 1);
  // The rect does not start at 0, which shows that its origin is added: x is 10 + 1000 - 240 =
  // 770, and the height is the rect's 600.
  expectRect(dockDeclarationFrame(right, {10, 20, 1000, 600}), {770, 20, 240, 600});
  ViewDeclaration capped = docked("t", ViewKind::toolbar, 0);
  // The bar would take the full 1000; the bound cuts it to 300, and it stays at the left end of
  // the rect.
  capped.maxWidth = some(300);
  expectRect(dockDeclarationFrame(capped, {0, 0, 1000, 600}), {0, 0, 300, 48});
}

}  // namespace
}  // namespace ui::bridge

// ---- the shell-plan hook ----

#include <cstring>
#include <deque>

namespace ui::bridge {
namespace {

// A test extension that reads the declarations back out of the request and answers the
// built-in frames for them, so a plan through it must place every view where the built-in plan
// does.
std::deque<std::string> gPlanTexts;
// Edits a finished, valid answer and its size before the hook returns; when it is unset, the
// answer goes out unchanged.
std::function<void(std::uint8_t* answer, std::size_t& size)> gBreakPlan;
// Shows whether the hook was asked at all, which equal frames alone cannot tell.
std::size_t gPlanRequests = 0;

// Reads the request strictly front to back with one running position, so a field written in the
// wrong order or width shifts everything after it and shows up in the later checks.
std::size_t builtInPlanHook(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  const auto* in = static_cast<const std::uint8_t*>(request);
  ++gPlanRequests;
  EXPECT_EQ(in[0], 2);
  EXPECT_EQ(capacity, 6403u);
  // Byte 0 has been compared above; the count follows it without padding.
  std::size_t at = 1;
  auto take = [&](void* out, std::size_t n) {
    EXPECT_LE(at + n, length);
    std::memcpy(out, in + at, n);
    at += n;
  };
  std::uint16_t count;
  take(&count, 2);
  Rect content;
  take(&content, 16);
  std::vector<ViewDeclaration> declarations(count);
  for (ViewDeclaration& d : declarations) {
    std::uint8_t head[5];
    take(head, 5);
    d.kind = head[0];
    // 255 stands for not docked, and the edge is then set to 0 so that it is not taken for a real
    // one.
    d.docked = head[1] != 255;
    d.dockEdge = head[1] == 255 ? 0 : head[1];
    d.vertical = head[2] & 1;
    d.axisSet = (head[2] >> 1) & 1;
    d.floating = head[3];
    OptionalFloat* numbers[8] = {&d.x, &d.y, &d.width, &d.height, &d.minWidth, &d.minHeight, &d.maxWidth, &d.maxHeight};
    for (int k = 0; k < 8; ++k) {
      // All eight numbers are in the request, present or not, so each one has to be read to reach
      // the next.
      take(&numbers[k]->value, 4);
      numbers[k]->present = (head[4] >> k) & 1;
      if (!numbers[k]->present) {
        EXPECT_EQ(numbers[k]->value, 0.0f);
      }
    }
    for (Text* text : {&d.label, &d.parent}) {
      std::uint16_t n;
      take(&n, 2);
      // No parent takes only the two length bytes; the declaration keeps its empty parent.
      if (n == 0xFFFF) continue;
      // A deque leaves its strings where they are when it grows, so the Text made from the newest
      // one remains valid while more are added. The strings are kept between requests.
      gPlanTexts.emplace_back(reinterpret_cast<const char*>(in) + at, n);
      at += n;
      *text = Text(gPlanTexts.back());
    }
  }
  // All bytes must have been used; a leftover would mean that the two sides disagree about the
  // layout.
  EXPECT_EQ(at, length);
  ShellPlanFrames frames;
  // The frames come from the planner the hook replaces, working on declarations that went through
  // the request. A difference in the final views therefore points to the request or the answer.
  planShellFrames(declarations.data(), declarations.size(), content, frames);
  auto* out = static_cast<std::uint8_t*>(answer);
  out[0] = frames.end == PlatformError::Success ? 0 : 1;
  const auto n = static_cast<std::uint16_t>(frames.count);
  std::memcpy(out + 1, &n, 2);
  for (std::size_t k = 0; k < frames.count; ++k) {
    std::uint8_t* entry = out + 3 + 50 * k;
    // Only the first 26 of the 50 bytes are set below; the other 24 are not read and stay 0.
    std::memset(entry, 0, 50);
    const auto index = static_cast<std::uint16_t>(frames.entries[k].declaration);
    std::memcpy(entry, &index, 2);
    // Copies x, y, width and height as the four floats that follow the index.
    std::memcpy(entry + 2, &frames.entries[k].frame, 16);
    std::memcpy(entry + 18, &frames.entries[k].originX, 4);
    std::memcpy(entry + 22, &frames.entries[k].originY, 4);
  }
  std::size_t size = 3 + 50 * frames.count;
  // Comes last, so an edit breaks one thing in an otherwise valid answer.
  if (gBreakPlan) gBreakPlan(out, size);
  return size;
}

// The chrome plus a container of rows docked right and a main web view placed in a split.
struct FullChrome : Chrome {
  FullChrome() {
    // Declared after the canvas and still narrows it: docking is worked out before any placement,
    // so the floating canvas has 1000 - 240 - 200 = 560 left.
    ViewDeclaration list = docked("list", ViewKind::stack, 1);
    // Both flags are needed for a column; vertical alone would still give a row.
    list.vertical = list.axisSet = 1;
    list.width = some(200);
    list.minHeight = some(10);
    views.push_back(list);
    for (const char* row : {"r1", "r2"}) {
      ViewDeclaration item = declare(row, ViewKind::list_item);
      item.parent = Text("list");
      // Below the 220 a list item has by default, so the rows show that bounds apply to default
      // sizes too.
      item.maxWidth = some(150);
      views.push_back(item);
    }
    // A row split with an explicit place and size. Neither it nor its children depend on the
    // docked views, so their frames are the same after a resize.
    ViewDeclaration split = declare("split", ViewKind::split);
    split.x = some(300);
    split.y = some(60);
    split.width = some(500);
    split.height = some(400);
    views.push_back(split);
    ViewDeclaration left = declare("left", ViewKind::label);
    left.parent = Text("split");
    views.push_back(left);
    ViewDeclaration rest = declare("rest", ViewKind::progress_indicator);
    rest.parent = Text("split");
    // In a split, floating means that the child takes the rest of the axis: 500 - 160 = 340 beside
    // the label.
    rest.floating = 1;
    views.push_back(rest);
  }
};

// Reduces a whole run to one text, so that two runs can be compared as strings.
class ShellPlanHookTest : public ShellPlanTest {
 protected:
  void SetUp() override {
    ShellPlanTest::SetUp();
    // The threadsafe style starts the test again in a new process for each death check, which does
    // not depend on the threads of the running one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gBreakPlan = nullptr;
    gPlanRequests = 0;
  }
  // Opens the chrome's scene, resizes twice, re-plans with an orphan; every view's frame and
  // each step's result, as text.
  std::string run(ExtensionHook hook) {
    // Static, so that the declarations the views were planned from are still there after run has
    // returned and the application is taken down.
    static FullChrome chrome;
    static SceneWindow window{};
    window.label = Text("main");
    window.width = 1000;
    window.height = 700;
    window.declarations = chrome.views.data();
    window.declarationCount = chrome.views.size();
    static AppScene scene{};
    scene.windows = &window;
    scene.windowCount = 1;
    scene_ = &scene;
    descriptor_.sceneProvider = provide;
    // A null hook selects the built-in plan.
    descriptor_.hooks.shellPlan = hook;
    startWithViews();
    startApplication();
    std::string out;
    auto frames = [&] {
      for (std::size_t v = 0; v < runtime_->viewCount; ++v) {
        const ViewRecord& view = runtime_->views[v];
        // Follows the order of the view table, so a different order of creation changes the text
        // as well as a different frame.
        out += std::string(view.labelText()) + " " + std::to_string(view.frame.x) + "," + std::to_string(view.frame.y) +
               "," + std::to_string(view.frame.width) + "," + std::to_string(view.frame.height) + "\n";
      }
    };
    frames();
    out += platformErrorName(dispatch(resized(1200, 800, 100)));
    out += "\n";
    frames();
    std::vector<ViewDeclaration> orphaned = chrome.views;
    ViewDeclaration orphan = declare("orphan", ViewKind::button);
    orphan.parent = Text("nowhere");
    // Inserted in the middle, at index 2: the declarations behind it are one place further on than
    // their entries in the answer. Taking an entry's position for its declaration index would move
    // the wrong views.
    orphaned.insert(orphaned.begin() + 2, orphan);
    // Update mode, because the views exist. The orphan cannot be placed, so the others are moved
    // to the 640 x 480 content first and InvalidViewOptions is returned after that.
    out += platformErrorName(planShellWindow(*router_, 1, orphaned.data(), orphaned.size(), {0, 0, 640, 480}, true,
                                             nullptr));
    out += "\n";
    frames();
    return out;
  }
};

TEST_F(ShellPlanHookTest, AHookAnsweringTheBuiltInFramesPlacesEveryViewAlike) {
  const std::string builtIn = run(nullptr);
  EXPECT_EQ(gPlanRequests, 0u);
  // Takes the first application down and sets up a fresh one inside the same test. SetUp also puts
  // the request counter back to 0.
  TearDown();
  SetUp();
  EXPECT_EQ(run(builtInPlanHook), builtIn);
  // One request for the start, one for the resize and one for the direct planShellWindow call.
  EXPECT_EQ(gPlanRequests, 3u);
  // Equal texts would also result if both runs had failed early, so these checks look for known
  // lines: the orphan's error, the split's remainder and a row.
  EXPECT_NE(builtIn.find("InvalidViewOptions"), std::string::npos) << builtIn;
  EXPECT_NE(builtIn.find("rest 160.000000,0.000000,340.000000,400.000000"), std::string::npos) << builtIn;
  // The second row of the column: y is 8 + 32 + 8 = 48, and the width is cut from 220 to the
  // maximum of 150.
  EXPECT_NE(builtIn.find("r2 8.000000,48.000000,150.000000,32.000000"), std::string::npos) << builtIn;
}

// The answer holds one entry of eight, in mode 1. The entry is applied, the other views keep their
// frames, and the error comes afterwards.
TEST_F(ShellPlanHookTest, APartialPlanAppliesItsEntriesThenRefuses) {
  Chrome chrome;
  startWithViews();
  startApplication();
  // Creates the views with the built-in plan first; the hook is set only for the update that
  // follows.
  ASSERT_EQ(planShellWindow(*router_, 1, chrome.views.data(), chrome.views.size(), {0, 0, 1000, 700}, false, nullptr),
            PlatformError::Success);
  runtime_->hooks.shellPlan = builtInPlanHook;
  // Only the status bar, moved to the top.
  gBreakPlan = [](std::uint8_t* out, std::size_t& size) {
    out[0] = 1;
    // Index 1 is the status bar in the chrome's list.
    const std::uint16_t one = 1, index = 1;
    std::memcpy(out + 1, &one, 2);
    std::memcpy(out + 3, &index, 2);
    // Four floats of the frame and two of the absolute origin, 24 bytes behind the index.
    const float frame[6] = {0, 0, 1000, 28, 0, 0};
    std::memcpy(out + 5, frame, sizeof frame);
    // 3 + 50 for one entry. The bytes of the other seven are still in the buffer, but the size and
    // the count exclude them.
    size = 53;
  };
  EXPECT_EQ(planShellWindow(*router_, 1, chrome.views.data(), chrome.views.size(), {0, 0, 1000, 700}, true, nullptr),
            PlatformError::InvalidViewOptions);
  expectRect(frameOf(*runtime_, "status"), {0, 0, 1000, 28});
  // The toolbar is not in the answer and has kept its place, although the status bar now lies over
  // it.
  expectRect(frameOf(*runtime_, "toolbar"), {0, 0, 1000, 48});
}

// Covers the three checks on the answer and the two on the declarations. The size always has to
// fit n first, so the count cases change both.
TEST(ShellPlanHook, ABrokenAnswerOrAnUnsendableDeclarationEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Chrome chrome;
  ShellPlanFrames frames;
  using Edit = std::function<void(std::uint8_t*, std::size_t&)>;
  struct Case {
    const char* text;
    Edit edit;
  };
  const Case cases[] = {
      {"invalid compiled shell plan count",
       [](std::uint8_t* o, std::size_t& s) {
         // Mode 0 promises all eight declarations; seven with a matching size are refused for the
         // count alone.
         const std::uint16_t n = 7;
         std::memcpy(o + 1, &n, 2);
         s = 3 + 50 * 7;
       }},
      {"invalid compiled shell plan count",
       [](std::uint8_t* o, std::size_t& s) {
         o[0] = 1;
         // Mode 1 allows fewer entries than declarations, but nine exceed the eight that were
         // sent.
         const std::uint16_t n = 9;
         std::memcpy(o + 1, &n, 2);
         s = 3 + 50 * 9;
       }},
      {"invalid compiled shell plan", [](std::uint8_t*, std::size_t& s) { s -= 1; }},
      {"invalid compiled shell plan", [](std::uint8_t* o, std::size_t&) { o[0] = 2; }},
      {"invalid compiled shell plan", [](std::uint8_t*, std::size_t& s) { s = 2; }},
      {"invalid compiled shell plan index", [](std::uint8_t* o, std::size_t&) { std::memcpy(o + 53, o + 3, 2); }},
      {"invalid compiled shell plan index",
       [](std::uint8_t* o, std::size_t&) {
         // The indices run from 0 to 7, so 8 is the first one outside.
         const std::uint16_t index = 8;
         std::memcpy(o + 3, &index, 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // An edit is active for one case at a time, and each case starts from a new valid answer. The
    // pattern ends with a line break, so the short text cannot match a message that goes on with
    // count or index.
    gBreakPlan = c.edit;
    EXPECT_DEATH(askShellPlan(builtInPlanHook, chrome.views.data(), chrome.views.size(), {0, 0, 800, 600}, frames),
                 std::string("^") + c.text + "\n");
  }
  // Cleared because the hook must answer normally in what follows.
  gBreakPlan = nullptr;
  // One more than the 128 declarations a request has room for.
  std::vector<ViewDeclaration> many(129, declare("v", ViewKind::button));
  EXPECT_DEATH(askShellPlan(builtInPlanHook, many.data(), many.size(), {}, frames), "^invalid shell declaration count\n");
  const std::string longLabel(65, 'p');
  // View 5 is b1. The parent label is written by the same function as the label, so it has the
  // same limit.
  chrome.views[5].parent = Text(longLabel);
  EXPECT_DEATH(askShellPlan(builtInPlanHook, chrome.views.data(), chrome.views.size(), {}, frames),
               "^invalid shell label length\n");
  // 128 declarations with the longest labels fit the request exactly.
  const std::string label64(64, 'l');
  // All 128 share one label and name it as their parent, which does not matter here, since only
  // the length of the request is checked: 19 + 128 x (4 + 1 + 32 + 66 + 66) = 21,651.
  std::vector<ViewDeclaration> full(128, declare(label64, ViewKind::button));
  for (ViewDeclaration& d : full) d.parent = Text(label64);
  askShellPlan([](const void*, std::size_t length, void* answer, std::size_t) -> std::size_t {
                 EXPECT_EQ(length, 21651u);
                 std::memset(answer, 0, 3);
                 // No entry for 128 declarations is accepted only in mode 1; mode 0 would end the
                 // process because of the count.
                 static_cast<std::uint8_t*>(answer)[0] = 1;
                 return 3;
               },
               full.data(), full.size(), {}, frames);
  EXPECT_EQ(frames.count, 0u);
  EXPECT_EQ(frames.end, PlatformError::InvalidViewOptions);
}

}  // namespace
}  // namespace ui::bridge

// ---- scenes through the shell-admission hook ----

#include "ui/bridge/shell_admission.h"
#include "ui/runtime/packet_fields.h"

namespace ui::bridge {
namespace {

// A test extension that rebuilds the scene from the requests and texts it is sent and, at the
// scene's last piece, answers the built-in check's outcome for what it rebuilt (zero before).
// Requests after the scene (the views the shell then creates) are admitted.
class SceneRebuild {
 public:
  // Records a request, stores its piece, and checks the scene as soon as nothing is outstanding.
  // Until then the answer is 0, so the built-in result shows up with the last piece only. Once
  // done, later requests are neither recorded nor stored and are admitted.
  std::size_t answer(const std::uint8_t* r, std::size_t length, std::uint8_t* out) {
    const std::uint8_t family = r[2];
    std::uint32_t outcome = 0, state = 0;
    if (!done_) {
      requests.push_back(family);
      // Family 0 brings the bytes of a text; the others announce a part of the scene and say which
      // texts will follow.
      if (family == 0) outcome = text(r, length);
      else owner(r);
      if (!done_ && complete()) {
        done_ = true;
        outcome = outcomeOf(check());
      }
    }
    // The second word repeats the family of the request; another value would be refused as a bad
    // header.
    const std::uint32_t words[4] = {1, family, outcome, state};
    std::memcpy(out, words, 16);
    return 16;
  }
  std::vector<std::uint8_t> requests;

 private:
  static std::uint32_t u32(const std::uint8_t* at) { return get32(at); }
  // Creates the object a request describes and queues the addresses of its text fields in the
  // order in which the texts arrive. These addresses must stay valid until the texts are in, so
  // the containers may not move their elements.
  void owner(const std::uint8_t* r) {
    switch (r[2]) {
      case 4:
        windowsExpected_ = u32(r + 4);
        commandsExpected_ = u32(r + 8);
        primaryExpected_ = r[12] != 0;
        // Room for all commands at once, because pending_ points into this vector and a growing
        // one would move them.
        commands_.reserve(commandsExpected_);
        break;
      case 1: {
        SceneWindow& w = windows_.emplace_back();
        w.width = getF(r + 16);
        w.height = getF(r + 20);
        // The window count is not reserved, since a deque keeps its elements in place, but each
        // inner vector needs its full size for the same reason as the commands.
        declarations_.emplace_back().reserve(u32(r + 8));
        declarationsExpected_.push_back(u32(r + 8));
        pending_.push_back(&w.label);
        // The title is queued only if the window has one; a queued text that does not come would
        // stop the scene from ever being complete.
        if (r[12]) pending_.push_back(&w.title);
        break;
      }
      case 3: {
        ViewDeclaration& d = declarations_.back().emplace_back();
        d.kind = r[3];
        // Bits 0 to 5 say which optional texts follow, bit 6 a GPU setting and bit 7 the reserved
        // flag.
        const std::uint32_t bits = u32(r + 12);
        d.reserved = (bits & 128) ? 1 : 0;
        // Only the presence is kept: the request gives one bit for the settings, and the first
        // slot stands for them.
        if (bits & 64) d.gpu[0].present = 1;
        OptionalFloat* sizes[6] = {&d.width, &d.height, &d.minWidth, &d.minHeight, &d.maxWidth, &d.maxHeight};
        // The bits in byte 16 match the order of sizes, and the floats stand from 20 on in steps
        // of 4, so minWidth, k = 2, is at 28.
        for (int k = 0; k < 6; ++k)
          if (r[16] & (1u << k)) *sizes[k] = OptionalFloat{getF(r + 20 + 4 * k), 1};
        pending_.push_back(&d.label);
        Text* texts[6] = {&d.parent, &d.role, &d.accessibilityLabel, &d.text, &d.command, &d.url};
        for (int k = 0; k < 6; ++k)
          if (bits & (1u << k)) pending_.push_back(texts[k]);
        break;
      }
      case 6: {
        // An index of 0xFFFFFFFF marks the primary command, which has a place of its own outside
        // the list.
        SceneCommand& c = u32(r + 4) == 0xFFFFFFFFu ? (primarySeen_ = true, primary_) : commands_.emplace_back();
        pending_.push_back(&c.id);
        pending_.push_back(&c.title);
        pending_.push_back(&c.reference);
        break;
      }
      default: ADD_FAILURE() << "family " << int(r[2]);
    }
  }
  // A text can arrive in several pieces. Offset 0 starts a new one, byte 28 set to 1 ends it, and
  // the finished text goes to the oldest queued field.
  std::uint32_t text(const std::uint8_t* r, std::size_t length) {
    std::uint64_t offset;
    std::memcpy(&offset, r + 16, 8);
    if (offset == 0) partial_.clear();
    partial_.append(reinterpret_cast<const char*>(r) + 64, length - 64);
    if (r[28] != 1) return 0;
    EXPECT_FALSE(pending_.empty());
    if (pending_.empty()) return 0;
    // Stored in a deque so that the Text pointing at it stays valid when more texts are added.
    texts_.push_back(partial_);
    *pending_.front() = Text(texts_.back().data(), texts_.back().size());
    pending_.erase(pending_.begin());
    return 0;
  }
  // Before the scene's own request the expected window count is 0xFFFFFFFF, so an empty rebuild
  // does not count as complete. Afterwards all texts, windows, declarations, commands and the
  // primary command must be there.
  bool complete() const {
    if (windowsExpected_ == 0xFFFFFFFFu || !pending_.empty() || windows_.size() != windowsExpected_) return false;
    for (std::size_t w = 0; w < windows_.size(); ++w)
      if (declarations_[w].size() != declarationsExpected_[w]) return false;
    return commands_.size() == commandsExpected_ && primarySeen_ == primaryExpected_;
  }
  // The lists are linked to their windows only here, when nothing is added any more.
  PlatformError check() {
    std::vector<SceneWindow> windows(windows_.begin(), windows_.end());
    for (std::size_t w = 0; w < windows.size(); ++w) {
      windows[w].declarations = declarations_[w].data();
      windows[w].declarationCount = declarations_[w].size();
    }
    AppScene scene{windows.data(), windows.size(), commands_.data(), commands_.size(), primary_,
                   static_cast<std::uint8_t>(primarySeen_ ? 1 : 0)};
    return checkAppScene(scene);
  }
  static std::uint32_t outcomeOf(PlatformError e) {
    // Runs the mapping from number to error backwards by trying 0 to 20, so the test has no second
    // table to keep in step.
    for (std::uint32_t i = 0; i <= 20; ++i)
      if (shellAdmissionOutcome(i) == e) return i;
    ADD_FAILURE() << "no outcome for " << platformErrorName(e);
    return 0;
  }
  bool done_ = false;
  std::uint32_t windowsExpected_ = 0xFFFFFFFFu, commandsExpected_ = 0;
  bool primaryExpected_ = false, primarySeen_ = false;
  std::deque<SceneWindow> windows_;
  std::deque<std::vector<ViewDeclaration>> declarations_;
  std::vector<std::uint32_t> declarationsExpected_;
  std::vector<SceneCommand> commands_;
  SceneCommand primary_{};
  std::vector<Text*> pending_;
  std::deque<std::string> texts_;
  std::string partial_;
};

// The hook gets no context argument, so the rebuild of the current case is handed over here. It
// must be set before the hook is called.
SceneRebuild* gRebuild = nullptr;
std::size_t sceneRuleHook(const void* request, std::size_t length, void* answer, std::size_t) {
  return gRebuild->answer(static_cast<const std::uint8_t*>(request), length, static_cast<std::uint8_t*>(answer));
}

// change may touch all four parts; they are linked to each other only afterwards.
struct SceneCase {
  std::string name;
  std::function<void(std::vector<SceneWindow>&, std::vector<std::vector<ViewDeclaration>>&,
                     std::vector<SceneCommand>&, AppScene&)>
      change;
};

// Sends each scene through the hook and compares the result with checkAppScene on the original.
// They agree only if the requests carry everything the check looks at.
TEST(SceneByHook, AHookAnsweringTheBuiltInCheckDecidesEverySceneAlike) {
  const std::string longLabel(65, 'x'), longText(700, 't');
  const std::vector<SceneCase> cases = {
      {"the chrome", [](auto&, auto&, auto&, AppScene&) {}},
      {"a zero-wide window", [](auto& w, auto&, auto&, AppScene&) { w[0].width = 0; }},
      {"a titled window", [](auto& w, auto&, auto&, AppScene&) { w[0].title = Text("Main"); }},
      {"a title holding a slash", [](auto& w, auto&, auto&, AppScene&) { w[1].title = Text("a/b"); }},
      {"a 65-byte label", [&](auto&, auto& d, auto&, AppScene&) { d[0][2].label = Text(longLabel); }},
      {"a duplicate label", [](auto&, auto& d, auto&, AppScene&) { d[0][3].label = Text("toolbar"); }},
      {"a web view without url",
       [](auto&, auto& d, auto&, AppScene&) { d[1][0].kind = static_cast<std::uint8_t>(ViewKind::webview); }},
      {"a long text and an empty role",
       [&](auto&, auto& d, auto&, AppScene&) {
         d[0][1].text = Text(longText);
         d[0][1].role = Text("", 0);
         d[0][1].role.data = "";
       }},
      {"a parent cycle",
       [](auto&, auto& d, auto&, AppScene&) {
         // b1 is a child of buttons, so this closes a cycle of two.
         d[0][4].parent = Text("b1");
       }},
      {"a GPU setting on a stack", [](auto&, auto& d, auto&, AppScene&) { d[0][4].gpu[2].present = 1; }},
      {"negative minimum", [](auto&, auto& d, auto&, AppScene&) { d[0][0].minWidth = some(-2); }},
      {"one command", [](auto&, auto&, auto& c, AppScene&) { c.resize(1); }},
      {"a duplicate command", [](auto&, auto&, auto& c, AppScene&) { c[1].id = c[0].id; }},
      {"an upper-case reference", [](auto&, auto&, auto& c, AppScene&) { c[0].reference = Text("app:Open"); }},
      {"a primary named like a command",
       [](auto&, auto&, auto& c, AppScene& s) {
         // The primary command shares its id with a command of the list, which reaches the check
         // only if the rebuild keeps the two apart.
         s.primaryCommand = c[1];
         s.primaryCommandPresent = 1;
       }},
      {"a good primary",
       [](auto&, auto&, auto&, AppScene& s) {
         s.primaryCommand = {Text("app.go"), Text("Go"), Text("")};
         s.primaryCommandPresent = 1;
       }},
      {"seventeen windows", [](auto& w, auto&, auto&, AppScene&) { w.resize(17, w[1]); }},
  };
  std::vector<PlatformError> seen;
  for (const SceneCase& c : cases) {
    SCOPED_TRACE(c.name);
    Chrome chrome;
    // Built anew for each case, so an edit does not reach the next one.
    std::vector<std::vector<ViewDeclaration>> declarations = {chrome.views, {declare("side", ViewKind::button)}};
    std::vector<SceneWindow> windows(2);
    windows[0].label = Text("main");
    windows[1].label = Text("tools");
    for (SceneWindow& w : windows) w.width = 800, w.height = 600;
    std::vector<SceneCommand> commands = {{Text("app.open"), Text("Open"), Text("app:open-file")},
                                          {Text("app.save"), Text("Save"), Text("save_2")}};
    AppScene scene{};
    c.change(windows, declarations, commands, scene);
    for (std::size_t w = 0; w < windows.size(); ++w) {
      // Windows past the second share the second list, since change may add windows but there are
      // only two lists.
      const std::vector<ViewDeclaration>& list = declarations[std::min<std::size_t>(w, 1)];
      windows[w].declarations = list.data();
      windows[w].declarationCount = list.size();
    }
    scene.windows = windows.data();
    scene.windowCount = windows.size();
    scene.commands = commands.data();
    scene.commandCount = commands.size();
    SceneRebuild rebuild;
    gRebuild = &rebuild;
    EXPECT_EQ(admitSceneByHook(sceneRuleHook, scene), checkAppScene(scene));
    // The scene's own request comes first; the rebuild needs its counts before it can take the
    // windows and commands.
    EXPECT_EQ(rebuild.requests.front(), 4);
    if (std::find(seen.begin(), seen.end(), checkAppScene(scene)) == seen.end()) seen.push_back(checkAppScene(scene));
  }
  // Guards the table itself: if most cases failed with the same error, equal results would say
  // little.
  EXPECT_GE(seen.size(), 8u) << "the table covers success and most refusals";
}

// Uses the hook in a full start: the scene passes the hook and is then planned as usual, down to
// the third button's frame.
TEST_F(ShellPlanTest, ASceneAdmittedByTheHookIsApplied) {
  Chrome chrome;
  SceneWindow window{};
  window.label = Text("main");
  window.width = 1000;
  window.height = 700;
  window.declarations = chrome.views.data();
  window.declarationCount = chrome.views.size();
  AppScene scene{};
  scene.windows = &window;
  scene.windowCount = 1;
  scene_ = &scene;
  descriptor_.sceneProvider = provide;
  SceneRebuild rebuild;
  gRebuild = &rebuild;
  descriptor_.hooks.shellAdmission = sceneRuleHook;
  startWithViews();
  startApplication();
  EXPECT_EQ(runtime_->viewCount, 8u);
  expectRect(frameOf(*runtime_, "b3"), {216, 34, 96, 32});
  // One request of family 3 for each of the eight declarations. The rebuild stops recording when
  // the scene is complete, so the views created after that do not add to the number.
  EXPECT_EQ(std::count(rebuild.requests.begin(), rebuild.requests.end(), 3), 8);
}

// Shows that a refusal ends the questions at once, and that an answer to the wrong family ends the
// process.
TEST(SceneByHook, TheFirstNonZeroOutcomeRefusesTheScene) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Chrome chrome;
  SceneWindow window{};
  window.label = Text("main");
  window.width = window.height = 100;
  window.declarations = chrome.views.data();
  window.declarationCount = chrome.views.size();
  const AppScene scene{&window, 1, nullptr, 0, {}, 0};
  // Static, so that the lambda below can count without a capture; a lambda with captures would not
  // convert to a hook.
  static int asked = 0;
  asked = 0;
  // The fifth declaration is refused as a duplicate view: nothing after it is asked.
  auto refuseFifth = [](const void* request, std::size_t, void* answer, std::size_t) -> std::size_t {
    const auto* r = static_cast<const std::uint8_t*>(request);
    ++asked;
    // Declarations are counted from 0, so 4 is the fifth, the stack. Outcome 3 is the number that
    // comes back as DuplicateView.
    const std::uint32_t outcome = r[2] == 3 && get32(r + 8) == 4 ? 3 : 0;
    const std::uint32_t words[4] = {1, r[2], outcome, 0};
    std::memcpy(answer, words, 16);
    return 16;
  };
  EXPECT_EQ(admitSceneByHook(refuseFifth, scene), PlatformError::DuplicateView);
  // One request for the scene, two for the window and its label, two for each of the first four
  // declarations and their labels, and the refused fifth: 12.
  EXPECT_EQ(asked, 1 + 2 + 4 * 2 + 1);
  auto badEcho = [](const void*, std::size_t, void* answer, std::size_t) -> std::size_t {
    // The answer names family 3, but the first request is family 4, so the first header is already
    // refused.
    const std::uint32_t words[4] = {1, 3, 0, 0};
    std::memcpy(answer, words, 16);
    return 16;
  };
  EXPECT_DEATH((void)admitSceneByHook(badEcho, scene), "^invalid compiled shell admission header\n");
}

}  // namespace
}  // namespace ui::bridge

// ---- activation through the window-lifecycle hook ----

#include "ui/bridge/window_lifecycle.h"

namespace ui::bridge {
namespace {

// The phase of each call in order, so a test can see how often the hook was asked and for what.
std::vector<std::uint8_t> gActivationPhases;
// Makes the hook's decision differ from the built-in rule, which shows that the hook's answer is
// the one applied.
bool gKeepSecondView = false;
// Phase 3 by the built-in rule (the window's focus and the app-active flag), except that the
// second view may be told to keep its flag.
std::size_t activationHook(const void* request, std::size_t, void* answer, std::size_t) {
  // Answers for one view per call.
  const auto* r = static_cast<const std::uint8_t*>(request);
  gActivationPhases.push_back(r[2]);
  std::uint32_t words[16] = {1, r[2], 0, 0xFFFFFFFFu};
  const std::uint32_t view = get32(r + 28), windows = get32(r + 4);
  const bool value = get32(r + 12) != 0 && get32(r + 44) != 0;
  // The stored flag lies behind 128 bytes of header, 128 for each window and 16 for each view, at
  // byte 8: with one window, view 1 has it at 128 + 128 + 16 + 8 = 280.
  const std::uint8_t stored = r[128 + 128 * windows + 16 * view + 8];
  // Word 4 announces a change and word 7 gives the new value. Without a difference both stay 0 and
  // the view is left as it is.
  if (stored != value && !(gKeepSecondView && view == 1)) words[4] = 1, words[7] = value;
  std::memcpy(answer, words, 64);
  return 64;
}

// The same sequence as the deactivation test, but with the lifecycle hook deciding, and in the
// second half against the built-in rule.
TEST_F(ShellPlanTest, TheLifecycleProgramDecidesEachViewsWindowActiveFlag) {
  startWithViews();
  startApplication();
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_activated)), PlatformError::Success);
  std::vector<ViewDeclaration> views{declare("a", ViewKind::button), declare("b", ViewKind::label)};
  ASSERT_EQ(coordinateShellAdmission(*router_, 1, views.data(), views.size(), {0, 0, 100, 100}), PlatformError::Success);
  // Set after the views exist, and the phases are cleared next, so the list holds only calls made
  // for the activation changes.
  runtime_->hooks.windowLifecycle = activationHook;
  gActivationPhases.clear();
  gKeepSecondView = false;
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_deactivated)), PlatformError::Success);
  EXPECT_FALSE(runtime_->views[0].windowFocused);
  EXPECT_FALSE(runtime_->views[1].windowFocused);
  // Phase 3 was asked twice, once for each of the two views.
  EXPECT_EQ(gActivationPhases, (std::vector<std::uint8_t>{3, 3}));
  gKeepSecondView = true;
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_activated)), PlatformError::Success);
  EXPECT_TRUE(runtime_->views[0].windowFocused);
  EXPECT_FALSE(runtime_->views[1].windowFocused) << "the program kept its flag";
  // The test hook is not asked after this point.
  runtime_->hooks.windowLifecycle = nullptr;
}

}  // namespace
}  // namespace ui::bridge

// ---- the shell-coordination hook ----

namespace ui::bridge {
namespace {

// The mode byte of each request in order, the tests' proof that a decision was really put to the
// hook.
std::vector<std::uint8_t> gCoordinationModes;
// Full copies of the mode 0 requests, since the request buffer belongs to the caller.
std::vector<std::vector<std::uint8_t>> gSceneRequests;
// Gets the mode, the answer's words and its size after the rule has filled them in, so a test can
// override one decision and leave the others alone.
std::function<void(std::uint8_t mode, std::uint32_t* words, std::size_t& size)> gBreakCoordination;

// The built-in rules of the three modes the shell asks, from the request's facts.
std::size_t coordinationRuleHook(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(request);
  EXPECT_EQ(capacity, 88u);
  const std::uint8_t mode = r[2];
  gCoordinationModes.push_back(mode);
  if (mode == 0) gSceneRequests.emplace_back(r, r + length);
  // Version, mode, result, decisions, slot and number of choices; 0xFFFFFFFF is no slot. The 22
  // words are the 88 bytes of capacity, 6 for this header and 16 for choices.
  std::uint32_t w[22] = {1, mode, 0, 0, 0xFFFFFFFFu, 0};
  if (mode == 6) {
    // Compares the room left with what is wanted: with 3 of 32 taken, 31 new views do not fit into
    // 29. The second limit works the same way with 16 and has its own result.
    if (32 - get32(r + 32) < get32(r + 24)) w[2] = 2;
    else if (16 - get32(r + 36) < get32(r + 28)) w[2] = 3;
  } else if (mode == 5) {
    // The request names the slot to use; none left is result 1, otherwise the slot is handed back.
    if (get32(r + 20) == 0xFFFFFFFFu) w[2] = 1;
    else w[4] = get32(r + 20);
  } else if (mode == 4) {
    // Two independent bits, set only if byte 26 is, and copied from bytes 24 and 25.
    if (r[26]) w[3] = (r[24] ? 1u : 0u) | (r[25] ? 2u : 0u);
  } else if (mode == 7) {
    w[3] = r[24] || r[25] ? 1 : 0;
  } else if (mode == 3) {
    // Picks the last of the views not yet closed, which gives the order last created, first
    // closed.
    w[4] = get32(r + 16) - 1;
  } else if (mode == 1) {
    // Byte 24 is a clash by itself. The three facts at 26 to 28 count only while byte 25 is 0.
    w[3] = r[24] || (!r[25] && (r[26] || r[27] || r[28])) ? 1 : 0;
  } else if (mode == 2) {
    // The same mask applyPlannedView builds: 1 for the main web view, 6 for an update, 8 for a
    // creation.
    w[3] = (r[24] && r[25] == static_cast<std::uint8_t>(ViewKind::webview) ? 1u : 0u) | (r[26] ? 6u : 8u);
  }
  std::size_t size = 24;
  // The only mode with a variable answer, one word for each window behind the header.
  if (mode == 0) {
    const std::uint32_t n = get32(r + 16);
    w[5] = n;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint8_t* e = r + 64 + 4 * i;
      // Four facts per window start at 64. Choice 2 is a window without web content, 1 one with
      // it. A window that declares a GPU surface, byte 2, gets no web content unless byte 1 is
      // set; without a web source in byte 24 the same holds for a plain window.
      w[6 + i] = e[0] || (!e[1] && (e[2] || !r[24])) ? 2 : 1;
    }
    size = 24 + 4 * n;
  }
  if (gBreakCoordination) gBreakCoordination(mode, w, size);
  // Copies all 22 words, which the capacity allows; the returned size says how many of them count.
  std::memcpy(answer, w, sizeof w);
  return size;
}

// Runs a fixed series of coordinations and writes results, frames and the platform's web view and
// close calls into one text for comparison.
class ShellCoordinationHookTest : public ShellPlanTest {
 protected:
  void SetUp() override {
    ShellPlanTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gCoordinationModes.clear();
    gSceneRequests.clear();
    gBreakCoordination = nullptr;
  }
  std::string run(ExtensionHook hook) {
    descriptor_.hooks.shellCoordination = hook;
    startWithViews();
    // Static, because the settings receive a pointer to the list and use it after this function
    // has returned.
    static const std::string_view kOrigins[] = {"https://example.invalid"};
    router_->settings.admission.builtinOrigins = {kOrigins, 1};
    startApplication();
    std::string out;
    auto step = [&](PlatformError e) { out += std::string(platformErrorName(e)) + "\n"; };
    std::vector<ViewDeclaration> first{declare("a", ViewKind::button), declare("b", ViewKind::label)};
    step(coordinateShellAdmission(*router_, 1, first.data(), first.size(), {0, 0, 200, 100}));
    // Coordinated again: the window's record is reused.
    std::vector<ViewDeclaration> again{declare("c", ViewKind::button)};
    step(coordinateShellAdmission(*router_, 1, again.data(), again.size(), {0, 0, 200, 100}));
    // A failure rolls back and restores the main web view.
    std::vector<ViewDeclaration> failing;
    ViewDeclaration main = declare("main", ViewKind::webview);
    main.url = Text("https://example.invalid/app");
    main.docked = 1;
    main.dockEdge = 2;
    main.height = some(200);
    main.layer = 3;
    failing.push_back(main);
    failing.push_back(declare("d", ViewKind::button));
    ViewDeclaration refused = declare("e", ViewKind::gpu_surface);
    refused.gpu[4] = {2, 1};
    failing.push_back(refused);
    // The main web view is moved and d created before e is refused, so the log gets both a close
    // and a restoring setWebViewFrame.
    step(coordinateShellAdmission(*router_, 1, failing.data(), failing.size(), {0, 0, 500, 400}));
    std::vector<ViewDeclaration> many;
    std::vector<std::string> labels;
    // 31 labels would fit an empty table of 32, but a, b and c are still open, so the limit is
    // reached by the sum.
    for (int i = 0; i < 31; ++i) labels.push_back("n" + std::to_string(i));
    for (const std::string& l : labels) many.push_back(declare(l, ViewKind::label));
    step(coordinateShellAdmission(*router_, 1, many.data(), many.size(), {0, 0, 10, 10}));
    // Label clashes: within the list, with "main", with an open native view and with an open
    // child web view of the window.
    ViewDeclaration page = declare("page", ViewKind::webview);
    page.url = Text("https://example.invalid/page");
    page.width = some(100);
    page.height = some(50);
    // Succeeds and leaves the child web view page open, which the last clash below needs.
    std::vector<ViewDeclaration> withPage{declare("q", ViewKind::button), page};
    step(coordinateShellAdmission(*router_, 1, withPage.data(), withPage.size(), {0, 0, 200, 100}));
    // Each list clashes in one way, in the order of the comment above. All four must be refused
    // without leaving a view behind.
    const std::vector<std::vector<ViewDeclaration>> clashes{{declare("x", ViewKind::button), declare("x", ViewKind::label)},
                                                           {declare("main", ViewKind::button)},
                                                           {declare("y", ViewKind::label), declare("c", ViewKind::label)},
                                                           {declare("page", ViewKind::button)}};
    for (const std::vector<ViewDeclaration>& list : clashes)
      step(coordinateShellAdmission(*router_, 1, list.data(), list.size(), {0, 0, 200, 100}));
    // A resize moves the coordinated views again.
    step(relayoutShellWindow(*router_, 1));
    for (const char* label : {"a", "b", "c", "q"}) {
      const Rect f = frameOf(*runtime_, label);
      out += std::string(label) + " " + std::to_string(f.x) + "," + std::to_string(f.y) + " " +
             std::to_string(f.width) + "x" + std::to_string(f.height) + "\n";
    }
    // The counts and the layer come last, so a leftover record, view or layer from a failed step
    // shows in the comparison.
    out += "records " + std::to_string(runtime_->shellWindowCount) + " views " + std::to_string(runtime_->viewCount) +
           " layer " + std::to_string(router_->shell->windows[0].mainWebViewLayer) + "\n";
    for (const std::string& line : platformState_->operationLog)
      if (line.starts_with("setWebView") || line.starts_with("closeView")) out += line + "\n";
    return out;
  }
};

// Compares the two runs and checks that the hooked one asked the modes 1 to 6; modes 0 and 7
// belong to scene windows and have their own test.
TEST_F(ShellCoordinationHookTest, AHookAnsweringTheBuiltInRulesCoordinatesAlike) {
  const std::string builtIn = run(nullptr);
  EXPECT_TRUE(gCoordinationModes.empty());
  TearDown();
  SetUp();
  EXPECT_EQ(run(coordinationRuleHook), builtIn);
  for (std::uint8_t mode = 1; mode <= 6; ++mode)
    EXPECT_NE(std::find(gCoordinationModes.begin(), gCoordinationModes.end(), mode), gCoordinationModes.end())
        << int(mode);
  // Pins the middle of the run: the limit, the list with the page, the four clashes and the
  // relayout.
  EXPECT_NE(builtIn.find("ViewLimitReached\nSuccess\nDuplicateViewLabel\nDuplicateViewLabel\nDuplicateViewLabel\n"
                         "DuplicateViewLabel\nSuccess\n"),
            std::string::npos)
      << builtIn;
  EXPECT_NE(builtIn.find("setWebViewFrame 1 main"), std::string::npos) << builtIn;
  EXPECT_NE(builtIn.find("records 1 "), std::string::npos) << builtIn;
}

// Overrides one decision at a time against the built-in rule. Each result differs from what the
// rule would give, so it can come only from the hook.
TEST_F(ShellCoordinationHookTest, TheHooksLabelAndApplicationDecisionsStand) {
  descriptor_.hooks.shellCoordination = coordinationRuleHook;
  startWithViews();
  startApplication();
  // A label the built-in rules accept clashes when the hook says so; nothing is created.
  gBreakCoordination = [](std::uint8_t mode, std::uint32_t* w, std::size_t&) {
    // Decision 1 in mode 1 is a clash, here for a label nobody uses.
    if (mode == 1) w[3] = 1;
  };
  std::vector<ViewDeclaration> fresh{declare("fresh", ViewKind::button)};
  EXPECT_EQ(coordinateShellAdmission(*router_, 1, fresh.data(), fresh.size(), {0, 0, 200, 100}),
            PlatformError::DuplicateViewLabel);
  EXPECT_EQ(runtime_->viewCount, 0u);
  // A clash the built-in rules refuse passes when the hook says the label is free: the first
  // "x" is created, the view table refuses the second and the rollback closes the first.
  gBreakCoordination = [](std::uint8_t mode, std::uint32_t* w, std::size_t&) {
    if (mode == 1) w[3] = 0;
  };
  std::vector<ViewDeclaration> twice{declare("x", ViewKind::button), declare("x", ViewKind::label)};
  platformState_->operationLog.clear();
  EXPECT_TRUE(failed(coordinateShellAdmission(*router_, 1, twice.data(), twice.size(), {0, 0, 200, 100})));
  // One close only: the second x was refused by the view table and so was not on the rollback
  // list.
  EXPECT_EQ(closes(), std::vector<std::string>{"closeView 1 x -> Success"});
  // A created view the hook leaves off the rollback list stays when the coordination fails.
  gBreakCoordination = [](std::uint8_t mode, std::uint32_t* w, std::size_t&) {
    // Without bit 8 applyPlannedView creates the view but does not report it as created, so the
    // rollback does not know of it.
    if (mode == 2) w[3] &= ~8u;
  };
  ViewDeclaration refused = declare("e", ViewKind::gpu_surface);
  refused.gpu[4] = {2, 1};
  std::vector<ViewDeclaration> failing{declare("kept", ViewKind::button), refused};
  platformState_->operationLog.clear();
  EXPECT_EQ(coordinateShellAdmission(*router_, 1, failing.data(), failing.size(), {0, 0, 200, 100}),
            PlatformError::UnsupportedViewKind);
  EXPECT_TRUE(findViewByLabel(*runtime_, 1, "kept").has_value());
  EXPECT_TRUE(closes().empty());
  // A view the hook says to move in a first plan is not there to move.
  gBreakCoordination = [](std::uint8_t mode, std::uint32_t* w, std::size_t&) {
    // Bit 2 without bit 4: a move whose not-found error is passed on. With 6 the same request
    // would have counted as success.
    if (mode == 2) w[3] = 2;
  };
  std::vector<ViewDeclaration> moved{declare("absent", ViewKind::button)};
  EXPECT_EQ(coordinateShellAdmission(*router_, 1, moved.data(), moved.size(), {0, 0, 200, 100}),
            PlatformError::ViewNotFound);
  EXPECT_FALSE(findViewByLabel(*runtime_, 1, "absent").has_value());
}

// Three windows give both choices: tools declares a GPU surface and opens without web content,
// docs has only a button and keeps it. The position of docs differs as well, since only its x is
// given.
TEST_F(ShellCoordinationHookTest, SceneWindowsTakeTheHooksSourceModeAndPlacement) {
  std::vector<ViewDeclaration> mainViews{docked("toolbar", ViewKind::toolbar, 0)};
  ViewDeclaration surface = declare("canvas", ViewKind::gpu_surface);
  surface.floating = 1;
  std::vector<ViewDeclaration> toolViews{surface};
  std::vector<ViewDeclaration> docViews{declare("ok", ViewKind::button)};
  SceneWindow windows[3]{};
  const char* labels[3] = {"main", "tools", "docs"};
  for (int i = 0; i < 3; ++i) {
    windows[i].label = Text(labels[i]);
    windows[i].width = 300;
    windows[i].height = 200;
  }
  windows[0].declarations = mainViews.data(), windows[0].declarationCount = 1;
  windows[1].declarations = toolViews.data(), windows[1].declarationCount = 1;
  windows[2].declarations = docViews.data(), windows[2].declarationCount = 1;
  windows[2].x = some(40);
  AppScene scene{windows, 3, nullptr, 0, {}, 0};
  scene_ = &scene;
  descriptor_.sceneProvider = provide;
  // Collects what the two decisions influence: the source mode in the shell's records, and the
  // createWindow lines and style flags on the platform's side.
  auto opened = [&](ExtensionHook hook) {
    descriptor_.hooks.shellCoordination = hook;
    startWithViews();
    startApplication();
    std::string out;
    for (std::size_t i = 0; i < router_->shell->windowCount; ++i) {
      const WindowRecord& w = router_->shell->windows[i];
      out += std::string(w.labelText()) + " mode " + std::to_string(w.sourceMode) + "\n";
    }
    for (const std::string& line : platformState_->operationLog)
      if (line.starts_with("createWindow")) out += line + "\n";
    // The frame mode travels in bits 3 and 4 of the style flags the platform kept.
    for (std::size_t i = 0; i < platformState_->windowCount; ++i)
      out += "style " + std::to_string(platformState_->windows[i].options.styleFlags) + "\n";
    return out;
  };
  const std::string builtIn = opened(nullptr);
  TearDown();
  SetUp();
  scene_ = &scene;
  descriptor_.sceneProvider = provide;
  EXPECT_EQ(opened(coordinationRuleHook), builtIn);
  // Equal texts alone would not show that the hook was asked about the windows and their
  // placement.
  EXPECT_NE(std::find(gCoordinationModes.begin(), gCoordinationModes.end(), 0), gCoordinationModes.end());
  EXPECT_NE(std::find(gCoordinationModes.begin(), gCoordinationModes.end(), 7), gCoordinationModes.end());
  EXPECT_NE(builtIn.find("tools mode 2"), std::string::npos) << builtIn;
  EXPECT_NE(builtIn.find("docs mode 1"), std::string::npos) << builtIn;
  // The hook's choice stands: every further window opens without web content.
  TearDown();
  SetUp();
  scene_ = &scene;
  descriptor_.sceneProvider = provide;
  gBreakCoordination = [](std::uint8_t mode, std::uint32_t* w, std::size_t&) {
    // The choices start at word 6, so this is the third window, docs, which the rule gives 1.
    if (mode == 0) w[6 + 2] = 2;
  };
  EXPECT_NE(opened(coordinationRuleHook).find("docs mode 2"), std::string::npos);
}

// 1 and 2 exclude each other, so 3 is no choice a window can have.
TEST_F(ShellCoordinationHookTest, ASceneWindowChoiceWithBothLowBitsEndsTheProcess) {
  SceneWindow windows[2]{};
  windows[0].label = Text("main");
  windows[1].label = Text("second");
  for (SceneWindow& w : windows) w.width = w.height = 100;
  AppScene scene{windows, 2, nullptr, 0, {}, 0};
  scene_ = &scene;
  descriptor_.sceneProvider = provide;
  descriptor_.hooks.shellCoordination = coordinationRuleHook;
  // The hook answers by its rule up to here; the edit is set just before the application starts,
  // because the scene is read during the start.
  startWithViews();
  gBreakCoordination = [](std::uint8_t mode, std::uint32_t* w, std::size_t&) {
    if (mode == 0) w[6 + 1] = 3;
  };
  EXPECT_DEATH(startApplication(), "^invalid shell window choice\n");
}

// One coordination asks several modes in turn. Each case breaks the answer to one of them, and the
// text shows which check ended the process.
TEST_F(ShellCoordinationHookTest, ABrokenAnswerEndsTheProcess) {
  descriptor_.hooks.shellCoordination = coordinationRuleHook;
  startWithViews();
  startApplication();
  std::vector<ViewDeclaration> one{declare("a", ViewKind::button)};
  struct Case {
    const char* text;
    std::uint8_t mode;
    std::function<void(std::uint32_t*, std::size_t&)> edit;
  };
  // 24 bytes are the fixed part, so 23 is one short. A size of 28 needs one choice in word 5; the
  // cases give the size with and without it, and both are refused in modes that take no choices.
  const Case cases[] = {
      {"invalid compiled shell coordination header", 6, [](std::uint32_t* w, std::size_t&) { w[0] = 2; }},
      {"invalid compiled shell coordination header", 6, [](std::uint32_t*, std::size_t& s) { s = 23; }},
      {"invalid shell admission result", 6, [](std::uint32_t* w, std::size_t&) { w[2] = 1; }},
      {"invalid shell admission result", 6, [](std::uint32_t* w, std::size_t&) { w[2] = 5; }},
      {"invalid shell decisions", 6, [](std::uint32_t* w, std::size_t&) { w[3] = 1; }},
      {"invalid shell decisions", 5, [](std::uint32_t* w, std::size_t&) { w[3] = 2; }},
      {"invalid shell choices", 6, [](std::uint32_t* w, std::size_t& s) { w[5] = 1, s = 28; }},
      {"invalid shell choices", 5, [](std::uint32_t*, std::size_t& s) { s = 28; }},
      {"invalid shell binding disposition", 5, [](std::uint32_t* w, std::size_t&) { w[2] = 2; }},
      {"invalid shell binding slot", 5, [](std::uint32_t* w, std::size_t&) { w[2] = 0, w[4] = 3; }},
      {"missing shell selection", 5, [](std::uint32_t* w, std::size_t&) { w[2] = 0, w[4] = 0xFFFFFFFFu; }},
      {"unexpected shell selection", 6, [](std::uint32_t* w, std::size_t&) { w[4] = 0; }},
      {"invalid shell decisions", 1, [](std::uint32_t* w, std::size_t&) { w[3] = 2; }},
      {"invalid shell decisions", 1, [](std::uint32_t* w, std::size_t&) { w[2] = 1; }},
      {"unexpected shell selection", 1, [](std::uint32_t* w, std::size_t&) { w[4] = 0; }},
      {"invalid shell choices", 1, [](std::uint32_t* w, std::size_t& s) { w[5] = 1, s = 28; }},
      {"invalid shell decisions", 2, [](std::uint32_t* w, std::size_t&) { w[3] = 0x10; }},
      {"unexpected shell selection", 2, [](std::uint32_t* w, std::size_t&) { w[4] = 0; }},
      {"invalid compiled shell coordination header", 2, [](std::uint32_t* w, std::size_t&) { w[1] = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Captured by value below, so the stored edit does not refer to the loop's current case.
    const std::uint8_t mode = c.mode;
    const auto edit = c.edit;
    gBreakCoordination = [mode, edit](std::uint8_t m, std::uint32_t* w, std::size_t& size) {
      // Answers to other modes stay valid, which lets the coordination get as far as the mode
      // under test.
      if (m == mode) edit(w, size);
    };
    EXPECT_DEATH((void)coordinateShellAdmission(*router_, 1, one.data(), one.size(), {0, 0, 10, 10}),
                 std::string("^") + c.text + "\n");
  }
  gBreakCoordination = nullptr;
  std::uint8_t bad[64] = {};
  // The modes end at 7; the request is refused because of its own mode byte.
  bad[2] = 8;
  EXPECT_DEATH((void)askShellCoordination(coordinationRuleHook, bad, sizeof bad), "^invalid shell mode\n");
  std::uint8_t rollback[64] = {};
  rollback[2] = 3;
  // Two views are left to close, so only slot 1, the last, is a valid answer; slot 0 would close
  // the older one first.
  rollback[16] = 2;
  gBreakCoordination = [](std::uint8_t, std::uint32_t* w, std::size_t&) { w[4] = 0; };
  EXPECT_DEATH((void)askShellCoordination(coordinationRuleHook, rollback, sizeof rollback),
               "^invalid shell rollback slot\n");
  gBreakCoordination = [](std::uint8_t, std::uint32_t* w, std::size_t&) { w[4] = 1; };
  EXPECT_EQ(askShellCoordination(coordinationRuleHook, rollback, sizeof rollback).slot, 1u);
}


// A scene of three windows: the main window's docked toolbar and a button in it, a tools window
// with a floating GPU surface and a column, and a bulk window with a reserved child web view and
// 125 labels, 130 declarations in all. The bulk window has no room, so it is refused when it
// opens, after the tools window has opened.
struct BulkScene {
  // The main window has 2 declarations, tools 2 and bulk 126, together 130, two more than one
  // request carries.
  std::vector<ViewDeclaration> main, tools, bulk;
  std::vector<std::string> labels;
  SceneWindow windows[3]{};
  AppScene scene{};
  BulkScene() {
    ViewDeclaration toolbar = docked("toolbar", ViewKind::toolbar, 0);
    toolbar.height = some(40);
    ViewDeclaration go = declare("go", ViewKind::button);
    go.parent = Text("toolbar");
    go.enabled = 0;
    go.x = some(4);
    main = {toolbar, go};
    ViewDeclaration canvas = declare("canvas", ViewKind::gpu_surface);
    canvas.floating = 1;
    // Set although the canvas is not docked, so the test can see that the edge is sent as
    // declared.
    canvas.dockEdge = 3;
    canvas.gpu[0] = {1, 1};
    ViewDeclaration column = declare("column", ViewKind::stack);
    column.vertical = column.axisSet = 1;
    column.minWidth = some(10);
    column.maxHeight = some(50);
    tools = {canvas, column};
    ViewDeclaration page = declare("page", ViewKind::webview);
    page.url = Text("https://example.invalid/page");
    page.reserved = 1;
    bulk = {page};
    // Padded to three digits, so l000 to l124 are all four bytes long and can be compared whole
    // with the request's four-byte prefix.
    for (int i = 0; i < 125; ++i) labels.push_back("l" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i));
    // Starts when labels is complete, because the declarations borrow its strings.
    for (const std::string& l : labels) bulk.push_back(declare(l, ViewKind::label));
    const char* names[3] = {"main", "tools", "bulk"};
    std::vector<ViewDeclaration>* lists[3] = {&main, &tools, &bulk};
    for (int i = 0; i < 3; ++i) {
      windows[i].label = Text(names[i]);
      windows[i].width = 300;
      windows[i].height = 200;
      // The windows point into this object's own vectors, so a BulkScene has to be used where it
      // was built; a copy would still point to the first one.
      windows[i].declarations = lists[i]->data();
      windows[i].declarationCount = lists[i]->size();
    }
    scene = AppScene{windows, 3, nullptr, 0, {}, 0};
  }
};

// The 130 declarations need two requests, one of 128 entries and one of 2, with the same header
// facts. The last answer decides, and a broken one ends the process.
TEST_F(ShellCoordinationHookTest, TheHookSeesEveryDeclarationOfTheSceneInRunsOf128) {
  BulkScene bulk;
  auto begin = [&] {
    descriptor_.hooks.shellCoordination = coordinationRuleHook;
    startWithViews();
    startApplication();
    // Drops requests made during the start, so the first one kept belongs to the bulk scene.
    gSceneRequests.clear();
  };
  auto apply = [&] {
    begin();
    return applyAppScene(*router_, descriptor_, bulk.scene);
  };
  auto toolsMode = [&]() -> int {
    for (std::size_t i = 0; i < router_->shell->windowCount; ++i)
      if (router_->shell->windows[i].open && router_->shell->windows[i].labelText() == "tools")
        return router_->shell->windows[i].sourceMode;
    // A value no source mode has, for a tools window that is not open.
    return -1;
  };
  // The bulk window wants 126 views where 32 fit. It is the last window, so tools is already open
  // when the error comes back.
  ASSERT_EQ(apply(), PlatformError::ViewLimitReached);
  ASSERT_EQ(gSceneRequests.size(), 2u);
  const std::vector<std::uint8_t>& first = gSceneRequests[0];
  const std::vector<std::uint8_t>& second = gSceneRequests[1];
  // 128 bytes of header and facts, then 13 for each entry: 1,792 bytes here and 154 in the second
  // request.
  ASSERT_EQ(first.size(), 128u + 13 * 128);
  ASSERT_EQ(second.size(), 128u + 13 * 2);
  // The header: windows, the first entry's position, the web source, the entries, the total.
  for (const auto* r : {&first, &second}) {
    EXPECT_EQ((*r)[0] | (*r)[1] << 8, 340);
    EXPECT_EQ((*r)[2], 0);
    EXPECT_EQ(get32(r->data() + 16), 3u);
    EXPECT_EQ((*r)[24], 1);
    EXPECT_EQ(get32(r->data() + 32), 130u);
    // The window facts: only the tools window declares a GPU surface.
    const std::uint8_t facts[12] = {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(r->data() + 64, facts, sizeof facts), 0);
  }
  EXPECT_EQ(get32(first.data() + 20), 0u);
  EXPECT_EQ(get32(first.data() + 28), 128u);
  // The position counts over the whole scene, so the second request continues at 128.
  EXPECT_EQ(get32(second.data() + 20), 128u);
  EXPECT_EQ(get32(second.data() + 28), 2u);
  // What one 13-byte entry should hold, and where to find it. Index counts within its request, not
  // within the scene.
  struct Entry {
    int request, index;
    ViewKind kind;
    std::uint32_t labelLength;
    std::string_view prefix;  // the first 4 bytes, zero past the label
    std::uint8_t flags, edge, window, present;
  };
  using namespace std::string_view_literals;
  // The present bits are those of the plan request: 0x08 is a height, 0x01 an x, and 0x90 a
  // minWidth and a maxHeight. A plain label has the flags 0x03; the docked toolbar adds 0x08, and
  // go, disabled and with a parent, has 0x41. Entry 127 is l122, because four entries and the page
  // come before l000.
  const Entry entries[] = {
      {0, 0, ViewKind::toolbar, 7, "tool"sv, 0x0B, 0, 0, 0x08},
      {0, 1, ViewKind::button, 2, "go\0\0"sv, 0x41, 0, 0, 0x01},
      {0, 2, ViewKind::gpu_surface, 6, "canv"sv, 0x93, 3, 1, 0x00},
      {0, 3, ViewKind::stack, 6, "colu"sv, 0x23, 0, 1, 0x90},
      {0, 4, ViewKind::webview, 4, "page"sv, 0x07, 0, 2, 0x00},
      {0, 5, ViewKind::label, 4, "l000"sv, 0x03, 0, 2, 0x00},
      {0, 127, ViewKind::label, 4, "l122"sv, 0x03, 0, 2, 0x00},
      {1, 0, ViewKind::label, 4, "l123"sv, 0x03, 0, 2, 0x00},
      {1, 1, ViewKind::label, 4, "l124"sv, 0x03, 0, 2, 0x00},
  };
  for (const Entry& want : entries) {
    SCOPED_TRACE(testing::Message() << want.request << "/" << want.index);
    const std::uint8_t* e = gSceneRequests[static_cast<std::size_t>(want.request)].data() + 128 + 13 * want.index;
    EXPECT_EQ(e[0], static_cast<std::uint8_t>(want.kind));
    EXPECT_EQ(get32(e + 1), want.labelLength);
    // Shorter labels are filled up with zeros, which is why go is written with two of them and
    // compared over four bytes.
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(e + 5), 4), want.prefix);
    EXPECT_EQ(e[9], want.flags);
    EXPECT_EQ(e[10], want.edge);
    EXPECT_EQ(e[11], want.window);
    EXPECT_EQ(e[12], want.present);
  }
  // The tools window opened with the built-in choice: no web content.
  EXPECT_EQ(toolsMode(), 2);
  // The last answer's choices stand, whatever an earlier one chose.
  TearDown();
  SetUp();
  gBreakCoordination = [](std::uint8_t mode, std::uint32_t* w, std::size_t&) {
    // The hook adds the mode to the list before it calls the edit, so the count is 2 during the
    // second request. Word 7 is the choice for window 1, tools.
    if (mode == 0 && std::count(gCoordinationModes.begin(), gCoordinationModes.end(), 0) == 2) w[6 + 1] = 1;
  };
  ASSERT_EQ(apply(), PlatformError::ViewLimitReached);
  EXPECT_EQ(toolsMode(), 1);
  // A broken answer to the second request ends the process.
  TearDown();
  SetUp();
  gBreakCoordination = [](std::uint8_t mode, std::uint32_t* w, std::size_t& size) {
    // Two choices and a size of 24 + 8 = 32 agree with each other, but the scene has three
    // windows.
    if (mode == 0 && std::count(gCoordinationModes.begin(), gCoordinationModes.end(), 0) == 2) w[5] = 2, size = 32;
  };
  // Starts the application outside the death check, so only the scene itself can end the process
  // there.
  begin();
  EXPECT_DEATH((void)applyAppScene(*router_, descriptor_, bulk.scene), "^invalid shell choices\n");
}

// The two ends of the range: a scene with no declarations still needs its windows decided, and one
// window over the answer's 16 choices cannot be asked about.
TEST_F(ShellCoordinationHookTest, ASceneWithoutDeclarationsIsOneRequestAndSeventeenWindowsEndTheProcess) {
  SceneWindow windows[17]{};
  std::vector<std::string> labels;
  for (int i = 0; i < 17; ++i) labels.push_back("w" + std::to_string(i));
  for (int i = 0; i < 17; ++i) {
    // The labels were all added in the loop before, so the borrowed strings do not move any more.
    windows[i].label = Text(labels[static_cast<std::size_t>(i)]);
    windows[i].width = windows[i].height = 100;
  }
  descriptor_.hooks.shellCoordination = coordinationRuleHook;
  // The shell-admission hook admits every piece of the scene, so seventeen windows reach the
  // coordination hook.
  descriptor_.hooks.shellAdmission = [](const void* request, std::size_t, void* answer, std::size_t) -> std::size_t {
    // Outcome 0 for whatever family is asked, which is repeated in the second word as the header
    // requires.
    const std::uint32_t words[4] = {1, static_cast<const std::uint8_t*>(request)[2], 0, 0};
    std::memcpy(answer, words, 16);
    return 16;
  };
  startWithViews();
  startApplication();
  gSceneRequests.clear();
  ASSERT_EQ(applyAppScene(*router_, descriptor_, AppScene{windows, 2, nullptr, 0, {}, 0}), PlatformError::Success);
  ASSERT_EQ(gSceneRequests.size(), 1u);
  // The header and the window facts alone, without an entry behind them.
  EXPECT_EQ(gSceneRequests[0].size(), 128u);
  EXPECT_EQ(get32(gSceneRequests[0].data() + 28), 0u);
  EXPECT_DEATH((void)applyAppScene(*router_, descriptor_, AppScene{windows, 17, nullptr, 0, {}, 0}),
               "^shell scene capacity\n");
}

}  // namespace
}  // namespace ui::bridge
