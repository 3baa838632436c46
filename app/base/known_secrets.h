// The secrets the application learns beside its own account secret and the tasks' provider
// credentials: the MCP servers' captured connection secrets (a stdio server's secret
// environment values, HTTP header values), OAuth client secrets, access and refresh tokens.
// Each is kept under a key (its credential locator) from the moment it is captured, read or
// stored until it is deleted, so every text the state keeps, shows or writes is masked against
// it as against the provider keys.
//
// A secret shorter than kMinKnownSecretBytes is not kept: masking a value that short would cut
// ordinary words out of every text, and refuse every history write that spells them.
//
// Any thread may call these; one lock guards the set and the stored bytes are zeroed when an
// entry is replaced or forgotten. `knownSecretCount` is a lock-free check for the usual case of
// an empty set. The visitor runs under the lock and must not call back into this set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace app {

inline constexpr std::size_t kMinKnownSecretBytes = 8;
inline constexpr std::size_t kMaxKnownSecrets = 256;

// Keeps `secret` under `key`, replacing what the key held; an empty or too short secret only
// forgets the key. False when the set is full or memory ran out (the key then holds nothing).
bool rememberKnownSecret(std::string_view key, std::string_view secret) noexcept;
// Forgets the secret kept under `key` (nothing when there is none).
void forgetKnownSecret(std::string_view key) noexcept;
// The number of secrets kept.
[[nodiscard]] std::size_t knownSecretCount() noexcept;
// The length of the longest secret kept (0 for none).
[[nodiscard]] std::size_t longestKnownSecret() noexcept;
// How many times the set has changed (a secret kept, replaced or forgotten): two equal readings
// around a piece of work mean every read of the set between them saw the same secrets.
[[nodiscard]] std::uint64_t knownSecretChanges() noexcept;
// Calls visit for each secret kept, until it answers false; false when it stopped early.
bool visitKnownSecrets(void* context, bool (*visit)(void* context, std::string_view secret) noexcept) noexcept;

// The same visit with a lambda or other callable answering bool.
template <class F>
bool forEachKnownSecret(F&& f) noexcept {
  using Fn = std::remove_reference_t<F>;
  if (knownSecretCount() == 0) return true;
  return visitKnownSecrets(const_cast<void*>(static_cast<const void*>(&f)),
                           [](void* c, std::string_view s) noexcept { return (*static_cast<Fn*>(c))(s); });
}

}  // namespace app
