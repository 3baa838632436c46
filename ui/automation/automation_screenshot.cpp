/*
 * Turns a screenshot command into a PNG in the automation folder. takeAutomationScreenshot
 * resolves the view, measures its frame, renders it into heap buffers, encodes it and passes the
 * bytes to writeScreenshotFile, which puts the file in place. Every step returns early on error,
 * and the journal and log records come last, so they are written only for a file that was
 * published.
 */
#include "ui/automation/automation_screenshot.h"

#include <cstring>
#include <memory>
#include <new>

#include "platform/hash/wyhash.h"
#include "ui/automation/argument_decoding.h"
#include "ui/automation/surface_views.h"
#include "ui/frame/frame_render.h"
#include "ui/runtime/png_writer.h"
#include "ui/runtime/runtime_delivery.h"
#include "ui/session_journal/session_recorder.h"

namespace ui::automation {
namespace {

// The fixed name buffers rely on this limit: 11 bytes of prefix, 64 of label and 4 of suffix make
// 79, within 128, and ".tmp" makes 83, within 160. Recheck them before raising it, because
// fileName has no bounds check.
constexpr std::size_t kMaxLabelBytes = 64;
constexpr std::size_t kPathCapacity = 256;

bool keptInName(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// "screenshot-" + sanitized label + ".png" into name (128 bytes); its length.
std::size_t fileName(std::string_view label, char* name) noexcept {
  constexpr std::string_view kPrefix = "screenshot-", kSuffix = ".png";
  std::size_t n = 0;
  std::memcpy(name, kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  // Replaces byte for byte, so the length stays that of the label and no path separator gets into
  // the name. "a/b c" becomes "screenshot-a-b-c.png"; labels that differ only in replaced bytes
  // share one file.
  for (char c : label) name[n++] = keptInName(c) ? c : '-';
  std::memcpy(name + n, kSuffix.data(), kSuffix.size());
  return n + kSuffix.size();
}

// Gives null rather than throwing, which lets the noexcept callers answer OutOfMemory. The bytes
// are not initialized.
std::unique_ptr<std::uint8_t[]> allocateBytes(std::uint64_t n) noexcept {
  return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[n]);
}

}  // namespace

std::string screenshotFileName(std::string_view label) {
  char name[128];
  // Too long a label gives an empty string. An empty label still gives "screenshot-.png" here,
  // though writeScreenshotFile refuses it.
  if (label.size() > kMaxLabelBytes) return {};
  return std::string(name, fileName(label, name));
}

PlatformError writeScreenshotFile(const AutomationSettings& settings, std::string_view label, Text png) noexcept {
  const IoInterface io = settings.io;
  if (io.operations == nullptr) return PlatformError::UnsupportedService;
  const Text folder(settings.folder, settings.folderLength);
  if (PlatformError e = io.operations->createDirectoryPath(io.context, folder); failed(e)) return e;
  if (label.empty()) return PlatformError::InvalidCommand;
  if (label.size() > kMaxLabelBytes) return PlatformError::CommandTooLarge;
  char name[128], temporary[160];
  const std::size_t nameLength = fileName(label, name);
  std::memcpy(temporary, name, nameLength);
  std::memcpy(temporary + nameLength, ".tmp", 4);
  char finalStore[kPathCapacity], temporaryStore[kPathCapacity];
  Text finalPath, temporaryPath;
  if (PlatformError e = joinPath(finalStore, sizeof finalStore, folder, Text(name, nameLength), &finalPath); failed(e))
    return e;
  if (PlatformError e =
          joinPath(temporaryStore, sizeof temporaryStore, folder, Text(temporary, nameLength + 4), &temporaryPath);
      failed(e))
    return e;
  // Written under the temporary name and then renamed, so a program watching for the final name
  // does not find a half-written PNG.
  if (PlatformError e = io.operations->writeFileWhole(io.context, temporaryPath, png); failed(e)) return e;
  return io.operations->rename(io.context, temporaryPath, finalPath);
}

PlatformError takeAutomationScreenshot(RuntimeState& state, std::string_view arguments) noexcept {
  if (state.options.automationEnabled == 0) return PlatformError::Success;
  const auto decoded = decodeScreenshotArguments(state.hooks.automationConversion, arguments);
  if (failed(decoded.error)) return decoded.error;
  const ScreenshotArguments& a = decoded.record;
  // The label rule comes before anything is rendered.
  if (a.label.size() > kMaxLabelBytes) return PlatformError::CommandTooLarge;
  const auto view = resolveSurfaceViewByLabel(state, a.label);
  if (!view) return view.error();
  const frame::FrameScale scale{a.scale, a.scaleGiven};
  const std::uint64_t windowId = state.views[*view].windowId;
  const frame::FramePixelSize size = frame::measureFramePixels(state, windowId, a.label, scale);
  if (failed(size.error)) return size.error;
  std::unique_ptr<std::uint8_t[]> pixels, scratch;
  // An empty frame skips the allocation and passes null buffers of size zero; the renderer's error
  // or the dimension check below then ends the command.
  if (size.bytes != 0) {
    pixels = allocateBytes(size.bytes);
    scratch = allocateBytes(size.bytes);
    if (pixels == nullptr || scratch == nullptr) return PlatformError::OutOfMemory;
  }
  const frame::RenderedFrame rendered =
      frame::renderFrameToPixels(state, windowId, a.label, scale, pixels.get(), size.bytes, scratch.get(), size.bytes);
  if (failed(rendered.error)) return rendered.error;
  // Must precede the casts to 32 bits, which would otherwise cut off an oversized value unnoticed.
  if (rendered.width == 0 || rendered.height == 0 || rendered.width > kMaxPngDimension ||
      rendered.height > kMaxPngDimension)
    return PlatformError::InvalidPngDimensions;
  const auto width = static_cast<std::uint32_t>(rendered.width), height = static_cast<std::uint32_t>(rendered.height);
  const std::uint64_t pngBytes = pngFileLength(width, height);
  std::unique_ptr<std::uint8_t[]> png = allocateBytes(pngBytes);
  if (png == nullptr) return PlatformError::OutOfMemory;
  // The writer gets a buffer of exactly the computed file length, so pngFileLength and writePng
  // have to agree on the layout.
  ByteWriter out{reinterpret_cast<char*>(png.get()), static_cast<std::size_t>(pngBytes)};
  if (PlatformError e = writePng(out, width, height, rendered.pixels, static_cast<std::size_t>(rendered.bytes));
      failed(e))
    return e;
  const Text bytes = out.buffered();
  if (PlatformError e = writeScreenshotFile(state.options.automation, a.label, bytes); failed(e)) return e;
  // The journal gets the hash and length of the PNG, not the image. A command without a scale is
  // recorded as 1.0.
  if (state.journalRecorder != nullptr)
    writeJournalScreenshot(*static_cast<SessionRecorder*>(state.journalRecorder), Text(a.label),
                           platform::hash::wyhash(bytes.view()), bytes.size, a.scaleGiven ? a.scale : 1.0f);
  if (state.options.logEnabled) {
    const LogField fields[] = {logText("view", a.label), logUint("width", width), logUint("height", height),
                               logUint("bytes", bytes.size)};
    emitObserverRecord(state, "automation.screenshot", "screenshot published", fields, 4);
  }
  return PlatformError::Success;
}

}  // namespace ui::automation
