// OAuth discovery for an HTTP MCP server: which authorization servers protect it (its
// protected-resource metadata, RFC 9728, found through the Bearer challenge of a 401 or the
// well-known locations) and what such a server supports (authorization-server metadata,
// RFC 8414, with the OpenID Connect Discovery locations as further candidates).
//
// Every request goes through the caller's OAuthExchanger (one guarded exchange each, no
// retries); only the fixed candidate lists are tried in turn. Documents are strict: a member
// given twice, a wrong JSON type or text after the object refuses the document; members not
// listed are skipped. Discovery keeps no state between calls.
//
// Each record owns an arena over the allocator the caller gives (the system's when none is
// given) and keeps its texts and lists in it, the scope lists and their texts included. A record
// made empty has no arena and uses the default resource. Moving a record, also by assignment,
// hands its arena over with its texts; records are not copied. A list copied in from another
// memory is made anew in the record's arena, so it lives as long as the record. A list moved in
// is copied only from a memory that compares unequal: from another arena over the same allocator
// (they compare equal) the list's block is taken over and its texts keep the other arena, which
// must then outlive the record; the lists are therefore made in the record's own arena.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/state_allocator.h"
#include "app/base/state_memory_resource.h"
#include "app/oauth/oauth_exchange.h"

namespace app::oauth {

inline constexpr std::size_t kMetadataBodyBytes = 65'536;
inline constexpr std::size_t kMetadataHeaderBytes = 16'384;
inline constexpr std::size_t kDiscoveryUrlBytes = 4'096;
inline constexpr std::size_t kMaxAuthorizationServers = 8;
inline constexpr std::size_t kMaxMetadataScopes = 128;

enum class TokenEndpointAuthMethod : std::uint8_t { none = 0, client_secret_basic = 1, client_secret_post = 2 };

// "none", "client_secret_basic", "client_secret_post" (exact case); absent for anything else.
[[nodiscard]] std::optional<TokenEndpointAuthMethod> parseTokenAuthMethod(std::string_view name) noexcept;
[[nodiscard]] std::string_view tokenAuthMethodName(TokenEndpointAuthMethod method) noexcept;

struct ProtectedResourceMetadata {
  ProtectedResourceMetadata() noexcept = default;
  explicit ProtectedResourceMetadata(StateRecord<StateMemoryResource> arena) noexcept : memory(std::move(arena)) {}
  ProtectedResourceMetadata(ProtectedResourceMetadata&&) noexcept = default;
  ProtectedResourceMetadata& operator=(ProtectedResourceMetadata&& other) noexcept;
  ProtectedResourceMetadata(const ProtectedResourceMetadata&) = delete;
  ProtectedResourceMetadata& operator=(const ProtectedResourceMetadata&) = delete;

  StateRecord<StateMemoryResource> memory;             // first: the texts below live in it
  std::pmr::string resource{arena()};                  // the MCP server URL the discovery started from
  std::pmr::vector<std::pmr::string> authorizationServers{arena()};  // 1 to 8 issuers, distinct, in document order
  std::pmr::vector<std::pmr::string> scopesSupported{arena()};  // sorted by bytes, distinct
  std::pmr::vector<std::pmr::string> challengeScopes{arena()};  // the 401 challenge's scope, sorted, distinct

  [[nodiscard]] std::pmr::memory_resource* arena() const noexcept {
    return memory ? static_cast<std::pmr::memory_resource*>(memory.get()) : std::pmr::get_default_resource();
  }
};

struct AuthorizationServerMetadata {
  AuthorizationServerMetadata() noexcept = default;
  explicit AuthorizationServerMetadata(StateRecord<StateMemoryResource> arena) noexcept : memory(std::move(arena)) {}
  AuthorizationServerMetadata(AuthorizationServerMetadata&&) noexcept = default;
  AuthorizationServerMetadata& operator=(AuthorizationServerMetadata&& other) noexcept;
  AuthorizationServerMetadata(const AuthorizationServerMetadata&) = delete;
  AuthorizationServerMetadata& operator=(const AuthorizationServerMetadata&) = delete;

  StateRecord<StateMemoryResource> memory;  // first: the texts below live in it
  std::pmr::string issuer{arena()};
  std::pmr::string authorizationEndpoint{arena()};
  std::pmr::string tokenEndpoint{arena()};
  std::optional<std::pmr::string> registrationEndpoint;  // made in arena()
  std::pmr::vector<std::pmr::string> scopesSupported{arena()};  // sorted by bytes, distinct
  std::pmr::vector<TokenEndpointAuthMethod> tokenAuthMethods{arena()};  // at least one, the server's order
  bool refreshTokenGrant = false;
  bool issParameterSupported = false;
  bool clientIdMetadataDocumentSupported = false;

  [[nodiscard]] std::pmr::memory_resource* arena() const noexcept {
    return memory ? static_cast<std::pmr::memory_resource*>(memory.get()) : std::pmr::get_default_resource();
  }
};

// origin + "/.well-known/oauth-protected-resource" (+ the path when `withPath` and it is neither
// empty nor "/"), written into `buffer`; the query is not carried. InvalidEndpoint when the URL
// cannot be split or the result does not fit the 4,096 bytes. The second form returns a copy.
[[nodiscard]] std::expected<std::string_view, Error> buildProtectedResourceMetadataUrl(
    std::string_view resource, bool withPath, std::span<char, kDiscoveryUrlBytes> buffer) noexcept;
[[nodiscard]] std::expected<std::string, Error> buildProtectedResourceMetadataUrl(std::string_view resource,
                                                                                 bool withPath);

// Memory of a discovery: the body and header buffers of its GETs are one block of the exchange
// context's memory (the heap when the context names none), taken before anything is sent, so
// a refusal is OutOfMemory with nothing sent; it goes back before the discovery returns. The
// URLs it builds are written into fixed 4,096-byte buffers on the stack and its lists read
// where they lie in the document or into bounded arrays. The record's arena and everything in
// it come from `allocator`: a refusal there is OutOfMemory too. The documents' parse trees
// are their own and freed before the call returns.

// The protected-resource metadata of the MCP server at `serverUrl`: the probe's challenge, then
// the path and root well-known forms.
[[nodiscard]] std::expected<ProtectedResourceMetadata, Error> discoverProtectedResource(
    const OAuthExchanger& exchanger, std::string_view serverUrl,
    const StateAllocator& allocator = systemStateAllocator());
// One protected-resource metadata document at `metadataUrl`, held to `expectedResource`.
[[nodiscard]] std::expected<ProtectedResourceMetadata, Error> fetchProtectedResourceMetadata(
    const OAuthExchanger& exchanger, std::string_view expectedResource, std::string_view metadataUrl,
    std::optional<std::string_view> challengeScope, const StateAllocator& allocator = systemStateAllocator());

// The metadata of `issuer`, which `authorizationServers` must name; its memory as above.
[[nodiscard]] std::expected<AuthorizationServerMetadata, Error> discoverAuthorizationServer(
    const OAuthExchanger& exchanger, std::span<const std::pmr::string> authorizationServers, std::string_view issuer,
    const StateAllocator& allocator = systemStateAllocator());

// Copies of up to `maxCount` texts of 1 to `maxLength` bytes of UTF-8, else InvalidMetadata; the
// list and its texts in `memory` (std::bad_alloc when it refuses a block).
[[nodiscard]] std::expected<std::pmr::vector<std::pmr::string>, Error> copyTextList(
    std::span<const std::string_view> list, std::size_t maxCount, std::size_t maxLength,
    std::pmr::memory_resource* memory = std::pmr::get_default_resource());
// At most 128 scope tokens of at most 256 bytes, sorted by bytes, no repeats; else InvalidMetadata.
// The list and its texts in `memory`, as for copyTextList.
[[nodiscard]] std::expected<std::pmr::vector<std::pmr::string>, Error> copyScopeList(
    std::span<const std::string_view> list, std::pmr::memory_resource* memory = std::pmr::get_default_resource());
// The recognised methods in the server's order, without repeats, in `memory`.
[[nodiscard]] std::pmr::vector<TokenEndpointAuthMethod> collectTokenAuthMethods(
    std::span<const std::string_view> names, std::pmr::memory_resource* memory = std::pmr::get_default_resource());

// The same for a list written in place, e.g. copyScopeList({"read", "write"}).
[[nodiscard]] inline std::expected<std::pmr::vector<std::pmr::string>, Error> copyTextList(
    const std::vector<std::string_view>& list, std::size_t maxCount, std::size_t maxLength,
    std::pmr::memory_resource* memory = std::pmr::get_default_resource()) {
  return copyTextList(std::span<const std::string_view>(list), maxCount, maxLength, memory);
}
[[nodiscard]] inline std::expected<std::pmr::vector<std::pmr::string>, Error> copyScopeList(
    const std::vector<std::string_view>& list, std::pmr::memory_resource* memory = std::pmr::get_default_resource()) {
  return copyScopeList(std::span<const std::string_view>(list), memory);
}
[[nodiscard]] inline std::pmr::vector<TokenEndpointAuthMethod> collectTokenAuthMethods(
    const std::vector<std::string_view>& names, std::pmr::memory_resource* memory = std::pmr::get_default_resource()) {
  return collectTokenAuthMethods(std::span<const std::string_view>(names), memory);
}

}  // namespace app::oauth
