#include "ui/bridge/views/scene_check.h"

#include <cmath>
#include <string_view>

namespace ui::bridge {
namespace {

constexpr std::uint8_t kWebViewKind = static_cast<std::uint8_t>(ViewKind::webview);
constexpr std::uint8_t kGpuSurfaceKind = static_cast<std::uint8_t>(ViewKind::gpu_surface);

bool present(const Text& t) noexcept { return t.data != nullptr; }

bool followsNameRule(std::string_view s) noexcept {
  if (s.empty() || s == "." || s == "..") return false;
  return s.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

bool holdsAny(std::string_view s, std::string_view bytes) noexcept { return s.find_first_of(bytes) != std::string_view::npos; }

constexpr std::string_view kLineBytes("\t\n\r", 3);
constexpr std::string_view kHostBreakers("\0\t\n\r ", 5);

PlatformError checkCommandId(std::string_view id) noexcept {
  if (id.empty() || id.size() > 128) return PlatformError::InvalidCommand;
  if (!followsNameRule(id)) return PlatformError::InvalidName;
  if (holdsAny(id, kLineBytes)) return PlatformError::InvalidCommand;
  return PlatformError::Success;
}

bool printableTitle(std::string_view t) noexcept {
  if (t.empty() || t.size() > 128) return false;
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

bool validReference(std::string_view r) noexcept {
  if (r.size() > 64) return false;
  if (r.starts_with("app:")) {
    r.remove_prefix(4);
    if (r.empty()) return false;
  }
  for (char c : r)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

PlatformError checkCommand(const SceneCommand& c) noexcept {
  if (PlatformError e = checkCommandId(c.id.view()); failed(e)) return e;
  if (!printableTitle(c.title.view())) return PlatformError::InvalidName;
  if (!validReference(c.reference.view())) return PlatformError::InvalidName;
  return PlatformError::Success;
}

PlatformError checkUrl(std::string_view url) noexcept {
  if (url.size() < 7) return PlatformError::InvalidUrl;
  std::string_view rest;
  bool web = false;
  for (std::string_view scheme : {"http://", "https://", "file://", "orbel://"}) {
    if (url.starts_with(scheme)) {
      rest = url.substr(scheme.size());
      web = scheme.starts_with("http");
      break;
    }
  }
  if (rest.data() == nullptr) return PlatformError::InvalidUrl;
  // A web URL's host ends at the first '/'; the other schemes are checked whole.
  const std::string_view checked = web ? rest.substr(0, rest.find('/')) : rest;
  if (checked.empty() || holdsAny(checked, kHostBreakers)) return PlatformError::InvalidUrl;
  return PlatformError::Success;
}

PlatformError checkSizes(const ViewDeclaration& d) noexcept {
  // Each comparison is written so that a NaN fails it.
  auto positive = [](const OptionalFloat& v) { return v.present == 0 || v.value > 0; };
  auto notNegative = [](const OptionalFloat& v) { return v.present == 0 || v.value >= 0; };
  if (!positive(d.width) || !positive(d.height) || !notNegative(d.minWidth) || !notNegative(d.minHeight) ||
      !positive(d.maxWidth) || !positive(d.maxHeight))
    return PlatformError::InvalidDimension;
  if (d.minWidth.present != 0 && d.maxWidth.present != 0 && d.minWidth.value > d.maxWidth.value)
    return PlatformError::InvalidDimension;
  if (d.minHeight.present != 0 && d.maxHeight.present != 0 && d.minHeight.value > d.maxHeight.value)
    return PlatformError::InvalidDimension;
  return PlatformError::Success;
}

PlatformError checkDeclaration(const SceneWindow& w, std::size_t index) noexcept {
  const ViewDeclaration& d = w.declarations[index];
  const std::string_view label = d.label.view();
  const std::uint8_t kind = static_cast<std::uint8_t>(d.kind & 0x1F);
  if (label.empty() || label.size() > 64 || !followsNameRule(label)) return PlatformError::InvalidName;
  if ((d.reserved & 1u) != 0 && (kind != kWebViewKind || label == "main")) return PlatformError::InvalidLayout;
  for (std::size_t j = 0; j < index; ++j)
    if (w.declarations[j].label.view() == label) return PlatformError::DuplicateView;
  if (present(d.parent)) {
    const std::string_view parent = d.parent.view();
    if (!followsNameRule(parent)) return PlatformError::InvalidName;
    if (parent == label) return PlatformError::InvalidLayout;
    bool found = false;
    for (std::size_t j = 0; j < w.declarationCount && !found; ++j) found = w.declarations[j].label.view() == parent;
    if (!found) return PlatformError::InvalidLayout;
  }
  if (PlatformError e = checkSizes(d); failed(e)) return e;
  if (present(d.role) && (d.role.size > 64 || !followsNameRule(d.role.view()))) return PlatformError::InvalidName;
  if (present(d.accessibilityLabel) &&
      (d.accessibilityLabel.size > 256 || holdsAny(d.accessibilityLabel.view(), std::string_view("\0", 1))))
    return PlatformError::InvalidName;
  if (present(d.text) && holdsAny(d.text.view(), std::string_view("\0", 1))) return PlatformError::InvalidName;
  if (present(d.command)) {
    if (PlatformError e = checkCommandId(d.command.view()); failed(e)) return e;
  }
  if (present(d.url)) {
    if (kind != kWebViewKind) return PlatformError::InvalidUrl;
    if (PlatformError e = checkUrl(d.url.view()); failed(e)) return e;
  } else if (kind == kWebViewKind) {
    return PlatformError::MissingRequiredField;
  }
  if (kind != kGpuSurfaceKind)
    for (const DeclaredSetting& s : d.gpu)
      if (s.present != 0) return PlatformError::InvalidViewKind;
  return PlatformError::Success;
}

// Depth-first over parent links: a declaration on the current chain reached again is a cycle.
PlatformError checkParentChains(const SceneWindow& w) noexcept {
  enum : std::uint8_t { unseen, walking, done };
  std::uint8_t mark[kMaxWindowDeclarations] = {};
  for (std::size_t start = 0; start < w.declarationCount; ++start) {
    std::size_t at = start;
    std::size_t chain[kMaxWindowDeclarations];
    std::size_t length = 0;
    while (mark[at] == unseen) {
      mark[at] = walking;
      chain[length++] = at;
      const ViewDeclaration& d = w.declarations[at];
      if (!present(d.parent) || d.parent.size == 0) break;
      std::size_t parent = w.declarationCount;
      for (std::size_t j = 0; j < w.declarationCount; ++j)
        if (w.declarations[j].label.view() == d.parent.view()) {
          parent = j;
          break;
        }
      if (parent == w.declarationCount) break;
      if (mark[parent] == walking) return PlatformError::InvalidLayout;
      at = parent;
    }
    for (std::size_t k = 0; k < length; ++k) mark[chain[k]] = done;
  }
  return PlatformError::Success;
}

PlatformError checkWindow(const AppScene& scene, std::size_t index) noexcept {
  const SceneWindow& w = scene.windows[index];
  if (!followsNameRule(w.label.view())) return PlatformError::InvalidName;
  if (present(w.title) && !followsNameRule(w.title.view())) return PlatformError::InvalidName;
  if (!(w.width > 0) || !(w.height > 0)) return PlatformError::InvalidDimension;
  if (w.declarationCount > kMaxWindowDeclarations) return PlatformError::InvalidLayout;
  for (std::size_t i = 0; i < w.declarationCount; ++i)
    if (PlatformError e = checkDeclaration(w, i); failed(e)) return e;
  if (PlatformError e = checkParentChains(w); failed(e)) return e;
  for (std::size_t j = 0; j < index; ++j)
    if (scene.windows[j].label.view() == w.label.view()) return PlatformError::DuplicateWindow;
  return PlatformError::Success;
}

}  // namespace

PlatformError checkAppScene(const AppScene& scene) noexcept {
  if (scene.windowCount > kMaxSceneWindows) return PlatformError::InvalidLayout;
  for (std::size_t i = 0; i < scene.windowCount; ++i)
    if (PlatformError e = checkWindow(scene, i); failed(e)) return e;
  if (scene.commandCount == 1 || scene.commandCount > 5) return PlatformError::InvalidLayout;
  for (std::size_t i = 0; i < scene.commandCount; ++i) {
    if (PlatformError e = checkCommand(scene.commands[i]); failed(e)) return e;
    for (std::size_t j = 0; j < i; ++j)
      if (scene.commands[j].id.view() == scene.commands[i].id.view()) return PlatformError::DuplicateCommand;
  }
  if (scene.primaryCommandPresent != 0) {
    if (PlatformError e = checkCommand(scene.primaryCommand); failed(e)) return e;
    for (std::size_t i = 0; i < scene.commandCount; ++i)
      if (scene.commands[i].id.view() == scene.primaryCommand.id.view()) return PlatformError::DuplicateCommand;
  }
  return PlatformError::Success;
}

}  // namespace ui::bridge
