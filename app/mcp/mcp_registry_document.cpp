/*
 * Turns the text of an MCP server registry into a settings document and writes such a document
 * back as JSON into a caller's buffer. A read parses the text into a scratch JSON document, picks
 * a decoder by schema version, decodes strictly, validates, and as its last step copies the texts
 * into one arena block that the result shares ownership of. Version 1 is converted by writing it
 * as version 2 and reading that text again. Refused allocations travel as std::bad_alloc up to
 * readDocument, which turns them into an error value. The reader's name lists and the writer's
 * literals describe the same format and have to change together.
 */
#include "app/mcp/mcp_registry_document.h"

#include <charconv>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <memory_resource>
#include <new>
#include <optional>

#include "app/base/json_buffer_writer.h"
#include "app/base/state_memory_resource.h"
#include "app/mcp/mcp_registry_check.h"
#include "platform/json/document.h"

namespace app::mcp {
namespace {

namespace json = platform::json;
using json::Node;

// Used by the version probe and by the full read alike, so that a text which parses for one also
// parses for the other.
constexpr json::Limits kParseLimits{kMcpRegistryMaxBytes, 32};

using Memory = McpListMemory*;

// The arena of a document read from text: the one block holding copies of the texts it views,
// in the memory of the document's lists.
struct TextArena {
  // An arena starts without a block; copyTexts gives it one once the decoded document has passed
  // validation.
  explicit TextArena(Memory m) noexcept : memory(m) {}
  // A copy would hold the same block and free it a second time, so the arena is shared through a
  // shared_ptr instead.
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  ~TextArena() {
    // The block is still null when a read failed before the texts were copied, or when every text
    // was empty.
    if (texts != nullptr) memory.deallocate(texts, size);
  }

  // Used for the text block and, through memory(), as the source of the memory given to the
  // document's lists. Members are destroyed after the destructor's body has run, so the allocator
  // is still there when the block is handed back.
  McpListAllocator<char> memory;
  char* texts = nullptr;
  // Kept because deallocation has to be given the size that was allocated.
  std::size_t size = 0;
};

// Calls f on every text the document views, present optional texts included.
template <typename F>
void forEachText(McpSettingsDocument& d, F&& f) {
  // The callback gets a reference to the stored view itself, so it can repoint the text as well as
  // read it. Every text member has to be visited by this function: one that is left out would go
  // on viewing the scratch JSON document after that is gone.
  const auto opt = [&](OptText& t) {
    if (t) f(*t);
  };
  const auto list = [&](McpList<std::string_view>& l) {
    for (std::string_view& t : l) f(t);
  };
  if (McpOAuthOperation* o = d.oauth_operation ? &*d.oauth_operation : nullptr) {
    f(o->id);
    f(o->kind);
    f(o->server_id);
    f(o->connection_fingerprint);
    f(o->consent_fingerprint);
    if (o->consent_draft) {
      f(o->consent_draft->resource);
      f(o->consent_draft->issuer);
      list(o->consent_draft->scopes);
      f(o->consent_draft->redirect_uri);
    }
  }
  for (McpServerRecord& s : d.servers) {
    f(s.id);
    f(s.namespace_);
    f(s.display_name);
    f(s.negotiation);
    McpTransportSettings& t = s.transport;
    f(t.kind);
    opt(t.command);
    for (McpArgumentValue& a : t.arguments) {
      opt(a.literal);
      opt(a.credential_ref);
    }
    opt(t.cwd);
    for (McpNamedCredential& e : t.environment) {
      f(e.name);
      opt(e.credential_ref);
    }
    opt(t.url);
    for (McpNamedCredential& h : t.headers) {
      f(h.name);
      opt(h.credential_ref);
    }
    f(s.auth.kind);
    if (s.auth.oauth) {
      McpOAuthState& o = *s.auth.oauth;
      f(o.status);
      f(o.registration.kind);
      opt(o.registration.issuer);
      opt(o.registration.client_id);
      opt(o.registration.token_endpoint_auth_method);
      opt(o.registration.client_secret_ref);
      if (o.consent) {
        f(o.consent->fingerprint);
        f(o.consent->resource);
        f(o.consent->issuer);
        list(o.consent->scopes);
        f(o.consent->redirect_uri);
      }
      if (o.grant) {
        f(o.grant->access_token_ref);
        opt(o.grant->refresh_token_ref);
      }
    }
    if (s.connection_approval) f(s.connection_approval->fingerprint);
    list(s.tools);
  }
}

// Copies every text of the document into one block of the arena's memory and points the
// document at the copies, so that nothing of it views the JSON document it was read from.
// std::bad_alloc when the block is refused; the document is then as it was.
void copyTexts(McpSettingsDocument& d, TextArena& arena) {
  // The first pass adds up the sizes and the second copies, both through the same walk, so the
  // offset ends exactly at the total. For the texts "ab", "" and "cde" the total is 5 and the
  // copies start at offsets 0 and 2.
  std::size_t total = 0;
  forEachText(d, [&](std::string_view& t) { total += t.size(); });
  if (total == 0) {
    // There is nothing to store, but an empty view can still hold a pointer into the scratch
    // document, so the pointers are cleared all the same.
    forEachText(d, [](std::string_view& t) { t = {}; });
    return;
  }
  char* block = arena.memory.allocate(total);
  // Recorded before the copying so that the arena's destructor owns the block from here on. An
  // arena has room for one block only, so this function may run once per arena; a version 1 read
  // gets here only in its second pass.
  arena.texts = block;
  arena.size = total;
  std::size_t at = 0;
  forEachText(d, [&](std::string_view& t) {
    // Empty texts take no room in the block and get a null view. That also keeps memcpy from being
    // called with a null source.
    if (t.empty()) {
      t = {};
      return;
    }
    std::memcpy(block + at, t.data(), t.size());
    t = std::string_view(block + at, t.size());
    at += t.size();
  });
}

// ---- strict decoding -------------------------------------------------------------------------

// Walks the members of an object whose names are `names`: an unknown name fails, and so does
// a member of `required` that is missing. onMember(index, value) decodes one member.
template <typename F>
bool walkObject(Node node, std::initializer_list<std::string_view> names, std::uint32_t required, F&& onMember) {
  if (!node.isObject()) return false;
  // Bit k stands for the k-th entry of names. This limits an object to 32 names, and it is why the
  // callers' masks and switch cases depend on the order in which they list them.
  std::uint32_t seen = 0;
  for (const json::NodeMember m : node.members()) {
    std::uint32_t index = 0;
    bool known = false;
    for (std::string_view name : names) {
      if (name == m.key) {
        known = true;
        break;
      }
      ++index;
    }
    // A member that occurs twice is refused as well, so no value can silently replace an earlier
    // one.
    if (!known || (seen & (1u << index)) != 0) return false;
    seen |= 1u << index;
    // A failure ends the walk with the target partly filled; the callers pass the failure on, and
    // the half-read document is dropped.
    if (!onMember(index, m.value)) return false;
  }
  // Names outside the mask may be missing, and their targets then keep what they held before the
  // walk.
  return (seen & required) == required;
}

// The mask of the first n names: all(7) is 0x7F, bits 0 to 6. Shifting a 32-bit value by 32 is
// undefined, hence the separate case.
constexpr std::uint32_t all(std::size_t n) { return (n >= 32) ? ~0u : ((1u << n) - 1); }

// An integral number within [0, max]: a JSON number or a string holding one; a fraction or an
// exponent is accepted when the value is whole.
std::optional<std::uint64_t> decimalValue(std::string_view t, std::uint64_t max) {
  // Works on the digits as text, so no value passes through floating point and loses precision.
  // For "1.50e1" the digits are "150" with two after the point and an exponent of 1, which leaves
  // a scale of -1; dropping one trailing zero gives 15.
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') {
    ++i;  // only a value of zero may carry a sign
  }
  // The index has moved only if a sign was read, so it also tells whether there was one.
  const bool negative = i == 1;
  std::string digits;
  std::size_t start = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  // At least one digit is needed before the point, which refuses "", "-" and ".5"; the matching
  // tests below refuse "1." and "1e".
  if (i == start) return std::nullopt;
  digits.assign(t.substr(start, i - start));
  std::int64_t pointShift = 0;  // digits after the point
  if (i < t.size() && t[i] == '.') {
    ++i;
    const std::size_t f = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == f) return std::nullopt;
    digits.append(t.substr(f, i - f));
    pointShift = static_cast<std::int64_t>(i - f);
  }
  std::int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool expNegative = false;
    // The comparison also steps past the sign, whichever of the two it is.
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) expNegative = t[i++] == '-';
    const std::size_t e = i;
    // Held below 10^9, past any count of digits a registry text can carry (262,144 bytes), so a
    // longer exponent decides as its true value would.
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (exponent < 100'000'000) exponent = exponent * 10 + (t[i] - '0');
      ++i;
    }
    if (i == e) return std::nullopt;
    if (expNegative) exponent = -exponent;
  }
  // Anything left over refuses the text, so a string such as "5 " or "5ms" is not a number.
  if (i != t.size()) return std::nullopt;
  std::int64_t scale = exponent - pointShift;  // value = digits * 10^scale
  // Each trailing zero removed raises the scale by one, so "100e-2" becomes "1" at scale 0. The
  // loop stops by the time the digits run out, however large the negative exponent is.
  while (scale < 0) {
    if (digits.empty() || digits.back() != '0') {
      // A non-zero digit below the point: not whole, unless every digit is zero.
      if (digits.find_first_not_of('0') == std::string::npos) break;
      // A non-zero digit remains below the point, as in "1.5" or "10e-3".
      return std::nullopt;
    }
    digits.pop_back();
    ++scale;
  }
  const std::size_t lead = digits.find_first_not_of('0');
  // Zero is decided before the sign is looked at, so "-0.0" gives 0 while "-1" is refused on the
  // next line.
  if (lead == std::string::npos) return std::uint64_t{0};
  if (negative) return std::nullopt;
  digits.erase(0, lead);
  // The first digit is not zero here, so a scale above 20 means at least 10^21, beyond any 64-bit
  // value. Refusing it now also keeps a text like "1e99999999" from appending millions of zeros.
  if (scale > 20) return std::nullopt;
  digits.append(static_cast<std::size_t>(scale < 0 ? 0 : scale), '0');
  std::uint64_t value = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars reports a value past 64 bits as an error, and the caller's smaller bound is checked
  // after it.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || value > max) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> readUnsigned(Node n, std::uint64_t max) {
  if (n.isNumber()) {
    if (const auto v = n.asUint64()) return *v <= max ? std::optional(*v) : std::nullopt;
    // A number the JSON node does not give as an unsigned integer may still be whole in another
    // notation, such as 5.0 or 2e3, so its text decides.
    return decimalValue(*n.numberText(), max);
  }
  if (n.isString()) return decimalValue(*n.asString(), max);
  return std::nullopt;
}

// The largest 64-bit value, for members with no narrower bound.
constexpr std::uint64_t kU64 = ~std::uint64_t{0};

bool readText(Node n, std::string_view& out) {
  const auto s = n.asString();
  if (!s) return false;
  // The view refers to text of the scratch document and is only good while that lives; copyTexts
  // repoints it later.
  out = *s;
  return true;
}
bool readOptText(Node n, OptText& out) {
  // JSON null stands for an absent text, while "" is a present, empty one. The two stay apart
  // through reading and writing.
  if (n.isNull()) {
    out.reset();
    return true;
  }
  const auto s = n.asString();
  if (!s) return false;
  out = *s;
  return true;
}
bool readU64(Node n, std::uint64_t& out) {
  const auto v = readUnsigned(n, kU64);
  if (!v) return false;
  out = *v;
  return true;
}
bool readOptU64(Node n, std::optional<std::uint64_t>& out) {
  if (n.isNull()) {
    out.reset();
    return true;
  }
  std::uint64_t v = 0;
  // Reading into a local leaves the target untouched when the number is refused.
  if (!readU64(n, v)) return false;
  out = v;
  return true;
}
bool readBool(Node n, bool& out) {
  const auto b = n.asBool();
  if (!b) return false;
  out = *b;
  return true;
}
bool readTextList(Node n, McpList<std::string_view>& out) {
  if (!n.isArray()) return false;
  out.clear();
  // One allocation at the final size, from the memory the list was built with. Order and repeated
  // entries are kept as they stand in the text.
  out.reserve(n.size());
  for (Node e : n.elements()) {
    std::string_view t;
    if (!readText(e, t)) return false;
    out.push_back(t);
  }
  return true;
}

bool readArgument(Node n, McpArgumentValue& a) {
  // Neither member is required, so {} decodes to an argument with no literal and no reference.
  // Whether such a combination is allowed is not decided at this step.
  return walkObject(n, {"literal", "credential_ref"}, 0, [&](std::uint32_t i, Node v) {
    return i == 0 ? readOptText(v, a.literal) : readOptText(v, a.credential_ref);
  });
}
bool readArguments(Node n, McpList<McpArgumentValue>& out) {
  if (!n.isArray()) return false;
  // The entries are created first and then filled in place, with k moving in step with the array's
  // elements.
  out.resize(n.size());
  std::size_t k = 0;
  for (Node e : n.elements()) {
    if (!readArgument(e, out[k++])) return false;
  }
  return true;
}

bool readNamedCredentials(Node n, McpList<McpNamedCredential>& out) {
  if (!n.isArray()) return false;
  out.resize(n.size());
  std::size_t k = 0;
  for (Node e : n.elements()) {
    McpNamedCredential& c = out[k++];
    // Both names must be there, but the reference may be null, which leaves the entry with a name
    // and no credential.
    if (!walkObject(e, {"name", "credential_ref"}, all(2), [&](std::uint32_t i, Node v) {
          return i == 0 ? readText(v, c.name) : readOptText(v, c.credential_ref);
        }))
      return false;
  }
  return true;
}

// Version 1 entries: {name, value: {literal, credential_ref}}; a literal value is dropped.
bool readNamedCredentialsV1(Node n, McpList<McpNamedCredential>& out) {
  if (!n.isArray()) return false;
  out.resize(n.size());
  std::size_t k = 0;
  for (Node e : n.elements()) {
    McpNamedCredential& c = out[k++];
    if (!walkObject(e, {"name", "value"}, all(2), [&](std::uint32_t i, Node v) {
          if (i == 0) return readText(v, c.name);
          // The value object goes through the full argument decoder, so a malformed literal still
          // fails the read even though it is then dropped. An entry TOKEN with only a literal
          // becomes TOKEN without a reference.
          McpArgumentValue value;
          if (!readArgument(v, value)) return false;
          c.credential_ref = value.credential_ref;
          return true;
        }))
      return false;
  }
  return true;
}

bool readTransport(Node n, McpTransportSettings& t, bool v1) {
  // The mask 1 requires the kind alone. The other members may be missing and then stay absent or
  // empty.
  return walkObject(n, {"kind", "command", "arguments", "cwd", "environment", "url", "headers"}, 1,
                    [&](std::uint32_t i, Node v) {
                      switch (i) {
                        case 0: return readText(v, t.kind);
                        case 1: return readOptText(v, t.command);
                        case 2: return readArguments(v, t.arguments);
                        case 3: return readOptText(v, t.cwd);
                        // Only the environment and the headers have a different shape in version
                        // 1; the rest of the transport is read alike for both.
                        case 4: return v1 ? readNamedCredentialsV1(v, t.environment) : readNamedCredentials(v, t.environment);
                        case 5: return readOptText(v, t.url);
                        default: return v1 ? readNamedCredentialsV1(v, t.headers) : readNamedCredentials(v, t.headers);
                      }
                    });
}

bool readRegistration(Node n, McpOAuthRegistration& r) {
  return walkObject(n,
                    {"kind", "issuer", "client_id", "token_endpoint_auth_method", "client_credential_revision",
                     "client_secret_ref"},
                    all(6), [&](std::uint32_t i, Node v) {
                      switch (i) {
                        case 0: return readText(v, r.kind);
                        case 1: return readOptText(v, r.issuer);
                        case 2: return readOptText(v, r.client_id);
                        case 3: return readOptText(v, r.token_endpoint_auth_method);
                        case 4: return readU64(v, r.client_credential_revision);
                        default: return readOptText(v, r.client_secret_ref);
                      }
                    });
}

bool readConsent(Node n, std::optional<McpOAuthConsent>& out, Memory m) {
  // Null leaves the optional as it was, which is empty, since the records being filled are newly
  // made.
  if (n.isNull()) return true;
  McpOAuthConsent& c = out.emplace();
  // The consent has just been created without m. Its list is given the document's memory before
  // the first scope is stored, so that the scopes are allocated there and not elsewhere.
  c.scopes = McpList<std::string_view>(m);
  return walkObject(n,
                    {"epoch", "fingerprint", "resource", "issuer", "scopes", "redirect_uri",
                     "client_credential_revision"},
                    all(7), [&](std::uint32_t i, Node v) {
                      switch (i) {
                        case 0: return readU64(v, c.epoch);
                        case 1: return readText(v, c.fingerprint);
                        case 2: return readText(v, c.resource);
                        case 3: return readText(v, c.issuer);
                        case 4: return readTextList(v, c.scopes);
                        case 5: return readText(v, c.redirect_uri);
                        default: return readU64(v, c.client_credential_revision);
                      }
                    });
}

bool readGrant(Node n, std::optional<McpOAuthGrant>& out) {
  if (n.isNull()) return true;
  McpOAuthGrant& g = out.emplace();
  return walkObject(n, {"consent_epoch", "token_revision", "access_token_ref", "refresh_token_ref", "expires_at_unix_ms"},
                    all(5), [&](std::uint32_t i, Node v) {
                      switch (i) {
                        case 0: return readU64(v, g.consent_epoch);
                        case 1: return readU64(v, g.token_revision);
                        case 2: return readText(v, g.access_token_ref);
                        case 3: return readOptText(v, g.refresh_token_ref);
                        default: return readOptU64(v, g.expires_at_unix_ms);
                      }
                    });
}

bool readOAuth(Node n, std::optional<McpOAuthState>& out, Memory m) {
  if (n.isNull()) return true;
  McpOAuthState& o = out.emplace();
  // The memory is passed down only for the sake of the consent, the one part of this state that
  // holds a list.
  return walkObject(n, {"status", "registration", "consent", "grant"}, all(4), [&](std::uint32_t i, Node v) {
    switch (i) {
      case 0: return readText(v, o.status);
      case 1: return readRegistration(v, o.registration);
      case 2: return readConsent(v, o.consent, m);
      default: return readGrant(v, o.grant);
    }
  });
}

bool readAuth(Node n, McpServerAuth& a, Memory m) {
  return walkObject(n, {"kind", "oauth"}, all(2),
                    [&](std::uint32_t i, Node v) { return i == 0 ? readText(v, a.kind) : readOAuth(v, a.oauth, m); });
}

bool readApproval(Node n, std::optional<McpConnectionApproval>& out) {
  if (n.isNull()) return true;
  McpConnectionApproval& a = out.emplace();
  return walkObject(n, {"fingerprint"}, 1, [&](std::uint32_t, Node v) { return readText(v, a.fingerprint); });
}

// Handles the first six members, which have the same positions in the name lists of both versions.
// Reordering either list would send values to the wrong member here.
bool readCommonServerMember(std::uint32_t i, Node v, McpServerRecord& s) {
  switch (i) {
    case 0: return readText(v, s.id);
    case 1: return readText(v, s.namespace_);
    case 2: return readText(v, s.display_name);
    case 3: return readBool(v, s.enabled);
    case 4: return readText(v, s.negotiation);
    case 5: {
      // The bound makes the narrowing below lossless: 4294967295 is taken, and 4294967296 is
      // refused instead of wrapping to 0.
      const auto t = readUnsigned(v, 0xFFFF'FFFFu);
      if (!t) return false;
      s.timeout_ms = static_cast<std::uint32_t>(*t);
      return true;
    }
    default: return false;
  }
}

bool readServer(Node n, McpServerRecord& s, Memory m) {
  return walkObject(n,
                    {"id", "namespace", "display_name", "enabled", "negotiation", "timeout_ms", "transport", "auth",
                     "connection_approval", "tools"},
                    all(10), [&](std::uint32_t i, Node v) {
                      switch (i) {
                        case 6: return readTransport(v, s.transport, false);
                        case 7: return readAuth(v, s.auth, m);
                        case 8: return readApproval(v, s.connection_approval);
                        case 9: return readTextList(v, s.tools);
                        default: return readCommonServerMember(i, v, s);
                      }
                    });
}

// A version 1 server, converted as it is read: disabled, unapproved, "static" when it has
// environment entries or headers.
bool readServerV1(Node n, McpServerRecord& s) {
  // The mask covers indexes 0 to 6, which leaves only the tools, at index 7, optional. The names
  // auth and connection_approval are unknown in this version and fail the read.
  const bool ok = walkObject(
      n, {"id", "namespace", "display_name", "enabled", "negotiation", "timeout_ms", "transport", "tools"}, all(7),
      [&](std::uint32_t i, Node v) {
        if (i == 6) return readTransport(v, s.transport, true);
        if (i == 7) return readTextList(v, s.tools);
        return readCommonServerMember(i, v, s);
      });
  if (!ok) return false;
  // Replaces the value just read, so it has to come after the walk. A version 1 server that was
  // enabled comes out disabled.
  s.enabled = false;
  s.connection_approval.reset();
  // Decided from the lists as decoded. One header is enough for "static", even if its literal
  // value was dropped and it now has no reference.
  s.auth.kind = (s.transport.environment.empty() && s.transport.headers.empty()) ? "none" : "static";
  s.auth.oauth.reset();
  return true;
}

bool readDraft(Node n, std::optional<McpOAuthConsentDraft>& out, Memory m) {
  if (n.isNull()) return true;
  McpOAuthConsentDraft& d = out.emplace();
  // As with the consent, the list gets the document's memory before anything is stored in it.
  d.scopes = McpList<std::string_view>(m);
  return walkObject(n, {"resource", "issuer", "scopes", "redirect_uri"}, all(4), [&](std::uint32_t i, Node v) {
    switch (i) {
      case 0: return readText(v, d.resource);
      case 1: return readText(v, d.issuer);
      case 2: return readTextList(v, d.scopes);
      default: return readText(v, d.redirect_uri);
    }
  });
}

bool readOperation(Node n, std::optional<McpOAuthOperation>& out, Memory m) {
  if (n.isNull()) return true;
  McpOAuthOperation& o = out.emplace();
  return walkObject(n,
                    {"id", "kind", "server_id", "connection_fingerprint", "consent_fingerprint", "consent_epoch",
                     "token_revision", "consent_draft"},
                    all(7), [&](std::uint32_t i, Node v) {
                      switch (i) {
                        case 0: return readText(v, o.id);
                        case 1: return readText(v, o.kind);
                        case 2: return readText(v, o.server_id);
                        case 3: return readText(v, o.connection_fingerprint);
                        case 4: return readText(v, o.consent_fingerprint);
                        case 5: return readU64(v, o.consent_epoch);
                        case 6: return readOptU64(v, o.token_revision);
                        default: return readDraft(v, o.consent_draft, m);
                      }
                    });
}

bool readServers(Node n, McpList<McpServerRecord>& out, bool v1, Memory m) {
  if (!n.isArray()) return false;
  out.reserve(n.size());
  for (Node e : n.elements()) {
    // The record is created at its final place with its lists in m, and then filled through the
    // reference to the last element.
    out.push_back(mcpServerRecordIn(m));
    if (!(v1 ? readServerV1(e, out.back()) : readServer(e, out.back(), m))) return false;
  }
  return true;
}

std::expected<std::uint8_t, Error> schemaVersionOf(Node root) {
  if (!root.isObject()) return std::unexpected(Error::RegistryCorrupt);
  // Looks at this one member and ignores the others, so the version can be found even in a text
  // whose remaining members neither decoder knows.
  const auto v = root.find("schema_version");
  if (!v) return std::unexpected(Error::RegistryCorrupt);
  // The bound of 255 fits the return type. A version such as 7 is returned as it stands, and the
  // caller decides whether it can be read.
  const auto n = readUnsigned(*v, 0xFF);
  if (!n) return std::unexpected(Error::RegistryCorrupt);
  return static_cast<std::uint8_t>(*n);
}

std::expected<McpSettingsDocument, Error> decodeVersion2(Node root, const std::shared_ptr<TextArena>& arena,
                                                         const McpRegistryLimits& limits) {
  McpSettingsDocument doc(arena->memory.memory());
  // The document shares ownership of the arena, so the copied texts last as long as the document
  // does. If decoding fails, its share goes with it.
  doc.arena = arena;
  std::uint64_t schema = 0;
  const bool ok = walkObject(root, {"schema_version", "generation", "oauth_operation", "servers"}, all(4),
                             [&](std::uint32_t i, Node v) {
                               switch (i) {
                                 case 0: return readU64(v, schema);
                                 case 1: return readU64(v, doc.generation);
                                 case 2: return readOperation(v, doc.oauth_operation, arena->memory.memory());
                                 default: return readServers(v, doc.servers, false, arena->memory.memory());
                               }
                             });
  // The walk reads the version again as an ordinary member, because the strict decoder has to
  // account for every name in the object.
  if (!ok || schema != 2) return std::unexpected(Error::RegistryCorrupt);
  doc.schema_version = 2;
  // Validation runs on views into the scratch document, which the caller still holds. Doing it
  // before the copy means that a refused document needs no text block.
  if (!validateMcpSettingsDocument(doc, limits)) return std::unexpected(Error::RegistryCorrupt);
  // Has to be done before returning: the scratch document is destroyed when readParsed ends, and
  // until this call the texts still point into it.
  copyTexts(doc, *arena);
  return doc;
}

// Declared ahead because convertVersion1 calls it and is itself called from it.
std::expected<McpSettingsDocument, Error> readParsed(std::string_view text, const McpRegistryLimits& limits,
                                                     int depth, const std::shared_ptr<TextArena>& arena);

// The bytes of one registry text, in memory; given back when it goes.
struct TextBuffer {
  // Has to stay declared before the pointer: members are initialised in declaration order, and the
  // pointer's initialiser allocates through this one.
  McpListAllocator<char> memory;
  char* bytes;
  explicit TextBuffer(Memory m) : memory(m), bytes(memory.allocate(kMcpRegistryMaxBytes)) {}
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() { memory.deallocate(bytes, kMcpRegistryMaxBytes); }
};

// The version 1 document is read (into scratch lists that go before the return), written as
// version 2 and read again: the converted document is what a later start reads.
std::expected<McpSettingsDocument, Error> convertVersion1(Node root, const McpRegistryLimits& limits, int depth,
                                                          const std::shared_ptr<TextArena>& arena) {
  // This document has no arena of its own. Its texts view the version 1 JSON, which stays alive
  // until the caller returns, and it serves only as input for the writer.
  McpSettingsDocument doc(arena->memory.memory());
  std::uint64_t schema = 0;
  // The indexes follow this list, where the servers come first. A pending OAuth operation does not
  // belong to version 1, so a member of that name fails as unknown.
  const bool ok = walkObject(root, {"servers", "generation", "schema_version"}, all(3), [&](std::uint32_t i, Node v) {
    switch (i) {
      case 0: return readServers(v, doc.servers, true, arena->memory.memory());
      case 1: return readU64(v, doc.generation);
      default: return readU64(v, schema);
    }
  });
  if (!ok || schema != 1) return std::unexpected(Error::RegistryCorrupt);
  // The full size is used and not the length of the old text, since the version 2 form adds
  // members such as auth and connection_approval and can be longer. The writer also reports
  // RegistryTooLarge on overflow only for a buffer of at least this size.
  const TextBuffer buffer(arena->memory.memory());
  const auto text = writeMcpSettingsDocument(buffer.bytes, kMcpRegistryMaxBytes, doc, limits);
  if (!text) {
    // Any other failure of the writer means the converted content was not acceptable, which for
    // someone reading the file is a corrupt registry.
    return std::unexpected(text.error() == Error::RegistryTooLarge ? Error::RegistryTooLarge : Error::RegistryCorrupt);
  }
  // The raised depth keeps the second pass from converting again. The text lies in the local
  // buffer, but the result holds arena copies and can outlive it.
  return readParsed(*text, limits, depth + 1, arena);
}

// The room a scratch document of a text of `bytes` takes at most in practice: its copy of the
// text, its node room (16 bytes for every two bytes of text), its numbers and its frames.
constexpr std::size_t scratchRoom(std::size_t bytes) noexcept { return 12 * bytes + 8192; }

// Parses the text into a scratch JSON document in the arena's memory (one block of it, sized
// from the text, and another only if that fills), decodes it into lists of that memory and
// copies its texts into the arena; std::bad_alloc when the memory refuses a block (OutOfMemory
// when the scratch document's is refused).
std::expected<McpSettingsDocument, Error> readParsed(std::string_view text, const McpRegistryLimits& limits,
                                                     int depth, const std::shared_ptr<TextArena>& arena) {
  const Memory memory = arena->memory.memory();
  // Declared before the scratch document so that it is destroyed after it; the document's memory
  // comes from this resource. With no list memory it stays empty and the document is given no
  // resource.
  std::optional<std::pmr::monotonic_buffer_resource> room;
  if (memory != nullptr) room.emplace(scratchRoom(text.size()), memory->resource());
  json::Document scratch(room ? &*room : nullptr);
  const auto root = scratch.parse(text, kParseLimits);
  if (!root) {
    return std::unexpected(root.error().code == json::ParseErrorCode::OutOfMemory ? Error::OutOfMemory
                                                                                 : Error::RegistryCorrupt);
  }
  const auto version = schemaVersionOf(*root);
  if (!version) return std::unexpected(version.error());
  if (*version == 2) return decodeVersion2(*root, arena, limits);
  // Only the first pass may convert, so the recursion is at most one level deep.
  if (*version == 1 && depth == 0) return convertVersion1(*root, limits, depth, arena);
  return std::unexpected(Error::RegistryCorrupt);
}

template <class MakeArena>
std::expected<McpSettingsDocument, Error> readDocument(std::string_view text, const McpRegistryLimits& limits,
                                                       MakeArena&& makeArena) {
  // Both size checks come before the arena is made, so a text refused for its length allocates
  // nothing.
  if (text.empty()) return std::unexpected(Error::RegistryEmpty);
  if (text.size() > kMcpRegistryMaxBytes) return std::unexpected(Error::RegistryTooLarge);
  try {
    // Made inside the try block so that a refusal of the arena itself is reported like any other.
    // On success the returned document holds a share; on failure this pointer is the last one and
    // frees what was taken.
    const std::shared_ptr<TextArena> arena = makeArena();
    return readParsed(text, limits, 0, arena);
  } catch (const std::bad_alloc&) {
    // Collects refusals from every step below: the list memory, the conversion buffer, the digit
    // strings and the text block.
    return std::unexpected(Error::OutOfMemory);
  }
}

// ---- writing ---------------------------------------------------------------------------------


void writeOptText(JsonBufferWriter& w, const OptText& t) {
  // The counterpart of readOptText: an absent text is written as null and an empty one as an empty
  // string, so the difference survives a round trip.
  if (t) {
    w.string(*t);
  } else {
    w.null();
  }
}
void writeOptU64(JsonBufferWriter& w, const std::optional<std::uint64_t>& v) {
  if (v) {
    w.number(*v);
  } else {
    w.null();
  }
}
void writeTextList(JsonBufferWriter& w, const McpList<std::string_view>& list) {
  w.raw("[");
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The comma goes in front of every element but the first, so an empty list gives [] and no
    // list ends in a comma.
    if (i != 0) w.raw(",");
    w.string(list[i]);
  }
  w.raw("]");
}

void writeMcpNamedCredentials(JsonBufferWriter& w, const McpList<McpNamedCredential>& list) {
  w.raw("[");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) w.raw(",");
    w.raw("{\"name\":");
    w.string(list[i].name);
    w.raw(",\"credential_ref\":");
    // Written even when absent, as null, because the reader requires both names in every entry.
    writeOptText(w, list[i].credential_ref);
    w.raw("}");
  }
  w.raw("]");
}

void writeOAuth(JsonBufferWriter& w, const McpOAuthState& o) {
  // The literals carry the punctuation between members, so each value must be followed by a piece
  // that begins with a comma or a closing brace. Absent parts are written as null and not left
  // out, since the reader requires all the names.
  w.raw("{\"status\":");
  w.string(o.status);
  const McpOAuthRegistration& r = o.registration;
  w.raw(",\"registration\":{\"kind\":");
  w.string(r.kind);
  w.raw(",\"issuer\":");
  writeOptText(w, r.issuer);
  w.raw(",\"client_id\":");
  writeOptText(w, r.client_id);
  w.raw(",\"token_endpoint_auth_method\":");
  writeOptText(w, r.token_endpoint_auth_method);
  w.raw(",\"client_credential_revision\":");
  w.number(r.client_credential_revision);
  w.raw(",\"client_secret_ref\":");
  writeOptText(w, r.client_secret_ref);
  // The first brace closes the registration; the consent is its sibling and not one of its
  // members.
  w.raw("},\"consent\":");
  if (const auto& c = o.consent) {
    w.raw("{\"epoch\":");
    w.number(c->epoch);
    w.raw(",\"fingerprint\":");
    w.string(c->fingerprint);
    w.raw(",\"resource\":");
    w.string(c->resource);
    w.raw(",\"issuer\":");
    w.string(c->issuer);
    w.raw(",\"scopes\":");
    writeTextList(w, c->scopes);
    w.raw(",\"redirect_uri\":");
    w.string(c->redirect_uri);
    w.raw(",\"client_credential_revision\":");
    w.number(c->client_credential_revision);
    w.raw("}");
  } else {
    w.null();
  }
  w.raw(",\"grant\":");
  if (const auto& g = o.grant) {
    w.raw("{\"consent_epoch\":");
    w.number(g->consent_epoch);
    w.raw(",\"token_revision\":");
    w.number(g->token_revision);
    w.raw(",\"access_token_ref\":");
    w.string(g->access_token_ref);
    w.raw(",\"refresh_token_ref\":");
    writeOptText(w, g->refresh_token_ref);
    w.raw(",\"expires_at_unix_ms\":");
    writeOptU64(w, g->expires_at_unix_ms);
    w.raw("}");
  } else {
    w.null();
  }
  w.raw("}");
}

void writeMcpServerRecord(JsonBufferWriter& w, const McpServerRecord& s) {
  w.raw("{\"id\":");
  w.string(s.id);
  w.raw(",\"namespace\":");
  w.string(s.namespace_);
  w.raw(",\"display_name\":");
  w.string(s.display_name);
  // The two literals hold the whole member, comma and name included, so a change to one has to be
  // made in the other too.
  w.raw(s.enabled ? ",\"enabled\":true" : ",\"enabled\":false");
  w.raw(",\"negotiation\":");
  w.string(s.negotiation);
  w.raw(",\"timeout_ms\":");
  w.number(s.timeout_ms);
  const McpTransportSettings& t = s.transport;
  w.raw(",\"transport\":{\"kind\":");
  w.string(t.kind);
  w.raw(",\"command\":");
  writeOptText(w, t.command);
  w.raw(",\"arguments\":[");
  for (std::size_t i = 0; i < t.arguments.size(); ++i) {
    if (i != 0) w.raw(",");
    w.raw("{\"literal\":");
    writeOptText(w, t.arguments[i].literal);
    w.raw(",\"credential_ref\":");
    writeOptText(w, t.arguments[i].credential_ref);
    w.raw("}");
  }
  w.raw("],\"cwd\":");
  writeOptText(w, t.cwd);
  w.raw(",\"environment\":");
  writeMcpNamedCredentials(w, t.environment);
  w.raw(",\"url\":");
  writeOptText(w, t.url);
  w.raw(",\"headers\":");
  writeMcpNamedCredentials(w, t.headers);
  // Closes the transport object before the auth object opens; the auth object is closed in turn by
  // the piece that starts the approval.
  w.raw("},\"auth\":{\"kind\":");
  w.string(s.auth.kind);
  w.raw(",\"oauth\":");
  if (s.auth.oauth) {
    writeOAuth(w, *s.auth.oauth);
  } else {
    w.null();
  }
  w.raw("},\"connection_approval\":");
  if (s.connection_approval) {
    w.raw("{\"fingerprint\":");
    w.string(s.connection_approval->fingerprint);
    w.raw("}");
  } else {
    w.null();
  }
  w.raw(",\"tools\":");
  writeTextList(w, s.tools);
  w.raw("}");
}

void writeOperation(JsonBufferWriter& w, const McpOAuthOperation& o) {
  w.raw("{\"id\":");
  w.string(o.id);
  w.raw(",\"kind\":");
  w.string(o.kind);
  w.raw(",\"server_id\":");
  w.string(o.server_id);
  w.raw(",\"connection_fingerprint\":");
  w.string(o.connection_fingerprint);
  w.raw(",\"consent_fingerprint\":");
  w.string(o.consent_fingerprint);
  w.raw(",\"consent_epoch\":");
  w.number(o.consent_epoch);
  w.raw(",\"token_revision\":");
  writeOptU64(w, o.token_revision);
  // The reader would accept this member missing, but it is written in every case, so a stored
  // operation has the same members whether or not there is a draft.
  w.raw(",\"consent_draft\":");
  if (const auto& d = o.consent_draft) {
    w.raw("{\"resource\":");
    w.string(d->resource);
    w.raw(",\"issuer\":");
    w.string(d->issuer);
    w.raw(",\"scopes\":");
    writeTextList(w, d->scopes);
    w.raw(",\"redirect_uri\":");
    w.string(d->redirect_uri);
    w.raw("}");
  } else {
    w.null();
  }
  w.raw("}");
}

}  // namespace

std::expected<std::uint8_t, Error> readMcpSchemaVersion(std::string_view text, const StateAllocator& allocator) {
  if (text.empty()) return std::unexpected(Error::RegistryEmpty);
  if (text.size() > kMcpRegistryMaxBytes) return std::unexpected(Error::RegistryTooLarge);
  // Declared before the JSON document, which draws on it and therefore has to be destroyed first.
  StateMemoryResource memory(allocator);
  json::Document doc(&memory);
  const auto root = doc.parse(text, kParseLimits);
  if (!root) {
    return std::unexpected(root.error().code == json::ParseErrorCode::OutOfMemory ? Error::OutOfMemory
                                                                                 : Error::RegistryCorrupt);
  }
  // The result is a plain number, so nothing of the parsed document is needed after the return.
  // The other members are not checked, and success does not mean that the full read will succeed.
  return schemaVersionOf(*root);
}

McpTransportSettings mcpTransportIn(McpListMemory* memory) noexcept {
  McpTransportSettings t;
  // The lists are replaced while still empty, so that whatever is added later is allocated from
  // the given memory.
  t.arguments = McpList<McpArgumentValue>(memory);
  t.environment = McpList<McpNamedCredential>(memory);
  t.headers = McpList<McpNamedCredential>(memory);
  return t;
}

McpServerRecord mcpServerRecordIn(McpListMemory* memory) noexcept {
  McpServerRecord s;
  // Covers the lists that every record has. The scopes of an OAuth consent exist only once there
  // is a consent, and readConsent gives them their memory then.
  s.transport = mcpTransportIn(memory);
  s.tools = McpList<std::string_view>(memory);
  return s;
}

// The object lives in a block of the allocator it will hand out memory from. The caller receives
// the first reference and has to give it up with release().
McpListMemory* McpListMemory::make(const StateAllocator& allocator) {
  void* block = allocator.allocate(sizeof(McpListMemory), alignof(McpListMemory));
  // A null block becomes std::bad_alloc, so that this refusal takes the same way out as those of
  // the lists.
  if (block == nullptr) throw std::bad_alloc();
  return ::new (block) McpListMemory(allocator);
}

void McpListMemory::release() noexcept {
  // fetch_sub returns the count from before the call: 2 means that another holder remains, 1 that
  // this was the last. The acquire and release ordering makes what other threads did with the
  // memory before their release visible before it is destroyed.
  if (references_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Copied out first because the allocator is kept inside the object that the next line destroys,
  // and it is still needed to free the block.
  const StateAllocator allocator = resource_.stateAllocator();
  this->~McpListMemory();
  allocator.free(this, sizeof(McpListMemory), alignof(McpListMemory));
}

std::expected<McpSettingsDocument, Error> readMcpSettingsDocument(std::string_view text,
                                                                 const McpRegistryLimits& limits) {
  // Without an allocator the arena has no list memory, and readParsed then sets up no scratch
  // resource either.
  return readDocument(text, limits, [] { return std::make_shared<TextArena>(nullptr); });
}

std::expected<McpSettingsDocument, Error> readMcpSettingsDocument(std::string_view text,
                                                                 const McpRegistryLimits& limits,
                                                                 const StateAllocator& allocator) {
  return readDocument(text, limits, [&allocator] {
    McpListMemory* memory = McpListMemory::make(allocator);
    const McpListAllocator<char> held(memory);  // the arena's reference, or none if it is refused
    // Gives up the reference that came from make. It has to follow the construction of the holder
    // above: the other way round the count would reach 0 and the memory would be destroyed before
    // the arena could use it. If creating the arena throws, the holder's destructor drops the last
    // reference.
    memory->release();
    // The arena's own record is a block of the same memory, which it keeps alive while it stands.
    return std::allocate_shared<TextArena>(McpListAllocator<TextArena>(held.memory()), held.memory());
  });
}

std::expected<std::string_view, Error> writeMcpSettingsDocument(char* buffer, std::size_t capacity,
                                                               const McpSettingsDocument& document,
                                                               const McpRegistryLimits& limits) noexcept {
  // Validation comes first, so a document that fails the check under the given limits leaves the
  // buffer untouched.
  if (capacity == 0 || buffer == nullptr || !validateMcpSettingsDocument(document, limits)) {
    return std::unexpected(Error::RegistryEncodeFailed);
  }
  JsonBufferWriter w(buffer, capacity);
  // The version is fixed and not taken from the document. The conversion relies on this: it passes
  // a document filled from version 1 text and gets version 2 text back.
  w.raw("{\"schema_version\":2,\"generation\":");
  w.number(document.generation);
  w.raw(",\"oauth_operation\":");
  if (document.oauth_operation) {
    writeOperation(w, *document.oauth_operation);
  } else {
    w.null();
  }
  w.raw(",\"servers\":[");
  for (std::size_t i = 0; i < document.servers.size(); ++i) {
    if (i != 0) w.raw(",");
    writeMcpServerRecord(w, document.servers[i]);
  }
  w.raw("]}");
  // Asked once, after the last piece, which is why the write functions above return nothing and do
  // not stop at an overflow.
  if (w.overflowed()) {
    // Out of room in a buffer of the full size means the text would pass the file's ceiling.
    return std::unexpected(capacity >= kMcpRegistryMaxBytes ? Error::RegistryTooLarge : Error::RegistryEncodeFailed);
  }
  // Matters for a buffer larger than the ceiling, where a text can fit and still be too long to be
  // read back.
  if (w.size() > kMcpRegistryMaxBytes) return std::unexpected(Error::RegistryTooLarge);
  // The view refers to the caller's buffer and covers only the bytes written; it lasts until that
  // buffer is changed or freed.
  return std::string_view(buffer, w.size());
}

}  // namespace app::mcp
