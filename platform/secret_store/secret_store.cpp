#include "platform/secret_store/secret_store.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <dlfcn.h>
#include <libsecret/secret.h>

namespace platform::secret_store {
namespace {

// The calls we take from the library, resolved once. dlsym on the library's handle also finds
// the GLib calls it depends on.
struct Library {
  decltype(&secret_password_store_binary_sync) storeBinary = nullptr;
  decltype(&secret_password_lookup_binary_sync) lookupBinary = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_value_new) valueNew = nullptr;
  decltype(&secret_value_get) valueGet = nullptr;
  decltype(&secret_value_unref) valueUnref = nullptr;
  decltype(&g_error_free) errorFree = nullptr;
  decltype(&secret_error_get_quark) errorQuark = nullptr;
  decltype(&secret_password_search_sync) search = nullptr;
  decltype(&g_list_free_full) listFreeFull = nullptr;
  decltype(&g_object_unref) objectUnref = nullptr;
  bool loaded = false;
};

template <typename F>
bool resolve(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  return out != nullptr;
}

const Library& library() {
  static Library lib;
  static std::once_flag once;
  std::call_once(once, [] {
    // Kept loaded for the life of the process: GLib's threads and types cannot be unloaded.
    void* handle = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    lib.loaded = resolve(handle, "secret_password_store_binary_sync", lib.storeBinary) &&
                 resolve(handle, "secret_password_lookup_binary_sync", lib.lookupBinary) &&
                 resolve(handle, "secret_password_clear_sync", lib.clear) &&
                 resolve(handle, "secret_value_new", lib.valueNew) && resolve(handle, "secret_value_get", lib.valueGet) &&
                 resolve(handle, "secret_value_unref", lib.valueUnref) && resolve(handle, "g_error_free", lib.errorFree) &&
                 resolve(handle, "secret_error_get_quark", lib.errorQuark) &&
                 resolve(handle, "secret_password_search_sync", lib.search) &&
                 resolve(handle, "g_list_free_full", lib.listFreeFull) && resolve(handle, "g_object_unref", lib.objectUnref);
  });
  return lib;
}

// One schema for every entry of the application. SECRET_SCHEMA_DONT_MATCH_NAME is not set, so
// an entry is found only under this schema's name.
const SecretSchema kSchema = {
    "app.orvane.Credential",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

bool holdsZero(std::string_view s) noexcept { return s.find('\0') != std::string_view::npos; }

// Drops a GError and says what it means: an error of the Secret Service's own domain came
// from a service that answered (a locked collection, or a refusal); anything else (no bus, no
// owner of the name, a broken connection) means no service could be reached.
std::optional<SecretStoreError> failed(const Library& lib, GError* error) {
  if (error == nullptr) return std::nullopt;
  SecretStoreError kind = SecretStoreError::Unavailable;
  if (error->domain == lib.errorQuark()) {
    kind = error->code == SECRET_ERROR_IS_LOCKED ? SecretStoreError::Locked : SecretStoreError::Failed;
  }
  lib.errorFree(error);
  return kind;
}

// What a lookup or removal that found nothing means. libsecret answers an entry of a locked
// collection whose unlock prompt was dismissed as no entry at all, without an error; an entry
// that a search over locked items too still finds is such an entry, so the answer is Locked,
// never NotFound (a caller would take the credential for gone).
SecretStoreError nothingFound(const Library& lib, const std::string& service, const std::string& account) {
  GError* error = nullptr;
  GList* items = lib.search(&kSchema, SECRET_SEARCH_ALL, nullptr, &error, "service", service.c_str(), "account",
                            account.c_str(), nullptr);
  if (error != nullptr) lib.errorFree(error);
  if (items == nullptr) return SecretStoreError::NotFound;
  lib.listFreeFull(items, reinterpret_cast<GDestroyNotify>(lib.objectUnref));
  return SecretStoreError::Locked;
}

}  // namespace

bool secretLibraryLoaded() noexcept { return library().loaded; }

std::expected<void, SecretStoreError> storeSecret(std::string_view service, std::string_view account,
                                                  std::string_view label, std::string_view secret) {
  const Library& lib = library();
  if (!lib.loaded) return std::unexpected(SecretStoreError::Unavailable);
  if (holdsZero(service) || holdsZero(account) || holdsZero(label)) return std::unexpected(SecretStoreError::InvalidArgument);
  const std::string s(service), a(account), l(label);
  // secret_value_new copies the bytes into the library's secure memory, which it wipes.
  SecretValue* value = lib.valueNew(secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()),
                                    "application/octet-stream");
  if (value == nullptr) return std::unexpected(SecretStoreError::Unavailable);
  GError* error = nullptr;
  const gboolean ok = lib.storeBinary(&kSchema, SECRET_COLLECTION_DEFAULT, l.c_str(), value, nullptr, &error, "service",
                                      s.c_str(), "account", a.c_str(), nullptr);
  lib.valueUnref(value);
  if (auto e = failed(lib, error)) return std::unexpected(*e);
  if (!ok) return std::unexpected(SecretStoreError::Unavailable);
  return {};
}

std::expected<std::size_t, SecretStoreError> lookupSecret(std::string_view service, std::string_view account,
                                                          std::span<char> buffer) {
  const Library& lib = library();
  if (!lib.loaded) return std::unexpected(SecretStoreError::Unavailable);
  if (holdsZero(service) || holdsZero(account)) return std::unexpected(SecretStoreError::InvalidArgument);
  const std::string s(service), a(account);
  GError* error = nullptr;
  SecretValue* value = lib.lookupBinary(&kSchema, nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (auto e = failed(lib, error)) {
    if (value != nullptr) lib.valueUnref(value);
    return std::unexpected(*e);
  }
  if (value == nullptr) return std::unexpected(nothingFound(lib, s, a));
  gsize length = 0;
  const gchar* bytes = lib.valueGet(value, &length);
  std::expected<std::size_t, SecretStoreError> result = length;
  if (length > buffer.size()) {
    result = std::unexpected(SecretStoreError::TooLarge);
  } else if (length != 0) {
    std::memcpy(buffer.data(), bytes, length);
  }
  lib.valueUnref(value);
  return result;
}

std::expected<void, SecretStoreError> removeSecret(std::string_view service, std::string_view account) {
  const Library& lib = library();
  if (!lib.loaded) return std::unexpected(SecretStoreError::Unavailable);
  if (holdsZero(service) || holdsZero(account)) return std::unexpected(SecretStoreError::InvalidArgument);
  const std::string s(service), a(account);
  GError* error = nullptr;
  const gboolean removed = lib.clear(&kSchema, nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (auto e = failed(lib, error)) return std::unexpected(*e);
  if (!removed) return std::unexpected(nothingFound(lib, s, a));
  return {};
}

}  // namespace platform::secret_store
