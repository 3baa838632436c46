/*
 * Finds OAuth metadata over HTTP in two stages: first the document describing a protected
 * resource, then the one describing an authorization server that resource names. GETs go through
 * the caller's exchanger into one block of buffers. The JSON is checked through views of the
 * received text, and only accepted values are copied into a record with its own arena. Those views
 * last no longer than the buffers and the parsed document, so the copying has to finish before the
 * next GET into the same buffers. Failures come back as Error values: some end a discovery at
 * once, others let it try the next well-known URL.
 */
#include "app/oauth/oauth_discovery.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <new>
#include <utility>

#include "app/oauth/bearer.h"
#include "app/oauth/oauth_urls.h"
#include "app/oauth/text_writer.h"
#include "platform/json/document.h"

namespace app::oauth {

namespace json = platform::json;

namespace {

constexpr std::pair<std::string_view, std::string_view> kAcceptJson[] = {{"Accept", "application/json"}};
// Stands in for an absent grant_types_supported; an empty array in the document does not get it.
constexpr std::string_view kAuthorizationCodeOnly[] = {"authorization_code"};
constexpr std::string_view kClientSecretBasicOnly[] = {"client_secret_basic"};

// The memory a discovery takes its buffers from: the exchange context's, the heap when it names
// none.
std::pmr::memory_resource* discoveryMemory(const OAuthExchanger& exchanger) noexcept {
  // The null context is handled here because the discoveries take their buffers before get() has
  // had a chance to refuse such an exchanger.
  return exchanger.context != nullptr && exchanger.context->memory != nullptr ? exchanger.context->memory
                                                                               : std::pmr::new_delete_resource();
}

// The buffers of a metadata GET. Metadata documents and the probe's answer are public, so the
// block is not wiped.
struct Buffers {
  char body[kMetadataBodyBytes];
  char header[kMetadataHeaderBytes];
};
// A discovery's one block, of one layout for both kinds. The probe keeps its header buffer
// apart: the challenge's metadata URL and scope are read from it after the metadata has been
// fetched into the other buffers.
struct DiscoveryBuffers {
  // Used again by successive GETs, so views into an earlier answer are gone once the next one is
  // sent.
  Buffers fetch;
  char probeHeader[kMetadataHeaderBytes];
};

// One block of T in `memory` for the length of a discovery; empty when the memory refuses it.
template <class T>
class Block {
 public:
  // T is default-initialised, so the char arrays start with indeterminate contents and nothing is
  // spent on clearing them. A refused allocation leaves block_ null, which callers must test
  // through operator bool before dereferencing.
  explicit Block(std::pmr::memory_resource* memory) noexcept : memory_(memory) {
    try {
      block_ = ::new (memory->allocate(sizeof(T), alignof(T))) T;
    } catch (const std::bad_alloc&) {
      block_ = nullptr;
    }
  }
  // Not copyable, since two owners would give the same block back twice.
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() {
    // The memory goes back without running T's destructor, so T has to be a type that needs none,
    // as the plain char buffers here are. Size and alignment repeat those given to allocate.
    if (block_ != nullptr) memory_->deallocate(block_, sizeof(T), alignof(T));
  }
  explicit operator bool() const noexcept { return block_ != nullptr; }
  T& operator*() const noexcept { return *block_; }
  T* operator->() const noexcept { return block_; }

 private:
  std::pmr::memory_resource* memory_;
  T* block_ = nullptr;
};

// An exchanger without a function or a context is reported as InvalidResponse before anything is
// called. The two spans are separate parameters so that the probe can pair the shared body buffer
// with its own header buffer.
OAuthExchangeResult get(const OAuthExchanger& exchanger, std::string_view url, std::span<char> body,
                        std::span<char> header) {
  if (exchanger.exchange == nullptr || exchanger.context == nullptr) return std::unexpected(Error::InvalidResponse);
  OAuthExchangeRequest request;
  request.url = url;
  request.headers = kAcceptJson;
  return exchanger.exchange(*exchanger.context, request, body, header);
}
OAuthExchangeResult get(const OAuthExchanger& exchanger, std::string_view url, Buffers& b) {
  return get(exchanger, url, b.body, b.header);
}

// Errors that end a discovery instead of moving it on to the next URL: a further GET would meet
// the same cancellation, deadline or lack of memory.
bool stopsDiscovery(Error e) noexcept {
  return e == Error::OutOfMemory || e == Error::CancelledBeforeSend || e == Error::Cancelled ||
         e == Error::DeadlineExceeded;
}

// Folds the two kinds of cancellation into Cancelled; DeadlineExceeded and OutOfMemory pass
// through unchanged.
Error stopError(Error e) noexcept { return e == Error::CancelledBeforeSend ? Error::Cancelled : e; }

// A URL written whole into a fixed buffer of 4,096 bytes, or nothing when it does not fit.
using UrlBuffer = std::array<char, kDiscoveryUrlBytes>;
// The view returned lies in `buffer`, which must outlive it and must not be rewritten while the
// view is in use.
std::optional<std::string_view> writeUrl(UrlBuffer& buffer, std::initializer_list<std::string_view> parts) noexcept {
  FixedWriter writer(buffer);
  for (std::string_view part : parts) {
    if (!writer.write(part)) return std::nullopt;
  }
  return writer.text();
}

// A string member, when present: nullopt inside when the type is wrong.
struct Member {
  // Absent is present=false with ok=true; a wrong type is present=true with ok=false. A caller
  // that needs the member tests both flags, one for which it is optional tests ok alone.
  bool present = false;
  bool ok = true;
  std::string_view text;
};
Member stringMember(const json::Node& object, std::string_view key, bool nullAllowed = false) {
  Member m;
  const std::optional<json::Node> n = object.find(key);
  if (!n) return m;
  // With nullAllowed, an explicit null counts as absent: "registration_endpoint": null gives
  // present=false, ok=true. Without it, null reaches asString and fails as a wrong type.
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

// An array-of-strings member read where it lies in the document, or its fallback when absent;
// `ok` is false for null, another type or a non-string entry.
struct TextArray {
  bool ok = true;
  // Set whenever the member exists, even with a wrong type, so the fallback answers only for a
  // member that is truly absent.
  std::optional<json::Node> node;
  std::span<const std::string_view> fallback;

  [[nodiscard]] std::size_t size() const noexcept { return node ? node->size() : fallback.size(); }
  template <class F>
  void forEach(F f) const {
    if (!node) {
      for (std::string_view text : fallback) f(text);
      return;
    }
    // Each entry is dereferenced unchecked, so `ok` must have been found true before forEach,
    // contains or into is called.
    for (const json::Node e : node->elements()) f(*e.asString());
  }
  [[nodiscard]] bool contains(std::string_view text) const {
    bool found = false;
    forEach([&](std::string_view entry) { found = found || entry == text; });
    return found;
  }
  // The entries as views in `room`, or nothing when there are more than it holds.
  [[nodiscard]] std::optional<std::span<const std::string_view>> into(std::span<std::string_view> room) const {
    // Checked before the first write, so the index below cannot run past `room`. Nothing is cut
    // short: 3 entries for a room of 2 give nullopt, not the first two.
    if (size() > room.size()) return std::nullopt;
    std::size_t n = 0;
    forEach([&](std::string_view entry) { room[n++] = entry; });
    return room.first(n);
  }
};
TextArray textArray(const json::Node& object, std::string_view key, std::span<const std::string_view> fallback = {}) {
  TextArray a;
  a.fallback = fallback;
  const std::optional<json::Node> n = object.find(key);
  if (!n) return a;
  a.node = n;
  if (!n->isArray()) {
    a.ok = false;
    return a;
  }
  // The whole array is checked up front, which is what lets forEach read the entries without
  // testing them again.
  for (const json::Node e : n->elements()) {
    if (!e.asString()) a.ok = false;
  }
  return a;
}

// true or false (absent: false); false for any other value.
bool boolMember(const json::Node& object, std::string_view key, bool& out) {
  // Cleared first, so `out` has a definite value on every return, including the failing one.
  out = false;
  const std::optional<json::Node> n = object.find(key);
  if (!n) return true;
  const std::optional<bool> b = n->asBool();
  if (!b) return false;
  out = *b;
  return true;
}

// The body of a metadata answer as an object, or InvalidMetadata; OutOfMemory when the
// document's memory refused a block.
std::expected<json::Node, Error> metadataDocument(const OAuthExchangeResponse& r, json::Document& document) {
  // Anything but a non-empty 200 answer of a JSON media type is InvalidMetadata. A 404 therefore
  // looks the same as a malformed document, and the discoveries go on to their next URL.
  if (r.status != 200 || !isJsonMediaType(r.contentType) || r.body.empty() || r.body.size() > kMetadataBodyBytes) {
    return std::unexpected(Error::InvalidMetadata);
  }
  // The document belongs to the caller because the returned node and the texts read from it refer
  // to its contents; it must stay alive while they are used.
  auto root = document.parse(r.body);
  // Told apart from a syntax error because OutOfMemory ends a discovery while InvalidMetadata
  // allows another URL to be tried.
  if (json::ranOutOfMemory(root)) return std::unexpected(Error::OutOfMemory);
  if (!root || !root->isObject()) return std::unexpected(Error::InvalidMetadata);
  return *root;
}

// Texts of 1 to maxLength bytes of UTF-8, at most maxCount of them.
bool validTextList(std::span<const std::string_view> list, std::size_t maxCount, std::size_t maxLength) {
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

// Does one GET and turns its answer into a record. `resource` must equal expectedResource byte for
// byte, so a document that describes another resource is refused wherever it was fetched from.
// challengeScope must not point into `buffers`, since the GET overwrites them before the scope is
// parsed.
std::expected<ProtectedResourceMetadata, Error> fetchWith(const OAuthExchanger& exchanger, Buffers& buffers,
                                                         std::string_view expectedResource,
                                                         std::string_view metadataUrl,
                                                         std::optional<std::string_view> challengeScope,
                                                         const StateAllocator& allocator) {
  auto answer = get(exchanger, metadataUrl, buffers);
  if (!answer) return std::unexpected(answer.error());
  json::Document document(discoveryMemory(exchanger));
  auto root = metadataDocument(*answer, document);
  if (!root) return std::unexpected(root.error());
  const Member resource = stringMember(*root, "resource");
  const TextArray servers = textArray(*root, "authorization_servers");
  const TextArray scopes = textArray(*root, "scopes_supported");
  // authorization_servers has to be there, hence the test of its node; scopes_supported may be
  // absent and then reads as an empty list.
  if (!resource.present || !resource.ok || !servers.node || !servers.ok || !scopes.ok) {
    return std::unexpected(Error::InvalidMetadata);
  }
  std::array<std::string_view, kMaxAuthorizationServers> serverRoom;
  const auto serverList = servers.into(serverRoom);
  if (resource.text != expectedResource || !serverList || serverList->empty()) {
    return std::unexpected(Error::InvalidMetadata);
  }
  for (std::size_t i = 0; i < serverList->size(); ++i) {
    if (!isValidIssuerUrl((*serverList)[i])) return std::unexpected(Error::InvalidMetadata);
    // Compares each server with those before it, so a list naming the same issuer twice is
    // refused. The work stays small because into() has already capped the list at
    // kMaxAuthorizationServers.
    for (std::size_t j = 0; j < i; ++j) {
      if ((*serverList)[j] == (*serverList)[i]) return std::unexpected(Error::InvalidMetadata);
    }
  }
  if (!validTextList(*serverList, kMaxAuthorizationServers, kDiscoveryUrlBytes)) {
    return std::unexpected(Error::InvalidMetadata);
  }
  auto arena = arenaFrom(allocator);
  if (!arena) return std::unexpected(Error::OutOfMemory);
  // Filling the record allocates from its arena, and a refusal there surfaces as bad_alloc; the
  // catch turns it into OutOfMemory and the half-filled record is destroyed on the way out.
  try {
    ProtectedResourceMetadata out(std::move(*arena));
    out.resource.assign(resource.text);
    out.authorizationServers.reserve(serverList->size());
    for (std::string_view server : *serverList) out.authorizationServers.emplace_back(server);
    std::array<std::string_view, kMaxMetadataScopes> scopeRoom;
    const auto scopeList = scopes.into(scopeRoom);
    if (!scopeList) return std::unexpected(Error::InvalidMetadata);
    // Made in the record's arena, so moving them in keeps their blocks.
    auto copiedScopes = copyScopeList(*scopeList, out.arena());
    if (!copiedScopes) return std::unexpected(copiedScopes.error());
    out.scopesSupported = std::move(*copiedScopes);
    // challengeScopes comes from the probe's challenge, not from this document, and is kept apart
    // from scopesSupported. A scope that does not parse fails the whole fetch.
    if (challengeScope) {
      auto parsed = parseScopeParameter(*challengeScope, out.arena());
      if (!parsed) return std::unexpected(parsed.error());
      out.challengeScopes = std::move(*parsed);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace

ProtectedResourceMetadata& ProtectedResourceMetadata::operator=(ProtectedResourceMetadata&& other) noexcept {
  // The texts keep the arena they were made in: the record is rebuilt around the other's.
  if (this != &other) {
    // The self-assignment test above is essential: without it the record would be destroyed and
    // then moved from.
    this->~ProtectedResourceMetadata();
    ::new (this) ProtectedResourceMetadata(std::move(other));
  }
  return *this;
}

// Rebuilt rather than assigned member by member: a polymorphic allocator does not travel with a
// move assignment, so the texts would otherwise be copied into this record's old arena.
AuthorizationServerMetadata& AuthorizationServerMetadata::operator=(AuthorizationServerMetadata&& other) noexcept {
  if (this != &other) {
    this->~AuthorizationServerMetadata();
    ::new (this) AuthorizationServerMetadata(std::move(other));
  }
  return *this;
}

// Matching is exact and case-sensitive. An unknown name gives nullopt, which callers skip, so a
// server may list methods unknown here.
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
  // Reached only by a value outside the enumerators.
  return "none";
}

std::expected<std::string_view, Error> buildProtectedResourceMetadataUrl(
    std::string_view resource, bool withPath, std::span<char, kDiscoveryUrlBytes> buffer) noexcept {
  const std::optional<UrlOrigin> split = splitUrlOrigin(resource);
  if (!split) return std::unexpected(Error::InvalidEndpoint);
  FixedWriter writer(buffer);
  // The parts are written in order and the chain stops at the first that does not fit. With a path
  // of /mcp and withPath true, the origin is followed by
  // /.well-known/oauth-protected-resource/mcp; a path of "/" or none adds nothing.
  const bool fits = writer.write(split->origin) && writer.write("/.well-known/oauth-protected-resource") &&
                    (!withPath || split->path.empty() || split->path == "/" || writer.write(split->path));
  if (!fits) return std::unexpected(Error::InvalidEndpoint);
  return writer.text();
}

std::expected<std::string, Error> buildProtectedResourceMetadataUrl(std::string_view resource, bool withPath) {
  UrlBuffer buffer;
  auto url = buildProtectedResourceMetadataUrl(resource, withPath, buffer);
  if (!url) return std::unexpected(url.error());
  // Copied because the view points into the local buffer, which ends with this function.
  return std::string(*url);
}

// The limits are checked before the first allocation. The strings take their memory from the
// vector's resource, and bad_alloc is left to the caller to catch.
std::expected<std::pmr::vector<std::pmr::string>, Error> copyTextList(std::span<const std::string_view> list,
                                                                     std::size_t maxCount, std::size_t maxLength,
                                                                     std::pmr::memory_resource* memory) {
  if (!validTextList(list, maxCount, maxLength)) return std::unexpected(Error::InvalidMetadata);
  std::pmr::vector<std::pmr::string> out(memory);
  out.reserve(list.size());
  for (std::string_view text : list) out.emplace_back(text);
  return out;
}

std::expected<std::pmr::vector<std::pmr::string>, Error> copyScopeList(std::span<const std::string_view> list,
                                                                      std::pmr::memory_resource* memory) {
  // The tokens are checked before anything is copied; repeats once the copies are sorted.
  if (!std::all_of(list.begin(), list.end(), [](std::string_view scope) { return isScopeToken(scope); })) {
    return std::unexpected(Error::InvalidMetadata);
  }
  auto copied = copyTextList(list, kMaxMetadataScopes, kMaxScopeTokenBytes, memory);
  if (!copied) return copied;
  // Strings compare by unsigned bytes (char_traits<char>::compare is memcmp).
  std::sort(copied->begin(), copied->end());
  // Sorting has brought equal tokens together, so comparing neighbours finds all repeats: b, a, b
  // becomes a, b, b and is refused.
  if (std::adjacent_find(copied->begin(), copied->end()) != copied->end()) return std::unexpected(Error::InvalidMetadata);
  return copied;
}

std::pmr::vector<TokenEndpointAuthMethod> collectTokenAuthMethods(std::span<const std::string_view> names,
                                                                  std::pmr::memory_resource* memory) {
  std::pmr::vector<TokenEndpointAuthMethod> out(memory);
  for (std::string_view name : names) {
    const std::optional<TokenEndpointAuthMethod> m = parseTokenAuthMethod(name);
    // Keeps the first occurrence of each recognised method, so the result follows the order of
    // `names`.
    if (m && std::find(out.begin(), out.end(), *m) == out.end()) out.push_back(*m);
  }
  return out;
}

std::expected<ProtectedResourceMetadata, Error> fetchProtectedResourceMetadata(
    const OAuthExchanger& exchanger, std::string_view expectedResource, std::string_view metadataUrl,
    std::optional<std::string_view> challengeScope, const StateAllocator& allocator) {
  const Block<DiscoveryBuffers> buffers(discoveryMemory(exchanger));
  if (!buffers) return std::unexpected(Error::OutOfMemory);
  return fetchWith(exchanger, buffers->fetch, expectedResource, metadataUrl, challengeScope, allocator);
}

std::expected<ProtectedResourceMetadata, Error> discoverProtectedResource(const OAuthExchanger& exchanger,
                                                                         std::string_view serverUrl,
                                                                         const StateAllocator& allocator) {
  // serverUrl is both the address probed and the resource value that the metadata must state,
  // whichever URL the metadata comes from.
  if (!isValidOAuthUrl(serverUrl)) return std::unexpected(Error::InvalidEndpoint);
  // Taken before anything is sent: a refusal sends nothing.
  const Block<DiscoveryBuffers> buffers(discoveryMemory(exchanger));
  if (!buffers) return std::unexpected(Error::OutOfMemory);
  Buffers& fetch = buffers->fetch;
  // The probe: a 401 with a Bearer challenge may name the metadata and the scopes. Both are
  // views into the probe's own header buffer, which no later GET writes.
  std::optional<std::string_view> challengeScope;
  auto probe = get(exchanger, serverUrl, fetch.body, buffers->probeHeader);
  // Only cancellation and a passed deadline end the discovery here. Another failed probe, or an
  // answer without a Bearer challenge, still leaves the well-known URLs to try.
  if (!probe && (probe.error() == Error::CancelledBeforeSend || probe.error() == Error::Cancelled)) {
    return std::unexpected(Error::Cancelled);
  }
  if (!probe && probe.error() == Error::DeadlineExceeded) return std::unexpected(Error::DeadlineExceeded);
  if (probe && probe->status == 401 && probe->bearerChallenge) {
    auto challenge = parseBearerChallenge(*probe->bearerChallenge);
    if (!challenge) return std::unexpected(Error::InvalidChallenge);
    // Kept even when the challenge names no metadata URL, so the scope also accompanies a document
    // found at a well-known URL.
    challengeScope = challenge->scope;
    // A URL named by the challenge is final: if it is invalid or its fetch fails, the error is
    // returned and no well-known URL is tried.
    if (challenge->resource_metadata) {
      const std::string_view metadataUrl = *challenge->resource_metadata;
      if (!isValidOAuthUrl(metadataUrl)) return std::unexpected(Error::InvalidChallenge);
      return fetchWith(exchanger, fetch, serverUrl, metadataUrl, challengeScope, allocator);
    }
  }
  UrlBuffer url;
  auto pathForm = buildProtectedResourceMetadataUrl(serverUrl, true, url);
  if (!pathForm) return std::unexpected(pathForm.error());
  auto found = fetchWith(exchanger, fetch, serverUrl, *pathForm, challengeScope, allocator);
  if (found) return found;
  if (stopsDiscovery(found.error())) return std::unexpected(stopError(found.error()));
  // Written over the path form in the same buffer, which is possible because that URL's GET is
  // over. The resource expected is still the full serverUrl, path included.
  auto rootForm = buildProtectedResourceMetadataUrl(serverUrl, false, url);
  if (!rootForm) return std::unexpected(rootForm.error());
  return fetchWith(exchanger, fetch, serverUrl, *rootForm, challengeScope, allocator);
}

std::expected<AuthorizationServerMetadata, Error> discoverAuthorizationServer(
    const OAuthExchanger& exchanger, std::span<const std::pmr::string> authorizationServers, std::string_view issuer,
    const StateAllocator& allocator) {
  // The issuer has to be one of the listed servers, byte for byte, before any URL is built from
  // it.
  if (std::find(authorizationServers.begin(), authorizationServers.end(), issuer) == authorizationServers.end()) {
    return std::unexpected(Error::UnsupportedAuthorizationServer);
  }
  const std::optional<UrlOrigin> split = isValidIssuerUrl(issuer) ? splitUrlOrigin(issuer) : std::nullopt;
  if (!split) return std::unexpected(Error::InvalidEndpoint);
  // A lone "/" is treated as no path, so the well-known URLs do not end in a stray slash and the
  // third candidate is left out.
  const std::string_view path = split->path == "/" ? std::string_view() : split->path;
  // Each candidate in its own fixed buffer.
  std::array<UrlBuffer, 3> urls;
  std::array<std::string_view, 3> candidates;
  std::size_t candidateCount = 0;
  // The index moves on only when the URL fits. At most three calls follow, matching the three
  // buffers.
  const auto add = [&](std::initializer_list<std::string_view> parts) {
    const std::optional<std::string_view> url = writeUrl(urls[candidateCount], parts);
    if (url) candidates[candidateCount++] = *url;
    return url.has_value();
  };
  // For an issuer with path /t the order is: origin, oauth-authorization-server, /t; then origin,
  // openid-configuration, /t; last the issuer itself followed by
  // /.well-known/openid-configuration. Without a path there are two candidates. One that does not
  // fit fails the discovery before anything is sent.
  if (!add({split->origin, "/.well-known/oauth-authorization-server", path}) ||
      !add({split->origin, "/.well-known/openid-configuration", path}) ||
      (!path.empty() && !add({issuer, "/.well-known/openid-configuration"}))) {
    return std::unexpected(Error::InvalidEndpoint);
  }

  // Taken before anything is sent: a refusal sends nothing.
  const Block<DiscoveryBuffers> buffers(discoveryMemory(exchanger));
  if (!buffers) return std::unexpected(Error::OutOfMemory);
  // Holds the error of the latest candidate that failed, so when none is accepted the caller sees
  // the reason for the last one.
  Error remembered = Error::InvalidMetadata;
  for (std::string_view candidate : std::span(candidates.data(), candidateCount)) {
    auto answer = get(exchanger, candidate, buffers->fetch);
    if (!answer) {
      if (stopsDiscovery(answer.error())) return std::unexpected(stopError(answer.error()));
      remembered = answer.error();
      continue;
    }
    // A fresh document for each candidate; the views below refer to it and to the fetch buffers,
    // and are copied into the record before either goes.
    json::Document document(discoveryMemory(exchanger));
    auto root = metadataDocument(*answer, document);
    if (!root && root.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    if (!root) {
      remembered = root.error();
      continue;
    }
    const Member docIssuer = stringMember(*root, "issuer"), authorization = stringMember(*root, "authorization_endpoint"),
                 token = stringMember(*root, "token_endpoint"),
                 registration = stringMember(*root, "registration_endpoint", true);
    const TextArray scopes = textArray(*root, "scopes_supported"),
                    responseTypes = textArray(*root, "response_types_supported"),
                    grantTypes = textArray(*root, "grant_types_supported", kAuthorizationCodeOnly),
                    challengeMethods = textArray(*root, "code_challenge_methods_supported"),
                    authMethods = textArray(*root, "token_endpoint_auth_methods_supported", kClientSecretBasicOnly);
    bool iss = false, metadataDocumentSupported = false;
    // Tested before any list is walked, because contains and into rely on `ok`. The two booleans
    // may be absent and then stay false.
    const bool shape = docIssuer.present && docIssuer.ok && authorization.present && authorization.ok &&
                       token.present && token.ok && registration.ok && scopes.ok && responseTypes.ok &&
                       grantTypes.ok && challengeMethods.ok && authMethods.ok &&
                       boolMember(*root, "authorization_response_iss_parameter_supported", iss) &&
                       boolMember(*root, "client_id_metadata_document_supported", metadataDocumentSupported);
    if (!shape || docIssuer.text != issuer) {
      remembered = Error::InvalidMetadata;
      continue;
    }
    // The features the authorization needs, in order.
    std::array<std::string_view, kMaxMetadataScopes> scopeRoom;
    const auto scopeList = scopes.into(scopeRoom);
    // Absent lists differ here: without grant_types_supported the fallback passes the test, while
    // a missing response_types_supported or code_challenge_methods_supported is an empty list and
    // refuses the candidate. A registration endpoint may be missing, but one that is given must be
    // a valid URL.
    if (!isValidOAuthUrl(authorization.text) || !isValidOAuthUrl(token.text) || !responseTypes.contains("code") ||
        !grantTypes.contains("authorization_code") || !challengeMethods.contains("S256") || !scopeList ||
        (registration.present && !isValidOAuthUrl(registration.text))) {
      remembered = Error::InvalidMetadata;
      continue;
    }
    // The recognised methods, at most one of each, in the server's order.
    std::array<std::string_view, 3> methodRoom;
    std::size_t methodCount = 0;
    authMethods.forEach([&](std::string_view name) {
      const std::optional<TokenEndpointAuthMethod> m = parseTokenAuthMethod(name);
      const auto taken = std::span(methodRoom.data(), methodCount);
      if (m && std::find(taken.begin(), taken.end(), name) == taken.end()) methodRoom[methodCount++] = name;
    });
    // An absent list has already become client_secret_basic through the fallback, so a count of
    // zero means the server listed methods and none is recognised, or gave an empty array.
    if (methodCount == 0) {
      remembered = Error::UnsupportedAuthorizationServer;
      continue;
    }
    auto arena = arenaFrom(allocator);
    if (!arena) return std::unexpected(Error::OutOfMemory);
    try {
      AuthorizationServerMetadata out(std::move(*arena));
      // Made in the record's arena, so moving them in keeps their blocks.
      auto copiedScopes = copyScopeList(*scopeList, out.arena());
      // A repeated, malformed or overlong scope rejects this candidate alone; the record and its
      // arena are released before the next one is tried.
      if (!copiedScopes) {
        remembered = copiedScopes.error();
        continue;
      }
      out.issuer.assign(docIssuer.text);
      out.authorizationEndpoint.assign(authorization.text);
      out.tokenEndpoint.assign(token.text);
      // Left unset when the member was absent or null, so callers can tell that no registration
      // endpoint was offered.
      if (registration.present) out.registrationEndpoint.emplace(registration.text, out.arena());
      out.scopesSupported = std::move(*copiedScopes);
      out.tokenAuthMethods = collectTokenAuthMethods(std::span(methodRoom.data(), methodCount), out.arena());
      // False when grant_types_supported is absent, since the fallback names authorization_code
      // alone.
      out.refreshTokenGrant = grantTypes.contains("refresh_token");
      out.issParameterSupported = iss;
      out.clientIdMetadataDocumentSupported = metadataDocumentSupported;
      return out;
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
  }
  return std::unexpected(remembered);
}

}  // namespace app::oauth
