// A test extension of the host-flow questions that answers the built-in order: with it in the
// descriptor every dispatch, delivery, intake turn and the watcher start take the extension road
// and must behave as the built-in road does.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "ui/dispatch/event_intake.h"
#include "ui/runtime/host_flow.h"
#include "ui/runtime/runtime_event.h"

namespace ui {

// A test extension answering the built-in order on every question of the dispatcher and the
// delivery: staging with a recorder, the "platform.event" record outside the frame filter, the
// kind's one step, commit and checkpoint (and the end record after app_shutdown), the delivery's
// log, handler and frame request, failures logged by their steps only, stopping as the runtime's
// flag says (a step's logged failure never aborts), the intake's staging, drain and turn
// decisions as the built-in intake takes them, and the watcher started as the built-in start-up
// does (`watcher` replaces that decision when set). `steps` replaces the event step program when
// set.
struct BuiltinOrder {
  static inline std::vector<std::uint8_t> steps;
  static inline bool replaceSteps = false;
  static inline std::vector<std::uint32_t> asked;  // request kinds, in order
  static inline int watcher = -1;
  static inline std::vector<std::uint32_t> watcherQuestion;  // the start question's two bytes
  static void reset() {
    watcherQuestion.clear();
    steps.clear();
    replaceSteps = false;
    asked.clear();
    watcher = -1;
  }
  static std::size_t hook(const void* request, std::size_t, void* answer, std::size_t capacity) {
    const auto* r = static_cast<const std::uint8_t*>(request);
    auto* out = static_cast<std::uint8_t*>(answer);
    std::memset(out, 0, capacity);
    const auto kind = static_cast<HostFlowKind>(r[kHostFlowKindAt]);
    asked.push_back(r[kHostFlowKindAt]);
    const std::uint8_t word = r[kHostFlowWordAt];
    const std::uint8_t flag = r[kHostFlowFlagAt];
    const auto event = static_cast<PlatformEventKind>(word);
    std::size_t n = 0;
    switch (kind) {
      case HostFlowKind::eventIntakeProgram: {
        const bool frameKind = event == PlatformEventKind::frame_requested || event == PlatformEventKind::gpu_surface_frame;
        // A widget accessibility action journals itself.
        if (flag != 0 && event != PlatformEventKind::widget_accessibility_action) out[n++] = 1;
        if (!frameKind || r[kHostFlowValuesAt] == 1) out[n++] = 2;
        break;
      }
      case HostFlowKind::eventStepProgram:
        if (replaceSteps) {
          for (const std::uint8_t c : steps) out[n++] = c;
          break;
        }
        if (event == PlatformEventKind::shortcut) {  // the command comes first
          for (const int c : {55, 41, 42, 43}) out[n++] = static_cast<std::uint8_t>(c);
          break;
        }
        if (event == PlatformEventKind::files_dropped) {  // the frame request comes last
          for (const int c : {45, 46, 47, 48, 43}) out[n++] = static_cast<std::uint8_t>(c);
          break;
        }
        if (event == PlatformEventKind::view_focused || event == PlatformEventKind::gpu_surface_resized) {
          // The kind's own operation comes before the shared one.
          const bool view = event == PlatformEventKind::view_focused;
          out[n++] = view ? 37 : 65;
          out[n++] = view ? 36 : 44;
          break;
        }
        for (std::uint8_t c = 1; c <= kHostFlowMaxEventStep; ++c)
          if (eventStepAllowed(c, event)) out[n++] = c;
        break;
      case HostFlowKind::eventCommitProgram:
        if (flag != 0) {
          if (event != PlatformEventKind::widget_accessibility_action) out[n++] = 1;
          out[n++] = 2;
          if (event == PlatformEventKind::app_shutdown) out[n++] = 3;
        }
        break;
      case HostFlowKind::deliveryProgram: {
        const auto delivered = static_cast<RuntimeEventKind>(word);
        out[n++] = 4;
        out[n++] = 5;
        if (delivered == RuntimeEventKind::command) out[n++] = 1;
        if (delivered == RuntimeEventKind::command || delivered == RuntimeEventKind::shortcut ||
            delivered == RuntimeEventKind::canvas_widget_context_menu ||
            delivered == RuntimeEventKind::canvas_widget_context_menu_request)
          out[n++] = 2;
        if (delivered == RuntimeEventKind::appearance_changed || delivered == RuntimeEventKind::window_closed) out[n++] = 3;
        break;
      }
      case HostFlowKind::intakeDecision: out[0] = flag; break;
      case HostFlowKind::stagingDecision: {
        std::uint32_t v[2];
        std::memcpy(v, r + kHostFlowValuesAt, sizeof v);
        const std::uint32_t limit = kStagedEventByteBudget - kStagedEventAccountedBytes;
        out[0] = flag != 0 ? 1 : (v[0] >= kMaxStagedEvents || v[1] > limit) ? 2 : 0;
        const std::uint32_t budget = limit - v[1];
        std::memcpy(out + kHostFlowBudgetAt, &budget, sizeof budget);
        break;
      }
      case HostFlowKind::afterDispatchDecision: {
        std::uint32_t pendingError;
        std::memcpy(&pendingError, r + kHostFlowValuesAt, sizeof pendingError);
        out[0] = flag != 0 ? 1 : pendingError != 0 ? 2 : 0;
        break;
      }
      case HostFlowKind::drainDecision: {
        std::uint32_t v[2];
        std::memcpy(v, r + kHostFlowValuesAt, sizeof v);
        out[0] = v[0] == 0 ? 0 : v[1] == kMaxStagedDispatchesPerTurn ? 2 : 1;
        break;
      }
      case HostFlowKind::hostFlowDecision: {
        std::uint32_t second;
        std::memcpy(&second, r + kHostFlowValuesAt, sizeof second);
        // The steps that absorb a failure stop on it as the built-in road does, by the flag; the
        // other steps that log a failure go on.
        if (word == static_cast<std::uint8_t>(HostFlowQuestion::failureAborts))
          out[0] = second == 38 || (second >= 64 && second <= 70) ? flag : 0;
        if (word == static_cast<std::uint8_t>(HostFlowQuestion::watcherStart)) watcherQuestion = {flag, second};
        if (word == static_cast<std::uint8_t>(HostFlowQuestion::watcherStart))
          out[0] = watcher >= 0 ? static_cast<std::uint8_t>(watcher) : flag == 0 ? 0 : second == 0 ? 2 : 1;
        if (word == static_cast<std::uint8_t>(HostFlowQuestion::watcherStarted)) out[0] = flag == 0 ? 1 : 0;
        if (word == static_cast<std::uint8_t>(HostFlowQuestion::windowCloses))
          out[0] = flag == 1 && r[kHostFlowValuesAt] == 0 ? 1 : 0;
        // app_start traces its own failure; the other kinds' steps log theirs.
        if (word == static_cast<std::uint8_t>(HostFlowQuestion::logFailure))
          out[0] = flag == static_cast<std::uint8_t>(PlatformEventKind::app_start) ? 1 : 0;
        break;
      }
    }
    return 64;
  }
};

}  // namespace ui
