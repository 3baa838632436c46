// The local knowledge-graph daemon's settings: from the environment (QUARNIKS_KG_URL,
// QUARNIKS_KG_API_KEY, QUARNIKS_KG_EXPECTED_BUILD_ID, QUARNIKS_KG_EXPECTED_SCHEMA_DIGEST) or,
// when none of them is set, from a small JSON file (QUARNIKS_KG_CONFIG, else
// "<state root>/kg/daemon.json", read only when the state root lies outside the workspace).
// The key variable is taken out of the environment as it is read (process_protection.h).
//
// The file holds an API key, so it is opened without following a symbolic link (O_NOFOLLOW)
// and checked on the open descriptor (fstat): a regular file with one hard link and at most
// 65,536 bytes, else ConfigUnsafe. Its members are "url", "api_key", "expected_build_id",
// "expected_schema_digest" and "store" (accepted, unused); any other member, a repeated one or
// a value of another type is ConfigInvalid.
//
// checkKgDaemonSettings applies the value rules before a client is made. The key travels in a
// header, so plain "http" is accepted only to 127.0.0.1, ::1 and localhost; any other host needs
// "https".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/kg/kg_transport.h"
#include "engine/support/errors.h"

namespace engine::tools {

struct KgDaemonSettingsText {
  std::string url;
  std::string apiKey;
  std::string expectedBuildId;
  std::string expectedSchemaDigest;  // empty: pinned by the first reply
};

inline constexpr std::size_t kMaxDaemonConfigBytes = 65536;

// The settings, or none when no variable is set and the default file does not exist (or no
// state root is given: then no default file is read).
// Errors: InvalidRemoteConfiguration (an incomplete environment, a failed fstat), ConfigUnsafe,
// ConfigInvalid, FileNotFound (QUARNIKS_KG_CONFIG names no file), OutOfMemory.
[[nodiscard]] std::expected<std::optional<KgDaemonSettingsText>, Error> readKgDaemonSettings(
    std::string_view stateRoot);

// The value rules: url (trailing "/" removed) http or https with a host and no user, password,
// query or fragment, bytes 0x21-0x7e or above 0x7f, plain http only to a loopback host; an API
// key by the same byte rule; a build id "sha256:" + 64 lowercase hex digits; a digest empty or
// 64 lowercase hex digits. Returns the url without its trailing "/". Errors:
// InvalidConfiguration, InvalidUrl.
[[nodiscard]] std::expected<std::string, Error> checkKgDaemonSettings(
    const KgDaemonSettingsText& settings);

// The daemon identity pins: a build id "sha256:" + 64 lowercase hex digits, and a schema digest
// empty or 64 lowercase hex digits.
[[nodiscard]] bool kgDaemonPinsValid(std::string_view buildId,
                                     std::string_view schemaDigest) noexcept;

inline constexpr std::uint64_t kKgDaemonRequestTimeLimitMs = 35000;

// Loads the daemon settings into a transport that carries a daemonReloadContext (others are
// left alone): settings that pass the value rules and make a client give a daemon transport
// with a daemon-owned store (a previous client is dropped); no variables and no default file
// give an unconfigured one without a client; both with unconfiguredReason 0. On a failure only
// unconfiguredReason changes (kgUnconfiguredReasonFor), so a working daemon transport stays
// one.
void loadKgDaemonConfig(KgTransport& transport) noexcept;

// The unconfigured reason a settings failure leaves: 1 for ConfigUnsafe; 2 for
// InvalidRemoteConfiguration, ConfigInvalid, InvalidConfiguration, InvalidUrl and FileNotFound;
// 0 for anything else.
[[nodiscard]] std::uint8_t kgUnconfiguredReasonFor(Error error) noexcept;

}  // namespace engine::tools
