// The scene an application may hand the framework at start-up: up to 16 windows, each with up
// to 128 declared native views (toolbars, sidebars, a status bar, containers with controls, GPU
// surfaces, its main web view), and a few commands; and the shell's record of each window's
// declarations, kept so that resizes can plan the views again. Plain data: the application fills
// the scene records (texts stay its own for the call), the shell fills its records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/platform_types.h"

namespace ui {

struct OptionalFloat {
  float value;
  std::uint8_t present;
};

struct DeclaredSetting {
  std::uint8_t value;
  std::uint8_t present;
};

// One declared view. A text is present when its data pointer is set.
struct ViewDeclaration {
  Text text;
  Text label;    // 1 to 64 bytes
  Text command;
  Text parent;   // the container it sits in; empty: none
  Text url;      // web views only
  Text accessibilityLabel;
  Text role;     // also the text shown when text is empty
  OptionalFloat y, width, height, minWidth, minHeight, maxWidth, maxHeight;
  std::int32_t layer;
  OptionalFloat x;
  std::uint8_t reserved;  // bit 0, web views other than "main" only
  std::uint8_t visible;
  std::uint8_t enabled;
  std::uint8_t vertical;  // a container lays its children top to bottom when vertical and axisSet
  std::uint8_t axisSet;
  std::uint8_t dockEdge;  // low 2 bits: 0 top, 1 right, 2 bottom, 3 left
  std::uint8_t docked;
  std::uint8_t floating;  // bit 0: takes the main area docking leaves (or the rest of a split)
  std::uint8_t kind;      // ViewKind, low 5 bits
  // backend (1 metal, 2 software, 0 none), pixel format, present mode, alpha mode, colour space,
  // vsync; only a gpu_surface may carry them.
  DeclaredSetting gpu[6];
};

// One window of the scene.
struct SceneWindow {
  Text label;  // required
  Text title;  // absent: none
  const ViewDeclaration* declarations;
  std::size_t declarationCount;
  float width, height;  // both above 0
  OptionalFloat x, y;
  float minWidth, minHeight;  // the two size hints
  std::uint8_t titlebarStyle;
  std::uint8_t initialVisibility;
  bool transparent, alwaysOnTop, clickThrough, activateOnShow, hideOnClose, restoreState;
  bool nativeOnly;  // opened without web content
};

struct SceneCommand {
  Text id;
  Text title;
  Text reference;  // empty, or an optional "app:" prefix and lower-case letters, digits, '-', '_'
};

// What the application's scene provider fills.
struct AppScene {
  const SceneWindow* windows;
  std::size_t windowCount;
  const SceneCommand* commands;
  std::size_t commandCount;
  SceneCommand primaryCommand;
  std::uint8_t primaryCommandPresent;
};

inline constexpr std::size_t kMaxSceneWindows = 16;
inline constexpr std::size_t kMaxWindowDeclarations = 128;

// The shell's record of one window's declarations: labels and parents held here, numbers, flags,
// kind and GPU settings copied; the other texts are not kept (a re-plan moves views, it does not
// create them).
struct ShellWindowRecord {
  std::uint64_t windowId;
  ViewDeclaration declarations[kMaxWindowDeclarations];
  std::uint64_t declarationCount;
  char labels[kMaxWindowDeclarations][64];
  char parents[kMaxWindowDeclarations][64];
};

}  // namespace ui
