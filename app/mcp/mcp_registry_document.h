// "registry.json": the MCP servers the user declared, as records in memory, with the strict
// reader and the fixed-form writer.
//
// The document names credentials only by locator (the `*_ref` members); no secret is ever
// part of it. Texts are views: a document read from text keeps the parsed text alive in its
// arena (shared by every copy of the document), and a document a caller builds by hand views
// the caller's own strings, which must outlive it.
//
// The reader refuses anything but the exact form: unknown or missing members, wrong types,
// numbers that do not fit, and every document that fails the document check
// (mcp_registry_check.h). A version 1 file is converted on read (its literal header and
// environment values are dropped, the server comes back disabled and unapproved). The writer
// writes into the caller's buffer, never allocates, and writes what the reader reads back to
// an equal document.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/base/errors.h"

namespace app::mcp {

using OptText = std::optional<std::string_view>;

struct McpArgumentValue {
  OptText literal;
  OptText credential_ref;
};

struct McpNamedCredential {
  std::string_view name;
  OptText credential_ref;  // absent while no value has been captured
};

struct McpTransportSettings {
  std::string_view kind;  // "stdio" or "streamable_http"
  OptText command;
  std::vector<McpArgumentValue> arguments;
  OptText cwd;
  std::vector<McpNamedCredential> environment;
  OptText url;
  std::vector<McpNamedCredential> headers;
};

struct McpOAuthRegistration {
  std::string_view kind;  // "pre_registered" or "dynamic_registration"
  OptText issuer;
  OptText client_id;
  OptText token_endpoint_auth_method;
  std::uint64_t client_credential_revision = 0;
  OptText client_secret_ref;
};

struct McpOAuthConsent {
  std::uint64_t epoch = 0;
  std::string_view fingerprint;
  std::string_view resource;
  std::string_view issuer;
  std::vector<std::string_view> scopes;
  std::string_view redirect_uri;
  std::uint64_t client_credential_revision = 0;
};

struct McpOAuthGrant {
  std::uint64_t consent_epoch = 0;
  std::uint64_t token_revision = 0;
  std::string_view access_token_ref;
  OptText refresh_token_ref;
  std::optional<std::uint64_t> expires_at_unix_ms;
};

// The server OAuth status words.
inline constexpr std::string_view kOAuthClientRegistrationRequired = "client_registration_required";
inline constexpr std::string_view kOAuthConsentRequired = "consent_required";
inline constexpr std::string_view kOAuthAwaitingTokens = "awaiting_tokens";
inline constexpr std::string_view kOAuthReady = "ready";
inline constexpr std::string_view kOAuthReauthRequired = "reauth_required";

struct McpOAuthState {
  std::string_view status;
  McpOAuthRegistration registration;
  std::optional<McpOAuthConsent> consent;
  std::optional<McpOAuthGrant> grant;
};

struct McpServerAuth {
  std::string_view kind;  // "none", "static" or "oauth"
  std::optional<McpOAuthState> oauth;
};

struct McpConnectionApproval {
  std::string_view fingerprint;
};

struct McpServerRecord {
  std::string_view id;
  std::string_view namespace_;  // "namespace" in the file
  std::string_view display_name;
  bool enabled = false;
  std::string_view negotiation;
  std::uint32_t timeout_ms = 0;
  McpTransportSettings transport;
  McpServerAuth auth;
  std::optional<McpConnectionApproval> connection_approval;
  std::vector<std::string_view> tools;
};

// Any record with these four members can serve as a draft (a consent too).
struct McpOAuthConsentDraft {
  std::string_view resource;
  std::string_view issuer;
  std::vector<std::string_view> scopes;
  std::string_view redirect_uri;
};

// The operation kinds.
inline constexpr std::string_view kOpDynamicRegistration = "dynamic_registration";
inline constexpr std::string_view kOpCodeExchange = "code_exchange";
inline constexpr std::string_view kOpRefresh = "refresh";

struct McpOAuthOperation {
  std::string_view id;
  std::string_view kind;
  std::string_view server_id;
  std::string_view connection_fingerprint;
  std::string_view consent_fingerprint;
  std::uint64_t consent_epoch = 0;
  std::optional<std::uint64_t> token_revision;
  std::optional<McpOAuthConsentDraft> consent_draft;
};

struct McpSettingsDocument {
  std::uint8_t schema_version = 2;
  std::uint64_t generation = 0;
  std::optional<McpOAuthOperation> oauth_operation;
  std::vector<McpServerRecord> servers;
  // Keeps the texts of a document read from text alive; empty for a hand-built one.
  std::shared_ptr<const void> arena;
};

// The 21 bounds, cited by their number (1-based) through bound(n).
struct McpRegistryLimits {
  std::array<std::uint64_t, 21> values;
  [[nodiscard]] constexpr std::uint64_t bound(int n) const noexcept { return values[static_cast<std::size_t>(n - 1)]; }
};

// Bound 14 (the longest secret) is 16,384 bytes: a server may issue tokens that long.
inline constexpr McpRegistryLimits kMcpRegistryLimits{{64, 1024, 128, 256, 24, 4096, 128, 16384, 128, 128, 4096,
                                                       4096, 256, 16384, 128, 16384, 256, 128, 256, 4096, 4096}};

inline constexpr std::size_t kMcpRegistryMaxBytes = 262'144;

// The prescan: the schema_version of one JSON object, every other top-level member skipped.
// RegistryEmpty, RegistryTooLarge (more than 262,144 bytes, before any parsing), RegistryCorrupt.
[[nodiscard]] std::expected<std::uint8_t, Error> readMcpSchemaVersion(std::string_view text);

// RegistryEmpty, RegistryTooLarge, RegistryCorrupt, OutOfMemory.
[[nodiscard]] std::expected<McpSettingsDocument, Error> readMcpSettingsDocument(std::string_view text,
                                                                               const McpRegistryLimits& limits);

// Writes the document into buffer[0, capacity): RegistryEncodeFailed (capacity 0, a document
// the check refuses, a buffer too small), RegistryTooLarge (a text past 262,144 bytes).
[[nodiscard]] std::expected<std::string_view, Error> writeMcpSettingsDocument(char* buffer, std::size_t capacity,
                                                                             const McpSettingsDocument& document,
                                                                             const McpRegistryLimits& limits) noexcept;

}  // namespace app::mcp
