/*
 * Decides whether an MCP server record can be accepted, and computes the digests that tie
 * approvals and consents to the settings they were given for. Small byte and URL checks feed
 * checkMcpTransport and checkMcpServerAuth, and classifyMcpServerConnection runs these in a fixed
 * order and reports the first defect. The fingerprint functions at the end stream chosen fields of
 * the record into a tagged digest. The checks recompute those digests and compare them with the
 * fingerprints held in the record, so an approval or consent stops matching once a field it covers
 * changes. The OAuth consent digest contains the connection approval digest, so a change that
 * breaks the approval breaks the consent as well. Nothing here keeps state between calls.
 */
#include "app/mcp/mcp_classification.h"

#include <arpa/inet.h>

#include <array>

#include "app/mcp/mcp_registry_check.h"
#include "platform/json/utf8.h"

namespace app::mcp {
namespace {

// These ASCII tests take unsigned char so that bytes from 0x80 up stay positive, and they do not
// depend on the locale as the functions of <cctype> do.
bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Bytes outside A to Z must match exactly, so "Host" equals "hOST" while accented letters are not
// folded.
bool equalsAsciiCaseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Non-empty valid UTF-8 without control bytes or DEL, and not only spaces.
bool isDisplayText(std::string_view t) {
  if (t.empty()) return false;
  bool nonSpace = false;
  for (const char ch : t) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
    // The ASCII space is the one blank considered here; tabs and line breaks were already refused
    // as control bytes.
    if (c != ' ') nonSpace = true;
  }
  return nonSpace && platform::json::isValidUtf8(t);
}

// A view can carry a zero byte, but the same text used as a C string would end there, so what was
// checked and what is used would differ.
bool hasZeroByte(std::string_view t) { return t.find('\0') != std::string_view::npos; }

// Characters allowed in an HTTP field name. Colon, space and separators such as "(" or "," are
// left out, so a configured name cannot run into the header's value.
bool isHttpTokenChar(unsigned char c) {
  if (isLetter(c) || isDigit(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Header names a server's settings may not define. checkMcpTransport compares them without regard
// to case, so "host" is refused like "Host".
constexpr std::array<std::string_view, 7> kReservedHeaders = {
    "Host", "Content-Length", "Accept-Encoding", "Accept", "Content-Type", "MCP-Protocol-Version", "Mcp-Session-Id"};

// ---- URLs ------------------------------------------------------------------------------------

// A scheme: an ASCII letter, then letters, digits, "+", "-", ".".
std::optional<std::string_view> schemeOf(std::string_view text) {
  const std::size_t colon = text.find(':');
  // A colon at position 0 means an empty scheme; refusing it here also makes the read of scheme[0]
  // below valid.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (!isLetter(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (const char ch : scheme) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(isLetter(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  return scheme;
}

bool isHex(unsigned char c) { return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

// The path of a URI by the generic syntax: pchar and "/", percent escapes well formed.
bool isUriPath(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c == '%') {
      // Both digits must lie inside the path: in "/a%4" the percent sign is at index 2 of 4 bytes,
      // 2 + 2 is not below 4, and the path is refused. On success i moves over the two digits and
      // the loop's own step passes the last one.
      if (i + 2 >= path.size() || !isHex(static_cast<unsigned char>(path[i + 1])) ||
          !isHex(static_cast<unsigned char>(path[i + 2])))
        return false;
      i += 2;
      continue;
    }
    if (isLetter(c) || isDigit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
      case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/':
        continue;
      default:
        return false;
    }
  }
  // An empty path gets here too and is accepted, which lets a URL end right after its authority.
  return true;
}

bool isDnsName(std::string_view host) {
  // One trailing dot, the mark of a fully qualified name, is dropped before the length is
  // measured. "example.com." passes, while "example.com.." leaves an empty last label and fails.
  // The view is a copy, so the caller's host keeps its dot.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 255) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.size() - start : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-') return false;
    for (const char ch : label) {
      const auto c = static_cast<unsigned char>(ch);
      if (!(isLetter(c) || isDigit(c) || c == '-')) return false;
    }
    // After the loop above a label can end in a letter, a digit or a hyphen, so this refuses the
    // trailing hyphen. The empty-label test has to come first, since back() on an empty view is
    // undefined.
    if (!(isLetter(static_cast<unsigned char>(label.back())) || isDigit(static_cast<unsigned char>(label.back()))))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Common rules of both URL kinds: length, bytes, a scheme and "://", an authority, a path.
struct ParsedUrl {
  std::string_view scheme;
  McpUrlAuthority authority;
};
std::optional<ParsedUrl> parseUrl(std::string_view text, std::uint64_t maxBytes) {
  if (text.empty() || text.size() > maxBytes || !platform::json::isValidUtf8(text)) return std::nullopt;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Refusing "?" and "#" up front means that everything from the first slash on is path, with no
    // query or fragment to split off. The backslash is refused because some URL readers treat it
    // as a slash and would see a different host.
    if (c < 0x21 || c == '\\' || c == 0x7F || c == '#' || c == '?' || c >= 0x80) return std::nullopt;
  }
  const auto scheme = schemeOf(text);
  if (!scheme) return std::nullopt;
  std::string_view rest = text.substr(scheme->size() + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  const auto parsed = parseMcpUrlAuthority(authority);
  if (!parsed || !isUriPath(path)) return std::nullopt;
  return ParsedUrl{*scheme, *parsed};
}

bool isUnreserved(unsigned char c) { return isLetter(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(unsigned char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// An IPv6 address in one of its text forms, as inet_pton reads them (no zone id: a URI's host
// carries none).
bool isIpv6AddressText(std::string_view text) {
  // inet_pton needs a terminated string and a view has no terminator, so the text is copied. Text
  // of 64 bytes or more is refused first, which leaves room for the zero byte at index 63 at the
  // latest.
  char address[64];
  if (text.empty() || text.size() >= sizeof address) return false;
  text.copy(address, text.size());
  address[text.size()] = '\0';
  unsigned char bytes[16];
  return inet_pton(AF_INET6, address, bytes) == 1;
}

// The host of an authority by the generic URI syntax (an IP literal or a registered name, then
// an optional port of digits); none with user information or anything the syntax does not allow.
std::optional<std::string_view> genericHostOf(std::string_view authority) {
  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inner = authority.substr(1, close - 1);
    if (!inner.empty() && (inner[0] == 'v' || inner[0] == 'V')) {
      // IPvFuture: "v", hexadecimal digits, ".", then unreserved, sub-delims or ":".
      const std::size_t dot = inner.find('.');
      // The dot must be at index 2 or later so that at least one hexadecimal digit follows the
      // "v", and something must follow the dot. "v1.x" passes; "v.x" and "v1." do not.
      if (dot == std::string_view::npos || dot < 2 || dot + 1 == inner.size()) return std::nullopt;
      for (std::size_t i = 1; i < dot; ++i) {
        if (!isHex(static_cast<unsigned char>(inner[i]))) return std::nullopt;
      }
      for (std::size_t i = dot + 1; i < inner.size(); ++i) {
        const auto c = static_cast<unsigned char>(inner[i]);
        if (!(isUnreserved(c) || isSubDelim(c) || c == ':')) return std::nullopt;
      }
    } else if (!isIpv6AddressText(inner)) {
      return std::nullopt;
    }
    // The brackets stay part of the host. Whatever follows them, colon included, goes to port and
    // is checked at the end.
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else {
    // The first colon ends the host. In "a:80:90" the port text becomes ":80:90" and fails at the
    // second colon, which is not a digit.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    for (std::size_t i = 0; i < host.size(); ++i) {
      const auto c = static_cast<unsigned char>(host[i]);
      if (c == '%') {
        if (i + 2 >= host.size() || !isHex(static_cast<unsigned char>(host[i + 1])) ||
            !isHex(static_cast<unsigned char>(host[i + 2])))
          return std::nullopt;
        i += 2;
        continue;
      }
      if (!(isUnreserved(c) || isSubDelim(c))) return std::nullopt;  // "@" (user information) included
    }
  }
  // A lone ":" is accepted, because the generic syntax allows a port with no digits, and the
  // number has no upper limit. The host may still be empty on return; isAllowedOAuthIssuer refuses
  // that case itself.
  if (!port.empty()) {
    if (port[0] != ':') return std::nullopt;
    for (const char ch : port.substr(1)) {
      if (!isDigit(static_cast<unsigned char>(ch))) return std::nullopt;
    }
  }
  return host;
}

std::size_t literalBytes(const McpArgumentValue& a) { return a.literal ? a.literal->size() : 0; }

// The digest of a consent or a draft (below).
template <typename Draft>
std::optional<Digest> consentDigest(const McpServerRecord& s, const Draft& d) noexcept;

}  // namespace

// Expects the colon as part of the text: ":8080" gives 8080, while "8080", ":" and ":0" give none.
// Leading zeros are allowed, so ":0080" gives 80.
std::optional<std::uint16_t> parseMcpUrlPort(std::string_view text) noexcept {
  if (text.size() < 2 || text[0] != ':') return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    // Testing after every digit keeps the sum from overflowing: value is at most 65535 before a
    // step, so the largest result is 655359, well within 32 bits, however long the text is.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Stricter than genericHostOf: the host is a DNS-style name or a bracketed IPv6 address, and a
// port, when its colon is present, must be 1 to 65535. An authority without a port is returned
// with none set, not with the scheme's default.
std::optional<McpUrlAuthority> parseMcpUrlAuthority(std::string_view authority) noexcept {
  for (const char ch : authority) {
    const auto c = static_cast<unsigned char>(ch);
    // "@" would bring user information and "%" an escape or an IPv6 zone id; none of these may be
    // part of the host.
    if (c >= 0x80 || c == '%' || c == '@') return std::nullopt;
  }
  McpUrlAuthority out;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!isIpv6AddressText(authority.substr(1, close - 1))) return std::nullopt;
    out.host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      const auto port = parseMcpUrlPort(after);
      if (!port) return std::nullopt;
      out.port = port;
    }
    return out;
  }
  const std::size_t colon = authority.find(':');
  // Two colons outside brackets are refused, so an IPv6 address has to be written as "[::1]" and
  // is not cut at its first colon.
  if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  out.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    const auto port = parseMcpUrlPort(authority.substr(colon));
    if (!port) return std::nullopt;
    out.port = port;
  }
  if (!isDnsName(out.host)) return std::nullopt;
  return out;
}

bool isMcpScopeToken(std::string_view s, std::uint64_t maxBytes) noexcept {
  if (s.empty() || s.size() > maxBytes) return false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // The visible ASCII characters except the double quote (0x22) and the backslash (0x5C). Space
    // is outside the ranges too, which matters because OAuth sends several scopes as one
    // space-separated string.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x5B) || (c >= 0x5D && c <= 0x7E))) return false;
  }
  return true;
}

// Accepts https for any host that parses, and http for the local machine alone, whatever the port.
bool isAllowedMcpUrl(std::string_view text, std::uint64_t maxBytes) noexcept {
  const auto url = parseUrl(text, maxBytes);
  if (!url) return false;
  if (equalsAsciiCaseless(url->scheme, "https")) return true;
  if (!equalsAsciiCaseless(url->scheme, "http")) return false;
  const std::string_view host = url->authority.host;
  return equalsAsciiCaseless(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

// An issuer is read by the generic URI syntax alone: unlike an MCP server's URL, its host need not
// be a DNS-style name and its port may be any digits.
bool isAllowedOAuthIssuer(std::string_view text, std::uint64_t maxBytes) noexcept {
  if (text.empty() || text.size() > maxBytes || !platform::json::isValidUtf8(text)) return false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // No query, no fragment; the generic syntax holds no byte of 0x80 or above.
    if (c < 0x21 || c == '\\' || c == 0x7F || c == '#' || c == '?' || c >= 0x80) return false;
  }
  const auto scheme = schemeOf(text);
  // Unlike isAllowedMcpUrl there is no exception for http on the local machine.
  if (!scheme || !equalsAsciiCaseless(*scheme, "https")) return false;
  std::string_view rest = text.substr(scheme->size() + 1);
  if (rest.substr(0, 2) != "//") return false;  // a host comes only with an authority
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  const auto host = genericHostOf(rest.substr(0, slash));
  return host && !host->empty() && isUriPath(slash == std::string_view::npos ? std::string_view() : rest.substr(slash));
}

// A letter or underscore, then letters, digits and underscores, up to 256 bytes. This keeps out
// "=", which separates name and value in a process environment.
bool isMcpEnvironmentName(std::string_view name) noexcept {
  if (name.empty() || name.size() > 256) return false;
  const auto first = static_cast<unsigned char>(name[0]);
  if (!(isLetter(first) || first == '_')) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(isLetter(c) || isDigit(c) || c == '_')) return false;
  }
  return true;
}

bool isMcpCredentialReference(std::string_view text, std::uint64_t maxBytes) noexcept {
  if (text.empty() || text.size() > maxBytes) return false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(isLetter(c) || isDigit(c) || c == '-' || c == '.' || c == '/' || c == '_')) return false;
  }
  return true;
}

// Returns nothing when the settings are acceptable, otherwise a defect number.
// classifyMcpServerConnection puts that number into its result unchanged, beside values cast from
// McpConnectionDefect, so the two constants have to agree with that enumeration.
std::optional<std::uint8_t> checkMcpTransport(const McpTransportSettings& t, const McpRegistryLimits& limits) noexcept {
  constexpr std::uint8_t kTransport = 4;
  constexpr std::uint8_t kReference = 8;
  // A missing reference is acceptable for a header or an environment entry; one that is present
  // must be well formed.
  const auto referenceOk = [&](const OptText& ref) { return !ref || isMcpCredentialReference(*ref, limits.bound(13)); };
  if (t.kind == "streamable_http") {
    // Fields of the other transport kind must be empty, so a record can never describe both a URL
    // and a command. The header count is bounded here, before the pairwise comparison below.
    if (!t.url || t.command || !t.arguments.empty() || t.cwd || !t.environment.empty() ||
        t.headers.size() > limits.bound(10) || !isAllowedMcpUrl(*t.url, limits.bound(11)))
      return kTransport;
    for (std::size_t i = 0; i < t.headers.size(); ++i) {
      const McpNamedCredential& h = t.headers[i];
      if (h.name.empty() || h.name.size() > 256) return kTransport;
      for (const char ch : h.name) {
        if (!isHttpTokenChar(static_cast<unsigned char>(ch))) return kTransport;
      }
      for (const std::string_view reserved : kReservedHeaders) {
        if (equalsAsciiCaseless(h.name, reserved)) return kTransport;
      }
      if (!referenceOk(h.credential_ref)) return kReference;
      // Compares each header with those before it. HTTP field names ignore case, so "X-Key" and
      // "x-key" count as a duplicate.
      for (std::size_t j = 0; j < i; ++j) {
        if (equalsAsciiCaseless(t.headers[j].name, h.name)) return kTransport;
      }
    }
    return std::nullopt;
  }
  if (t.kind == "stdio") {
    // The length limit, the UTF-8 test and the zero byte test are the same for the command and the
    // working folder.
    const auto pathText = [&](std::string_view p) {
      return !p.empty() && p.size() <= limits.bound(6) && platform::json::isValidUtf8(p) && !hasZeroByte(p);
    };
    if (!t.command || t.url || !t.headers.empty() || !pathText(*t.command) || t.arguments.size() > limits.bound(7) ||
        t.environment.size() > limits.bound(9))
      return kTransport;
    // On Linux a working folder is absolute when it begins with "/".
    if (t.cwd && (!pathText(*t.cwd) || (*t.cwd)[0] != '/')) return kTransport;
    std::uint64_t total = 0;
    for (const McpArgumentValue& a : t.arguments) {
      // An argument of a local command must be a literal: one with a credential reference, or with
      // neither value, is reported as a reference defect. A literal that is too long, not UTF-8 or
      // has a zero byte gets the same number.
      if (a.credential_ref || !a.literal || a.literal->size() > limits.bound(8) ||
          !platform::json::isValidUtf8(*a.literal) || hasZeroByte(*a.literal))
        return kReference;
      total += literalBytes(a);
      // The same limit holds for one argument and for all together. With a limit of 100, literals
      // of 60 and 50 bytes each pass above, then the total of 110 fails here as a transport
      // defect.
      if (total > limits.bound(8)) return kTransport;
    }
    for (std::size_t i = 0; i < t.environment.size(); ++i) {
      const McpNamedCredential& e = t.environment[i];
      if (!isMcpEnvironmentName(e.name)) return kTransport;
      if (!referenceOk(e.credential_ref)) return kReference;
      for (std::size_t j = 0; j < i; ++j) {
        // Environment names that differ in case alone, such as "Path" and "PATH", are refused as
        // duplicates, although Linux would keep them apart.
        if (equalsAsciiCaseless(t.environment[j].name, e.name)) return kTransport;
      }
    }
    return std::nullopt;
  }
  return kTransport;
}

// Checks that a consent still belongs to the server's present registration and settings. The
// issuer and credential revision are compared directly; the rest is covered by recomputing the
// fingerprint at the end.
bool checkMcpOAuthConsent(const McpServerRecord& server, const McpOAuthConsent& c,
                          const McpRegistryLimits& limits) noexcept {
  if (!server.auth.oauth) return false;
  const McpOAuthRegistration& r = server.auth.oauth->registration;
  if (!r.client_id || !r.issuer || *r.issuer != c.issuer) return false;
  if (c.client_credential_revision != r.client_credential_revision) return false;
  // A method other than "none" authenticates with a client secret, so the reference to that secret
  // has to exist.
  if (r.token_endpoint_auth_method && *r.token_endpoint_auth_method != "none" && !r.client_secret_ref) return false;
  if (c.epoch == 0 || r.client_credential_revision == 0 || !isFingerprintText(c.fingerprint)) return false;
  if (!isAllowedMcpUrl(c.resource, limits.bound(20)) || !isAllowedOAuthIssuer(c.issuer, limits.bound(20)) ||
      !isAllowedMcpUrl(c.redirect_uri, limits.bound(20)))
    return false;
  if (c.scopes.size() > limits.bound(18)) return false;
  for (std::size_t i = 0; i < c.scopes.size(); ++i) {
    if (!isMcpScopeToken(c.scopes[i], limits.bound(19))) return false;
    // Strictly ascending order rules out duplicates and gives each set of scopes a single form.
    // "read", "write" passes; "write", "read" and "read", "read" fail. The digest below depends on
    // the order, so the same set cannot appear with two fingerprints.
    if (i > 0 && !(c.scopes[i - 1] < c.scopes[i])) return false;
  }
  const std::optional<Digest> digest = consentDigest(server, c);
  if (!digest) return false;
  // Exactly 64 hexadecimal characters with no terminator, hence the explicit length in the
  // comparison.
  char fingerprint[64];
  digestHexInto(*digest, fingerprint);
  return c.fingerprint == std::string_view(fingerprint, 64);
}

// Checks that the authentication kind, the OAuth registration, the consent, the grant and the
// status fit together. The approval's own fingerprint is not compared here;
// classifyMcpServerConnection does that afterwards.
bool checkMcpServerAuth(const McpServerRecord& s, const McpRegistryLimits& limits) noexcept {
  const McpTransportSettings& t = s.transport;
  const bool hasNamed = !t.environment.empty() || !t.headers.empty();
  // "static" needs at least one environment entry or header and "none" allows neither, so an
  // environment entry without a credential reference still makes the record "static".
  if (s.auth.kind == "static") return !s.auth.oauth && hasNamed;
  if (s.auth.kind == "none") return !s.auth.oauth && !hasNamed;
  if (s.auth.kind != "oauth") return false;
  // OAuth goes with HTTP servers that have no configured headers.
  if (t.kind != "streamable_http" || !t.headers.empty() || !s.auth.oauth) return false;
  const McpOAuthState& o = *s.auth.oauth;
  const McpOAuthRegistration& r = o.registration;
  const auto ref = [&](std::string_view x) { return isMcpCredentialReference(x, limits.bound(13)); };
  if (r.issuer && !isAllowedOAuthIssuer(*r.issuer, limits.bound(20))) return false;
  if (r.client_id && (r.client_id->empty() || r.client_id->size() > limits.bound(21) ||
                      !platform::json::isValidUtf8(*r.client_id)))
    return false;
  const OptText& method = r.token_endpoint_auth_method;
  if (method && *method != "none" && *method != "client_secret_basic" && *method != "client_secret_post") return false;
  if (r.client_secret_ref && !ref(*r.client_secret_ref)) return false;
  // Without a method, or with "none", a stored secret would have no use, so the record may not
  // carry one.
  if ((!method || *method == "none") && r.client_secret_ref) return false;
  if (r.client_secret_ref && r.client_credential_revision == 0) return false;
  if (r.kind == "dynamic_registration") {
    // Dynamic registration is all or nothing: every field is empty before registering, and
    // afterwards issuer, client id, method and a nonzero revision are all present. An issuer
    // alone, for example, is refused.
    const bool blank = !r.issuer && !r.client_id && !method && !r.client_secret_ref && r.client_credential_revision == 0;
    const bool registered = r.issuer && r.client_id && method && r.client_credential_revision != 0;
    if (!blank && !registered) return false;
  } else if (r.kind == "pre_registered") {
    // The issuer may be missing at this stage, but checkMcpOAuthConsent requires it as soon as a
    // consent exists.
    if (!r.client_id || !method || r.client_credential_revision == 0) return false;
  } else {
    return false;
  }
  // The records build on each other: a consent needs a connection approval, and a grant needs a
  // consent.
  if (o.consent && !s.connection_approval) return false;
  if (o.consent) {
    if (!checkMcpOAuthConsent(s, *o.consent, limits)) return false;
    if (o.grant) {
      const McpOAuthGrant& g = *o.grant;
      // The grant carries the epoch of the consent it was issued under, so tokens obtained under
      // epoch 1 are refused once the consent has epoch 2.
      if (g.consent_epoch != o.consent->epoch || g.token_revision == 0 || !ref(g.access_token_ref)) return false;
      // Access and refresh token need separate references; with a shared one, both would name the
      // same stored entry.
      if (g.refresh_token_ref && (!ref(*g.refresh_token_ref) || *g.refresh_token_ref == g.access_token_ref)) return false;
      if (g.expires_at_unix_ms && *g.expires_at_unix_ms == 0) return false;
    }
  } else if (o.grant) {
    return false;
  }
  // The status must agree with the parts present, so a change to the client, consent or grant has
  // to update it in the same step or the record is refused.
  if (o.status == kOAuthClientRegistrationRequired) {
    return r.kind == "dynamic_registration" && !method && !r.client_id && !r.client_secret_ref &&
           r.client_credential_revision == 0 && !o.consent && !o.grant;
  }
  if (o.status == kOAuthConsentRequired) return r.client_id && !o.consent && !o.grant;
  if (o.status == kOAuthAwaitingTokens) return o.consent && !o.grant;
  if (o.status == kOAuthReady) return o.consent && o.grant;
  // The consent may stay or be gone in this state; what matters is that no grant remains.
  if (o.status == kOAuthReauthRequired) return !o.grant;
  return false;
}

// Runs the checks in a fixed order and returns at the first failure, so a record with several
// defects reports the earliest. An approval mismatch is therefore seen only when everything before
// it passes.
McpConnectionCheck classifyMcpServerConnection(const McpServerRecord& s, const McpRegistryLimits& limits) noexcept {
  const auto fail = [](McpConnectionDefect d) { return McpConnectionCheck{static_cast<std::uint8_t>(d), true}; };
  const std::string_view ns = s.namespace_;
  // The empty test comes first because ns[0] is read in the same expression. The loop then starts
  // at 1 and stops at the first bad character through nsOk.
  bool nsOk = !ns.empty() && ns.size() <= limits.bound(5) && isLetter(static_cast<unsigned char>(ns[0]));
  for (std::size_t i = 1; nsOk && i < ns.size(); ++i) {
    const auto c = static_cast<unsigned char>(ns[i]);
    nsOk = isLetter(c) || isDigit(c) || c == '_';
  }
  if (!nsOk) return fail(McpConnectionDefect::Namespace);
  if (s.display_name.size() > limits.bound(4) || !isDisplayText(s.display_name)) {
    return fail(McpConnectionDefect::DisplayName);
  }
  if (s.negotiation != "automatic" && s.negotiation != "modern_only" && s.negotiation != "compat_only") {
    return fail(McpConnectionDefect::Negotiation);
  }
  if (s.timeout_ms == 0) return fail(McpConnectionDefect::Timeout);
  for (std::size_t i = 0; i < s.tools.size(); ++i) {
    if (s.tools[i].size() > limits.bound(17) || !isDisplayText(s.tools[i])) return fail(McpConnectionDefect::AllowedTools);
    for (std::size_t j = 0; j < i; ++j) {
      // Tool names are compared exactly, so "Read" and "read" may both be listed, unlike header
      // and environment names.
      if (s.tools[j] == s.tools[i]) return fail(McpConnectionDefect::AllowedTools);
    }
  }
  if (const auto d = checkMcpTransport(s.transport, limits)) return McpConnectionCheck{*d, true};
  if (!checkMcpServerAuth(s, limits)) return fail(McpConnectionDefect::Authentication);
  // A missing approval is no defect. A present one must equal the digest of the settings as they
  // are now, so editing the URL or the command without a new approval is reported here.
  if (s.connection_approval) {
    const std::string_view f = s.connection_approval->fingerprint;
    if (!isFingerprintText(f)) return fail(McpConnectionDefect::ConnectionApproval);
    char expected[64];
    digestHexInto(mcpConnectionApprovalDigest(s), expected);
    if (f != std::string_view(expected, 64)) return fail(McpConnectionDefect::ConnectionApproval);
  }
  return {};
}

// ---- fingerprints ----------------------------------------------------------------------------

namespace {

// Feeds the whole transport, credential references included, for mcpAbsenceProof and
// mcpRuntimeDescriptorFingerprint. The count before each list marks where it ends, so an entry
// moved from environment to headers changes the digest. Reordering these calls changes both
// results.
void feedTransportGroup(FingerprintStream& f, const McpTransportSettings& t) {
  f.feedText(t.kind);
  f.feedOptionalText(t.command);
  f.feedInteger(t.arguments.size());
  for (const McpArgumentValue& a : t.arguments) {
    f.feedOptionalText(a.literal);
    f.feedOptionalText(a.credential_ref);
  }
  f.feedOptionalText(t.cwd);
  f.feedInteger(t.environment.size());
  for (const McpNamedCredential& e : t.environment) {
    f.feedText(e.name);
    f.feedOptionalText(e.credential_ref);
  }
  f.feedOptionalText(t.url);
  f.feedInteger(t.headers.size());
  for (const McpNamedCredential& h : t.headers) {
    f.feedText(h.name);
    f.feedOptionalText(h.credential_ref);
  }
}

// The consent digest; allocates nothing, so the registry check can ask for it.
template <typename Draft>
std::optional<Digest> consentDigest(const McpServerRecord& s, const Draft& d) noexcept {
  if (!s.auth.oauth) return std::nullopt;
  char approval[64];
  // The approval digest goes in as its 64 hexadecimal characters and binds the consent to the
  // approved command or URL without repeating those fields.
  digestHexInto(mcpConnectionApprovalDigest(s), approval);
  const McpOAuthRegistration& r = s.auth.oauth->registration;
  FingerprintStream f(kMcpOAuthConsentTag);
  f.feedText(std::string_view(approval, 64));
  f.feedText(r.kind);
  f.feedOptionalText(r.issuer);
  f.feedOptionalText(r.client_id);
  f.feedOptionalText(r.token_endpoint_auth_method);
  // The revision stands for the client secret here; the secret's reference is not fed, so a
  // reference changed under the same revision leaves the digest as it was.
  f.feedInteger(r.client_credential_revision);
  f.feedText(d.resource);
  f.feedText(d.issuer);
  f.feedInteger(d.scopes.size());
  // Scopes are fed in the order given. A draft must already list them ascending, or a consent with
  // the sorted list will not match the draft's fingerprint. The consent's epoch is not fed, so the
  // same terms agreed to again give the same fingerprint.
  for (std::string_view scope : d.scopes) f.feedText(scope);
  f.feedText(d.redirect_uri);
  return f.finish();
}

template <typename Draft>
std::optional<McpFingerprintText> consentFingerprint(const McpServerRecord& s, const Draft& d) noexcept {
  const std::optional<Digest> digest = consentDigest(s, d);
  if (!digest) return std::nullopt;
  return McpFingerprintText(*digest);
}

}  // namespace

// Covers how the server is reached: negotiation, authentication kind, command, arguments, folder,
// URL, and the names of environment entries and headers. Credential references, display name,
// namespace, timeout and tools are left out, so pointing a header at another credential keeps the
// approval valid, while renaming the header ends it. Adding a field here invalidates the
// fingerprints already held in records.
Digest mcpConnectionApprovalDigest(const McpServerRecord& s) noexcept {
  const McpTransportSettings& t = s.transport;
  FingerprintStream f(kMcpConnectionApprovalTag);
  f.feedText(s.negotiation);
  f.feedText(s.auth.kind);
  f.feedText(t.kind);
  f.feedOptionalText(t.command);
  f.feedInteger(t.arguments.size());
  for (const McpArgumentValue& a : t.arguments) f.feedOptionalText(a.literal);
  f.feedOptionalText(t.cwd);
  f.feedInteger(t.environment.size());
  for (const McpNamedCredential& e : t.environment) f.feedText(e.name);
  f.feedOptionalText(t.url);
  f.feedInteger(t.headers.size());
  for (const McpNamedCredential& h : t.headers) f.feedText(h.name);
  return f.finish();
}

McpFingerprintText mcpConnectionApprovalFingerprint(const McpServerRecord& server) noexcept {
  return McpFingerprintText(mcpConnectionApprovalDigest(server));
}

std::optional<McpFingerprintText> mcpOAuthConsentFingerprint(const McpServerRecord& server,
                                                             const McpOAuthConsentDraft& draft) noexcept {
  return consentFingerprint(server, draft);
}
std::optional<McpFingerprintText> mcpOAuthConsentFingerprint(const McpServerRecord& server,
                                                             const McpOAuthConsent& consent) noexcept {
  return consentFingerprint(server, consent);
}

// Digest over the credential references a record holds, together with its authentication kind and
// OAuth status. It changes when a reference is added, removed or replaced, but not when an
// environment entry or header is merely renamed.
Digest mcpAuthenticationAbsenceProof(const McpServerRecord& s) noexcept {
  const McpTransportSettings& t = s.transport;
  std::uint64_t count = 0;
  for (const McpArgumentValue& a : t.arguments) count += a.credential_ref ? 1 : 0;
  for (const McpNamedCredential& e : t.environment) count += e.credential_ref ? 1 : 0;
  for (const McpNamedCredential& h : t.headers) count += h.credential_ref ? 1 : 0;
  const McpOAuthState* o = s.auth.oauth ? &*s.auth.oauth : nullptr;
  if (o != nullptr) {
    count += o->registration.client_secret_ref ? 1 : 0;
    // A grant always has an access token reference, hence the fixed 1. An OAuth record with a
    // client secret and a grant with a refresh token counts 1 + 1 + 1 = 3.
    if (o->grant) count += 1 + (o->grant->refresh_token_ref ? 1 : 0);
  }
  FingerprintStream f(kMcpAuthenticationAbsenceTag);
  f.feedText(s.auth.kind);
  f.feedInteger(count);
  for (const McpArgumentValue& a : t.arguments) {
    if (a.credential_ref) f.feedText(*a.credential_ref);
  }
  for (const McpNamedCredential& e : t.environment) {
    if (e.credential_ref) f.feedText(*e.credential_ref);
  }
  for (const McpNamedCredential& h : t.headers) {
    if (h.credential_ref) f.feedText(*h.credential_ref);
  }
  if (o != nullptr) {
    f.feedText(o->status);
    f.feedOptionalText(o->registration.client_secret_ref);
    if (o->grant) {
      f.feedText(o->grant->access_token_ref);
      f.feedOptionalText(o->grant->refresh_token_ref);
    }
  }
  return f.finish();
}

// Covers the descriptive settings, the full transport and the tool list in their stored order.
// Authentication and approval are not part of it, so a new grant or status leaves this digest
// alone.
Digest mcpAbsenceProof(const McpServerRecord& s) noexcept {
  FingerprintStream f(kMcpAbsenceProofTag);
  f.feedText(s.display_name);
  f.feedText(s.namespace_);
  f.feedText(s.negotiation);
  f.feedInteger(s.timeout_ms);
  feedTransportGroup(f, s.transport);
  f.feedInteger(s.tools.size());
  for (std::string_view tool : s.tools) f.feedText(tool);
  return f.finish();
}

// Display name and tools are left out, and so are the OAuth status and grant, so renaming a server
// or replacing its tokens keeps the value.
Digest mcpRuntimeDescriptorFingerprint(const McpServerRecord& s) noexcept {
  FingerprintStream f(kMcpRuntimeDescriptorTag);
  f.feedText(s.namespace_);
  f.feedText(s.negotiation);
  f.feedInteger(s.timeout_ms);
  feedTransportGroup(f, s.transport);
  f.feedText(s.auth.kind);
  if (s.auth.oauth) {
    f.feedText(s.auth.oauth->registration.kind);
    f.feedOptionalText(s.auth.oauth->registration.client_id);
    if (s.auth.oauth->consent) {
      // The epoch is fed as well because the consent's fingerprint does not include it; a consent
      // renewed on equal terms with a new epoch therefore gives a new value.
      f.feedInteger(s.auth.oauth->consent->epoch);
      f.feedText(s.auth.oauth->consent->fingerprint);
    }
  }
  return f.finish();
}

}  // namespace app::mcp
