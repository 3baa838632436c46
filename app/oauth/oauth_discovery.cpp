#include "app/oauth/oauth_discovery.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "app/oauth/bearer.h"
#include "app/oauth/oauth_urls.h"
#include "platform/json/document.h"

namespace app::oauth {

namespace json = platform::json;

namespace {

constexpr std::pair<std::string_view, std::string_view> kAcceptJson[] = {{"Accept", "application/json"}};

// The buffers of one discovery's GETs.
struct Buffers {
  std::vector<char> body = std::vector<char>(kMetadataBodyBytes);
  std::vector<char> header = std::vector<char>(kMetadataHeaderBytes);
};

OAuthExchangeResult get(const OAuthExchanger& exchanger, std::string_view url, Buffers& b) {
  if (exchanger.exchange == nullptr || exchanger.context == nullptr) return std::unexpected(Error::InvalidResponse);
  OAuthExchangeRequest request;
  request.url = url;
  request.headers = kAcceptJson;
  return exchanger.exchange(*exchanger.context, request, b.body, b.header);
}

bool stopsDiscovery(Error e) noexcept {
  return e == Error::OutOfMemory || e == Error::CancelledBeforeSend || e == Error::Cancelled ||
         e == Error::DeadlineExceeded;
}

Error stopError(Error e) noexcept { return e == Error::CancelledBeforeSend ? Error::Cancelled : e; }

bool contains(const std::vector<std::string_view>& list, std::string_view text) noexcept {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// A string member, when present: nullopt inside when the type is wrong.
struct Member {
  bool present = false;
  bool ok = true;
  std::string_view text;
};
Member stringMember(const json::Node& object, std::string_view key, bool nullAllowed = false) {
  Member m;
  const std::optional<json::Node> n = object.find(key);
  if (!n) return m;
  if (nullAllowed && n->isNull()) return m;
  m.present = true;
  const std::optional<std::string_view> s = n->asString();
  if (!s) {
    m.ok = false;
    return m;
  }
  m.text = *s;
  return m;
}

// An array of strings (absent: `fallback`); false for null, another type or a non-string entry.
bool stringArray(const json::Node& object, std::string_view key, std::vector<std::string_view>& out,
                 std::initializer_list<std::string_view> fallback = {}) {
  out.clear();
  const std::optional<json::Node> n = object.find(key);
  if (!n) {
    out.assign(fallback.begin(), fallback.end());
    return true;
  }
  if (!n->isArray()) return false;
  for (const json::Node e : n->elements()) {
    const std::optional<std::string_view> s = e.asString();
    if (!s) return false;
    out.push_back(*s);
  }
  return true;
}

// true or false (absent: false); false for any other value.
bool boolMember(const json::Node& object, std::string_view key, bool& out) {
  out = false;
  const std::optional<json::Node> n = object.find(key);
  if (!n) return true;
  const std::optional<bool> b = n->asBool();
  if (!b) return false;
  out = *b;
  return true;
}

// The body of a metadata answer as an object, or InvalidMetadata.
std::expected<json::Node, Error> metadataDocument(const OAuthExchangeResponse& r, json::Document& document) {
  if (r.status != 200 || !isJsonMediaType(r.contentType) || r.body.empty() || r.body.size() > kMetadataBodyBytes) {
    return std::unexpected(Error::InvalidMetadata);
  }
  auto root = document.parse(r.body);
  if (!root || !root->isObject()) return std::unexpected(Error::InvalidMetadata);
  return *root;
}

// Texts of 1 to maxLength bytes of UTF-8, at most maxCount of them.
bool validTextList(const std::vector<std::string_view>& list, std::size_t maxCount, std::size_t maxLength) {
  if (list.size() > maxCount) return false;
  return std::all_of(list.begin(), list.end(), [&](std::string_view text) {
    return !text.empty() && text.size() <= maxLength && isValidUtf8(text);
  });
}

// A record's arena from the allocator, or nothing when it is refused.
std::optional<StateRecord<StateMemoryResource>> arenaFrom(const StateAllocator& allocator) {
  try {
    return makeStateRecord<StateMemoryResource>(allocator, allocator);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::expected<ProtectedResourceMetadata, Error> fetchWith(const OAuthExchanger& exchanger, Buffers& buffers,
                                                         std::string_view expectedResource,
                                                         std::string_view metadataUrl,
                                                         std::optional<std::string_view> challengeScope,
                                                         const StateAllocator& allocator) {
  auto answer = get(exchanger, metadataUrl, buffers);
  if (!answer) return std::unexpected(answer.error());
  json::Document document;
  auto root = metadataDocument(*answer, document);
  if (!root) return std::unexpected(root.error());
  const Member resource = stringMember(*root, "resource");
  std::vector<std::string_view> servers, scopes;
  if (!resource.present || !resource.ok || !root->find("authorization_servers") ||
      !stringArray(*root, "authorization_servers", servers) || !stringArray(*root, "scopes_supported", scopes)) {
    return std::unexpected(Error::InvalidMetadata);
  }
  if (resource.text != expectedResource || servers.empty() || servers.size() > kMaxAuthorizationServers) {
    return std::unexpected(Error::InvalidMetadata);
  }
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (!isValidIssuerUrl(servers[i])) return std::unexpected(Error::InvalidMetadata);
    for (std::size_t j = 0; j < i; ++j) {
      if (servers[j] == servers[i]) return std::unexpected(Error::InvalidMetadata);
    }
  }
  if (!validTextList(servers, kMaxAuthorizationServers, kDiscoveryUrlBytes)) {
    return std::unexpected(Error::InvalidMetadata);
  }
  auto arena = arenaFrom(allocator);
  if (!arena) return std::unexpected(Error::OutOfMemory);
  ProtectedResourceMetadata out(std::move(*arena));
  out.resource.assign(resource.text);
  out.authorizationServers.reserve(servers.size());
  for (std::string_view server : servers) out.authorizationServers.emplace_back(server);
  // Made in the record's arena, so moving them in keeps their blocks.
  auto copiedScopes = copyScopeList(scopes, out.arena());
  if (!copiedScopes) return std::unexpected(copiedScopes.error());
  out.scopesSupported = std::move(*copiedScopes);
  if (challengeScope) {
    auto parsed = parseScopeParameter(*challengeScope, out.arena());
    if (!parsed) return std::unexpected(parsed.error());
    out.challengeScopes = std::move(*parsed);
  }
  return out;
}

}  // namespace

ProtectedResourceMetadata& ProtectedResourceMetadata::operator=(ProtectedResourceMetadata&& other) noexcept {
  // The texts keep the arena they were made in: the record is rebuilt around the other's.
  if (this != &other) {
    this->~ProtectedResourceMetadata();
    ::new (this) ProtectedResourceMetadata(std::move(other));
  }
  return *this;
}

AuthorizationServerMetadata& AuthorizationServerMetadata::operator=(AuthorizationServerMetadata&& other) noexcept {
  if (this != &other) {
    this->~AuthorizationServerMetadata();
    ::new (this) AuthorizationServerMetadata(std::move(other));
  }
  return *this;
}

std::optional<TokenEndpointAuthMethod> parseTokenAuthMethod(std::string_view name) noexcept {
  if (name == "none") return TokenEndpointAuthMethod::none;
  if (name == "client_secret_basic") return TokenEndpointAuthMethod::client_secret_basic;
  if (name == "client_secret_post") return TokenEndpointAuthMethod::client_secret_post;
  return std::nullopt;
}

std::string_view tokenAuthMethodName(TokenEndpointAuthMethod method) noexcept {
  switch (method) {
    case TokenEndpointAuthMethod::none: return "none";
    case TokenEndpointAuthMethod::client_secret_basic: return "client_secret_basic";
    case TokenEndpointAuthMethod::client_secret_post: return "client_secret_post";
  }
  return "none";
}

std::expected<std::string, Error> buildProtectedResourceMetadataUrl(std::string_view resource, bool withPath) {
  const std::optional<UrlOrigin> split = splitUrlOrigin(resource);
  if (!split) return std::unexpected(Error::InvalidEndpoint);
  std::string url(split->origin);
  url += "/.well-known/oauth-protected-resource";
  if (withPath && !split->path.empty() && split->path != "/") url += split->path;
  if (url.size() > kDiscoveryUrlBytes) return std::unexpected(Error::InvalidEndpoint);
  return url;
}

std::expected<std::pmr::vector<std::pmr::string>, Error> copyTextList(const std::vector<std::string_view>& list,
                                                                     std::size_t maxCount, std::size_t maxLength,
                                                                     std::pmr::memory_resource* memory) {
  if (!validTextList(list, maxCount, maxLength)) return std::unexpected(Error::InvalidMetadata);
  std::pmr::vector<std::pmr::string> out(memory);
  out.reserve(list.size());
  for (std::string_view text : list) out.emplace_back(text);
  return out;
}

std::expected<std::pmr::vector<std::pmr::string>, Error> copyScopeList(const std::vector<std::string_view>& list,
                                                                      std::pmr::memory_resource* memory) {
  // The tokens are checked before anything is copied; repeats once the copies are sorted.
  if (!std::all_of(list.begin(), list.end(), [](std::string_view scope) { return isScopeToken(scope); })) {
    return std::unexpected(Error::InvalidMetadata);
  }
  auto copied = copyTextList(list, kMaxMetadataScopes, kMaxScopeTokenBytes, memory);
  if (!copied) return copied;
  // Strings compare by unsigned bytes (char_traits<char>::compare is memcmp).
  std::sort(copied->begin(), copied->end());
  if (std::adjacent_find(copied->begin(), copied->end()) != copied->end()) return std::unexpected(Error::InvalidMetadata);
  return copied;
}

std::pmr::vector<TokenEndpointAuthMethod> collectTokenAuthMethods(const std::vector<std::string_view>& names,
                                                                  std::pmr::memory_resource* memory) {
  std::pmr::vector<TokenEndpointAuthMethod> out(memory);
  for (std::string_view name : names) {
    const std::optional<TokenEndpointAuthMethod> m = parseTokenAuthMethod(name);
    if (m && std::find(out.begin(), out.end(), *m) == out.end()) out.push_back(*m);
  }
  return out;
}

std::expected<ProtectedResourceMetadata, Error> fetchProtectedResourceMetadata(
    const OAuthExchanger& exchanger, std::string_view expectedResource, std::string_view metadataUrl,
    std::optional<std::string_view> challengeScope, const StateAllocator& allocator) {
  Buffers buffers;
  return fetchWith(exchanger, buffers, expectedResource, metadataUrl, challengeScope, allocator);
}

std::expected<ProtectedResourceMetadata, Error> discoverProtectedResource(const OAuthExchanger& exchanger,
                                                                         std::string_view serverUrl,
                                                                         const StateAllocator& allocator) {
  if (!isValidOAuthUrl(serverUrl)) return std::unexpected(Error::InvalidEndpoint);
  Buffers buffers;
  // The probe: a 401 with a Bearer challenge may name the metadata and the scopes.
  std::optional<std::string> challengeScope;
  auto probe = get(exchanger, serverUrl, buffers);
  if (!probe && (probe.error() == Error::CancelledBeforeSend || probe.error() == Error::Cancelled)) {
    return std::unexpected(Error::Cancelled);
  }
  if (!probe && probe.error() == Error::DeadlineExceeded) return std::unexpected(Error::DeadlineExceeded);
  if (probe && probe->status == 401 && probe->bearerChallenge) {
    auto challenge = parseBearerChallenge(*probe->bearerChallenge);
    if (!challenge) return std::unexpected(Error::InvalidChallenge);
    if (challenge->scope) challengeScope.emplace(*challenge->scope);
    if (challenge->resource_metadata) {
      const std::string metadataUrl(*challenge->resource_metadata);
      if (!isValidOAuthUrl(metadataUrl)) return std::unexpected(Error::InvalidChallenge);
      return fetchWith(exchanger, buffers, serverUrl, metadataUrl, challengeScope, allocator);
    }
  }
  auto pathForm = buildProtectedResourceMetadataUrl(serverUrl, true);
  if (!pathForm) return std::unexpected(pathForm.error());
  auto found = fetchWith(exchanger, buffers, serverUrl, *pathForm, challengeScope, allocator);
  if (found) return found;
  if (stopsDiscovery(found.error())) return std::unexpected(stopError(found.error()));
  auto rootForm = buildProtectedResourceMetadataUrl(serverUrl, false);
  if (!rootForm) return std::unexpected(rootForm.error());
  return fetchWith(exchanger, buffers, serverUrl, *rootForm, challengeScope, allocator);
}

std::expected<AuthorizationServerMetadata, Error> discoverAuthorizationServer(
    const OAuthExchanger& exchanger, std::span<const std::pmr::string> authorizationServers, std::string_view issuer,
    const StateAllocator& allocator) {
  if (std::find(authorizationServers.begin(), authorizationServers.end(), issuer) == authorizationServers.end()) {
    return std::unexpected(Error::UnsupportedAuthorizationServer);
  }
  const std::optional<UrlOrigin> split = isValidIssuerUrl(issuer) ? splitUrlOrigin(issuer) : std::nullopt;
  if (!split) return std::unexpected(Error::InvalidEndpoint);
  const std::string_view path = split->path == "/" ? std::string_view() : split->path;
  std::vector<std::string> candidates;
  candidates.push_back(std::string(split->origin) + "/.well-known/oauth-authorization-server" + std::string(path));
  candidates.push_back(std::string(split->origin) + "/.well-known/openid-configuration" + std::string(path));
  if (!path.empty()) candidates.push_back(std::string(issuer) + "/.well-known/openid-configuration");
  for (const std::string& c : candidates) {
    if (c.size() > kDiscoveryUrlBytes) return std::unexpected(Error::InvalidEndpoint);
  }

  Buffers buffers;
  Error remembered = Error::InvalidMetadata;
  for (const std::string& candidate : candidates) {
    auto answer = get(exchanger, candidate, buffers);
    if (!answer) {
      if (stopsDiscovery(answer.error())) return std::unexpected(stopError(answer.error()));
      remembered = answer.error();
      continue;
    }
    json::Document document;
    auto root = metadataDocument(*answer, document);
    if (!root) {
      remembered = root.error();
      continue;
    }
    const Member docIssuer = stringMember(*root, "issuer"), authorization = stringMember(*root, "authorization_endpoint"),
                 token = stringMember(*root, "token_endpoint"),
                 registration = stringMember(*root, "registration_endpoint", true);
    std::vector<std::string_view> scopes, responseTypes, grantTypes, challengeMethods, authMethods;
    bool iss = false, metadataDocumentSupported = false;
    const bool shape =
        docIssuer.present && docIssuer.ok && authorization.present && authorization.ok && token.present && token.ok &&
        registration.ok && stringArray(*root, "scopes_supported", scopes) &&
        stringArray(*root, "response_types_supported", responseTypes) &&
        stringArray(*root, "grant_types_supported", grantTypes, {"authorization_code"}) &&
        stringArray(*root, "code_challenge_methods_supported", challengeMethods) &&
        stringArray(*root, "token_endpoint_auth_methods_supported", authMethods, {"client_secret_basic"}) &&
        boolMember(*root, "authorization_response_iss_parameter_supported", iss) &&
        boolMember(*root, "client_id_metadata_document_supported", metadataDocumentSupported);
    if (!shape || docIssuer.text != issuer) {
      remembered = Error::InvalidMetadata;
      continue;
    }
    // The features the authorization needs, in order.
    if (!isValidOAuthUrl(authorization.text) || !isValidOAuthUrl(token.text) || !contains(responseTypes, "code") ||
        !contains(grantTypes, "authorization_code") || !contains(challengeMethods, "S256") ||
        scopes.size() > kMaxMetadataScopes || (registration.present && !isValidOAuthUrl(registration.text))) {
      remembered = Error::InvalidMetadata;
      continue;
    }
    if (std::none_of(authMethods.begin(), authMethods.end(),
                     [](std::string_view name) { return parseTokenAuthMethod(name).has_value(); })) {
      remembered = Error::UnsupportedAuthorizationServer;
      continue;
    }
    auto arena = arenaFrom(allocator);
    if (!arena) return std::unexpected(Error::OutOfMemory);
    AuthorizationServerMetadata out(std::move(*arena));
    // Made in the record's arena, so moving them in keeps their blocks.
    auto copiedScopes = copyScopeList(scopes, out.arena());
    if (!copiedScopes) {
      remembered = copiedScopes.error();
      continue;
    }
    out.issuer.assign(docIssuer.text);
    out.authorizationEndpoint.assign(authorization.text);
    out.tokenEndpoint.assign(token.text);
    if (registration.present) out.registrationEndpoint.emplace(registration.text, out.arena());
    out.scopesSupported = std::move(*copiedScopes);
    out.tokenAuthMethods = collectTokenAuthMethods(authMethods, out.arena());
    out.refreshTokenGrant = contains(grantTypes, "refresh_token");
    out.issParameterSupported = iss;
    out.clientIdMetadataDocumentSupported = metadataDocumentSupported;
    return out;
  }
  return std::unexpected(remembered);
}

}  // namespace app::oauth
