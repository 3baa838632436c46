// Whole recorded runs on the null platform's start-up script, with and without a host-flow hook
// that answers the built-in order: the journal's event records and the "platform.event" and
// "runtime.event" log records must not differ. A second session runs automation commands whose
// events are dispatched nested inside the frame dispatch.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "ui/automation/automation_runner.h"
#include "tests/support/ui_automation/main_window_run.h"
#include "ui/bridge/views/view_commands.h"
#include "ui/dispatch/dispatch_test_support.h"
#include "ui/dispatch/host_flow_test_support.h"
#include "ui/dispatch/run_runtime.h"
#include "ui/session_journal/session_recorder.h"

namespace ui::automation {
namespace {

using testing_support::TempDir;

struct Bytes {
  std::string data;
  static PlatformError append(void* c, const std::uint8_t* b, std::size_t n) {
    static_cast<Bytes*>(c)->data.append(reinterpret_cast<const char*>(b), n);
    return PlatformError::Success;
  }
};

// The payloads of the journal's frames of one kind, in order.
std::vector<std::string> framesOf(const std::string& journal, SessionRecordKind kind) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at + 5 <= journal.size();) {
    const auto k = static_cast<std::uint8_t>(journal[at]);
    std::uint32_t length;
    std::memcpy(&length, journal.data() + at + 1, 4);
    if (k == static_cast<std::uint8_t>(kind)) out.push_back(journal.substr(at + 5, length));
    at += 5 + length;
  }
  return out;
}

struct Outcome {
  PlatformError result;
  std::vector<std::string> events;
  std::vector<std::string> log;  // name and fields of the delivery and dispatch records
  std::size_t checkpoints;
  std::vector<std::string> shortcuts;
};

class HostFlowRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BuiltinOrder::reset();
    platform_ = null_platform::createNullPlatform();
    ASSERT_NE(platform_, nullptr);
    configureMainWindowPlatform(platform_->config);
    platform_->config.framesToRun = 3;
    descriptor_.context = this;
    descriptor_.eventHandler = [](void* self, RuntimeState*, const RuntimeEvent* e) noexcept {
      if (e->eventKind() == RuntimeEventKind::shortcut)
        static_cast<HostFlowRunTest*>(self)->shortcuts_.emplace_back(e->payload.shortcut.id.view());
      return PlatformError::Success;
    };
    describeMainWindowHost(descriptor_);
    window_ = mainStartupWindow();
  }
  void TearDown() override { null_platform::teardownNullPlatform(platform_); }

  Outcome run(HostFlowHook hook, bool automation) {
    // The platform keeps what the first run did: each run starts from a fresh one.
    null_platform::NullPlatformConfig config = platform_->config;
    null_platform::teardownNullPlatform(platform_);
    platform_ = null_platform::createNullPlatform();
    platform_->config = config;
    shortcuts_.clear();
    records_.clear();
    Bytes journal;
    SessionRecorderPtr recorder = makeSessionRecorderForTesting(&journal, Bytes::append);
    LayerServices services{};
    fillJournalLayerServices(services);
    installAutomationServices(services);
    RuntimeRun r{};
    RuntimeOptions& o = r.options;
    fillMainWindowRunOptions(o, *platform_, window_, records_);
    if (automation) {
      enableAutomationFolder(o, folder_.path());
      // A resize and a shortcut: each frame runs one, and their events are dispatched nested.
      folder_.write("command-1.txt", "resize 640 480\n");
      folder_.write("command-2.txt", "shortcut save\n");
    }
    r.bridge.admission.builtinAdmission = 1;
    r.attachLayers = bridge::installViewCommands;
    r.layerServices = &services;
    r.journalRecorder = recorder.get();
    descriptor_.hostFlowHook = hook;
    r.descriptor = &descriptor_;
    Outcome out{runRuntimeOnPlatform(r), {}, {}, 0, shortcuts_};
    out.events = framesOf(journal.data, SessionRecordKind::event);
    out.checkpoints = framesOf(journal.data, SessionRecordKind::checkpoint).size();
    for (const KeptRecord& k : records_) {
      if (k.name != "platform.event" && k.name != "runtime.event") continue;
      std::string line = k.name + "|" + k.message;
      for (const auto& [key, value] : k.fields) line += "|" + key + "=" + value;
      out.log.push_back(line);
    }
    return out;
  }

  null_platform::NullPlatformState* platform_ = nullptr;
  TempDir folder_;
  HostDescriptor descriptor_{};
  StartupWindow window_{};
  std::vector<KeptRecord> records_;
  std::vector<std::string> shortcuts_;
};

TEST_F(HostFlowRunTest, TheStartupScriptJournalsAndLogsAlikeOnBothRoads) {
  const Outcome builtin = run(nullptr, false);
  const Outcome hooked = run(BuiltinOrder::hook, false);
  ASSERT_EQ(builtin.result, PlatformError::Success);
  EXPECT_EQ(hooked.result, builtin.result);
  EXPECT_GE(builtin.events.size(), 6u);  // start, appearance, surface, window, frames, shutdown
  EXPECT_EQ(hooked.events, builtin.events);
  EXPECT_FALSE(builtin.log.empty());
  EXPECT_EQ(hooked.log, builtin.log);
  EXPECT_EQ(hooked.checkpoints, builtin.checkpoints);
  EXPECT_FALSE(BuiltinOrder::asked.empty());
}

TEST_F(HostFlowRunTest, NestedDispatchesOfAutomationCommandsJournalAndLogAlike) {
  const Outcome builtin = run(nullptr, true);
  const Outcome hooked = run(BuiltinOrder::hook, true);
  ASSERT_EQ(builtin.result, PlatformError::Success);
  // Both commands ran: their nested events sit between the frames.
  EXPECT_EQ(builtin.shortcuts, std::vector<std::string>{"save"});
  EXPECT_EQ(hooked.shortcuts, builtin.shortcuts);
  const auto nested = std::count_if(builtin.log.begin(), builtin.log.end(), [](const std::string& l) {
    return l.find("event=shortcut") != std::string::npos || l.find("event=surface_resized") != std::string::npos;
  });
  EXPECT_GE(nested, 2);
  EXPECT_EQ(hooked.events, builtin.events);
  EXPECT_EQ(hooked.log, builtin.log);
}

}  // namespace
}  // namespace ui::automation
