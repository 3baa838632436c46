// Drives the workbench page in the real web view from inside the process, the way a person
// would: it reads and clicks the page's own elements and types into its fields through the
// host's test aids (evaluateScriptForTesting, snapshotWebViewForTesting) and nothing else. The
// one exception the run command and the tests allow is seeding: the driver's calls then go
// through the page's own bridge object (window.orbel.invoke), like any page script's.
//
// Everything here runs on the UI thread, inside a GLib callback: each wait iterates the main
// loop until its condition holds or its time runs out, so the application keeps working while
// the driver waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ui::host_gtk {
struct Host;
}

namespace orvane_e2e {

class PageDriver {
 public:
  explicit PageDriver(ui::host_gtk::Host* host) : host_(host) {}

  // The script's value as JSON text, or nothing when it threw or the view is gone.
  std::optional<std::string> eval(std::string_view script);
  // True once the expression (JavaScript, evaluated repeatedly) is truthy; false after timeoutMs.
  bool waitFor(std::string_view expression, int timeoutMs, std::string_view what);
  // Lets the main loop run for a while.
  void pump(int ms);

  // The page's helpers (click, type, text, invoke) installed into the document as __drive.
  bool installHelpers();
  // Clicks the first element matching the selector; false when there is none or it is disabled.
  bool click(std::string_view selector);
  // Types into a text field as the user would (the value, then an input event).
  bool type(std::string_view selector, std::string_view text);
  // The text content of the first match, or nothing.
  std::optional<std::string> text(std::string_view selector);
  // window.orbel.invoke(command, payload) from the page: its result as JSON text, or the error's
  // message prefixed with "!".
  std::optional<std::string> invoke(std::string_view command, std::string_view payloadJson, int timeoutMs = 30'000);

  // The workbench snapshot's text, pulled through the page's bridge object.
  std::optional<std::string> workbenchSnapshot(int timeoutMs = 30'000);

  std::string snapshotPng();

  // Drops the files on the main window as a file manager's drag would (the host's drop aid).
  bool dropFiles(const std::vector<std::string>& paths);
  // Sets a form field's value as the user would (the value, then input and change events).
  bool fill(std::string_view selector, std::string_view value);
  // Submits the form as its submit button would.
  bool submit(std::string_view formSelector);

  // The last failure's description.
  const std::string& failure() const { return failure_; }
  void fail(std::string what) { failure_ = std::move(what); }

 private:
  ui::host_gtk::Host* host_;
  std::string failure_;
  std::uint64_t nextCall_ = 1;
};

// The text of a JSON string value (as eval answers it), or nothing for any other value.
std::optional<std::string> stringValue(const std::optional<std::string>& json);

// A JavaScript string literal holding the text.
std::string jsString(std::string_view text);

}  // namespace orvane_e2e
