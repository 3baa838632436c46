/*
 * Writes the automation text files from a snapshot, each through the same steps: a text function
 * fills a ByteWriter, the writer drains into a string, and the string goes to the IO interface as
 * one whole file. publishAutomationSnapshot is the entry for a running program and captures the
 * snapshot first. Errors are returned at once, so the order of the calls decides which files are
 * new after a failure.
 */
#include "ui/automation/snapshot_files.h"

#include <new>
#include <string>

#include "ui/automation/automation_status.h"
#include "ui/snapshot/accessibility_text.h"
#include "ui/snapshot/snapshot_program.h"
#include "ui/runtime/byte_writer.h"

namespace ui::automation {
namespace {

constexpr std::size_t kPathCapacity = 256;

// A growable text buffer behind a ByteWriter: the writer's own buffer is a small stack block
// drained into the string.
struct GrowingText {
  std::string text;
  // Runs inside noexcept code, so a failed allocation has to become an error code here; an
  // escaping exception would end the process.
  static PlatformError drain(void* context, const char* bytes, std::size_t length) noexcept {
    try {
      static_cast<GrowingText*>(context)->text.append(bytes, length);
    } catch (const std::bad_alloc&) {
      return PlatformError::OutOfMemory;
    }
    return PlatformError::Success;
  }
};

using TextWriter = PlatformError (*)(const RuntimeSnapshot&, ByteWriter&) noexcept;

// The whole text is built in memory before the file is touched, so a failing text function or a
// path that is too long leaves the old file as it was. initialBytes is only a first reservation,
// and the string grows past it.
PlatformError writeOneFile(const AutomationSettings& settings, const RuntimeSnapshot& snapshot, Text name,
                           std::size_t initialBytes, TextWriter writeText) noexcept {
  GrowingText grown;
  try {
    grown.text.reserve(initialBytes);
  } catch (const std::bad_alloc&) {
    return PlatformError::OutOfMemory;
  }
  char chunk[4096];
  ByteWriter out{chunk, sizeof chunk, 0, &grown, GrowingText::drain};
  if (PlatformError e = writeText(snapshot, out); failed(e)) return e;
  // The tail of the text still sits in chunk until this flush; without it a text shorter than 4096
  // bytes could be lost entirely.
  if (PlatformError e = out.flush(); failed(e)) return e;
  char pathStore[kPathCapacity];
  Text path;
  if (PlatformError e = joinPath(pathStore, sizeof pathStore, Text(settings.folder, settings.folderLength), name, &path);
      failed(e))
    return e;
  return settings.io.operations->writeFileWhole(settings.io.context, path, Text(grown.text));
}

PlatformError writeStatusText(const RuntimeSnapshot& s, ByteWriter& out) noexcept { return writeAutomationStatus(s, out); }
PlatformError writeAccessibilityText(const RuntimeSnapshot& s, ByteWriter& out) noexcept {
  return writeAccessibilitySnapshot(s, out);
}

}  // namespace

// A compiled program, when the snapshot carries one, replaces the built-in format completely.
// Otherwise the title goes out as it is, without escaping, and zero windows give an empty text.
PlatformError writeWindowList(const RuntimeSnapshot& s, ByteWriter& out) noexcept {
  if (s.compiledProgram != nullptr) return runSnapshotProgram(s.compiledProgram, s, SnapshotTextMode::windows, out);
  for (std::uint64_t k = 0; k < s.windowCount; ++k) {
    const SnapshotWindow& w = s.windows[k];
    PlatformError e = out.write(Text("window @w"));
    if (!failed(e)) e = out.writeUnsigned(w.id);
    if (!failed(e)) e = out.write(Text(" \""));
    if (!failed(e)) e = out.write(w.title);
    if (!failed(e)) e = out.write(Text(w.focused ? "\" focused=true\n" : "\" focused=false\n"));
    if (failed(e)) return e;
  }
  return PlatformError::Success;
}

PlatformError writeAutomationSnapshotFiles(const AutomationSettings& settings, const RuntimeSnapshot& snapshot) noexcept {
  const IoInterface io = settings.io;
  // Checked before anything is created, so a missing operation leaves no folder behind.
  if (io.operations == nullptr || io.operations->createDirectoryPath == nullptr ||
      io.operations->writeFileWhole == nullptr)
    return PlatformError::UnsupportedService;
  if (PlatformError e = io.operations->createDirectoryPath(io.context, Text(settings.folder, settings.folderLength));
      failed(e))
    return e;
  if (PlatformError e = writeOneFile(settings, snapshot, Text("snapshot.txt"), 16 * 1024, writeStatusText); failed(e))
    return e;
  if (PlatformError e = writeOneFile(settings, snapshot, Text("accessibility.txt"), 16 * 1024, writeAccessibilityText);
      failed(e))
    return e;
  return writeOneFile(settings, snapshot, Text("windows.txt"), 1024, writeWindowList);
}

// The label travels in two integer words of the settings: word6 holds the address of its first
// byte and word7 its length.
Text automationSnapshotLabel(const AutomationSettings& settings) noexcept {
  return Text(reinterpret_cast<const char*>(settings.word6), static_cast<std::size_t>(settings.word7));
}

// Stores the address and not the characters, so the label's bytes must stay alive and in place for
// as long as the settings are used.
void setAutomationSnapshotLabel(AutomationSettings& settings, Text label) noexcept {
  settings.word6 = reinterpret_cast<std::uintptr_t>(label.data);
  settings.word7 = label.size;
}

PlatformError publishAutomationSnapshot(RuntimeState& state) noexcept {
  // Returns before the capture, so with automation off the shared snapshot pools are left
  // untouched.
  if (state.options.automationEnabled == 0) return PlatformError::Success;
  RuntimeSnapshot snapshot;
  captureRuntimeSnapshot(snapshot, state, automationSnapshotLabel(state.options.automation));
  return writeAutomationSnapshotFiles(state.options.automation, snapshot);
}

}  // namespace ui::automation
