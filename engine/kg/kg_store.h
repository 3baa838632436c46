// Readiness of a run's knowledge-graph store, and the repair of a command-line store on disk.
//
// ensureKgStoreReady leaves the transport either ready (storeReady set, INFO "ready bin=...
// store=... domain=...") or with one recorded reason and message. On a command-line transport it
// creates a missing store ("init"), checks "store-info" against the expected contract (storage
// format "3", schema "3"), migrates a legacy store and quarantines a store whose deep probe
// ("list-recent") fails with a data-class error. A daemon transport asks "store-info", checks
// the contract and the daemon's readiness. Where the host gave an autostart hook
// (kg_autostart.h), the service is asked for when no daemon is configured (the settings are then
// loaded again), when its loopback port is free, and when it cannot be reached (store-info is
// then sent once more) or refuses the key (the settings are loaded again and the check begins
// anew); the hook's 30 s throttle bounds every one of these.
//
// Files next to the store S: S.legacy.bak (the legacy store kept after a migration; its
// presence stops a new automatic one), S.quarantined.<seconds>[.N] (broken stores, kept, never
// read), and the lock S.quarniks-auto-migrate.lock. The store is never deleted: it is renamed
// aside, and a quarantine never replaces an earlier one (renameat2 with RENAME_NOREPLACE, ".1",
// ".2", ... on a clash). Renames and the repeat of the test that led to them happen under the
// lock, so two processes repairing one store do the work once.
//
// A failed recovery of an interrupted migration marks the store path for the rest of the
// process: later automatic migrations of it fail at once instead of looping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/kg/kg_transport.h"

namespace engine::tools {

enum class KgStoreFormat : std::uint8_t { current, legacy, other, unreadable };

// The value of "key=value" in store-info output: the first line longer than the key plus one
// byte that starts with the key and "="; spaces and CR trimmed at both ends.
[[nodiscard]] std::optional<std::string_view> storeInfoValue(std::string_view output,
                                                             std::string_view key) noexcept;

// Runs "store-info" on the path.
[[nodiscard]] KgStoreFormat classifyStoreFormat(KgTransport& transport, const std::string& path);

// Makes the store ready or records why it is not (see above). Returns at once when ready.
void ensureKgStoreReady(KgTransport& transport);

}  // namespace engine::tools
