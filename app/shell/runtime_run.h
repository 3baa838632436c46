// runtimeRun: the application's part of a live run. It restores the main window's frame, starts
// the session recording (DUREZI_ZAD_SESSION_RECORD), makes the platform (the GTK host on Linux, or the caller's null
// platform), chooses the log, fills the runtime options and hands the whole run to the
// framework, then tears the platform down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/shell/app_shell.h"
#include "ui/runtime/platform_error.h"
#include "ui/session_journal/session_replay.h"

namespace app::shell {

// A session replay run in place of the live one: the journal read whole, its options, and the
// outcome replaySession leaves.
struct ReplayRun {
  const std::string* journal = nullptr;
  ui::ReplayOptions options{};
  ui::ReplayOutcome outcome{};
};

// With replay set, the run records nothing and, on the caller's null platform or a fresh one,
// feeds the journal's events instead of running the platform's loop.
ui::PlatformError runtimeRun(AppShellState& shell, ReplayRun* replay = nullptr);

// The recording's masking of the bytes it is about to write, as the journal applies it (tests).
void maskRecordedBytesForTest(AppShellState& shell, std::uint8_t* bytes, std::size_t length) noexcept;

// The close-policy refusal written when "hide" is asked without a status item.
extern const std::string_view kHideWithoutTrayText;

}  // namespace app::shell
