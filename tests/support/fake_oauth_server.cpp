/*
 * Plays a whole OAuth sign-in, and the MCP endpoint it unlocks, from one TLS origin. Each request
 * enters through handle, which names the route, then holds the mutex until the response is built,
 * so the handlers use the shared maps without locking again. State follows the client's steps:
 * registration stores a client, authorization stores a code bound to the client's challenge, the
 * token endpoint trades that code for an access and a refresh token, and the MCP endpoint looks
 * the access token up. One counter numbers clients, codes and token pairs, which keeps their names
 * distinct.
 */
#include "tests/support/fake_oauth_server.h"

#include <cctype>
#include <fstream>
#include <memory>

#include <openssl/sha.h>

namespace testing_support {
namespace {

// Escapes only the quote and the backslash. Other characters pass through unchanged, so callers
// must hand over text without control characters for the result to be valid JSON.
std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string jsonArray(const std::vector<std::string>& items) {
  std::string out = "[";
  // The comma goes in front of each item but the first, so an empty list gives [] and two items
  // give ["a","b"].
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + jsonString(items[i]);
  return out + "]";
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding. A percent sign that two hex digits do not follow stays as it is, so
// a+b%2F%zz decodes to "a b/%zz".
std::string percentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      // Moves to the second digit; the loop's own increment then steps past it.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string percentEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Reading the bytes as unsigned char keeps std::isalnum defined for values above 127 and keeps c
  // >> 4 within 0 to 15, a valid index into hex. A colon, 0x3A, comes out as %3A.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string base64Url(const unsigned char* bytes, std::size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (i + 1 < n) v |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < n) v |= bytes[i + 2];
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    // A short last group writes fewer characters instead of padding: one byte gives two and two
    // bytes give three. The single byte 0x4D becomes TQ, and a 32-byte digest becomes 43
    // characters.
    if (i + 1 < n) out += a[(v >> 6) & 63];
    if (i + 2 < n) out += a[v & 63];
  }
  return out;
}

// Derives the challenge that belongs to a PKCE verifier, for comparison with the one stored at
// /authorize. The raw digest bytes are encoded, not their hex form.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64Url(digest, sizeof digest);
}

std::string base64Decode(const std::string& s) {
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  std::uint32_t v = 0;
  int bits = 0;
  for (char c : s) {
    const int d = digit(c);
    // Padding ends the input, and so does any other character outside the alphabet; what was
    // decoded up to there is returned.
    if (d < 0) break;
    // At most 12 bits of v are pending, so older bits may shift out of the 32-bit value without
    // loss. For TWE= the first two digits, 19 and 22, make 1238, and 1238 >> 4 is 77, an M; the
    // third digit completes an a.
    v = (v << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

ScriptedResponse json(int status, std::string body) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, .body = std::move(body)};
}

ScriptedResponse oauthError(const std::string& word) { return json(400, "{\"error\":" + jsonString(word) + "}"); }

std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

std::string queryOf(const std::string& target) {
  const std::size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// Returns the first of several equal names and an empty string for a missing one, so a caller
// cannot tell missing from empty by the result. handleToken checks the list of names for that.
std::string field(const std::vector<std::pair<std::string, std::string>>& form, const std::string& name) {
  for (const auto& [k, v] : form) {
    if (k == name) return v;
  }
  return {};
}

}  // namespace

// Splits before decoding, so an encoded %26 or %3D stays inside its value. A piece without an
// equals sign becomes a name with an empty value: a=1&b gives (a, 1) and (b, empty). Empty text
// gives no pairs.
std::vector<std::pair<std::string, std::string>> parseForm(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string::npos) amp = text.size();
    const std::string piece = text.substr(start, amp - start);
    const std::size_t eq = piece.find('=');
    out.emplace_back(percentDecode(piece.substr(0, eq)), eq == std::string::npos ? "" : percentDecode(piece.substr(eq + 1)));
    start = amp + 1;
  }
  return out;
}

FakeOAuthServer::FakeOAuthServer() : FakeOAuthServer(0) {}

// ca_ is declared before cert_, so it exists when it issues the certificate. The saved state is
// loaded before the server is created, so no request can meet half-filled maps and no lock is
// needed.
FakeOAuthServer::FakeOAuthServer(std::uint16_t port, const std::string& stateFile) : cert_(ca_.issueServerCertificate()) {
  caFile_ = dir_.write("oauth-ca.pem", ca_.certPem());
  if (!stateFile.empty()) {
    std::ifstream in(stateFile);
    const auto now = std::chrono::steady_clock::now();
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      // Splits the line at tabs and keeps empty fields. A field is pushed before the exit test, so
      // f[0] exists even for an empty line.
      for (std::size_t at = 0;;) {
        const std::size_t tab = line.find('\t', at);
        f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
      }
      // A line with an unknown first word or the wrong number of fields is skipped, but a number
      // that std::stoull or std::stoll cannot parse throws out of the constructor.
      if (f[0] == "serial" && f.size() == 2) serial_ = std::stoull(f[1]);
      if (f[0] == "client" && f.size() == 4) clients_[f[1]] = Client{f[2], f[3]};
      if (f[0] == "refresh" && f.size() == 3) refreshTokens_[f[1]] = f[2];
      if (f[0] == "access" && f.size() == 3) {
        accessTokens_.push_back(f[1]);
        // The file holds the time left, because a steady_clock reading has no meaning in another
        // process. A token saved with 5000 gets a deadline five seconds after loading began.
        accessExpiry_[f[1]] = now + std::chrono::milliseconds(std::stoll(f[2]));
      }
    }
  }
  // The server gets a pointer to cert_, which is declared before server_ and therefore outlives
  // it.
  server_ = std::make_unique<HttpServer>(HttpServer::Options{.tls = &cert_, .port = port});
  server_->setHandler([this](const RecordedRequest& r) { return handle(r); });
}

bool FakeOAuthServer::saveState(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::ofstream out(path, std::ios::trunc);
  // Without the counter a restarted fake would begin again at client-1 and overwrite a saved
  // client of that name.
  out << "serial\t" << serial_ << "\n";
  for (const auto& [id, c] : clients_) out << "client\t" << id << "\t" << c.secret << "\t" << c.method << "\n";
  for (const auto& [token, client] : refreshTokens_) out << "refresh\t" << token << "\t" << client << "\n";
  const auto now = std::chrono::steady_clock::now();
  for (const std::string& token : accessTokens_) {
    const auto e = accessExpiry_.find(token);
    // A token without a recorded deadline is written with one hour left. One past its deadline
    // gets a negative number, which loads as a deadline already gone by.
    const auto left = e == accessExpiry_.end() ? std::chrono::milliseconds(3'600'000)
                                               : std::chrono::duration_cast<std::chrono::milliseconds>(e->second - now);
    out << "access\t" << token << "\t" << left.count() << "\n";
  }
  // The flush comes before the test so that an error in writing buffered text shows in the result.
  return static_cast<bool>(out.flush());
}

// mutex_ and the maps are declared after server_ and so are destroyed before it; the server has to
// stop first, or a handler could still use them.
FakeOAuthServer::~FakeOAuthServer() { server_->stop(); }

std::string FakeOAuthServer::origin() const {
  std::string u = server_->url("");
  return u;
}
std::string FakeOAuthServer::url(const std::string& path) const { return server_->url(path); }

// Replaces the whole knob of the route, so setting a default Knob brings back the normal answers.
void FakeOAuthServer::setKnob(const std::string& route, Knob knob) {
  std::lock_guard lock(mutex_);
  knobs_[route] = std::move(knob);
}
void FakeOAuthServer::setScopes(std::vector<std::string> scopes) {
  std::lock_guard lock(mutex_);
  scopes_ = std::move(scopes);
}
// Applies to later registrations; a client already registered keeps the method stored with it.
void FakeOAuthServer::setAuthMethod(std::string method) {
  std::lock_guard lock(mutex_);
  authMethod_ = std::move(method);
}
void FakeOAuthServer::setNoIss(bool on) {
  std::lock_guard lock(mutex_);
  noIss_ = on;
}
void FakeOAuthServer::setWrongState(bool on) {
  std::lock_guard lock(mutex_);
  wrongState_ = on;
}
void FakeOAuthServer::setChallengeScope(bool on) {
  std::lock_guard hold(mutex_);
  challengeScope_ = on;
}

void FakeOAuthServer::setInvalidTokenScope(std::optional<std::string> scope) {
  std::lock_guard lock(mutex_);
  invalidTokenScope_ = std::move(scope);
}
void FakeOAuthServer::setEnforceExpiry(bool on) {
  std::lock_guard lock(mutex_);
  enforceExpiry_ = on;
}
// Applies to tokens issued from now on. With 0 and expiry enforced, a token is refused from its
// first use, since the deadline itself counts as expired.
void FakeOAuthServer::setExpiresIn(std::uint64_t seconds) {
  std::lock_guard lock(mutex_);
  expiresIn_ = seconds;
}
// Empty until this instance issues a token; loading a state file does not fill it.
std::string FakeOAuthServer::lastAccessToken() const {
  std::lock_guard lock(mutex_);
  return lastAccess_;
}
std::string FakeOAuthServer::lastRefreshToken() const {
  std::lock_guard lock(mutex_);
  return lastRefresh_;
}
std::vector<std::vector<std::string>> FakeOAuthServer::tokenFormFields() const {
  std::lock_guard lock(mutex_);
  return tokenForms_;
}

ScriptedResponse FakeOAuthServer::handle(const RecordedRequest& r) {
  const std::string path = pathOf(r.target);
  std::string route;
  if (path.rfind("/.well-known/oauth-protected-resource", 0) == 0) {
    route = "prm";
  } else if (path.rfind("/.well-known/oauth-authorization-server", 0) == 0 ||
             path.rfind("/.well-known/openid-configuration", 0) == 0 || path.ends_with("/.well-known/openid-configuration")) {
    route = "asm";
  } else if (path == "/register") {
    route = "register";
  } else if (path == "/authorize") {
    route = "authorize";
  } else if (path == "/token") {
    route = "token";
  } else if (path == "/mcp") {
    route = "mcp";
  }
  // Held until the sub-handlers return. The mutex is not recursive, so nothing called from here
  // may use a setter or another method that locks it.
  std::unique_lock lock(mutex_);
  if (route.empty()) return json(404, "{\"error\":\"not_found\"}");
  // A knob answers ahead of the route's own logic, in the order hang, status or body, error word.
  // /authorize is left out because its error word has to travel in a redirect, so handleAuthorize
  // reads that knob itself.
  if (auto k = knobs_.find(route); k != knobs_.end() && route != "authorize") {
    const Knob knob = k->second;
    if (knob.hang) return {.fault = ScriptedResponse::Fault::HangBeforeHead};
    if (knob.status || knob.body) {
      // A body without a status goes out as 200. A status without a body carries the error word if
      // there is one: 503 with the word busy gives 503 and {"error":"busy"}.
      return json(knob.status.value_or(200), knob.body.value_or(knob.error.empty() ? "{}" : "{\"error\":" + jsonString(knob.error) + "}"));
    }
    if (!knob.error.empty()) return oauthError(knob.error);
  }
  const std::string issuer = origin();
  if (route == "prm") {
    return json(200, "{\"resource\":" + jsonString(issuer + "/mcp") + ",\"authorization_servers\":[" + jsonString(issuer) +
                         "],\"scopes_supported\":" + jsonArray(scopes_) + "}");
  }
  if (route == "asm") {
    return json(200, "{\"issuer\":" + jsonString(issuer) + ",\"authorization_endpoint\":" + jsonString(issuer + "/authorize") +
                         ",\"token_endpoint\":" + jsonString(issuer + "/token") + ",\"registration_endpoint\":" +
                         jsonString(issuer + "/register") + ",\"scopes_supported\":" + jsonArray(scopes_) +
                         ",\"response_types_supported\":[\"code\"],\"grant_types_supported\":[\"authorization_code\","
                         "\"refresh_token\"],\"code_challenge_methods_supported\":[\"S256\"],"
                         "\"token_endpoint_auth_methods_supported\":[" + jsonString(authMethod_) +
                         "],\"authorization_response_iss_parameter_supported\":true}");
  }
  if (route == "register") {
    if (r.method != "POST") return json(405, "{}");
    const std::string id = "client-" + std::to_string(++serial_);
    // The secret contains a space, which the client's encoding must carry back intact;
    // percentDecode takes it as + or as %20. A client of method "none" has an empty secret, which
    // equals the missing field in handleToken.
    Client c{authMethod_ == "none" ? "" : "secret " + std::to_string(serial_), authMethod_};
    clients_[id] = c;
    std::string body = "{\"client_id\":" + jsonString(id);
    if (!c.secret.empty()) body += ",\"client_secret\":" + jsonString(c.secret) + ",\"client_secret_expires_at\":0";
    body += ",\"token_endpoint_auth_method\":" + jsonString(c.method) + "}";
    return json(201, body);
  }
  if (route == "authorize") return handleAuthorize(r);
  if (route == "token") return handleToken(r);
  return handleMcp(r);
}

ScriptedResponse FakeOAuthServer::handleAuthorize(const RecordedRequest& r) {
  const auto q = parseForm(queryOf(r.target));
  const std::string redirect = field(q, "redirect_uri");
  std::string state = field(q, "state");
  // Changes only the last character, to B if it is an A and otherwise to A, so the value keeps its
  // length and is sure to differ: xyA becomes xyB. An empty state stays empty.
  if (wrongState_ && !state.empty()) state[state.size() - 1] = state.back() == 'A' ? 'B' : 'A';
  const Knob knob = knobs_.count("authorize") ? knobs_["authorize"] : Knob{};
  if (knob.hang) return {.fault = ScriptedResponse::Fault::HangBeforeHead};
  if (knob.status) return json(*knob.status, knob.body.value_or("{}"));
  if (field(q, "response_type") != "code" || field(q, "code_challenge_method") != "S256" || redirect.empty()) {
    return json(400, "{\"error\":\"invalid_request\"}");
  }
  // The redirect_uri may bring its own query, in which case the parameters are appended to it.
  std::string location = redirect + (redirect.find('?') == std::string::npos ? "?" : "&");
  if (!knob.error.empty()) {
    location += "error=" + percentEncode(knob.error);
  } else {
    const std::string code = "code-" + std::to_string(++serial_);
    // Keeps the values of this request so that handleToken can hold the token request against
    // them.
    codes_[code] = Grant{field(q, "client_id"), field(q, "code_challenge"), redirect, field(q, "resource")};
    location += "code=" + percentEncode(code);
  }
  location += "&state=" + percentEncode(state);
  if (!noIss_) location += "&iss=" + percentEncode(origin());
  return {.status = 302, .headers = {{"Location", location}, {"Cache-Control", "no-store"}}};
}

ScriptedResponse FakeOAuthServer::handleToken(const RecordedRequest& r) {
  if (r.method != "POST") return json(405, "{}");
  const auto form = parseForm(r.body);
  std::vector<std::string> names;
  for (const auto& [k, v] : form) names.push_back(k);
  // Recorded before any check, so refused requests appear in tokenFormFields too.
  tokenForms_.push_back(names);
  const std::string grant = field(form, "grant_type");
  std::string clientId = field(form, "client_id");
  std::string secret = field(form, "client_secret");
  // Basic credentials replace those of the form. The halves are decoded after the split at the
  // first colon, so an id containing an encoded colon stays whole.
  if (const auto auth = r.header("authorization"); auth && auth->rfind("Basic ", 0) == 0) {
    const std::string pair = base64Decode(std::string(auth->substr(6)));
    const std::size_t colon = pair.find(':');
    clientId = percentDecode(pair.substr(0, colon));
    secret = colon == std::string::npos ? "" : percentDecode(pair.substr(colon + 1));
  }
  const auto client = clients_.find(clientId);
  if (client == clients_.end() || client->second.secret != secret) return oauthError("invalid_client");
  std::vector<std::string> want;
  if (grant == "authorization_code") {
    want = {"grant_type", "client_id", "code", "code_verifier", "redirect_uri", "resource"};
  } else if (grant == "refresh_token") {
    want = {"grant_type", "client_id", "refresh_token", "resource"};
  } else {
    return oauthError("unsupported_grant_type");
  }
  if (client->second.method == "client_secret_post") want.push_back("client_secret");
  // Names must agree in number and order, so an extra, repeated or missing field is refused. The
  // check precedes the lookup of the code or refresh token, so a malformed form does not use one
  // up.
  if (names != want) return oauthError("invalid_request");
  if (grant == "authorization_code") {
    const auto code = codes_.find(field(form, "code"));
    if (code == codes_.end()) return oauthError("invalid_grant");
    // Copied because the erase invalidates the iterator. The code is erased before it is checked,
    // so a wrong verifier spends it as well and a retry gets invalid_grant.
    const Grant g = code->second;
    codes_.erase(code);
    if (g.clientId != clientId || s256(field(form, "code_verifier")) != g.challenge ||
        g.redirectUri != field(form, "redirect_uri") || g.resource != field(form, "resource")) {
      return oauthError("invalid_grant");
    }
  } else {
    const auto token = refreshTokens_.find(field(form, "refresh_token"));
    // A refresh token presented by another client is refused but not erased, so its owner can
    // still use it.
    if (token == refreshTokens_.end() || token->second != clientId) return oauthError("invalid_grant");
    refreshTokens_.erase(token);  // refresh tokens rotate: each works once
  }
  ++serial_;
  lastAccess_ = "access-" + std::to_string(serial_);
  lastRefresh_ = "refresh-" + std::to_string(serial_);
  accessTokens_.push_back(lastAccess_);
  accessExpiry_[lastAccess_] = std::chrono::steady_clock::now() + std::chrono::seconds(expiresIn_);
  refreshTokens_[lastRefresh_] = clientId;
  return json(200, "{\"access_token\":" + jsonString(lastAccess_) + ",\"token_type\":\"Bearer\",\"refresh_token\":" +
                       jsonString(lastRefresh_) + ",\"expires_in\":" + std::to_string(expiresIn_) + "}");
}

ScriptedResponse FakeOAuthServer::handleMcp(const RecordedRequest& r) {
  const std::string metadata = origin() + "/.well-known/oauth-protected-resource/mcp";
  std::string scope;
  for (std::size_t i = 0; i < scopes_.size(); ++i) scope += (i ? " " : "") + scopes_[i];
  const auto auth = r.header("authorization");
  bool live = false, expired = false;
  if (auth && auth->rfind("Bearer ", 0) == 0) {
    const std::string token(auth->substr(7));
    for (const auto& t : accessTokens_) live = live || t == token;
    // A token past its expires_in is refused as invalid, as a server that checks expiry does.
    if (const auto e = accessExpiry_.find(token);
        enforceExpiry_ && live && e != accessExpiry_.end() && std::chrono::steady_clock::now() >= e->second) {
      // Clearing live leads to the 401 below, while expired remembers that the token was a known
      // one. The challenge then says invalid_token, which a missing or unknown token does not get.
      live = false;
      expired = true;
    }
  }
  if (!live || invalidTokenScope_) {
    std::string challenge = "Bearer resource_metadata=\"" + metadata + "\"";
    if (challengeScope_ || invalidTokenScope_) challenge += ", scope=\"" + (invalidTokenScope_ ? *invalidTokenScope_ : scope) + "\"";
    if (live || expired) challenge += ", error=\"invalid_token\"";
    return {.status = 401, .headers = {{"WWW-Authenticate", challenge}, {"Content-Type", "application/json"}}, .body = "{}"};
  }
  std::string id = "1";
  if (const std::size_t at = r.body.find("\"id\":"); at != std::string::npos) {
    // Copies the id as raw text, starting after the five characters of "id": and ending at the
    // next comma or brace. A number returns as a number and a string keeps its quotes.
    const std::size_t end = r.body.find_first_of(",}", at + 5);
    id = r.body.substr(at + 5, end - at - 5);
  }
  std::string result;
  // Methods are found by plain text search, so the request has to be written without spaces around
  // its colons.
  if (r.body.find("\"method\":\"initialize\"") != std::string::npos) {
    // The version the client asked for, when it is one this server speaks.
    std::string version = "2025-06-18";
    for (const char* known : {"2025-11-25", "2025-06-18"}) {
      if (r.body.find(std::string("\"protocolVersion\":\"") + known + "\"") != std::string::npos) version = known;
    }
    result = "{\"protocolVersion\":\"" + version +
             "\",\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"fake-oauth-mcp\",\"version\":\"1\"}}";
  } else if (r.body.find("\"method\":\"tools/list\"") != std::string::npos) {
    result = "{\"tools\":[{\"name\":\"echo\",\"description\":\"Echoes its text.\",\"inputSchema\":{\"type\":\"object\",\"properties\":{\"text\":{\"type\":\"string\"}}}}]}";
  } else if (r.body.find("\"method\":\"tools/call\"") != std::string::npos) {
    result = "{\"content\":[{\"type\":\"text\",\"text\":\"echo\"}],\"isError\":false}";
  } else {
    // Whatever is not one of the three methods, such as a notification, is accepted without a
    // JSON-RPC result.
    return {.status = 202};
  }
  return json(200, "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":" + result + "}");
}

}  // namespace testing_support
