// Whole runs on the null platform's looping mode with the real watcher thread: command files
// dropped into the automation folder run in number order, one per frame, and their failures are
// traced.
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "ui/automation/automation_runner.h"
#include "ui/automation/command_files.h"
#include "tests/support/ui_automation/main_window_run.h"
#include "ui/bridge/views/view_commands.h"
#include "ui/dispatch/dispatch_test_support.h"
#include "ui/dispatch/run_runtime.h"
#include "ui/runtime/build_constants.h"
#include "ui/runtime/runtime_delivery.h"

namespace ui::automation {
namespace {

using testing_support::TempDir;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The file's bytes; empty while it does not exist yet.
std::string readIfThere(const std::string& path) {
  std::string text;
  // A missing file and an empty one both give empty text, so a polling caller needs no separate
  // existence check. The file may also be caught half written, so callers look for content that
  // proves enough of it is there.
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
    std::fclose(f);
  }
  return text;
}

// Waits until pred holds; gives up (failing) after 30 s so a broken run cannot hang the suite.
template <typename Pred>
bool waitFor(const char* what, Pred pred) {
  // The steady clock keeps the limit at 30 s even if the system time is changed during the run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The condition is tested before the deadline, so one that already holds returns at once without
  // a sleep. pred runs on the test thread while the run goes on, so it must take the right lock or
  // look only at files.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "waiting for " << what;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What the application heard, shared with the test thread.
struct Heard {
  // Guards the lists while the run is live: the handler appends on the run's thread and the tests
  // poll from their own. After stop() has joined that thread, the tests read the lists without it.
  std::mutex mutex;
  std::vector<std::string> shortcuts;
  std::vector<std::string> commands;  // "source id label" of each command event
  std::vector<std::pair<std::uint64_t, std::string>> traces;  // the trace count when each was seen

  // Called back on the run's thread with the context pointer that SetUp stored. It answers Success
  // for every event, so the handler itself adds no errors to a run.
  static PlatformError handle(void* c, RuntimeState* state, const RuntimeEvent* e) noexcept {
    auto* self = static_cast<Heard*>(c);
    std::lock_guard lock(self->mutex);
    if (e->eventKind() == RuntimeEventKind::shortcut) self->shortcuts.emplace_back(e->payload.shortcut.id.view());
    if (e->eventKind() == RuntimeEventKind::command) {
      const CommandInvocation& inv = e->payload.command;
      // The label is added even when empty, which leaves a trailing blank: a command with source
      // 6, id view.print and no view becomes "6 view.print ".
      self->commands.push_back(std::to_string(static_cast<int>(inv.source)) + " " + std::string(inv.commandId.view()) +
                               " " + std::string(inv.viewLabel.view()));
    }
    (void)state;
    return PlatformError::Success;
  }
  // Returns a copy made under the lock, so the caller can inspect it while the handler keeps
  // appending.
  std::vector<std::string> shortcutsSoFar() {
    std::lock_guard lock(mutex);
    return shortcuts;
  }
  std::size_t commandCount() {
    std::lock_guard lock(mutex);
    return commands.size();
  }
};

// SetUp prepares a complete run but does not start it, so a test can still drop files or change
// options before start(). State that the run's thread writes without a shared lock, such as
// result_, the trace records and the operation log, may be read only after stop().
class AutomationRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = null_platform::createNullPlatform();
    ASSERT_NE(platform_, nullptr);
    configureMainWindowPlatform(platform_->config);
    null_platform::setLoopingMode(*platform_, true);
    descriptor_.context = &heard_;
    descriptor_.eventHandler = Heard::handle;
    describeMainWindowHost(descriptor_);
    state_ = allocateRuntimeState();
    ASSERT_NE(state_, nullptr);
    installAutomationServices(services_);

    window_ = mainStartupWindow();
    RuntimeOptions& o = run_.options;
    fillMainWindowRunOptions(o, *platform_, window_, records_);
    enableAutomationFolder(o, folder_.path());
    // 200 ms in nanoseconds: how long an unfinished command file may linger before it is given up,
    // kept short so the stale-file test need not wait long.
    setCommandStaleAgeNs(o.automation, 200'000'000);
    // Points into origins_ without copying, so that member must not change while the run is live.
    // Its one entry is the origin that runBridge gives to requests from command files.
    run_.bridge.admission.builtinOrigins = {origins_.data(), origins_.size()};
    run_.bridge.admission.builtinAdmission = 1;
    run_.attachLayers = bridge::installViewCommands;
    run_.descriptor = &descriptor_;
    run_.layerServices = &services_;
    run_.state = state_;
  }
  void TearDown() override {
    // Comes first because the run's thread uses state_ and platform_ until it is joined. It also
    // covers a test that left early through a failed ASSERT: destroying a std::thread that is
    // still joinable would end the whole process.
    stop();
    freeRuntimeState(state_);
    null_platform::teardownNullPlatform(platform_);
  }
  void start() {
    runner_ = std::thread([this] { result_ = runRuntimeOnPlatform(run_); });
  }
  void stop() {
    // Makes a second call harmless: tests stop the run themselves and TearDown calls stop() again.
    // It also covers a test that never called start().
    if (!runner_.joinable()) return;
    // The quit request must come before the join, since a looping run would otherwise go on and
    // the join would never return.
    null_platform::nullPlatformInterface(*platform_).slots.quit(platform_);
    runner_.join();
  }
  // The trace records the run left (read after stop()).
  std::vector<std::pair<std::string, std::string>> traces() const {
    std::size_t count = 0;
    const TraceRecord* t = traceRecords(*state_, &count);
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i < count; ++i)
      out.emplace_back(std::string(t[i].name, t[i].nameLength), std::string(t[i].errorName));
    return out;
  }

  // The null platform's log of focusView calls, in order (read after stop()).
  std::vector<std::string> focusCalls() const {
    std::vector<std::string> out;
    for (const std::string& line : platform_->operationLog)
      if (line.starts_with("focusView ")) out.push_back(line);
    return out;
  }

  std::vector<std::string_view> origins_ = {"orbel://inline"};
  null_platform::NullPlatformState* platform_ = nullptr;
  TempDir folder_;
  Heard heard_;
  HostDescriptor descriptor_{};
  StartupWindow window_{};
  LayerServices services_{};
  RuntimeRun run_{};
  RuntimeState* state_ = nullptr;
  std::vector<KeptRecord> records_;
  std::thread runner_;
  // Starts as a failure, so a run that never returned cannot pass for a successful one. The run's
  // thread writes it, and the join in stop() makes it readable.
  PlatformError result_ = PlatformError::IoFailed;
};

TEST_F(AutomationRunTest, CommandsRunInNumberOrderAndBadNamesStayUntouched) {
  // Near misses of the accepted name form: no number before the underscore, none after it, a
  // capital C, and a capital extension.
  const char* ignored[] = {"command-_1.txt", "command-1_.txt", "Command-1.txt", "command-1.TXT"};
  for (const char* name : ignored) folder_.write(name, "shortcut ignored\n");
  // Both files exist before the start and 10 is written first, so neither arrival nor text order
  // ("command-10" sorts before "command-7") would give the expected result; only comparing 7 and
  // 10 as numbers does.
  folder_.write("command-10.txt", "shortcut ten\n");
  folder_.write("command-7.txt", "shortcut seven\n");
  start();
  ASSERT_TRUE(waitFor("both commands", [&] { return heard_.shortcutsSoFar().size() >= 2; }));
  // Dropped in only after the other two were heard. Its leading number is lower than 7, yet it
  // still runs, so the order applies among files that are waiting together and a lower number
  // arriving late is not skipped.
  folder_.write("command-1_1.txt", "shortcut eleven\n");
  ASSERT_TRUE(waitFor("the third command", [&] { return heard_.shortcutsSoFar().size() >= 3; }));
  stop();
  EXPECT_EQ(result_, PlatformError::Success);
  EXPECT_EQ(heard_.shortcuts, (std::vector<std::string>{"seven", "ten", "eleven"}));
  EXPECT_FALSE(exists(folder_.file("command-7.txt")));
  EXPECT_FALSE(exists(folder_.file("command-10.txt")));
  for (const char* name : ignored) EXPECT_TRUE(exists(folder_.file(name))) << name;
}

TEST_F(AutomationRunTest, BadCommandsAreTracedAndAStaleHalfWrittenFileGoesUnread) {
  // The first five files each break a different rule: letter case, missing arguments, an unknown
  // argument, a tab in place of the blank, and size. The sixth is valid and shows that the
  // failures before it do not end the run.
  folder_.write("command-1.txt", "WAIT\n");
  folder_.write("command-2.txt", "widget-click\n");
  folder_.write("command-3.txt", "profile maybe\n");
  folder_.write("command-4.txt", "shortcut\tsave\n");
  // One byte over the limit: "wait " is 5 bytes, the filler is kCommandFileMaxBytes - 5, and the
  // line feed adds the last one.
  folder_.write("command-5.txt", "wait " + std::string(kCommandFileMaxBytes - 5, 'x') + "\n");
  folder_.write("command-6.txt", "shortcut done\n");
  start();
  // One shortcut is enough to wait for: files run in number order, so when "done" is heard the
  // five bad ones have been dealt with.
  ASSERT_TRUE(waitFor("the last command", [&] { return heard_.shortcutsSoFar().size() >= 1; }));
  // A file without its final line feed blocks nothing behind it only until it is stale.
  folder_.write("command-8.txt", "wait");
  folder_.write("command-9.txt", "shortcut after\n");
  ASSERT_TRUE(waitFor("the stale file to go", [&] { return !exists(folder_.file("command-8.txt")); }));
  ASSERT_TRUE(waitFor("the command after it", [&] { return heard_.shortcutsSoFar().size() >= 2; }));
  stop();
  EXPECT_EQ(heard_.shortcuts, (std::vector<std::string>{"done", "after"}));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"automation.command", "InvalidCommand"}, {"automation.command", "InvalidCommand"},
      {"automation.command", "InvalidCommand"}, {"automation.command", "InvalidCommand"},
      {"automation.command", "CommandTooLarge"},
  };
  EXPECT_EQ(traces(), want);
  // One error for each of the five bad files. The stale file adds neither an error nor a trace.
  EXPECT_EQ(state_->dispatchErrors, 5u);
}

TEST_F(AutomationRunTest, WithAutomationOffNothingIsReadOrDeleted) {
  // Must be changed before start(), while no other thread is using run_.
  run_.options.automationEnabled = 0;
  folder_.write("command-1.txt", "shortcut one\n");
  start();
  // Frames still run: post one through the platform and wait for it to be delivered.
  null_platform::nullPlatformInterface(*platform_).slots.requestFrameFromThread(platform_);
  // A file left in place proves nothing unless the run had a chance to take it, so the test waits
  // for a delivered frame before it stops. The counter belongs to the loop's thread, hence
  // loopMutex.
  ASSERT_TRUE(waitFor("a delivered frame", [&] {
    std::lock_guard lock(platform_->loopMutex);
    return platform_->framesDelivered > 0;
  }));
  stop();
  EXPECT_TRUE(exists(folder_.file("command-1.txt")));
  EXPECT_TRUE(heard_.shortcuts.empty());
}

TEST_F(AutomationRunTest, EachPublishedFrameRewritesTheStatusFilesAndProfilingAddsItsLine) {
  auto snapshot = [&] { return readIfThere(folder_.file("snapshot.txt")); };
  // Complete up to the window line: everything before it has been written.
  auto throughWindow = [&](auto pred) {
    // pred is copied because the returned closure outlives this call's parameter; snapshot lives
    // for the whole test and can be held by reference.
    return [&, pred] {
      const std::string text = snapshot();
      // The window line matters most for the later wait that expects the profile line to be gone:
      // a file read half written would lack that line too and end the wait too early.
      return text.find("\nwindow @w1 ") != std::string::npos && pred(text);
    };
  };
  folder_.write("command-1.txt", "profile on\n");
  start();
  ASSERT_TRUE(waitFor("the profile line", throughWindow([](const std::string& t) {
    return t.find("\nframe_profile rebuild_p50_us=") != std::string::npos;
  })));
  const std::string on = snapshot();
  char protocol[64];
  std::snprintf(protocol, sizeof protocol, "ready=true protocol=0x%016llx frame=",
                static_cast<unsigned long long>(kAutomationProtocolFingerprint));
  EXPECT_TRUE(on.starts_with(protocol)) << on;
  const std::size_t profileAt = on.find("frame_profile");
  // Cut at the line's end so that equals signs elsewhere in the snapshot are not counted. Each
  // key=value pair has one sign, so the 48 below changes whenever a field is added to or removed
  // from the profile line.
  const std::string profileLine = on.substr(profileAt, on.find('\n', profileAt) - profileAt);
  EXPECT_EQ(std::count(profileLine.begin(), profileLine.end(), '='), 48);
  // The command counted: "profile" is one of the frame's commands.
  EXPECT_NE(on.find(" commands=1 "), std::string::npos) << on;
  ASSERT_TRUE(waitFor("windows.txt", [&] {
    return readIfThere(folder_.file("windows.txt")) == "window @w1 \"Orvane\" focused=true\n";
  }));
  EXPECT_TRUE(waitFor("accessibility.txt", [&] {
    return readIfThere(folder_.file("accessibility.txt")).starts_with("a11y root=@w1 nodes=");
  }));

  folder_.write("command-2.txt", "profile off\n");
  ASSERT_TRUE(waitFor("the profile line to go", throughWindow([](const std::string& t) {
    return t.find("frame_profile") == std::string::npos;
  })));
  stop();
  EXPECT_EQ(result_, PlatformError::Success);
}

TEST_F(AutomationRunTest, ASnapshotFileThatCannotBeWrittenFailsTheFrameAndKeepsTheLaterFiles) {
  folder_.write("windows.txt", "old\n");
  // A directory takes the name accessibility.txt, so no file can be written there. snapshot.txt
  // still appears while windows.txt keeps its old text, which places the failure after the first
  // and before the second.
  ASSERT_EQ(::mkdir(folder_.file("accessibility.txt").c_str(), 0700), 0);
  folder_.write("command-1.txt", "shortcut go\n");
  start();
  // Both conditions are needed: the shortcut shows that the command ran, the window line that a
  // publication was attempted and got as far as snapshot.txt.
  ASSERT_TRUE(waitFor("the command and the status file", [&] {
    return !heard_.shortcutsSoFar().empty() &&
           readIfThere(folder_.file("snapshot.txt")).find("\nwindow @w1 ") != std::string::npos;
  }));
  stop();
  EXPECT_EQ(heard_.shortcuts, std::vector<std::string>{"go"});
  EXPECT_EQ(readIfThere(folder_.file("windows.txt")), "old\n");
  // The frame the shortcut asked for never published: every publication failed.
  EXPECT_EQ(state_->frameCounter, 0u);
}

TEST_F(AutomationRunTest, FocusNextCyclesTheWindowsViewsAndCommandFilesRaiseTheirCommands) {
  // Two native views made through the bridge, then the focus stepped forward three times: with
  // nothing focused the first view takes it, then the next, then the main web view after them.
  const char* create = R"(bridge {"id":"%d","command":"durezi-zad.view.create","payload":{"label":"%s","kind":"button",)"
                       R"("frame":{"x":0,"y":0,"width":80,"height":20}}})";
  // A filled request takes about 140 bytes. snprintf would silently cut one that outgrew the
  // buffer and leave broken JSON in the command file, so keep room when extending it.
  char line[256];
  std::snprintf(line, sizeof line, create, 1, "left");
  folder_.write("command-1.txt", std::string(line) + "\n");
  std::snprintf(line, sizeof line, create, 2, "right");
  folder_.write("command-2.txt", std::string(line) + "\n");
  // The extra words are dropped without an error, as focus-next takes no argument; the single
  // trace expected at the end belongs to another command.
  folder_.write("command-3.txt", "focus-next ignored words\n");
  folder_.write("command-4.txt", "focus-next\n");
  folder_.write("command-5.txt", "focus-next\n");
  folder_.write("command-6.txt", "native-command view.reload left\n");
  folder_.write("command-7.txt", "native-command view.print\n");
  folder_.write("command-8.txt", "menu-command app.about\n");
  folder_.write("command-9.txt", "menu-command a/b\n");
  folder_.write("command-10.txt", "menu-command app.quit\n");
  start();
  // Five command lines are sent but four are heard, because "a/b" is refused before it reaches the
  // handler. app.quit has the highest number, so the fourth event means that all ten files are
  // done.
  ASSERT_TRUE(waitFor("the last command", [&] { return heard_.commandCount() >= 4; }));
  stop();
  EXPECT_EQ(result_, PlatformError::Success);
  const std::vector<std::string> focused = focusCalls();
  ASSERT_EQ(focused.size(), 3u);
  EXPECT_TRUE(focused[0].starts_with("focusView 1 left ")) << focused[0];
  EXPECT_TRUE(focused[1].starts_with("focusView 1 right ")) << focused[1];
  EXPECT_TRUE(focused[2].starts_with("focusView 1 main ")) << focused[2];
  // The leading number is the command's source: 6 for native-command lines and 1 for menu-command
  // lines.
  EXPECT_EQ(heard_.commands, (std::vector<std::string>{"6 view.reload left", "6 view.print ", "1 app.about ",
                                                       "1 app.quit "}));
  // The refused menu command name failed its dispatch and was traced.
  EXPECT_EQ(state_->dispatchErrors, 1u);
  const std::vector<std::pair<std::string, std::string>> want = {{"automation.command", "InvalidCommand"}};
  EXPECT_EQ(traces(), want);
}

}  // namespace
}  // namespace ui::automation
