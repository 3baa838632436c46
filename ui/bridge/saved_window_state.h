// The saved window state: per window label, the last frame and state the platform reported, in
// "windows.ksn" in the runtime's state directory, so a window created again with restoreState
// reopens where it was.
//
// The file's text (exactly what the writer produces):
//   .{
//     .windows = .{
//       .{ .id = 1, .label = "main", .title = "T", .open = true, .focused = true, .x = 0, .y = 0,
//          .width = 720, .height = 480, .scale = 1, .maximized = false, .fullscreen = false },   (one line)
//     },
//   }
// At most 16 entries. Saving merges: the entry with the same label is replaced in place (ids
// are handed out per run, so they do not name a window across runs); a new label is appended while fewer than 16 are kept; an empty label saves
// nothing. The file is replaced through a temp sibling that is synced and renamed over it, so an
// interrupted save leaves the old file whole; a save whose merged text equals the file's writes
// nothing; a file that opens but cannot be read is left as it is and the save answers the read
// error. Reading never fails: every problem is "not found" or a field default. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ui/runtime/io_interface.h"

namespace ui::bridge {

inline constexpr std::size_t kMaxSavedWindows = 16;
inline constexpr std::size_t kWindowStatePathCapacity = 1200;
inline constexpr std::size_t kWindowStateBufferBytes = 65'536;

struct SavedWindowEntry {
  std::uint64_t id = 0;
  std::string_view label;
  std::string_view title;
  float x = 0, y = 0, width = 720, height = 480, scale = 1;
  bool open = true, focused = false, maximized = false, fullscreen = false;
};

// Where the file lives. enabled is false when the path does not fit: persistence is then off.
struct WindowStateFile {
  IoInterface io;
  char folder[kWindowStatePathCapacity + 1];
  std::size_t folderLength;
  char path[kWindowStatePathCapacity + 1];
  std::size_t pathLength;
  bool enabled;
};

// directory + "/" + "windows.ksn" (the bare name for an empty directory), at most 1,200 bytes.
void configureWindowStateFile(WindowStateFile& file, IoInterface io, std::string_view directory) noexcept;

// The entry saved for label, its texts inside buffer (decoded escapes use the buffer's unused
// tail); nothing when there is none or persistence is off. Only the first capacity bytes of the
// file are looked at.
std::optional<SavedWindowEntry> loadWindowState(const WindowStateFile& file, std::string_view label, char* buffer,
                                                std::size_t capacity) noexcept;

// Merges entry into the file (see above). The I/O error of the directory, the read, the write,
// the sync or the rename; the temp is removed after a failure.
[[nodiscard]] PlatformError saveWindowState(const WindowStateFile& file, const SavedWindowEntry& entry) noexcept;

}  // namespace ui::bridge
