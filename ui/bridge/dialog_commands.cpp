// "durezi-zad.dialog.": the open, save and message dialogs, checked before the platform shows
// them. The dialogs are modal: the request stays open until the user answers.
#include "ui/bridge/dialog_commands.h"

#include "ui/runtime/open_dialog_paths.h"
#include "ui/runtime/system_admission.h"

namespace ui::bridge {
namespace {

// Both the size of the local path buffer and the capacity told to the admission hook, so the hook
// judges the buffer that is really used. The save dialog's constant works the same way.
inline constexpr std::size_t kOpenDialogCapacity = 65'536;
inline constexpr std::size_t kSaveDialogCapacity = 4'096;

// Too long first, then a zero byte.
PlatformError checkDialogField(Text text, std::size_t limit) noexcept {
  // The limit itself is allowed: with 512, a title of 512 bytes passes and one of 513 fails.
  if (text.size > limit) return PlatformError::DialogFieldTooLarge;
  return text.view().find('\0') != std::string_view::npos ? PlatformError::InvalidDialogOptions
                                                          : PlatformError::Success;
}

// With the runtime's system admission hook set, the hook decides the request instead of the
// built-in checks: every text field, then the request (the bridge's filter lists are empty, so
// no filter is asked about).
bool hookDecides(const RuntimeState& runtime) noexcept { return runtime.hooks.systemAdmission != nullptr; }

// A missing field and an empty one both come out as empty text, so callers that must tell them
// apart read the field themselves, as the primary button does.
Text textField(BuiltinRequest& r, std::string_view name) noexcept {
  auto value = readJsonStringField(r.request.payload, name, r.scratch);
  return value ? Text(*value) : Text("");
}

// Exactly the token true; anything else, a string "true" included, is false.
bool boolField(BuiltinRequest& r, std::string_view name) noexcept {
  // The token is compared raw, with its quotes, which is why a JSON string does not match.
  auto raw = findJsonField(r.request.payload, name);
  return raw && *raw == "true";
}

// Returns JSON text for handleDialogCommands to put in the reply: "null", or an array of paths
// held in r.result. That view is good only until r.result is written again.
std::expected<std::string_view, PlatformError> runOpenFileDialog(BuiltinRequest& r) noexcept {
  OpenDialogOptions options{textField(r, "title"), textField(r, "defaultPath"), nullptr, 0,
                            boolField(r, "allowDirectories"), boolField(r, "allowMultiple")};
  PlatformError e;
  if (hookDecides(*r.router.runtime)) {
    const SystemField fields[] = {{SystemFieldKind::dialogTitle, options.title.view()},
                                  {SystemFieldKind::dialogPath, options.defaultPath.view()}};
    e = admitSystemRequest(r.router.runtime->hooks.systemAdmission, SystemRequestKind::openDialog,
                           kOpenDialogCapacity, fields);
  } else {
    // The first failing field decides the error, so the title's is reported when title and path
    // are both wrong.
    e = checkDialogField(options.title, 512);
    if (e == PlatformError::Success) e = checkDialogField(options.defaultPath, 4096);
  }
  if (e != PlatformError::Success) return std::unexpected(e);
  const PlatformInterface& platform = r.router.runtime->options.platform;
  // Looked at after the checks, so bad options are reported as such even on a platform without
  // this dialog.
  if (platform.slots.showOpenDialog == nullptr) return std::unexpected(PlatformError::UnsupportedService);
  char paths[kOpenDialogCapacity];
  // The byte total is clipped to the buffer's size before the reader gets it, so a larger number
  // from the platform cannot lead it past the end.
  std::size_t count = 0, bytes = 0;
  e = platform.slots.showOpenDialog(platform.context, &options, paths, sizeof paths, &count, &bytes);
  if (e != PlatformError::Success) return std::unexpected(e);
  BridgeWriter& out = r.result;
  out.reset();
  // The count decides about "null" and is not used again; from here on the reader finds the paths
  // in the bytes by itself.
  if (count == 0) return std::string_view("null");
  // The answer's layout is the platform interface's (ui/runtime/open_dialog_paths.h): paths
  // separated by line feeds, a line feed inside a name carried as a zero byte.
  OpenDialogPathReader reader{std::span<char>(paths, std::min(bytes, sizeof paths))};
  out.put('[');
  bool first = true;
  // An empty path is an element too and does not end the loop: /a, an empty path and /b give
  // ["/a","","/b"].
  while (auto path = reader.next()) {
    if (!first) out.put(',');
    first = false;
    writeBridgeJsonString(out, *path);
  }
  out.put(']');
  // The single writes are not checked; the writer keeps its failed state, so one look at the end
  // covers the whole array.
  if (out.failed) return std::unexpected(PlatformError::WriteFailed);
  return out.text();
}

// Follows the same order as the open dialog: fields, admission, slot, platform call. The answer is
// one JSON string instead of an array.
std::expected<std::string_view, PlatformError> runSaveFileDialog(BuiltinRequest& r) noexcept {
  SaveDialogOptions options{textField(r, "title"), textField(r, "defaultPath"), textField(r, "defaultName"), nullptr, 0};
  PlatformError e;
  if (hookDecides(*r.router.runtime)) {
    // The default name goes to the hook as a path, the same kind as defaultPath; the built-in
    // checks likewise give both 4,096 bytes.
    const SystemField fields[] = {{SystemFieldKind::dialogTitle, options.title.view()},
                                  {SystemFieldKind::dialogPath, options.defaultPath.view()},
                                  {SystemFieldKind::dialogPath, options.defaultName.view()}};
    e = admitSystemRequest(r.router.runtime->hooks.systemAdmission, SystemRequestKind::saveDialog,
                           kSaveDialogCapacity, fields);
  } else {
    e = checkDialogField(options.title, 512);
    if (e == PlatformError::Success) e = checkDialogField(options.defaultPath, 4096);
    if (e == PlatformError::Success) e = checkDialogField(options.defaultName, 4096);
  }
  if (e != PlatformError::Success) return std::unexpected(e);
  const PlatformInterface& platform = r.router.runtime->options.platform;
  if (platform.slots.showSaveDialog == nullptr) return std::unexpected(PlatformError::UnsupportedService);
  char path[kSaveDialogCapacity];
  Text chosen{};
  e = platform.slots.showSaveDialog(platform.context, &options, path, sizeof path, &chosen);
  if (e != PlatformError::Success) return std::unexpected(e);
  if (chosen.empty()) return std::string_view("null");  // cancelled: no path, or an empty one
  // The path buffer is local to this function, so the chosen text is written into r.result before
  // returning and no view of it is handed out.
  r.result.reset();
  if (writeBridgeJsonString(r.result, chosen.view()) != PlatformError::Success)
    return std::unexpected(PlatformError::WriteFailed);
  return r.result.text();
}

// Fills the dialog from the payload and leaves all checking to showAdmittedMessageDialog, so the
// bridge and the application's own message boxes obey the same limits.
std::expected<std::string_view, PlatformError> runMessageDialogCommand(BuiltinRequest& r) noexcept {
  MessageDialog dialog{};
  dialog.title = textField(r, "title");
  dialog.message = textField(r, "message");
  dialog.informativeText = textField(r, "informativeText");
  // Read directly because missing and empty differ here: a missing button becomes "OK", while an
  // empty one is passed on and refused by the built-in checks.
  auto primary = readJsonStringField(r.request.payload, "primaryButton", r.scratch);
  dialog.primaryButton = primary ? Text(*primary) : Text("OK");
  dialog.secondaryButton = textField(r, "secondaryButton");
  dialog.tertiaryButton = textField(r, "tertiaryButton");
  // Compared byte for byte. A style that is missing, unknown or in other case, such as "Critical",
  // gives info and no error.
  const std::string_view style = textField(r, "style").view();
  dialog.style = style == "warning"    ? MessageDialogStyle::warning
                 : style == "critical" ? MessageDialogStyle::critical
                                       : MessageDialogStyle::info;
  std::uint32_t button = 0;
  PlatformError e = showAdmittedMessageDialog(*r.router.runtime, dialog, &button);
  if (e != PlatformError::Success) return std::unexpected(e);
  // The quotes belong to the value, since the result goes into the reply as JSON. Numbers above 1
  // all read as tertiary.
  return std::string_view(button == 0 ? "\"primary\"" : button == 1 ? "\"secondary\"" : "\"tertiary\"");
}

}  // namespace

// Takes the runtime and not a bridge request, so code without a request can call it. *button is 0
// after a refusal too, which is also the primary button's number, so callers must look at the
// returned error first.
PlatformError showAdmittedMessageDialog(RuntimeState& runtime, const MessageDialog& dialog,
                                        std::uint32_t* button) noexcept {
  *button = 0;
  PlatformError e;
  if (hookDecides(runtime)) {
    // The primary button has a kind apart from the other two, which the built-in checks allow to
    // be empty.
    const SystemField fields[] = {{SystemFieldKind::dialogTitle, dialog.title.view()},
                                  {SystemFieldKind::messageText, dialog.message.view()},
                                  {SystemFieldKind::messageText, dialog.informativeText.view()},
                                  {SystemFieldKind::primaryButton, dialog.primaryButton.view()},
                                  {SystemFieldKind::otherButton, dialog.secondaryButton.view()},
                                  {SystemFieldKind::otherButton, dialog.tertiaryButton.view()}};
    // The capacity is 0 because this dialog answers with a button number and fills no text buffer.
    e = admitSystemRequest(runtime.hooks.systemAdmission, SystemRequestKind::messageDialog, 0, fields);
  } else {
    e = checkDialogField(dialog.title, 512);
    if (e == PlatformError::Success) e = checkDialogField(dialog.message, 4096);
    if (e == PlatformError::Success) e = checkDialogField(dialog.informativeText, 4096);
    // Needs its own line, as checkDialogField accepts empty text.
    if (e == PlatformError::Success && dialog.primaryButton.empty()) e = PlatformError::InvalidDialogOptions;
    if (e == PlatformError::Success) e = checkDialogField(dialog.primaryButton, 128);
    if (e == PlatformError::Success) e = checkDialogField(dialog.secondaryButton, 128);
    if (e == PlatformError::Success) e = checkDialogField(dialog.tertiaryButton, 128);
  }
  if (e != PlatformError::Success) return e;
  const PlatformInterface& platform = runtime.options.platform;
  if (platform.slots.showMessageDialog == nullptr) return PlatformError::UnsupportedService;
  return platform.slots.showMessageDialog(platform.context, &dialog, button);
}

// Each runner returns either finished JSON or an error, and the reply is written here in one
// place.
std::string_view handleDialogCommands(BuiltinRequest& r) noexcept {
  const std::string_view command = r.request.command;
  std::expected<std::string_view, PlatformError> result;
  // Names are matched exactly, case included, so "durezi-zad.dialog.openfile" is an unknown
  // command.
  if (command == "durezi-zad.dialog.openFile") result = runOpenFileDialog(r);
  else if (command == "durezi-zad.dialog.saveFile") result = runSaveFileDialog(r);
  else if (command == "durezi-zad.dialog.showMessage") result = runMessageDialogCommand(r);
  else return writeBridgeError(r.reply, r.request.id, BridgeErrorCode::unknown_command, "Unknown dialog command");
  if (!result) return writeGroupError(r, result.error());
  return writeBridgeResult(r.reply, r.request.id, *result);
}

}  // namespace ui::bridge
