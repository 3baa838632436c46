// The OS, credentials and clipboard groups: thin checks over the platform's service operations.
#include <cstring>

#include "ui/bridge/bridge_router.h"
#include "ui/runtime/clipboard_admission.h"
#include "ui/runtime/runtime_commands.h"
#include "ui/runtime/system_admission.h"

namespace ui::bridge {
namespace {

std::string_view trueResult(BuiltinRequest& r, PlatformError e) noexcept {
  if (e != PlatformError::Success) return writeGroupError(r, e);
  return writeBridgeResult(r.reply, r.request.id, "true");
}

bool hasZeroByte(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

bool isValidUtf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7Fu >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(text[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3Fu);
    }
    const std::uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// ---- OS ----

// A member that is there must be a readable string; an absent one is empty.
bool optionalString(BuiltinRequest& r, std::string_view name, std::string_view* out) noexcept {
  *out = {};
  if (!findJsonField(r.request.payload, name)) return true;
  auto value = readJsonStringField(r.request.payload, name, r.scratch);
  if (!value) return false;
  *out = *value;
  return true;
}

PlatformError checkField(std::string_view value, std::size_t limit, PlatformError tooLarge,
                         PlatformError invalid) noexcept {
  if (value.size() > limit) return tooLarge;
  return hasZeroByte(value) ? invalid : PlatformError::Success;
}

struct NotificationTexts {
  std::string_view id, title, subtitle, body, actionLabel, actionCommand;
};
PlatformError admitNotification(const RuntimeState& runtime, const NotificationTexts& n) noexcept;

std::string_view showNotification(BuiltinRequest& r) noexcept {
  // A page may name an action command only when it may invoke commands itself. Any non-empty
  // value counts, so an undecodable one cannot slip past the check.
  // With the built-in route hook the hook decides whether the page may attach an action.
  auto rawAction = findJsonField(r.request.payload, "actionCommand");
  const ExtensionHook routeHook = r.router.runtime->hooks.builtinRoute;
  if (rawAction && *rawAction != "\"\"" &&
      !(routeHook != nullptr
            ? askNotificationAdmission(routeHook, r.origin)
            : admitBridgeCommand(r.router.runtime->hooks.bridgeAuthorization,
                                 r.router.settings.config.present ? r.router.settings.config.policy
                                                                  : CommandPolicySettings{},
                                 r.router.settings.admission, "durezi-zad.command.invoke", r.origin, "command")))
    return writeBridgeError(r.reply, r.request.id, BridgeErrorCode::permission_denied,
                            "Notification actions require command invoke permission");
  const PlatformError invalid = PlatformError::InvalidNotificationOptions;
  auto title = readJsonStringField(r.request.payload, "title", r.scratch);
  if (!title) return writeGroupError(r, invalid);
  std::string_view subtitle, body, id, actionLabel, actionCommand;
  bool readable = optionalString(r, "subtitle", &subtitle) &&
                  optionalString(r, findJsonField(r.request.payload, "body") ? "body" : "message", &body) &&
                  optionalString(r, "id", &id) && optionalString(r, "actionLabel", &actionLabel) &&
                  optionalString(r, "actionCommand", &actionCommand);
  if (!readable) return writeGroupError(r, invalid);
  PlatformError e = admitNotification(*r.router.runtime, {id, *title, subtitle, body, actionLabel, actionCommand});
  if (e != PlatformError::Success) return writeGroupError(r, e);
  const PlatformInterface& platform = r.router.runtime->options.platform;
  if (platform.slots.showNotification == nullptr) return trueResult(r, PlatformError::UnsupportedService);
  const Notification record{id, *title, subtitle, body, actionLabel, actionCommand};
  return trueResult(r, platform.slots.showNotification(platform.context, &record));
}

// The notification's texts before the platform sees them: the system admission hook when set,
// else the lengths, zero bytes and the action's pairing and command name.
PlatformError admitNotification(const RuntimeState& runtime, const NotificationTexts& n) noexcept {
  if (runtime.hooks.systemAdmission != nullptr) {
    const SystemField fields[] = {{SystemFieldKind::notificationId, n.id},
                                  {SystemFieldKind::notificationTitle, n.title},
                                  {SystemFieldKind::notificationSubtitle, n.subtitle},
                                  {SystemFieldKind::notificationBody, n.body},
                                  {SystemFieldKind::notificationActionLabel, n.actionLabel},
                                  {SystemFieldKind::notificationActionCommand, n.actionCommand}};
    return admitSystemRequest(runtime.hooks.systemAdmission, SystemRequestKind::notification, 0, fields);
  }
  const PlatformError invalid = PlatformError::InvalidNotificationOptions;
  const PlatformError tooLarge = PlatformError::NotificationFieldTooLarge;
  const std::string_view id = n.id, title = n.title, subtitle = n.subtitle, body = n.body;
  const std::string_view actionLabel = n.actionLabel, actionCommand = n.actionCommand;
  PlatformError e = title.empty() ? invalid : PlatformError::Success;
  if (e == PlatformError::Success) e = checkField(id, 128, tooLarge, invalid);
  if (e == PlatformError::Success) e = checkField(title, 128, tooLarge, invalid);
  if (e == PlatformError::Success) e = checkField(subtitle, 128, tooLarge, invalid);
  if (e == PlatformError::Success) e = checkField(body, 1024, tooLarge, invalid);
  if (e == PlatformError::Success) e = checkField(actionLabel, 128, tooLarge, invalid);
  if (e == PlatformError::Success) e = checkField(actionCommand, 128, tooLarge, invalid);
  if (e == PlatformError::Success && !actionCommand.empty()) {
    e = actionLabel.empty() ? invalid : validateCommandSegment(actionCommand);
  }
  if (e == PlatformError::Success && actionCommand.empty() && !actionLabel.empty()) e = invalid;
  return e;
}

std::string_view pathCommand(BuiltinRequest& r, PlatformError (*PlatformSlots::*slot)(void*, Text),
                             PlatformError invalid, PlatformError tooLarge) noexcept {
  auto path = readJsonStringField(r.request.payload, "path", r.scratch);
  if (!path) return trueResult(r, invalid);
  if (const ExtensionHook hook = r.router.runtime->hooks.systemAdmission) {
    // One text: the field's own decision, with no request after it.
    const SystemFieldKind kind = invalid == PlatformError::InvalidRevealPath ? SystemFieldKind::revealPath
                                                                             : SystemFieldKind::recentDocumentPath;
    if (PlatformError e = systemAdmissionError(askSystemField(hook, kind, *path)); e != PlatformError::Success)
      return trueResult(r, e);
  } else if (path->empty() || hasZeroByte(*path)) {
    return trueResult(r, invalid);
  } else if (path->size() > 4096) {
    return trueResult(r, tooLarge);
  }
  const PlatformInterface& platform = r.router.runtime->options.platform;
  if (platform.slots.*slot == nullptr) return trueResult(r, PlatformError::UnsupportedService);
  return trueResult(r, (platform.slots.*slot)(platform.context, Text(*path)));
}

// ---- credentials ----

// The longest secret a page may store or read back.
inline constexpr std::size_t kMaxCredentialSecretBytes = 2'560;

struct CredentialFields {
  std::string_view service, account, secret;
};

PlatformError checkCredentialField(std::string_view value, std::size_t limit) noexcept {
  if (value.empty()) return PlatformError::InvalidCredentialOptions;
  if (value.size() > limit) return PlatformError::CredentialFieldTooLarge;
  return hasZeroByte(value) ? PlatformError::InvalidCredentialOptions : PlatformError::Success;
}

PlatformError readCredentialFields(BuiltinRequest& r, bool withSecret, CredentialFields* out) noexcept {
  auto service = readJsonStringField(r.request.payload, "service", r.scratch);
  if (!service) return PlatformError::InvalidCredentialOptions;
  auto account = readJsonStringField(r.request.payload, "account", r.scratch);
  if (!account) return PlatformError::InvalidCredentialOptions;
  std::optional<std::string_view> secret;
  if (withSecret) {
    secret = readJsonStringField(r.request.payload, "secret", r.scratch);
    if (!secret) secret = readJsonStringField(r.request.payload, "value", r.scratch);
    if (!secret) return PlatformError::InvalidCredentialOptions;
  }
  PlatformError e = checkCredentialField(*service, 128);
  if (e == PlatformError::Success) e = checkCredentialField(*account, 256);
  if (e == PlatformError::Success && withSecret) e = checkCredentialField(*secret, kMaxCredentialSecretBytes);
  // The store names its entries with these bytes: text that is not UTF-8 is refused as a field
  // the store cannot take.
  if (e == PlatformError::Success && (!isValidUtf8(*service) || !isValidUtf8(*account)))
    e = PlatformError::CredentialFieldTooLarge;
  if (e != PlatformError::Success) return e;
  *out = {*service, *account, secret.value_or(std::string_view())};
  return PlatformError::Success;
}

// The store's answer as the reply sees it.
PlatformError credentialStatus(PlatformError e) noexcept {
  switch (e) {
    case PlatformError::Success:
    case PlatformError::CredentialNotFound:
      return e;
    case PlatformError::PermissionDenied:
    case PlatformError::AccessDenied:
      return PlatformError::PermissionDenied;
    case PlatformError::NoSpaceLeft:
    case PlatformError::InvalidCredentialOptions:
    case PlatformError::CredentialFieldTooLarge:
      return PlatformError::CredentialFieldTooLarge;
    case PlatformError::UnsupportedService:
    case PlatformError::CredentialStoreLocked:
      return PlatformError::UnsupportedService;
    default:
      return PlatformError::CredentialStoreFailed;
  }
}

// ---- clipboard ----

std::optional<std::string_view> firstString(BuiltinRequest& r, std::initializer_list<std::string_view> names,
                                            JsonScratch& scratch) noexcept {
  for (std::string_view name : names)
    if (auto value = readJsonStringField(r.request.payload, name, scratch)) return value;
  return std::nullopt;
}

}  // namespace

std::string_view handleOsCommands(BuiltinRequest& r) noexcept {
  const std::string_view command = r.request.command;
  const PlatformInterface& platform = r.router.runtime->options.platform;
  if (command == "durezi-zad.os.openUrl") {
    auto url = readJsonStringField(r.request.payload, "url", r.scratch);
    if (!url) return trueResult(r, PlatformError::InvalidExternalUrl);
    return trueResult(r, openExternalUrl(r.router.runtime->hooks.bridgeAuthorization, r.router.settings.externalUrls,
                                         platform, *url));
  }
  if (command == "durezi-zad.os.showNotification") return showNotification(r);
  if (command == "durezi-zad.os.revealPath")
    return pathCommand(r, &PlatformSlots::revealPath, PlatformError::InvalidRevealPath,
                       PlatformError::RevealPathTooLarge);
  if (command == "durezi-zad.os.addRecentDocument")
    return pathCommand(r, &PlatformSlots::addRecentDocument, PlatformError::InvalidRecentDocumentPath,
                       PlatformError::RecentDocumentPathTooLarge);
  if (command == "durezi-zad.os.clearRecentDocuments") {
    if (platform.slots.clearRecentDocuments == nullptr) return trueResult(r, PlatformError::UnsupportedService);
    return trueResult(r, platform.slots.clearRecentDocuments(platform.context));
  }
  return writeBridgeError(r.reply, r.request.id, BridgeErrorCode::unknown_command, "Unknown OS command");
}

std::string_view handleCredentialCommands(BuiltinRequest& r) noexcept {
  const std::string_view command = r.request.command;
  const bool set = command == "durezi-zad.credentials.set";
  const bool get = command == "durezi-zad.credentials.get";
  const bool remove = command == "durezi-zad.credentials.delete";
  if (!set && !get && !remove)
    return writeBridgeError(r.reply, r.request.id, BridgeErrorCode::unknown_command, "Unknown credentials command");
  CredentialFields fields;
  PlatformError e = readCredentialFields(r, set, &fields);
  if (e != PlatformError::Success) return writeGroupError(r, e);
  const PlatformInterface& platform = r.router.runtime->options.platform;
  const PlatformSlots& s = platform.slots;
  const CredentialKey key{fields.service, fields.account};
  if (set) {
    const CredentialRecord record{fields.service, fields.account, fields.secret};
    e = credentialStatus(s.setCredential ? s.setCredential(platform.context, &record) : PlatformError::UnsupportedService);
    return trueResult(r, e);
  }
  if (remove) {
    e = credentialStatus(s.deleteCredential ? s.deleteCredential(platform.context, &key)
                                            : PlatformError::UnsupportedService);
    if (e == PlatformError::CredentialNotFound) return writeBridgeResult(r.reply, r.request.id, "false");
    return trueResult(r, e);
  }
  char secret[kMaxCredentialSecretBytes];
  Text out{};
  e = s.getCredential ? s.getCredential(platform.context, &key, secret, sizeof secret, &out)
                      : PlatformError::UnsupportedService;
  if (e == PlatformError::Success && out.size > sizeof secret) e = PlatformError::NoSpaceLeft;
  e = credentialStatus(e);
  if (e == PlatformError::CredentialNotFound) return writeBridgeResult(r.reply, r.request.id, "null");
  if (e != PlatformError::Success) return writeGroupError(r, e);
  r.result.reset();
  if (writeBridgeJsonString(r.result, out.view()) != PlatformError::Success)
    return writeGroupError(r, PlatformError::WriteFailed);
  std::string_view reply = writeBridgeResult(r.reply, r.request.id, r.result.text());
  std::memset(secret, 0, sizeof secret);  // the secret leaves only in the reply
  return reply;
}

std::string_view handleClipboardCommands(BuiltinRequest& r) noexcept {
  const std::string_view command = r.request.command;
  RuntimeState& runtime = *r.router.runtime;
  const bool readText = command == "durezi-zad.clipboard.readText";
  const bool read = command == "durezi-zad.clipboard.read";
  const bool writeText = command == "durezi-zad.clipboard.writeText";
  const bool write = command == "durezi-zad.clipboard.write";
  if (readText || read) {
    std::string_view mimeType = "text/plain";
    char typeStore[128];
    JsonScratch typeScratch{typeStore, sizeof typeStore};
    if (read)
      if (auto named = firstString(r, {"mimeType", "type"}, typeScratch)) mimeType = *named;
    ClipboardReadResult got = admitClipboardRead(runtime, Text(mimeType), r.scratch.data, r.scratch.capacity);
    if (got.error != PlatformError::Success) return writeGroupError(r, got.error);
    r.result.reset();
    if (read) {
      r.result.put("{\"mimeType\":");
      writeBridgeJsonString(r.result, mimeType);
      r.result.put(",\"data\":");
    }
    writeBridgeJsonString(r.result, got.data.view());
    if (read) r.result.put('}');
    if (r.result.failed) return writeGroupError(r, PlatformError::NoSpaceLeft);
    return writeBridgeResult(r.reply, r.request.id, r.result.text());
  }
  if (writeText || write) {
    std::string_view mimeType = "text/plain";
    if (write)
      if (auto named = firstString(r, {"mimeType", "type"}, r.scratch)) mimeType = *named;
    auto data = writeText ? firstString(r, {"text", "data", "value"}, r.scratch)
                          : firstString(r, {"data", "text", "value"}, r.scratch);
    if (!data) return trueResult(r, PlatformError::InvalidClipboardOptions);
    return trueResult(r, admitClipboardWrite(runtime, {Text(mimeType), Text(*data)}));
  }
  return writeBridgeError(r.reply, r.request.id, BridgeErrorCode::unknown_command, "Unknown clipboard command");
}

}  // namespace ui::bridge
