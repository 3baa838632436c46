// The callbacks that move the stored OAuth state of one server along an authorization attempt:
// open the dynamic-registration operation, apply the registered client, record the consent the
// browser is about to be asked for ("awaiting_tokens"), open the code-exchange operation and
// store the tokens it gave. Each checks the active authorization's phase, checks the registry
// document held by the coordinator, and commits: an operation alone is written straight into
// "registry.json" (the generation unchanged), a change of a server goes through the registry
// transaction (generation + 1), with its new secrets as captured credentials.
//
// Secrets (tokens, client secrets) arrive in the caller's buffers, which these callbacks zero on
// every path. UI thread only.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/mcp/mcp_registry_mutation.h"
#include "app/mcp/mcp_registry_state.h"

namespace app::mcp {

// A token or client secret: 1 to 16,384 bytes without control bytes other than tab and without
// DEL. (Every token the token response reader accepts fits.)
[[nodiscard]] bool isStorableOAuthSecret(std::string_view secret) noexcept;

// The answer of the operation-opening callbacks. code: 0 done (the texts are set), 1 refused,
// 2 the write's outcome is unknown. An error makes the code meaningless.
struct McpOperationAnswer {
  std::string operationId;
  std::string serverId;
  std::uint8_t code = 1;
  std::optional<Error> error;
};

struct McpConsentRequest {
  std::string_view serverId;
  std::string_view resource;
  std::string_view issuer;
  std::span<const std::pmr::string> scopes;  // sorted, no repeats
  std::string_view redirectUri;
};

// Phase prepared: a "dynamic_registration" operation for a server that has no client yet.
[[nodiscard]] McpOperationAnswer beginDynamicRegistration(McpManagementState& m,
                                                          const McpConsentRequest& request) noexcept;

struct McpRegisteredClient {
  std::string_view operationId;
  std::string_view serverId;
  std::string_view clientId;
  std::string_view authMethod;  // "none", "client_secret_basic" or "client_secret_post"
  std::optional<std::span<char>> clientSecret;  // wiped
};
// Phase registering: the operation ends, the server gets its client (the secret under a fresh
// locator) and the consent of the operation's draft, status "awaiting_tokens".
[[nodiscard]] std::expected<McpMutationOutcome, Error> applyDynamicRegistration(McpManagementState& m,
                                                                               const McpRegisteredClient& client) noexcept;

struct McpAwaitingTokensRequest {
  std::uint64_t listenerTag = 0;  // non-zero
  McpConsentRequest consent;
};
struct McpAwaitingTokensAnswer {
  std::uint64_t listenerTag = 0;
  std::string serverId;
  std::string issuer;
  std::string resource;
  std::vector<std::string> scopes;
  std::string redirectUri;
  std::string clientId;
  std::uint8_t code = 1;
  std::optional<Error> error;
};
// Phases prepared or registering: the consent about to be asked for is recorded (a new consent
// epoch, status "awaiting_tokens"), unless the stored one already says exactly that.
[[nodiscard]] McpAwaitingTokensAnswer enterAwaitingTokens(McpManagementState& m,
                                                          const McpAwaitingTokensRequest& request) noexcept;
// The commit of enterAwaitingTokens; the empty commit when refused.
[[nodiscard]] McpRegistryCommit stageAwaitingTokens(McpManagementState& m, std::uint64_t generation,
                                                    const McpConsentRequest& request);

struct McpCodeExchangeBegin {
  std::string operationId;
  std::string serverId;
  std::string issuer;
  std::string clientId;
  std::string authMethod;
  std::optional<std::string> clientSecretRef;
  std::string resource;
  std::string redirectUri;
  std::uint8_t code = 1;
  std::optional<Error> error;
};
// Phase awaiting_callback: a "code_exchange" operation for a server "awaiting_tokens".
[[nodiscard]] McpCodeExchangeBegin beginCodeExchange(McpManagementState& m, std::string_view serverId) noexcept;

// A document that differs from the current one only by a new OAuth operation.
struct McpOperationStage {
  McpSettingsDocument candidate;  // owned (encoded and read back)
  bool ready = false;
  std::optional<Error> error;
};
[[nodiscard]] McpOperationStage stageCodeExchange(McpManagementState& m, std::uint64_t generation,
                                                  std::string_view serverId);
// The current document with the operation added; refused (not ready) unless the generation is
// the document's, no operation exists and both documents pass their checks.
[[nodiscard]] McpOperationStage stageOAuthOperation(const McpRegistryState& registry, std::uint64_t generation,
                                                    const McpOAuthOperation& operation);
// Writes a staged operation straight into "registry.json" and answers its ids.
[[nodiscard]] McpOperationAnswer applyOperationCommit(McpManagementState& m, McpOperationStage& stage) noexcept;
// "oauth-" and 20 lower-case hexadecimal digits from the identifier random bytes; none without.
[[nodiscard]] std::optional<std::string> newOAuthOperationId(const McpRegistryState& registry) noexcept;

struct McpIssuedTokens {
  std::string_view operationId;
  std::string_view serverId;
  std::span<char> accessToken;                  // wiped
  std::optional<std::span<char>> refreshToken;  // wiped
  std::uint64_t expiresAtMs = 0;
  bool expiryPresent = false;
};
// Phase exchanging: the operation ends and the server becomes "ready" with a grant of token
// revision 1, the tokens under fresh locators.
[[nodiscard]] std::expected<McpMutationOutcome, Error> finishCodeExchange(McpManagementState& m,
                                                                         const McpIssuedTokens& tokens) noexcept;

// The commit of a candidate server at index with its new secrets under their locators: the
// current document with generation + 1, no OAuth operation and the server replaced.
struct McpLocatedSecret {
  std::string_view locator;
  std::string_view secret;
};
[[nodiscard]] McpRegistryCommit buildCredentialCommit(const McpRegistryState& registry, std::size_t index,
                                                      const McpServerRecord& candidate,
                                                      std::span<const McpLocatedSecret> secrets);

}  // namespace app::mcp
