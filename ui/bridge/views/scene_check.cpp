/*
 * Checks an application scene against structural rules and, separately, describes the same scene
 * piece by piece to an extension hook. checkAppScene descends from windows to their declarations
 * and then to commands, and returns the first error it meets. admitSceneByHook walks the scene in
 * the same order, sending a fixed-size request for each item followed by that item's texts. One
 * SceneSender carries the result through that walk, so the first nonzero outcome ends it. Neither
 * entry point calls the other, so a caller wanting both must call both.
 */
#include "ui/bridge/views/scene_check.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "ui/bridge/shell_admission.h"
#include "ui/runtime/packet_fields.h"

namespace ui::bridge {
namespace {

constexpr std::uint8_t kWebViewKind = static_cast<std::uint8_t>(ViewKind::webview);
constexpr std::uint8_t kGpuSurfaceKind = static_cast<std::uint8_t>(ViewKind::gpu_surface);

// Absence is a null pointer, not a zero length: a non-null empty text counts as present and still
// goes through the checks for its field.
bool present(const Text& t) noexcept { return t.data != nullptr; }

bool followsNameRule(std::string_view s) noexcept {
  if (s.empty() || s == "." || s == "..") return false;
  // The explicit length 3 keeps the leading NUL in the set; built from the literal alone, the view
  // would end at once and match nothing.
  return s.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

bool holdsAny(std::string_view s, std::string_view bytes) noexcept { return s.find_first_of(bytes) != std::string_view::npos; }

constexpr std::string_view kLineBytes("\t\n\r", 3);
constexpr std::string_view kHostBreakers("\0\t\n\r ", 5);

// The error depends on the order of the tests: an id holding both a slash and a tab gives
// InvalidName, while one with only the tab gives InvalidCommand.
PlatformError checkCommandId(std::string_view id) noexcept {
  if (id.empty() || id.size() > 128) return PlatformError::InvalidCommand;
  if (!followsNameRule(id)) return PlatformError::InvalidName;
  if (holdsAny(id, kLineBytes)) return PlatformError::InvalidCommand;
  return PlatformError::Success;
}

bool printableTitle(std::string_view t) noexcept {
  if (t.empty() || t.size() > 128) return false;
  // Reading bytes as unsigned matters where char is signed: UTF-8 bytes from 0x80 up would
  // otherwise be negative and fail as control characters. The limit above also counts bytes, so 43
  // three-byte characters (129 bytes) are too long.
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// An empty reference passes, but a bare "app:" does not. The limit of 64 is tested before the
// prefix is removed, leaving at most 60 bytes after "app:". A colon anywhere else is refused.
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

// Absent sizes pass. A minimum may be 0 but a width, height or maximum may not, and a minimum
// equal to its maximum is accepted.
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
  // Only the low five bits select the kind here; sendDeclaration forwards the whole byte.
  const std::uint8_t kind = static_cast<std::uint8_t>(d.kind & 0x1F);
  if (label.empty() || label.size() > 64 || !followsNameRule(label)) return PlatformError::InvalidName;
  // Bit 0 of reserved is accepted only on a web view whose label is not "main".
  if ((d.reserved & 1u) != 0 && (kind != kWebViewKind || label == "main")) return PlatformError::InvalidLayout;
  // Looking only at earlier entries is enough, since a duplicate pair is caught when its later
  // member is checked.
  for (std::size_t j = 0; j < index; ++j)
    if (w.declarations[j].label.view() == label) return PlatformError::DuplicateView;
  if (present(d.parent)) {
    const std::string_view parent = d.parent.view();
    if (!followsNameRule(parent)) return PlatformError::InvalidName;
    if (parent == label) return PlatformError::InvalidLayout;
    bool found = false;
    // The search covers the whole window, so a parent may be declared after its child. Longer
    // loops than self-parenting are left to checkParentChains.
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
  // A URL and the web view kind require each other: a URL on another kind gives InvalidUrl, and a
  // web view without one gives MissingRequiredField.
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
  // The arrays hold kMaxWindowDeclarations entries, so checkWindow must test the count before
  // calling this. An index enters a chain only while unseen, which keeps length within the same
  // bound.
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
      // With parents 0 to 1, 1 to 2 and 2 to 0, the walk marks all three, then finds 0 still
      // walking and reports the cycle.
      if (mark[parent] == walking) return PlatformError::InvalidLayout;
      at = parent;
    }
    // Finished chains must become done, or a later child of the same parent would look like a
    // cycle. If 0 and 2 both have parent 1, the walk from 2 finds 1 done and simply stops.
    for (std::size_t k = 0; k < length; ++k) mark[chain[k]] = done;
  }
  return PlatformError::Success;
}

PlatformError checkWindow(const AppScene& scene, std::size_t index) noexcept {
  const SceneWindow& w = scene.windows[index];
  if (!followsNameRule(w.label.view())) return PlatformError::InvalidName;
  if (present(w.title) && !followsNameRule(w.title.view())) return PlatformError::InvalidName;
  // Negating the comparison also refuses NaN, which w.width <= 0 would let through.
  if (!(w.width > 0) || !(w.height > 0)) return PlatformError::InvalidDimension;
  if (w.declarationCount > kMaxWindowDeclarations) return PlatformError::InvalidLayout;
  for (std::size_t i = 0; i < w.declarationCount; ++i)
    if (PlatformError e = checkDeclaration(w, i); failed(e)) return e;
  if (PlatformError e = checkParentChains(w); failed(e)) return e;
  // Duplicate labels are tested last, so a fault inside the window's declarations is reported
  // first.
  for (std::size_t j = 0; j < index; ++j)
    if (scene.windows[j].label.view() == w.label.view()) return PlatformError::DuplicateWindow;
  return PlatformError::Success;
}

}  // namespace

PlatformError checkAppScene(const AppScene& scene) noexcept {
  if (scene.windowCount > kMaxSceneWindows) return PlatformError::InvalidLayout;
  for (std::size_t i = 0; i < scene.windowCount; ++i)
    if (PlatformError e = checkWindow(scene, i); failed(e)) return e;
  // A scene has either no commands or two to five; the primary command is not part of this count.
  if (scene.commandCount == 1 || scene.commandCount > 5) return PlatformError::InvalidLayout;
  for (std::size_t i = 0; i < scene.commandCount; ++i) {
    if (PlatformError e = checkCommand(scene.commands[i]); failed(e)) return e;
    for (std::size_t j = 0; j < i; ++j)
      if (scene.commands[j].id.view() == scene.commands[i].id.view()) return PlatformError::DuplicateCommand;
  }
  if (scene.primaryCommandPresent != 0) {
    if (PlatformError e = checkCommand(scene.primaryCommand); failed(e)) return e;
    // The primary command's id must differ from the listed ones, so it cannot repeat one of them.
    for (std::size_t i = 0; i < scene.commandCount; ++i)
      if (scene.commands[i].id.view() == scene.primaryCommand.id.view()) return PlatformError::DuplicateCommand;
  }
  return PlatformError::Success;
}

namespace {

constexpr std::uint32_t kNameText = 0, kTitleText = 5, kUrlText = 7, kLabelText = 8;

// Bytes 0 and 1 are for the operation and byte 2 holds the family, which ask reads back. Zero
// filling makes unset fields go out as zeros rather than stale memory.
struct SceneRequest {
  std::uint8_t bytes[64] = {};
  explicit SceneRequest(std::uint8_t family) noexcept {
    put16(bytes, kShellAdmissionOperation);
    bytes[2] = family;
  }
};

// Clamps instead of truncating: a count of 0x100000001 becomes 0xFFFFFFFF, where a plain cast
// would give 1.
std::uint32_t saturated(std::size_t n) noexcept { return static_cast<std::uint32_t>(std::min<std::size_t>(n, 0xFFFFFFFFu)); }

// The first nonzero outcome of a request and the texts that follow it.
class SceneSender {
 public:
  explicit SceneSender(ExtensionHook hook) noexcept : hook_(hook) {}
  bool ask(const SceneRequest& r) noexcept {
    // Once an outcome is nonzero the hook is not asked again, so later calls cannot overwrite the
    // first refusal.
    if (outcome_ == 0) outcome_ = askShellAdmission(hook_, r.bytes, sizeof r.bytes, r.bytes[2]);
    return outcome_ == 0;
  }
  bool text(std::uint32_t family, const Text& t) noexcept {
    if (outcome_ == 0) outcome_ = streamAdmissionText(hook_, family, t.view());
    return outcome_ == 0;
  }
  std::uint32_t outcome() const noexcept { return outcome_; }

 private:
  ExtensionHook hook_;
  std::uint32_t outcome_ = 0;
};

void sendDeclaration(SceneSender& out, std::size_t window, std::size_t index, const ViewDeclaration& d) noexcept {
  SceneRequest r(3);
  r.bytes[3] = d.kind;
  put32(r.bytes + 4, saturated(window));
  put32(r.bytes + 8, saturated(index));
  bool anyGpu = false;
  for (const DeclaredSetting& g : d.gpu) anyGpu = anyGpu || g.present != 0;
  // These bits announce which optional texts follow; the label has no bit because it is always
  // sent. A declaration with a parent and a URL gives 1 + 32 = 33. For GPU settings only the fact
  // that one is present is sent.
  const std::uint32_t bits = (present(d.parent) ? 1u : 0u) | (present(d.role) ? 2u : 0u) |
                             (present(d.accessibilityLabel) ? 4u : 0u) | (present(d.text) ? 8u : 0u) |
                             (present(d.command) ? 16u : 0u) | (present(d.url) ? 32u : 0u) | (anyGpu ? 64u : 0u) |
                             ((d.reserved & 1u) != 0 ? 128u : 0u);
  put32(r.bytes + 12, bits);
  const OptionalFloat* sizes[6] = {&d.width, &d.height, &d.minWidth, &d.minHeight, &d.maxWidth, &d.maxHeight};
  for (int k = 0; k < 6; ++k) {
    if (sizes[k]->present == 0) continue;
    // Each size has a fixed slot, and the mask separates an absent size from a real 0. Width and
    // minHeight alone give mask 1 + 8 = 9, with floats at offsets 20 and 32.
    r.bytes[16] = static_cast<std::uint8_t>(r.bytes[16] | (1u << k));
    putF(r.bytes + 20 + 4 * k, sizes[k]->value);
  }
  // The texts must go in the same order as their bits above. An early return loses nothing,
  // because the outcome stays in the sender.
  if (!out.ask(r) || !out.text(kNameText, d.label)) return;
  if (present(d.parent) && !out.text(kNameText, d.parent)) return;
  if (present(d.role) && !out.text(kNameText, d.role)) return;
  if (present(d.accessibilityLabel) && !out.text(kLabelText, d.accessibilityLabel)) return;
  if (present(d.text) && !out.text(kTitleText, d.text)) return;
  if (present(d.command) && !out.text(kNameText, d.command)) return;
  if (present(d.url)) out.text(kUrlText, d.url);
}

void sendCommand(SceneSender& out, std::uint32_t index, const SceneCommand& c) noexcept {
  SceneRequest r(6);
  put32(r.bytes + 4, index);
  if (out.ask(r) && out.text(kNameText, c.id) && out.text(kTitleText, c.title)) out.text(kLabelText, c.reference);
}

}  // namespace

PlatformError admitSceneByHook(ExtensionHook hook, const AppScene& scene) noexcept {
  SceneSender out(hook);
  SceneRequest head(4);
  put32(head.bytes + 4, saturated(scene.windowCount));
  put32(head.bytes + 8, saturated(scene.commandCount));
  head.bytes[12] = scene.primaryCommandPresent != 0 ? 1 : 0;
  // The result can be ignored here, since each following loop tests outcome() before sending
  // anything.
  out.ask(head);
  for (std::size_t w = 0; w < scene.windowCount && out.outcome() == 0; ++w) {
    const SceneWindow& window = scene.windows[w];
    SceneRequest r(1);
    put32(r.bytes + 4, saturated(w));
    put32(r.bytes + 8, saturated(window.declarationCount));
    // This flag tells a present but empty title from an absent one, which the size alone may not
    // show.
    r.bytes[12] = present(window.title) ? 1 : 0;
    putF(r.bytes + 16, window.width);
    putF(r.bytes + 20, window.height);
    put64(r.bytes + 24, window.label.size);
    put64(r.bytes + 32, window.title.size);
    if (!out.ask(r) || !out.text(kNameText, window.label)) break;
    if (present(window.title) && !out.text(kTitleText, window.title)) break;
    for (std::size_t d = 0; d < window.declarationCount && out.outcome() == 0; ++d)
      sendDeclaration(out, w, d, window.declarations[d]);
  }
  for (std::size_t c = 0; c < scene.commandCount && out.outcome() == 0; ++c)
    sendCommand(out, saturated(c), scene.commands[c]);
  // The primary command goes last, with index 0xFFFFFFFF setting it apart from the listed
  // commands, which count from 0.
  if (scene.primaryCommandPresent != 0 && out.outcome() == 0) sendCommand(out, 0xFFFFFFFFu, scene.primaryCommand);
  return shellAdmissionOutcome(out.outcome());
}

}  // namespace ui::bridge
