// Helpers shared by the null platform's operation files.
#pragma once

#include <string>
#include <string_view>

#include "ui/null_platform/null_platform.h"

namespace ui::null_platform {

inline NullPlatformState& stateOf(void* ctx) noexcept { return *static_cast<NullPlatformState*>(ctx); }

// "name args -> ErrorName" into the operation log, answering the error.
PlatformError logged(NullPlatformState& state, std::string_view operation, std::string_view args, PlatformError e);

WindowEntry* findWindow(NullPlatformState& state, std::uint64_t id) noexcept;
// Open entry with that id, or id 1 when no entry has it.
bool windowPresentAndOpen(NullPlatformState& state, std::uint64_t id) noexcept;
// The next value of the shared sequence counter.
std::uint64_t nextSequence(NullPlatformState& state) noexcept;
// Makes this window the only focused one.
void focusOnly(NullPlatformState& state, WindowEntry& window) noexcept;
// Removes the window's views and child web views, keeping the order of the others.
void removeViewsOfWindow(NullPlatformState& state, std::uint64_t windowId) noexcept;
// The first frame presented into a GPU surface of the window.
void noteFirstFrame(NullPlatformState& state, std::uint64_t windowId) noexcept;

void fillWindowSlots(PlatformSlots& slots) noexcept;
void fillViewSlots(const NullPlatformConfig& config, PlatformSlots& slots) noexcept;
void fillServiceSlots(const NullPlatformConfig& config, PlatformSlots& slots) noexcept;
void releaseCredentials(NullPlatformState& state) noexcept;

std::string idText(std::uint64_t id);

}  // namespace ui::null_platform
