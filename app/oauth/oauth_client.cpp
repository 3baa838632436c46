/*
 * Registers an OAuth client and trades an authorization code or a refresh token for tokens,
 * handing each HTTP POST to the caller's exchange function and judging the answer. The public
 * overloads differ in whether the caller lends the fixed buffers, and lead into registerWith or,
 * after precondition checks, through exchangeCodeWith or refreshWith into postTokenForm. Those two
 * senders build the whole request first, set handedOver just before the call, and use it to tell a
 * shortage that sent nothing from one after which the server may have acted. Answers are parsed in
 * a WipedDocument, and texts taken from it are views until they are copied into the caller's
 * memory resource. The parsers can also be called alone on a body, in which case their document
 * uses the heap.
 */
#include "app/oauth/oauth_client.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cstring>
#include <memory>
#include <new>

#include "app/base/json_buffer_writer.h"
#include "app/oauth/form.h"
#include "app/oauth/oauth_urls.h"
#include "app/oauth/pkce.h"
#include "app/oauth/text_writer.h"
#include "app/oauth/wipe.h"
#include "platform/codec/base64.h"
#include "platform/json/document.h"

namespace app::oauth {

namespace json = platform::json;

namespace {

// Error codes that prove the server refused the registration. With status 400 and a JSON media
// type they turn the outcome into rejected; a 400 with another code stays indeterminate.
constexpr std::string_view kRejectionCodes[] = {"invalid_redirect_uri", "invalid_client_metadata",
                                                "invalid_software_statement", "unapproved_software_statement"};

// A whole number 0..2^64-1, also written with a fraction or an exponent when integral. Read from
// the number's decimal text, not through a double: a double would round "3600.0000000000000001"
// to a whole number and a large value to a neighbouring one.
std::optional<std::uint64_t> wholeNumber(const json::Node& n) {
  // Plain integers leave through asUint64; the text path below is for spellings it does not take,
  // such as "3.6e3" or "-0".
  if (!n.isNumber()) return std::nullopt;
  if (const std::optional<std::uint64_t> u = n.asUint64()) return u;
  std::string_view text = *n.numberText();  // JSON number syntax, checked by the parser
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  // find_first_of gives npos when there is neither a point nor an exponent, and min turns that
  // into the end of the text, so the later `at < text.size()` tests simply fail.
  const std::size_t intEnd = std::min(text.find_first_of(".eE"), text.size());
  const std::string_view intDigits = text.substr(0, intEnd);
  std::string_view fracDigits;
  std::size_t at = intEnd;
  if (at < text.size() && text[at] == '.') {
    const std::size_t fracEnd = std::min(text.find_first_of("eE", at + 1), text.size());
    fracDigits = text.substr(at + 1, fracEnd - at - 1);
    at = fracEnd;
  }
  // The exponent, held within a bound far past any that could still give a value below 2^64.
  std::int64_t exponent = 0;
  // Here `at` can only stand on 'e' or 'E', because a fraction has already been stepped over;
  // substr(at + 1) drops that letter.
  if (at < text.size()) {
    std::string_view e = text.substr(at + 1);
    const bool down = !e.empty() && e.front() == '-';
    if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
    // Clamping at each digit keeps the next multiplication by ten far inside int64, however many
    // exponent digits the text has.
    for (const char c : e) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000'000'000);
    if (down) exponent = -exponent;
  }
  // The value is digits(int ++ frac) x 10^scale; leading and trailing zeros go first. The digits
  // are read in place, nothing is allocated.
  const std::size_t count = intDigits.size() + fracDigits.size();
  // Indexes the integer and fraction digits as one run: for "3.600", digit(0) is '3' and digit(1)
  // is '6'.
  const auto digit = [&](std::size_t i) {
    return i < intDigits.size() ? intDigits[i] : fracDigits[i - intDigits.size()];
  };
  // Worked through for "3.600e3": the digits are 3600 and the scale is 3 - 3 = 0. Dropping two
  // trailing zeros leaves 36 and raises the scale to 2, and the last loop multiplies 36 by ten
  // twice, giving 3600.
  std::int64_t scale = exponent - static_cast<std::int64_t>(fracDigits.size());
  std::size_t first = 0;
  while (first < count && digit(first) == '0') ++first;
  // Tested before the sign so that -0 counts as zero, and before the trailing zero scan, which
  // needs a nonzero digit to stop at.
  if (first == count) return 0;  // 0, -0, 0.0e5
  if (negative) return std::nullopt;
  std::size_t end = count;
  while (digit(end - 1) == '0') --end;
  scale += static_cast<std::int64_t>(count - end);
  // With trailing zeros gone, a negative scale means that a nonzero digit stands after the point:
  // "1.5" gives digits 15 and scale -1.
  if (scale < 0) return std::nullopt;  // a fraction is left
  // Besides refusing early, this bounds the final loop: at least one digit is left, so scale is at
  // most 19 there. A 20-digit value can still exceed 18446744073709551615, which is why both loops
  // check for overflow as well.
  if (static_cast<std::int64_t>(end - first) + scale > 20) return std::nullopt;  // 10^20 and more
  std::uint64_t value = 0;
  for (std::size_t i = first; i < end; ++i) {
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(digit(i) - '0'), &value)) {
      return std::nullopt;
    }
  }
  for (std::int64_t i = 0; i < scale; ++i) {
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value)) return std::nullopt;
  }
  return value;
}

// A string list member when present, read where it lies in the document: `list` is none when
// it is absent (no entries); false for another type or a non-string entry.
bool stringList(const json::Node& object, std::string_view key, std::optional<json::Node>& list) {
  // Cleared first, so that a false return leaves no list behind from an earlier use of the
  // variable.
  list.reset();
  const std::optional<json::Node> n = object.find(key);
  if (!n) return true;
  // A JSON null is refused here too, since it is not an array; the single members in
  // readRegistration treat null as absent instead.
  if (!n->isArray()) return false;
  for (const json::Node e : n->elements()) {
    if (!e.asString()) return false;
  }
  // Handed out after every entry has proved to be a string. The node refers into the document, so
  // it must not be used once the document is gone.
  list = *n;
  return true;
}

// An empty array counts like an absent one: the server stated nothing that could contradict the
// request.
bool hasEntries(const std::optional<json::Node>& list) noexcept { return list && list->size() != 0; }

// Exact byte comparison, with no case folding or URL normalising. An absent list contains nothing,
// so callers ask hasEntries first when absence is acceptable.
bool contains(const std::optional<json::Node>& list, std::string_view text) {
  if (!list) return false;
  for (const json::Node e : list->elements()) {
    if (e.asString() == text) return true;
  }
  return false;
}

// A block of T (a request's fixed buffers) made in `memory`, overwritten with zeros before it
// goes back; std::bad_alloc when the memory refuses.
template <class T>
struct WipedBlockDeleter {
  // The resource that made the block; it must outlive the block, because the deleter returns it
  // there with the same size and alignment.
  std::pmr::memory_resource* memory;
  // The order is fixed: the bytes are overwritten while the block is still owned, and the memory
  // goes back last, so the resource cannot hand out a block that still holds a secret.
  void operator()(T* block) const noexcept {
    wipe(block, sizeof(T));
    block->~T();
    memory->deallocate(block, sizeof(T), alignof(T));
  }
};
template <class T>
using WipedBlock = std::unique_ptr<T, WipedBlockDeleter<T>>;
template <class T>
WipedBlock<T> makeWipedBlock(std::pmr::memory_resource* memory) {
  // The resource throws when it cannot serve the request, and nothing is held at that point. `new
  // T` without parentheses does not zero plain arrays, so a block's contents must be written
  // before they are read.
  void* block = memory->allocate(sizeof(T), alignof(T));
  return WipedBlock<T>(::new (block) T, WipedBlockDeleter<T>{memory});
}

// A request's block of fixed buffers: the caller's when given, overwritten with zeros when the
// request ends, else made in `memory` (std::bad_alloc when it refuses) and given back zeroed.
template <class T>
class RequestBlock {
 public:
  // Exactly one of the two cases holds: with a given block made_ stays empty and block_ borrows,
  // otherwise block_ points at what made_ owns.
  RequestBlock(T* given, std::pmr::memory_resource* memory)
      : made_(given != nullptr ? WipedBlock<T>() : makeWipedBlock<T>(memory)),
        block_(given != nullptr ? given : made_.get()) {}
  // Not copyable, and therefore not movable either: a second object over the same borrowed block
  // would wipe it while the first still uses it. An optional block is for this reason built with
  // emplace.
  RequestBlock(const RequestBlock&) = delete;
  RequestBlock& operator=(const RequestBlock&) = delete;
  // Wipes a borrowed block but leaves its memory to the caller. A block made here is zeroed by its
  // deleter when made_ is destroyed right after this body.
  ~RequestBlock() {
    if (made_ == nullptr) wipe(block_, sizeof(T));
  }
  T* operator->() const noexcept { return block_; }

 private:
  // Must stay declared before block_: members are initialised in declaration order, and block_ is
  // set from made_.get().
  WipedBlock<T> made_;
  T* block_;
};

// The Basic value written into `out` from the encoded text made in `scratch`, which is zeroed
// afterwards.
std::expected<std::string_view, Error> basicInto(std::span<char> out, std::span<char> scratch, std::string_view clientId,
                                                 std::string_view clientSecret) noexcept {
  // Both halves are form-encoded before joining, so a colon inside the client id becomes %3A and
  // the plain colon is the separator. For id "app" and secret "xy" the text is "app:xy", 6 bytes,
  // which makes 8 Base64 characters and a value of 14 bytes with the scheme.
  FixedWriter plain(scratch);
  std::expected<void, Error> written = formUrlEncode(plain, clientId);
  if (written) written = plain.put(':');
  if (written) written = formUrlEncode(plain, clientSecret);
  // Starts as the failure, so that text too long for `scratch` and a value too long for `out` both
  // end as WriteFailed, and every path runs on to the wipe below.
  std::expected<std::string_view, Error> result = std::unexpected(Error::WriteFailed);
  constexpr std::string_view kScheme = "Basic ";
  if (written) {
    const std::uint64_t encoded = platform::codec::encodedBase64Length(plain.text().size());
    // The length is compared before anything is copied, as neither memcpy nor the encoder is told
    // how large `out` is.
    if (kScheme.size() + encoded <= out.size()) {
      std::memcpy(out.data(), kScheme.data(), kScheme.size());
      platform::codec::encodeBase64Into(plain.text().data(), plain.text().size(), out.data() + kScheme.size());
      result = std::string_view(out.data(), kScheme.size() + static_cast<std::size_t>(encoded));
    }
  }
  // The whole scratch is cleared, also after a failed write, since part of the secret may already
  // be in it. The result is a view into `out` and stays usable.
  wipe(scratch.data(), scratch.size());
  return result;
}

// The registration request's document, compact, members in their order; false when it does not
// fit the writer's buffer.
bool writeRegistrationDocument(JsonBufferWriter& w, std::string_view redirectUri, bool refreshGrant,
                               TokenEndpointAuthMethod method) noexcept {
  // The raw pieces are finished JSON; the redirect URI and the method name go through string(),
  // which writes them as JSON strings. No single write is checked, because overflowed() is asked
  // once at the end.
  w.raw("{\"client_name\":\"Orvane\",\"redirect_uris\":[");
  w.string(redirectUri);
  // The leading "]" closes redirect_uris, so both variants must keep it. The refresh grant asked
  // for here is the one readRegistration later looks for in the answer.
  w.raw(refreshGrant ? "],\"grant_types\":[\"authorization_code\",\"refresh_token\"]"
                     : "],\"grant_types\":[\"authorization_code\"]");
  w.raw(",\"response_types\":[\"code\"],\"token_endpoint_auth_method\":");
  w.string(tokenAuthMethodName(method));
  w.raw(",\"application_type\":\"native\"}");
  return !w.overflowed();
}

// An array of one, so that it can be passed as the code list of oauthErrorIsOneOf.
constexpr std::string_view kInvalidGrant[] = {"invalid_grant"};

// The answers read here carry tokens and client secrets: their documents are wiped whenever
// they go.
using json::WipedDocument;

// The token answer read in a document whose blocks are `documentMemory`'s (null: the heap),
// the tokens made in `memory`.
std::expected<OAuthTokenResponse, Error> readTokenAnswer(std::string_view body, std::uint64_t nowUnixMs,
                                                         std::pmr::memory_resource* memory,
                                                         std::pmr::memory_resource* documentMemory);

// The "error" member of an OAuth error body read in `document`, as a view into it.
std::expected<std::string_view, Error> readOAuthError(json::Document& document, std::string_view body) {
  // The result points into `document`, so the caller must keep the document alive while it reads
  // the code.
  auto root = document.parse(body);
  if (!root) {
    return std::unexpected(root.error().code == json::ParseErrorCode::DuplicateKey ? Error::DuplicateField
                                                                                    : Error::MalformedJson);
  }
  if (!root->isObject()) return std::unexpected(Error::UnexpectedToken);
  const std::optional<json::Node> error = root->find("error");
  // An "error" member that is not a string is reported just like one that is missing.
  if (!error || !error->asString()) return std::unexpected(Error::MissingField);
  return *error->asString();
}

// Whether a body of 1 to 32,768 bytes is an OAuth error body whose error is one of `codes`. The
// document's copy of the body is overwritten with zeros on every path; its blocks are
// `memory`'s (null: the heap), and a refused one answers false.
bool oauthErrorIsOneOf(std::string_view body, std::span<const std::string_view> codes,
                       std::pmr::memory_resource* memory = nullptr) {
  // Size is tested before parsing, so an oversized body costs no document memory and counts as
  // "not one of the codes".
  if (body.empty() || body.size() > kOAuthResponseBodyBytes) return false;
  WipedDocument wiped(memory);
  json::Document& document = wiped.document;
  const auto error = readOAuthError(document, body);
  // The comparison happens while `wiped` still lives, as *error is a view into it. Parse failures
  // and a missing member all end as false here.
  return error && std::find(codes.begin(), codes.end(), *error) != codes.end();
}

// The shared test for access tokens, refresh tokens and client secrets: 1 to
// kMaxCredentialTextBytes bytes, no control characters except tab. `c` must be unsigned: with a
// signed char, bytes from 0x80 up would be negative and fall below 0x20.
bool credentialBytesOk(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxCredentialTextBytes) return false;
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool methodListed(const AuthorizationServerMetadata& m, TokenEndpointAuthMethod method) {
  return std::find(m.tokenAuthMethods.begin(), m.tokenAuthMethods.end(), method) != m.tokenAuthMethods.end();
}

// One POST to the token endpoint with `given` (and the secret for client_secret_post, or the
// Basic credential). Everything the request needs, its buffers included (the caller's `fixed`
// or made in `buffers`, zeroed when they go), is made before it goes to the exchange, so a
// shortage until then sends nothing (notSent, OutOfMemory). The exchange makes its HTTP
// request in `buffers` too: its OutOfMemory means nothing was sent, a later shortage is the
// failure of its step. The tokens answered are made in `memory`.
TokenRequestResult postTokenForm(const OAuthExchanger& exchanger, const AuthorizationServerMetadata& metadata,
                                 const TokenClient& client, std::initializer_list<FormField> given,
                                 std::uint64_t nowUnixMs, OAuthCallBuffers* fixed, std::pmr::memory_resource* memory,
                                 std::pmr::memory_resource* buffers) {
  TokenRequestResult result;
  // Room for eight: the code exchange gives six fields and client_secret makes seven; a refresh
  // gives four, or five with the secret. The copy loop does not check the bound, so a new field
  // has to fit into this array.
  std::array<FormField, 8> fields{};
  std::size_t fieldCount = 0;
  for (const FormField& field : given) fields[fieldCount++] = field;
  if (client.method == TokenEndpointAuthMethod::client_secret_post) {
    // Dereferenced without a test, here and for Basic below, because clientUsable has already
    // required a secret for every method but none.
    fields[fieldCount++] = {"client_secret", *client.clientSecret};
  }
  bool handedOver = false;
  try {
    // Lives to the end of the try block, so form, header and body space stay valid through the
    // exchange and the reading of the answer, and are zeroed before the function returns.
    const RequestBlock<OAuthRequestBuffers> b(fixed != nullptr ? &fixed->request : nullptr, buffers);
    // Filled for client_secret_basic alone, so the other methods make no credential block.
    std::optional<RequestBlock<BasicCredentialBuffers>> basic;
    if (client.method == TokenEndpointAuthMethod::client_secret_basic) {
      basic.emplace(fixed != nullptr ? &fixed->basic : nullptr, buffers);
    }
    FixedWriter writer(b->form);
    if (!writeFormFields(writer, std::span<const FormField>(fields.data(), fieldCount))) {
      return {TokenRequestOutcome::notSent, std::nullopt, Error::WriteFailed};
    }
    std::array<std::pair<std::string_view, std::string_view>, 3> headers;
    std::size_t headerCount = 0;
    if (basic) {
      auto value = basicInto((*basic)->value, (*basic)->scratch, client.clientId, *client.clientSecret);
      if (!value) return {TokenRequestOutcome::notSent, std::nullopt, value.error()};
      // The header value is a view into the Basic block, which therefore has to outlive the
      // exchange call.
      headers[headerCount++] = {"Authorization", *value};
    }
    headers[headerCount++] = {"Accept", "application/json"};
    headers[headerCount++] = {"Content-Type", "application/x-www-form-urlencoded"};
    // The request holds views: the URL of `metadata`, the `headers` array and the form text in
    // `b`. None of them may change or go away before the exchange returns.
    OAuthExchangeRequest request;
    request.url = metadata.tokenEndpoint;
    request.headers = std::span(headers.data(), headerCount);
    request.body = writer.text();
    request.post = true;
    request.memory = buffers;
    // Set as the last step before the call. From here a bad_alloc can no longer be reported as
    // notSent, since the server may already have used up the code or refresh token.
    handedOver = true;
    auto answer = exchanger.exchange != nullptr && exchanger.context != nullptr
                      ? exchanger.exchange(*exchanger.context, request, std::span<char>(b->body), std::span<char>(b->header))
                      : OAuthExchangeResult(std::unexpected(Error::InvalidResponse));
    if (!answer) {
      // The exchange's OutOfMemory, like CancelledBeforeSend, means that nothing was sent.
      const bool unsent = answer.error() == Error::CancelledBeforeSend || answer.error() == Error::OutOfMemory;
      result.outcome = unsent ? TokenRequestOutcome::notSent : TokenRequestOutcome::failed;
      result.error = answer.error();
    } else if (answer->status == 200 && isJsonMediaType(answer->contentType) && !answer->body.empty() &&
               answer->body.size() <= kOAuthResponseBodyBytes) {
      auto tokens = readTokenAnswer(answer->body, nowUnixMs, memory, buffers);
      if (tokens) {
        result.outcome = TokenRequestOutcome::tokens;
        result.tokens = std::move(*tokens);
      } else {
        result.outcome = TokenRequestOutcome::failed;
        result.error = tokens.error();
      }
    } else if (answer->status == 400 && oauthErrorIsOneOf(answer->body, kInvalidGrant, buffers)) {
      result.outcome = TokenRequestOutcome::invalidGrant;
    } else {
      result.outcome = TokenRequestOutcome::failed;
      result.error = Error::InvalidResponse;
    }
  } catch (const std::bad_alloc&) {
    // A fresh result is returned, so nothing half filled in before the shortage gets out.
    return {handedOver ? TokenRequestOutcome::failed : TokenRequestOutcome::notSent, std::nullopt, Error::OutOfMemory};
  }
  return result;
}

// The preconditions both token requests share; OutOfMemory when the resource's test ran short.
std::expected<bool, Error> clientUsable(const AuthorizationServerMetadata& metadata, const TokenClient& client) {
  // An empty secret counts as none. The comparison below then demands a secret exactly when the
  // method uses one: client_secret_basic with "" is unusable, and so is none with a secret.
  const bool secretPresent = client.clientSecret && !client.clientSecret->empty();
  if (!isPrintableText(client.clientId) || !methodListed(metadata, client.method) ||
      secretPresent != (client.method != TokenEndpointAuthMethod::none)) {
    return false;
  }
  // Passes on three answers: true, false for an unacceptable resource URL, or an error when the
  // test itself could not run.
  return checkOAuthUrl(client.resource);
}

}  // namespace

// Prefers none, which leaves no secret to keep, then Basic. client_secret_post is the fallback
// even when the server does not list it; clientUsable tests the list again before a token request.
TokenEndpointAuthMethod chooseRegistrationAuthMethod(const AuthorizationServerMetadata& metadata) noexcept {
  if (methodListed(metadata, TokenEndpointAuthMethod::none)) return TokenEndpointAuthMethod::none;
  if (methodListed(metadata, TokenEndpointAuthMethod::client_secret_basic)) {
    return TokenEndpointAuthMethod::client_secret_basic;
  }
  return TokenEndpointAuthMethod::client_secret_post;
}

std::string registrationDocument(std::string_view redirectUri, bool refreshGrant, TokenEndpointAuthMethod method) {
  // Starts at the largest request body size and is then cut to the written length. An empty string
  // means that the document did not fit.
  std::string out(kOAuthRequestBodyBytes, '\0');
  JsonBufferWriter w(out.data(), out.size());
  out.resize(writeRegistrationDocument(w, redirectUri, refreshGrant, method) ? w.size() : 0);
  return out;
}

namespace {

// The registration answer read in a document whose blocks are `documentMemory`'s (null: the
// heap), its texts made in `memory`.
std::expected<ClientRegistration, Error> readRegistration(std::string_view body, std::string_view redirectUri,
                                                          TokenEndpointAuthMethod method, bool refreshGrantRequested,
                                                          std::pmr::memory_resource* memory,
                                                          std::pmr::memory_resource* documentMemory) try {
  constexpr Error kInvalid = Error::InvalidRegistrationResponse;
  // `id`, `secret` and the lists below refer into this document, so it has to live until `out`
  // holds its own copies.
  WipedDocument wiped(documentMemory);
  json::Document& document = wiped.document;
  auto root = document.parse(body);
  // Kept apart from a bad answer, because a shortage says nothing about what the server sent;
  // registerWith reports the two differently.
  if (json::ranOutOfMemory(root)) return std::unexpected(Error::OutOfMemory);
  if (!root || !root->isObject()) return std::unexpected(kInvalid);
  const std::optional<json::Node> id = root->find("client_id");
  if (!id || !id->asString() || !isPrintableText(*id->asString())) return std::unexpected(kInvalid);
  std::optional<std::string_view> secret;
  // Null and "" both count as no secret; whether that is acceptable is decided further down, once
  // the method has been checked.
  if (const std::optional<json::Node> s = root->find("client_secret"); s && !s->isNull()) {
    if (!s->asString()) return std::unexpected(kInvalid);
    if (!s->asString()->empty()) secret = *s->asString();
  }
  // A secret with an expiry time is refused. Absent, null and 0 pass, and wholeNumber also accepts
  // zero written as 0.0.
  if (const std::optional<json::Node> e = root->find("client_secret_expires_at"); e && !e->isNull()) {
    const std::optional<std::uint64_t> v = wholeNumber(*e);
    if (!v || *v != 0) return std::unexpected(kInvalid);
  }
  std::optional<json::Node> redirects, grants, responses;
  if (!stringList(*root, "redirect_uris", redirects) || !stringList(*root, "grant_types", grants) ||
      !stringList(*root, "response_types", responses)) {
    return std::unexpected(kInvalid);
  }
  // The server may leave out or empty any of these lists, but one with entries has to include what
  // was asked for.
  if (hasEntries(redirects) && !contains(redirects, redirectUri)) return std::unexpected(kInvalid);
  // For example, ["authorization_code"] passes when no refresh grant was requested and fails when
  // one was.
  if (hasEntries(grants) && (!contains(grants, "authorization_code") ||
                             (refreshGrantRequested && !contains(grants, "refresh_token")))) {
    return std::unexpected(kInvalid);
  }
  if (hasEntries(responses) && !contains(responses, "code")) return std::unexpected(kInvalid);
  // When the server names a method it must be the requested one; a name that parseTokenAuthMethod
  // does not know fails as well, rather than being ignored.
  if (const std::optional<json::Node> m = root->find("token_endpoint_auth_method"); m && !m->isNull()) {
    const std::optional<std::string_view> name = m->asString();
    const std::optional<TokenEndpointAuthMethod> parsed = name ? parseTokenAuthMethod(*name) : std::nullopt;
    if (!parsed || *parsed != method) return std::unexpected(kInvalid);
  }
  // A secret must be present exactly when the method needs one, so a public client that is given a
  // secret is refused. clientUsable holds later token requests to the same rule.
  if (secret.has_value() != (method != TokenEndpointAuthMethod::none)) return std::unexpected(kInvalid);
  ClientRegistration out{std::pmr::string(*id->asString(), memory), std::nullopt, method};
  if (secret) {
    // copyCredentialText reports bad bytes as InvalidTokenResponse, which would mislead in a
    // registration, so everything but a shortage is mapped to kInvalid.
    auto copied = copyCredentialText(*secret, memory);
    if (!copied) return std::unexpected(copied.error() == Error::OutOfMemory ? Error::OutOfMemory : kInvalid);
    out.clientSecret.emplace(std::move(*copied));
  }
  return out;
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::OutOfMemory);
}


}  // namespace

std::expected<ClientRegistration, Error> parseClientRegistration(std::string_view body, std::string_view redirectUri,
                                                                 TokenEndpointAuthMethod method,
                                                                 bool refreshGrantRequested,
                                                                 std::pmr::memory_resource* memory) {
  // The null document memory selects the heap; `memory` still decides where the returned texts are
  // made.
  return readRegistration(body, redirectUri, method, refreshGrantRequested, memory, nullptr);
}

namespace {

RegistrationResult registerWith(const OAuthExchanger& exchanger, const AuthorizationServerMetadata& metadata,
                                std::string_view redirectUri, OAuthCallBuffers* fixed, std::pmr::memory_resource* memory,
                                std::pmr::memory_resource* buffers) {
  RegistrationResult result;
  // This return and the loopback one below keep the outcome a new RegistrationResult has, and
  // nothing has been sent.
  if (!metadata.registrationEndpoint) return result;
  const auto loopback = checkLoopbackRedirectUri(redirectUri);
  // An error means that the check could not be completed and is passed on; a plain false means
  // that the URI is not acceptable, and sets no error.
  if (!loopback || !*loopback) {
    if (!loopback) result.error = loopback.error();
    return result;
  }
  // Fixed once and used for both the request and the check of the answer, so the two cannot
  // disagree.
  const TokenEndpointAuthMethod method = chooseRegistrationAuthMethod(metadata);
  // Everything the request needs, its buffers included (the caller's `fixed` or made in
  // `buffers`, zeroed when they go), is made before it goes to the exchange: a shortage until then sends nothing (notSent,
  // OutOfMemory). The exchange makes its HTTP request in `buffers` too (its OutOfMemory: nothing
  // was sent).
  bool handedOver = false;
  try {
    const RequestBlock<OAuthRequestBuffers> b(fixed != nullptr ? &fixed->request : nullptr, buffers);
    // The document is written into the request body's 32,768 bytes: a larger one fails before
    // anything is sent.
    JsonBufferWriter document(b->form, sizeof b->form);
    if (!writeRegistrationDocument(document, redirectUri, metadata.refreshTokenGrant, method)) {
      result.error = Error::WriteFailed;
      return result;
    }
    constexpr std::pair<std::string_view, std::string_view> kHeaders[] = {{"Accept", "application/json"},
                                                                           {"Content-Type", "application/json"}};
    OAuthExchangeRequest request;
    request.url = *metadata.registrationEndpoint;
    request.headers = kHeaders;
    request.body = document.text();
    request.post = true;
    request.memory = buffers;
    handedOver = true;
    auto answer = exchanger.exchange != nullptr && exchanger.context != nullptr
                      ? exchanger.exchange(*exchanger.context, request, std::span<char>(b->body), std::span<char>(b->header))
                      : OAuthExchangeResult(std::unexpected(Error::InvalidResponse));
    // Assumed from the moment the exchange returns: the server may have created a client even if
    // its answer is lost or unreadable. The branches below change this only on clear evidence.
    result.outcome = RegistrationOutcome::indeterminate;
    if (!answer) {
      // The exchange's OutOfMemory, like CancelledBeforeSend, means that nothing was sent.
      if (answer.error() == Error::CancelledBeforeSend || answer.error() == Error::OutOfMemory) {
        result.outcome = RegistrationOutcome::notSent;
        result.error = answer.error();
      }
    } else if ((answer->status == 200 || answer->status == 201) && isJsonMediaType(answer->contentType) &&
               !answer->body.empty() && answer->body.size() <= kOAuthResponseBodyBytes) {
      // An answer that fails the checks leaves the outcome indeterminate, since a success status
      // suggests that a client now exists on the server.
      auto registration =
          readRegistration(answer->body, redirectUri, method, metadata.refreshTokenGrant, memory, buffers);
      if (registration) {
        result.outcome = RegistrationOutcome::registered;
        result.registration = std::move(*registration);
      } else if (registration.error() == Error::OutOfMemory) {
        result.error = Error::OutOfMemory;  // the answer went unread: still indeterminate
      }
    } else if (answer->status == 400 && isJsonMediaType(answer->contentType) &&
               oauthErrorIsOneOf(answer->body, kRejectionCodes, buffers)) {
      result.outcome = RegistrationOutcome::rejected;
    }
  } catch (const std::bad_alloc&) {
    // Starts over, dropping whatever was filled in before the shortage, and then lets handedOver
    // choose the outcome.
    result = RegistrationResult{};
    result.outcome = handedOver ? RegistrationOutcome::indeterminate : RegistrationOutcome::notSent;
    if (!handedOver) result.error = Error::OutOfMemory;
  }
  return result;
}

}  // namespace

RegistrationResult registerOAuthClient(const OAuthExchanger& exchanger, const AuthorizationServerMetadata& metadata,
                                       std::string_view redirectUri, std::pmr::memory_resource* memory,
                                       std::pmr::memory_resource* buffers) {
  // Null makes registerWith allocate the request block from `buffers` for this one call.
  return registerWith(exchanger, metadata, redirectUri, nullptr, memory, buffers);
}

// The caller's blocks spare that allocation. They are overwritten during the call and zeroed at
// its end, so two calls running at once must not share them.
RegistrationResult registerOAuthClient(const OAuthExchanger& exchanger, const AuthorizationServerMetadata& metadata,
                                       std::string_view redirectUri, OAuthCallBuffers& fixed,
                                       std::pmr::memory_resource* memory, std::pmr::memory_resource* buffers) {
  return registerWith(exchanger, metadata, redirectUri, &fixed, memory, buffers);
}

namespace {

std::expected<OAuthTokenResponse, Error> readTokenAnswer(std::string_view body, std::uint64_t nowUnixMs,
                                                         std::pmr::memory_resource* memory,
                                                         std::pmr::memory_resource* documentMemory) try {
  constexpr Error kInvalid = Error::InvalidTokenResponse;
  WipedDocument wiped(documentMemory);
  json::Document& document = wiped.document;
  auto root = document.parse(body);
  if (json::ranOutOfMemory(root)) return std::unexpected(Error::OutOfMemory);
  if (!root || !root->isObject()) return std::unexpected(kInvalid);
  const std::optional<json::Node> type = root->find("token_type");
  const std::optional<std::string_view> typeText = type ? type->asString() : std::nullopt;
  // The length test comes first, so the loop can index six characters without going past the end.
  if (!typeText || typeText->size() != 6) return std::unexpected(kInvalid);
  constexpr std::string_view kBearer = "bearer";
  // ASCII case folding by hand, independent of the locale: 'B' is 66, and 66 + 32 is 'b'. "Bearer"
  // and "BEARER" both match.
  for (std::size_t i = 0; i < 6; ++i) {
    const char c = (*typeText)[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != kBearer[i]) return std::unexpected(kInvalid);
  }
  const std::optional<json::Node> access = root->find("access_token");
  const std::optional<std::string_view> accessText = access ? access->asString() : std::nullopt;
  if (!accessText || !credentialBytesOk(*accessText)) return std::unexpected(kInvalid);
  // Made in place, in `memory`: an assignment from another resource would copy.
  OAuthTokenResponse out{SecretBytes(*accessText, memory), std::nullopt};
  // Optional: absent or null leaves refreshToken empty. A present but unusable one fails the whole
  // answer, even though the access token was good.
  if (const std::optional<json::Node> refresh = root->find("refresh_token"); refresh && !refresh->isNull()) {
    const std::optional<std::string_view> text = refresh->asString();
    if (!text || !credentialBytesOk(*text)) return std::unexpected(kInvalid);  // `out` wipes itself
    out.refreshToken.emplace(*text, memory);
  }
  // Without a lifetime both expiry fields keep their defaults. A lifetime of 0 is refused, as is
  // one that is not a whole number of seconds.
  if (const std::optional<json::Node> expires = root->find("expires_in"); expires && !expires->isNull()) {
    const std::optional<std::uint64_t> seconds = wholeNumber(*expires);
    if (!seconds || *seconds == 0) return std::unexpected(kInvalid);
    // Turns a lifetime into a point in time: 3600 seconds at nowUnixMs 1,000,000 is 3,600,000 ms
    // and expires at 4,600,000. More than 18446744073709551 seconds overflows the multiplication,
    // and a smaller value can still overflow the sum, so each step is tested.
    std::uint64_t ms = 0, at = 0;
    if (__builtin_mul_overflow(*seconds, std::uint64_t{1000}, &ms) || __builtin_add_overflow(nowUnixMs, ms, &at)) {
      return std::unexpected(Error::ExpiryOverflow);
    }
    out.expiryPresent = true;
    out.expiresAtUnixMs = at;
  }
  return out;
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::OutOfMemory);
}

}  // namespace

std::expected<OAuthTokenResponse, Error> parseOAuthTokenResponse(std::string_view body, std::uint64_t nowUnixMs,
                                                                 std::pmr::memory_resource* memory) {
  return readTokenAnswer(body, nowUnixMs, memory, nullptr);
}

// Returns the code as its own string, because the view from readOAuthError ends with the document.
std::expected<std::string, Error> parseOAuthErrorBody(std::string_view body) {
  // An error body may echo what was sent (a client secret, a code): the document's copy of it
  // is overwritten with zeros on every path.
  WipedDocument wiped;
  json::Document& document = wiped.document;
  auto error = readOAuthError(document, body);
  if (!error) return std::unexpected(error.error());
  return std::string(*error);
}

bool isInvalidGrantError(std::string_view body) {
  // Leaves the memory argument at its default, so the document is made on the heap.
  return oauthErrorIsOneOf(body, kInvalidGrant);
}

// The returned view lies in `out`, so releasing the scratch does not affect it; `out` must live as
// long as the view is used.
std::expected<std::string_view, Error> basicClientAuthorization(std::span<char> out, std::string_view clientId,
                                                                std::string_view clientSecret,
                                                                std::pmr::memory_resource* memory) {
  std::pmr::polymorphic_allocator<char> scratchMemory(memory);
  char* scratch = nullptr;
  try {
    scratch = scratchMemory.allocate(kBasicScratchBytes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  // basicInto zeroes the scratch itself and is noexcept, so the text is already gone when the
  // block is released, and no path skips the release.
  auto result = basicInto(out, std::span<char>(scratch, kBasicScratchBytes), clientId, clientSecret);
  scratchMemory.deallocate(scratch, kBasicScratchBytes);
  return result;
}

// Checks before copying, so refused text never reaches `memory`. Callers outside token parsing
// have to translate the InvalidTokenResponse it gives, as readRegistration does.
std::expected<SecretBytes, Error> copyCredentialText(std::string_view text, std::pmr::memory_resource* memory) {
  if (!credentialBytesOk(text)) return std::unexpected(Error::InvalidTokenResponse);
  try {
    return SecretBytes(text, memory);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

namespace {

TokenRequestResult exchangeCodeWith(const OAuthExchanger& exchanger, const AuthorizationServerMetadata& metadata,
                                    const TokenClient& client, std::string_view code, std::string_view codeVerifier,
                                    std::string_view redirectUri, std::uint64_t nowUnixMs, OAuthCallBuffers* fixed,
                                    std::pmr::memory_resource* memory, std::pmr::memory_resource* buffers) {
  // `usable` carries three states through both checks: an error, false or true. The redirect URI
  // is tested only while the client is still usable, so an earlier failure is not overwritten.
  auto usable = clientUsable(metadata, client);
  if (usable && *usable) usable = checkLoopbackRedirectUri(redirectUri);
  if (!usable) return {TokenRequestOutcome::notSent, std::nullopt, usable.error()};
  // The verifier has to be exactly kPkceFieldBytes long; any other length is InvalidArgument
  // before a buffer is made.
  if (!*usable || codeVerifier.size() != kPkceFieldBytes) {
    return {TokenRequestOutcome::notSent, std::nullopt, Error::InvalidArgument};
  }
  // The braced list and the views in it last until this call returns, which is enough, as
  // postTokenForm sends and reads the answer before returning.
  return postTokenForm(exchanger, metadata, client,
                       {{"grant_type", "authorization_code"},
                        {"client_id", client.clientId},
                        {"code", code},
                        {"code_verifier", codeVerifier},
                        {"redirect_uri", redirectUri},
                        {"resource", client.resource}},
                       nowUnixMs, fixed, memory, buffers);
}

TokenRequestResult refreshWith(const OAuthExchanger& exchanger, const AuthorizationServerMetadata& metadata,
                               const TokenClient& client, std::string_view refreshToken, std::uint64_t nowUnixMs,
                               OAuthCallBuffers* fixed, std::pmr::memory_resource* memory,
                               std::pmr::memory_resource* buffers) {
  const auto usable = clientUsable(metadata, client);
  if (!usable) return {TokenRequestOutcome::notSent, std::nullopt, usable.error()};
  // The same length limits credentialBytesOk applies when a token is received, so a token that was
  // accepted then also passes here.
  if (!*usable || refreshToken.empty() || refreshToken.size() > kMaxCredentialTextBytes) {
    return {TokenRequestOutcome::notSent, std::nullopt, Error::InvalidArgument};
  }
  // The redirect URI and verifier belong to the code exchange and are left out; client_secret is
  // added by postTokenForm when the method calls for it.
  return postTokenForm(exchanger, metadata, client,
                       {{"grant_type", "refresh_token"},
                        {"client_id", client.clientId},
                        {"refresh_token", refreshToken},
                        {"resource", client.resource}},
                       nowUnixMs, fixed, memory, buffers);
}

}  // namespace

TokenRequestResult exchangeAuthorizationCode(const OAuthExchanger& exchanger, const AuthorizationServerMetadata& metadata,
                                             const TokenClient& client, std::string_view code,
                                             std::string_view codeVerifier, std::string_view redirectUri,
                                             std::uint64_t nowUnixMs, std::pmr::memory_resource* memory,
                                             std::pmr::memory_resource* buffers) {
  // Without lent buffers, the form, answer and Basic blocks come from `buffers`, while the tokens
  // returned are made in `memory`.
  return exchangeCodeWith(exchanger, metadata, client, code, codeVerifier, redirectUri, nowUnixMs, nullptr, memory,
                          buffers);
}

TokenRequestResult exchangeAuthorizationCode(const OAuthExchanger& exchanger, const AuthorizationServerMetadata& metadata,
                                             const TokenClient& client, std::string_view code,
                                             std::string_view codeVerifier, std::string_view redirectUri,
                                             std::uint64_t nowUnixMs, OAuthCallBuffers& fixed,
                                             std::pmr::memory_resource* memory, std::pmr::memory_resource* buffers) {
  // `fixed` supplies both the request block and the Basic block; `buffers` is still needed for the
  // exchange's own request and the answer's document.
  return exchangeCodeWith(exchanger, metadata, client, code, codeVerifier, redirectUri, nowUnixMs, &fixed, memory,
                          buffers);
}

TokenRequestResult refreshOAuthToken(const OAuthExchanger& exchanger, const AuthorizationServerMetadata& metadata,
                                     const TokenClient& client, std::string_view refreshToken, std::uint64_t nowUnixMs,
                                     std::pmr::memory_resource* memory, std::pmr::memory_resource* buffers) {
  // On success refreshToken is set only if the server sent a new one, so the caller has to keep
  // the old token when it is empty.
  return refreshWith(exchanger, metadata, client, refreshToken, nowUnixMs, nullptr, memory, buffers);
}

TokenRequestResult refreshOAuthToken(const OAuthExchanger& exchanger, const AuthorizationServerMetadata& metadata,
                                     const TokenClient& client, std::string_view refreshToken, std::uint64_t nowUnixMs,
                                     OAuthCallBuffers& fixed, std::pmr::memory_resource* memory,
                                     std::pmr::memory_resource* buffers) {
  // `refreshToken` must not point into `fixed`, because the form is written over those buffers
  // while the token is being read.
  return refreshWith(exchanger, metadata, client, refreshToken, nowUnixMs, &fixed, memory, buffers);
}

}  // namespace app::oauth
