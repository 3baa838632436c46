// The Secret Service credential store (libsecret, loaded at run time from "libsecret-1.so.0"):
// one schema with the string attributes "service" and "account", the caller's label, the
// binary secret calls (any bytes, zero bytes and the empty secret included), the default
// collection.
//
// Where no library, session bus or answering service is there, every call reports
// Unavailable; a service that answers with an error of its own reports Locked (a locked
// collection whose unlock prompt was dismissed) or Failed: the store never falls back to a
// file. An entry that exists in a locked collection is Locked for lookups and removals too,
// never NotFound. Availability is decided per call, so a keyring that starts later is used from
// then on. The calls block until the service answers
// and may be made from any thread; the callers decide which thread may use them.
//
//   storeSecret("app.orvane.account", "sorvik-refresh-token", "Orvane account", token);
//   auto n = lookupSecret("app.orvane.account", "sorvik-refresh-token", buffer);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace platform::secret_store {

enum class SecretStoreError : std::uint8_t {
  Unavailable = 1,  // no library, no session bus, no Secret Service, or the service refused
  NotFound = 2,     // no entry for the service and account
  TooLarge = 3,     // the entry does not fit the caller's buffer
  InvalidArgument = 4,  // a service, account or label holding a zero byte
  Locked = 5,           // the collection is locked and its unlock was dismissed
  Failed = 6,           // the service answered the call with an error of its own
};

[[nodiscard]] constexpr std::string_view errorName(SecretStoreError e) noexcept {
  switch (e) {
    case SecretStoreError::Unavailable: return "Unavailable";
    case SecretStoreError::NotFound: return "NotFound";
    case SecretStoreError::TooLarge: return "TooLarge";
    case SecretStoreError::InvalidArgument: return "InvalidArgument";
    case SecretStoreError::Locked: return "Locked";
    case SecretStoreError::Failed: return "Failed";
  }
  return "Unknown";
}

// Stores (or replaces) the entry.
[[nodiscard]] std::expected<void, SecretStoreError> storeSecret(std::string_view service, std::string_view account,
                                                                std::string_view label, std::string_view secret);
// Copies the entry's bytes into buffer and answers their count.
[[nodiscard]] std::expected<std::size_t, SecretStoreError> lookupSecret(std::string_view service, std::string_view account,
                                                                        std::span<char> buffer);
// Removes the entry; NotFound when there was none.
[[nodiscard]] std::expected<void, SecretStoreError> removeSecret(std::string_view service, std::string_view account);

// True when the library could be loaded (it says nothing of a bus or a service).
[[nodiscard]] bool secretLibraryLoaded() noexcept;

}  // namespace platform::secret_store
