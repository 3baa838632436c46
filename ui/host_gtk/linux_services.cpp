// The platform's small services on Linux: credentials in the Secret Service, URLs and files
// opened with their default handlers, a path shown in the file manager, the recent-documents
// list and local date and time text. None of them keeps state of its own.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <array>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/secret_store/secret_store.h"
#include "ui/host_gtk/linux_platform.h"

namespace ui::host_gtk {
namespace {

namespace secrets = platform::secret_store;

// The largest secret the store takes: the largest token the application keeps.
constexpr std::size_t kMaxSecretBytes = 16'384;

// The number of UTF-16 code units of a UTF-8 text, or -1 when it is not valid UTF-8.
long utf16Length(std::string_view s) {
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return -1;
  long units = 0;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) ++units;  // a lead byte starts a code point
    if (b >= 0xF0) ++units;           // four-byte sequences need a surrogate pair
  }
  return units;
}

// Zeroes a buffer that held a secret before it goes; the compiler may not drop the stores.
void wipe(char* data, std::size_t size) {
  volatile char* p = data;
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

PlatformError storeError(secrets::SecretStoreError e, PlatformError invalid) {
  switch (e) {
    case secrets::SecretStoreError::Unavailable: return PlatformError::UnsupportedService;
    case secrets::SecretStoreError::NotFound: return PlatformError::CredentialNotFound;
    case secrets::SecretStoreError::TooLarge: return PlatformError::NoSpaceLeft;
    case secrets::SecretStoreError::Locked: return PlatformError::CredentialStoreLocked;
    case secrets::SecretStoreError::InvalidArgument: return invalid;
    case secrets::SecretStoreError::Failed: return PlatformError::CredentialStoreFailed;
  }
  return PlatformError::CredentialStoreFailed;
}

bool validKey(std::string_view service, std::string_view account) {
  return !service.empty() && !account.empty() && utf16Length(service) >= 0 && utf16Length(account) >= 0;
}

PlatformError linuxSetCredential(void*, const CredentialRecord* r) {
  const std::string_view service = r->service.view(), account = r->account.view(), secret = r->secret.view();
  if (!validKey(service, account)) return PlatformError::CredentialStoreFailed;
  if (secret.size() > kMaxSecretBytes) return PlatformError::CredentialFieldTooLarge;
  auto stored = secrets::storeSecret(service, account, credentialTargetName(service, account), secret);
  return stored ? PlatformError::Success : storeError(stored.error(), PlatformError::CredentialStoreFailed);
}

PlatformError linuxGetCredential(void*, const CredentialKey* key, char* buffer, std::size_t capacity, Text* out) {
  *out = Text("", 0);
  const std::string_view service = key->service.view(), account = key->account.view();
  if (!validKey(service, account) || (buffer == nullptr && capacity != 0)) return PlatformError::CredentialStoreFailed;
  auto length = secrets::lookupSecret(service, account, std::span<char>(buffer, capacity));
  if (!length) return storeError(length.error(), PlatformError::CredentialStoreFailed);
  *out = Text(buffer, *length);
  return PlatformError::Success;
}

PlatformError linuxDeleteCredential(void*, const CredentialKey* key) {
  const std::string_view service = key->service.view(), account = key->account.view();
  if (!validKey(service, account)) return PlatformError::CredentialNotFound;
  auto removed = secrets::removeSecret(service, account);
  return removed ? PlatformError::Success : storeError(removed.error(), PlatformError::CredentialNotFound);
}

// ---- local time text ----

// Milliseconds before 1601-01-01 UTC cannot be given as a system time stamp and are refused,
// as are times the C library cannot break down.
constexpr std::int64_t kEarliestMs = -11'644'473'600'000;

PlatformError linuxFormatLocalDateTime(void*, std::int64_t ms, std::uint8_t style, char* buffer, std::size_t capacity,
                                       Text* out) {
  *out = Text("", 0);
  const std::size_t length = formatLocalDateTime(ms, style, buffer, capacity);
  if (length == 0 || length > capacity) return PlatformError::LocalTimeFormatFailed;
  *out = Text(buffer, length);
  return PlatformError::Success;
}

// ---- shell ----

// A text with "://" is an address and goes as it is; anything else is a path, made absolute
// against the working folder and turned into a file URI.
std::string uriOf(std::string_view text) {
  const std::string s(text);
  if (s.find("://") != std::string::npos) return s;
  gchar* absolute = g_canonicalize_filename(s.c_str(), nullptr);
  gchar* uri = g_filename_to_uri(absolute, nullptr, nullptr);
  g_free(absolute);
  std::string result = uri != nullptr ? uri : "";
  g_free(uri);
  return result;
}

bool launchDefault(const std::string& uri) {
  if (uri.empty()) return false;
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return ok != FALSE;
}

// An e-mail address ("mailto:" in any letter case) has no "//" after its scheme, yet it is an
// address: taken for a path it would name a file in the working folder instead of the mail handler.
bool isMailAddress(std::string_view text) {
  constexpr std::string_view kScheme = "mailto:";
  if (text.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (g_ascii_tolower(text[i]) != kScheme[i]) return false;
  return true;
}

PlatformError linuxOpenUrl(void*, Text text) {
  if (text.empty()) return PlatformError::UnsupportedService;
  const std::string uri = isMailAddress(text.view()) ? std::string(text.view()) : uriOf(text.view());
  return launchDefault(uri) ? PlatformError::Success : PlatformError::UnsupportedService;
}

// Asks the file manager on the session bus to show the item selected.
bool showItemInFileManager(const std::string& uri) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  const gchar* uris[] = {uri.c_str(), nullptr};
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5'000, nullptr, &error);
  g_object_unref(bus);
  if (error != nullptr) g_error_free(error);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

PlatformError linuxRevealPath(void*, Text path) {
  if (path.empty()) return PlatformError::UnsupportedService;
  const std::string uri = uriOf(path.view());
  if (uri.empty()) return PlatformError::UnsupportedService;
  if (showItemInFileManager(uri)) return PlatformError::Success;
  // No file manager answers on the bus: open the folder that holds the item instead.
  GFile* file = g_file_new_for_uri(uri.c_str());
  GFile* parent = g_file_get_parent(file);
  std::string parentUri;
  if (parent != nullptr) {
    gchar* u = g_file_get_uri(parent);
    parentUri = u;
    g_free(u);
    g_object_unref(parent);
  }
  g_object_unref(file);
  return launchDefault(parentUri) ? PlatformError::Success : PlatformError::UnsupportedService;
}

PlatformError linuxAddRecentDocument(void*, Text path) {
  if (path.empty()) return PlatformError::UnsupportedService;
  const std::string uri = uriOf(path.view());
  if (uri.empty()) return PlatformError::UnsupportedService;
  gtk_recent_manager_add_item(gtk_recent_manager_get_default(), uri.c_str());
  return PlatformError::Success;
}

PlatformError linuxClearRecentDocuments(void*) {
  gtk_recent_manager_purge_items(gtk_recent_manager_get_default(), nullptr);
  return PlatformError::Success;
}

}  // namespace

std::string credentialTargetName(std::string_view service, std::string_view account) {
  const long units = utf16Length(service);
  return "durezi-zad:" + std::to_string(units < 0 ? 0 : units) + ":" + std::string(service) + std::string(account);
}

bool credentialStoreAnswers() {
  // A lookup of an entry nobody stores: any answer but Unavailable means a service is there.
  std::array<char, 64> buffer{};
  auto answer = secrets::lookupSecret("durezi-zad.probe", "probe", buffer);
  wipe(buffer.data(), buffer.size());
  return answer || answer.error() != secrets::SecretStoreError::Unavailable;
}

std::size_t formatLocalDateTime(std::int64_t ms, std::uint8_t style, char* buffer, std::size_t capacity) {
  if (style > 2 || buffer == nullptr || capacity == 0 || ms < kEarliestMs) return 0;
  // Floor division, so a negative time keeps its second.
  std::int64_t seconds = ms / 1000;
  if (ms % 1000 < 0) --seconds;
  const auto t = static_cast<std::time_t>(seconds);
  tzset();
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  static constexpr const char* kFormats[3] = {"%x", "%X", "%x %X"};
  std::array<char, 256> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), kFormats[style], &local);
  if (length == 0 || length > capacity) return 0;
  std::memcpy(buffer, text.data(), length);
  return length;
}

void installServiceSlots(PlatformSlots& s) {
  s.setCredential = linuxSetCredential;
  s.getCredential = linuxGetCredential;
  s.deleteCredential = linuxDeleteCredential;
  s.formatLocalDateTime = linuxFormatLocalDateTime;
  s.openUrl = linuxOpenUrl;
  s.revealPath = linuxRevealPath;
  s.addRecentDocument = linuxAddRecentDocument;
  s.clearRecentDocuments = linuxClearRecentDocuments;
}

}  // namespace ui::host_gtk
