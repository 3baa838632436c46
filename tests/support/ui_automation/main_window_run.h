// The whole-run set-up the automation tests share (test code only): the null platform opening the
// application's main window (window 1 "main", titled "Orvane", 800 x 600 at scale 1), the host
// descriptor naming the application and its page, and run options that open the same window with
// every log record kept.
//
//   configureMainWindowPlatform(platform_->config);
//   describeMainWindowHost(descriptor_);
//   window_ = mainStartupWindow();
//   fillMainWindowRunOptions(run_.options, *platform_, window_, records_);
//   enableAutomationFolder(run_.options, folder_.path());
#pragma once

#include <string>
#include <vector>

#include "ui/null_platform/null_platform.h"
#include "ui/dispatch/dispatch_test_support.h"
#include "ui/dispatch/run_runtime.h"

namespace ui::automation {

inline void configureMainWindowPlatform(null_platform::NullPlatformConfig& c) {
  c.applicationName = Text("Orvane");
  c.startupWindow = WindowOptions{1, Text("main"), Text("Orvane"), Rect{0, 0, 800, 600}, 0, 0, 0, false, 0, 0, true};
  c.initialSurface = SurfaceRecord{1, 0, 800, 600, 1.0f, {}, {}};
}

inline void describeMainWindowHost(HostDescriptor& d) {
  d.applicationName = Text("Orvane");
  d.mainWindowSource.text = Text("<p>hello</p>");
}

// The runtime's side of the platform's startup window.
inline StartupWindow mainStartupWindow() {
  StartupWindow w{};
  w.id = 1;
  w.label = Text("main");
  w.title = Text("Orvane");
  w.frame = Rect{0, 0, 800, 600};
  w.activateOnShow = true;
  return w;
}

// Options over the platform that open window (borrowed: it must outlive the run) and keep every
// log record in records.
inline void fillMainWindowRunOptions(RuntimeOptions& o, null_platform::NullPlatformState& platform,
                                     const StartupWindow& window, std::vector<KeptRecord>& records) {
  o.maxImagePixelBytes = kMinImagePixelBytes;
  o.platform = null_platform::nullPlatformInterface(platform);
  o.logEnabled = true;
  o.logSink = LogSink{&records, keepRecord};
  o.mainWindow = window;
  o.startupWindows = &window;
  o.startupWindowCount = 1;
  o.defaultWindowTitle = Text("Orvane");
}

// Turns automation on over the folder (borrowed: it must outlive the run) through the real files.
inline void enableAutomationFolder(RuntimeOptions& o, const std::string& folder) {
  o.automationEnabled = 1;
  o.automation.io = posixIo();
  o.automation.folder = folder.data();
  o.automation.folderLength = folder.size();
}

}  // namespace ui::automation
