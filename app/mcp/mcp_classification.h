// Whether a declared MCP server is well formed, whether the user approved exactly this
// connection, and whether it can be connected now.
//
// classifyMcpServerConnection names the first defect of one record; the approval and consent
// fingerprints are the digests the registry stores and compares. summarizeMcpConnections reads
// the registry text, classifies every server and resolves its credential references through the
// reader it is given (each reference read at most once per summary), giving each server one
// connection state; buildMcpAbsenceProofs records why each server is or is not part of a
// runtime configuration, and classifyMcpSelection later tells, without connecting anything,
// whether the registry has moved away from those proofs.
//
// Everything runs on the calling thread; the checks allocate nothing. Secrets resolved into a
// summary are wiped when they are dropped (SecretBytes).
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/mcp/mcp_fingerprint.h"
#include "app/mcp/mcp_registry_document.h"
#include "app/oauth/secret_bytes.h"

namespace app::mcp {

enum class McpConnectionDefect : std::uint8_t {
  Namespace = 0,
  DisplayName = 1,
  Negotiation = 2,
  Timeout = 3,
  Transport = 4,
  Authentication = 5,
  ConnectionApproval = 6,
  AllowedTools = 7,
  CredentialReference = 8,  // a credential reference or a stdio argument
  SecretBudget = 9,         // set only by summaries
};

struct McpConnectionCheck {
  std::uint8_t defect = 0;
  bool failed = false;
};

[[nodiscard]] McpConnectionCheck classifyMcpServerConnection(const McpServerRecord& server,
                                                             const McpRegistryLimits& limits) noexcept;

// The checks classifyMcpServerConnection is made of. checkMcpTransport: nullopt or defect 4/8.
[[nodiscard]] std::optional<std::uint8_t> checkMcpTransport(const McpTransportSettings& transport,
                                                            const McpRegistryLimits& limits) noexcept;
[[nodiscard]] bool checkMcpServerAuth(const McpServerRecord& server, const McpRegistryLimits& limits) noexcept;
[[nodiscard]] bool checkMcpOAuthConsent(const McpServerRecord& server, const McpOAuthConsent& consent,
                                        const McpRegistryLimits& limits) noexcept;

// http only to a loopback host; https anywhere; no user, query or fragment.
[[nodiscard]] bool isAllowedMcpUrl(std::string_view text, std::uint64_t maxBytes) noexcept;
// https only, a host, no user, query or fragment.
[[nodiscard]] bool isAllowedOAuthIssuer(std::string_view text, std::uint64_t maxBytes) noexcept;
// One OAuth scope: 1 to maxBytes bytes of the scope-token characters (printable ASCII but space,
// '"' and '\\').
[[nodiscard]] bool isMcpScopeToken(std::string_view s, std::uint64_t maxBytes) noexcept;
struct McpUrlAuthority {
  std::string_view host;  // a bracketed IPv6 host keeps its brackets
  std::optional<std::uint16_t> port;
};
[[nodiscard]] std::optional<McpUrlAuthority> parseMcpUrlAuthority(std::string_view authority) noexcept;
// The text after a host, beginning with ":".
[[nodiscard]] std::optional<std::uint16_t> parseMcpUrlPort(std::string_view text) noexcept;
[[nodiscard]] bool isMcpEnvironmentName(std::string_view name) noexcept;
// 1 to maxBytes of ASCII letters, digits, "-", ".", "/" and "_".
[[nodiscard]] bool isMcpCredentialReference(std::string_view text, std::uint64_t maxBytes) noexcept;

// ---- fingerprints ----------------------------------------------------------------------------

[[nodiscard]] Digest mcpConnectionApprovalDigest(const McpServerRecord& server) noexcept;
// 64 lower-case hexadecimal digits of the approval digest (in the value: nothing is allocated).
[[nodiscard]] McpFingerprintText mcpConnectionApprovalFingerprint(const McpServerRecord& server) noexcept;
// Nothing when the server has no OAuth record. A consent serves as a draft.
[[nodiscard]] std::optional<McpFingerprintText> mcpOAuthConsentFingerprint(const McpServerRecord& server,
                                                                           const McpOAuthConsentDraft& draft) noexcept;
[[nodiscard]] std::optional<McpFingerprintText> mcpOAuthConsentFingerprint(const McpServerRecord& server,
                                                                           const McpOAuthConsent& consent) noexcept;
[[nodiscard]] Digest mcpAuthenticationAbsenceProof(const McpServerRecord& server) noexcept;
[[nodiscard]] Digest mcpAbsenceProof(const McpServerRecord& server) noexcept;
[[nodiscard]] Digest mcpRuntimeDescriptorFingerprint(const McpServerRecord& server) noexcept;

// ---- summaries -------------------------------------------------------------------------------

enum class McpConnectionStateKind : std::uint8_t {
  Ready = 0,
  Disabled = 1,
  Unapproved = 2,
  NeedsCredentials = 3,
  Authorizing = 4,
  Invalid = 5,
};

struct McpConnectionState {
  std::uint8_t state = 0;
  std::uint8_t defect = 0;  // meaningful for state 5 only
};

struct McpResolvedCredential {
  std::string_view credential_ref;  // a view into the summary's document
  oauth::SecretBytes secret;
};

struct McpSummaryStatus {
  std::uint8_t tag = 0;
  std::uint8_t reason = 0;
  friend bool operator==(const McpSummaryStatus&, const McpSummaryStatus&) = default;
};

// A summary read with an allocator keeps its document, the list of states and the list of
// resolved credentials, with their secrets, in the document's memory (over that allocator).
struct McpConnectionSummary {
  McpSettingsDocument document;
  bool documentPresent = false;
  McpList<McpConnectionState> states;  // one per server, document order
  McpList<McpResolvedCredential> resolved;
  McpSummaryStatus status;
};

// Reads one secret: status 0 found, 1 not found, 2 store unavailable, 3 out of memory.
struct McpCredentialReadResult {
  oauth::SecretBytes secret;
  std::uint8_t status = 2;
};
// A summary keeps each secret it resolves in its own memory: readIn, when given, makes it there
// from the start; a secret read makes elsewhere is copied there and wiped where it was.
struct McpCredentialReader {
  void* context = nullptr;
  McpCredentialReadResult (*read)(void* context, std::string_view reference) = nullptr;
  bool available = false;
  McpCredentialReadResult (*readIn)(void* context, std::string_view reference,
                                    std::pmr::memory_resource* memory) = nullptr;
};

struct McpCredentialStore;
// The reader over the MCP credential operations (readMcpCredential) of one store handle.
[[nodiscard]] McpCredentialReader mcpCredentialReaderFor(const McpCredentialStore* store) noexcept;

// The longest secret a transport can carry, and the budget of one server.
inline constexpr std::size_t kMcpSecretMaxBytes = 16'384;
inline constexpr std::size_t kMcpSecretsPerServer = 128;
inline constexpr std::size_t kMcpSecretBytesPerServer = 16'384;

// registryText: nullopt when there is no "registry.json". The summary's document and lists, and
// every scratch list of the summary, are made from allocator. Fails only with OutOfMemory.
[[nodiscard]] std::expected<McpConnectionSummary, Error> summarizeMcpConnections(
    std::optional<std::string_view> registryText, bool managementAvailable, bool recoveryRequired,
    const McpCredentialReader& reader, const StateAllocator& allocator = systemStateAllocator());
// Wipes every resolved secret and frees the summary.
void releaseMcpConnectionSummary(McpConnectionSummary& summary) noexcept;

[[nodiscard]] bool mcpNameInUse(const McpServerRecord& server, std::string_view reference) noexcept;

// ---- proofs ----------------------------------------------------------------------------------

struct McpServerProof {
  std::pmr::string server_id;
  std::uint8_t not_ready = 0;
  // Ready: the runtime descriptor fingerprint. Otherwise `kind` (0 disabled, 1 unapproved,
  // 2 needs credentials, 3 authorizing, 4 invalid) with `defect` for kind 4, and `digest` for
  // kinds 2 to 4.
  std::uint8_t kind = 0;
  std::uint8_t defect = 0;
  Digest digest{};
};

// Proofs built from a summary lie in the memory of the summary's document (list and ids alike),
// which the list keeps alive.
struct McpProofSet {
  McpList<McpServerProof> proofs;
  bool present = false;
};

// OutOfMemory when the memory of the summary's document refuses.
[[nodiscard]] std::expected<McpProofSet, Error> buildMcpAbsenceProofs(const McpConnectionSummary& summary);

// True when the registry (or none) has changed in a way the proofs would have recorded
// differently.
[[nodiscard]] bool classifyMcpSelection(const McpProofSet& proofs, const McpSettingsDocument* registry,
                                        const McpRegistryLimits& limits);

// As classifyMcpSelection, but blind to the steps of a sign-in (a registration, a consent,
// tokens being awaited): a server the proofs recorded as needing credentials or authorizing
// counts as unchanged while it has OAuth with a status other than "ready", which no
// configuration runs, and one they recorded as ready keeps its proof through the new consent
// of a sign-in again while its status is "reauth_required" or "awaiting_tokens". An OAuth
// operation is written while this finds no change.
[[nodiscard]] bool mcpSelectionChangedBeyondSignIns(const McpProofSet& proofs, const McpSettingsDocument* registry,
                                                    const McpRegistryLimits& limits);

}  // namespace app::mcp
